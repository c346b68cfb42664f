// SPDX-License-Identifier: BSD-2-Clause
// Makes glean's seccomp filter at build time: libseccomp builds it for the
// architecture this program runs on (the target's, under its emulator in a
// cross build), and the program writes it out as a C++ array that glean
// loads at start-up. Building the same filter with libseccomp at every
// start-up took 0.4 to 0.7 ms, about as long as the rest of a run on a
// small file.
//
// The filter is a list of what is refused rather than of what is allowed:
// glean needs few calls, but which ones the C library, libelf and the
// thread start-up make varies between versions and architectures, and a
// call missing from a list of allowed ones would break the run on some
// system no test ran on. What is refused is what a process that only reads
// never needs, with EPERM, so that the refusal is reported rather than the
// process killed.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <unistd.h>

// Refused whatever their arguments, by both filters: running a program;
// the network, with the socketcall multiplexer through which 32-bit x86
// and s390 also reach it; reaching into other processes; io_uring, whose
// requests pass by the filter, and the other ways into the kernel.
static const int refused_calls[] = {
    SCMP_SYS(execve),
    SCMP_SYS(execveat),
    SCMP_SYS(socket),
    SCMP_SYS(socketpair),
    SCMP_SYS(socketcall),
    SCMP_SYS(connect),
    SCMP_SYS(bind),
    SCMP_SYS(listen),
    SCMP_SYS(accept),
    SCMP_SYS(accept4),
    SCMP_SYS(sendto),
    SCMP_SYS(sendmsg),
    SCMP_SYS(sendmmsg),
    SCMP_SYS(recvmsg),
    SCMP_SYS(recvmmsg),
    SCMP_SYS(ptrace),
    SCMP_SYS(process_vm_readv),
    SCMP_SYS(process_vm_writev),
    SCMP_SYS(pidfd_getfd),
    SCMP_SYS(io_uring_setup),
    SCMP_SYS(bpf),
    SCMP_SYS(perf_event_open),
    SCMP_SYS(userfaultfd),
    SCMP_SYS(keyctl),
    SCMP_SYS(add_key),
    SCMP_SYS(request_key),
    SCMP_SYS(init_module),
    SCMP_SYS(finit_module),
    SCMP_SYS(kexec_load),
    SCMP_SYS(kexec_file_load),
    SCMP_SYS(reboot),
    SCMP_SYS(unshare),
    SCMP_SYS(setns),
};

// Refused only by the filter for a kernel without Landlock, or with one
// older than ABI 3, which otherwise keeps the file system read-only:
// changing the file system, and mounting.
static const int refused_without_landlock[] = {
    SCMP_SYS(creat),        SCMP_SYS(openat2),      SCMP_SYS(open_by_handle_at),
    SCMP_SYS(link),         SCMP_SYS(linkat),       SCMP_SYS(symlink),
    SCMP_SYS(symlinkat),    SCMP_SYS(unlink),       SCMP_SYS(unlinkat),
    SCMP_SYS(rename),       SCMP_SYS(renameat),     SCMP_SYS(renameat2),
    SCMP_SYS(mkdir),        SCMP_SYS(mkdirat),      SCMP_SYS(rmdir),
    SCMP_SYS(mknod),        SCMP_SYS(mknodat),      SCMP_SYS(truncate),
    SCMP_SYS(truncate64),   SCMP_SYS(ftruncate),    SCMP_SYS(ftruncate64),
    SCMP_SYS(fallocate),    SCMP_SYS(chmod),        SCMP_SYS(fchmod),
    SCMP_SYS(fchmodat),     SCMP_SYS(chown),        SCMP_SYS(fchown),
    SCMP_SYS(lchown),       SCMP_SYS(fchownat),     SCMP_SYS(chown32),
    SCMP_SYS(fchown32),     SCMP_SYS(lchown32),     SCMP_SYS(setxattr),
    SCMP_SYS(lsetxattr),    SCMP_SYS(fsetxattr),    SCMP_SYS(removexattr),
    SCMP_SYS(lremovexattr), SCMP_SYS(fremovexattr), SCMP_SYS(utime),
    SCMP_SYS(utimes),       SCMP_SYS(utimensat),    SCMP_SYS(utimensat_time64),
    SCMP_SYS(futimesat),    SCMP_SYS(mount),        SCMP_SYS(umount),
    SCMP_SYS(umount2),      SCMP_SYS(pivot_root),   SCMP_SYS(chroot),
    SCMP_SYS(move_mount),   SCMP_SYS(open_tree),    SCMP_SYS(fsopen),
    SCMP_SYS(fsmount),      SCMP_SYS(fspick),       SCMP_SYS(mount_setattr),
    SCMP_SYS(swapon),       SCMP_SYS(swapoff),      SCMP_SYS(acct),
};

// open and openat are refused when their flags ask for writing, creating
// or truncating; opening for reading stays allowed.
struct flags_rule {
    scmp_datum_t mask;
    scmp_datum_t value;
};
static const flags_rule writing_flags[] = {
    {O_ACCMODE, O_WRONLY}, {O_ACCMODE, O_RDWR}, {O_ACCMODE, O_ACCMODE},
    {O_CREAT, O_CREAT},    {O_TRUNC, O_TRUNC},
};

// Rules for a call this architecture lacks are dropped, as libseccomp
// reports them with a negative number.
static bool refuse(scmp_filter_ctx filter, int call, unsigned count, const scmp_arg_cmp *args)
{
    const int added = seccomp_rule_add_array(filter, SCMP_ACT_ERRNO(EPERM), call, count, args);
    return added == 0 || call < 0;
}

// The condition that argument `arg`, masked with `mask`, is `value`.
static scmp_arg_cmp masked_arg(unsigned arg, scmp_datum_t mask, scmp_datum_t value)
{
    scmp_arg_cmp cmp = {};
    cmp.arg = arg;
    cmp.op = SCMP_CMP_MASKED_EQ;
    cmp.datum_a = mask;
    cmp.datum_b = value;
    return cmp;
}

static bool refuse_writing_opens(scmp_filter_ctx filter)
{
    for (const flags_rule &rule : writing_flags) {
        const scmp_arg_cmp open_flags = masked_arg(1, rule.mask, rule.value);
        const scmp_arg_cmp openat_flags = masked_arg(2, rule.mask, rule.value);
        if (!refuse(filter, SCMP_SYS(open), 1, &open_flags) ||
            !refuse(filter, SCMP_SYS(openat), 1, &openat_flags))
            return false;
    }
    return true;
}

// A byte pushed into a terminal's input with TIOCSTI is read by the shell
// after glean ends, as if typed: that would run a program too. The kernel
// reads the request as 32 bits, and so does the rule.
static bool refuse_terminal_input(scmp_filter_ctx filter)
{
    const unsigned long requests[] = {
        TIOCSTI,
#if defined(TIOCLINUX)
        TIOCLINUX,
#endif
    };
    for (const unsigned long request : requests) {
        const scmp_arg_cmp arg = masked_arg(1, 0xFFFFFFFFu, request);
        if (!refuse(filter, SCMP_SYS(ioctl), 1, &arg))
            return false;
    }
    return true;
}

static bool refuse_all(scmp_filter_ctx filter, const int *calls, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        if (!refuse(filter, calls[i], 0, nullptr))
            return false;
    }
    return true;
}

// A call made with another architecture's numbers (32-bit calls from a
// 64-bit process) is refused as a whole. The filter for a kernel without
// Landlock also refuses what would change the file system.
static bool build_filter(scmp_filter_ctx filter, bool without_landlock)
{
    if (seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(EPERM)) != 0)
        return false;
    // A binary tree keeps the path through the filter short for every call.
    (void)seccomp_attr_set(filter, SCMP_FLTATR_CTL_OPTIMIZE, 2);
    if (!refuse_all(filter, refused_calls, sizeof refused_calls / sizeof refused_calls[0]) ||
        !refuse_terminal_input(filter))
        return false;
    if (!without_landlock)
        return true;
        // fchmodat2 is newer than some kernel headers.
#if defined(__NR_fchmodat2)
    if (!refuse(filter, SCMP_SYS(fchmodat2), 0, nullptr))
        return false;
#endif
    return refuse_all(filter, refused_without_landlock,
                      sizeof refused_without_landlock / sizeof refused_without_landlock[0]) &&
           refuse_writing_opens(filter);
}

// libseccomp writes the program to a descriptor, in the machine's byte
// order; it is read back and printed as the C++ array `name`.
static bool write_program(bool without_landlock, const char *name, FILE *out)
{
    const scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    FILE *raw = tmpfile();
    bool made = filter != nullptr && raw != nullptr && build_filter(filter, without_landlock) &&
                seccomp_export_bpf(filter, fileno(raw)) == 0 && fseek(raw, 0, SEEK_SET) == 0;
    if (made) {
        fprintf(out, "static struct sock_filter %s[] = {\n", name);
        // On installing a filter, the kernel runs it over every system call
        // number, to find those it allows whatever their arguments and let
        // them pass it by later. That cost a twentieth of a run on a small
        // file, and spares each later call some 40 ns, a few tenths of a
        // percent of a scan of a large one. A first load of the instruction
        // pointer, which that precomputation cannot follow, ends it at once:
        // the next load replaces the value, and jumps are relative, so the
        // program is otherwise unchanged.
        fprintf(out, "    {0x%04x, 0, 0, 0x%08x},\n", BPF_LD | BPF_W | BPF_ABS,
                static_cast<unsigned>(offsetof(struct seccomp_data, instruction_pointer)));
        struct sock_filter op;
        size_t count = 0;
        while (fread(&op, sizeof op, 1, raw) == 1) {
            fprintf(out, "    {0x%04x, %u, %u, 0x%08x},\n", op.code, op.jt, op.jf, op.k);
            count++;
        }
        fprintf(out, "};\n");
        made = count > 0;
    }
    if (raw != nullptr)
        fclose(raw);
    seccomp_release(filter);
    return made;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: make_filter OUTPUT\n");
        return 2;
    }
    FILE *out = fopen(argv[1], "w");
    if (out == nullptr) {
        perror(argv[1]);
        return 1;
    }
    fprintf(out, "// Made by make_filter: the seccomp filters for this architecture.\n");
    const bool made = write_program(false, "seccomp_program", out) &&
                      write_program(true, "seccomp_program_without_landlock", out);
    if (fclose(out) != 0 || !made) {
        fprintf(stderr, "make_filter: the filters could not be made\n");
        remove(argv[1]);
        return 1;
    }
    return 0;
}
