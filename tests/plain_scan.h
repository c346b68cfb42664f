// SPDX-License-Identifier: BSD-2-Clause
// The per-unit reference implementation of the unit reader and the range
// scanner, kept for the tests to hold the block scanner to.
#ifndef GLEAN_PLAIN_SCAN_H
#define GLEAN_PLAIN_SCAN_H

#include <cstdint>

#include "glean.h"

// One unit from the standard input stream, or UNIT_END.
int64_t read_unit();
// Whether the UNIT_END just returned means the input is over.
bool input_ended();
int plain_scan_range(const char *name, int64_t start, int64_t length);

#endif
