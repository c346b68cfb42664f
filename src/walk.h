// SPDX-License-Identifier: BSD-2-Clause
// The walk over an opened operand's ranges, by its plan: the one range of a
// file scanned whole, or its loaded sections one after another. Short
// ranges are gathered into batches, each scanned one range after another;
// where threads share the work, a long range is cut into parts. The
// one-thread path and the dispatcher take the same walk: the one scans each
// piece as it comes, the other hands it out as a job.
#ifndef GLEAN_WALK_H
#define GLEAN_WALK_H

#include <cstddef>
#include <cstdint>

#include "operand.h"
#include "scan.h"
#include "tuning.h"

enum piece_kind {
    PIECE_BATCH,      // short ranges, scanned one after another
    PIECE_PART,       // one part of a long range
    PIECE_UNREADABLE, // an ELF object whose header cannot be read
};

struct walk_piece {
    piece_kind kind;
    const byte_range *ranges; // PIECE_BATCH: the walk's own, until its next piece
    int count;
    byte_range range; // PIECE_PART: the range, and the part of it
    range_part part;
    bool first_part;    // the range's first part, which begins a group
    int64_t data_until; // the file holds data from the part's start to here, or 0
};

struct range_walk {
    operand_plan plan;
    byte_range whole; // the range of a file scanned whole
    int64_t file_size;
    size_t part_bytes; // batches end at a part's worth, and parts are this long
    bool cuts;         // long ranges are cut into parts
    int holes_fd;      // the file whose holes parts are cut around, or -1
    byte_range data;   // of that file, the stretch of data last found
    bool ranges_over;  // the plan has no range left
    bool cutting;      // parts of `cut` are left
    byte_range cut;    // the range being cut, and its parts
    int64_t cut_units; // of the range, those the file holds
    int64_t part_units;
    int64_t next_first; // the first unit of its next part
    byte_range batch[max_job_ranges];
    int batch_count;
    uint64_t batch_bytes;
    uint64_t bytes_met; // what the ranges met so far read of the file
};

// A walk by `plan`, which it ends in end_walk. `whole` is the range of a
// file scanned whole (0 and its size, or 0 and 0 for standard input) and
// `file_size` the file's size, which bounds what a range reads. Where the
// file open on `holes_fd` (-1 for none) has holes, a part takes a part's
// worth of data, and the holes it passes count for none.
void start_walk(range_walk &walk, const operand_plan &plan, byte_range whole, int64_t file_size,
                size_t part_size, bool cuts, int holes_fd);
// The next piece, in output order; false when the walk is over.
bool next_piece(range_walk &walk, walk_piece &piece);
void end_walk(range_walk &walk);

#endif
