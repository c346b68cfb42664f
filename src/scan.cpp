// SPDX-License-Identifier: BSD-2-Clause
// The range scanner: finds the runs of at least min_length accepted units
// inside one byte range of the input and prints each on a line.
//
// The input is read in large blocks, each block is classified into one
// acceptance bit per unit, and the bits are walked a word at a time. The
// result is exactly that of reading the range one unit at a time, probing
// each candidate and extending each run: every decision below is that rule
// taken at the unit where it falls, and the input is read only when the rule
// needs a unit the buffer does not hold yet, so end of input and read errors
// are met where a unit-at-a-time reader would meet them.
//
// A candidate begins at the range's start and after every rejected unit,
// and nowhere else, whatever came before. That is what lets a range be cut
// into parts scanned apart: a part's first candidate is the first unit
// after a rejected one, at or after the part's start.
#include "scan.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "output.h"
#include "progress.h"
#include "runs.h"
#include "settings.h"
#include "test_hooks.h"
#include "units.h"

namespace {

// The input as a window of whole units with one acceptance bit each. Unit
// indices count from the start of the range; a partial unit at the end of
// the window waits for the next read.
struct unit_window {
    int fd;
    bool positioned;
    const read_ahead *ahead; // bytes read ahead for this range, or null
    size_t width;
    size_t low_byte;
    unsigned char *bytes;
    uint64_t *bits;
    bool plain; // lines without a prefix
    size_t capacity;
    size_t filled;
    int64_t first_unit; // the index of the window's first unit
    int64_t unit_count;
    int64_t position; // the input's offset after the bytes read, -1 if it cannot seek
    int error;
};

// Lines without a prefix, not on a terminal: the common case, which has the
// fast paths below.
bool plain_lines(const output_buffer &out)
{
    return !settings.print_file_name && !settings.show_offsets && !out.line_by_line;
}

void prepare_window(unit_window &w, const scan_task &task, const scan_input &input, int64_t first,
                    int64_t position)
{
    w.fd = input.fd;
    w.positioned = input.positioned;
    w.ahead = input.positioned && task.ahead.length > 0 ? &task.ahead : nullptr;
    w.width = static_cast<size_t>(settings.unit_width);
    w.low_byte = static_cast<size_t>(low_byte_index(settings.unit_encoding));
    w.bytes = task.bytes;
    w.bits = task.bits;
    w.plain = plain_lines(*task.out);
    w.capacity = task.block_size < 1 ? 1 : task.block_size;
    w.filled = 0;
    w.first_unit = first;
    w.unit_count = 0;
    w.position = position;
    w.error = 0;
}

// One read of at most `room` bytes at the window's position, from the
// bytes read ahead where they hold that position.
ssize_t read_input(const unit_window &w, unsigned char *to, size_t room)
{
    const int64_t bad_byte = test_hook_bad_byte();
    if (bad_byte >= 0 && w.position >= 0) {
        if (w.position >= bad_byte) {
            errno = EIO;
            return -1;
        }
        if (static_cast<uint64_t>(bad_byte - w.position) < room)
            room = static_cast<size_t>(bad_byte - w.position);
    }
    if (w.ahead != nullptr && w.position >= w.ahead->start &&
        static_cast<uint64_t>(w.position - w.ahead->start) < w.ahead->length) {
        const size_t at = static_cast<size_t>(w.position - w.ahead->start);
        const size_t n = w.ahead->length - at < room ? w.ahead->length - at : room;
        memcpy(to, w.ahead->bytes + at, n);
        return static_cast<ssize_t>(n);
    }
    if (w.positioned)
        return pread(w.fd, to, room, w.position);
    return read(w.fd, to, room);
}

// Moves the window past its units and reads until at least one more whole
// unit is there or the input ends, in which case the window holds no unit
// (and `error` is set if a read failed). Only `want` bytes are asked for, so that
// a short range does not pull in a whole block.
void advance_window(unit_window &w, size_t want)
{
    const size_t used = static_cast<size_t>(w.unit_count) * w.width;
    const size_t carry = w.filled - used;
    memmove(w.bytes, w.bytes + used, carry);
    w.first_unit += w.unit_count;
    w.unit_count = 0;
    w.filled = carry;
    if (want < w.width)
        want = w.width;
    while (w.filled < w.width) {
        size_t room = w.capacity + 4 - w.filled;
        if (room > want)
            room = want;
        // A read that would pass offset INT64_MAX fails with EINVAL where
        // the seek there succeeded (tmpfs, /proc): no file holds data
        // there, so the input ends.
        if (w.position >= 0 && static_cast<uint64_t>(INT64_MAX - w.position) < room)
            room = static_cast<size_t>(INT64_MAX - w.position);
        if (room == 0)
            return;
        const ssize_t n = read_input(w, w.bytes + w.filled, room);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            w.error = errno;
            return;
        }
        if (n == 0)
            return;
        w.filled += static_cast<size_t>(n);
        progress_add(static_cast<uint64_t>(n));
        if (w.position >= 0)
            w.position += n;
    }
    w.unit_count = static_cast<int64_t>(w.filled / w.width);
    classify_units(w.bytes, static_cast<size_t>(w.unit_count), w.bits);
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

uint64_t low_bits(int64_t n)
{
    return n >= 64 ? ~0ULL : (1ULL << n) - 1;
}

int64_t first_clear_bit(uint64_t word)
{
    return word == ~0ULL ? 64 : __builtin_ctzll(~word);
}

// The first rejected unit among window units [from, to), or `to`.
int64_t first_rejected(const uint64_t *bits, int64_t from, int64_t to)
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

// Where the prefix of a run comes from.
struct run_origin {
    const char *name;
    size_t name_length;
    int64_t start;
    int64_t width;
};

void put_run_prefix(output_buffer &out, const run_origin &origin, int64_t unit)
{
    const uint64_t bytes = static_cast<uint64_t>(unit) * static_cast<uint64_t>(origin.width);
    put_prefix(out, origin.name, origin.name_length,
               offset_add(origin.start, static_cast<int64_t>(bytes)));
}

// A run from its first unit to the unit that ends it, or to the end of the
// window, in which case its line is not finished yet. Kept out of line so
// that the loops calling it keep their state in registers.
__attribute__((noinline)) void put_run(output_buffer &out, const unit_window &w,
                                       const run_origin &origin, int64_t first, int64_t rejected)
{
    put_run_prefix(out, origin, first);
    put_units(out, w, first, rejected);
    if (rejected < w.first_unit + w.unit_count)
        end_line(out);
}

// Short runs of one-byte units that begin and end in the word at `index`,
// taken in pairs of a start and the rejected unit after at least m accepted
// ones (`ends_after` is run_starts shifted up by m), so that the only
// branch that depends on the data is the end of the loop. Anything else is
// left to the caller.
__attribute__((always_inline)) inline void
put_paired_short_runs(const unsigned char *bytes, int64_t units, int64_t index, uint64_t word,
                      uint64_t ends_after, int64_t skipped, uint64_t &starts, char *&out,
                      const char *out_limit, int64_t &pos)
{
    uint64_t ends = ~word & ends_after;
    if (skipped > 0)
        ends &= ~0ULL << skipped;
    while (ends != 0 && out <= out_limit) {
        const int64_t first = index * 64 + __builtin_ctzll(starts);
        const int64_t rejected = index * 64 + __builtin_ctzll(ends);
        const int64_t length = rejected - first;
        if (length > 32 || rejected >= units)
            break;
        memcpy(out, bytes + first, 16);
        memcpy(out + 16, bytes + first + 16, 16);
        out[length] = '\n';
        out += length + 1;
        pos = rejected + 1;
        starts &= starts - 1;
        ends &= ends - 1;
    }
}

// A run of at most 64 units and its newline, straight into the output
// (one-byte units 16 at a time, a little past the run's end).
__attribute__((always_inline)) inline void put_short_run(const unsigned char *bytes, int64_t width,
                                                         int64_t first, int64_t length, char *&out)
{
    if (width == 1) {
        for (int64_t done = 0; done < length; done += 16)
            memcpy(out + done, bytes + first + done, 16);
    } else {
        gather_low_bytes(bytes + first * width, static_cast<size_t>(length), out);
    }
    out[length] = '\n';
    out += length + 1;
}

// The window unit after the last rejected one at or after `pos`, or `pos`
// when there is none: where a stretch that reaches the window's end starts.
inline int64_t after_last_rejected(const uint64_t *bits, int64_t units, int64_t pos)
{
    const int64_t words = (units + 63) / 64;
    for (int64_t index = words - 1; index >= 0 && index >= pos >> 6; index--) {
        uint64_t rejects = ~bits[index] & low_bits(units - index * 64);
        if (index == pos >> 6)
            rejects &= ~0ULL << (pos & 63);
        if (rejects != 0)
            return index * 64 + 64 - __builtin_clzll(rejects);
    }
    return pos;
}

// The output side of a window's interior: the output position, kept in a
// local while short runs are copied straight into the buffer.
struct interior_output {
    output_buffer &output;
    char *out;
    char *out_limit;
};

// Anything that writes through `output` may move its buffer: the position
// is handed back before and taken up again after.
__attribute__((always_inline)) inline void hand_back(interior_output &o)
{
    o.output.length = static_cast<size_t>(o.out - o.output.data);
}

__attribute__((always_inline)) inline void take_up(interior_output &o)
{
    o.out = o.output.data + o.output.length;
    o.out_limit = o.output.data + o.output.capacity - output_slack;
}

// The run of window units [first, rejected) of a window's interior. Returns
// true when it reaches the end of the window, where its line is not
// finished yet.
template <bool Plain>
__attribute__((always_inline)) inline bool
put_interior_run(interior_output &o, const unit_window &w, const run_origin &origin, int64_t first,
                 int64_t rejected)
{
    const unsigned char *const bytes = w.bytes;
    const int64_t units = w.unit_count;
    const int64_t length = rejected - first;
    if (Plain && length <= 64 && rejected < units && o.out <= o.out_limit) {
        put_short_run(bytes, static_cast<int64_t>(w.width), first, length, o.out);
        return false;
    }
    hand_back(o);
    put_run(o.output, w, origin, w.first_unit + first, w.first_unit + rejected);
    if (rejected == units)
        return true;
    take_up(o);
    return false;
}

// The runs that begin in a word (`runs` from run_starts) at or after unit
// `skipped` of it. A run starts where the unit before it is rejected. At
// the start of a word that unit is in the word before; a stretch that
// began there either was printed already (and `skipped` lies past it) or
// is too short for its remainder to show up in run_starts.
__attribute__((always_inline)) inline uint64_t runs_beginning(uint64_t word, uint64_t runs,
                                                              int64_t skipped)
{
    const uint64_t starts = runs & ~(word << 1);
    return skipped > 0 ? starts & ~0ULL << skipped : starts;
}

// The words of a window's interior before its last, from a fresh
// candidate at `pos`, through emit_runs. Returns the fresh candidate at
// which the word-by-word loop goes on, or -1 when a run reaches the end of
// the window.
int64_t emit_interior_runs(interior_output &o, const unit_window &w, int64_t pos, int64_t m)
{
    const int64_t stop = (w.unit_count + 63) / 64 - 1;
    if (pos >> 6 >= stop)
        return pos;
    run_cursor c = {pos >> 6, ~0ULL << (pos & 63), 0, 0, o.out};
    for (;;) {
        emit_runs(w.bytes, w.bits, m, stop, o.output.data + o.output.capacity - emit_runs_reach, c);
        o.out = c.out;
        if (c.index == stop)
            break;
        hand_back(o);
        make_room(o.output);
        take_up(o);
        c.out = o.out;
    }
    const int64_t boundary = stop * 64;
    if (c.carry != 0) {
        // A run goes on into the last word, and ends as in put_run.
        const int64_t rejected = first_rejected(w.bits, boundary, w.unit_count);
        hand_back(o);
        put_units(o.output, w, w.first_unit + boundary, w.first_unit + rejected);
        if (rejected == w.unit_count)
            return -1;
        end_line(o.output);
        take_up(o);
        return rejected + 1;
    }
    if (c.top == 0)
        return boundary;
    // A stretch that goes on into the last word is shorter than m here
    // (else a run would), so it begins after a rejected unit of the word
    // before, or at `pos`.
    uint64_t rejects = ~w.bits[stop - 1];
    if (pos >> 6 == stop - 1)
        rejects |= low_bits(pos & 63);
    return boundary - __builtin_clzll(rejects);
}

// The part of a window that lies wholly inside the range, from a fresh
// candidate at `from` (one whose previous unit, if any, was rejected). There
// every stretch of at least m accepted units (m up to 64) is a run, printed
// whole, and every shorter stretch is dropped, so the stretches are found
// from the bits directly. Returns the unit at which the general scan goes
// on: the start of the stretch that reaches the end of the window, a fresh
// candidate again, or the end of the window with `extending` set when a
// printed run reaches it.
//
// `Plain` is the common case of lines without a prefix: the words before
// the last go to emit_runs, and a short run after them is copied straight
// into the output buffer (one-byte units 16 bytes at a time, a little past
// the run's end). `Fixed_m`, when not 0, is the minimum length
// known when compiling, which lets the default of 4 have its shifts
// unrolled.
template <bool Plain, int Fixed_m>
__attribute__((noinline)) int64_t scan_window_interior(output_buffer &output, const unit_window &w,
                                                       int64_t from, int64_t any_m,
                                                       const run_origin &origin, bool &extending)
{
    const int64_t m = Fixed_m != 0 ? Fixed_m : any_m;
    const uint64_t *const bits = w.bits;
    const int64_t units = w.unit_count;
    const int64_t words = (units + 63) / 64;
    interior_output o = {output, nullptr, nullptr};
    take_up(o);
    int64_t pos = from - w.first_unit;
    if (Plain) {
        pos = emit_interior_runs(o, w, pos, m);
        if (pos < 0) {
            extending = true;
            return w.first_unit + units;
        }
    }
    for (int64_t index = pos >> 6; index < words; index++) {
        const uint64_t word = bits[index];
        const uint64_t following = index + 1 < words ? bits[index + 1] : 0;
        const uint64_t runs = run_starts(word, following, m);
        const int64_t skipped = pos - index * 64;
        uint64_t starts = runs_beginning(word, runs, skipped);
        if (Plain && w.width == 1 && m < 64 && starts != 0)
            put_paired_short_runs(w.bytes, units, index, word, runs << m, skipped, starts, o.out,
                                  o.out_limit, pos);
        while (starts != 0) {
            const int64_t bit = __builtin_ctzll(starts);
            const int64_t first = index * 64 + bit;
            // The unit that ends the run, when it lies in this same word.
            const uint64_t rejects = bit + m < 64 ? ~word & (~0ULL << (bit + m)) : 0;
            const int64_t rejected = rejects != 0 ? index * 64 + __builtin_ctzll(rejects)
                                                  : first_rejected(bits, first + m, units);
            if (put_interior_run<Plain>(o, w, origin, first, rejected)) {
                extending = true;
                return w.first_unit + units;
            }
            pos = rejected + 1;
            if (rejects == 0) {
                index = (pos >> 6) - 1;
                break;
            }
            starts &= starts - 1;
        }
    }
    hand_back(o);
    return w.first_unit + after_last_rejected(bits, units, pos);
}

// The interior of a window for m above 64, from a fresh candidate at
// `from`: no run ends inside a word, so a word is judged by its first and
// last rejected units, with no branch but the one that finds a run. Returns
// the first unit of the first stretch of at least m units, which the
// general scan prints, or of the stretch that reaches the end of the
// window.
int64_t skip_short_stretches(const unit_window &w, int64_t from, int64_t m)
{
    const int64_t units = w.unit_count;
    const int64_t last = (units - 1) >> 6;
    int64_t start = from - w.first_unit;
    for (int64_t index = start >> 6; index <= last; index++) {
        // Units before the start count as rejected; those past the end of
        // the window as accepted, since they may be.
        const int64_t before = start - index * 64;
        uint64_t rejects = ~w.bits[index] & (before > 0 ? ~low_bits(before) : ~0ULL);
        if (index == last)
            rejects &= low_bits(units - index * 64);
        const int64_t first = rejects == 0 ? 64 : __builtin_ctzll(rejects);
        if (index * 64 + first - start >= m)
            break;
        start = rejects == 0 ? start : index * 64 + 64 - __builtin_clzll(rejects);
    }
    return w.first_unit + start;
}

// The state of one scan. In unit indices from the start of the range: a
// candidate may start only below `candidate_limit` (the part's end, or the
// units that begin before the range's end), it is printed only if it ends
// by `ends_limit` (the units that end by the range's end), and a run's
// extension reads only units below `starts_limit` (those that begin before
// the range's end). The probe itself looks past the end, as it does unit by
// unit.
//
// A run that goes on across the boundary between two parts, with at least
// m accepted units from the unit before the boundary on, is printed by both:
// the part before prints it up to the boundary, with no newline, and the
// part after prints the rest. Both tell so from the same units, probed from
// the unit before the boundary (`handing_off` in the part before,
// `continuing` in the part after), so that a long run is read and written
// once, by the parts it lies in, and not by the one it begins in alone.
struct range_scan {
    output_buffer &out;
    unit_window w;
    char *probe;
    int64_t m;
    int64_t starts_limit;
    int64_t ends_limit;
    int64_t candidate_limit;
    run_origin origin;
    int64_t next;      // the next unit to read
    int64_t candidate; // the first unit of the current candidate
    int64_t saved;     // its units kept in `probe` from earlier windows
    bool seeking;      // for the part's first candidate, after a rejected unit
    bool extending;    // inside a printed run that may go on
    bool interior_done;
    bool input_ended;
    int reads_past_part;
    int64_t handoff_at; // the part's end, when a run may go on there for the next part
    bool handing_off;   // probing from the unit before handoff_at, `probe` past it
    bool continuing;    // probing from the unit before the part, `probe` past it
};

// The units a probe from the unit before a boundary holds past it, from
// earlier windows.
void put_held_units(range_scan &s)
{
    if (s.saved > 1)
        put_bytes(s.out, s.probe + 1, static_cast<size_t>(s.saved - 1));
}

enum step { STEP_ON, STEP_DONE };

// The run has reached the part's end: the probe from the unit before, which
// is the run's, tells whether the next part prints the rest.
step begin_handoff(range_scan &s)
{
    s.extending = false;
    s.handing_off = true;
    s.candidate = s.next - 1;
    s.saved = 1;
    return STEP_ON;
}

// The run takes the units below the range's end up to the first rejected
// one, which is consumed and not written.
step extend_run(range_scan &s)
{
    if (s.next == s.handoff_at)
        return begin_handoff(s);
    const unit_window &w = s.w;
    const int64_t window_end = w.first_unit + w.unit_count;
    int64_t limit = window_end < s.starts_limit ? window_end : s.starts_limit;
    if (s.next < s.handoff_at && s.handoff_at < limit)
        limit = s.handoff_at;
    if (s.next < limit) {
        const int64_t rejected =
            w.first_unit + first_rejected(w.bits, s.next - w.first_unit, limit - w.first_unit);
        put_units(s.out, w, s.next, rejected);
        if (rejected < limit) {
            end_line(s.out);
            s.extending = false;
            if (rejected + 1 >= s.candidate_limit)
                return STEP_DONE;
            s.candidate = s.next = rejected + 1;
            s.saved = 0;
            return STEP_ON;
        }
        s.next = limit;
    }
    if (s.next == s.handoff_at)
        return begin_handoff(s);
    if (s.next >= s.starts_limit) {
        end_line(s.out);
        return STEP_DONE;
    }
    return STEP_ON;
}

// The bytes a probe of m units of `width` bytes reads past a range's end,
// or `room` when they do not fit in it.
uint64_t probe_bytes(int64_t m, uint64_t width, uint64_t room)
{
    return static_cast<uint64_t>(m) < room / width ? static_cast<uint64_t>(m) * width : room;
}

// The window is used up: keeps the candidate's units for the probe and
// reads on. A part before the range's last reads exactly up to its end
// while its candidates may still begin, so that its last window lies
// wholly inside it; beyond that, and in the last part, a bounded range is
// read a little past its end, where a probe may look.
step refill_window(range_scan &s)
{
    unit_window &w = s.w;
    if (!s.extending && !s.seeking) {
        for (int64_t u = s.candidate + s.saved; u < s.next; u++) {
            const size_t at = static_cast<size_t>(u - w.first_unit) * w.width + w.low_byte;
            s.probe[s.saved++] = static_cast<char>(w.bytes[at]);
        }
    }
    size_t want = w.capacity;
    if (s.next < s.candidate_limit && s.candidate_limit < s.starts_limit) {
        const uint64_t left = static_cast<uint64_t>(s.candidate_limit - s.next) * w.width;
        if (left < want)
            want = static_cast<size_t>(left);
    } else if (s.candidate_limit < s.starts_limit) {
        // Past its end a part reads only to finish its last run or probe,
        // which the part after it reads too: a little at first, then more
        // for a run that goes on.
        const size_t past =
            past_part_read << (s.reads_past_part < past_part_doublings ? s.reads_past_part
                                                                       : past_part_doublings);
        s.reads_past_part++;
        if (past < want)
            want = past;
    } else if (s.starts_limit != INT64_MAX) {
        // Past the end of the range only a probe reads, and no further
        // than its m units: a page more for each of the many short
        // sections of an object would cost more than all of them.
        const uint64_t left =
            s.next < s.starts_limit ? static_cast<uint64_t>(s.starts_limit - s.next) * w.width : 0;
        const uint64_t probe = probe_bytes(s.m, w.width, want);
        if (left + probe < want)
            want = static_cast<size_t>(left + probe);
    }
    advance_window(w, want);
    s.interior_done = false;
    if (w.unit_count == 0) {
        // A run across a boundary whose input ends in the probe ends here.
        if (s.handing_off || s.continuing)
            put_held_units(s);
        if (s.extending || s.handing_off || s.continuing)
            end_line(s.out);
        s.input_ended = true;
        return STEP_DONE;
    }
    return STEP_ON;
}

// A part that does not begin the range, and that no run may cross into,
// begins its first candidate after the first rejected unit from the unit
// before it on; a run that goes on into the part belongs to the part
// before.
step seek_first_candidate(range_scan &s)
{
    const unit_window &w = s.w;
    const int64_t window_end = w.first_unit + w.unit_count;
    if (s.next == window_end)
        return refill_window(s);
    const int64_t limit = window_end < s.candidate_limit ? window_end : s.candidate_limit;
    const int64_t rejected =
        w.first_unit + first_rejected(w.bits, s.next - w.first_unit, limit - w.first_unit);
    if (rejected < limit) {
        s.seeking = false;
        s.candidate = s.next = rejected + 1;
        s.saved = 0;
        return s.candidate >= s.candidate_limit ? STEP_DONE : STEP_ON;
    }
    s.next = limit;
    return s.next >= s.candidate_limit ? STEP_DONE : STEP_ON;
}

// The window lies wholly before the part's end and the range's end, and a
// fresh candidate stands at its next unit.
bool interior_applies(const range_scan &s)
{
    const int64_t window_end = s.w.first_unit + s.w.unit_count;
    return !s.interior_done && !s.continuing && s.candidate == s.next &&
           window_end <= s.candidate_limit && window_end <= s.ends_limit;
}

step scan_interior(range_scan &s)
{
    s.interior_done = true;
    const bool plain = s.w.plain;
    output_buffer &out = s.out;
    const unit_window &w = s.w;
    int64_t next;
    if (s.m > 64)
        next = skip_short_stretches(w, s.next, s.m);
    else if (plain && s.m == 4)
        next = scan_window_interior<true, 4>(out, w, s.next, s.m, s.origin, s.extending);
    else if (plain)
        next = scan_window_interior<true, 0>(out, w, s.next, s.m, s.origin, s.extending);
    else
        next = scan_window_interior<false, 0>(out, w, s.next, s.m, s.origin, s.extending);
    s.candidate = s.next = next;
    s.saved = 0;
    return !s.extending && s.candidate >= s.candidate_limit ? STEP_DONE : STEP_ON;
}

// The probe from the unit before the part's end met a rejected unit: the run
// ends there, and this part prints it to its end.
step end_handoff(range_scan &s)
{
    put_held_units(s);
    s.handing_off = false;
    s.handoff_at = INT64_MAX;
    s.next = s.candidate + s.saved;
    s.extending = true;
    return STEP_ON;
}

// The probe found a run at `found`, its candidate: its prefix and the units
// the probe holds go out, but for a run that goes on from the part before,
// which has neither its prefix nor the unit before the part here, and
// none from the part's end on, which the probe goes on to hold across it.
step begin_run(range_scan &s, int64_t found)
{
    int64_t from = found;
    if (s.continuing) {
        s.continuing = false;
        from++;
    } else {
        put_run_prefix(s.out, s.origin, found);
    }
    const int64_t held_end = found + s.saved;
    const int64_t printed_end = held_end < s.handoff_at ? held_end : s.handoff_at;
    if (printed_end > from)
        put_bytes(s.out, s.probe + (from - found), static_cast<size_t>(printed_end - from));
    if (held_end > s.handoff_at) {
        const int64_t first = s.handoff_at - 1;
        memmove(s.probe, s.probe + (first - found), static_cast<size_t>(held_end - first));
        s.candidate = first;
        s.saved = held_end - first;
        s.handing_off = true;
        return STEP_ON;
    }
    s.next = held_end > from ? held_end : from;
    s.extending = true;
    return STEP_ON;
}

// Probe: the word holding `next`, from `next` on. Either the candidate
// reaches its m accepted units, and is a run if it ends by the end of the
// range (otherwise the range is done), or the first candidate after the
// rejected units of the word is found, or the word is used up.
step probe_word(range_scan &s)
{
    const unit_window &w = s.w;
    const int64_t m = s.m;
    const int64_t at = s.next - w.first_unit;
    const int bit = static_cast<int>(at & 63);
    const int64_t word_start = at - bit;
    const int64_t in_word = w.unit_count - word_start < 64 ? w.unit_count - word_start : 64;
    const int64_t valid = in_word - bit;
    const uint64_t word = w.bits[at >> 6] >> bit;
    const int64_t lead = first_clear_bit(word);
    int64_t found;
    if (s.next - s.candidate + lead >= m) {
        // Across the part's end, the next part prints the rest of the line.
        if (s.handing_off)
            return STEP_DONE;
        found = s.candidate;
    } else if (lead >= valid) {
        s.next += valid;
        return STEP_ON;
    } else {
        if (s.handing_off)
            return end_handoff(s);
        s.continuing = false;
        const int64_t rejected = s.next + lead;
        if (rejected + 1 >= s.candidate_limit)
            return STEP_DONE;
        // Here lead < valid <= 64, so the shift is defined.
        const uint64_t rest =
            word >> lead >> 1; // NOLINT(clang-analyzer-core.UndefinedBinaryOperatorResult)
        const int64_t rest_valid = valid - lead - 1;
        const int64_t base = rejected + 1;
        const uint64_t starts = m <= rest_valid ? run_starts(rest, 0, m) : 0;
        if (starts == 0) {
            const uint64_t rejects = ~rest & low_bits(rest_valid);
            s.candidate = rejects == 0 ? base : base + 64 - __builtin_clzll(rejects);
            s.saved = 0;
            if (s.candidate >= s.candidate_limit)
                return STEP_DONE;
            s.next = base + rest_valid;
            return STEP_ON;
        }
        found = base + __builtin_ctzll(starts);
        if (found >= s.candidate_limit)
            return STEP_DONE;
        s.candidate = found;
        s.saved = 0;
    }
    if (m > s.ends_limit - found)
        return STEP_DONE;
    return begin_run(s, found);
}

void scan_units(range_scan &s)
{
    for (;;) {
        step result;
        if (s.seeking) {
            result = seek_first_candidate(s);
        } else {
            if (s.extending && extend_run(s) == STEP_DONE)
                return;
            if (s.next == s.w.first_unit + s.w.unit_count)
                result = refill_window(s);
            else if (interior_applies(s))
                result = scan_interior(s);
            else
                result = probe_word(s);
        }
        if (result == STEP_DONE)
            return;
    }
}

// Whether runs may cross the part's start and its end (see range_scan):
// where m units from the unit before the boundary end by the range's end.
void plan_boundaries(range_scan &s, range_part part)
{
    const bool crosses_start = part.first_unit > 0 && s.m <= s.ends_limit - (part.first_unit - 1);
    s.continuing = crosses_start;
    s.seeking = part.first_unit > 0 && !crosses_start;
    if (part.end_unit < s.starts_limit && s.m <= s.ends_limit - (part.end_unit - 1))
        s.handoff_at = part.end_unit;
}

// Where the scan of a range starts to read, and whether it can: on an input
// that cannot seek (a pipe) reading goes on from where it stands, and
// offsets are still counted from the range's start. On one that can, a
// start it cannot reach makes the range empty: reading on from where the
// input stood would print runs under offsets they do not have.
bool reach_start(const scan_input &input, int64_t offset, int64_t &position)
{
    if (input.positioned) {
        position = offset;
        return offset >= 0;
    }
    position = lseek(input.fd, offset, SEEK_SET);
    return position >= 0 || lseek(input.fd, 0, SEEK_CUR) < 0;
}

// The limits of the range in units, as range_scan describes them.
void range_limits(range_scan &s, int64_t start, int64_t length, int64_t end)
{
    const int64_t width = settings.unit_width;
    s.starts_limit = INT64_MAX;
    s.ends_limit = INT64_MAX;
    if (end != 0) {
        if (start > INT64_MAX - length) {
            // The end wrapped below the start: the first probe is read and
            // nothing is printed.
            s.starts_limit = 0;
            s.ends_limit = -1;
        } else {
            s.ends_limit = length / width;
            s.starts_limit = s.ends_limit + (length % width != 0);
        }
    }
}

} // namespace

static size_t window_capacity(size_t block_size)
{
    return block_size < 64 ? 64 : block_size;
}

// The bytes read ahead for short ranges.
static size_t ahead_capacity(size_t block_size)
{
    const size_t capacity = window_capacity(block_size);
    return capacity < read_ahead_bytes ? capacity : read_ahead_bytes;
}

bool init_scan_task(scan_task &task, size_t block_size, output_buffer *out)
{
    const size_t capacity = window_capacity(block_size);
    task.block_size = block_size;
    task.out = out;
    // The slack lets runs be copied and gathered 16 units at a time.
    task.bytes = test_hook_refuses(REQUEST_ALLOCATION)
                     ? nullptr
                     : static_cast<unsigned char *>(calloc(capacity + 4 + 64, 1));
    task.bits = static_cast<uint64_t *>(malloc((capacity / 64 + 2) * sizeof(uint64_t)));
    task.ahead = {static_cast<unsigned char *>(malloc(ahead_capacity(block_size))), 0, 0};
    if (task.bytes == nullptr || task.bits == nullptr || task.ahead.bytes == nullptr) {
        free_scan_task(task);
        errno = ENOMEM;
        return false;
    }
    return true;
}

void free_scan_task(scan_task &task)
{
    free(task.bytes);
    free(task.bits);
    free(task.ahead.bytes);
    task.ahead = {nullptr, 0, 0};
    task.bytes = nullptr;
    task.bits = nullptr;
}

// The probe of a scan, of `size` bytes. No object is larger than
// PTRDIFF_MAX: a larger size is refused here rather than handed to the
// allocator. Ahead of its turn the memory may be short only while the
// threads before it hold theirs: at its turn the probe is asked for again,
// and only a failure then, the one-thread path's, is reported. Null when
// it cannot be had, and then `unwanted` tells that the output turned out
// void while it waited.
static char *allocate_probe(output_buffer &out, uint64_t size, bool &unwanted)
{
    char *probe = nullptr;
    if (size > PTRDIFF_MAX)
        errno = ENOMEM;
    else if (!test_hook_refuses(REQUEST_ALLOCATION))
        probe = static_cast<char *>(calloc(static_cast<size_t>(size), 1));
    if (probe == nullptr && size <= PTRDIFF_MAX && !output_may_write(out)) {
        if (!output_take_turn(out)) {
            unwanted = true;
            return nullptr;
        }
        if (!test_hook_refuses(REQUEST_ALLOCATION))
            probe = static_cast<char *>(calloc(static_cast<size_t>(size), 1));
    }
    if (probe == nullptr)
        output_allocation_failure(out, errno);
    return probe;
}

// A range whose end (start + length, wrapping) is 0 has no end and is read
// to the end of input: standard input is scanned as start 0, length 0.
scan_result scan_range_part(scan_task &task, const scan_input &input, const char *name,
                            int64_t start, int64_t length, range_part part)
{
    output_buffer &out = *task.out;
    const int64_t m = settings.min_length;
    bool unwanted = false;
    char *probe = allocate_probe(out, static_cast<uint64_t>(m) + 1, unwanted);
    if (probe == nullptr)
        return {unwanted ? STATUS_OK : STATUS_FAILED, false, -1};
    const int reading = progress_scan_began(name);

    range_scan s = {out,       {},    probe, m,
                    0,         0,     0,     {name, strlen(name), start, settings.unit_width},
                    0,         0,     0,     false,
                    false,     false, false, 0,
                    INT64_MAX, false, false};
    const int64_t end = offset_add(start, length);
    const int64_t first_read = part.first_unit > 0 ? part.first_unit - 1 : 0;
    int64_t position;
    const bool reachable =
        reach_start(input, offset_add(start, first_read * settings.unit_width), position);
    s.w.position = reachable ? position : -1;
    hold_unit_classes();
    if (reachable && !(end != 0 && length <= 0)) {
        range_limits(s, start, length, end);
        s.candidate_limit = part.end_unit < s.starts_limit ? part.end_unit : s.starts_limit;
        if (part.first_unit < s.candidate_limit) {
            prepare_window(s.w, task, input, first_read, position);
            s.next = s.candidate = first_read;
            plan_boundaries(s, part);
            scan_units(s);
        }
    }
    release_unit_classes();
    free(probe);
    progress_scan_ended(reading);

    if (s.w.error != 0) {
        output_warning(out, "'%s': %s", name, strerror(s.w.error));
        return {STATUS_FAILED, true, s.w.position};
    }
    return {STATUS_OK, s.input_ended, s.w.position};
}

int scan_range(scan_task &task, const scan_input &input, const char *name, int64_t start,
               int64_t length)
{
    return scan_range_part(task, input, name, start, length, whole_range).status;
}

// Of the ranges, how many from the first on lie close together in order,
// each bounded and within one block of the first's start with the bytes a
// probe may read past its end; and the bytes that block takes. None when
// fewer than two do: a range alone reads what it needs itself.
static size_t span_of(const scan_task &task, const byte_range *ranges, int count, int &taken)
{
    const uint64_t capacity = ahead_capacity(task.block_size);
    const uint64_t width = static_cast<uint64_t>(settings.unit_width);
    const uint64_t probe = probe_bytes(settings.min_length, width, capacity);
    const int64_t first = ranges[0].start;
    int64_t end = first;
    taken = 0;
    for (; taken < count; taken++) {
        const byte_range &r = ranges[taken];
        if (first < 0 || r.start < first || r.length <= 0 || r.start > INT64_MAX - r.length ||
            r.start - end > read_ahead_gap ||
            static_cast<uint64_t>(r.start - first) + static_cast<uint64_t>(r.length) > capacity)
            break;
        if (r.start + r.length > end)
            end = r.start + r.length;
    }
    if (taken < 2)
        return 0;
    const uint64_t size = static_cast<uint64_t>(end - first) + probe;
    return static_cast<size_t>(size < capacity ? size : capacity);
}

// Reads `size` bytes from `start` ahead, as far as the input holds them. A
// read that fails leaves none held, and one cut short by a failure holds
// what it read: the scans then meet the failure in reads of their own,
// where the one-thread scan meets it (and a bad byte of the tests, before
// they look at the bytes held).
static void read_ahead_at(scan_task &task, const scan_input &input, int64_t start, size_t size)
{
    read_ahead &a = task.ahead;
    a.start = start;
    a.length = 0;
    const ssize_t n = pread(input.fd, a.bytes, size, start);
    if (n > 0)
        a.length = static_cast<size_t>(n);
}

scan_result scan_range_list(scan_task &task, const scan_input &input, const char *name,
                            const byte_range *ranges, int count)
{
    scan_result all = {STATUS_OK, false, INT64_MAX};
    int ahead_until = 0;
    for (int i = 0; i < count; i++) {
        if (i >= ahead_until && input.positioned) {
            task.ahead.length = 0;
            int taken;
            const size_t size = span_of(task, ranges + i, count - i, taken);
            if (size > 0) {
                read_ahead_at(task, input, ranges[i].start, size);
                ahead_until = i + taken;
            }
        }
        const byte_range &r = ranges[i];
        const scan_result result =
            scan_range_part(task, input, name, r.start, r.length, whole_range);
        if (result.status != STATUS_OK)
            all.status = STATUS_FAILED;
        if (result.input_ended && result.position >= 0 && result.position < all.position) {
            all.input_ended = true;
            all.position = result.position;
        }
    }
    task.ahead.length = 0;
    return all;
}

bool init_direct_task(scan_task &task, output_buffer &out, size_t block_size)
{
    if (init_direct_output(out) && init_scan_task(task, block_size, &out))
        return true;
    const int error = errno;
    free_direct_output(out);
    errno = error;
    return false;
}

void free_direct_task(scan_task &task, output_buffer &out)
{
    flush_output(out);
    free_scan_task(task);
    free_direct_output(out);
}

int scan_stdin_range(const char *name, int64_t start, int64_t length, size_t block_size)
{
    output_buffer out;
    scan_task task;
    if (!init_direct_task(task, out, block_size)) {
        output_allocation_failure(out, errno);
        return STATUS_FAILED;
    }
    const scan_input input = {fileno(stdin), false};
    const int status = scan_range(task, input, name, start, length);
    free_direct_task(task, out);
    return status;
}
