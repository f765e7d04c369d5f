// Table of cases for content sniffing: body bytes in, sniffed Content-Type out.
#include "http/sniff.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::string_literals;

constexpr std::string_view html = "text/html; charset=utf-8";
constexpr std::string_view text = "text/plain; charset=utf-8";
constexpr std::string_view binary = "application/octet-stream";

// An "ftyp" box of `size` bytes (a multiple of 4) with major brand "isom", a zero minor
// version and compatible brands "isom", except `brand` as the last one.
std::string ftyp(std::size_t size, const std::string& brand) {
    std::string box = "\0\0"s;
    box += static_cast<char>(size >> 8);
    box += static_cast<char>(size & 0xFF);
    box += "ftypisom\0\0\0\0"s;
    while (box.size() + 4 < size) box += "isom";
    return box + brand;
}

// An EBML header whose DocType element starts after `gap` filler bytes.
std::string ebml(std::size_t gap, const std::string& doctype) {
    return "\x1A\x45\xDF\xA3"s + std::string(gap, '\xEC') + "\x42\x82"s + doctype;
}

TEST(Sniff, ContentType) {
    struct row {
        std::string in;
        std::string_view want;
    };
    const row rows[] = {
        // HTML markers: letters in any case, then SP or '>'.
        {"<!DOCTYPE HTML>", html},
        {"<!doctype html><title>x</title>", html},
        {"<HTML>", html},
        {"<html lang=en>", html},
        {"<HeAd>", html},
        {"<script>", html},
        {"<iframe>", html},
        {"<h1>", html},
        {"<div>", html},
        {"<font>", html},
        {"<table>", html},
        {"<a href=x>", html},
        {"<style>", html},
        {"<title>", html},
        {"<b>", html},
        {"<body>", html},
        {"<br>", html},
        {"<p>", html},
        {"<!-- note -->", html},
        {"<html>\0"s, html},
        {"<htmlx>", text},
        {"<html", text},
        {"<a\n", text},

        // Leading TAB, LF, FF, CR and SP are skipped for markup only; VT is binary data.
        {"\t\n\f\r <html>", html},
        {"\v<html>", binary},
        {" \n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        {"<?XML version=\"1.0\"?>", text},
        {"%PDF-1.7\n%\xE2\xE3\xCF\xD3", "application/pdf"},
        {" %PDF-1.7", text},
        {"%!PS-Adobe-3.0\n", "application/postscript"},

        // Byte-order marks win over binary data bytes; each pattern is four bytes long.
        {"\xFE\xFF\0h\0i"s, "text/plain; charset=utf-16be"},
        {"\xFF\xFEh\0i\0"s, "text/plain; charset=utf-16le"},
        {"\xEF\xBB\xBF\x01", text},
        {"\xFE\xFF", text},

        // Images.
        {"\0\0\1\0\1\0\x10\x10"s, "image/x-icon"},
        {"\0\0\2\0\1\0\x10\x10"s, "image/x-icon"},
        {"BM\x8A\x7B\x0C\0"s, "image/bmp"},
        {"GIF87a\x01\0"s, "image/gif"},
        {"GIF89a\x01\0"s, "image/gif"},
        {"GIF88a", text},
        {"RIFF\x10\x27\0\0WEBPVP8 "s, "image/webp"},
        {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
        {"\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},

        // Audio and video.
        {"RIFF\x24\x08\0\0WAVEfmt "s, "audio/wave"},
        {"FORM\0\0\0\x22" "AIFFCOMM"s, "audio/aiff"},
        {"RIFF\xF0\x10\0\0" "AVI LIST"s, "video/avi"},
        {"RIFF\x24\x08\0\0XXXX"s, binary},
        {"OggS\0\x02\0\0"s, "application/ogg"},
        {"MThd\0\0\0\x06\0\x01"s, "audio/midi"},
        {"ID3\x04\0\0\0\0\x0F\x76"s, "audio/mpeg"},

        // MP4: "mp4" as major brand or as a compatible brand, never in the minor version.
        {"\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom"s, "video/mp4"},
        {ftyp(24, "mp41"), "video/mp4"},
        {"\0\0\0\x18" "ftypisommp41isomiso2"s, binary},
        {"\0\0\0\x1C" "ftypmp42\0\0\0\0mp42isom"s, binary},       // box longer than the input
        {"\0\0\0\x19" "ftypmp42\0\0\0\0mp42isom\0"s, binary},     // size not a multiple of 4
        {"\0\0\0\x18" "moovmp42\0\0\0\0mp42isom"s, binary},
        {"\0\0\0\x28" "ftypmp42\0\0\0\0isomiso2avc1mp41isLPiso6"s, "video/mp4"},  // not EOT

        // WebM: the DocType "webm" (after zero padding, if any), found within 38 bytes.
        {ebml(0, "\x84webm\x42\x87\x81\x02"s), "video/webm"},
        {ebml(0, "\x88\0\0\0\0webm"s), "video/webm"},
        {ebml(0, "\x40\x04webm"s), "video/webm"},
        {ebml(33, "\x84webm"s), "video/webm"},
        {ebml(34, "\x84webm"s), binary},
        {ebml(0, "\x88matroska"s), binary},

        // Fonts.
        {std::string(34, 'x') + "LP\x01\0"s, "application/vnd.ms-fontobject"},
        {"\0\1\0\0\0\x0E\0\x80"s, "font/ttf"},
        {"OTTO\0\x0B\0\x80"s, "font/otf"},
        {"ttcf\0\1\0\0"s, "font/collection"},
        {"wOFF\0\1\0\0"s, "font/woff"},
        {"wOF2\0\1\0\0"s, "font/woff2"},

        // Archives.
        {"\x1F\x8B\x08\0\0\0\0\0"s, "application/x-gzip"},
        {"PK\3\4\x14\0\0\0"s, "application/zip"},
        {"Rar!\x1A\x07\0\xCF\x90"s, "application/x-rar-compressed"},
        {"Rar!\x1A\x07\x01\0"s, "application/x-rar-compressed"},

        // Text or binary: the ends of each range of binary data bytes.
        {"", text},
        {"Hello, world!\n", text},
        {"a\t\n\f\r\x1B \x7F\x80\xFF", text},
        {"a\0"s, binary},
        {"a\x08", binary},
        {"a\x0B", binary},
        {"a\x0E", binary},
        {"a\x1A", binary},
        {"a\x1C", binary},
        {"a\x1F", binary},

        // Only the first 512 bytes count.
        {std::string(511, 'a') + "\x01", binary},
        {std::string(512, 'a') + "\x01", text},
        {std::string(506, ' ') + "<html>", html},
        {std::string(507, ' ') + "<html>", text},
        {ftyp(520, "mp41"), binary},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.in));
        EXPECT_EQ(http::sniff_content_type(r.in), r.want);
    }
}

}  // namespace
