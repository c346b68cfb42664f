// SPDX-License-Identifier: BSD-2-Clause
// The x86-64 kernels. Each takes whole words of 64 units, as the swar
// kernels do (units_swar.h).
#ifndef GLEAN_UNITS_X86_H
#define GLEAN_UNITS_X86_H

#include <cstddef>
#include <cstdint>

#include "runs.h"
#include "settings.h"

#if defined(__x86_64__) && !defined(GLEAN_NO_SIMD)
#define GLEAN_X86_VECTORS 1

void classify_units_sse2(encoding enc, const unsigned char *bytes, size_t words, uint64_t *bits);
// Only where the CPU has AVX2.
void classify_units_avx2(encoding enc, const unsigned char *bytes, size_t words, uint64_t *bits);
// Only where the CPU has AVX-512 BW, VL and VBMI2.
void classify_units_avx512(encoding enc, const unsigned char *bytes, size_t words, uint64_t *bits);
// The runs of a window's words, as emit_runs, each only where the CPU has
// its instructions (SSSE3, SSSE3 and SSE4.1, AVX2, AVX-512).
void emit_runs_ssse3(encoding enc, const unsigned char *bytes, const uint64_t *bits, int64_t m,
                     int64_t stop, const char *out_limit, run_cursor &c);
void emit_runs_sse41(encoding enc, const unsigned char *bytes, const uint64_t *bits, int64_t m,
                     int64_t stop, const char *out_limit, run_cursor &c);
void emit_runs_avx2(encoding enc, const unsigned char *bytes, const uint64_t *bits, int64_t m,
                    int64_t stop, const char *out_limit, run_cursor &c);
void emit_runs_avx512(encoding enc, const unsigned char *bytes, const uint64_t *bits, int64_t m,
                      int64_t stop, const char *out_limit, run_cursor &c);
// Whole groups of 16: up to 15 units are read and 15 bytes written past the
// end.
void gather_low_bytes_sse2(encoding enc, const unsigned char *units, size_t count, char *out);
#endif

#endif
