// SPDX-License-Identifier: BSD-2-Clause
// The run flow: the operands scanned one after another on one thread, or
// ahead of their turn on many, with the same output either way.
#ifndef GLEAN_RUN_H
#define GLEAN_RUN_H

#include <cstddef>
#include <cstdint>

#include "sizing.h"

// Scans each operand in order and returns the run's status: 1 when any
// operand failed.
int scan_operands(char *const *paths, int count, const run_options &options);
// Scans standard input once, from offset 0 to the end of input, under
// `name`, and returns the scan's status.
int scan_standard_input(const char *name, const run_options &options);
// The scan of the range of standard input from `start` on one thread, as a
// stream, with a direct task of its own.
int scan_stdin_range(const char *name, int64_t start, int64_t length, size_t block_size);

#endif
