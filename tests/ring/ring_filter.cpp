// Runs a command with io_uring taken away in part, as some kernels and containers have it: `ring_filter MODE COMMAND [ARG...]`.
//
//   no-ring   io_uring_setup fails with EPERM, as under the default seccomp profiles of container
//             runtimes (which refuse every call they do not list with EPERM) and where the
//             kernel.io_uring_disabled sysctl is 2.
//   no-slots  the ring is set up and runs, but io_uring_register fails with EINVAL for probing the
//             operations and for registering files, as on a kernel that knows neither: the ring has
//             no file slots.
//   no-completions  the ring is set up and runs, but io_uring_register fails with EINVAL for
//             registering a ring of provided buffers, as on a kernel before 5.19: input cannot
//             arrive as completions, and the server waits for readiness.
//
// The filter is a seccomp one, kept across exec by the command and every process and thread it
// starts. It knows the system call numbers of this program's own architecture only: a call made
// under any other (such as 32-bit x86 or x32 on x86-64) kills the process rather than pass unfiltered.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/io_uring.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

#if defined(__x86_64__)
constexpr unsigned native_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned native_arch = AUDIT_ARCH_AARCH64;
#else
#error "ring_filter knows the system call numbers of x86-64 and AArch64 only"
#endif
// The filter reads the low 32 bits of a 64-bit argument as the first word.
static_assert(std::endian::native == std::endian::little);

// A flag of io_uring_register's opcode (Linux 6.3), newer than the kernel headers this builds with:
// the same opcode with it set must be refused too.
constexpr unsigned register_use_registered_ring = 1u << 31;

struct mode {
    std::string_view name;
    unsigned syscall;
    unsigned error;
    std::vector<unsigned> opcodes;  // io_uring_register opcodes refused; empty: every call is
};

const mode modes[] = {
    {"no-ring", __NR_io_uring_setup, EPERM, {}},
    {"no-slots", __NR_io_uring_register, EINVAL, {IORING_REGISTER_PROBE, IORING_REGISTER_FILES, IORING_REGISTER_FILES2}},
    {"no-completions", __NR_io_uring_register, EINVAL, {IORING_REGISTER_PBUF_RING}},
};

std::vector<sock_filter> program(const mode& m) {
    auto load = [](std::size_t offset) { return sock_filter BPF_STMT(BPF_LD | BPF_W | BPF_ABS, unsigned(offset)); };
    auto ret = [](unsigned action) { return sock_filter BPF_STMT(BPF_RET | BPF_K, action); };
    auto jump_if = [](unsigned test, unsigned value, unsigned if_true, unsigned if_false) {
        return sock_filter BPF_JUMP(BPF_JMP | test | BPF_K, value, std::uint8_t(if_true), std::uint8_t(if_false));
    };
    std::vector<sock_filter> f{
        load(offsetof(seccomp_data, arch)),
        jump_if(BPF_JEQ, native_arch, 1, 0),
        ret(SECCOMP_RET_KILL_PROCESS),
        load(offsetof(seccomp_data, nr)),
    };
#if defined(__x86_64__)
    // x32 calls come with the x86-64 architecture and numbers of their own.
    f.push_back(jump_if(BPF_JSET, __X32_SYSCALL_BIT, 0, 1));
    f.push_back(ret(SECCOMP_RET_KILL_PROCESS));
#endif
    // Ends in "allow" then "refuse"; the opcode tests jump over what remains of them to "refuse".
    unsigned n = unsigned(m.opcodes.size());
    if (n == 0) {
        f.push_back(jump_if(BPF_JEQ, m.syscall, 1, 0));
    } else {
        f.push_back(jump_if(BPF_JEQ, m.syscall, 0, n + 2));
        f.push_back(load(offsetof(seccomp_data, args) + 1 * sizeof(std::uint64_t)));
        f.push_back(sock_filter BPF_STMT(BPF_ALU | BPF_AND | BPF_K, ~register_use_registered_ring));
        for (unsigned i = 0; i < n; ++i) f.push_back(jump_if(BPF_JEQ, m.opcodes[i], n - i, 0));
    }
    f.push_back(ret(SECCOMP_RET_ALLOW));
    f.push_back(ret(SECCOMP_RET_ERRNO | m.error));
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const mode* chosen = nullptr;
    for (const mode& m : modes)
        if (argc > 1 && argv[1] == m.name) chosen = &m;
    if (!chosen || argc < 3) {
        std::fprintf(stderr, "usage: ring_filter no-ring|no-slots|no-completions COMMAND [ARG...]\n");
        return 2;
    }
    std::vector<sock_filter> filter = program(*chosen);
    sock_fprog prog{static_cast<unsigned short>(filter.size()), filter.data()};
    // Without privileges of its own, a process may install a filter only once it can gain none by exec.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
        std::fprintf(stderr, "ring_filter: cannot install the filter: %s\n", std::strerror(errno));
        return 1;
    }
    ::execvp(argv[2], argv + 2);
    std::fprintf(stderr, "ring_filter: %s: %s\n", argv[2], std::strerror(errno));
    return 127;
}
