// SPDX-License-Identifier: BSD-2-Clause
// Output lines and their buffer. Output is written with write(2): through
// a task's buffer, in large pieces, and line by line on a terminal.
#include "output.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <err.h>
#include <unistd.h>

#include "progress.h"
#include "settings.h"
#include "sink.h"
#include "test_hooks.h"
#include "tuning.h"
#include "write.h"

bool init_direct_output(output_buffer &out)
{
    out = {test_hook_refuses(REQUEST_ALLOCATION) ? nullptr
                                                 : static_cast<char *>(malloc(direct_output_bytes)),
           0,
           direct_output_bytes,
           isatty(STDOUT_FILENO) == 1,
           nullptr,
           nullptr,
           0};
    if (out.data != nullptr)
        return true;
    out = {nullptr, 0, 0, false, nullptr, nullptr, 0};
    errno = ENOMEM;
    return false;
}

void free_direct_output(output_buffer &out)
{
    free(out.data);
    out = {nullptr, 0, 0, false, nullptr, nullptr, 0};
}

void output_set_home(output_buffer &out, unsigned home)
{
    out.home = home;
}

void output_into_slot(output_buffer &out, ordered_sink &sink, sink_slot &slot)
{
    const sink_block block = sink_first_block(sink, slot, out.home);
    out.data = block.data;
    out.length = 0;
    out.capacity = block.capacity;
    out.line_by_line = false;
    out.sink = &sink;
    out.slot = &slot;
}

void output_finish_slot(output_buffer &out, int status, bool ends_group)
{
    sink_finish(*out.sink, *out.slot, out.length, status, ends_group);
}

bool output_may_write(const output_buffer &out)
{
    return out.slot == nullptr || sink_holds_turn(*out.slot);
}

bool output_take_turn(output_buffer &out)
{
    if (out.slot != nullptr && !sink_await_turn(*out.sink, *out.slot)) {
        out.length = 0;
        return false;
    }
    write_fully(STDOUT_FILENO, out.data, out.length);
    out.length = 0;
    return true;
}

void flush_output(output_buffer &out)
{
    if (out.length != 0)
        output_take_turn(out);
}

void make_room(output_buffer &out)
{
    sink_block fresh;
    if (!output_may_write(out) && sink_take_block(*out.sink, *out.slot, out.length, fresh)) {
        out.data = fresh.data;
        out.capacity = fresh.capacity;
        out.length = 0;
        return;
    }
    flush_output(out);
}

// Ahead of its turn, bytes longer than a block go into blocks piece by
// piece: were they written straight through, the task would wait for its
// turn, and with it every thread behind a long run, which reads of the
// input put out a window at a time.
void put_bytes_slowly(output_buffer &out, const void *data, size_t length)
{
    const char *bytes = static_cast<const char *>(data);
    while (!output_may_write(out) && length > out.capacity - out.length) {
        const size_t room = out.capacity - out.length;
        memcpy(out.data + out.length, bytes, room);
        out.length += room;
        bytes += room;
        length -= room;
        make_room(out);
    }
    if (length > out.capacity - out.length) {
        make_room(out);
        if (length > out.capacity - out.length) {
            flush_output(out);
            if (length >= out.capacity) {
                if (output_take_turn(out))
                    write_fully(STDOUT_FILENO, bytes, length);
                return;
            }
        }
    }
    memcpy(out.data + out.length, bytes, length);
    out.length += length;
}

// The offset field ending at `end`: the digits of `value` in `Base` written
// backwards over spaces, at least seven columns, then a space. Returns its
// first character. The base is a constant, so no division instruction is
// needed.
template <unsigned Base> static char *offset_field(char *end, uint64_t value)
{
    char *p = end - 1;
    *p = ' ';
    do {
        *--p = "0123456789abcdef"[value % Base];
        value /= Base;
    } while (value != 0);
    return end - p > 8 ? p : end - 8;
}

void put_prefix(output_buffer &out, const char *name, size_t name_length, int64_t offset)
{
    if (settings.print_file_name) {
        put_bytes(out, name, name_length);
        put_bytes(out, ": ", 2);
    }
    if (settings.show_offsets) {
        char field[32];
        memset(field, ' ', sizeof field);
        char *const end = field + sizeof field;
        const uint64_t value = static_cast<uint64_t>(offset);
        char *first;
        if (settings.offset_radix == OFFSETS_OCTAL)
            first = offset_field<8>(end, value);
        else if (settings.offset_radix == OFFSETS_HEX)
            first = offset_field<16>(end, value);
        else
            first = offset_field<10>(end, value);
        put_bytes(out, first, static_cast<size_t>(end - first));
    }
}

void output_warning(output_buffer &out, const char *format, ...)
{
    if (!output_take_turn(out))
        return;
    va_list args;
    va_start(args, format);
    progress_hold();
    vwarnx(format, args);
    progress_release();
    va_end(args);
}

void output_allocation_failure(output_buffer &out, int error)
{
    if (!output_take_turn(out))
        return;
    progress_hold();
    fprintf(stderr, "Unable to allocate memory: %s\n", strerror(error));
    progress_release();
}
