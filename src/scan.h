// SPDX-License-Identifier: BSD-2-Clause
// The range scanner: finds the runs of at least min_length accepted units
// inside one byte range of an input and prints each on a line.
#ifndef GLEAN_SCAN_H
#define GLEAN_SCAN_H

#include <cstddef>
#include <cstdint>

#include "settings.h"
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
    // Ahead of its turn, the scan could not have its probe, which the
    // memory that the threads before it hold may have taken: it has done
    // nothing, and is to be made again at its turn.
    bool needs_turn;
};

// Adds a scan's result to those of the scans before it: the status fails
// when any failed, and the position is the least at which one met the end
// of input (or a read error) at an offset it knew.
inline void add_scan_result(scan_result &all, const scan_result &one)
{
    if (one.status != STATUS_OK)
        all.status = STATUS_FAILED;
    if (one.input_ended && one.position >= 0 && one.position < all.position) {
        all.input_ended = true;
        all.position = one.position;
    }
}

// Scans one part of the range of `length` bytes from `start`, `ahead` of
// the scan's turn or at it. A read error is reported after the output
// before it, and fails the scan.
scan_result scan_range_part(scan_task &task, const scan_input &input, const char *name,
                            int64_t start, int64_t length, range_part part, bool ahead);
// A whole range, at its turn.
int scan_range(scan_task &task, const scan_input &input, const char *name, int64_t start,
               int64_t length);

// Scans the ranges whole, one after another, as scan_range_part would each,
// up to one that needs the turn; `scanned` tells how many were scanned.
// The result is theirs, added up, with `needs_turn` set when one was left.
scan_result scan_range_list(scan_task &task, const scan_input &input, const char *name,
                            const byte_range *ranges, int count, bool ahead, int &scanned);

#endif
