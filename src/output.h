// SPDX-License-Identifier: BSD-2-Clause
// Output lines: a task's output buffer, the prefix of a line, and the
// diagnostics that take their place among the lines.
#ifndef GLEAN_OUTPUT_H
#define GLEAN_OUTPUT_H

#include <cstddef>
#include <cstdint>
#include <cstring>

struct ordered_sink;
struct sink_slot;

// A task's output. Without a slot it goes straight to standard output
// whenever the buffer fills and whenever the owner flushes it; with one it
// stays in the blocks of the slot until the slot's turn comes (see sink.h).
// Only this piece reads or changes the fields.
struct output_buffer {
    char *data;
    size_t length;
    size_t capacity;   // at least 4096 bytes
    bool line_by_line; // a terminal: each line is written as it ends
    ordered_sink *sink;
    sink_slot *slot;
    unsigned home; // where its thread takes the sink's blocks from
};

// The fast paths write a short run and its newline without checking for
// room first: they leave this much free.
constexpr size_t output_slack = 80;

// Output that goes straight to standard output, in large pieces or line by
// line on a terminal. False, with errno set, when its buffer cannot be had;
// `out` is then empty, and still takes diagnostics.
bool init_direct_output(output_buffer &out);
// Frees the buffer, leaving `out` empty.
void free_direct_output(output_buffer &out);
// The home of the sink's blocks (see sink.h) for the output of a thread.
void output_set_home(output_buffer &out, unsigned home);
// Points `out` at the slot's block, empty, for the output of the slot's task.
void output_into_slot(output_buffer &out, ordered_sink &sink, sink_slot &slot);
// The slot's task is done: what `out` holds goes to the slot (see sink_finish).
void output_finish_slot(output_buffer &out, int status, bool ends_group);
// Whether the output may be written now: it goes straight out, or its
// slot's turn has come.
bool output_may_write(const output_buffer &out);

void flush_output(output_buffer &out);
// Makes room for more output: a task that waits for its turn has its
// buffer grown while the sink's budget allows; otherwise what the buffer
// holds is written (at the task's turn) and the buffer is empty again. The
// buffer may move.
void make_room(output_buffer &out);
void put_bytes_slowly(output_buffer &out, const void *data, size_t length);

// Most runs are short: they are copied with a few fixed-size moves instead
// of a call to memcpy.
inline void copy_short(char *to, const unsigned char *from, size_t length)
{
    if (length >= 16) {
        memcpy(to, from, 16);
        memcpy(to + length - 16, from + length - 16, 16);
    } else if (length >= 8) {
        memcpy(to, from, 8);
        memcpy(to + length - 8, from + length - 8, 8);
    } else if (length >= 4) {
        memcpy(to, from, 4);
        memcpy(to + length - 4, from + length - 4, 4);
    } else {
        for (size_t i = 0; i < length; i++)
            to[i] = static_cast<char>(from[i]);
    }
}

inline void put_bytes(output_buffer &out, const void *data, size_t length)
{
    if (length > out.capacity - out.length) {
        put_bytes_slowly(out, data, length);
        return;
    }
    if (length <= 32)
        copy_short(out.data + out.length, static_cast<const unsigned char *>(data), length);
    else
        memcpy(out.data + out.length, data, length);
    out.length += length;
}

inline void end_line(output_buffer &out)
{
    if (out.length == out.capacity)
        make_room(out);
    out.data[out.length++] = '\n';
    if (out.line_by_line)
        flush_output(out);
}

// The name, a colon and a space when names are printed; then the offset,
// when offsets are, right-aligned in at least seven columns in the chosen
// radix, and a space.
void put_prefix(output_buffer &out, const char *name, size_t name_length, int64_t offset);

// Waits until everything before this output has been written, and writes
// what the buffer holds. Afterwards the task's output goes straight out.
// Returns false when the output is not wanted (see sink.h): the buffer is
// then emptied and nothing is written.
bool output_take_turn(output_buffer &out);

// A diagnostic through warnx, after the output before it.
void output_warning(output_buffer &out, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// "Unable to allocate memory: REASON", which carries no program name.
void output_allocation_failure(output_buffer &out, int error);

#endif
