// SPDX-License-Identifier: BSD-2-Clause
// The unit reader: how units are formed in each encoding, the sign rule,
// partial units at end of input, and the acceptance rule.
#include <gtest/gtest.h>

#include <vector>

#include "plain_scan.h"
#include "support.h"

namespace {

// One input and the units it must yield. The bytes are a std::string so that they can hold NULs; a
// literal with a NUL in it needs its length given, or the string would stop at the first one.
struct unit_case {
    const char *label;
    encoding enc;
    std::string bytes;
    std::vector<int64_t> values; // what successive read_unit calls return before the end
};

// In the 16-bit rows a low byte with its high bit set decides the whole value: 41 ff big-endian is
// 0x41FF, whose low byte 0xFF gives -1, and the 0x41 is lost. With that bit clear the unit stays
// whole, as 0x141 does. The 32-bit rows extend from bit 31 instead. "\377a" is octal because a hex
// escape would take the 'a' as another digit.
const unit_case unit_cases[] = {
    {"7bit ascii", CHARS_7BIT, "Az", {'A', 'z'}},
    {"7bit high byte sign-extends", CHARS_7BIT, "\xe9", {-23}},
    {"8bit 0xff reads as -1", CHARS_8BIT, "\377a", {-1, 'a'}},
    {"16be letter", CHARS_16BE, std::string("\0A", 2), {0x41}},
    {"16le letter", CHARS_16LE, std::string("A\0", 2), {0x41}},
    {"16le high byte", CHARS_16LE, "A\x01", {0x141}},
    {"16le e9 00 is -23", CHARS_16LE, std::string("\xe9\0", 2), {-23}},
    {"16be 00 e9 is -23", CHARS_16BE, std::string("\0\xe9", 2), {-23}},
    {"16be 41 ff is -1", CHARS_16BE, "A\xff", {-1}},
    {"16le ff 41 is -1", CHARS_16LE, "\377A", {-1}},
    {"16le odd length drops the last byte", CHARS_16LE, std::string("A\0B", 3), {0x41}},
    {"32le letter", CHARS_32LE, std::string("A\0\0\0", 4), {0x41}},
    {"32be letter", CHARS_32BE, std::string("\0\0\0A", 4), {0x41}},
    {"32be byte order", CHARS_32BE, "\x01\x02\x03\x04", {0x01020304}},
    {"32le byte order", CHARS_32LE, "\x01\x02\x03\x04", {0x04030201}},
    {"32le high top byte",
     CHARS_32LE,
     std::string("A\0\0\x80", 4),
     {static_cast<int64_t>(0xFFFFFFFF80000041ULL)}},
    {"32be partial unit", CHARS_32BE, std::string("\0\0\0A\0\0", 6), {0x41}},
    {"empty input", CHARS_8BIT, "", {}},
};

TEST(ReadUnit, FormsUnitsAndEndsAtEndOfFile)
{
    for (const auto &c : unit_cases) {
        SCOPED_TRACE(c.label);
        settings = make_settings(c.enc);
        open_input(c.bytes);
        // The end must not show after the last whole unit, even with stray bytes behind it: only
        // the next read, which cannot fill a unit, reports it.
        for (const int64_t expected : c.values) {
            EXPECT_EQ(read_unit(), expected);
            EXPECT_FALSE(input_ended());
        }
        EXPECT_EQ(read_unit(), UNIT_END);
        EXPECT_TRUE(input_ended());
    }
}

// The value is given as read_unit would return it, with the sign rule already applied.
struct accept_case {
    encoding enc;
    int64_t value;
    bool accepted;
};

// The whole value counts, not its low bits: 0x141 ends in 'A' and 0x10020 in a space, yet both are
// refused. Negative values pass in CHARS_8BIT alone.
const accept_case accept_cases[] = {
    {CHARS_7BIT, '\t', true},     {CHARS_7BIT, ' ', true},    {CHARS_7BIT, '~', true},
    {CHARS_7BIT, 0x7F, false},    {CHARS_7BIT, '\n', false},  {CHARS_7BIT, '\r', false},
    {CHARS_7BIT, 0, false},       {CHARS_7BIT, 0x1F, false},  {CHARS_7BIT, -23, false},
    {CHARS_7BIT, -1, false},      {CHARS_8BIT, -23, true},    {CHARS_8BIT, -1, true},
    {CHARS_8BIT, -128, true},     {CHARS_8BIT, 0x7F, false},  {CHARS_8BIT, '\n', false},
    {CHARS_8BIT, 'a', true},      {CHARS_16LE, 0x141, false}, {CHARS_16LE, 0x41, true},
    {CHARS_16LE, -23, false},     {CHARS_16BE, '\t', true},   {CHARS_32LE, 0x7E, true},
    {CHARS_32BE, 0x10020, false},
};

TEST(UnitAccepted, TabPrintableAndHighBitIn8Bit)
{
    for (const auto &c : accept_cases) {
        settings = make_settings(c.enc);
        EXPECT_EQ(unit_accepted(c.value), c.accepted)
            << "encoding " << c.enc << " value " << c.value;
    }
}

#if !defined(NDEBUG)
// The scans read the classifier's tables and level without a lock, so a
// change while one reads them is a fault, which debug builds stop at.
TEST(UnitClassesDeathTest, ChangeDuringAScanIsCaught)
{
    settings = make_settings(CHARS_7BIT);
    prepare_unit_classes();
    const int best = best_vector_level();
    // The statement runs in a child process, so the hold it takes never reaches this one.
    EXPECT_DEATH(
        {
            hold_unit_classes();
            select_vector_level(LEVEL_SWAR);
        },
        "scans_reading");
    EXPECT_DEATH(
        {
            hold_unit_classes();
            prepare_unit_classes();
        },
        "scans_reading");
    // Once the hold is released, a change must go through again; this one also leaves the best
    // level selected for later tests.
    hold_unit_classes();
    release_unit_classes();
    select_vector_level(best);
}
#endif

} // namespace
