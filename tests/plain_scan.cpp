// SPDX-License-Identifier: BSD-2-Clause
// The plain reference for the range scanner: the per-unit algorithm taken
// step by step, one getc at a time from the standard input stream, writing
// through the buffered standard output stream. The program's block scanner
// must produce exactly its bytes, diagnostics and status.
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <unistd.h>

#include "plain_scan.h"

// errno of the read that failed during the current scan, 0 when none did.
static int read_errno;
// Whether the input ended at the largest offset a read can reach.
static bool at_offset_limit;

// A read that would pass offset INT64_MAX fails with EINVAL where the seek
// there succeeded (tmpfs, /proc). No file holds data there, so the input
// ends; stdio asks for a whole buffer, so any position within reach of the
// limit counts.
static bool past_offset_limit(int error)
{
    const off_t at = lseek(fileno(stdin), 0, SEEK_CUR);
    return error == EINVAL && at >= 0 && INT64_MAX - at <= (int64_t{1} << 24);
}

// Each byte is taken as a signed 8-bit number and widened with its sign, so
// a byte of 0x80 or more sets every bit above its own position: a unit whose
// low byte is 0xFF is -1, the same value as UNIT_END, whatever its other
// bytes hold. The bits are assembled unsigned to keep the shifts defined.
static uint64_t widened(int c)
{
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(c)));
}

// End of input is told by the stream's end-of-file indicator, not by the
// value getc returns, and a partial unit at the end is dropped. A read error
// also ends the input; it is remembered for the scanner to report instead of
// being taken for a 0xFF byte.
int64_t read_unit()
{
    uint64_t b[4] = {0, 0, 0, 0};
    for (int i = 0; i < settings.unit_width && i < 4; i++) {
        int c = getc(stdin);
        if (feof(stdin))
            return UNIT_END;
        if (ferror(stdin)) {
            if (past_offset_limit(errno))
                at_offset_limit = true;
            else
                read_errno = errno != 0 ? errno : EIO;
            return UNIT_END;
        }
        b[i] = widened(c);
    }
    uint64_t value;
    switch (settings.unit_encoding) {
    case CHARS_7BIT:
    case CHARS_8BIT:
        value = b[0];
        break;
    case CHARS_16BE:
        value = (b[0] << 8) | b[1];
        break;
    case CHARS_16LE:
        value = b[0] | (b[1] << 8);
        break;
    case CHARS_32BE:
        value = (b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
        break;
    case CHARS_32LE:
        value = b[0] | (b[1] << 8) | (b[2] << 16) | (b[3] << 24);
        break;
    default:
        return UNIT_END;
    }
    return static_cast<int64_t>(value);
}

// Whether the UNIT_END just returned means the input is over (end of file or
// a read error) rather than a unit whose value happens to be -1.
bool input_ended()
{
    return feof(stdin) || read_errno != 0 || at_offset_limit;
}

static int input_error()
{
    return read_errno;
}

static void clear_input_error()
{
    read_errno = 0;
    at_offset_limit = false;
    if (ferror(stdin))
        clearerr(stdin);
}

static void print_run_prefix(const char *name, int64_t run_start)
{
    if (settings.print_file_name)
        printf("%s: ", name);
    if (settings.show_offsets) {
        const uintmax_t offset = static_cast<uint64_t>(run_start);
        switch (settings.offset_radix) {
        case OFFSETS_OCTAL:
            printf("%7jo ", offset);
            break;
        case OFFSETS_HEX:
            printf("%7jx ", offset);
            break;
        default:
            printf("%7ju ", offset);
            break;
        }
    }
}

// Output errors end the run at once: an endless input would otherwise be
// scanned forever for a reader that is gone.
static void check_output()
{
    if (ferror(stdout))
        exit_on_write_error(errno != 0 ? errno : EIO);
}

// A range whose end (start + length, wrapping) is 0 has no end and is read
// to the end of input: standard input is scanned as start 0, length 0.
// The probe may read units beyond a bounded end; a candidate that needed
// them is not printed. Accepted units never have a zero low byte, so the
// probe holds exactly the candidate's first `count` characters.
int plain_scan_range(const char *name, int64_t start, int64_t length)
{
    const int64_t min_length = settings.min_length;
    const uint64_t probe_size = static_cast<uint64_t>(min_length) + 1;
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

    clear_input_error();
    // On a stream that cannot seek (a pipe) reading goes on from where it
    // stands, and offsets are still counted from start. On one that can, a
    // start it cannot reach makes the range empty: reading on from where the
    // stream stood would print runs under offsets they do not have.
    const bool start_unreachable =
        fseeko(stdin, start, SEEK_SET) != 0 && lseek(fileno(stdin), 0, SEEK_CUR) >= 0;

    const int64_t end = offset_add(start, length);
    if (start_unreachable || (end != 0 && length <= 0)) {
        free(probe);
        return STATUS_OK;
    }

    const int64_t width = settings.unit_width;
    int64_t run_start = start;
    bool input_over = false;
    while (!input_over) {
        int64_t count = 0;
        int64_t cur = run_start;
        while (count < min_length) {
            const int64_t unit = read_unit();
            if (unit == UNIT_END && input_ended()) {
                input_over = true;
                break;
            }
            cur = offset_add(cur, width);
            if (!unit_accepted(unit))
                break;
            probe[count++] = static_cast<char>(unit & 0xFF);
        }
        if (input_over)
            break;

        if (count == min_length && (end == 0 || cur <= end)) {
            print_run_prefix(name, run_start);
            fwrite(probe, 1, static_cast<size_t>(count), stdout);
            for (;;) {
                if (end != 0 && cur >= end)
                    break;
                const int64_t unit = read_unit();
                cur = offset_add(cur, width);
                if (unit == UNIT_END && input_ended()) {
                    input_over = true;
                    break;
                }
                if (!unit_accepted(unit))
                    break;
                putc(static_cast<int>(unit & 0xFF), stdout);
            }
            putc('\n', stdout);
            check_output();
        }

        run_start = cur;
        if (end != 0 && run_start >= end)
            break;
    }
    free(probe);

    if (input_error() != 0) {
        warnx("'%s': %s", name, strerror(input_error()));
        return STATUS_FAILED;
    }
    return STATUS_OK;
}

size_t scan_block_size = default_block_size;

int block_scan_range(const char *name, int64_t start, int64_t length)
{
    prepare_unit_classes();
    return scan_stdin_range(name, start, length, scan_block_size);
}

int scan_operand_path(const char *path)
{
    prepare_unit_classes();
    char output[128 * 1024];
    output_buffer out = {output, 0, sizeof output, false, nullptr, nullptr, 0};
    scan_task task;
    if (!init_scan_task(task, scan_block_size, &out))
        return STATUS_FAILED;
    const int status = scan_operand_in_line(task, path);
    flush_output(out);
    free_scan_task(task);
    return status;
}
