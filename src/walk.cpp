// SPDX-License-Identifier: BSD-2-Clause
// The walk over an opened operand's ranges, and how each range is cut.
#include "walk.h"

#include "settings.h"

void start_walk(range_walk &walk, const operand_plan &plan, byte_range whole, int64_t file_size,
                size_t part_size, bool cuts)
{
    walk.plan = plan;
    walk.whole = whole;
    walk.file_size = file_size;
    walk.part_bytes = part_size;
    walk.cuts = cuts;
    walk.ranges_over = false;
    walk.cut = {0, 0};
    walk.parts = 0;
    walk.part_units = 0;
    walk.next_part = 0;
    walk.batch_count = 0;
    walk.batch_bytes = 0;
    walk.bytes_met = 0;
}

void end_walk(range_walk &walk)
{
    end_plan(walk.plan);
}

namespace {

// How a range is scanned: the units of it that the file holds, which a
// long range is cut over into parts of part_bytes (the last part takes the
// rest of the range, wherever it ends), and the bytes of the file it reads.
// Ranges that the scan reads differently (one that cannot be reached, one
// that is empty or wraps) and minimum lengths that make a probe longer
// than max_cut_min_length are left whole.
struct range_cut {
    int64_t parts;
    int64_t part_units;
    uint64_t bytes;
};

range_cut cut_range(const range_walk &walk, byte_range r)
{
    const int64_t width = settings.unit_width;
    const int64_t part_units = static_cast<int64_t>(walk.part_bytes) / width;
    const int64_t end = offset_add(r.start, r.length);
    const bool bounded = end != 0;
    range_cut cut = {1, part_units, 0};
    if (r.start < 0 || r.start >= walk.file_size ||
        (bounded && (r.length <= 0 || r.start > INT64_MAX - r.length)))
        return cut;
    int64_t units = (walk.file_size - r.start) / width;
    if (bounded && r.length / width < units)
        units = r.length / width;
    cut.bytes = static_cast<uint64_t>(units) * static_cast<uint64_t>(width);
    if (walk.cuts && part_units > 0 && settings.min_length <= max_cut_min_length &&
        units / part_units >= least_parts)
        cut.parts = units / part_units;
    return cut;
}

// The plan's next range: its next loaded section, or the whole range once.
bool next_range(range_walk &walk, byte_range &r)
{
    if (walk.ranges_over)
        return false;
    if (walk.plan.kind == OPERAND_SECTIONS &&
        next_loaded_section(walk.plan.sections, r.start, r.length))
        return true;
    walk.ranges_over = true;
    if (walk.plan.kind == OPERAND_SECTIONS)
        return false;
    r = walk.whole;
    return true;
}

bool batch_piece(range_walk &walk, walk_piece &piece)
{
    piece.kind = PIECE_BATCH;
    piece.ranges = walk.batch;
    piece.count = walk.batch_count;
    walk.batch_count = 0;
    walk.batch_bytes = 0;
    return true;
}

bool part_piece(range_walk &walk, walk_piece &piece)
{
    const int64_t i = walk.next_part++;
    piece.kind = PIECE_PART;
    piece.range = walk.cut;
    piece.part = {i * walk.part_units, i + 1 < walk.parts ? (i + 1) * walk.part_units : INT64_MAX};
    piece.first_part = i == 0;
    return true;
}

} // namespace

// Short ranges gather in the batch until it is full, they read a part's
// worth, or a long range comes.
bool next_piece(range_walk &walk, walk_piece &piece)
{
    if (walk.plan.kind == OPERAND_UNREADABLE) {
        if (walk.ranges_over)
            return false;
        walk.ranges_over = true;
        walk.bytes_met += static_cast<uint64_t>(walk.file_size);
        piece.kind = PIECE_UNREADABLE;
        return true;
    }
    if (walk.next_part < walk.parts)
        return part_piece(walk, piece);
    byte_range r;
    while (next_range(walk, r)) {
        const range_cut cut = cut_range(walk, r);
        walk.bytes_met += cut.bytes;
        if (cut.parts > 1) {
            walk.cut = r;
            walk.parts = cut.parts;
            walk.part_units = cut.part_units;
            walk.next_part = 0;
            return walk.batch_count > 0 ? batch_piece(walk, piece) : part_piece(walk, piece);
        }
        walk.batch[walk.batch_count++] = r;
        walk.batch_bytes += cut.bytes;
        if (walk.batch_count == max_job_ranges || walk.batch_bytes >= walk.part_bytes)
            return batch_piece(walk, piece);
    }
    return walk.batch_count > 0 && batch_piece(walk, piece);
}
