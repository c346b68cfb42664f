// SPDX-License-Identifier: BSD-2-Clause
// The seccomp programs that glean loads are made by make_filter's own
// compact writer; libseccomp makes the reference ones from the same lists.
// Run here through a classic BPF interpreter, on every architecture the
// tests run on (the cross builds' too, under qemu-user, where no filter
// can be installed), both must decide every call alike.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <vector>

#include "seccomp_program.h"
#include "seccomp_reference.h"

namespace {

// The arithmetic instructions; false for one the kernel would reject.
bool run_alu(uint16_t code, uint32_t operand, uint32_t &a)
{
    switch (BPF_OP(code)) {
    case BPF_ADD:
        a += operand;
        return true;
    case BPF_SUB:
        a -= operand;
        return true;
    case BPF_AND:
        a &= operand;
        return true;
    case BPF_OR:
        a |= operand;
        return true;
    case BPF_XOR:
        a ^= operand;
        return true;
    case BPF_LSH:
        a = operand < 32 ? a << operand : 0;
        return true;
    case BPF_RSH:
        a = operand < 32 ? a >> operand : 0;
        return true;
    case BPF_NEG:
        a = 0 - a;
        return true;
    default:
        return false;
    }
}

// How far a jump goes past the next instruction; -1 for one the kernel
// would reject.
long jump_length(const sock_filter &op, uint32_t a, uint32_t operand)
{
    switch (BPF_OP(op.code)) {
    case BPF_JA:
        return op.k;
    case BPF_JEQ:
        return a == operand ? op.jt : op.jf;
    case BPF_JGT:
        return a > operand ? op.jt : op.jf;
    case BPF_JGE:
        return a >= operand ? op.jt : op.jf;
    case BPF_JSET:
        return (a & operand) != 0 ? op.jt : op.jf;
    default:
        return -1;
    }
}

// Loads and stores; false for one the kernel would reject.
bool run_load_store(const sock_filter &op, const unsigned char *data, size_t size, uint32_t &a,
                    uint32_t &x, uint32_t *memory)
{
    const bool in_memory = op.k < BPF_MEMWORDS;
    switch (op.code) {
    case BPF_LD | BPF_W | BPF_ABS:
        if (op.k % 4 != 0 || op.k >= size)
            return false;
        memcpy(&a, data + op.k, 4);
        return true;
    case BPF_LD | BPF_IMM:
        a = op.k;
        return true;
    case BPF_LDX | BPF_IMM:
        x = op.k;
        return true;
    case BPF_LD | BPF_MEM:
        a = in_memory ? memory[op.k] : 0;
        return in_memory;
    case BPF_LDX | BPF_MEM:
        x = in_memory ? memory[op.k] : 0;
        return in_memory;
    case BPF_ST:
        if (in_memory)
            memory[op.k] = a;
        return in_memory;
    case BPF_STX:
        if (in_memory)
            memory[op.k] = x;
        return in_memory;
    default:
        return false;
    }
}

// The outcome of running `program` over `data`; a program the kernel would
// reject (a jump out of it, an unknown instruction) gives 0xDEAD.
uint32_t run_filter(const sock_filter *program, size_t length, const seccomp_data &data)
{
    const uint32_t rejected = 0xDEAD;
    uint32_t a = 0, x = 0, memory[BPF_MEMWORDS] = {};
    unsigned char bytes[sizeof data];
    memcpy(bytes, &data, sizeof data);
    for (size_t pc = 0; pc < length; pc++) {
        const sock_filter &op = program[pc];
        const uint32_t operand = BPF_SRC(op.code) == BPF_X ? x : op.k;
        bool valid = true;
        switch (BPF_CLASS(op.code)) {
        case BPF_LD:
        case BPF_LDX:
        case BPF_ST:
        case BPF_STX:
            valid = run_load_store(op, bytes, sizeof bytes, a, x, memory);
            break;
        case BPF_ALU:
            valid = run_alu(op.code, operand, a);
            break;
        case BPF_JMP: {
            const long skipped = jump_length(op, a, operand);
            valid = skipped >= 0;
            pc += valid ? static_cast<size_t>(skipped) : 0;
            break;
        }
        case BPF_RET:
            return BPF_RVAL(op.code) == BPF_A ? a : op.k;
        default:
            if (BPF_MISCOP(op.code) == BPF_TAX)
                x = a;
            else
                a = x;
        }
        if (!valid)
            return rejected;
    }
    return rejected;
}

// Argument values worth telling apart: the ioctl requests that push input
// into a terminal and one that does not, and open's flags for reading,
// writing, creating and truncating, alone and with high bits that the
// kernel ignores.
const uint64_t interesting_arguments[] = {
    0,
    TIOCSTI,
    TCGETS,
    TIOCSTI | (uint64_t{1} << 32),
#if defined(TIOCLINUX)
    TIOCLINUX,
#endif
    O_WRONLY,
    O_RDWR,
    O_ACCMODE,
    O_CREAT,
    O_TRUNC,
    O_APPEND,
    O_RDONLY | O_CLOEXEC | O_NOFOLLOW,
    O_WRONLY | (uint64_t{1} << 40),
    uint64_t{1} << 33,
    0xFFFFFFFFu,
};

struct program {
    const sock_filter *ops;
    size_t length;
};

template <size_t n> program program_of(const sock_filter (&ops)[n])
{
    return program{ops, n};
}

// Every number up to 2^11, x32's numbers beside x86-64's, and the odd
// ones: -1 (a call skipped by a tracer) and numbers that no table has;
// each with every interesting value in argument 1 and in argument 2; for
// this architecture and for another.
void expect_same_decisions(program made, program reference, const char *name)
{
    SCOPED_TRACE(name);
    const uint32_t native_arch = seccomp_reference_arch;
    std::vector<uint32_t> numbers;
    for (uint32_t nr = 0; nr < 2048; nr++) {
        numbers.push_back(nr);
        numbers.push_back(nr | 0x40000000u);
    }
    for (uint32_t nr : {0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u, 0x3FFFFFFFu})
        numbers.push_back(nr);
    int differences = 0;
    for (const uint32_t arch : {native_arch, native_arch ^ 0x1u}) {
        for (const uint32_t nr : numbers) {
            for (int arg = 1; arg <= 2; arg++) {
                for (const uint64_t value : interesting_arguments) {
                    seccomp_data data = {};
                    data.nr = static_cast<int>(nr);
                    data.arch = arch;
                    data.instruction_pointer = 0x7F0012345678u;
                    data.args[arg] = value;
                    const uint32_t want = run_filter(reference.ops, reference.length, data);
                    const uint32_t got = run_filter(made.ops, made.length, data);
                    if (got != want && differences++ < 10)
                        ADD_FAILURE() << "call " << nr << " arch 0x" << std::hex << arch
                                      << " argument " << arg << " = 0x" << value << ": 0x" << got
                                      << ", libseccomp's 0x" << want;
                }
            }
        }
    }
    EXPECT_EQ(differences, 0);
}

TEST(Filter, DecidesEveryCallAsLibseccompsDoes)
{
    expect_same_decisions(program_of(seccomp_program), program_of(seccomp_reference),
                          "beside Landlock");
    expect_same_decisions(program_of(seccomp_program_without_landlock),
                          program_of(seccomp_reference_without_landlock), "without Landlock");
}

// A check that the reference itself refuses what it must and lets the rest
// by, so that the two cannot agree by both being wrong.
TEST(Filter, RefusesWhatItMustAndAllowsReading)
{
    const uint32_t arch = seccomp_reference_arch;
    const uint32_t refused = SECCOMP_RET_ERRNO | EPERM;
    const struct {
        long nr;
        uint64_t arg2;
        uint32_t beside_landlock;
        uint32_t without_landlock;
    } rows[] = {
        {__NR_read, 0, SECCOMP_RET_ALLOW, SECCOMP_RET_ALLOW},
        {__NR_write, 0, SECCOMP_RET_ALLOW, SECCOMP_RET_ALLOW},
        {__NR_openat, O_RDONLY, SECCOMP_RET_ALLOW, SECCOMP_RET_ALLOW},
        {__NR_openat, O_WRONLY | O_CREAT, SECCOMP_RET_ALLOW, refused},
        {__NR_execve, 0, refused, refused},
        {__NR_socket, 0, refused, refused},
        {__NR_ptrace, 0, refused, refused},
        {__NR_unlinkat, 0, SECCOMP_RET_ALLOW, refused},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE("call " + std::to_string(row.nr));
        seccomp_data data = {};
        data.nr = static_cast<int>(row.nr);
        data.arch = arch;
        data.args[2] = row.arg2;
        EXPECT_EQ(
            run_filter(seccomp_program, sizeof seccomp_program / sizeof seccomp_program[0], data),
            row.beside_landlock);
        EXPECT_EQ(run_filter(seccomp_program_without_landlock,
                             sizeof seccomp_program_without_landlock /
                                 sizeof seccomp_program_without_landlock[0],
                             data),
                  row.without_landlock);
    }
}

} // namespace
