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
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <unistd.h>

#include "glean.h"

size_t scan_block_size = 64 * 1024;

namespace {

// Output is gathered here for the whole run and written with write(2) when
// the buffer fills and at the end of every range scan; on a terminal every
// line is written as it is completed.
const size_t output_capacity = 128 * 1024;
char output_buffer[output_capacity];
size_t output_length;
int output_is_terminal = -1;

void write_all(const char *data, size_t length)
{
    while (length > 0) {
        const ssize_t n = write(STDOUT_FILENO, data, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            exit_on_write_error(errno);
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
}

void flush_output()
{
    write_all(output_buffer, output_length);
    output_length = 0;
}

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

void put_bytes_slowly(const void *data, size_t length)
{
    flush_output();
    if (length >= output_capacity) {
        write_all(static_cast<const char *>(data), length);
        return;
    }
    memcpy(output_buffer, data, length);
    output_length = length;
}

inline void put_bytes(const void *data, size_t length)
{
    if (length > output_capacity - output_length) {
        put_bytes_slowly(data, length);
        return;
    }
    if (length <= 32)
        copy_short(output_buffer + output_length, static_cast<const unsigned char *>(data), length);
    else
        memcpy(output_buffer + output_length, data, length);
    output_length += length;
}

inline void end_line()
{
    if (output_length == output_capacity)
        flush_output();
    output_buffer[output_length++] = '\n';
    if (output_is_terminal == 1)
        flush_output();
}

// The offset field ending at `end`: the digits of `value` in `Base` written
// backwards over spaces, at least seven columns, then a space. Returns its
// first character. The base is a constant, so no division instruction is
// needed.
template <unsigned Base> char *offset_field(char *end, uint64_t value)
{
    char *p = end - 1;
    *p = ' ';
    do {
        *--p = "0123456789abcdef"[value % Base];
        value /= Base;
    } while (value != 0);
    return end - p > 8 ? p : end - 8;
}

// The name, a colon and a space; then the offset as an unsigned number
// right-aligned in at least seven columns (lower-case hexadecimal digits, no
// radix prefix) and a space.
void put_prefix(const char *name, size_t name_length, int64_t offset)
{
    if (settings.print_file_name) {
        put_bytes(name, name_length);
        put_bytes(": ", 2);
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
        put_bytes(first, static_cast<size_t>(end - first));
    }
}

// The input as a window of whole units with one acceptance bit each. Unit
// indices count from the start of the range; a partial unit at the end of
// the window waits for the next read.
struct unit_window {
    int fd;
    size_t width;
    size_t low_byte;
    unsigned char *bytes;
    uint64_t *bits;
    bool plain;         // lines without a prefix
    uint64_t *newlines; // in plain windows of text, else null
    size_t capacity;
    size_t filled;
    int64_t first;
    int64_t units;
    int64_t position; // the input's offset after the bytes read, -1 if it cannot seek
    int error;
};

unsigned char *window_bytes;
uint64_t *window_bits;
uint64_t *window_newlines;
size_t window_capacity;

// Lines without a prefix, not on a terminal: the common case, which has the
// fast paths below.
bool plain_lines()
{
    return !settings.print_file_name && !settings.show_offsets && output_is_terminal != 1;
}

// The buffers are kept from one range to the next: an ELF object is many
// small ranges.
bool prepare_window(unit_window &w, int fd)
{
    const size_t capacity = scan_block_size < 64 ? 64 : scan_block_size;
    if (window_capacity < capacity) {
        free(window_bytes);
        free(window_bits);
        free(window_newlines);
        // The slack lets runs be copied and gathered 16 units at a time.
        window_bytes = static_cast<unsigned char *>(calloc(capacity + 4 + 64, 1));
        window_bits = static_cast<uint64_t *>(malloc((capacity / 64 + 2) * sizeof(uint64_t)));
        window_newlines = static_cast<uint64_t *>(malloc((capacity / 64 + 2) * sizeof(uint64_t)));
        window_capacity = window_bytes && window_bits && window_newlines ? capacity : 0;
        if (window_capacity == 0)
            return false;
    }
    w.fd = fd;
    w.width = static_cast<size_t>(settings.unit_width);
    w.low_byte = static_cast<size_t>(low_byte_index(settings.unit_encoding));
    w.bytes = window_bytes;
    w.bits = window_bits;
    w.plain = plain_lines();
    w.newlines = nullptr;
    w.capacity = scan_block_size < 1 ? 1 : scan_block_size;
    w.filled = 0;
    w.first = 0;
    w.units = 0;
    w.error = 0;
    return true;
}

// Moves the window past its units and reads until at least one more whole
// unit is there or the input ends, in which case the window holds no unit
// (and `error` is set if a read failed). Only `want` bytes are asked for, so that
// a short range does not pull in a whole block.
void advance_window(unit_window &w, size_t want)
{
    const size_t used = static_cast<size_t>(w.units) * w.width;
    const size_t carry = w.filled - used;
    memmove(w.bytes, w.bytes + used, carry);
    w.first += w.units;
    w.units = 0;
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
        const ssize_t n = read(w.fd, w.bytes + w.filled, room);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            w.error = errno;
            return;
        }
        if (n == 0)
            return;
        w.filled += static_cast<size_t>(n);
        if (w.position >= 0)
            w.position += n;
    }
    w.units = static_cast<int64_t>(w.filled / w.width);
    classify_units(w.bytes, static_cast<size_t>(w.units), w.bits);
    // A window of text (judged by its first 4 KiB: a newline every 128 bytes
    // or more often) has its lines copied through whole where they can be.
    w.newlines = nullptr;
    if (w.plain && w.width == 1) {
        const size_t units = static_cast<size_t>(w.units);
        const size_t sample = units < 4096 ? units : 4096;
        if (find_newlines(w.bytes, sample, window_newlines) * 128 >= sample) {
            find_newlines(w.bytes + sample, units - sample, window_newlines + sample / 64);
            w.newlines = window_newlines;
        }
    }
}

// The low bytes of units [from, to), all inside the window, to the output.
inline void put_units(const unit_window &w, int64_t from, int64_t to)
{
    const unsigned char *p = w.bytes + static_cast<size_t>(from - w.first) * w.width;
    size_t count = static_cast<size_t>(to - from);
    if (w.width == 1) {
        put_bytes(p, count);
        return;
    }
    while (count > 0) {
        if (output_length + 16 >= output_capacity)
            flush_output();
        size_t n = output_capacity - 16 - output_length;
        if (n > count)
            n = count;
        gather_low_bytes(p, n, output_buffer + output_length);
        output_length += n;
        p += n * w.width;
        count -= n;
    }
}

// Bit i set when units i .. i+m-1 are all accepted (m from 1 to 64), for
// the 64 units of `word`, looking on into `following` for the units after
// them. The shifts stay within 1 .. 32.
uint64_t run_starts(uint64_t word, uint64_t following, int64_t m)
{
    int64_t covered = 1;
    const auto keep_shifted = [&](int64_t shift) {
        word &= (word >> shift) | (following << (64 - shift));
        following &= following >> shift;
    };
    while (covered * 2 <= m) {
        keep_shifted(covered);
        covered *= 2;
    }
    if (covered < m)
        keep_shifted(m - covered);
    return word;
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

void put_run_prefix(const run_origin &origin, int64_t unit)
{
    const uint64_t bytes = static_cast<uint64_t>(unit) * static_cast<uint64_t>(origin.width);
    put_prefix(origin.name, origin.name_length,
               offset_add(origin.start, static_cast<int64_t>(bytes)));
}

// The part of a window that lies wholly inside the range, from a fresh
// candidate at `from` (one whose previous unit, if any, was rejected). There
// every stretch of at least m accepted units (m up to 64) is a run, printed
// whole, and every shorter stretch is dropped, so the stretches are found
// from the bits directly. Returns the unit at which the general scan goes
// on: the start of the stretch that reaches the end of the window, a fresh
// candidate again, or the end of the window with `extending` set when a
// printed run reaches it.
// Lines of text print as they stand: a run ended by a newline, followed at
// once by the next run, gives the same bytes out as in. From a fresh
// candidate at window unit `pos` right after such a newline, this takes
// whole words in which every rejected unit is a newline and every stretch
// after a newline is a run (at least m units; m up to 64), and returns the
// unit after the last newline it took, or `pos`.
inline int64_t end_of_verbatim_words(const uint64_t *bits, const uint64_t *newlines, int64_t words,
                                     int64_t pos, int64_t m)
{
    int64_t end = pos;
    // The newline before pos is the word's bit below pos, or the top bit of
    // the word before; the stretch after it must be a run too.
    const int64_t bit = pos & 63;
    uint64_t after_newline = bit == 0 ? 1 : 0;
    uint64_t examined = bit == 0 ? ~0ULL : ~0ULL << (bit - 1);
    for (int64_t index = pos >> 6; index + 1 < words; index++) {
        const uint64_t word = bits[index];
        const uint64_t rejects = ~word & examined;
        const uint64_t run_heads = (rejects << 1) | after_newline;
        if ((rejects & ~newlines[index]) != 0 ||
            (run_heads & ~run_starts(word, bits[index + 1], m)) != 0)
            break;
        if (rejects != 0)
            end = index * 64 + 64 - __builtin_clzll(rejects);
        after_newline = rejects >> 63;
        examined = ~0ULL;
    }
    return end;
}

// A run from its first unit to the unit that ends it, or to the end of the
// window, in which case its line is not finished yet. Kept out of line so
// that the loops calling it keep their state in registers.
__attribute__((noinline)) void put_run(const unit_window &w, const run_origin &origin,
                                       int64_t first, int64_t rejected)
{
    put_run_prefix(origin, first);
    put_units(w, first, rejected);
    if (rejected < w.first + w.units)
        end_line();
}

//
// `Plain` is the common case of lines without a prefix: a short run is then
// copied straight into the output buffer (one-byte units 16 bytes at a time,
// a little past the run's end), with the output position kept in a local.
// `Fixed_m`, when not 0, is the minimum length known when compiling, which
// lets the default of 4 have its shifts unrolled.
template <bool Plain, int Fixed_m, bool Verbatim>
__attribute__((noinline)) int64_t scan_window_interior(const unit_window &w, int64_t from,
                                                       int64_t any_m, const run_origin &origin,
                                                       bool &extending)
{
    const int64_t m = Fixed_m != 0 ? Fixed_m : any_m;
    const int64_t width = static_cast<int64_t>(w.width);
    const uint64_t *const bits = w.bits;
    const unsigned char *const bytes = w.bytes;
    const int64_t first_unit = w.first;
    const int64_t units = w.units;
    const int64_t words = (units + 63) / 64;
    char *out = output_buffer + output_length;
    char *const out_limit = output_buffer + output_capacity - 80;
    // Plain only: bytes [span_start, span_end) of the window are due to the
    // output as they stand.
    int64_t span_start = 0;
    int64_t span_end = -1;
    const auto flush_span = [&] {
        if (span_end >= 0) {
            output_length = static_cast<size_t>(out - output_buffer);
            put_bytes(bytes + span_start, static_cast<size_t>(span_end - span_start));
            out = output_buffer + output_length;
            span_end = -1;
        }
    };
    int64_t verbatim_tried = -1;
    int64_t pos = from - first_unit;
    for (int64_t index = pos >> 6; index < words; index++) {
        if (Verbatim && span_end == pos && verbatim_tried < index) {
            span_end = pos = end_of_verbatim_words(bits, w.newlines, words, pos, m);
            if (pos >> 6 > index)
                index = pos >> 6;
            verbatim_tried = index;
        }
        const uint64_t word = bits[index];
        const uint64_t following = index + 1 < words ? bits[index + 1] : 0;
        // A run starts where the unit before it is rejected. At the start
        // of a word that unit is in the word before; a stretch that began
        // there either was printed already (and `pos` lies past it) or is
        // too short for its remainder to show up in run_starts.
        const uint64_t runs = run_starts(word, following, m);
        uint64_t starts = runs & ~(word << 1);
        const int64_t skipped = pos - index * 64;
        if (skipped > 0)
            starts &= ~0ULL << skipped;
        if (Plain && !Verbatim && width == 1 && m < 64 && starts != 0) {
            // Short runs that begin and end in this word, taken in pairs of
            // a start and the rejected unit after at least m accepted ones,
            // so that the only branch that depends on the data is the end
            // of the loop. Anything else is left to the loop below.
            uint64_t ends = ~word & (runs << m);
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
        while (starts != 0) {
            const int64_t bit = __builtin_ctzll(starts);
            const int64_t first = index * 64 + bit;
            // The unit that ends the run, when it lies in this same word.
            const uint64_t rejects = bit + m < 64 ? ~word & (~0ULL << (bit + m)) : 0;
            const int64_t rejected = rejects != 0 ? index * 64 + __builtin_ctzll(rejects)
                                                  : first_rejected(bits, first + m, units);
            const int64_t length = rejected - first;
            if (Verbatim && rejected < units && bytes[rejected] == '\n') {
                if (first != span_end) {
                    flush_span();
                    span_start = first;
                }
                span_end = rejected + 1;
            } else if ((Verbatim ? flush_span() : void()),
                       Plain && length <= 64 && rejected < units && out <= out_limit) {
                if (width == 1) {
                    for (int64_t done = 0; done < length; done += 16)
                        memcpy(out + done, bytes + first + done, 16);
                } else {
                    gather_low_bytes(bytes + first * width, static_cast<size_t>(length), out);
                }
                out[length] = '\n';
                out += length + 1;
            } else {
                output_length = static_cast<size_t>(out - output_buffer);
                put_run(w, origin, first_unit + first, first_unit + rejected);
                if (rejected == units) {
                    extending = true;
                    return first_unit + units;
                }
                out = output_buffer + output_length;
            }
            pos = rejected + 1;
            if (rejects == 0) {
                index = (pos >> 6) - 1;
                break;
            }
            starts &= starts - 1;
        }
    }
    if (Verbatim)
        flush_span();
    output_length = static_cast<size_t>(out - output_buffer);
    for (int64_t index = words - 1; index >= 0 && index >= pos >> 6; index--) {
        uint64_t rejects = ~bits[index] & low_bits(units - index * 64);
        if (index == pos >> 6)
            rejects &= ~0ULL << (pos & 63);
        if (rejects != 0)
            return first_unit + index * 64 + 64 - __builtin_clzll(rejects);
    }
    return first_unit + pos;
}

} // namespace

// A range whose end (start + length, wrapping) is 0 has no end and is read
// to the end of input: standard input is scanned as start 0, length 0.
//
// In unit indices from the start of the range: a candidate may start only
// below `starts_limit` (the units that begin before the end), it is printed
// only if it ends by `ends_limit` (the units that end by the end), and a
// run's extension reads only units below `starts_limit`. The probe itself
// looks past the end, as it does unit by unit.
int scan_range(const char *name, int64_t start, int64_t length)
{
    const int64_t m = settings.min_length;
    const uint64_t probe_size = static_cast<uint64_t>(m) + 1;
    char *probe = nullptr;
    // No object is larger than PTRDIFF_MAX: a larger size is refused here
    // rather than handed to the allocator.
    if (probe_size <= PTRDIFF_MAX)
        probe = static_cast<char *>(calloc(static_cast<size_t>(probe_size), 1));
    else
        errno = ENOMEM;
    if (probe == nullptr) {
        fprintf(stderr, "Unable to allocate memory: %s\n", strerror(errno));
        return STATUS_FAILED;
    }

    const int fd = fileno(stdin);
    // On an input that cannot seek (a pipe) reading goes on from where it
    // stands, and offsets are still counted from start. On one that can, a
    // start it cannot reach makes the range empty: reading on from where the
    // input stood would print runs under offsets they do not have.
    const off_t position = lseek(fd, start, SEEK_SET);
    const bool start_unreachable = position < 0 && lseek(fd, 0, SEEK_CUR) >= 0;

    const int64_t end = offset_add(start, length);
    if (start_unreachable || (end != 0 && length <= 0)) {
        free(probe);
        return STATUS_OK;
    }
    if (output_is_terminal < 0)
        output_is_terminal = isatty(STDOUT_FILENO);
    unit_window w;
    if (!prepare_window(w, fd)) {
        fprintf(stderr, "Unable to allocate memory: %s\n", strerror(errno));
        free(probe);
        return STATUS_FAILED;
    }
    w.position = position;
    prepare_unit_classes();

    const int64_t width = settings.unit_width;
    int64_t starts_limit = INT64_MAX;
    int64_t ends_limit = INT64_MAX;
    if (end != 0) {
        if (start > INT64_MAX - length) {
            // The end wrapped below the start: the first probe is read and
            // nothing is printed.
            starts_limit = 0;
            ends_limit = -1;
        } else {
            ends_limit = length / width;
            starts_limit = ends_limit + (length % width != 0);
        }
    }
    const run_origin origin = {name, strlen(name), start, width};
    const size_t lookahead = 4096;

    int64_t next = 0;       // the next unit to read
    int64_t candidate = 0;  // the first unit of the current candidate
    int64_t saved = 0;      // its units kept in `probe` from earlier windows
    bool extending = false; // inside a printed run that may go on
    bool interior_done = false;
    for (;;) {
        const int64_t window_end = w.first + w.units;
        if (extending) {
            // The run takes the units below the limit up to the first
            // rejected one, which is consumed and not written.
            const int64_t limit = window_end < starts_limit ? window_end : starts_limit;
            if (next < limit) {
                const int64_t rejected =
                    w.first + first_rejected(w.bits, next - w.first, limit - w.first);
                put_units(w, next, rejected);
                if (rejected < limit) {
                    end_line();
                    extending = false;
                    if (rejected + 1 >= starts_limit)
                        break;
                    candidate = next = rejected + 1;
                    saved = 0;
                    continue;
                }
                next = limit;
            }
            if (next >= starts_limit) {
                end_line();
                break;
            }
        }

        if (next == window_end) {
            if (!extending) {
                for (int64_t u = candidate + saved; u < next; u++) {
                    const size_t at = static_cast<size_t>(u - w.first) * w.width + w.low_byte;
                    probe[saved++] = static_cast<char>(w.bytes[at]);
                }
            }
            size_t want = w.capacity;
            if (starts_limit != INT64_MAX) {
                const uint64_t left =
                    next < starts_limit ? static_cast<uint64_t>(starts_limit - next) * w.width : 0;
                if (left + lookahead < want)
                    want = static_cast<size_t>(left + lookahead);
            }
            advance_window(w, want);
            interior_done = false;
            if (w.units == 0) {
                if (extending)
                    end_line();
                break;
            }
            continue;
        }

        if (!interior_done && candidate == next && m <= 64 && window_end < starts_limit &&
            window_end <= ends_limit) {
            interior_done = true;
            const bool plain = w.plain;
            const bool text = w.newlines != nullptr;
            if (plain && m == 4 && text)
                next = scan_window_interior<true, 4, true>(w, next, m, origin, extending);
            else if (plain && m == 4)
                next = scan_window_interior<true, 4, false>(w, next, m, origin, extending);
            else if (plain && text)
                next = scan_window_interior<true, 0, true>(w, next, m, origin, extending);
            else if (plain)
                next = scan_window_interior<true, 0, false>(w, next, m, origin, extending);
            else
                next = scan_window_interior<false, 0, false>(w, next, m, origin, extending);
            candidate = next;
            saved = 0;
            continue;
        }

        // Probe: the word holding `next`, from `next` on.
        const int64_t at = next - w.first;
        const int bit = static_cast<int>(at & 63);
        const int64_t word_start = at - bit;
        const int64_t in_word = w.units - word_start < 64 ? w.units - word_start : 64;
        const int64_t valid = in_word - bit;
        const uint64_t word = w.bits[at >> 6] >> bit;
        const int64_t lead = first_clear_bit(word);
        int64_t found;
        if (next - candidate + lead >= m) {
            found = candidate;
        } else if (lead >= valid) {
            next += valid;
            continue;
        } else {
            const int64_t rejected = next + lead;
            if (rejected + 1 >= starts_limit)
                break;
            // Here lead < valid <= 64, so the shift is defined.
            const uint64_t rest =
                word >> lead >> 1; // NOLINT(clang-analyzer-core.UndefinedBinaryOperatorResult)
            const int64_t rest_valid = valid - lead - 1;
            const int64_t base = rejected + 1;
            const uint64_t starts = m <= rest_valid ? run_starts(rest, 0, m) : 0;
            if (starts == 0) {
                const uint64_t rejects = ~rest & low_bits(rest_valid);
                candidate = rejects == 0 ? base : base + 64 - __builtin_clzll(rejects);
                saved = 0;
                if (candidate >= starts_limit)
                    break;
                next = base + rest_valid;
                continue;
            }
            found = base + __builtin_ctzll(starts);
            if (found >= starts_limit)
                break;
            candidate = found;
            saved = 0;
        }

        // The candidate has its m accepted units: it is a run if it ends by
        // the end of the range, and otherwise the range is done.
        if (m > ends_limit - found)
            break;
        put_run_prefix(origin, found);
        put_bytes(probe, static_cast<size_t>(saved));
        next = found + saved;
        extending = true;
    }
    free(probe);
    flush_output();

    if (w.error != 0) {
        warnx("'%s': %s", name, strerror(w.error));
        return STATUS_FAILED;
    }
    return STATUS_OK;
}
