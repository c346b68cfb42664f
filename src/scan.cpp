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
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "interior.h"
#include "output.h"
#include "progress.h"
#include "runs.h"
#include "settings.h"
#include "test_hooks.h"
#include "units.h"
#include "window.h"

namespace {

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
// the unit before the boundary (PHASE_HANDING_OFF in the part before,
// PHASE_CONTINUING in the part after), so that a long run is read and
// written once, by the parts it lies in, and not by the one it begins in
// alone.
enum scan_phase {
    PHASE_SEEKING,     // for the part's first candidate, after a rejected unit
    PHASE_PROBING,     // probing the candidate that begins at `candidate`
    PHASE_EXTENDING,   // inside a printed run that may go on
    PHASE_HANDING_OFF, // probing from the unit before handoff_at, `probe` past it
    PHASE_CONTINUING,  // probing from the unit before the part, `probe` past it
};

struct range_scan {
    output_buffer *out;
    unit_window w;
    char *probe;
    int64_t m;
    bool plain; // lines without a prefix, not on a terminal
    int64_t starts_limit;
    int64_t ends_limit;
    int64_t candidate_limit;
    run_origin origin;
    scan_phase phase;
    int64_t next;       // the next unit to read
    int64_t candidate;  // the first unit of the current candidate
    int64_t saved;      // its units kept in `probe` from earlier windows
    int64_t handoff_at; // the part's end, when a run may go on there for the next part
    int reads_past_part;
    bool interior_done; // the window's interior has been scanned
    bool input_ended;
};

// The units a probe from the unit before a boundary holds past it, from
// earlier windows.
void put_held_units(range_scan &s)
{
    if (s.saved > 1)
        put_bytes(*s.out, s.probe + 1, static_cast<size_t>(s.saved - 1));
}

enum step { STEP_ON, STEP_DONE };

// The run has reached the part's end: the probe from the unit before, which
// is the run's, tells whether the next part prints the rest.
step begin_handoff(range_scan &s)
{
    s.phase = PHASE_HANDING_OFF;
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
        put_units(*s.out, w, s.next, rejected);
        if (rejected < limit) {
            end_line(*s.out);
            s.phase = PHASE_PROBING;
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
        end_line(*s.out);
        return STEP_DONE;
    }
    return STEP_ON;
}

// The window is used up: keeps the candidate's units for the probe and
// reads on. A part before the range's last reads exactly up to its end
// while its candidates may still begin, so that its last window lies
// wholly inside it; beyond that, and in the last part, a bounded range is
// read a little past its end, where a probe may look.
step refill_window(range_scan &s)
{
    unit_window &w = s.w;
    if (s.phase != PHASE_EXTENDING && s.phase != PHASE_SEEKING) {
        for (int64_t u = s.candidate + s.saved; u < s.next; u++) {
            const size_t at = static_cast<size_t>(u - w.first_unit) * w.width + w.low_byte;
            s.probe[s.saved++] = static_cast<char>(w.bytes[at]);
        }
    }
    // A fresh candidate where a hole begins: each of the hole's units is
    // rejected, and leaves a fresh candidate after it.
    if (s.phase == PHASE_PROBING && s.candidate == s.next && pass_hole(w, s.candidate_limit) > 0) {
        s.candidate = s.next = w.first_unit;
        if (s.next >= s.candidate_limit)
            return STEP_DONE;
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
        const size_t past = past_part_read
                            << (s.reads_past_part < past_part_doublings ? s.reads_past_part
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
        const bool across = s.phase == PHASE_HANDING_OFF || s.phase == PHASE_CONTINUING;
        if (across)
            put_held_units(s);
        if (across || s.phase == PHASE_EXTENDING)
            end_line(*s.out);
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
        s.phase = PHASE_PROBING;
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
    return !s.interior_done && s.phase == PHASE_PROBING && s.candidate == s.next &&
           window_end <= s.candidate_limit && window_end <= s.ends_limit;
}

step scan_interior(range_scan &s)
{
    s.interior_done = true;
    bool extending = false;
    s.candidate = s.next =
        scan_window_interior(*s.out, s.w, s.next, s.m, s.plain, s.origin, extending);
    s.saved = 0;
    if (extending) {
        s.phase = PHASE_EXTENDING;
        return STEP_ON;
    }
    return s.candidate >= s.candidate_limit ? STEP_DONE : STEP_ON;
}

// The probe from the unit before the part's end met a rejected unit: the run
// ends there, and this part prints it to its end.
step end_handoff(range_scan &s)
{
    put_held_units(s);
    s.handoff_at = INT64_MAX;
    s.next = s.candidate + s.saved;
    s.phase = PHASE_EXTENDING;
    return STEP_ON;
}

// The probe found a run at `found`, its candidate: its prefix and the units
// the probe holds go out, but for a run that goes on from the part before,
// which has neither its prefix nor the unit before the part here, and
// none from the part's end on, which the probe goes on to hold across it.
step begin_run(range_scan &s, int64_t found)
{
    int64_t from = found;
    if (s.phase == PHASE_CONTINUING) {
        from++;
    } else {
        put_run_prefix(*s.out, s.origin, found);
    }
    const int64_t held_end = found + s.saved;
    const int64_t printed_end = held_end < s.handoff_at ? held_end : s.handoff_at;
    if (printed_end > from)
        put_bytes(*s.out, s.probe + (from - found), static_cast<size_t>(printed_end - from));
    if (held_end > s.handoff_at) {
        const int64_t first = s.handoff_at - 1;
        memmove(s.probe, s.probe + (first - found), static_cast<size_t>(held_end - first));
        s.candidate = first;
        s.saved = held_end - first;
        s.phase = PHASE_HANDING_OFF;
        return STEP_ON;
    }
    s.next = held_end > from ? held_end : from;
    s.phase = PHASE_EXTENDING;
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
        if (s.phase == PHASE_HANDING_OFF)
            return STEP_DONE;
        found = s.candidate;
    } else if (lead >= valid) {
        s.next += valid;
        return STEP_ON;
    } else {
        if (s.phase == PHASE_HANDING_OFF)
            return end_handoff(s);
        s.phase = PHASE_PROBING;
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
        if (s.phase == PHASE_SEEKING) {
            result = seek_first_candidate(s);
        } else {
            if (s.phase == PHASE_EXTENDING && extend_run(s) == STEP_DONE)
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
    if (crosses_start)
        s.phase = PHASE_CONTINUING;
    else if (part.first_unit > 0)
        s.phase = PHASE_SEEKING;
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

// A scan of the range from `start` that has not begun.
void start_range_scan(range_scan &s, output_buffer &out, char *probe, const char *name,
                      int64_t start)
{
    s = range_scan{};
    s.out = &out;
    s.probe = probe;
    s.m = settings.min_length;
    s.plain = !settings.print_file_name && !settings.show_offsets && !out.line_by_line;
    s.origin = {name, strlen(name), start, settings.unit_width};
    s.phase = PHASE_PROBING;
    s.handoff_at = INT64_MAX;
}

} // namespace

// The probe of a scan, of `size` bytes. No object is larger than
// PTRDIFF_MAX: a larger size is refused here rather than handed to the
// allocator. Ahead of its turn the memory may be short only while the
// threads before it hold theirs: a probe that cannot be had there is left
// to the turn (`needs_turn`), and only a failure at the turn, the
// one-thread path's, is reported.
static char *allocate_probe(output_buffer &out, uint64_t size, bool ahead, bool &needs_turn)
{
    char *probe = nullptr;
    if (size > PTRDIFF_MAX)
        errno = ENOMEM;
    else if (!test_hook_refuses(REQUEST_ALLOCATION))
        probe = static_cast<char *>(calloc(static_cast<size_t>(size), 1));
    if (probe == nullptr && size <= PTRDIFF_MAX && ahead) {
        needs_turn = true;
        return nullptr;
    }
    if (probe == nullptr)
        output_allocation_failure(out, errno);
    return probe;
}

// A range whose end (start + length, wrapping) is 0 has no end and is read
// to the end of input: standard input is scanned as start 0, length 0.
scan_result scan_range_part(scan_task &task, const scan_input &input, const char *name,
                            int64_t start, int64_t length, range_part part, bool ahead)
{
    output_buffer &out = *task.out;
    bool needs_turn = false;
    char *probe =
        allocate_probe(out, static_cast<uint64_t>(settings.min_length) + 1, ahead, needs_turn);
    if (probe == nullptr)
        return {needs_turn ? STATUS_OK : STATUS_FAILED, false, -1, needs_turn};
    const int reading = progress_scan_began(name);

    range_scan s;
    start_range_scan(s, out, probe, name, start);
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
        return {STATUS_FAILED, true, s.w.position, false};
    }
    return {STATUS_OK, s.input_ended, s.w.position, false};
}

int scan_range(scan_task &task, const scan_input &input, const char *name, int64_t start,
               int64_t length)
{
    return scan_range_part(task, input, name, start, length, whole_range, false).status;
}

scan_result scan_range_list(scan_task &task, const scan_input &input, const char *name,
                            const byte_range *ranges, int count, bool ahead, int &scanned)
{
    scan_result all = {STATUS_OK, false, INT64_MAX, false};
    int ahead_until = 0;
    for (scanned = 0; scanned < count; scanned++) {
        const int i = scanned;
        if (i >= ahead_until && input.positioned) {
            const int taken = read_ranges_ahead(task, input, ranges + i, count - i);
            if (taken > 0)
                ahead_until = i + taken;
        }
        const byte_range &r = ranges[i];
        const scan_result result =
            scan_range_part(task, input, name, r.start, r.length, whole_range, ahead);
        if (result.needs_turn) {
            all.needs_turn = true;
            break;
        }
        add_scan_result(all, result);
    }
    task.ahead.length = 0;
    return all;
}
