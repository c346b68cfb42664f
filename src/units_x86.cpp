// SPDX-License-Identifier: BSD-2-Clause
// The x86-64 kernels: SSE2, which every x86-64 CPU has, with SSSE3's byte
// shuffle (and SSE4.1's blend) for writing runs, and AVX2 and AVX-512, which
// the level chosen at start-up takes only where the CPU has them.
//
// The widths are kept as short families rather than one template: GCC and
// clang take a function's instruction set from its own definition, so a
// template shared by them would have to be compiled again under each
// target region, and the AVX2 packs work within 128-bit halves, which its
// 16- and 32-bit tests put back in order where SSE2 has nothing to undo.
#include "units_x86.h"

#if defined(GLEAN_X86_VECTORS)
#include <immintrin.h>

#include "emit_runs.h"
#include "runs.h"
#include "units_kernels.h"

// The tests of 16 units that groups_of_16 below takes, each returning the
// acceptance bits of 16 units. SSE2 is part of x86-64, so they need no
// run-time check.
namespace {
struct sse2_tests {
    static uint64_t accepted_7bit(const unsigned char *p);
    static uint64_t accepted_8bit(const unsigned char *p);
    static uint64_t accepted_16bit(const unsigned char *p, bool big_endian);
    static uint64_t accepted_32bit(const unsigned char *p, bool big_endian);
};
} // namespace

uint64_t sse2_tests::accepted_7bit(const unsigned char *p)
{
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    // Signed comparison, one up: 0x20..0x7E become 0x21..0x7F, which alone
    // exceed 0x20, as 0x7F and the bytes above become negative.
    const __m128i printable =
        _mm_cmpgt_epi8(_mm_add_epi8(v, _mm_set1_epi8(1)), _mm_set1_epi8(0x20));
    const __m128i tab = _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'));
    return static_cast<uint16_t>(_mm_movemask_epi8(_mm_or_si128(printable, tab)));
}

uint64_t sse2_tests::accepted_8bit(const unsigned char *p)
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

uint64_t sse2_tests::accepted_16bit(const unsigned char *p, bool big_endian)
{
    const __m128i a = accepted_lanes16(load_lanes16(p, big_endian));
    const __m128i b = accepted_lanes16(load_lanes16(p + 16, big_endian));
    return static_cast<uint16_t>(_mm_movemask_epi8(_mm_packs_epi16(a, b)));
}

uint64_t sse2_tests::accepted_32bit(const unsigned char *p, bool big_endian)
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
    const __m256i printable =
        _mm256_cmpgt_epi8(_mm256_add_epi8(v, _mm256_set1_epi8(1)), _mm256_set1_epi8(0x20));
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

template <int Width, bool Big_endian, bool Eight_bit>
__attribute__((target("avx2"))) static uint64_t accepted32(const unsigned char *p)
{
    if constexpr (Width == 1)
        return Eight_bit ? accepted_8bit_avx2(p) : accepted_7bit_avx2(p);
    else if constexpr (Width == 2)
        return accepted_16bit_avx2(p, Big_endian);
    else
        return accepted_32bit_avx2(p, Big_endian);
}

struct avx2_kernel {
    template <int Width, bool Big_endian, bool Eight_bit>
    __attribute__((target("avx2"))) static void words(const unsigned char *bytes, size_t words,
                                                      uint64_t *bits)
    {
        constexpr size_t step = 32 * Width;
        for (size_t word = 0; word < words; word++) {
            const unsigned char *p = bytes + word * 64 * Width;
            bits[word] = accepted32<Width, Big_endian, Eight_bit>(p) |
                         accepted32<Width, Big_endian, Eight_bit>(p + step) << 32;
        }
    }
};

// The SSE2 kernel takes 64 units as four groups of 16. `Tests` gives the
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

void classify_units_sse2(encoding enc, const unsigned char *bytes, size_t words, uint64_t *bits)
{
    classify_by_encoding<groups_of_16<sse2_tests>>(enc, bytes, words, bits);
}

void classify_units_avx2(encoding enc, const unsigned char *bytes, size_t words, uint64_t *bits)
{
    classify_by_encoding<avx2_kernel>(enc, bytes, words, bits);
}

// AVX-512 (BW, VL and VBMI2), 64 units at a time, used when the CPU has it:
// the comparisons give the acceptance bits as a mask directly.
#define GLEAN_AVX512 "avx512f,avx512bw,avx512vl,avx512vbmi2,bmi,bmi2,popcnt"

// The bytes at p with each unit's bytes reversed, for big-endian units.
template <int Width, bool Big_endian>
__attribute__((target(GLEAN_AVX512))) static __m512i load_units_avx512(const unsigned char *p)
{
    const __m512i v = _mm512_loadu_si512(p);
    if constexpr (!Big_endian || Width == 1) {
        return v;
    } else if constexpr (Width == 2) {
        return _mm512_shuffle_epi8(
            v, _mm512_set4_epi32(0x0E0F0C0D, 0x0A0B0809, 0x06070405, 0x02030001));
    } else {
        return _mm512_shuffle_epi8(
            v, _mm512_set4_epi32(0x0C0D0E0F, 0x08090A0B, 0x04050607, 0x00010203));
    }
}

// The acceptance bits of the 64 / Width units at p: a tab, or a value in
// 0x20..0x7E (unsigned, after subtracting 0x20, below 0x5F), or in
// CHARS_8BIT any byte from 0x20 up but 0x7F.
template <int Width, bool Big_endian, bool Eight_bit>
__attribute__((target(GLEAN_AVX512))) static uint64_t accepted64(const unsigned char *p)
{
    const __m512i v = load_units_avx512<Width, Big_endian>(p);
    if constexpr (Width == 1) {
        const uint64_t tab = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\t'));
        if constexpr (Eight_bit)
            return tab | (_mm512_cmpge_epu8_mask(v, _mm512_set1_epi8(0x20)) &
                          ~_mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(0x7F)));
        return tab | _mm512_cmplt_epu8_mask(_mm512_sub_epi8(v, _mm512_set1_epi8(0x20)),
                                            _mm512_set1_epi8(0x5F));
    } else if constexpr (Width == 2) {
        return _mm512_cmpeq_epi16_mask(v, _mm512_set1_epi16('\t')) |
               _mm512_cmplt_epu16_mask(_mm512_sub_epi16(v, _mm512_set1_epi16(0x20)),
                                       _mm512_set1_epi16(0x5F));
    } else {
        return _mm512_cmpeq_epi32_mask(v, _mm512_set1_epi32('\t')) |
               _mm512_cmplt_epu32_mask(_mm512_sub_epi32(v, _mm512_set1_epi32(0x20)),
                                       _mm512_set1_epi32(0x5F));
    }
}

struct avx512_kernel {
    template <int Width, bool Big_endian, bool Eight_bit>
    __attribute__((target(GLEAN_AVX512))) static void words(const unsigned char *bytes,
                                                            size_t words, uint64_t *bits)
    {
        constexpr unsigned per_load = 64 / Width;
        for (size_t word = 0; word < words; word++) {
            const unsigned char *p = bytes + word * 64 * Width;
            uint64_t mask = 0;
            for (unsigned i = 0; i < Width; i++)
                mask |= accepted64<Width, Big_endian, Eight_bit>(p + 64 * i) << (per_load * i);
            bits[word] = mask;
        }
    }
};

void classify_units_avx512(encoding enc, const unsigned char *bytes, size_t words, uint64_t *bits)
{
    classify_by_encoding<avx512_kernel>(enc, bytes, words, bits);
}

// The writer packs the characters of the units of a word that r.keep marks,
// those of r.ends as newlines, together at `out` (and up to 64 bytes past
// them). Accepted units have zero high bytes, so narrowing takes their low
// byte.
namespace {
struct avx512_writer {
    template <int Width> static constexpr run_loop loop = WORD_BY_WORD;
    template <int Width, bool Big_endian>
    __attribute__((target(GLEAN_AVX512))) char *put(const unsigned char *p, const word_runs &r,
                                                    char *out)
    {
        const uint64_t keep = r.keep;
        const uint64_t ends = r.ends;
        // A word of wide units takes several loads and stores, which a word
        // with no run (most, in binaries) is spared.
        if (Width > 1 && keep == 0)
            return out;
        if constexpr (Width == 1) {
            const __m512i v =
                _mm512_mask_mov_epi8(_mm512_loadu_si512(p), ends, _mm512_set1_epi8('\n'));
            _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(keep, v));
            return out + _mm_popcnt_u64(keep);
        } else if constexpr (Width == 2) {
            for (int half = 0; half < 2; half++) {
                __m512i v = load_units_avx512<2, Big_endian>(p + 64 * half);
                const auto k = static_cast<__mmask32>(keep >> (32 * half));
                v = _mm512_mask_mov_epi16(v, static_cast<__mmask32>(ends >> (32 * half)),
                                          _mm512_set1_epi16('\n'));
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(out),
                                    _mm512_maskz_cvtepi16_epi8(__mmask32{0xFFFFFFFF},
                                                               _mm512_maskz_compress_epi16(k, v)));
                out += _mm_popcnt_u32(k);
            }
            return out;
        } else {
            for (int quarter = 0; quarter < 4; quarter++) {
                __m512i v = load_units_avx512<4, Big_endian>(p + 64 * quarter);
                const auto k = static_cast<__mmask16>(keep >> (16 * quarter));
                v = _mm512_mask_mov_epi32(v, static_cast<__mmask16>(ends >> (16 * quarter)),
                                          _mm512_set1_epi32('\n'));
                _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                                 _mm512_maskz_cvtepi32_epi8(__mmask16{0xFFFF},
                                                            _mm512_maskz_compress_epi32(k, v)));
                out += _mm_popcnt_u32(k);
            }
            return out;
        }
    }
};
} // namespace

__attribute__((target(GLEAN_AVX512), flatten)) void
emit_runs_avx512(encoding enc, const unsigned char *bytes, const uint64_t *bits, int64_t m,
                 int64_t stop, const char *out_limit, run_cursor &c)
{
    avx512_writer writer;
    emit_runs_by_encoding(writer, enc, bytes, bits, m, stop, out_limit, c);
}

// Accepted wide units have zero high bytes, so each is its character once
// shifted down to the low end of its lane; saturating packs then narrow the
// lanes to bytes.
// Whole groups of 16: up to 15 units are read and 15 bytes written past
// the end, which the callers leave room for.
void gather_low_bytes_sse2(encoding enc, const unsigned char *units, size_t count, char *out)
{
    const bool wide16 = enc == CHARS_16LE || enc == CHARS_16BE;
    const int shift = enc == CHARS_16BE ? 8 : enc == CHARS_32BE ? 24 : 0;
    size_t done = 0;
    if (wide16) {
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

// 0xFF in byte j of the result when bit 16 * i + j of `bits` (the 64 bits
// in the low half) is set, else 0.
__attribute__((target("ssse3"))) static __m128i byte_mask_ssse3(__m128i bits, int i)
{
    const int64_t low = 0x0101010101010101LL * (2 * i);
    const __m128i spread = _mm_shuffle_epi8(bits, _mm_set_epi64x(low + 0x0101010101010101LL, low));
    const __m128i bit = _mm_set1_epi64x(static_cast<int64_t>(0x8040201008040201ULL));
    return _mm_cmpeq_epi8(_mm_and_si128(spread, bit), bit);
}

// The same for bits 32 * half + j, from the 64 bits in every quarter.
__attribute__((target("avx2"))) static __m256i byte_mask_avx2(__m256i bits, int half)
{
    const int64_t first = 0x0101010101010101LL * (4 * half);
    const __m256i spread = _mm256_shuffle_epi8(
        bits, _mm256_setr_epi64x(first, first + 0x0101010101010101LL, first + 0x0202020202020202LL,
                                 first + 0x0303030303030303LL));
    const __m256i bit = _mm256_set1_epi64x(static_cast<int64_t>(0x8040201008040201ULL));
    return _mm256_cmpeq_epi8(_mm256_and_si256(spread, bit), bit);
}

// The bytes of `v` that `keep` marks, packed at `out` (and up to 8 bytes
// past them), for the SSSE3 and AVX2 writers.
__attribute__((target("ssse3"))) static char *put_packed16(__m128i v, unsigned keep, char *out)
{
    const unsigned low = keep & 0xFF;
    const unsigned high = keep >> 8;
    const __m128i shuffle = _mm_castpd_si128(_mm_loadh_pd(
        _mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(&pack_low.entry[low]))),
        reinterpret_cast<const double *>(&pack_high.entry[high])));
    const __m128i packed = _mm_shuffle_epi8(v, shuffle);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out), packed);
    out += pack_counts.count[low];
    _mm_storeh_pi(reinterpret_cast<__m64 *>(out), _mm_castsi128_ps(packed));
    return out + pack_counts.count[high];
}

// The characters of `v` that `end` marks made newlines: with SSE4.1's
// blend, in one instruction where SSSE3 takes three.
__attribute__((target("ssse3"))) static __m128i newlines_ssse3(__m128i v, __m128i end)
{
    return _mm_or_si128(_mm_and_si128(end, _mm_set1_epi8('\n')), _mm_andnot_si128(end, v));
}

__attribute__((target("sse4.1"))) static __m128i newlines_sse41(__m128i v, __m128i end)
{
    return _mm_blendv_epi8(v, _mm_set1_epi8('\n'), end);
}

// The shuffles of the writer at the SSE2 level, where the CPU has SSSE3,
// and `Blend` where it has SSE4.1 too (its writer, a function of that
// target with the flatten attribute, inlines newlines_sse41 there).
// Accepted wide units have zero high bytes, so the saturating packs keep
// their low byte; what they make of a rejected unit is dropped or made a
// newline.
namespace {
template <bool Blend> struct ssse3_shuffles {
    struct chars {
        __m128i v[4];
    };

    template <int Width, bool Big_endian>
    __attribute__((target("ssse3"))) static chars load(const unsigned char *p, uint64_t ends)
    {
        const auto *from = reinterpret_cast<const __m128i *>(p);
        const __m128i all_ends = _mm_cvtsi64_si128(static_cast<int64_t>(ends));
        chars c;
#pragma GCC unroll 4
        for (int i = 0; i < 4; i++) {
            if constexpr (Width == 1) {
                c.v[i] = _mm_loadu_si128(from + i);
            } else if constexpr (Width == 2) {
                const __m128i a = _mm_srli_epi16(_mm_loadu_si128(from + 2 * i), Big_endian ? 8 : 0);
                const __m128i b =
                    _mm_srli_epi16(_mm_loadu_si128(from + 2 * i + 1), Big_endian ? 8 : 0);
                c.v[i] = _mm_packus_epi16(a, b);
            } else {
                __m128i u[4];
                for (int j = 0; j < 4; j++)
                    u[j] = _mm_srli_epi32(_mm_loadu_si128(from + 4 * i + j), Big_endian ? 24 : 0);
                c.v[i] = _mm_packus_epi16(_mm_packs_epi32(u[0], u[1]), _mm_packs_epi32(u[2], u[3]));
            }
            const __m128i end = byte_mask_ssse3(all_ends, i);
            if constexpr (Blend)
                c.v[i] = newlines_sse41(c.v[i], end);
            else
                c.v[i] = newlines_ssse3(c.v[i], end);
        }
        return c;
    }

    __attribute__((target("ssse3"))) static void store(char *out, const chars &c)
    {
#pragma GCC unroll 4
        for (int i = 0; i < 4; i++)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16 * i), c.v[i]);
    }

    __attribute__((target("ssse3"))) static char *pack16(const chars &c, int i, unsigned keep,
                                                         char *out)
    {
        return put_packed16(c.v[i], keep, out);
    }
};

// The same in two registers of 32. The packs work within 128-bit halves,
// which a permutation puts back in order.
struct avx2_shuffles {
    struct chars {
        __m256i v[2];
    };

    template <int Width, bool Big_endian>
    __attribute__((target("avx2"))) static chars load(const unsigned char *p, uint64_t ends)
    {
        const auto *from = reinterpret_cast<const __m256i *>(p);
        const __m256i all_ends = _mm256_set1_epi64x(static_cast<int64_t>(ends));
        chars c;
#pragma GCC unroll 4
        for (int half = 0; half < 2; half++) {
            if constexpr (Width == 1) {
                c.v[half] = _mm256_loadu_si256(from + half);
            } else if constexpr (Width == 2) {
                const __m256i a =
                    _mm256_srli_epi16(_mm256_loadu_si256(from + 2 * half), Big_endian ? 8 : 0);
                const __m256i b =
                    _mm256_srli_epi16(_mm256_loadu_si256(from + 2 * half + 1), Big_endian ? 8 : 0);
                c.v[half] = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
            } else {
                __m256i u[4];
                for (int j = 0; j < 4; j++)
                    u[j] = _mm256_srli_epi32(_mm256_loadu_si256(from + 4 * half + j),
                                             Big_endian ? 24 : 0);
                c.v[half] =
                    _mm256_permutevar8x32_epi32(_mm256_packus_epi16(_mm256_packs_epi32(u[0], u[1]),
                                                                    _mm256_packs_epi32(u[2], u[3])),
                                                _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
            }
            c.v[half] = _mm256_blendv_epi8(c.v[half], _mm256_set1_epi8('\n'),
                                           byte_mask_avx2(all_ends, half));
        }
        return c;
    }

    __attribute__((target("avx2"))) static void store(char *out, const chars &c)
    {
#pragma GCC unroll 4
        for (int half = 0; half < 2; half++)
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 32 * half), c.v[half]);
    }

    __attribute__((target("avx2"))) static char *pack16(const chars &c, int i, unsigned keep,
                                                        char *out)
    {
        const __m256i v = c.v[i / 2];
        return put_packed16(i % 2 == 0 ? _mm256_castsi256_si128(v) : _mm256_extracti128_si256(v, 1),
                            keep, out);
    }
};
} // namespace

__attribute__((target("ssse3"), flatten)) void
emit_runs_ssse3(encoding enc, const unsigned char *bytes, const uint64_t *bits, int64_t m,
                int64_t stop, const char *out_limit, run_cursor &c)
{
    shuffle_writer<ssse3_shuffles<false>> writer;
    emit_runs_by_encoding(writer, enc, bytes, bits, m, stop, out_limit, c);
}

__attribute__((target("sse4.1"), flatten)) void
emit_runs_sse41(encoding enc, const unsigned char *bytes, const uint64_t *bits, int64_t m,
                int64_t stop, const char *out_limit, run_cursor &c)
{
    shuffle_writer<ssse3_shuffles<true>> writer;
    emit_runs_by_encoding(writer, enc, bytes, bits, m, stop, out_limit, c);
}

__attribute__((target("avx2"), flatten)) void
emit_runs_avx2(encoding enc, const unsigned char *bytes, const uint64_t *bits, int64_t m,
               int64_t stop, const char *out_limit, run_cursor &c)
{
    shuffle_writer<avx2_shuffles> writer;
    emit_runs_by_encoding(writer, enc, bytes, bits, m, stop, out_limit, c);
}
#endif
