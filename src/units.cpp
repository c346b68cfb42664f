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
#include <cstdint>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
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

static void gather_low_bytes_portable(const unsigned char *units, size_t count, char *out)
{
    const size_t width = static_cast<size_t>(settings.unit_width);
    const unsigned char *p = units + low_byte_index(settings.unit_encoding);
    for (size_t i = 0; i < count; i++)
        out[i] = static_cast<char>(p[i * width]);
}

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

#if defined(__x86_64__)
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

// The encoding is chosen once per block, outside the loop over its words.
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

// Which vector classifier this process uses: decided once, from the CPU.
static int vector_level = -1;

void select_vector_level(int level)
{
    vector_level = level;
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

// One-byte units only: bit i of newlines[i / 64] set when byte i is a
// newline, the bits past the last byte of the last word cleared. Returns
// how many newlines there are.
size_t find_newlines(const unsigned char *bytes, size_t units, uint64_t *newlines)
{
    const size_t words = units / 64;
    size_t count;
#if defined(__x86_64__)
    if (vector_level == 2)
        count = find_newlines_avx2(bytes, words, newlines);
    else if (vector_level == 1)
        count = find_newlines_sse2(bytes, words, newlines);
    else
        count = find_newlines_portable(bytes, words * 64, newlines);
#else
    count = find_newlines_portable(bytes, words * 64, newlines);
#endif
    if (units % 64 != 0)
        count += find_newlines_portable(bytes + words * 64, units % 64, newlines + words);
    return count;
}

#if defined(__x86_64__)
void gather_low_bytes(const unsigned char *units, size_t count, char *out)
{
    if (vector_level >= 1)
        gather_low_bytes_sse2(units, count, out);
    else
        gather_low_bytes_portable(units, count, out);
}

static void settle_vector_level()
{
    if (vector_level < 0)
        vector_level = __builtin_cpu_supports("avx2") ? 2 : 1;
}

void classify_units(const unsigned char *bytes, size_t units, uint64_t *bits)
{
    const size_t width = static_cast<size_t>(settings.unit_width);
    const size_t words = units / 64;
    if (vector_level == 2)
        classify_avx2(bytes, words, width, bits);
    else if (vector_level == 1)
        classify_sse2(bytes, words, width, bits);
    else
        classify_units_portable(bytes, words * 64, bits);
    if (units % 64 != 0)
        classify_units_portable(bytes + words * 64 * width, units % 64, bits + words);
}
#else
void select_vector_level(int)
{
}

static void settle_vector_level()
{
}

void gather_low_bytes(const unsigned char *units, size_t count, char *out)
{
    gather_low_bytes_portable(units, count, out);
}

void classify_units(const unsigned char *bytes, size_t units, uint64_t *bits)
{
    classify_units_portable(bytes, units, bits);
}
#endif
