// SPDX-License-Identifier: BSD-2-Clause
// What the classifier kernels share: the choice of a kernel for the
// encoding, made once per block outside the loop over its words.
//
// A kernel family provides, for whole words of 64 units, a structure whose
// member `words<Width, Big_endian, Eight_bit>(bytes, words, bits)` sets bit
// i of bits[w] when unit i of word w is accepted.
#ifndef GLEAN_UNITS_KERNELS_H
#define GLEAN_UNITS_KERNELS_H

#include <cstddef>
#include <cstdint>

#include "settings.h"

template <class Kernel>
void classify_by_encoding(encoding enc, const unsigned char *bytes, size_t words, uint64_t *bits)
{
    switch (enc) {
    case CHARS_8BIT:
        Kernel::template words<1, false, true>(bytes, words, bits);
        break;
    case CHARS_16LE:
        Kernel::template words<2, false, false>(bytes, words, bits);
        break;
    case CHARS_16BE:
        Kernel::template words<2, true, false>(bytes, words, bits);
        break;
    case CHARS_32LE:
        Kernel::template words<4, false, false>(bytes, words, bits);
        break;
    case CHARS_32BE:
        Kernel::template words<4, true, false>(bytes, words, bits);
        break;
    default:
        Kernel::template words<1, false, false>(bytes, words, bits);
        break;
    }
}

// A kernel that takes 64 units as four groups of 16, for the families whose
// instructions every CPU of the architecture has. `Tests` gives the
// acceptance bits of 16 units: accepted_7bit and accepted_8bit of bytes,
// accepted_16bit and accepted_32bit of wide units in either byte order.
template <class Tests> struct groups_of_16 {
    template <int Width, bool Big_endian, bool Eight_bit>
    static uint64_t accepted(const unsigned char *p)
    {
        if constexpr (Width == 1)
            return Eight_bit ? Tests::accepted_8bit(p) : Tests::accepted_7bit(p);
        else if constexpr (Width == 2)
            return Tests::accepted_16bit(p, Big_endian);
        else
            return Tests::accepted_32bit(p, Big_endian);
    }

    template <int Width, bool Big_endian, bool Eight_bit>
    static void words(const unsigned char *bytes, size_t words, uint64_t *bits)
    {
        constexpr size_t step = 16 * Width;
        for (size_t word = 0; word < words; word++) {
            const unsigned char *p = bytes + word * 64 * Width;
            bits[word] = accepted<Width, Big_endian, Eight_bit>(p) |
                         accepted<Width, Big_endian, Eight_bit>(p + step) << 16 |
                         accepted<Width, Big_endian, Eight_bit>(p + 2 * step) << 32 |
                         accepted<Width, Big_endian, Eight_bit>(p + 3 * step) << 48;
        }
    }
};

#endif
