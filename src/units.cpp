// SPDX-License-Identifier: BSD-2-Clause
// Character units and their classes: which units belong to a run, and the
// block classifier that applies that rule to many units at once.
//
// A unit's bytes are each taken as a signed 8-bit number and widened with
// their sign before they are combined, so a byte of 0x80 or more sets every
// bit above its own. Worked through, this means that a one-byte unit is
// accepted when its byte is a tab or printable (or, in CHARS_8BIT, has bit 7
// set), and a wide unit exactly when all its bytes but the least significant
// are zero and that byte is a tab or printable: the classifier tests bytes,
// never builds the values.
//
// The classifiers, by level: 0 the portable one, eight bytes at a time in
// 64-bit words, which every architecture has; 1 SSE2 on x86-64 or NEON on
// aarch64; 2 AVX2 on x86-64, when the CPU has it. Built with GLEAN_NO_SIMD
// (the CMake option GLEAN_SIMD off), glean has level 0 alone.
#include <array>
#include <cstdint>
#include <cstring>
#if defined(GLEAN_NO_SIMD)
#elif defined(__x86_64__)
#define GLEAN_X86_VECTORS 1
#include <immintrin.h>
#elif defined(__aarch64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define GLEAN_NEON_VECTORS 1
#include <arm_neon.h>
#endif

#include "units.h"

int encoding_width(encoding enc)
{
    switch (enc) {
    case CHARS_16BE:
    case CHARS_16LE:
        return 2;
    case CHARS_32BE:
    case CHARS_32LE:
        return 4;
    default:
        return 1;
    }
}

// Tab and the printable range of the POSIX locale; in CHARS_8BIT also every
// value with bit 7 set. The locale is never consulted.
bool unit_accepted(int64_t value)
{
    if (value == '\t' || (value >= 0x20 && value <= 0x7E))
        return true;
    return settings.unit_encoding == CHARS_8BIT && (value & 0x80) != 0;
}

// Without a popcount instruction to rely on, the bits are summed in place.
static size_t bit_count(uint64_t x)
{
    x = x - ((x >> 1) & 0x5555555555555555ULL);
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return static_cast<size_t>((x * 0x0101010101010101ULL) >> 56);
}

int low_byte_index(encoding enc)
{
    switch (enc) {
    case CHARS_16BE:
        return 1;
    case CHARS_32BE:
        return 3;
    default:
        return 0;
    }
}

// Whether the least significant byte of a unit whose other bytes are zero
// lets the unit into a run, for the current encoding.
static bool low_byte_accepted[256];

static void settle_vector_level();

void prepare_unit_classes()
{
    for (int b = 0; b < 256; b++)
        low_byte_accepted[b] = unit_accepted(static_cast<int8_t>(static_cast<uint8_t>(b)));
    settle_vector_level();
}

// The rule one unit at a time: the reference the tests hold the other
// classifiers to, and the classifier of the units after the last whole word.
void classify_units_portable(const unsigned char *bytes, size_t units, uint64_t *bits)
{
    const size_t width = static_cast<size_t>(settings.unit_width);
    const size_t low = static_cast<size_t>(low_byte_index(settings.unit_encoding));
    for (size_t word = 0; word * 64 < units; word++) {
        const size_t first = word * 64;
        const size_t count = units - first < 64 ? units - first : 64;
        uint64_t mask = 0;
        for (size_t i = 0; i < count; i++) {
            const unsigned char *unit = bytes + (first + i) * width;
            bool accepted = low_byte_accepted[unit[low]];
            for (size_t j = 0; j < width; j++) {
                if (j != low && unit[j] != 0)
                    accepted = false;
            }
            mask |= static_cast<uint64_t>(accepted) << i;
        }
        bits[word] = mask;
    }
}

// The portable classifier, eight bytes at a time in a 64-bit word of lanes
// of one unit each, tested all at once. Each test leaves its answer in the
// top bit of every lane: a lane's bits below its top bit, plus a constant
// of at most the top bit, stay within the lane, so no carry crosses into
// the next one and the answer is exact for every lane.
constexpr uint64_t byte_tops = 0x8080808080808080ULL;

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

// Top bit set in the bytes that are not zero.
static uint64_t nonzero_bytes(uint64_t x)
{
    return ((x & ~byte_tops) + ~byte_tops) | x;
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

template <int Width, bool Big_endian, bool Eight_bit>
static void classify_words_swar(const unsigned char *bytes, size_t words, uint64_t *bits)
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

static void classify_swar(const unsigned char *bytes, size_t words, uint64_t *bits)
{
    switch (settings.unit_encoding) {
    case CHARS_8BIT:
        classify_words_swar<1, false, true>(bytes, words, bits);
        break;
    case CHARS_16LE:
        classify_words_swar<2, false, false>(bytes, words, bits);
        break;
    case CHARS_16BE:
        classify_words_swar<2, true, false>(bytes, words, bits);
        break;
    case CHARS_32LE:
        classify_words_swar<4, false, false>(bytes, words, bits);
        break;
    case CHARS_32BE:
        classify_words_swar<4, true, false>(bytes, words, bits);
        break;
    default:
        classify_words_swar<1, false, false>(bytes, words, bits);
        break;
    }
}

static size_t find_newlines_swar(const unsigned char *bytes, size_t words, uint64_t *newlines)
{
    size_t count = 0;
    for (size_t word = 0; word < words; word++) {
        uint64_t spread = 0;
        for (unsigned i = 0; i < 8; i++) {
            const uint64_t x =
                load_word<false>(bytes + word * 64 + 8 * i) ^ '\n' * (byte_tops >> 7);
            spread |= (~nonzero_bytes(x) & byte_tops) >> (7 - lane_offset(1, i));
        }
        newlines[word] = in_unit_order<1, false>(spread);
        count += bit_count(spread);
    }
    return count;
}

// The low bytes of 8 units at a time, narrowed by halving the gaps between
// them and written as one word: up to 7 units are read and 7 bytes written
// past the end. The high bytes of accepted units are zero, so they can be
// merged in unmasked: a unit's bytes reach only its own character and the
// next one's. Big-endian units put them below their characters instead,
// where the next unit's would reach the last character: they are masked.
template <int Width, bool Big_endian>
static void gather_low_bytes_swar(const unsigned char *units, size_t count, char *out)
{
    for (size_t done = 0; done < count; done += 8) {
        uint64_t chars = 0;
        for (int i = 0; i < Width; i++) {
            uint64_t x = load_word<false>(units + done * Width + 8 * i);
            if constexpr (Big_endian)
                x = (x & in_every_lane(Width, Width - 1, 0xFF)) >> (8 * Width - 8);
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

static void gather_low_bytes_portable(const unsigned char *units, size_t count, char *out)
{
    switch (settings.unit_encoding) {
    case CHARS_16LE:
        gather_low_bytes_swar<2, false>(units, count, out);
        break;
    case CHARS_16BE:
        gather_low_bytes_swar<2, true>(units, count, out);
        break;
    case CHARS_32LE:
        gather_low_bytes_swar<4, false>(units, count, out);
        break;
    default:
        gather_low_bytes_swar<4, true>(units, count, out);
        break;
    }
}

// The loop of the vector paths: the encoding is chosen once per block,
// outside the loop over its words.
template <class Accepted16>
static void classify_words(const unsigned char *bytes, size_t words, size_t width, uint64_t *bits,
                           Accepted16 accepted16)
{
    const size_t step = 16 * width;
    for (size_t word = 0; word < words; word++) {
        const unsigned char *p = bytes + word * 64 * width;
        bits[word] = accepted16(p) | accepted16(p + step) << 16 | accepted16(p + 2 * step) << 32 |
                     accepted16(p + 3 * step) << 48;
    }
}

#if defined(GLEAN_X86_VECTORS)
// SSE2 is part of x86-64, so these need no run-time check. Each returns the
// acceptance bits of 16 units.

static uint64_t accepted_7bit_sse2(const unsigned char *p)
{
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    // Signed comparison: bytes of 0x80 and more are negative, so > 0x1F
    // leaves exactly 0x20..0x7F, and 0x7F is taken out.
    const __m128i printable = _mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)),
                                               _mm_cmpgt_epi8(v, _mm_set1_epi8(0x1F)));
    const __m128i tab = _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'));
    return static_cast<uint16_t>(_mm_movemask_epi8(_mm_or_si128(printable, tab)));
}

static uint64_t accepted_8bit_sse2(const unsigned char *p)
{
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i at_least_space = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x20)), v);
    const __m128i accepted =
        _mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)), at_least_space);
    const __m128i tab = _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'));
    return static_cast<uint16_t>(_mm_movemask_epi8(_mm_or_si128(accepted, tab)));
}

// Wide units are compared as whole lanes: a lane holding 0x20..0x7E or 9 has
// zero high bytes by construction.
static __m128i accepted_lanes16(__m128i v)
{
    const __m128i printable = _mm_and_si128(_mm_cmpgt_epi16(v, _mm_set1_epi16(0x1F)),
                                            _mm_cmplt_epi16(v, _mm_set1_epi16(0x7F)));
    return _mm_or_si128(printable, _mm_cmpeq_epi16(v, _mm_set1_epi16('\t')));
}

static __m128i accepted_lanes32(__m128i v)
{
    const __m128i printable = _mm_and_si128(_mm_cmpgt_epi32(v, _mm_set1_epi32(0x1F)),
                                            _mm_cmplt_epi32(v, _mm_set1_epi32(0x7F)));
    return _mm_or_si128(printable, _mm_cmpeq_epi32(v, _mm_set1_epi32('\t')));
}

static __m128i load_lanes16(const unsigned char *p, bool big_endian)
{
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    if (!big_endian)
        return v;
    return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
}

static __m128i load_lanes32(const unsigned char *p, bool big_endian)
{
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    if (!big_endian)
        return v;
    const __m128i outer = _mm_or_si128(_mm_slli_epi32(v, 24), _mm_srli_epi32(v, 24));
    const __m128i inner =
        _mm_or_si128(_mm_and_si128(_mm_slli_epi32(v, 8), _mm_set1_epi32(0x00FF0000)),
                     _mm_and_si128(_mm_srli_epi32(v, 8), _mm_set1_epi32(0x0000FF00)));
    return _mm_or_si128(outer, inner);
}

static uint64_t accepted_16bit_sse2(const unsigned char *p, bool big_endian)
{
    const __m128i a = accepted_lanes16(load_lanes16(p, big_endian));
    const __m128i b = accepted_lanes16(load_lanes16(p + 16, big_endian));
    return static_cast<uint16_t>(_mm_movemask_epi8(_mm_packs_epi16(a, b)));
}

static uint64_t accepted_32bit_sse2(const unsigned char *p, bool big_endian)
{
    const __m128i a = accepted_lanes32(load_lanes32(p, big_endian));
    const __m128i b = accepted_lanes32(load_lanes32(p + 16, big_endian));
    const __m128i c = accepted_lanes32(load_lanes32(p + 32, big_endian));
    const __m128i d = accepted_lanes32(load_lanes32(p + 48, big_endian));
    const __m128i ab = _mm_packs_epi32(a, b);
    const __m128i cd = _mm_packs_epi32(c, d);
    return static_cast<uint16_t>(_mm_movemask_epi8(_mm_packs_epi16(ab, cd)));
}

// AVX2 versions of the same tests, 32 bytes at a time, used when the CPU has
// it. The packing instructions work within 128-bit halves, so wide lanes are
// put back in order with a permutation before the bytes are gathered.
__attribute__((target("avx2"))) static uint64_t accepted_7bit_avx2(const unsigned char *p)
{
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    const __m256i printable = _mm256_andnot_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(0x7F)),
                                                  _mm256_cmpgt_epi8(v, _mm256_set1_epi8(0x1F)));
    const __m256i tab = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\t'));
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(printable, tab)));
}

__attribute__((target("avx2"))) static uint64_t accepted_8bit_avx2(const unsigned char *p)
{
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    const __m256i at_least_space = _mm256_cmpeq_epi8(_mm256_max_epu8(v, _mm256_set1_epi8(0x20)), v);
    const __m256i accepted =
        _mm256_andnot_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(0x7F)), at_least_space);
    const __m256i tab = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\t'));
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(accepted, tab)));
}

__attribute__((target("avx2"))) static __m256i load_lanes16_avx2(const unsigned char *p,
                                                                 bool big_endian)
{
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    if (!big_endian)
        return v;
    return _mm256_or_si256(_mm256_slli_epi16(v, 8), _mm256_srli_epi16(v, 8));
}

__attribute__((target("avx2"))) static __m256i accepted_lanes16_avx2(__m256i v)
{
    const __m256i printable = _mm256_and_si256(_mm256_cmpgt_epi16(v, _mm256_set1_epi16(0x1F)),
                                               _mm256_cmpgt_epi16(_mm256_set1_epi16(0x7F), v));
    return _mm256_or_si256(printable, _mm256_cmpeq_epi16(v, _mm256_set1_epi16('\t')));
}

__attribute__((target("avx2"))) static uint64_t accepted_16bit_avx2(const unsigned char *p,
                                                                    bool big_endian)
{
    const __m256i a = accepted_lanes16_avx2(load_lanes16_avx2(p, big_endian));
    const __m256i b = accepted_lanes16_avx2(load_lanes16_avx2(p + 32, big_endian));
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi16(a, b), 0xD8);
    return static_cast<uint32_t>(_mm256_movemask_epi8(packed));
}

__attribute__((target("avx2"))) static __m256i load_lanes32_avx2(const unsigned char *p,
                                                                 bool big_endian)
{
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    if (!big_endian)
        return v;
    const __m256i outer = _mm256_or_si256(_mm256_slli_epi32(v, 24), _mm256_srli_epi32(v, 24));
    const __m256i inner =
        _mm256_or_si256(_mm256_and_si256(_mm256_slli_epi32(v, 8), _mm256_set1_epi32(0x00FF0000)),
                        _mm256_and_si256(_mm256_srli_epi32(v, 8), _mm256_set1_epi32(0x0000FF00)));
    return _mm256_or_si256(outer, inner);
}

__attribute__((target("avx2"))) static __m256i accepted_lanes32_avx2(__m256i v)
{
    const __m256i printable = _mm256_and_si256(_mm256_cmpgt_epi32(v, _mm256_set1_epi32(0x1F)),
                                               _mm256_cmpgt_epi32(_mm256_set1_epi32(0x7F), v));
    return _mm256_or_si256(printable, _mm256_cmpeq_epi32(v, _mm256_set1_epi32('\t')));
}

__attribute__((target("avx2"))) static uint64_t accepted_32bit_avx2(const unsigned char *p,
                                                                    bool big_endian)
{
    const __m256i a = accepted_lanes32_avx2(load_lanes32_avx2(p, big_endian));
    const __m256i b = accepted_lanes32_avx2(load_lanes32_avx2(p + 32, big_endian));
    const __m256i c = accepted_lanes32_avx2(load_lanes32_avx2(p + 64, big_endian));
    const __m256i d = accepted_lanes32_avx2(load_lanes32_avx2(p + 96, big_endian));
    // Within each half: ab holds a0-3 b0-3 | a4-7 b4-7 as 16-bit lanes, and
    // the byte pack interleaves ab and cd the same way once more.
    const __m256i ab = _mm256_packs_epi32(a, b);
    const __m256i cd = _mm256_packs_epi32(c, d);
    const __m256i bytes = _mm256_packs_epi16(ab, cd);
    const __m256i ordered =
        _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    return static_cast<uint32_t>(_mm256_movemask_epi8(ordered));
}

template <class Accepted32>
__attribute__((target("avx2"))) static void
classify_words_avx2(const unsigned char *bytes, size_t words, size_t width, uint64_t *bits,
                    Accepted32 accepted32)
{
    const size_t step = 32 * width;
    for (size_t word = 0; word < words; word++) {
        const unsigned char *p = bytes + word * 64 * width;
        bits[word] = accepted32(p) | accepted32(p + step) << 32;
    }
}

__attribute__((target("avx2"))) static void classify_avx2(const unsigned char *bytes, size_t words,
                                                          size_t width, uint64_t *bits)
{
    switch (settings.unit_encoding) {
    case CHARS_8BIT:
        classify_words_avx2(bytes, words, width, bits, accepted_8bit_avx2);
        break;
    case CHARS_16LE:
        classify_words_avx2(
            bytes, words, width, bits, [](const unsigned char *p) __attribute__((target("avx2"))) {
                return accepted_16bit_avx2(p, false);
            });
        break;
    case CHARS_16BE:
        classify_words_avx2(
            bytes, words, width, bits, [](const unsigned char *p) __attribute__((target("avx2"))) {
                return accepted_16bit_avx2(p, true);
            });
        break;
    case CHARS_32LE:
        classify_words_avx2(
            bytes, words, width, bits, [](const unsigned char *p) __attribute__((target("avx2"))) {
                return accepted_32bit_avx2(p, false);
            });
        break;
    case CHARS_32BE:
        classify_words_avx2(
            bytes, words, width, bits, [](const unsigned char *p) __attribute__((target("avx2"))) {
                return accepted_32bit_avx2(p, true);
            });
        break;
    default:
        classify_words_avx2(bytes, words, width, bits, accepted_7bit_avx2);
        break;
    }
}

static void classify_sse2(const unsigned char *bytes, size_t words, size_t width, uint64_t *bits)
{
    switch (settings.unit_encoding) {
    case CHARS_8BIT:
        classify_words(bytes, words, width, bits, accepted_8bit_sse2);
        break;
    case CHARS_16LE:
        classify_words(bytes, words, width, bits,
                       [](const unsigned char *p) { return accepted_16bit_sse2(p, false); });
        break;
    case CHARS_16BE:
        classify_words(bytes, words, width, bits,
                       [](const unsigned char *p) { return accepted_16bit_sse2(p, true); });
        break;
    case CHARS_32LE:
        classify_words(bytes, words, width, bits,
                       [](const unsigned char *p) { return accepted_32bit_sse2(p, false); });
        break;
    case CHARS_32BE:
        classify_words(bytes, words, width, bits,
                       [](const unsigned char *p) { return accepted_32bit_sse2(p, true); });
        break;
    default:
        classify_words(bytes, words, width, bits, accepted_7bit_sse2);
        break;
    }
}

// Accepted wide units have zero high bytes, so each is its character once
// shifted down to the low end of its lane; saturating packs then narrow the
// lanes to bytes.
// Whole groups of 16: up to 15 units are read and 15 bytes written past
// the end, which the callers leave room for.
static void gather_low_bytes_sse2(const unsigned char *units, size_t count, char *out)
{
    const int width = settings.unit_width;
    const int shift = 8 * low_byte_index(settings.unit_encoding);
    size_t done = 0;
    if (width == 2) {
        for (; done < count; done += 16) {
            const unsigned char *p = units + done * 2;
            const __m128i a =
                _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), shift);
            const __m128i b =
                _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16)), shift);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + done), _mm_packus_epi16(a, b));
        }
    } else {
        for (; done < count; done += 16) {
            const unsigned char *p = units + done * 4;
            __m128i lanes[4];
            for (int i = 0; i < 4; i++)
                lanes[i] = _mm_srli_epi32(
                    _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i)), shift);
            const __m128i low = _mm_packs_epi32(lanes[0], lanes[1]);
            const __m128i high = _mm_packs_epi32(lanes[2], lanes[3]);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + done), _mm_packus_epi16(low, high));
        }
    }
}

__attribute__((target("avx2,popcnt"))) static size_t
find_newlines_avx2(const unsigned char *bytes, size_t words, uint64_t *newlines)
{
    const __m256i newline = _mm256_set1_epi8('\n');
    size_t count = 0;
    for (size_t word = 0; word < words; word++) {
        const unsigned char *p = bytes + word * 64;
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32));
        const uint64_t low =
            static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, newline)));
        const uint64_t high =
            static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, newline)));
        newlines[word] = low | high << 32;
        count += static_cast<size_t>(_mm_popcnt_u64(newlines[word]));
    }
    return count;
}

static size_t find_newlines_sse2(const unsigned char *bytes, size_t words, uint64_t *newlines)
{
    const __m128i newline = _mm_set1_epi8('\n');
    size_t count = 0;
    for (size_t word = 0; word < words; word++) {
        uint64_t mask = 0;
        for (int i = 0; i < 4; i++) {
            const __m128i v =
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + word * 64 + 16 * i));
            const int found = _mm_movemask_epi8(_mm_cmpeq_epi8(v, newline));
            mask |= static_cast<uint64_t>(static_cast<uint16_t>(found)) << (16 * i);
        }
        newlines[word] = mask;
        count += bit_count(mask);
    }
    return count;
}
#endif

#if defined(GLEAN_NEON_VECTORS)
// NEON is part of aarch64, so these need no run-time check. Each returns the
// acceptance bits of 16 units, from masks of 0xFF or 0 in their lanes.

static uint64_t lane_bits_neon(uint8x16_t mask)
{
    static const uint8_t weights[16] = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
    const uint8x16_t bits = vandq_u8(mask, vld1q_u8(weights));
    return vaddv_u8(vget_low_u8(bits)) | static_cast<uint64_t>(vaddv_u8(vget_high_u8(bits))) << 8;
}

static uint64_t accepted_7bit_neon(const unsigned char *p)
{
    const uint8x16_t v = vld1q_u8(p);
    const uint8x16_t printable = vcltq_u8(vsubq_u8(v, vdupq_n_u8(0x20)), vdupq_n_u8(0x5F));
    const uint8x16_t tab = vceqq_u8(v, vdupq_n_u8('\t'));
    return lane_bits_neon(vorrq_u8(printable, tab));
}

static uint64_t accepted_8bit_neon(const unsigned char *p)
{
    const uint8x16_t v = vld1q_u8(p);
    const uint8x16_t accepted =
        vbicq_u8(vcgeq_u8(v, vdupq_n_u8(0x20)), vceqq_u8(v, vdupq_n_u8(0x7F)));
    const uint8x16_t tab = vceqq_u8(v, vdupq_n_u8('\t'));
    return lane_bits_neon(vorrq_u8(accepted, tab));
}

// Wide units are compared as whole lanes, as in the SSE2 path.
static uint16x8_t accepted_lanes16_neon(const unsigned char *p, bool big_endian)
{
    const uint8x16_t bytes = vld1q_u8(p);
    const uint16x8_t v = vreinterpretq_u16_u8(big_endian ? vrev16q_u8(bytes) : bytes);
    const uint16x8_t printable = vcltq_u16(vsubq_u16(v, vdupq_n_u16(0x20)), vdupq_n_u16(0x5F));
    return vorrq_u16(printable, vceqq_u16(v, vdupq_n_u16('\t')));
}

static uint32x4_t accepted_lanes32_neon(const unsigned char *p, bool big_endian)
{
    const uint8x16_t bytes = vld1q_u8(p);
    const uint32x4_t v = vreinterpretq_u32_u8(big_endian ? vrev32q_u8(bytes) : bytes);
    const uint32x4_t printable = vcltq_u32(vsubq_u32(v, vdupq_n_u32(0x20)), vdupq_n_u32(0x5F));
    return vorrq_u32(printable, vceqq_u32(v, vdupq_n_u32('\t')));
}

static uint64_t accepted_16bit_neon(const unsigned char *p, bool big_endian)
{
    const uint16x8_t a = accepted_lanes16_neon(p, big_endian);
    const uint16x8_t b = accepted_lanes16_neon(p + 16, big_endian);
    return lane_bits_neon(vcombine_u8(vmovn_u16(a), vmovn_u16(b)));
}

static uint64_t accepted_32bit_neon(const unsigned char *p, bool big_endian)
{
    const uint32x4_t a = accepted_lanes32_neon(p, big_endian);
    const uint32x4_t b = accepted_lanes32_neon(p + 16, big_endian);
    const uint32x4_t c = accepted_lanes32_neon(p + 32, big_endian);
    const uint32x4_t d = accepted_lanes32_neon(p + 48, big_endian);
    const uint16x8_t ab = vcombine_u16(vmovn_u32(a), vmovn_u32(b));
    const uint16x8_t cd = vcombine_u16(vmovn_u32(c), vmovn_u32(d));
    return lane_bits_neon(vcombine_u8(vmovn_u16(ab), vmovn_u16(cd)));
}

static void classify_neon(const unsigned char *bytes, size_t words, size_t width, uint64_t *bits)
{
    switch (settings.unit_encoding) {
    case CHARS_8BIT:
        classify_words(bytes, words, width, bits, accepted_8bit_neon);
        break;
    case CHARS_16LE:
        classify_words(bytes, words, width, bits,
                       [](const unsigned char *p) { return accepted_16bit_neon(p, false); });
        break;
    case CHARS_16BE:
        classify_words(bytes, words, width, bits,
                       [](const unsigned char *p) { return accepted_16bit_neon(p, true); });
        break;
    case CHARS_32LE:
        classify_words(bytes, words, width, bits,
                       [](const unsigned char *p) { return accepted_32bit_neon(p, false); });
        break;
    case CHARS_32BE:
        classify_words(bytes, words, width, bits,
                       [](const unsigned char *p) { return accepted_32bit_neon(p, true); });
        break;
    default:
        classify_words(bytes, words, width, bits, accepted_7bit_neon);
        break;
    }
}

static size_t find_newlines_neon(const unsigned char *bytes, size_t words, uint64_t *newlines)
{
    const uint8x16_t newline = vdupq_n_u8('\n');
    size_t count = 0;
    for (size_t word = 0; word < words; word++) {
        uint64_t mask = 0;
        for (int i = 0; i < 4; i++) {
            const uint8x16_t v = vld1q_u8(bytes + word * 64 + 16 * i);
            mask |= lane_bits_neon(vceqq_u8(v, newline)) << (16 * i);
        }
        newlines[word] = mask;
        count += bit_count(mask);
    }
    return count;
}

// The structured loads take the bytes apart by their place in the unit.
// Whole groups of 16, as in the SSE2 path.
static void gather_low_bytes_neon(const unsigned char *units, size_t count, char *out)
{
    const bool big_endian = low_byte_index(settings.unit_encoding) != 0;
    auto *to = reinterpret_cast<uint8_t *>(out);
    if (settings.unit_width == 2) {
        for (size_t done = 0; done < count; done += 16) {
            const uint8x16x2_t v = vld2q_u8(units + done * 2);
            vst1q_u8(to + done, big_endian ? v.val[1] : v.val[0]);
        }
    } else {
        for (size_t done = 0; done < count; done += 16) {
            const uint8x16x4_t v = vld4q_u8(units + done * 4);
            vst1q_u8(to + done, big_endian ? v.val[3] : v.val[0]);
        }
    }
}
#endif

// Which classifier this process uses: decided once, from the CPU, when the
// tables are first built before a scan, unless the tests choose; until then
// the portable one. A build may cap the level with GLEAN_MAX_VECTOR_LEVEL,
// which the benchmark uses to time the SSE2 path on a CPU with AVX2.
static int vector_level = -1;

int best_vector_level()
{
#if defined(GLEAN_X86_VECTORS)
    const int best = __builtin_cpu_supports("avx2") ? 2 : 1;
#elif defined(GLEAN_NEON_VECTORS)
    const int best = 1;
#else
    const int best = 0;
#endif
#if defined(GLEAN_MAX_VECTOR_LEVEL)
    return best < GLEAN_MAX_VECTOR_LEVEL ? best : GLEAN_MAX_VECTOR_LEVEL;
#else
    return best;
#endif
}

void select_vector_level(int level)
{
    const int best = best_vector_level();
    vector_level = level < 0 ? 0 : level < best ? level : best;
}

static void settle_vector_level()
{
    if (vector_level < 0)
        vector_level = best_vector_level();
}

// The bytes after the last whole word, one at a time.
static size_t find_newlines_portable(const unsigned char *bytes, size_t units, uint64_t *newlines)
{
    size_t count = 0;
    for (size_t word = 0; word * 64 < units; word++) {
        const size_t in_word = units - word * 64 < 64 ? units - word * 64 : 64;
        uint64_t mask = 0;
        for (size_t i = 0; i < in_word; i++)
            mask |= static_cast<uint64_t>(bytes[word * 64 + i] == '\n') << i;
        newlines[word] = mask;
        count += bit_count(mask);
    }
    return count;
}

size_t find_newlines(const unsigned char *bytes, size_t units, uint64_t *newlines)
{
    const size_t words = units / 64;
    size_t count;
    switch (vector_level) {
#if defined(GLEAN_X86_VECTORS)
    case 2:
        count = find_newlines_avx2(bytes, words, newlines);
        break;
    case 1:
        count = find_newlines_sse2(bytes, words, newlines);
        break;
#elif defined(GLEAN_NEON_VECTORS)
    case 1:
        count = find_newlines_neon(bytes, words, newlines);
        break;
#endif
    default:
        count = find_newlines_swar(bytes, words, newlines);
        break;
    }
    if (units % 64 != 0)
        count += find_newlines_portable(bytes + words * 64, units % 64, newlines + words);
    return count;
}

void gather_low_bytes(const unsigned char *units, size_t count, char *out)
{
    switch (vector_level) {
#if defined(GLEAN_X86_VECTORS)
    case 2:
    case 1:
        gather_low_bytes_sse2(units, count, out);
        break;
#elif defined(GLEAN_NEON_VECTORS)
    case 1:
        gather_low_bytes_neon(units, count, out);
        break;
#endif
    default:
        gather_low_bytes_portable(units, count, out);
        break;
    }
}

// Whole words go to the chosen classifier, the units after them to the
// per-unit loop.
void classify_units(const unsigned char *bytes, size_t units, uint64_t *bits)
{
    const size_t width = static_cast<size_t>(settings.unit_width);
    const size_t words = units / 64;
    switch (vector_level) {
#if defined(GLEAN_X86_VECTORS)
    case 2:
        classify_avx2(bytes, words, width, bits);
        break;
    case 1:
        classify_sse2(bytes, words, width, bits);
        break;
#elif defined(GLEAN_NEON_VECTORS)
    case 1:
        classify_neon(bytes, words, width, bits);
        break;
#endif
    default:
        classify_swar(bytes, words, bits);
        break;
    }
    if (units % 64 != 0)
        classify_units_portable(bytes + words * 64 * width, units % 64, bits + words);
}
