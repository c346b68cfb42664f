// SPDX-License-Identifier: BSD-2-Clause
// Makes glean's seccomp filters at build time, with libseccomp, for the
// architecture this program runs on (the target's, under its emulator in a
// cross build), and writes them out as C++ arrays that glean loads at
// start-up: made by libseccomp at every start-up, the filter took about as
// long as the rest of a run on a small file.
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
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/fsverity.h>
#include <linux/sched.h>
#include <linux/sockios.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>

// Refused whatever their arguments, by both filters: running a program.
static const char *const program_calls[] = {"execve", "execveat"};

// The network, with the socketcall multiplexer through which 32-bit x86
// and s390 also reach it; on a socket glean was handed too.
static const char *const network_calls[] = {
    "socket",   "socketpair",  "socketcall",  "connect",    "bind",       "listen",  "accept",
    "accept4",  "sendto",      "sendmsg",     "sendmmsg",   "recvfrom",   "recvmsg", "recvmmsg",
    "shutdown", "getsockname", "getpeername", "setsockopt", "getsockopt",
};

// Reaching into other processes. A pidfd or a thread's id may name any
// process, which a filter cannot tell: the C library signals its own
// threads with tgkill, and glean holds no pidfd.
static const char *const process_calls[] = {
    "ptrace", "process_vm_readv", "process_vm_writev", "pidfd_getfd", "pidfd_send_signal", "tkill",
};

// io_uring, whose requests pass by the filter, and the other ways into the
// kernel; and namespaces, in which the process could be given what it was
// denied.
static const char *const kernel_calls[] = {
    "io_uring_setup",  "bpf",         "perf_event_open", "userfaultfd",  "keyctl",
    "add_key",         "request_key", "init_module",     "finit_module", "kexec_load",
    "kexec_file_load", "reboot",      "unshare",         "setns",
};

// A file's mode, owner, times and extended attributes, which Landlock
// leaves alone, on a path or on a descriptor glean was handed.
static const char *const metadata_calls[] = {
    "chmod",        "fchmod",       "fchmodat",     "fchmodat2",
    "chown",        "fchown",       "lchown",       "fchownat",
    "chown32",      "fchown32",     "lchown32",     "utime",
    "utimes",       "futimesat",    "utimensat",    "utimensat_time64",
    "setxattr",     "lsetxattr",    "fsetxattr",    "setxattrat",
    "removexattr",  "lremovexattr", "fremovexattr", "removexattrat",
    "file_setattr",
};

// Refused only by the filter for a kernel without Landlock, or with one
// older than ABI 3, which otherwise keeps the file system read-only:
// changing the file system, and mounting.
static const char *const refused_without_landlock[] = {
    "creat",      "openat2",    "open_by_handle_at",
    "link",       "linkat",     "symlink",
    "symlinkat",  "unlink",     "unlinkat",
    "rename",     "renameat",   "renameat2",
    "mkdir",      "mkdirat",    "rmdir",
    "mknod",      "mknodat",    "truncate",
    "truncate64", "ftruncate",  "ftruncate64",
    "fallocate",  "mount",      "umount",
    "umount2",    "pivot_root", "chroot",
    "move_mount", "open_tree",  "fsopen",
    "fsmount",    "fspick",     "mount_setattr",
    "swapon",     "swapoff",    "acct",
};

// Calls newer than this libseccomp may know, with their numbers on x86-64.
// From pidfd_send_signal (424) on, every architecture gives a new call the
// same number past its own base.
struct newer_call {
    const char *name;
    int number;
};
static const newer_call newer_calls[] = {
    {"setxattrat", 463},
    {"removexattrat", 466},
    {"file_setattr", 469},
};
static const int unified_numbers_start = 424;

// The ioctl requests refused: pushing input into a terminal, which the
// shell reads after glean ends as if typed; setting a file's inode flags,
// project attributes or version, or making it a verity file, all of which
// a descriptor open for reading allows; and naming a process to be
// signalled when a socket is ready. (The 32-bit forms of the inode
// requests are served only to 32-bit processes, whose calls the filter
// refuses as another architecture's.)
static const unsigned long refused_requests[] = {
    TIOCSTI,
#if defined(TIOCLINUX)
    TIOCLINUX,
#endif
    FS_IOC_SETFLAGS, FS_IOC_FSSETXATTR, FS_IOC_SETVERSION, FS_IOC_ENABLE_VERITY,
    FIOSETOWN,       SIOCSPGRP,
};

// The fcntl commands that name a process to be signalled.
static const unsigned long refused_fcntl_commands[] = {F_SETOWN, F_SETOWN_EX};

// The calls that signal a process by its id, allowed only for glean's own:
// the filter compares their first argument with this placeholder, which
// glean replaces with its process id as it installs the filter. It is
// above any process id, so that a filter left unpatched signals nothing.
static const char *const signalling_calls[] = {"kill", "tgkill", "rt_sigqueueinfo",
                                               "rt_tgsigqueueinfo"};
static const scmp_datum_t pid_placeholder = 0x676C6E00;

// clone is refused the flags with which it makes a new namespace, as
// unshare is. The kernel reads the low 32 bits of them, where every flag
// from CLONE_NEWCGROUP up is a namespace's but CLONE_IO, which glean does
// not use: one comparison refuses them all, and another CLONE_NEWNS. s390
// passes clone's flags second.
static const scmp_datum_t first_high_namespace_flag = CLONE_NEWCGROUP;
#if defined(__s390__)
static const unsigned clone_flags_arg = 1;
#else
static const unsigned clone_flags_arg = 0;
#endif

// The call's number on this architecture; negative where it lacks the
// call, and __NR_SCMP_ERROR for a name unknown.
static int call_number(const char *name)
{
    const int number = seccomp_syscall_resolve_name(name);
    if (number != __NR_SCMP_ERROR)
        return number;
    for (const newer_call &call : newer_calls)
        if (strcmp(call.name, name) == 0)
            return __NR_pidfd_send_signal + call.number - unified_numbers_start;
    return __NR_SCMP_ERROR;
}

// A rule for a call this architecture lacks is left out; a name unknown
// fails the build.
static bool refuse(scmp_filter_ctx filter, const char *name, uint32_t action, unsigned count,
                   const scmp_arg_cmp *args)
{
    const int call = call_number(name);
    if (call == __NR_SCMP_ERROR)
        fprintf(stderr, "make_filter: no system call is named %s\n", name);
    if (call < 0)
        return call != __NR_SCMP_ERROR;
    return seccomp_rule_add_array(filter, action, call, count, args) == 0;
}

template <size_t count>
static bool refuse_all(scmp_filter_ctx filter, const char *const (&names)[count])
{
    for (const char *name : names)
        if (!refuse(filter, name, SCMP_ACT_ERRNO(EPERM), 0, nullptr))
            return false;
    return true;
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

// Requests and commands are refused as the kernel reads them, in 32 bits.
template <size_t count>
static bool refuse_commands(scmp_filter_ctx filter, const char *name,
                            const unsigned long (&commands)[count])
{
    for (const unsigned long command : commands) {
        const scmp_arg_cmp arg = masked_arg(1, 0xFFFFFFFFu, command);
        if (!refuse(filter, name, SCMP_ACT_ERRNO(EPERM), 1, &arg))
            return false;
    }
    return true;
}

// Signals to any process but glean are refused, and reading or changing
// another process's limits (a limit of CPU time can have it killed). clone3 passes its flags
// in memory, which a filter cannot read: refused as unknown, it makes the
// C library fall back to clone, whose flags it can.
static bool refuse_other_processes(scmp_filter_ctx filter)
{
    scmp_arg_cmp not_glean = {};
    not_glean.arg = 0;
    not_glean.op = SCMP_CMP_NE;
    not_glean.datum_a = pid_placeholder;
    for (const char *name : signalling_calls)
        if (!refuse(filter, name, SCMP_ACT_ERRNO(EPERM), 1, &not_glean))
            return false;
    scmp_arg_cmp not_the_caller = not_glean;
    not_the_caller.datum_a = 0;
    if (!refuse(filter, "prlimit64", SCMP_ACT_ERRNO(EPERM), 1, &not_the_caller))
        return false;
    scmp_arg_cmp high_namespace_flags = {};
    high_namespace_flags.arg = clone_flags_arg;
    high_namespace_flags.op = SCMP_CMP_GE;
    high_namespace_flags.datum_a = first_high_namespace_flag;
    const scmp_arg_cmp new_mounts = masked_arg(clone_flags_arg, CLONE_NEWNS, CLONE_NEWNS);
    if (!refuse(filter, "clone", SCMP_ACT_ERRNO(EPERM), 1, &high_namespace_flags) ||
        !refuse(filter, "clone", SCMP_ACT_ERRNO(EPERM), 1, &new_mounts))
        return false;
    return refuse(filter, "clone3", SCMP_ACT_ERRNO(ENOSYS), 0, nullptr);
}

// open and openat are refused when their flags ask for writing, creating
// or truncating; opening for reading stays allowed.
static bool refuse_writing_opens(scmp_filter_ctx filter)
{
    const scmp_datum_t writing_flags[][2] = {
        {O_ACCMODE, O_WRONLY}, {O_ACCMODE, O_RDWR}, {O_ACCMODE, O_ACCMODE},
        {O_CREAT, O_CREAT},    {O_TRUNC, O_TRUNC},
    };
    for (const auto &flags : writing_flags) {
        const scmp_arg_cmp open_flags = masked_arg(1, flags[0], flags[1]);
        const scmp_arg_cmp openat_flags = masked_arg(2, flags[0], flags[1]);
        if (!refuse(filter, "open", SCMP_ACT_ERRNO(EPERM), 1, &open_flags) ||
            !refuse(filter, "openat", SCMP_ACT_ERRNO(EPERM), 1, &openat_flags))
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
    if (!refuse_all(filter, program_calls) || !refuse_all(filter, network_calls) ||
        !refuse_all(filter, process_calls) || !refuse_all(filter, kernel_calls) ||
        !refuse_all(filter, metadata_calls) ||
        !refuse_commands(filter, "ioctl", refused_requests) ||
        !refuse_commands(filter, "fcntl", refused_fcntl_commands) ||
        !refuse_commands(filter, "fcntl64", refused_fcntl_commands) ||
        !refuse_other_processes(filter))
        return false;
    if (!without_landlock)
        return true;
    return refuse_all(filter, refused_without_landlock) && refuse_writing_opens(filter);
}

// The program as glean loads it. On installing a filter, the kernel runs
// it over every system call number, to find those it allows whatever their
// arguments and let them pass it by later; that cost more on a small file
// than the calls it spares. A first load of the instruction pointer, which
// that precomputation cannot follow, ends it at once.
struct program {
    sock_filter ops[1024];
    size_t count;
    unsigned short pid_places[64];
    size_t pid_place_count;
};

// libseccomp writes the program to a descriptor, in the machine's byte
// order, from which it is read back after the first load.
static bool make_program(bool without_landlock, program &p)
{
    p.ops[0] = sock_filter{BPF_LD | BPF_W | BPF_ABS, 0, 0,
                           offsetof(struct seccomp_data, instruction_pointer)};
    const scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    FILE *raw = tmpfile();
    size_t count = 0;
    if (filter != nullptr && raw != nullptr && build_filter(filter, without_landlock) &&
        seccomp_export_bpf(filter, fileno(raw)) == 0 && fseek(raw, 0, SEEK_SET) == 0)
        count = fread(p.ops + 1, sizeof p.ops[0], sizeof p.ops / sizeof p.ops[0] - 1, raw);
    if (raw != nullptr)
        fclose(raw);
    seccomp_release(filter);
    if (count == 0 || count == sizeof p.ops / sizeof p.ops[0] - 1)
        return false;
    p.count = count + 1;
    // The placeholder can only be where libseccomp compares an argument
    // with it, and must be there.
    p.pid_place_count = 0;
    for (size_t i = 0; i < p.count; i++) {
        if (p.ops[i].k != pid_placeholder)
            continue;
        if (p.ops[i].code != (BPF_JMP | BPF_JEQ | BPF_K) ||
            p.pid_place_count == sizeof p.pid_places / sizeof p.pid_places[0])
            return false;
        p.pid_places[p.pid_place_count++] = static_cast<unsigned short>(i);
    }
    return p.pid_place_count > 0;
}

static void print_program(const char *name, const program &p, FILE *out)
{
    fprintf(out, "static const struct sock_filter %s[] = {\n", name);
    for (size_t i = 0; i < p.count; i++)
        fprintf(out, "    {0x%04x, %u, %u, 0x%08x},\n", p.ops[i].code, p.ops[i].jt, p.ops[i].jf,
                p.ops[i].k);
    fprintf(out, "};\n");
    fprintf(out, "static const unsigned short %s_pid_places[] = {", name);
    for (size_t i = 0; i < p.pid_place_count; i++)
        fprintf(out, "%s%u", i == 0 ? "" : ", ", p.pid_places[i]);
    fprintf(out, "};\n");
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
    fprintf(out, "// Made by make_filter: the seccomp filters for this architecture, and where\n"
                 "// each compares a signalled process's id with glean's.\n");
    static program beside_landlock, without_landlock;
    bool made = make_program(false, beside_landlock) && make_program(true, without_landlock);
    if (made) {
        print_program("seccomp_program", beside_landlock, out);
        print_program("seccomp_program_without_landlock", without_landlock, out);
    }
    made = fclose(out) == 0 && made;
    if (!made) {
        fprintf(stderr, "make_filter: the filters could not be made\n");
        remove(argv[1]);
        return 1;
    }
    return 0;
}
