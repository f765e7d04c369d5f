// Tells which io_uring calls of the server's set-up the kernel grants this process, one "call: ok" or "call: ERRNO" line each.
// `ring_probe i386` instead makes one call through the 32-bit x86 entry (on x86-64 only), which a
// filter that knows only this architecture's numbers must not let through.
#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

bool report(const char* call, long result) {
    std::printf("%s: %s\n", call, result < 0 ? ::strerrorname_np(errno) : "ok");
    return result >= 0;
}

#if defined(__x86_64__)
int i386_getpid() {
    constexpr long i386_nr_getpid = 20;
    long result;
    __asm__ volatile("int $0x80" : "=a"(result) : "a"(i386_nr_getpid) : "memory");
    return result == ::getpid() ? 0 : 1;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && argv[1] == std::string_view("i386")) {
#if defined(__x86_64__)
        return i386_getpid();
#else
        return 77;
#endif
    }
    io_uring_params params{};
    long ring = ::syscall(SYS_io_uring_setup, 8, &params);
    if (!report("io_uring_setup", ring)) return 0;
    report("io_uring_enter", ::syscall(SYS_io_uring_enter, int(ring), 0, 0, 0, nullptr, 0));
    // The two registrations the server makes before it gives its ring file slots.
    constexpr unsigned probed = 256;
    std::vector<char> probe(sizeof(io_uring_probe) + probed * sizeof(io_uring_probe_op));
    report("IORING_REGISTER_PROBE", ::syscall(SYS_io_uring_register, int(ring), IORING_REGISTER_PROBE, probe.data(), probed));
    io_uring_rsrc_register files{};
    files.nr = 64;
    files.flags = IORING_RSRC_REGISTER_SPARSE;
    report("IORING_REGISTER_FILES2", ::syscall(SYS_io_uring_register, int(ring), IORING_REGISTER_FILES2, &files, sizeof files));
    // And the one before its input can arrive as completions.
    void* buffers = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    io_uring_buf_reg reg{};
    reg.ring_addr = reinterpret_cast<unsigned long>(buffers);
    reg.ring_entries = 8;
    report("IORING_REGISTER_PBUF_RING", ::syscall(SYS_io_uring_register, int(ring), IORING_REGISTER_PBUF_RING, &reg, 1));
    return 0;
}
