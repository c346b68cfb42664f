// SPDX-License-Identifier: BSD-2-Clause
// Character units and their classes.
#ifndef GLEAN_UNITS_H
#define GLEAN_UNITS_H

#include <cstddef>
#include <cstdint>

#include "settings.h"

int encoding_width(encoding enc);
int low_byte_index(encoding enc);
bool unit_accepted(int64_t value);
// Builds the classifier's tables for the current encoding and settles which
// classifier runs. Called on one thread before any scan; the scans only
// read what it leaves.
void prepare_unit_classes();
// Sets bit i of bits[i / 64] when unit i of `bytes` is accepted, clears it
// otherwise, and clears the bits past the last unit of the last word.
void classify_units(const unsigned char *bytes, size_t units, uint64_t *bits);
// The same, one unit at a time: the reference for the tests.
void classify_units_portable(const unsigned char *bytes, size_t units, uint64_t *bits);
// Chooses the classifier behind classify_units, find_newlines and
// gather_low_bytes: 0 portable, 1 SSE2 or NEON, 2 AVX2 (by default the best
// the build and the CPU have, which best_vector_level returns; a higher
// level is taken as that). The tests try each.
void select_vector_level(int level);
int best_vector_level();
// The characters of `count` accepted wide units (their low bytes), in order.
// May read up to 64 bytes past the last unit and write up to 15 bytes past
// the last character.
void gather_low_bytes(const unsigned char *units, size_t count, char *out);
// For one-byte units: bit i of newlines[i / 64] set when byte i is a
// newline, cleared otherwise and past the last byte of the last word.
// Returns how many newlines there are.
size_t find_newlines(const unsigned char *bytes, size_t units, uint64_t *newlines);

#endif
