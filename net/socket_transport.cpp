// Writes straight to a connected, non-blocking socket.
#include "net/transport.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <cstdio>
#include <stdexcept>

namespace net {

// MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that could end
// the process. MSG_MORE lets the kernel hold back a partial segment for the bytes that follow.
ssize_t socket_transport::send(std::string_view bytes, bool more) {
    return ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL | (more ? MSG_MORE : 0));
}

ssize_t socket_transport::send_file(int file, std::int64_t offset, std::size_t length) {
    // Given its own offset, sendfile neither uses nor moves the file's position. The advanced
    // value is dropped, so the caller adds the returned count itself.
    off_t at = offset;
    return ::sendfile(socket_, file, &at, length);
}

int socket_transport::segment_size() {
    int segment = 0;
    socklen_t size = sizeof segment;
    if (::getsockopt(socket_, IPPROTO_TCP, TCP_MAXSEG, &segment, &size) != 0 || segment <= 0) return 0;
    return segment;
}

void refuse_queued_answer() { throw std::logic_error("an answer queued where there is no room"); }

// queue_room is 0 here, so no answer is small enough to queue and every call is refused.
void socket_transport::queue(std::string_view, std::span<const core::file_read>, std::vector<core::unique_fd>) {
    refuse_queued_answer();
}

// Only the writing half closes: input can still be read, and the descriptor stays open.
void socket_transport::shutdown_writing() {
    ::shutdown(socket_, SHUT_WR);
}

void socket_transport::peer_name(char* out, std::size_t size) {
    // Large enough for either family; ss_family tells which structure it holds.
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    char host[INET6_ADDRSTRLEN] = "";
    if (::getpeername(socket_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::snprintf(out, size, "unknown");
    } else if (addr.ss_family == AF_INET6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
        // An IPv4 peer on an IPv6 socket appears as ::ffff:a.b.c.d. Its last four bytes, from
        // index 12, are the IPv4 address, so it is logged like any other IPv4 peer.
        if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
            ::inet_ntop(AF_INET, &a6->sin6_addr.s6_addr[12], host, sizeof host);
            std::snprintf(out, size, "%s:%u", host, unsigned(ntohs(a6->sin6_port)));
        } else {
            ::inet_ntop(AF_INET6, &a6->sin6_addr, host, sizeof host);
            // The brackets keep the address's own colons apart from the one before the port.
            std::snprintf(out, size, "[%s]:%u", host, unsigned(ntohs(a6->sin6_port)));
        }
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
        ::inet_ntop(AF_INET, &a4->sin_addr, host, sizeof host);
        std::snprintf(out, size, "%s:%u", host, unsigned(ntohs(a4->sin_port)));
    }
}

}  // namespace net
