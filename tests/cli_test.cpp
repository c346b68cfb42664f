// SPDX-License-Identifier: BSD-2-Clause
// End to end: the built program run on a command line, with its standard
// output, standard error and exit status compared exactly.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support.h"

namespace {

// Runs glean on literal command lines and compares what comes back with literal expected text.
// run_table walks one table of rows under two environments, while separate tests set what a row
// has no field for, such as a working directory, a pipe, a closed descriptor or a full device. The
// fixture files are made on first use, so no test relies on another having run before it. The help
// text is matched byte for byte, so a change to the usage message must be made here too.
const char help_text[] =
    "Usage: glean [options] [file...]\n"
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

// Expected on standard output with status 0, whereas the help text is expected on standard error
// with status 1, even when -h asks for it.
const char version_line[] = "glean (marrowquaint r3668M)\n";
// Goes with status 64 and no help text after it, unlike the rejected -e and -t values, which give
// the help text and status 1.
const char bad_n[] = "glean: option -n should specify a positive decimal integer.\n";
// Expected once per operand: the saturated -n row names two files and so expects this line twice,
// which shows that the first failure does not end the run.
const char no_memory[] = "Unable to allocate memory: Cannot allocate memory\n";

// For errors that getopt reports itself: its line comes first, then the whole usage message. The
// wording and quotes in the rows are glibc's, so another C library may word them differently.
std::string help_after(const std::string &diagnostic)
{
    return diagnostic + help_text;
}

// Fixture files live in one directory; "@" at the start of an argument or
// an expected text stands for it.
const std::string &fixture_dir()
{
    // A function-local static, so the files are written once per process, at the first call, and
    // the returned reference stays valid until exit. The result of mkdir is not checked, so a
    // directory that already exists is simply used.
    static const std::string dir = [] {
        const std::string d = scratch_path("fixtures");
        mkdir(d.c_str(), 0700);
        write_file(d + "/text", "hello\nabc\nlonger line here\n");
        write_file(d + "/second", "second file\n");
        write_file(d + "/empty", "");
        write_file(d + "/-", "dash file\n");
        write_file(d + "/-f", "named like an option\n");
        // Lines of 9, 10, 11 and 2 characters, so a minimum of 10 or 11 is tested on both sides of
        // the limit.
        write_file(d + "/lengths", "123456789\n1234567890\n12345678901\nab\n");
        // The length is given because a string built from the bare literal would stop at the first
        // NUL: 9 characters of 2 bytes make 18. Read as big-endian from offset 1, these bytes
        // would spell "i there", so the empty result expected for -e b also requires that units
        // are not tried at odd offsets.
        write_file(d + "/utf16", std::string("h\0i\0 \0t\0h\0e\0r\0e\0\n\0", 18));
        // Four characters of 4 bytes make 16. No newline follows, so the string has to be printed
        // when the file ends.
        write_file(d + "/utf32be", std::string("\0\0\0W\0\0\0i\0\0\0d\0\0\0e", 16));
        // The 255 newlines put the text at offset 255, which is 377 in octal and ff in
        // hexadecimal, so each radix gives a different number.
        write_file(d + "/offsets", std::string(255, '\n') + "at 255\n");
        return d;
    }();
    return dir;
}

// The table also has "@" after a newline and after an opening quote, as in "glean: '@/missing'",
// so expand_at must replace it there as well as at the start.
std::string expand(const std::string &text)
{
    return expand_at(text, fixture_dir());
}

// Rows fill these fields by position, so their order matters. The arguments, out and err are
// expanded before use; input is passed on unchanged, so an "@" in it stays as it is.
struct cli_case {
    const char *label;
    std::vector<std::string> args;
    std::string input;
    std::string out;
    std::string err;
    int status;
};

// Under the default minimum of 4, "abc" is too short and the \001 byte cuts "ab" from "cdefg",
// leaving two strings. The escape is octal because it ends after three digits; a hexadecimal one
// would take the letters "cdef" as digits too.
const std::string sample = "hello\nabc\nab\001cdefg\n";

// Digit options build one number across arguments: -1 then -0 is 10, and -n 3 then -2 is 3 * 10 +
// 2 = 32, while a total of 0 means the default of 4. Digits that overflow are refused with bad_n,
// but an -n value that is too large saturates and fails later, at allocation. Options take effect
// in order, so -v before -q prints the version and -q before -v fails. The rows are built before
// main runs, so they hold "@" and not the real directory.
const cli_case cli_cases[] = {
    // Standard input and defaults.
    {"no arguments reads standard input", {}, sample, "hello\ncdefg\n", "", 0},
    {"empty standard input", {}, "", "", "", 0},

    // Minimum length: -n, --bytes and digit options.
    {"-10", {"-10", "@/lengths"}, "", "1234567890\n12345678901\n", "", 0},
    {"-1 then -0", {"-1", "-0", "@/lengths"}, "", "1234567890\n12345678901\n", "", 0},
    {"-0 alone is the default", {"-0"}, "abc\nabcd\n", "abcd\n", "", 0},
    {"-n 3 then -2 is 32",
     {"-n", "3", "-2"},
     std::string(31, 'x') + "\n" + std::string(32, 'y'),
     std::string(32, 'y') + "\n",
     "",
     0},
    {"-n 2", {"-n", "2", "@/lengths"}, "", "123456789\n1234567890\n12345678901\nab\n", "", 0},
    {"-n 12abc is 12", {"-n", "12abc", "@/lengths"}, "", "", "", 0},
    {"-n with leading space and sign", {"-n", " +11", "@/lengths"}, "", "12345678901\n", "", 0},
    {"--bytes=11", {"--bytes=11", "@/lengths"}, "", "12345678901\n", "", 0},
    {"--by=11 is an unambiguous prefix", {"--by=11", "@/lengths"}, "", "12345678901\n", "", 0},
    {"--bytes 11 as two arguments", {"--bytes", "11", "@/lengths"}, "", "12345678901\n", "", 0},
    {"-n11 attached", {"-n11", "@/lengths"}, "", "12345678901\n", "", 0},
    {"-n 0", {"-n", "0"}, "hello\n", "", bad_n, 64},
    {"-n -5", {"-n", "-5"}, "hello\n", "", bad_n, 64},
    {"-n abc", {"-n", "abc"}, "hello\n", "", bad_n, 64},
    {"-n empty", {"-n", ""}, "hello\n", "", bad_n, 64},
    {"digits overflowing 64 bits", {"-99999999999999999999"}, "hello\n", "", bad_n, 64},
    {"digits overflowing across arguments",
     {"-9223372036854775807", "-0"},
     "hello\n",
     "",
     bad_n,
     64},
    {"largest digit value cannot be allocated",
     {"-9223372036854775807"},
     "hello\n",
     "",
     no_memory,
     1},
    {"-n beyond 64 bits saturates",
     {"-n", "99999999999999999999999", "@/text", "@/second"},
     "",
     "",
     std::string(no_memory) + no_memory,
     1},
    {"bad -n stops before scanning", {"-n", "0", "@/text"}, "", "", bad_n, 64},

    // Encodings.
    {"-e little", {"-e", "little", "@/utf16"}, "", "hi there\n", "", 0},
    {"-e l", {"-e", "l", "@/utf16"}, "", "hi there\n", "", 0},
    {"--encoding=l", {"--encoding=l", "@/utf16"}, "", "hi there\n", "", 0},
    {"-e b misses little-endian text", {"-e", "b", "@/utf16"}, "", "", "", 0},
    {"-e Big", {"-e", "Big", "@/utf32be"}, "", "Wide\n", "", 0},
    {"-e b then -e s", {"-e", "b", "-e", "s"}, "abcd\n", "abcd\n", "", 0},
    {"-e S keeps high bytes", {"-e", "S"}, "caf\xc3\xa9\n", "caf\xc3\xa9\n", "", 0},
    {"-e s drops high bytes", {"-e", "s"}, "caf\xc3\xa9s\n", "", "", 0},
    {"-e x", {"-e", "x"}, "hello\n", "", help_text, 1},
    {"-e empty", {"-e", ""}, "hello\n", "", help_text, 1},

    // Names and offsets.
    {"-f", {"-f", "@/text"}, "", "@/text: hello\n@/text: longer line here\n", "", 0},
    {"--print-file-name on standard input",
     {"--print-file-name"},
     "hello\n",
     "{standard input}: hello\n",
     "",
     0},
    {"-o", {"-o", "@/offsets"}, "", "    377 at 255\n", "", 0},
    {"-t x", {"-t", "x", "@/offsets"}, "", "     ff at 255\n", "", 0},
    {"-t xyz", {"-t", "xyz", "@/offsets"}, "", "     ff at 255\n", "", 0},
    {"--radix=d", {"--radix=d", "@/offsets"}, "", "    255 at 255\n", "", 0},
    {"-t hex is refused", {"-t", "hex"}, "hello\n", "", help_text, 1},
    {"-t D is refused", {"-t", "D"}, "hello\n", "", help_text, 1},
    {"-t empty is refused", {"-t", ""}, "hello\n", "", help_text, 1},
    {"-o then -t d", {"-o", "-t", "d", "@/offsets"}, "", "    255 at 255\n", "", 0},
    {"-t x then -o", {"-t", "x", "-o", "@/offsets"}, "", "    377 at 255\n", "", 0},
    {"-f -t x", {"-f", "-t", "x", "@/offsets"}, "", "@/offsets:      ff at 255\n", "", 0},

    // Help and version.
    {"-h", {"-h"}, "hello\n", "", help_text, 1},
    {"--help", {"--help", "@/text"}, "", "", help_text, 1},
    {"--he", {"--he"}, "", "", help_text, 1},
    {"-v", {"-v"}, "hello\n", version_line, "", 0},
    {"-V", {"-V"}, "hello\n", version_line, "", 0},
    {"--version", {"--version"}, "", version_line, "", 0},
    {"-v before an unknown option", {"-v", "-q"}, "", version_line, "", 0},
    {"unknown option before -v",
     {"-q", "-v"},
     "",
     "",
     help_after("glean: invalid option -- 'q'\n"),
     1},
    {"-h before -v", {"-h", "-v"}, "", "", help_text, 1},
    {"-n 0 before -v", {"-n", "0", "-v"}, "", "", bad_n, 64},

    // getopt's own diagnostics.
    {"unrecognised long option",
     {"--frobnicate"},
     "",
     "",
     help_after("glean: unrecognized option '--frobnicate'\n"),
     1},
    {"-n without argument",
     {"-n"},
     "",
     "",
     help_after("glean: option requires an argument -- 'n'\n"),
     1},
    {"--bytes without argument",
     {"--bytes"},
     "",
     "",
     help_after("glean: option '--bytes' requires an argument\n"),
     1},
    {"--all with an argument",
     {"--all=yes"},
     "",
     "",
     help_after("glean: option '--all' doesn't allow an argument\n"),
     1},

    // Operands.
    {"two operands in order",
     {"@/text", "@/second"},
     "",
     "hello\nlonger line here\nsecond file\n",
     "",
     0},
    {"missing operand among present ones",
     {"@/text", "@/missing", "@/second"},
     "",
     "hello\nlonger line here\nsecond file\n",
     "glean: '@/missing': No such file or directory\n",
     1},
    {"directory operand is a read error",
     {"@", "@/second"},
     "",
     "second file\n",
     "glean: '@': Is a directory\n",
     1},
    {"a single hyphen is a file", {"@/-"}, "from stdin\n", "dash file\n", "", 0},
    {"empty file", {"@/empty"}, "", "", "", 0},
    {"options after operands", {"@/second", "-f"}, "", "@/second: second file\n", "", 0},
    {"everything after -- is an operand",
     {"-f", "--", "@/-f"},
     "",
     "@/-f: named like an option\n",
     "",
     0},
    {"operands replace standard input", {"@/second"}, "from stdin\n", "second file\n", "", 0},
};

void run_table(const std::vector<std::string> &env)
{
    for (const auto &c : cli_cases) {
        // Names the row in any failure. The checks are EXPECT, not ASSERT, so a failing row does
        // not stop the rows after it.
        SCOPED_TRACE(c.label);
        run_spec job;
        job.args = expand_all_at(c.args, fixture_dir());
        job.input = c.input;
        job.extra_env = env;
        const captured r = run_glean(job);
        // Compared as hex dumps so that a difference in unprintable or high bytes, such as the c3
        // a9 of the -e rows, can be read in the failure message.
        EXPECT_EQ(hex_dump(r.out), hex_dump(expand(c.out)));
        EXPECT_EQ(r.err, expand(c.err));
        EXPECT_EQ(r.status, c.status);
    }
}

TEST(CommandLine, Table)
{
    run_table({});
}

// The locale is never selected: the same rows give the same bytes under a
// UTF-8 locale.
TEST(CommandLine, TableUnderUtf8Locale)
{
    run_table({"LC_ALL=C.UTF-8"});
}

// A bare "-" can only name the fixture file from inside its directory, which a table row cannot
// ask for. The text on standard input is a decoy: it would appear in the output if "-" were taken
// to mean standard input.
TEST(CommandLine, FileNamedHyphenInWorkingDirectory)
{
    run_spec job;
    job.args = {"-f", "-"};
    job.cwd = fixture_dir();
    job.input = "from stdin\n";
    const captured r = run_glean(job);
    EXPECT_EQ(r.out, "-: dash file\n");
    EXPECT_EQ(r.status, 0);
}

TEST(StandardInput, RegularFileIsReadFromItsFirstByte)
{
    run_spec job;
    job.args = {"-t", "d"};
    job.input = "first\nsecond\n";
    // Offset 7 falls inside "second", which starts at 6. Reading from there would lose "first" and
    // print "econd", so the expected offsets 0 and 6 show that the whole file is read.
    job.input_offset = 7;
    const captured r = run_glean(job);
    EXPECT_EQ(r.out, "      0 first\n      6 second\n");
    EXPECT_EQ(r.status, 0);
}

TEST(StandardInput, PipeIsReadToItsEnd)
{
    std::string big;
    // Each \x01 follows a newline, so it must neither be printed nor join two lines. The input
    // comes to 368890 bytes, more than the usual 64 KiB a Linux pipe holds, so one read cannot
    // take it all.
    for (int i = 0; i < 20000; i++)
        big += "line number " + std::to_string(i) + "\n\x01";
    run_spec job;
    job.args = {"-f", "-t", "x"};
    job.input = big;
    job.in = input_kind::pipe;
    const captured r = run_glean(job);
    EXPECT_EQ(r.status, 0);
    // "line number 0" is 13 bytes, and the newline and \x01 make 15, so the second string starts
    // at f.
    EXPECT_EQ(r.err, "");
    // Offsets count from the first byte read from the pipe.
    const std::string head =
        "{standard input}:       0 line number 0\n{standard input}:       f line";
    EXPECT_EQ(r.out.substr(0, head.size()), head);
    // One output line per input line: a string split or lost where two reads meet would change the
    // count.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 20000);
}

TEST(StandardInput, NullAndClosed)
{
    run_spec job;
    job.in = input_kind::null;
    captured r = run_glean(job);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);

    // An empty input succeeds, but a closed descriptor is a read error, reported under the same
    // name that -f prints.
    job.in = input_kind::closed;
    r = run_glean(job);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "glean: '{standard input}': Bad file descriptor\n");
    EXPECT_EQ(r.status, 1);
}

// An operand that names standard input reads the standard input glean was
// given, after any other operand and on any number of threads: opening an
// operand leaves standard input as it is.
TEST(StandardInput, NamedAsAnOperandAfterAnother)
{
    for (const input_kind in : {input_kind::file, input_kind::pipe}) {
        for (const char *threads : {"GLEAN_THREADS=1", "GLEAN_THREADS=4"}) {
            run_spec job;
            // run_glean is given finished paths, so tests outside the table expand "@" themselves.
            job.args = {"-f", expand("@/second"), "/dev/stdin"};
            job.input = "from standard input\n";
            job.in = in;
            job.extra_env = {threads};
            const captured r = run_glean(job);
            EXPECT_EQ(r.out, expand("@/second: second file\n/dev/stdin: from standard input\n"))
                << threads << (in == input_kind::pipe ? ", a pipe" : ", a file");
            EXPECT_EQ(r.err, "") << threads;
            EXPECT_EQ(r.status, 0) << threads;
        }
    }
}

TEST(Output, WriteErrorsFailTheRun)
{
    run_spec job;
    job.args = {expand("@/text")};
    job.out = output_kind::dev_full;
    captured r = run_glean(job);
    EXPECT_EQ(r.err, "glean: write error: No space left on device\n");
    EXPECT_EQ(r.status, 1);

    job.out = output_kind::closed;
    r = run_glean(job);
    EXPECT_EQ(r.err, "glean: write error: Bad file descriptor\n");
    EXPECT_EQ(r.status, 1);

    // The version line takes no part in scanning, yet a failure to write it must also end with
    // status 1.
    job.args = {"-v"};
    job.out = output_kind::dev_full;
    r = run_glean(job);
    EXPECT_EQ(r.err, "glean: write error: No space left on device\n");
    EXPECT_EQ(r.status, 1);
}

// write_fully and writev_fully make no system call when there is nothing to write, so a closed
// standard output is no error for an empty file.
TEST(Output, NothingWrittenSucceedsWithStdoutClosed)
{
    run_spec job;
    job.args = {expand("@/empty")};
    job.out = output_kind::closed;
    const captured r = run_glean(job);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST(Output, LargeOutputToFullDeviceStopsEarly)
{
    // Many lines: the first failing flush ends the run, one message only.
    std::string big;
    // 100000 lines of 15 bytes make 1.5 MB, meant to need more than one flush. The exact
    // comparison of standard error then fails if a later flush adds a second message.
    for (int i = 0; i < 100000; i++)
        big += "a line of text\n";
    run_spec job;
    job.input = big;
    job.out = output_kind::dev_full;
    const captured r = run_glean(job);
    EXPECT_EQ(r.err, "glean: write error: No space left on device\n");
    EXPECT_EQ(r.status, 1);
}

} // namespace
