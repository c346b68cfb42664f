// SPDX-License-Identifier: BSD-2-Clause
// The runs in a word of acceptance bits, found with bit operations alone:
// no branch depends on where the runs begin or end.
#ifndef GLEAN_RUNS_H
#define GLEAN_RUNS_H

#include <cstdint>

// Bit i set when units i .. i+m-1 are all accepted (m from 1 to 64), for
// the 64 units of `word`, looking on into `following` for the units after
// them. The shifts stay within 1 .. 32.
inline uint64_t run_starts(uint64_t word, uint64_t following, int64_t m)
{
    int64_t covered = 1;
    const auto keep_shifted = [&](int64_t shift) {
        word &= (word >> shift) | (following << (64 - shift));
        following &= following >> shift;
    };
    while (covered * 2 <= m) {
        keep_shifted(covered);
        covered *= 2;
    }
    if (covered < m)
        keep_shifted(m - covered);
    return word;
}

// The units of one word that the output takes: those of runs, and the
// rejected unit that ends each run, which the output takes as a newline.
struct word_runs {
    uint64_t keep;
    uint64_t ends;
    uint64_t starts; // the first unit of each run that begins in the word
};

// The runs of `word` (m from 1 to 64), from those before it: `top` is 1
// when the unit before the word is accepted, `carry` 1 when a run goes on
// into the word; both are updated for the next word. A run begins at an
// accepted unit after a rejected one, and adding its first bit to the word
// carries through the run's units, clearing them, to the unit that ends
// it, which it sets: the bits that change are those the output takes.
inline word_runs runs_in_word(uint64_t word, uint64_t following, int64_t m, uint64_t &top,
                              uint64_t &carry)
{
    const uint64_t starts = run_starts(word, following, m) & ~(word << 1 | top);
    uint64_t sum;
    const bool over = __builtin_add_overflow(word, starts, &sum);
    const bool carried = __builtin_add_overflow(sum, carry, &sum);
    carry = static_cast<uint64_t>(over || carried);
    top = word >> 63;
    return {word ^ sum, sum & ~word, starts};
}

// Where the emission of the runs of a window's words stands.
struct run_cursor {
    int64_t index;       // the next word
    uint64_t first_mask; // applied to that word: clears the units before the scan's start
    uint64_t top;        // as for runs_in_word
    uint64_t carry;
    char *out;
};

#endif
