// Fuzzes multipart/byteranges sizing: the announced length is the length of the body as sent.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.hpp"
#include "fuzz/input.hpp"
#include "files/byte_ranges.hpp"

using namespace files;

namespace {

// Bodies up to this many range bytes are built whole; larger ones are counted.
constexpr std::int64_t built_limit = 65536;

// Byte `i` of the pretend file.
char file_byte(std::int64_t i) { return char((std::uint64_t(i) * 131 + 7) & 0xff); }

// A part's head as the multipart format draws it, written out independently of the server.
std::string part_head(std::size_t index, std::string_view boundary, const byte_range& r, std::int64_t size,
                      std::string_view type) {
    std::string s = index > 0 ? "\r\n--" : "--";
    s.append(boundary).append("\r\nContent-Range: bytes ");
    s += std::to_string(r.first) + "-" + std::to_string(r.first + r.length - 1) + "/" + std::to_string(size);
    s.append("\r\nContent-Type: ").append(type).append("\r\n\r\n");
    return s;
}

}  // namespace

// Input: the file size in decimal, the boundary, the part content type and the Range value, one
// per line.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(bytes), size);
    const std::int64_t file_size = read_size(next_line(rest));
    const std::string_view boundary = next_line(rest);
    const std::string_view type = next_line(rest);

    std::vector<byte_range> ranges;
    if (!parse_range(rest, file_size, ranges) || ranges.empty()) return 0;
    // The server drops ranges that ask for more bytes than the file holds (conditional.cpp).
    std::int64_t asked = 0;
    for (const byte_range& r : ranges) {
        if (r.length > file_size - asked) return 0;
        asked += r.length;
    }

    std::string heads;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const std::size_t at = heads.size();
        append_part_head(heads, i, boundary, ranges[i], file_size, type);
        CHECK(std::string_view(heads).substr(at) == part_head(i, boundary, ranges[i], file_size, type));
    }
    std::string tail;
    append_multipart_tail(tail, boundary);
    CHECK(tail == "\r\n--" + std::string(boundary) + "--\r\n");

    // The length goes out as Content-Length: exact when it fits in an int64, otherwise reported as -1
    // (the server then sends the whole file). Computed wide here, it cannot wrap.
    const __int128 total = __int128(heads.size()) + asked + __int128(tail.size());
    const std::int64_t announced = multipart_length(ranges, boundary, file_size, type);
    if (total > std::numeric_limits<std::int64_t>::max()) {
        CHECK(announced == -1);
        return 0;
    }
    CHECK(announced == total);

    if (asked > built_limit) return 0;
    // The body as the transmitter sends it: each part head, then that range's bytes, then the tail.
    std::string body;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        append_part_head(body, i, boundary, ranges[i], file_size, type);
        for (std::int64_t b = ranges[i].first; b < ranges[i].first + ranges[i].length; ++b) body += file_byte(b);
    }
    append_multipart_tail(body, boundary);
    CHECK(std::int64_t(body.size()) == announced);
    return 0;
}
