// The range scanner: finds the runs of at least min_length accepted units
// inside one byte range of the input stream and prints each on a line.
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <unistd.h>

#include "glean.h"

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
int scan_range(const char *name, int64_t start, int64_t length)
{
    const int64_t min_length = settings.min_length;
    const uint64_t probe_size = static_cast<uint64_t>(min_length) + 1;
    char *probe = nullptr;
    if (probe_size <= SIZE_MAX)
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
