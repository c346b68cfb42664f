// SPDX-License-Identifier: BSD-2-Clause
#include "filter_check.h"

#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>

namespace {

// The arithmetic instructions; false for one the kernel would reject.
bool run_alu(uint16_t code, uint32_t operand, uint32_t &a)
{
    // `a` is unsigned, so sums, differences and the negation wrap modulo 2^32.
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
        // Shifting a 32-bit value by 32 or more is undefined in C++, so such shifts are given the
        // result 0 explicitly.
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
    // Conditional jumps pick between the two 8-bit distances jt and jf, while BPF_JA takes its
    // distance from the 32-bit k. None can be negative, which leaves -1 free to mark an invalid
    // one.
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
    // Tested before each access to the scratch memory, so that a slot number out of range is never
    // used as an index.
    const bool in_memory = op.k < BPF_MEMWORDS;
    switch (op.code) {
    case BPF_LD | BPF_W | BPF_ABS:
        // The offset must be a multiple of 4 inside the data. As the size of seccomp_data is
        // itself a multiple of 4, an offset that passes has all 4 bytes within it.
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

} // namespace

// Interprets the program with an accumulator `a`, an index register `x` and scratch memory, all
// zero at the start of each call, so no state passes from one run to the next. `length` counts
// instructions, not bytes.
uint32_t run_filter(const sock_filter *program, size_t length, const seccomp_data &data)
{
    uint32_t a = 0, x = 0, memory[BPF_MEMWORDS] = {};
    unsigned char bytes[sizeof data];
    memcpy(bytes, &data, sizeof data);
    for (size_t pc = 0; pc < length; pc++) {
        const sock_filter &op = program[pc];
        // Arithmetic and conditional jumps take their right-hand side from x or from the constant
        // k, as the source bit says; loads and stores ignore this value and use op.k directly.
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
            // The loop's own pc++ still follows, so a distance of 2 at instruction 5 continues at
            // 8. Jumps only go forward, hence the loop ends for every program, and a jump beyond
            // the end falls out to filter_rejected.
            pc += valid ? static_cast<size_t>(skipped) : 0;
            break;
        }
        case BPF_RET:
            return BPF_RVAL(op.code) == BPF_A ? a : op.k;
        default:
            // The only class left is BPF_MISC, whose instructions copy between the two registers.
            if (BPF_MISCOP(op.code) == BPF_TAX)
                x = a;
            else
                a = x;
        }
        if (!valid)
            return filter_rejected;
    }
    return filter_rejected;
}

namespace {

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

// -1 is a call that a tracer skipped.
const uint32_t odd_numbers[] = {0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u, 0x3FFFFFFFu};

// Compares the programs for the call number and architecture already set in `data`, of which it
// changes only arguments 1 and 2. It stops at the first mismatch, and `difference` is written only
// then.
bool same_for_number(const sock_filter *made, size_t made_length, const sock_filter *reference,
                     size_t reference_length, seccomp_data &data, filter_difference &difference)
{
    for (int arg = 1; arg <= 2; arg++) {
        for (const uint64_t value : interesting_arguments) {
            // Both are cleared each round so that a value tried in argument 1 does not linger
            // while argument 2 is tested; a difference can then be put down to the one argument
            // reported.
            data.args[1] = data.args[2] = 0;
            data.args[arg] = value;
            const uint32_t want = run_filter(reference, reference_length, data);
            const uint32_t got = run_filter(made, made_length, data);
            if (got != want) {
                difference = {static_cast<uint32_t>(data.nr), data.arch, arg, value, got, want};
                return false;
            }
        }
    }
    return true;
}

} // namespace

bool same_decisions(const sock_filter *made, size_t made_length, const sock_filter *reference,
                    size_t reference_length, uint32_t arch, filter_difference &difference)
{
    // Flipping the lowest bit gives a value sure to differ from `arch`, which exercises the
    // programs' handling of a foreign architecture.
    const uint32_t arches[2] = {arch, arch ^ 1u};
    for (const uint32_t each_arch : arches) {
        seccomp_data data = {};
        data.arch = each_arch;
        data.instruction_pointer = 0x7F0012345678u;
        // Counts through 0 to 2047 as call numbers, then goes on for as many rounds as odd_numbers
        // has entries, with nr - 2048 as the index.
        for (uint32_t nr = 0; nr < 2048 + sizeof odd_numbers / sizeof odd_numbers[0]; nr++) {
            const uint32_t base = nr < 2048 ? nr : odd_numbers[nr - 2048];
            // Bit 30 marks an x32 call, so 59 is tried as 59 and as 0x4000003B. The odd numbers
            // are taken as they are, and both entries are then the same.
            const uint32_t numbers[2] = {base, nr < 2048 ? base | 0x40000000u : base};
            for (const uint32_t number : numbers) {
                // The field is a signed int, so 0xFFFFFFFF is stored as -1; same_for_number
                // converts it back to unsigned when it reports a difference.
                data.nr = static_cast<int>(number);
                if (!same_for_number(made, made_length, reference, reference_length, data,
                                     difference))
                    return false;
            }
        }
    }
    return true;
}
