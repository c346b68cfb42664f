// SPDX-License-Identifier: BSD-2-Clause
// The window of input a scan reads, with one acceptance bit for each of its
// units, and the bytes read ahead for short ranges that lie together.
#ifndef GLEAN_WINDOW_H
#define GLEAN_WINDOW_H

#include <cstddef>
#include <cstdint>

#include "output.h"
#include "tuning.h"
#include "units.h"

// Where a scan reads. A positioned input is a regular file or a block
// device read with pread(2) at the offsets the scan asks for, by any number
// of tasks at once; otherwise the scan seeks the descriptor to the range's start and
// reads on from there, as it must for a pipe or a terminal.
struct scan_input {
    int fd;
    bool positioned;
    bool holes; // positioned, and its holes are looked for with SEEK_DATA
    // From where a scan starts to read up to this offset, the input was
    // found to hold data when the scan was planned: no hole is looked for
    // there. 0 when nothing is known.
    int64_t data_until;
};

struct byte_range {
    int64_t start;
    int64_t length;
};

// Bytes of a positioned input read with one read for several short ranges
// that lie close together, which their scans take in place of reads of
// their own: [start, start + length) of the input.
struct read_ahead {
    unsigned char *bytes; // as many as the window holds, up to read_ahead_bytes
    int64_t start;
    size_t length; // 0: none held
};

// What a scan owns: the window of input with its acceptance bits, the bytes read
// ahead for a list of ranges, and the output buffer it writes into.
struct scan_task {
    size_t block_size; // bytes asked of each read; the tests shrink it
    unsigned char *bytes;
    uint64_t *bits;
    read_ahead ahead;
    output_buffer *out;
};

// Returns false, with errno set, when the window cannot be allocated.
bool init_scan_task(scan_task &task, size_t block_size, output_buffer *out);
void free_scan_task(scan_task &task);

// A task whose output goes straight to standard output, in large pieces or
// line by line on a terminal. Returns false, with errno set and `out` empty,
// when its buffers cannot be had.
bool init_direct_task(scan_task &task, output_buffer &out, size_t block_size);
// Writes what the output holds, then frees the task and its output.
void free_direct_task(scan_task &task, output_buffer &out);

// The input as a window of whole units with one acceptance bit each. Unit
// indices count from the start of the range; a partial unit at the end of
// the window waits for the next read.
struct unit_window {
    int fd;
    bool positioned;
    bool holes;
    int64_t data_until;      // the input holds data from `position` to here
    const read_ahead *ahead; // bytes read ahead for this range, or null
    size_t width;
    size_t low_byte;
    unsigned char *bytes;
    uint64_t *bits;
    size_t capacity;
    size_t filled;
    int64_t first_unit; // the index of the window's first unit
    int64_t unit_count;
    int64_t position; // the input's offset after the bytes read, -1 if it cannot seek
    int error;
};

// An empty window over the task's buffers, whose first unit will be
// `first`, read from `position` of the input.
void prepare_window(unit_window &w, const scan_task &task, const scan_input &input, int64_t first,
                    int64_t position);
// Moves the window past its units and reads until at least one more whole
// unit is there or the input ends, in which case the window holds no unit
// (and `error` is set if a read failed). Only `want` bytes are asked for, so
// that a short range does not pull in a whole block.
void advance_window(unit_window &w, size_t want);
// A hole reads as zeros, and a zero unit is never accepted in any
// encoding. So where the window's units end at the start of a hole, the
// whole units of the hole are rejected, one after another, and need not be
// read: this moves the window past its units and past those, up to unit
// `limit`, and returns how many of the hole's it passed. A unit made of data
// and of the hole's zeros is read as any other. Where the input holds no
// hole, or SEEK_DATA finds none, it passes none.
int64_t pass_hole(unit_window &w, int64_t limit);

// Of the ranges, those from the first on that lie close together in
// order are read ahead into the task's block at once, when there are two
// or more; returns how many, or 0. A read that fails holds nothing, and the
// scans then meet the failure in reads of their own.
int read_ranges_ahead(scan_task &task, const scan_input &input, const byte_range *ranges,
                      int count);

// The bytes a probe of m units of `width` bytes reads past a range's end,
// or `room` when they do not fit in it.
inline uint64_t probe_bytes(int64_t m, uint64_t width, uint64_t room)
{
    return static_cast<uint64_t>(m) < room / width ? static_cast<uint64_t>(m) * width : room;
}

inline uint64_t low_bits(int64_t n)
{
    return n >= 64 ? ~0ULL : (1ULL << n) - 1;
}

inline int64_t first_clear_bit(uint64_t word)
{
    return word == ~0ULL ? 64 : __builtin_ctzll(~word);
}

// The first rejected unit among window units [from, to), or `to`.
inline int64_t first_rejected(const uint64_t *bits, int64_t from, int64_t to)
{
    while (from < to) {
        const unsigned bit = static_cast<unsigned>(from) & 63;
        const int64_t accepted = first_clear_bit(bits[from >> 6] >> bit);
        if (accepted < 64 - bit)
            return from + accepted < to ? from + accepted : to;
        from += 64 - bit;
    }
    return to;
}

// The low bytes of units [from, to), all inside the window, to the output.
inline void put_units(output_buffer &out, const unit_window &w, int64_t from, int64_t to)
{
    const unsigned char *p = w.bytes + static_cast<size_t>(from - w.first_unit) * w.width;
    size_t count = static_cast<size_t>(to - from);
    if (w.width == 1) {
        put_bytes(out, p, count);
        return;
    }
    while (count > 0) {
        if (out.length + 16 >= out.capacity)
            make_room(out);
        size_t n = out.capacity - 16 - out.length;
        if (n > count)
            n = count;
        gather_low_bytes(p, n, out.data + out.length);
        out.length += n;
        p += n * w.width;
        count -= n;
    }
}

#endif
