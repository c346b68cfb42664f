// SPDX-License-Identifier: BSD-2-Clause
// The range scanner: finds the runs of at least min_length accepted units
// inside one byte range of an input and prints each on a line.
#ifndef GLEAN_SCAN_H
#define GLEAN_SCAN_H

#include <cstddef>
#include <cstdint>

#include "tuning.h"
#include "window.h"

// The runs a scan prints: those whose candidates begin at units
// [first_unit, end_unit) of the range, counting units from its start. A
// run that begins there is printed to its end, however far past end_unit
// it goes, and one that begins before first_unit is left to the scan of
// the part before; but a run with at least min_length units from the unit
// before a part's boundary on is cut there: the scan of the part before
// prints it up to the boundary, without its newline, and the scan of the
// part after prints the rest, without a prefix. So the parts of a range,
// scanned one by one, print exactly what the scan of the whole range
// prints.
struct range_part {
    int64_t first_unit;
    int64_t end_unit;
};
constexpr range_part whole_range = {0, INT64_MAX};

struct scan_result {
    int status;
    bool input_ended; // the input ended or failed before the scan was done
    // The input's offset after the last byte the scan read, or -1 when it
    // did not reach its start: where a stream read this way would stand.
    int64_t position;
};

// Scans one part of the range of `length` bytes from `start`. A read error
// is reported after the output before it, and fails the scan.
scan_result scan_range_part(scan_task &task, const scan_input &input, const char *name,
                            int64_t start, int64_t length, range_part part);
int scan_range(scan_task &task, const scan_input &input, const char *name, int64_t start,
               int64_t length);

// Scans the ranges whole, one after another, as scan_range_part would each.
// The status fails when any range failed; `input_ended` tells whether a scan
// met the end of input (or a read error) at an offset it knew, and
// `position` is the least such offset.
scan_result scan_range_list(scan_task &task, const scan_input &input, const char *name,
                            const byte_range *ranges, int count);

// A task whose output goes straight to standard output, in large pieces or
// line by line on a terminal. Returns false, with errno set and `out` empty,
// when its buffers cannot be had.
bool init_direct_task(scan_task &task, output_buffer &out, size_t block_size);
// Writes what the output holds, then frees the task and its output.
void free_direct_task(scan_task &task, output_buffer &out);

// A scan of standard input with a direct task of its own.
int scan_stdin_range(const char *name, int64_t start, int64_t length, size_t block_size);

#endif
