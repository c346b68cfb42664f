// SPDX-License-Identifier: BSD-2-Clause
// The range scanner over small byte fixtures: probe and extension, range
// ends, unbounded ranges, output prefixes in each radix.
#include <gtest/gtest.h>

#include <climits>

#include "plain_scan.h"
#include "support.h"

namespace {

// The bytes of a literal, embedded NULs included.
template <size_t N> std::string bytes(const char (&text)[N])
{
    // N counts the NUL the compiler adds after the literal, so one is taken off: "A\0B\0" is an
    // array of five and gives four bytes. Passing the length keeps the copy from stopping at the
    // first embedded NUL.
    return std::string(text, N - 1);
}

// The filler is NUL bytes, which end runs and are not printed, so the first run starts exactly at
// `offset`.
std::string at_offset(size_t offset, const std::string &data)
{
    return std::string(offset, '\0') + data;
}

// One scan and all it should print. A run is expected with a newline after it even where the input
// ends without one.
struct scan_case {
    const char *label;
    std::string input;
    scan_settings s;
    int64_t start;
    // Counted in bytes, not units, and so is `start`. With 16-bit units and a length of 9, the
    // unit at byte 8 starts inside the range and is read whole, which is why that case expects the
    // fifth letter.
    int64_t length;
    std::string expected;
};

// Takes the settings by value, so the shared constants below stay as they are and a case can vary
// its own copy.
scan_settings with_prefix(scan_settings s, bool name, bool offsets, radix r = OFFSETS_DECIMAL)
{
    s.print_file_name = name;
    s.show_offsets = offsets;
    s.offset_radix = r;
    return s;
}

// The default the cases rely on: bytes above 0x7F end a run, and four characters are the shortest
// run printed. The table copies these constants, so they must stay above it.
const scan_settings plain = make_settings();
const scan_settings eight_bit = make_settings(CHARS_8BIT);
const scan_settings le16 = make_settings(CHARS_16LE);
const scan_settings be16 = make_settings(CHARS_16BE);
const scan_settings le32 = make_settings(CHARS_32LE);
const scan_settings be32 = make_settings(CHARS_32BE);

// The range cases follow from end = start + length, where an end of 0 means no end. Start 2 with
// length -2 gives 0 and reads to the end of input; start 2 with length -1 gives 1, before the
// start, and reads nothing. Offsets are padded to seven columns, so 255 in hex is five spaces and
// "ff".
const scan_case scan_cases[] = {
    {"run then newline", "hello\n", plain, 0, 0, "hello\n"},
    {"too short", "abc\n", plain, 0, 0, ""},
    {"run ends at end of input", "abcd", plain, 0, 0, "abcd\n"},
    {"three letters at end of input", "abc", plain, 0, 0, ""},
    {"probe resumes after a rejected unit", "ab\001cdefg\n", plain, 0, 0, "cdefg\n"},
    {"tab is part of a run", "ab\tcd\n", plain, 0, 0, "ab\tcd\n"},
    {"newline and NUL end runs", bytes("abcd\nefgh\0ijkl"), plain, 0, 0, "abcd\nefgh\nijkl\n"},
    {"7bit rejects high bytes", "abc\351defg", plain, 0, 0, "defg\n"},
    {"8bit keeps high bytes", "abc\351defg", eight_bit, 0, 0, "abc\351defg\n"},
    {"8bit 0xff is a byte, not the end", "ab\377cd", eight_bit, 0, 0, "ab\377cd\n"},
    {"8bit end of input inside a run", "x\n\xe9\xe9\xe9\xe9\xe9", eight_bit, 0, 0,
     "\xe9\xe9\xe9\xe9\xe9\n"},
    {"min length 1", "a\001b", make_settings(CHARS_7BIT, 1), 0, 0, "a\nb\n"},
    {"exactly min length then end", "wxyz", make_settings(CHARS_7BIT, 4), 0, 0, "wxyz\n"},
    {"long minimum", "abcdefghij\nabcdefghi\n", make_settings(CHARS_7BIT, 10), 0, 0,
     "abcdefghij\n"},
    {"16le run", bytes("A\0B\0C\0D\0"), le16, 0, 0, "ABCD\n"},
    {"16le misaligned by one byte", bytes("\0A\0B\0C\0D\0"), le16, 0, 0, ""},
    {"16le high byte ends a run", bytes("A\0B\0C\0D\0E\001F\0G\0H\0I\0"), le16, 0, 0,
     "ABCD\nFGHI\n"},
    {"16le e9 00 is not accepted", bytes("A\0B\0\xe9\0C\0D\0"), le16, 0, 0, ""},
    {"16be run", bytes("\0A\0B\0C\0D\0\n\0E"), be16, 0, 0, "ABCD\n"},
    {"16be 41 ff ends a run", bytes("\0A\0B\0C\0DA\xff"), be16, 0, 0, "ABCD\n"},
    {"16le odd tail dropped", bytes("A\0B\0C\0D\0E"), le16, 0, 0, "ABCD\n"},
    {"32le run", bytes("a\0\0\0b\0\0\0c\0\0\0d\0\0\0"), le32, 0, 0, "abcd\n"},
    {"32be run", bytes("\0\0\0a\0\0\0b\0\0\0c\0\0\0d"), be32, 0, 0, "abcd\n"},
    {"32le partial unit at end", bytes("a\0\0\0b\0\0\0c\0\0\0d\0\0"), le32, 0, 0, ""},
    {"bounded range cuts the run", at_offset(100, "abcdefgh"), plain, 100, 6, "abcdef\n"},
    {"probe beyond the end prints nothing", at_offset(100, "abcdefgh"), plain, 100, 3, ""},
    {"probe ending exactly at the end", "abcdefgh", plain, 0, 4, "abcd\n"},
    {"second candidate cut at the end", "abcd\001efghijk", plain, 0, 10, "abcd\nefghi\n"},
    {"unit straddling the end is still read", bytes("A\0B\0C\0D\0E\0F\0"), le16, 0, 9, "ABCDE\n"},
    {"range start aligns units", bytes("\0A\0B\0C\0D\0"), le16, 1, 8, "ABCD\n"},
    {"length 0, start not 0: nothing", "abcdefgh", plain, 2, 0, ""},
    {"start 0 length 0 is unbounded", "abcdefgh", plain, 0, 0, "abcdefgh\n"},
    {"negative length: nothing", "abcdefgh", plain, 2, -1, ""},
    {"start + length wrapping to 0 is unbounded", "abcdefgh", plain, 2, -2, "cdefgh\n"},
    {"range reaching past the end of input", "abcdefgh", plain, 4, 100, "efgh\n"},
    {"unreachable start on a seekable file reads nothing", "abcdefgh", plain, -8, 16, ""},
    {"start beyond the end of the file", "abcdefgh", plain, 1000, 8, ""},
    {"names", "hello\n", with_prefix(plain, true, false), 0, 0, "f: hello\n"},
    {"decimal offset with name", at_offset(16, "hello"), with_prefix(plain, true, true), 0, 0,
     "f:      16 hello\n"},
    {"hex offset", at_offset(255, "hello"), with_prefix(plain, false, true, OFFSETS_HEX), 0, 0,
     "     ff hello\n"},
    {"octal offset", at_offset(8, "hello"), with_prefix(plain, false, true, OFFSETS_OCTAL), 0, 0,
     "     10 hello\n"},
    {"offset of each run", "abcd\nxyzw\n", with_prefix(plain, false, true), 0, 0,
     "      0 abcd\n      5 xyzw\n"},
    {"16le offsets count bytes", bytes("\n\0A\0B\0C\0D\0"), with_prefix(le16, false, true), 0, 0,
     "      2 ABCD\n"},
    {"offsets within a bounded range are file offsets", at_offset(40, "abcdefgh"),
     with_prefix(plain, false, true), 40, 8, "     40 abcdefgh\n"},
};

// The table holds for the plain reference and for the block scanner with
// blocks small enough to cut every run.
TEST(ScanRange, Table)
{
    for_each_scanner([](const scanner_variant &sc) {
        for (const auto &c : scan_cases) {
            // All cases share one loop, so a failure has to name both the scanner and the case.
            SCOPED_TRACE(std::string(sc.name) + ": " + c.label);
            // Every case passes the name "f"; it shows up in the output only where the settings
            // ask for names.
            const captured r = scan_bytes(c.input, c.s, c.start, c.length, "f", sc.scanner);
            EXPECT_EQ(r.status, STATUS_OK);
            // Compared as dumps so that a mismatch in control or high bytes can be read in the
            // failure message.
            EXPECT_EQ(hex_dump(r.out), hex_dump(c.expected));
            EXPECT_EQ(r.err, "");
        }
    });
}

// The offsets here take 10 to 13 digits, more than the seven columns of padding, and must be
// printed whole.
TEST(ScanRange, WideOffsetsAreNeverCut)
{
    // A sparse file puts the run far out without writing the bytes before it.
    const std::string path = scratch_path("sparse");
    // Mode "r+b" does not create a file, so an empty one has to exist first.
    write_file(path, "");
    FILE *f = fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fseeko(f, 0x1234567890LL, SEEK_SET), 0);
    fputs("wide offset\n", f);
    // Closing flushes the text to the file; it must happen before standard input is opened on it.
    fclose(f);
    ASSERT_NE(freopen(path.c_str(), "rb", stdin), nullptr);

    const struct {
        radix r;
        const char *expected;
    } rows[] = {
        {OFFSETS_DECIMAL, "78187493520 wide offset\n"},
        {OFFSETS_HEX, "1234567890 wide offset\n"},
        {OFFSETS_OCTAL, "1106425474220 wide offset\n"},
    };
    for (const auto &row : rows) {
        // The scanner is called directly here, so the global settings it reads must be set before
        // each call.
        settings = with_prefix(plain, false, true, row.r);
        // The range starts 16 bytes before the text and ends past the end of the file, so the
        // printed offset must be that of the run, not of the range.
        const captured r =
            capture_output([] { return block_scan_range("f", 0x1234567880LL, 100); });
        EXPECT_EQ(r.out, row.expected);
    }
}

// "hello" is shorter than this minimum, so empty output alone would prove nothing; the status and
// the message show that the scan failed.
TEST(ScanRange, UnallocatableProbeFailsWithoutReading)
{
    scan_settings s = plain;
    s.min_length = INT64_MAX;
    const captured r = scan_bytes("hello\n", s);
    EXPECT_EQ(r.status, STATUS_FAILED);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Unable to allocate memory: Cannot allocate memory\n");
}

TEST(ScanRange, ExtremeRangesStayDefined)
{
    // Sums near the ends of the signed range wrap without undefined
    // behaviour; the sanitizers would stop the test otherwise.
    const int64_t extremes[][2] = {
        {INT64_MAX, 1}, {INT64_MAX, INT64_MAX}, {INT64_MIN, -1}, {1, INT64_MAX}, {-8, 8},
    };
    // INT64_MAX + 1 wraps to INT64_MIN, INT64_MIN - 1 wraps to INT64_MAX, and -8 + 8 is 0, an
    // unbounded range with a negative start.
    for (const auto &e : extremes) {
        const captured r = scan_bytes("abcdefgh", plain, e[0], e[1]);
        // Only the status is checked: the point is that the scan ends normally, whatever the range
        // selects.
        EXPECT_EQ(r.status, STATUS_OK);
    }
}

TEST(ScanRange, ReadErrorEndsTheInputAndIsReported)
{
    settings = plain;
    // A directory can be opened for reading, but reading from it fails, so the error comes up
    // inside the scan and not at the open.
    ASSERT_NE(freopen(scratch_dir().c_str(), "rb", stdin), nullptr);
    const captured r = capture_output([] { return block_scan_range("dir", 0, 0); });
    EXPECT_EQ(r.status, STATUS_FAILED);
    EXPECT_EQ(r.out, "");
    // The message carries the name given to the scanner, "dir", not the path that was opened.
    EXPECT_EQ(r.err, std::string(invocation_name()) + ": 'dir': Is a directory\n");

    // The next scan on a readable input starts clean.
    const captured next = scan_bytes("hello\n", plain);
    EXPECT_EQ(next.status, STATUS_OK);
    EXPECT_EQ(next.out, "hello\n");
}

} // namespace
