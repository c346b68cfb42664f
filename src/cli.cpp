// SPDX-License-Identifier: BSD-2-Clause
// The front end: reads the command line into the run settings, answers the
// help and version requests, and hands standard input or the operands to
// the run flow, whose outcome is the exit status.
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <stdio_ext.h>
#endif

#include "cli.h"
#include "confine.h"
#include "elf_ranges.h"
#include "progress.h"
#include "run.h"
#include "settings.h"
#include "units.h"
#include "write.h"
#if defined(GLEAN_TEST_HOOKS)
#include "escape.h"
#endif

static const char help_text[] =
    "Usage: %s [options] [file...]\n"
    "  Print contiguous sequences of printable characters.\n"
    "\n"
    "  Options:\n"
    "  -a     | --all               Scan the entire file for strings.\n"
    "  -e ENC | --encoding=ENC      Select the character encoding to use.\n"
    "  -f     | --print-file-name   Print the file name before each string.\n"
    "  -h     | --help              Print a help message and exit.\n"
    "  -n N   | --bytes=N | -N      Print sequences with 'N' or more characters.\n"
    "  -o                           Print offsets in octal.\n"
    "  -t R   | --radix=R           Print offsets using the radix named by 'R'.\n"
    "  -v     | --version           Print a version identifier and exit.\n";

static const char short_options[] = "1234567890ae:fhn:ot:Vv";

static const struct option long_options[] = {
    {"all", no_argument, nullptr, 'a'},
    {"bytes", required_argument, nullptr, 'n'},
    {"encoding", required_argument, nullptr, 'e'},
    {"help", no_argument, nullptr, 'h'},
    {"print-file-name", no_argument, nullptr, 'f'},
    {"radix", required_argument, nullptr, 't'},
    {"version", no_argument, nullptr, 'v'},
    {nullptr, 0, nullptr, 0},
};

static const char bad_min_length[] = "option -n should specify a positive decimal integer.";

static const char *version_identifier()
{
    return "marrowquaint r3668M";
}

const char *invocation_name()
{
#if defined(__GLIBC__) || defined(__linux__)
    return program_invocation_short_name;
#else
    return getprogname();
#endif
}

[[noreturn]] static void print_help_and_exit()
{
    fprintf(stderr, help_text, invocation_name());
    exit(STATUS_FAILED);
}

[[noreturn]] static void print_version_and_exit()
{
    printf("%s (%s)\n", invocation_name(), version_identifier());
    exit(STATUS_OK);
}

static bool output_pending()
{
#if defined(__GLIBC__)
    return __fpending(stdout) != 0;
#else
    return true;
#endif
}

// The close-stdout pattern: output still buffered at exit may fail to be
// flushed or closed, and that must not pass for success. A run that wrote
// nothing succeeds even when standard output was closed to begin with.
static void check_standard_output()
{
    const bool pending = output_pending();
    const bool failed = ferror(stdout) != 0;
    errno = 0;
    const bool close_failed = fclose(stdout) != 0;
    if (failed || (close_failed && (pending || errno != EBADF)))
        exit_on_write_error(errno != 0 ? errno : EIO);
}

// strtoimax in base 10: leading white space and a sign are allowed, the
// conversion stops at the first non-digit and saturates when out of range.
static int64_t parse_min_length(const char *text)
{
    const intmax_t value = strtoimax(text, nullptr, 10);
    if (value <= 0)
        errx(EXIT_BAD_MIN_LENGTH, "%s", bad_min_length);
    return value > INT64_MAX ? INT64_MAX : static_cast<int64_t>(value);
}

// Digit options build one number across clusters and arguments, continuing
// whatever min_length holds; one that no longer fits is refused like -n.
static void append_min_length_digit(int digit)
{
    if (settings.min_length > (INT64_MAX - digit) / 10)
        errx(EXIT_BAD_MIN_LENGTH, "%s", bad_min_length);
    settings.min_length = settings.min_length * 10 + digit;
}

// Only the first character of the argument counts.
static void select_encoding(const char *name)
{
    switch (name[0]) {
    case 's':
        settings.unit_encoding = CHARS_7BIT;
        break;
    case 'S':
        settings.unit_encoding = CHARS_8BIT;
        break;
    case 'b':
        settings.unit_encoding = CHARS_16BE;
        break;
    case 'l':
        settings.unit_encoding = CHARS_16LE;
        break;
    case 'B':
        settings.unit_encoding = CHARS_32BE;
        break;
    case 'L':
        settings.unit_encoding = CHARS_32LE;
        break;
    default:
        print_help_and_exit();
    }
    settings.unit_width = encoding_width(settings.unit_encoding);
}

static void select_radix(const char *name)
{
    switch (name[0]) {
    case 'd':
        settings.offset_radix = OFFSETS_DECIMAL;
        break;
    case 'o':
        settings.offset_radix = OFFSETS_OCTAL;
        break;
    case 'x':
        settings.offset_radix = OFFSETS_HEX;
        break;
    default:
        print_help_and_exit();
    }
}

// Each option acts when getopt_long returns it, so the first run-ending
// option on the command line decides and later options override earlier
// ones for the same field.
static void read_options(int argc, char **argv)
{
    int option;
    while ((option = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1) {
        switch (option) {
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            append_min_length_digit(option - '0');
            break;
        case 'a':
            settings.scan_all = true;
            break;
        case 'e':
            select_encoding(optarg);
            break;
        case 'f':
            settings.print_file_name = true;
            break;
        case 'n':
            settings.min_length = parse_min_length(optarg);
            break;
        case 'o':
            settings.show_offsets = true;
            settings.offset_radix = OFFSETS_OCTAL;
            break;
        case 't':
            settings.show_offsets = true;
            select_radix(optarg);
            break;
        case 'v':
        case 'V':
            print_version_and_exit();
        default:
            print_help_and_exit();
        }
    }
}

int glean_main(int argc, char **argv)
{
    atexit(check_standard_output);
    settings = scan_settings{};
    settings.min_length = 0;
    settings.unit_width = 1;

    init_elf_library();
    read_options(argc, argv);
    if (settings.min_length == 0)
        settings.min_length = 4;
    const run_environment env = read_environment();
    prepare_unit_classes();
    progress_start(argv + optind, argc - optind, env.progress);

    // From here on glean only reads its input and writes its output; no
    // thread has started yet, and those that will start inherit this.
    [[maybe_unused]] const confinement confined = confine_process();
    run_options options = default_run_options(env.threads);
    options.exits_after = true;
    int status;
    if (optind >= argc)
        status = scan_standard_input("{standard input}", options);
    else
        status = scan_operands(argv + optind, argc - optind, options);
#if defined(GLEAN_TEST_HOOKS)
    if (const char *dir = getenv("GLEAN_TEST_ESCAPE"))
        try_escapes(dir, confined);
#endif
    return status;
}
