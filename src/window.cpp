// SPDX-License-Identifier: BSD-2-Clause
// The window of input a scan reads, and the bytes read ahead for short
// ranges. The window is refilled only when the scan needs a unit it does
// not hold yet, so end of input and read errors are met where a reader of
// one unit at a time would meet them.
#include "window.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "extent.h"
#include "progress.h"
#include "settings.h"
#include "test_hooks.h"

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

void prepare_window(unit_window &w, const scan_task &task, const scan_input &input, int64_t first,
                    int64_t position)
{
    w.fd = input.fd;
    w.positioned = input.positioned;
    w.holes = input.positioned && input.holes;
    w.data_until = input.data_until > position ? input.data_until : position;
    w.ahead = input.positioned && task.ahead.length > 0 ? &task.ahead : nullptr;
    w.width = static_cast<size_t>(settings.unit_width);
    w.low_byte = static_cast<size_t>(low_byte_index(settings.unit_encoding));
    w.bytes = task.bytes;
    w.bits = task.bits;
    w.capacity = task.block_size < 1 ? 1 : task.block_size;
    w.filled = 0;
    w.first_unit = first;
    w.unit_count = 0;
    w.position = position;
    w.error = 0;
}

// One read of at most `room` bytes at the window's position, from the
// bytes read ahead where they hold that position.
static ssize_t read_input(const unit_window &w, unsigned char *to, size_t room)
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

int64_t pass_hole(unit_window &w, int64_t limit)
{
    const int64_t next = w.first_unit + w.unit_count;
    const bool whole_units = w.filled == static_cast<size_t>(w.unit_count) * w.width;
    if (!w.holes || !whole_units || w.position < w.data_until || next >= limit ||
        (w.ahead != nullptr && w.position >= w.ahead->start &&
         static_cast<uint64_t>(w.position - w.ahead->start) < w.ahead->length))
        return 0;
    const int64_t data = next_data(w.fd, w.position);
    if (data < 0) {
        w.holes = false;
        return 0;
    }
    if (data == w.position) {
        w.data_until = next_hole(w.fd, data);
        w.holes = w.data_until > data;
        return 0;
    }
    int64_t units = (data - w.position) / static_cast<int64_t>(w.width);
    if (units > limit - next)
        units = limit - next;
    if (units == 0)
        return 0;
    w.first_unit = next + units;
    w.unit_count = 0;
    w.filled = 0;
    w.position += units * static_cast<int64_t>(w.width);
    w.data_until = w.position;
    progress_add(static_cast<uint64_t>(units) * w.width);
    return units;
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

int read_ranges_ahead(scan_task &task, const scan_input &input, const byte_range *ranges, int count)
{
    task.ahead.length = 0;
    int taken;
    const size_t size = span_of(task, ranges, count, taken);
    if (size == 0)
        return 0;
    read_ahead_at(task, input, ranges[0].start, size);
    return taken;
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
