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

#endif
