// SPDX-License-Identifier: BSD-2-Clause
// Makes glean's seccomp filters at build time, for the architecture this
// program runs on (the target's, under its emulator in a cross build), and
// writes them out as C++ arrays that glean loads at start-up. Building the
// filter with libseccomp at every start-up took 0.4 to 0.7 ms, about as
// long as the rest of a run on a small file. The programs glean loads are
// written here, shorter than libseccomp's; libseccomp makes its own from
// the same lists, and where the two would decide a call otherwise, glean
// loads libseccomp's.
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
#include <cstdlib>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "filter_check.h"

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
    SCMP_SYS(recvfrom),
    SCMP_SYS(recvmsg),
    SCMP_SYS(recvmmsg),
    SCMP_SYS(shutdown),
    SCMP_SYS(getsockname),
    SCMP_SYS(getpeername),
    SCMP_SYS(setsockopt),
    SCMP_SYS(getsockopt),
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
// order, from which it is read back.
static size_t libseccomp_program(bool without_landlock, sock_filter *ops, size_t room)
{
    const scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    FILE *raw = tmpfile();
    size_t count = 0;
    if (filter != nullptr && raw != nullptr && build_filter(filter, without_landlock) &&
        seccomp_export_bpf(filter, fileno(raw)) == 0 && fseek(raw, 0, SEEK_SET) == 0)
        count = fread(ops, sizeof *ops, room, raw);
    if (raw != nullptr)
        fclose(raw);
    seccomp_release(filter);
    return count;
}

// The compact program refuses what libseccomp's does, in fewer
// instructions: installing a filter costs the kernel about half a
// microsecond for each, and libseccomp's has 62 on x86-64 against 35, when
// the whole of confinement cost a tenth of a run on a small file. It
// compares the call's number with runs of consecutive refused numbers, in
// ascending order, so that a number below the next run is allowed at once;
// a run of one is a single comparison. Every jump has one branch that falls
// through, which the kernel translates into a single instruction.
enum label {
    next_op,
    numbers_checked,
    allow,
    refuse_it,
    ioctl_args,
    open_args,
    openat_args,
    labels
};

struct compact_program {
    sock_filter ops[256];
    size_t count;
    int jump_true[256];
    int jump_false[256];
    size_t at[labels];
    bool overflow;
};

static void emit(compact_program &p, uint16_t code, uint32_t k, int jt = next_op, int jf = next_op)
{
    if (p.count == sizeof p.ops / sizeof p.ops[0]) {
        p.overflow = true;
        return;
    }
    p.ops[p.count] = sock_filter{code, 0, 0, k};
    p.jump_true[p.count] = jt;
    p.jump_false[p.count] = jf;
    p.count++;
}

static void place(compact_program &p, label name)
{
    p.at[name] = p.count;
}

static void load(compact_program &p, size_t offset)
{
    emit(p, BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(offset));
}

// The low 32 bits of argument `arg`, which is all that the kernel reads of
// the flags of open and of an ioctl's request.
static void load_low_word(compact_program &p, unsigned arg)
{
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    const size_t low = 4;
#else
    const size_t low = 0;
#endif
    load(p, offsetof(struct seccomp_data, args) + 8 * arg + low);
}

// Jumps are relative and at most 255 ahead: a label must be ahead.
static bool resolve_jumps(compact_program &p)
{
    for (size_t i = 0; i < p.count; i++) {
        const int targets[2] = {p.jump_true[i], p.jump_false[i]};
        size_t offsets[2] = {0, 0};
        for (int t = 0; t < 2; t++) {
            if (targets[t] == next_op)
                continue;
            if (p.at[targets[t]] <= i || p.at[targets[t]] - i - 1 > 255)
                return false;
            offsets[t] = p.at[targets[t]] - i - 1;
        }
        p.ops[i].jt = static_cast<uint8_t>(offsets[0]);
        p.ops[i].jf = static_cast<uint8_t>(offsets[1]);
    }
    return !p.overflow;
}

static int compare_numbers(const void *a, const void *b)
{
    const int x = *static_cast<const int *>(a);
    const int y = *static_cast<const int *>(b);
    return (x > y) - (x < y);
}

// The numbers refused whatever the arguments, sorted, without the calls
// this architecture lacks.
static size_t refused_numbers(bool without_landlock, int *numbers)
{
    size_t count = 0;
    for (const int call : refused_calls)
        if (call >= 0)
            numbers[count++] = call;
    if (without_landlock) {
        for (const int call : refused_without_landlock)
            if (call >= 0)
                numbers[count++] = call;
#if defined(__NR_fchmodat2)
        numbers[count++] = SCMP_SYS(fchmodat2);
#endif
    }
    qsort(numbers, count, sizeof *numbers, compare_numbers);
    return count;
}

static void emit_number_runs(compact_program &p, const int *numbers, size_t count)
{
    for (size_t i = 0; i < count;) {
        size_t last = i;
        while (last + 1 < count && numbers[last + 1] <= numbers[last] + 1)
            last++;
        const uint32_t low = static_cast<uint32_t>(numbers[i]);
        const uint32_t high = static_cast<uint32_t>(numbers[last]);
        if (low == high) {
            emit(p, BPF_JMP | BPF_JEQ | BPF_K, low, refuse_it);
        } else {
            emit(p, BPF_JMP | BPF_JGE | BPF_K, low, next_op, allow);
            emit(p, BPF_JMP | BPF_JGT | BPF_K, high, next_op, refuse_it);
        }
        i = last + 1;
    }
}

// The argument checks: an ioctl's request, and the flags of open and
// openat in the filter for a kernel without Landlock, refused when they ask
// for writing, creating or truncating.
static void emit_argument_checks(compact_program &p, bool without_landlock)
{
    place(p, ioctl_args);
    load_low_word(p, 1);
    emit(p, BPF_JMP | BPF_JEQ | BPF_K, TIOCSTI, refuse_it);
#if defined(TIOCLINUX)
    emit(p, BPF_JMP | BPF_JEQ | BPF_K, TIOCLINUX, refuse_it);
#endif
    emit(p, BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    if (!without_landlock)
        return;
    place(p, open_args);
    load_low_word(p, 1);
    emit(p, BPF_JMP | BPF_JA, 1); // past openat's load
    place(p, openat_args);
    load_low_word(p, 2);
    emit(p, BPF_ALU | BPF_AND | BPF_K, O_ACCMODE | O_CREAT | O_TRUNC);
    emit(p, BPF_JMP | BPF_JEQ | BPF_K, 0, next_op, refuse_it);
    emit(p, BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
}

// The architecture is checked first, as libseccomp's program does: a call
// made with another's numbers (32-bit calls from a 64-bit process, or x32
// calls, which x86-64 numbers from 2^30) is refused as a whole; a number
// of -1, a call that a tracer skipped, is not refused.
static bool compact_filter(bool without_landlock, compact_program &p)
{
    p = compact_program{};
    // On installing a filter, the kernel runs it over every system call
    // number, to find those it allows whatever their arguments and let them
    // pass it by later. That cost a twentieth of a run on a small file, and
    // spares each later call some 40 ns, a few tenths of a percent of a
    // scan of a large one. A first load of the instruction pointer, which
    // that precomputation cannot follow, ends it at once.
    load(p, offsetof(struct seccomp_data, instruction_pointer));
    load(p, offsetof(struct seccomp_data, arch));
    emit(p, BPF_JMP | BPF_JEQ | BPF_K, seccomp_arch_native(), next_op, refuse_it);
    load(p, offsetof(struct seccomp_data, nr));
    if (seccomp_arch_native() == SCMP_ARCH_X86_64) {
        emit(p, BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, next_op, numbers_checked);
        emit(p, BPF_JMP | BPF_JEQ | BPF_K, 0xFFFFFFFFu, next_op, refuse_it);
    }
    place(p, numbers_checked);
    emit(p, BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(SCMP_SYS(ioctl)), ioctl_args);
    if (without_landlock) {
#if defined(__NR_open)
        emit(p, BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(SCMP_SYS(open)), open_args);
#endif
        emit(p, BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(SCMP_SYS(openat)), openat_args);
    }
    int numbers[sizeof refused_calls / sizeof refused_calls[0] +
                sizeof refused_without_landlock / sizeof refused_without_landlock[0] + 1];
    emit_number_runs(p, numbers, refused_numbers(without_landlock, numbers));
    place(p, allow);
    emit(p, BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    emit_argument_checks(p, without_landlock);
    place(p, refuse_it);
    emit(p, BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM);
    return resolve_jumps(p);
}

static void print_program(const char *name, const sock_filter *ops, size_t count, FILE *out)
{
    fprintf(out, "static struct sock_filter %s[] = {\n", name);
    for (size_t i = 0; i < count; i++)
        fprintf(out, "    {0x%04x, %u, %u, 0x%08x},\n", ops[i].code, ops[i].jt, ops[i].jf,
                ops[i].k);
    fprintf(out, "};\n");
}

// The compact program is loaded only where it decides every call as
// libseccomp's does, which the build checks here on whatever architecture
// it is for; elsewhere (x32, say, whose calls come with x86-64's
// architecture) glean loads libseccomp's, after the same first load.
static bool choose_compact(const compact_program &compact, const sock_filter *reference,
                           size_t count, const char *name)
{
    filter_difference difference;
    if (same_decisions(compact.ops, compact.count, reference, count, seccomp_arch_native(),
                       difference))
        return true;
    fprintf(stderr,
            "make_filter: warning: %s differs from libseccomp's for call %u, architecture "
            "0x%08x, argument %d = 0x%llx (0x%08x against 0x%08x); libseccomp's is used\n",
            name, difference.nr, difference.arch, difference.arg,
            static_cast<unsigned long long>(difference.value), difference.made,
            difference.reference);
    return false;
}

// OUTPUT has the programs glean loads; REFERENCE has libseccomp's, against
// which the tests check them, and which of them are compact.
static bool write_programs(FILE *out, FILE *reference)
{
    const char *names[2][2] = {{"seccomp_program", "seccomp_program_without_landlock"},
                               {"seccomp_reference", "seccomp_reference_without_landlock"}};
    bool compact_chosen[2] = {false, false};
    for (int without_landlock = 0; without_landlock < 2; without_landlock++) {
        compact_program compact;
        sock_filter ops[512];
        const size_t count = libseccomp_program(without_landlock != 0, ops + 1, 511);
        if (!compact_filter(without_landlock != 0, compact) || count == 0 || count == 511)
            return false;
        compact_chosen[without_landlock] =
            choose_compact(compact, ops + 1, count, names[0][without_landlock]);
        // libseccomp's program, if loaded, is led by the compact one's first
        // load, which stops the kernel's precomputation as well.
        ops[0] = compact.ops[0];
        if (compact_chosen[without_landlock])
            print_program(names[0][without_landlock], compact.ops, compact.count, out);
        else
            print_program(names[0][without_landlock], ops, count + 1, out);
        print_program(names[1][without_landlock], ops + 1, count, reference);
    }
    fprintf(reference, "static const bool seccomp_program_is_compact[2] = {%s, %s};\n",
            compact_chosen[0] ? "true" : "false", compact_chosen[1] ? "true" : "false");
    return true;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: make_filter OUTPUT REFERENCE\n");
        return 2;
    }
    FILE *out = fopen(argv[1], "w");
    FILE *reference = fopen(argv[2], "w");
    if (out == nullptr || reference == nullptr) {
        perror(out == nullptr ? argv[1] : argv[2]);
        return 1;
    }
    fprintf(out, "// Made by make_filter: the seccomp filters for this architecture.\n");
    fprintf(reference, "// Made by make_filter: libseccomp's filters for this architecture.\n");
    fprintf(reference, "static const uint32_t seccomp_reference_arch = 0x%08x;\n",
            seccomp_arch_native());
    bool made = write_programs(out, reference);
    made = fclose(out) == 0 && made;
    made = fclose(reference) == 0 && made;
    if (!made) {
        fprintf(stderr, "make_filter: the filters could not be made\n");
        remove(argv[1]);
        remove(argv[2]);
        return 1;
    }
    return 0;
}
