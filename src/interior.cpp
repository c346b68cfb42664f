// SPDX-License-Identifier: BSD-2-Clause
// The fast paths through a window's interior, the units that lie wholly
// inside the range and the part, from a fresh candidate on: there every
// stretch of at least m accepted units is a run, printed whole, and every
// shorter one is dropped, so the stretches are found from the acceptance
// bits directly. Each path prints exactly what the probe and extension of
// scan.cpp print for the same units.
#include "interior.h"

#include <cstring>

#include "runs.h"
#include "settings.h"

namespace {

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

// The interior for m up to 64, as scan_window_interior describes it.
// `Plain` is the common case of lines without a prefix: the words before
// the last go to emit_runs, and a short run after them is copied straight
// into the output buffer (one-byte units 16 bytes at a time, a little past
// the run's end). `Fixed_m`, when not 0, is the minimum length known when
// compiling, which lets the default of 4 have its shifts unrolled.
template <bool Plain, int Fixed_m>
__attribute__((noinline)) int64_t interior_runs(output_buffer &output, const unit_window &w,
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

} // namespace

int64_t scan_window_interior(output_buffer &out, const unit_window &w, int64_t from, int64_t m,
                             bool plain, const run_origin &origin, bool &extending)
{
    if (m > 64)
        return skip_short_stretches(w, from, m);
    if (plain && m == 4)
        return interior_runs<true, 4>(out, w, from, m, origin, extending);
    if (plain)
        return interior_runs<true, 0>(out, w, from, m, origin, extending);
    return interior_runs<false, 0>(out, w, from, m, origin, extending);
}
