// SPDX-License-Identifier: BSD-2-Clause
// The walk over an opened operand's ranges, and how each range is cut.
#include "walk.h"

#include "extent.h"
#include "settings.h"

void start_walk(range_walk &walk, const operand_plan &plan, byte_range whole, int64_t file_size,
                size_t part_size, bool cuts, int holes_fd)
{
    walk.plan = plan;
    walk.whole = whole;
    walk.file_size = file_size;
    walk.part_bytes = part_size;
    walk.cuts = cuts;
    walk.holes_fd = holes_fd;
    walk.data = {0, 0};
    walk.ranges_over = false;
    walk.cutting = false;
    walk.cut = {0, 0};
    walk.cut_units = 0;
    walk.part_units = 0;
    walk.next_first = 0;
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
// long range is cut over into parts, and the bytes of the file it reads.
// Ranges that the scan reads differently (one that cannot be reached, one
// that is empty or wraps) and minimum lengths that make a probe longer
// than max_cut_min_length are left whole.
struct range_cut {
    bool cut;
    int64_t units;
    uint64_t bytes;
};

range_cut cut_range(const range_walk &walk, byte_range r)
{
    const int64_t width = settings.unit_width;
    const int64_t part_units = static_cast<int64_t>(walk.part_bytes) / width;
    const int64_t end = offset_add(r.start, r.length);
    const bool bounded = end != 0;
    range_cut cut = {false, 0, 0};
    if (r.start < 0 || r.start >= walk.file_size ||
        (bounded && (r.length <= 0 || r.start > INT64_MAX - r.length)))
        return cut;
    cut.units = (walk.file_size - r.start) / width;
    if (bounded && r.length / width < cut.units)
        cut.units = r.length / width;
    cut.bytes = static_cast<uint64_t>(cut.units) * static_cast<uint64_t>(width);
    cut.cut = walk.cuts && part_units > 0 && settings.min_length <= max_cut_min_length &&
              cut.units / part_units >= least_parts;
    return cut;
}

// Whether `at` lies in the stretch of data last found.
bool in_known_data(const range_walk &walk, int64_t at)
{
    return at >= walk.data.start && at - walk.data.start < walk.data.length;
}

// The data at or after `at`, up to the hole after it, as SEEK_DATA and
// SEEK_HOLE find it, or as last found when `at` lies in that stretch: its
// start is -1 when the file cannot tell, and its length 0 when no data is
// left before `end`. Parts that follow one another in a stretch find it
// once.
byte_range data_from(range_walk &walk, int64_t at, int64_t end)
{
    if (in_known_data(walk, at))
        return {at, walk.data.start + walk.data.length - at};
    const int64_t data = next_data(walk.holes_fd, at);
    const int64_t hole = data >= 0 && data < end ? next_hole(walk.holes_fd, data) : data;
    walk.data = {data >= 0 && hole < 0 ? -1 : data, hole > data ? hole - data : 0};
    return walk.data;
}

// The unit of the range being cut at which its data from unit `first` on
// reaches a part's worth: past the range's units when it never does, and a
// part's units on when the file cannot tell.
int64_t end_of_data(range_walk &walk, int64_t first)
{
    const int64_t width = settings.unit_width;
    const int64_t end = walk.cut.start + walk.cut_units * width;
    uint64_t needed = walk.part_bytes;
    for (int64_t at = walk.cut.start + first * width; at < end;) {
        const byte_range stretch = data_from(walk, at, end);
        const int64_t data = stretch.start;
        const int64_t hole = data + stretch.length;
        if (data < 0)
            return first + walk.part_units;
        if (stretch.length == 0)
            break;
        if (static_cast<uint64_t>(hole - data) >= needed) {
            const int64_t unit = (data + static_cast<int64_t>(needed) - walk.cut.start) / width;
            return unit > first ? unit : first + 1;
        }
        needed -= static_cast<uint64_t>(hole - data);
        at = hole;
    }
    return INT64_MAX;
}

// Where the part from unit `first` of the range being cut ends: a part's
// worth on, or INT64_MAX for the last part, which takes the rest of the
// range, wherever it ends, once less than another part's worth is left.
int64_t part_end(range_walk &walk, int64_t first)
{
    const int64_t end = walk.holes_fd >= 0 ? end_of_data(walk, first) : first + walk.part_units;
    return end > walk.cut_units - walk.part_units ? INT64_MAX : end;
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

// A part that begins in the stretch of data last found, as most do in a
// file with holes, is told where that stretch ends: its scan need not look
// for a hole before.
bool part_piece(range_walk &walk, walk_piece &piece)
{
    const int64_t first = walk.next_first;
    const bool in_data = in_known_data(walk, walk.cut.start + first * settings.unit_width);
    piece.data_until = in_data ? walk.data.start + walk.data.length : 0;
    const int64_t end = part_end(walk, first);
    piece.kind = PIECE_PART;
    piece.range = walk.cut;
    piece.part = {first, end};
    piece.first_part = first == 0;
    walk.next_first = end;
    walk.cutting = end != INT64_MAX;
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
    if (walk.cutting)
        return part_piece(walk, piece);
    byte_range r;
    while (next_range(walk, r)) {
        const range_cut cut = cut_range(walk, r);
        walk.bytes_met += cut.bytes;
        if (cut.cut) {
            walk.cut = r;
            walk.cut_units = cut.units;
            walk.part_units = static_cast<int64_t>(walk.part_bytes) / settings.unit_width;
            walk.next_first = 0;
            walk.cutting = true;
            return walk.batch_count > 0 ? batch_piece(walk, piece) : part_piece(walk, piece);
        }
        walk.batch[walk.batch_count++] = r;
        walk.batch_bytes += cut.bytes;
        if (walk.batch_count == max_job_ranges || walk.batch_bytes >= walk.part_bytes)
            return batch_piece(walk, piece);
    }
    return walk.batch_count > 0 && batch_piece(walk, piece);
}
