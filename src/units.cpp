// SPDX-License-Identifier: BSD-2-Clause
// Character units and their classes: which units belong to a run, the rule
// applied one unit at a time (the reference), and the choice of the kernels
// that apply it to many units at once.
//
// A unit's bytes are each taken as a signed 8-bit number and widened with
// their sign before they are combined, so a byte of 0x80 or more sets every
// bit above its own. Worked through, this means that a one-byte unit is
// accepted when its byte is a tab or printable (or, in CHARS_8BIT, has bit 7
// set), and a wide unit exactly when all its bytes but the least significant
// are zero and that byte is a tab or printable: the kernels test bytes,
// never build the values.
//
// The kernels, by level: 0 swar, eight bytes at a time in 64-bit words,
// which every architecture has (units_swar.cpp); 1 SSE2 on x86-64 or NEON
// on aarch64; 2 AVX2 and 3 AVX-512 (BW, VL and VBMI2) on x86-64, when the
// CPU has them (units_x86.cpp, units_neon.cpp). Each level also has a
// kernel that writes the runs of a window's words (emit_runs): at level 1
// on x86-64 it needs SSSE3, and takes SSE4.1 too where the CPU has it; where
// the CPU lacks SSSE3 the swar writer takes the SSE2 classifier's bits. Built with GLEAN_NO_SIMD
// (the CMake option GLEAN_SIMD off), glean has level 0 alone.
#include "units.h"

#include <atomic>
#include <cassert>
#include <cstdint>

#include "test_hooks.h"
#include "units_kernels.h"
#include "units_neon.h"
#include "units_swar.h"
#include "units_x86.h"

// The C library's header declares its tests with C's _Bool, which clang
// does not take in C++: a clang build asks the processor itself.
#if defined(GLEAN_X86_VECTORS) && !defined(__clang__) && __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#define GLEAN_GLIBC_CPU_FEATURES 1
#elif defined(GLEAN_X86_VECTORS)
#include <cpuid.h>
#endif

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

// Which kernels this process uses: decided once, from the CPU, when the
// tables are first built before a scan, unless the tests choose; until then
// the swar ones. A build may cap the level with GLEAN_MAX_VECTOR_LEVEL,
// which the benchmark uses to time the SSE2 path on a CPU with AVX2.
static int vector_level = -1;
#if defined(GLEAN_X86_VECTORS)
// Whether the SSE2 level writes with SSSE3's byte shuffle, and with SSE4.1's
// blend.
static bool vector_shuffles = false;
static bool vector_blends = false;
#endif
static void choose_level(int level);

// The tables and the level are read by scans on any thread without a lock:
// sound only while nothing changes them, which debug builds check.
#if !defined(NDEBUG)
static std::atomic<int> scans_reading{0};

void hold_unit_classes()
{
    scans_reading.fetch_add(1, std::memory_order_relaxed);
}

void release_unit_classes()
{
    scans_reading.fetch_sub(1, std::memory_order_relaxed);
}
#endif

static void check_no_scan_reading()
{
#if !defined(NDEBUG)
    assert(scans_reading.load(std::memory_order_relaxed) == 0);
#endif
}

void prepare_unit_classes()
{
    check_no_scan_reading();
    for (int b = 0; b < 256; b++)
        low_byte_accepted[b] = unit_accepted(static_cast<int8_t>(static_cast<uint8_t>(b)));
    if (vector_level < 0)
        choose_level(best_vector_level());
}

// The rule one unit at a time: the reference the tests hold the kernels to,
// and the classifier of the units after the last whole word.
void classify_units_reference(const unsigned char *bytes, size_t units, uint64_t *bits)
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

#if defined(GLEAN_X86_VECTORS) && defined(GLEAN_GLIBC_CPU_FEATURES)
// The C library has asked the processor already, at start-up. The
// compiler's own check (__builtin_cpu_supports) brings in a second start-up
// routine that asks again about every feature it knows, and under a
// hypervisor, where each question traps, that cost a twentieth of a run on
// a small file.
static bool x86_has_ssse3()
{
    return CPU_FEATURE_ACTIVE(SSSE3);
}

static bool x86_has_sse41()
{
    return CPU_FEATURE_ACTIVE(SSE4_1);
}

static int best_x86_level()
{
    if (!CPU_FEATURE_ACTIVE(AVX2) || !CPU_FEATURE_ACTIVE(POPCNT))
        return LEVEL_VECTOR;
    const bool avx512 = CPU_FEATURE_ACTIVE(AVX512F) && CPU_FEATURE_ACTIVE(AVX512BW) &&
                        CPU_FEATURE_ACTIVE(AVX512VL) && CPU_FEATURE_ACTIVE(AVX512_VBMI2) &&
                        CPU_FEATURE_ACTIVE(BMI1) && CPU_FEATURE_ACTIVE(BMI2);
    return avx512 ? LEVEL_AVX512 : LEVEL_AVX2;
}
#elif defined(GLEAN_X86_VECTORS)
static uint64_t enabled_register_state()
{
    uint32_t low, high;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (static_cast<uint64_t>(high) << 32) | low;
}

static bool x86_has_ssse3()
{
    unsigned eax, ebx, ecx, edx;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_SSSE3) != 0;
}

static bool x86_has_sse41()
{
    unsigned eax, ebx, ecx, edx;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_SSE4_1) != 0;
}

// Asked of the processor directly, for the reason above: what it has, and
// what registers the operating system saves across switches.
static int best_x86_level()
{
    unsigned eax, ebx, ecx, edx;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & bit_OSXSAVE) == 0 ||
        (ecx & bit_AVX) == 0 || (ecx & bit_POPCNT) == 0)
        return LEVEL_VECTOR;
    const uint64_t state = enabled_register_state();
    const uint64_t vector_state = 0x6;  // the SSE and AVX registers
    const uint64_t avx512_state = 0xe6; // and the mask and upper ZMM registers
    if ((state & vector_state) != vector_state ||
        __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0 || (ebx & bit_AVX2) == 0)
        return LEVEL_VECTOR;
    const unsigned avx512_ebx = bit_AVX512F | bit_AVX512BW | bit_AVX512VL | bit_BMI | bit_BMI2;
    const bool avx512 = (state & avx512_state) == avx512_state &&
                        (ebx & avx512_ebx) == avx512_ebx && (ecx & bit_AVX512VBMI2) != 0;
    return avx512 ? LEVEL_AVX512 : LEVEL_AVX2;
}
#endif

int best_vector_level()
{
#if defined(GLEAN_X86_VECTORS)
    const int best = best_x86_level();
#elif defined(GLEAN_NEON_VECTORS)
    const int best = LEVEL_VECTOR;
#else
    const int best = LEVEL_SWAR;
#endif
#if defined(GLEAN_MAX_VECTOR_LEVEL)
    return best < GLEAN_MAX_VECTOR_LEVEL ? best : GLEAN_MAX_VECTOR_LEVEL;
#else
    return best;
#endif
}

static void choose_level(int level)
{
    vector_level = level;
#if defined(GLEAN_X86_VECTORS)
    vector_shuffles = level == LEVEL_VECTOR && x86_has_ssse3();
    vector_blends = vector_shuffles && x86_has_sse41() && !test_hook_lacks_sse41();
#endif
}

void select_vector_level(int level)
{
    check_no_scan_reading();
    const int best = best_vector_level();
    choose_level(level < 0 ? 0 : level < best ? level : best);
}

void gather_low_bytes(const unsigned char *units, size_t count, char *out)
{
    switch (vector_level) {
#if defined(GLEAN_X86_VECTORS)
    case LEVEL_AVX512:
    case LEVEL_AVX2:
    case LEVEL_VECTOR:
        gather_low_bytes_sse2(settings.unit_encoding, units, count, out);
        break;
#elif defined(GLEAN_NEON_VECTORS)
    case LEVEL_VECTOR:
        gather_low_bytes_neon(settings.unit_encoding, units, count, out);
        break;
#endif
    default:
        gather_low_bytes_swar(settings.unit_encoding, units, count, out);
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
    case LEVEL_AVX512:
        classify_units_avx512(settings.unit_encoding, bytes, words, bits);
        break;
    case LEVEL_AVX2:
        classify_units_avx2(settings.unit_encoding, bytes, words, bits);
        break;
    case LEVEL_VECTOR:
        classify_units_sse2(settings.unit_encoding, bytes, words, bits);
        break;
#elif defined(GLEAN_NEON_VECTORS)
    case LEVEL_VECTOR:
        classify_units_neon(settings.unit_encoding, bytes, words, bits);
        break;
#endif
    default:
        classify_units_swar(settings.unit_encoding, bytes, words, bits);
        break;
    }
    if (units % 64 != 0)
        classify_units_reference(bytes + words * 64 * width, units % 64, bits + words);
}

void emit_runs(const unsigned char *bytes, const uint64_t *bits, int64_t m, int64_t stop,
               const char *out_limit, run_cursor &c)
{
    const encoding enc = settings.unit_encoding;
    switch (vector_level) {
#if defined(GLEAN_X86_VECTORS)
    case LEVEL_AVX512:
        emit_runs_avx512(enc, bytes, bits, m, stop, out_limit, c);
        break;
    case LEVEL_AVX2:
        emit_runs_avx2(enc, bytes, bits, m, stop, out_limit, c);
        break;
    case LEVEL_VECTOR:
        // SSSE3's byte shuffle, which all x86-64 CPUs but the first have,
        // packs a word's runs at the same cost however many it holds; the
        // swar writer copies each run. SSE4.1, which most of them have,
        // blends the newlines in.
        if (vector_blends)
            emit_runs_sse41(enc, bytes, bits, m, stop, out_limit, c);
        else if (vector_shuffles)
            emit_runs_ssse3(enc, bytes, bits, m, stop, out_limit, c);
        else
            emit_runs_swar(enc, bytes, bits, m, stop, out_limit, c);
        break;
#elif defined(GLEAN_NEON_VECTORS)
    case LEVEL_VECTOR:
        emit_runs_neon(enc, bytes, bits, m, stop, out_limit, c);
        break;
#endif
    default:
        emit_runs_swar(enc, bytes, bits, m, stop, out_limit, c);
        break;
    }
}
