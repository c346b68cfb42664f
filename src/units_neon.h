// SPDX-License-Identifier: BSD-2-Clause
// The aarch64 kernels. Each takes whole words of 64 units, as the swar
// kernels do (units_swar.h).
#ifndef GLEAN_UNITS_NEON_H
#define GLEAN_UNITS_NEON_H

#include <cstddef>
#include <cstdint>

#include "runs.h"
#include "settings.h"

#if defined(__aarch64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && !defined(GLEAN_NO_SIMD)
#define GLEAN_NEON_VECTORS 1

void classify_units_neon(encoding enc, const unsigned char *bytes, size_t words, uint64_t *bits);
// Whole groups of 16: up to 15 units are read and 15 bytes written past the
// end.
void gather_low_bytes_neon(encoding enc, const unsigned char *units, size_t count, char *out);
// The runs of a window's words, as emit_runs.
void emit_runs_neon(encoding enc, const unsigned char *bytes, const uint64_t *bits, int64_t m,
                    int64_t stop, const char *out_limit, run_cursor &c);
#endif

#endif
