// SPDX-License-Identifier: BSD-2-Clause
// The word-at-a-time kernels ("swar"), which every architecture has.
#include "units_swar.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "emit_runs.h"
#include "units_kernels.h"

// Eight bytes at a time in a 64-bit word of lanes of one unit each, tested
// all at once. Each test leaves its answer in the top bit of every lane: a lane's bits below its
// top bit, plus a constant of at most the top bit, stay within the lane, so no carry crosses into
// the next one and the answer is exact for every lane.

// The 8 bytes at p, the first the least significant, or for big-endian
// units the most significant, so that each lane holds a unit's value.
template <bool Big_endian> static uint64_t load_word(const unsigned char *p)
{
    uint64_t word;
    memcpy(&word, p, sizeof word);
    if constexpr (Big_endian != (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__))
        word = __builtin_bswap64(word);
    return word;
}

static void store_word(char *p, uint64_t word)
{
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    memcpy(p, &word, sizeof word);
}

// `byte` at byte `index` of every lane of `width` bytes.
constexpr uint64_t in_every_lane(int width, int index, uint64_t byte)
{
    uint64_t word = 0;
    for (int lane = 0; lane * width < 8; lane++)
        word |= byte << 8 * (width * lane + index);
    return word;
}

// The acceptance of the 8 / Width units in the 8 bytes at p, in the top
// bits of their lanes: in a lane whose top bit is clear, the sum with (top
// bit - n) has the top bit set when the value is at least n, so a range is
// the difference of two sums.
template <int Width, bool Big_endian, bool Eight_bit>
static uint64_t accepted_lanes(const unsigned char *p)
{
    constexpr uint64_t tops = in_every_lane(Width, Width - 1, 0x80);
    constexpr uint64_t ones = in_every_lane(Width, 0, 1);
    const uint64_t x = load_word<Big_endian>(p);
    const uint64_t low = x & ~tops;
    const auto at_least = [low](uint64_t n) { return low + (tops - n * ones); };
    const uint64_t chars =
        (at_least(0x20) ^ at_least(0x7F)) | (at_least('\t') ^ at_least('\t' + 1));
    // In CHARS_8BIT, bytes with bit 7 set are accepted too.
    return (Eight_bit ? chars | x : chars & ~x) & tops;
}

// The acceptance bits of 64 units, unit u's at bit u, are gathered in two
// steps. A bit's position is a 6-bit number; in a word of lanes its top
// bits number the units of the word. First the lanes' top bits of each of
// the 8 * Width words are shifted down into one word, each word's by its
// own offset, so that unit k of word i lands on bit 8 * Width * k +
// offset(i). Then pairs of position bits are exchanged, which moves it on
// to bit 8 / Width * i + k: for one-byte units, the transposition of an
// 8 x 8 bit matrix.

// How many position bits number the units of a word.
constexpr unsigned unit_bits(int width)
{
    return width == 1 ? 3 : width == 2 ? 2 : 1;
}

// Word i's offset: i with its low unit bits moved up to the top, from where
// the exchanges take them to the top of the position.
constexpr unsigned lane_offset(int width, unsigned word)
{
    const unsigned k = unit_bits(width);
    return ((word << k) | (word >> (6 - 2 * k))) & (8 * static_cast<unsigned>(width) - 1);
}

// The bits at the positions whose position bit `bit` is 1.
constexpr uint64_t positions_with(unsigned bit)
{
    uint64_t mask = 0;
    for (unsigned p = 0; p < 64; p++) {
        if ((p >> bit & 1) != 0)
            mask |= 1ULL << p;
    }
    return mask;
}

// Exchanges position bit j with position bit 6 - k + j for each j below
// the k unit bits. Big-endian units' lanes are in reverse order, so their
// unit numbers, now in the low position bits, are complemented after.
template <int Width, bool Big_endian> static uint64_t in_unit_order(uint64_t x)
{
    constexpr unsigned k = unit_bits(Width);
    constexpr std::array<uint64_t, k> exchanged = [] {
        std::array<uint64_t, k> masks{};
        for (unsigned j = 0; j < k; j++)
            masks[j] = positions_with(j) & ~positions_with(6 - k + j);
        return masks;
    }();
    constexpr std::array<uint64_t, k> clear = [] {
        std::array<uint64_t, k> masks{};
        for (unsigned j = 0; j < k; j++)
            masks[j] = ~positions_with(j);
        return masks;
    }();
    for (unsigned j = 0; j < k; j++) {
        const unsigned delta = (1u << (6 - k + j)) - (1u << j);
        const uint64_t t = (x ^ x >> delta) & exchanged[j];
        x ^= t ^ t << delta;
    }
    if constexpr (Big_endian) {
        for (unsigned j = 0; j < k; j++)
            x = (x >> (1u << j) & clear[j]) | (x & clear[j]) << (1u << j);
    }
    return x;
}

struct swar_kernel {
    template <int Width, bool Big_endian, bool Eight_bit>
    static void words(const unsigned char *bytes, size_t words, uint64_t *bits)
    {
        for (size_t word = 0; word < words; word++) {
            const unsigned char *p = bytes + word * 64 * Width;
            uint64_t spread = 0;
            // Unrolled, the shifts are constants.
#pragma GCC unroll 32
            for (unsigned i = 0; i < 8 * Width; i++)
                spread |= accepted_lanes<Width, Big_endian, Eight_bit>(p + 8 * i) >>
                          (8 * Width - 1 - lane_offset(Width, i));
            bits[word] = in_unit_order<Width, Big_endian>(spread);
        }
    }
};

void classify_units_swar(encoding enc, const unsigned char *bytes, size_t words, uint64_t *bits)
{
    classify_by_encoding<swar_kernel>(enc, bytes, words, bits);
}

// The low bytes of 8 units at a time, narrowed by halving the gaps between
// them and written as one word: up to 7 units are read and 7 bytes written
// past the end. Each unit is masked to its low byte first: the run writer
// narrows rejected units too, whose other bytes would otherwise reach the
// next unit's character.
template <int Width, bool Big_endian>
static void gather_words(const unsigned char *units, size_t count, char *out)
{
    constexpr int low = Big_endian ? Width - 1 : 0;
    for (size_t done = 0; done < count; done += 8) {
        uint64_t chars = 0;
        for (int i = 0; i < Width; i++) {
            uint64_t x =
                load_word<false>(units + done * Width + 8 * i) & in_every_lane(Width, low, 0xFF);
            if constexpr (Big_endian)
                x >>= 8 * Width - 8;
            if constexpr (Width == 2) {
                x = (x | x >> 8) & 0x0000FFFF0000FFFFULL;
                x = (x | x >> 16) & 0x00000000FFFFFFFFULL;
            } else {
                x = (x | x >> 24) & 0x000000000000FFFFULL;
            }
            chars |= x << 64 / Width * i;
        }
        store_word(out + done, chars);
    }
}

void gather_low_bytes_swar(encoding enc, const unsigned char *units, size_t count, char *out)
{
    switch (enc) {
    case CHARS_16LE:
        gather_words<2, false>(units, count, out);
        break;
    case CHARS_16BE:
        gather_words<2, true>(units, count, out);
        break;
    case CHARS_32LE:
        gather_words<4, false>(units, count, out);
        break;
    default:
        gather_words<4, true>(units, count, out);
        break;
    }
}

// The run writer's copies: plain ones, which the compiler makes of whatever
// the architecture has.
namespace {
struct swar_copies {
    static void copy64(char *out, const unsigned char *from)
    {
        memcpy(out, from, 64);
    }

    template <int Width, bool Big_endian>
    static void narrow64(unsigned char *out, const unsigned char *units)
    {
        gather_words<Width, Big_endian>(units, 64, reinterpret_cast<char *>(out));
    }
};
} // namespace

// Flattened, as the other families' writers are: the compiler left the
// copies of wide units' runs out of line otherwise.
__attribute__((flatten)) void emit_runs_swar(encoding enc, const unsigned char *bytes,
                                             const uint64_t *bits, int64_t m, int64_t stop,
                                             const char *out_limit, run_cursor &c)
{
    segment_writer<swar_copies> writer;
    emit_runs_by_encoding(writer, enc, bytes, bits, m, stop, out_limit, c);
}
