// SPDX-License-Identifier: BSD-2-Clause
// The aarch64 kernels, in NEON, which every aarch64 CPU has.
#include "units_neon.h"

#if defined(GLEAN_NEON_VECTORS)
#include <arm_neon.h>

#include "emit_runs.h"
#include "units_kernels.h"

// NEON is part of aarch64, so these need no run-time check. Each returns the
// acceptance bits of 16 units, from masks of 0xFF or 0 in their lanes.

static uint64_t lane_bits_neon(uint8x16_t mask)
{
    static const uint8_t weights[16] = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
    const uint8x16_t bits = vandq_u8(mask, vld1q_u8(weights));
    return vaddv_u8(vget_low_u8(bits)) | static_cast<uint64_t>(vaddv_u8(vget_high_u8(bits))) << 8;
}

// The tests of 16 units that groups_of_16 takes: acceptance bits of
// 16 one-byte, two-byte or four-byte units.
namespace {
struct neon_tests {
    static uint64_t accepted_7bit(const unsigned char *p);
    static uint64_t accepted_8bit(const unsigned char *p);
    static uint64_t accepted_16bit(const unsigned char *p, bool big_endian);
    static uint64_t accepted_32bit(const unsigned char *p, bool big_endian);
};
} // namespace

uint64_t neon_tests::accepted_7bit(const unsigned char *p)
{
    const uint8x16_t v = vld1q_u8(p);
    const uint8x16_t printable = vcltq_u8(vsubq_u8(v, vdupq_n_u8(0x20)), vdupq_n_u8(0x5F));
    const uint8x16_t tab = vceqq_u8(v, vdupq_n_u8('\t'));
    return lane_bits_neon(vorrq_u8(printable, tab));
}

uint64_t neon_tests::accepted_8bit(const unsigned char *p)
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

uint64_t neon_tests::accepted_16bit(const unsigned char *p, bool big_endian)
{
    const uint16x8_t a = accepted_lanes16_neon(p, big_endian);
    const uint16x8_t b = accepted_lanes16_neon(p + 16, big_endian);
    return lane_bits_neon(vcombine_u8(vmovn_u16(a), vmovn_u16(b)));
}

uint64_t neon_tests::accepted_32bit(const unsigned char *p, bool big_endian)
{
    const uint32x4_t a = accepted_lanes32_neon(p, big_endian);
    const uint32x4_t b = accepted_lanes32_neon(p + 16, big_endian);
    const uint32x4_t c = accepted_lanes32_neon(p + 32, big_endian);
    const uint32x4_t d = accepted_lanes32_neon(p + 48, big_endian);
    const uint16x8_t ab = vcombine_u16(vmovn_u32(a), vmovn_u32(b));
    const uint16x8_t cd = vcombine_u16(vmovn_u32(c), vmovn_u32(d));
    return lane_bits_neon(vcombine_u8(vmovn_u16(ab), vmovn_u16(cd)));
}

void classify_units_neon(encoding enc, const unsigned char *bytes, size_t words, uint64_t *bits)
{
    classify_by_encoding<groups_of_16<neon_tests>>(enc, bytes, words, bits);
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
// The run writer's copies: 16 bytes at a time, and the structured loads.
namespace {
struct neon_copies {
    static void copy64(char *out, const unsigned char *from)
    {
        auto *to = reinterpret_cast<uint8_t *>(out);
        for (int i = 0; i < 4; i++)
            vst1q_u8(to + 16 * i, vld1q_u8(from + 16 * i));
    }

    template <int Width, bool Big_endian>
    static void narrow64(unsigned char *out, const unsigned char *units)
    {
        gather_low_bytes_neon(wide_encoding(Width, Big_endian), units, 64,
                              reinterpret_cast<char *>(out));
    }
};
} // namespace

__attribute__((flatten)) void emit_runs_neon(encoding enc, const unsigned char *bytes,
                                             const uint64_t *bits, int64_t m, int64_t stop,
                                             const char *out_limit, run_cursor &c)
{
    segment_writer<neon_copies> writer;
    emit_runs_by_encoding(writer, enc, bytes, bits, m, stop, out_limit, c);
}
#endif
