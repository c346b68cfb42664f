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

// The run ends here: stdout can no longer be trusted, so it is not flushed
// again on the way out. Any thread may end it; no other thread writes to
// standard output meanwhile, since only the one whose turn it is does.
[[noreturn]] void exit_on_write_error(int error)
{
    progress_end();
    warnx("write error: %s", strerror(error));
    _exit(STATUS_FAILED);
}

void write_fully(int fd, const char *data, size_t length)
{
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            exit_on_write_error(errno);
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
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
    if (out.slot != nullptr && !out.slot->at_turn && sink_grow(*out.sink, *out.slot, out))
        return;
    flush_output(out);
}

void put_bytes_slowly(output_buffer &out, const void *data, size_t length)
{
    make_room(out);
    if (length > out.capacity - out.length) {
        flush_output(out);
        if (length >= out.capacity) {
            if (output_take_turn(out))
                write_fully(STDOUT_FILENO, static_cast<const char *>(data), length);
            return;
        }
    }
    memcpy(out.data + out.length, data, length);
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
