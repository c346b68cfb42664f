// SPDX-License-Identifier: BSD-2-Clause
// Character units and their classes.
#ifndef GLEAN_UNITS_H
#define GLEAN_UNITS_H

#include <cstddef>
#include <cstdint>

#include "runs.h"
#include "settings.h"

int encoding_width(encoding enc);
int low_byte_index(encoding enc);
bool unit_accepted(int64_t value);
// Builds the classifier's tables for the current encoding and settles which
// kernels run. Called on one thread before any scan starts, and again only
// while none runs (debug builds check it); the scans only read what it
// leaves.
void prepare_unit_classes();
// Sets bit i of bits[i / 64] when unit i of `bytes` is accepted, clears it
// otherwise, and clears the bits past the last unit of the last word.
void classify_units(const unsigned char *bytes, size_t units, uint64_t *bits);
// The same, one unit at a time: the reference for the tests.
void classify_units_reference(const unsigned char *bytes, size_t units, uint64_t *bits);

// The kernels behind classify_units, emit_runs and gather_low_bytes.
enum {
    LEVEL_SWAR = 0,   // 64-bit words, on every architecture
    LEVEL_VECTOR = 1, // SSE2, and SSSE3 and SSE4.1 to write where the CPU has them, on
                      // x86-64; NEON on aarch64
    LEVEL_AVX2 = 2,
    LEVEL_AVX512 = 3, // BW, VL and VBMI2
};
// Chooses the level (by default the best the build and the CPU have, which
// best_vector_level returns; a higher level is taken as that), under the
// same rule as prepare_unit_classes. The tests try each.
void select_vector_level(int level);
int best_vector_level();

// A scan reads the tables and the level between these two calls.
#if defined(NDEBUG)
inline void hold_unit_classes()
{
}
inline void release_unit_classes()
{
}
#else
void hold_unit_classes();
void release_unit_classes();
#endif

// How far past out_limit emit_runs may write.
constexpr int64_t emit_runs_reach = 128;
// For words [c.index, stop) of a window's acceptance bits (bits[stop] is
// read too, for the runs that reach into it): writes the characters of
// every run of at least m units (m from 1 to 64) that the words hold, and
// a newline for the unit that ends each, at c.out, and moves `c` on. It
// stops early after a word that leaves c.out past out_limit: a word adds
// at most 64 bytes, and up to 64 bytes past c.out may be written, so every
// byte written lies below out_limit + emit_runs_reach. For one-byte units
// it reads up to 64 bytes past the last word it takes.
void emit_runs(const unsigned char *bytes, const uint64_t *bits, int64_t m, int64_t stop,
               const char *out_limit, run_cursor &c);

// The characters of `count` accepted wide units (their low bytes), in order.
// May read up to 64 bytes past the last unit and write up to 15 bytes past
// the last character.
void gather_low_bytes(const unsigned char *units, size_t count, char *out);

#endif
