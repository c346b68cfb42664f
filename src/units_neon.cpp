// SPDX-License-Identifier: BSD-2-Clause
// The aarch64 kernels, in NEON, which every aarch64 CPU has.
#include "units_neon.h"

#if defined(GLEAN_NEON_VECTORS)
#include <arm_neon.h>

#include "emit_runs.h"
#include "units_kernels.h"

// NEON is part of aarch64, so these need no run-time check. The tests
// make masks of 0xFF or 0 in the lanes of 16 bytes; four such masks give
// the acceptance bits of 64 units, unit i's at bit i.

static uint64_t mask_bits_neon(const uint8x16_t masks[4])
{
    static const uint8_t weights[16] = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
    const uint8x16_t weight = vld1q_u8(weights);
    // Adding neighbouring bytes three times over sums each 8 of them, with
    // their weights, into one byte.
    const uint8x16_t low = vpaddq_u8(vandq_u8(masks[0], weight), vandq_u8(masks[1], weight));
    const uint8x16_t high = vpaddq_u8(vandq_u8(masks[2], weight), vandq_u8(masks[3], weight));
    const uint8x16_t sums = vpaddq_u8(low, high);
    return vgetq_lane_u64(vreinterpretq_u64_u8(vpaddq_u8(sums, sums)), 0);
}

// 0xFF in each byte of 16 that is accepted.
template <bool Eight_bit> static uint8x16_t accepted_bytes_neon(const unsigned char *p)
{
    const uint8x16_t v = vld1q_u8(p);
    const uint8x16_t tab = vceqq_u8(v, vdupq_n_u8('\t'));
    if constexpr (Eight_bit)
        return vorrq_u8(vbicq_u8(vcgeq_u8(v, vdupq_n_u8(0x20)), vceqq_u8(v, vdupq_n_u8(0x7F))),
                        tab);
    return vorrq_u8(vcltq_u8(vsubq_u8(v, vdupq_n_u8(0x20)), vdupq_n_u8(0x5F)), tab);
}

// Wide units are compared as whole lanes, as in the SSE2 path, and the
// lane masks narrowed to bytes.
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

// The masks of the 16 units at p.
template <int Width, bool Big_endian, bool Eight_bit>
static uint8x16_t accepted16_neon(const unsigned char *p)
{
    if constexpr (Width == 1) {
        return accepted_bytes_neon<Eight_bit>(p);
    } else if constexpr (Width == 2) {
        return vcombine_u8(vmovn_u16(accepted_lanes16_neon(p, Big_endian)),
                           vmovn_u16(accepted_lanes16_neon(p + 16, Big_endian)));
    } else {
        uint16x4_t lanes[4];
        for (int i = 0; i < 4; i++)
            lanes[i] = vmovn_u32(accepted_lanes32_neon(p + 16 * i, Big_endian));
        return vcombine_u8(vmovn_u16(vcombine_u16(lanes[0], lanes[1])),
                           vmovn_u16(vcombine_u16(lanes[2], lanes[3])));
    }
}

namespace {
struct neon_kernel {
    template <int Width, bool Big_endian, bool Eight_bit>
    static void words(const unsigned char *bytes, size_t words, uint64_t *bits)
    {
        for (size_t word = 0; word < words; word++) {
            const unsigned char *p = bytes + word * 64 * Width;
            uint8x16_t masks[4];
#pragma GCC unroll 4
            for (int i = 0; i < 4; i++)
                masks[i] = accepted16_neon<Width, Big_endian, Eight_bit>(p + 16 * Width * i);
            bits[word] = mask_bits_neon(masks);
        }
    }
};
} // namespace

void classify_units_neon(encoding enc, const unsigned char *bytes, size_t words, uint64_t *bits)
{
    classify_by_encoding<neon_kernel>(enc, bytes, words, bits);
}

// The structured loads take the bytes apart by their place in the unit.
// Whole groups of 16, as in the SSE2 path.
void gather_low_bytes_neon(encoding enc, const unsigned char *units, size_t count, char *out)
{
    const bool big_endian = enc == CHARS_16BE || enc == CHARS_32BE;
    auto *to = reinterpret_cast<uint8_t *>(out);
    if (enc == CHARS_16LE || enc == CHARS_16BE) {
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
// The shuffles of the run writer (shuffle_writer): the structured loads
// narrow wide units, and a table lookup packs 16 characters at a time.
namespace {
struct neon_shuffles {
    struct chars {
        uint8x16_t v[4];
    };

    template <int Width, bool Big_endian> static chars load(const unsigned char *p, uint64_t ends)
    {
        static const uint8_t weights[16] = {1, 2, 4, 8, 16, 32, 64, 128,
                                            1, 2, 4, 8, 16, 32, 64, 128};
        const uint8x16_t weight = vld1q_u8(weights);
        // Byte j of ends, in bytes 8 * j to 8 * j + 7 of the eight 16-byte
        // spreads that the lookups below make, one for each 8 units.
        const uint8x16_t all_ends = vreinterpretq_u8_u64(vdupq_n_u64(ends));
        chars c;
#pragma GCC unroll 4
        for (int i = 0; i < 4; i++) {
            if constexpr (Width == 1)
                c.v[i] = vld1q_u8(p + 16 * i);
            else if constexpr (Width == 2)
                c.v[i] = vld2q_u8(p + 32 * i).val[Big_endian ? 1 : 0];
            else
                c.v[i] = vld4q_u8(p + 64 * i).val[Big_endian ? 3 : 0];
            const uint8x16_t spread =
                vqtbl1q_u8(all_ends, vcombine_u8(vdup_n_u8(static_cast<uint8_t>(2 * i)),
                                                 vdup_n_u8(static_cast<uint8_t>(2 * i + 1))));
            c.v[i] = vbslq_u8(vtstq_u8(spread, weight), vdupq_n_u8('\n'), c.v[i]);
        }
        return c;
    }

    static void store(char *out, const chars &c)
    {
        auto *to = reinterpret_cast<uint8_t *>(out);
#pragma GCC unroll 4
        for (int i = 0; i < 4; i++)
            vst1q_u8(to + 16 * i, c.v[i]);
    }

    static char *pack16(const chars &c, int i, unsigned keep, char *out)
    {
        const size_t low = keep & 0xFF;
        const size_t high = keep >> 8;
        const uint8x16_t shuffle =
            vcombine_u8(vcreate_u8(pack_low.entry[low]), vcreate_u8(pack_high.entry[high]));
        const uint8x16_t packed = vqtbl1q_u8(c.v[i], shuffle);
        auto *to = reinterpret_cast<uint8_t *>(out);
        vst1_u8(to, vget_low_u8(packed));
        to += pack_counts.count[low];
        vst1_u8(to, vget_high_u8(packed));
        return reinterpret_cast<char *>(to + pack_counts.count[high]);
    }
};
} // namespace

__attribute__((flatten)) void emit_runs_neon(encoding enc, const unsigned char *bytes,
                                             const uint64_t *bits, int64_t m, int64_t stop,
                                             const char *out_limit, run_cursor &c)
{
    shuffle_writer<neon_shuffles> writer;
    emit_runs_by_encoding(writer, enc, bytes, bits, m, stop, out_limit, c);
}
#endif
