// SPDX-License-Identifier: BSD-2-Clause
// The word-at-a-time kernels ("swar"): eight bytes at a time in the lanes
// of a 64-bit word, on every architecture.
#ifndef GLEAN_UNITS_SWAR_H
#define GLEAN_UNITS_SWAR_H

#include <cstddef>
#include <cstdint>

#include "runs.h"
#include "settings.h"

// The acceptance bits of `words` whole words of 64 units.
void classify_units_swar(encoding enc, const unsigned char *bytes, size_t words, uint64_t *bits);
// The low bytes of `count` accepted wide units, 8 at a time: up to 7 units
// are read and 7 bytes written past the end.
void gather_low_bytes_swar(encoding enc, const unsigned char *units, size_t count, char *out);
// The runs of a window's words, as emit_runs.
void emit_runs_swar(encoding enc, const unsigned char *bytes, const uint64_t *bits, int64_t m,
                    int64_t stop, const char *out_limit, run_cursor &c);

#endif
