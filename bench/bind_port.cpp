// Preloaded into a build of the server: its bind to the fixed port 55123 goes to BENCH_BIND_PORT, so two builds listen side by side.
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr in_port_t server_port = 55123;

// In network byte order; 0 when BENCH_BIND_PORT is unset, which leaves every bind as asked.
in_port_t replacement_port() {
    const char* value = std::getenv("BENCH_BIND_PORT");
    return value ? htons(in_port_t(std::atoi(value))) : 0;
}

}  // namespace

extern "C" int bind(int fd, const sockaddr* address, socklen_t length) {
    using bind_function = int (*)(int, const sockaddr*, socklen_t);
    static const auto next_bind = reinterpret_cast<bind_function>(::dlsym(RTLD_NEXT, "bind"));
    static const in_port_t replacement = replacement_port();
    sockaddr_storage moved{};
    in_port_t* port = nullptr;
    if (replacement != 0 && address != nullptr && length <= sizeof moved) {
        std::memcpy(&moved, address, length);
        if (moved.ss_family == AF_INET && length >= sizeof(sockaddr_in))
            port = &reinterpret_cast<sockaddr_in*>(&moved)->sin_port;
        else if (moved.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6))
            port = &reinterpret_cast<sockaddr_in6*>(&moved)->sin6_port;
    }
    if (port == nullptr || *port != htons(server_port)) return next_bind(fd, address, length);
    *port = replacement;
    return next_bind(fd, reinterpret_cast<const sockaddr*>(&moved), length);
}
