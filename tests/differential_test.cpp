// SPDX-License-Identifier: BSD-2-Clause
// The block scanner against the plain per-unit reference, over many
// generated inputs, encodings, minimum lengths, ranges and block sizes: the
// output, the diagnostics and the status must be identical.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <vector>

#include "plain_scan.h"
#include "support.h"

namespace {

const encoding all_encodings[] = {CHARS_7BIT, CHARS_8BIT, CHARS_16BE,
                                  CHARS_16LE, CHARS_32BE, CHARS_32LE};

int64_t pick_min_length(std::mt19937_64 &rng)
{
    static const int64_t large[] = {31, 62, 63, 64, 65, 66, 100, 127, 128, 129, 300};
    if (rng() % 5 == 0)
        return large[rng() % (sizeof large / sizeof large[0])];
    return 1 + static_cast<int64_t>(rng() % 10);
}

struct range {
    int64_t start;
    int64_t length;
};

range pick_range(std::mt19937_64 &rng, int64_t size)
{
    const int64_t any_start = static_cast<int64_t>(rng() % static_cast<uint64_t>(size + 8));
    switch (rng() % 9) {
    case 0:
    case 1:
        return {0, 0};
    case 2:
        return {0, size};
    case 3:
        return {any_start, -any_start}; // wraps to an end of 0: unbounded
    case 4:
        return {any_start, INT64_MAX}; // the end wraps below the start
    case 5:
        return {any_start, -static_cast<int64_t>(rng() % 4)};
    default:
        return {any_start, 1 + static_cast<int64_t>(rng() % static_cast<uint64_t>(size + 16))};
    }
}

size_t pick_block_size(std::mt19937_64 &rng)
{
    static const size_t sizes[] = {1, 2, 3, 4, 5, 7, 8, 13, 63, 64, 65, 127, 128, 4096};
    return sizes[rng() % (sizeof sizes / sizeof sizes[0])];
}

TEST(BlockScanner, MatchesThePlainReference)
{
    const size_t default_block = scan_block_size;
    std::mt19937_64 rng(20261223);
    const int rounds = 3000;
    const int best = best_vector_level();
    for (int round = 0; round < rounds; round++) {
        select_vector_level(round % (best + 1));
        scan_settings s = make_settings(all_encodings[rng() % 6], pick_min_length(rng));
        s.print_file_name = rng() % 4 == 0;
        s.show_offsets = rng() % 3 == 0;
        s.offset_radix = static_cast<radix>(rng() % 3);
        const size_t size = rng() % 10 == 0 ? rng() % 5000 : rng() % 400;
        const std::string input = generate_input(rng, s.unit_width, size);
        const range r = pick_range(rng, static_cast<int64_t>(size));
        const size_t block = pick_block_size(rng);

        const captured expected = scan_bytes(input, s, r.start, r.length, "in", plain_scan_range);
        scan_block_size = block;
        const captured actual = scan_bytes(input, s, r.start, r.length, "in", block_scan_range);
        scan_block_size = default_block;

        if (actual.out != expected.out || actual.err != expected.err ||
            actual.status != expected.status) {
            ADD_FAILURE() << "round " << round << ": encoding " << s.unit_encoding << ", min "
                          << s.min_length << ", level " << round % (best + 1) << ", range "
                          << r.start << "+" << r.length << ", block " << block
                          << "\ninput:    " << hex_dump(input)
                          << "\nexpected: " << hex_dump(expected.out)
                          << "\nactual:   " << hex_dump(actual.out);
            select_vector_level(best);
            return;
        }
    }
    select_vector_level(best);
}

// Lines of text: mostly runs ended by single newlines, broken now and then
// by empty or short lines, carriage returns, NULs and high bytes.
std::string generate_text(std::mt19937_64 &rng, size_t size)
{
    static const char breaks[] = {'\n', '\n', '\n', '\r', '\0', '\x7f', '\xe9', '\t'};
    std::string text;
    while (text.size() < size) {
        const size_t length = rng() % 8 == 0 ? rng() % 4 : rng() % 90;
        for (size_t i = 0; i < length; i++)
            text += static_cast<char>(' ' + rng() % 95);
        text += rng() % 16 == 0 ? breaks[rng() % sizeof breaks] : '\n';
    }
    text.resize(size);
    return text;
}

TEST(BlockScanner, MatchesOnText)
{
    std::mt19937_64 rng(11);
    const int best = best_vector_level();
    for (int round = 0; round < 40; round++) {
        select_vector_level(round / 4 % (best + 1));
        scan_settings s = make_settings(round % 4 == 0 ? CHARS_8BIT : CHARS_7BIT,
                                        round % 2 == 0 ? 4 : pick_min_length(rng));
        const std::string input = generate_text(rng, 100000 + rng() % 200000);
        const captured expected = scan_bytes(input, s, 0, 0, "in", plain_scan_range);
        const captured actual = scan_bytes(input, s, 0, 0, "in", block_scan_range);
        ASSERT_EQ(actual.status, expected.status);
        ASSERT_TRUE(actual.out == expected.out) << "round " << round << ", min " << s.min_length
                                                << ", level " << round / 4 % (best + 1);
    }
    select_vector_level(best);
}

// The same comparison where most of the cost is: long inputs, the default
// block size and the usual minimum, with runs crossing many words.
TEST(BlockScanner, MatchesOnLongerInputs)
{
    std::mt19937_64 rng(7);
    const int best = best_vector_level();
    for (int round = 0; round < 60; round++) {
        select_vector_level(round / 6 % (best + 1));
        scan_settings s =
            make_settings(all_encodings[round % 6], round % 3 == 0 ? 4 : pick_min_length(rng));
        // Now and then with a prefix, which takes the scanner's other paths.
        s.print_file_name = round % 5 == 1;
        s.show_offsets = round % 5 == 2;
        const std::string input = generate_input(rng, s.unit_width, 200000 + rng() % 100000);
        const captured expected = scan_bytes(input, s, 0, 0, "in", plain_scan_range);
        const captured actual = scan_bytes(input, s, 0, 0, "in", block_scan_range);
        ASSERT_EQ(actual.status, expected.status);
        ASSERT_TRUE(actual.out == expected.out)
            << "round " << round << ", level " << round / 6 % (best + 1);
    }
    select_vector_level(best);
}

// The unit rule taken literally: the bytes widened with their sign and
// combined in the encoding's order, and the value judged.
bool accepted_by_value(const unsigned char *unit)
{
    const int width = settings.unit_width;
    const bool big_endian =
        settings.unit_encoding == CHARS_16BE || settings.unit_encoding == CHARS_32BE;
    uint64_t value = 0;
    for (int i = 0; i < width; i++) {
        const int shift = 8 * (big_endian ? width - 1 - i : i);
        value |= static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(unit[i]))) << shift;
    }
    return unit_accepted(static_cast<int64_t>(value));
}

// Units whose bytes are mostly those the rules turn on, at random, with
// now and then a run of accepted units for the gathering.
std::string random_units(std::mt19937_64 &rng, int width, size_t units)
{
    std::string data = generate_input(rng, width, units * static_cast<size_t>(width));
    for (char &c : data) {
        if (rng() % 4 == 0)
            c = static_cast<char>(interesting_byte(rng));
    }
    return data;
}

// Every classifier the build and the CPU have, the per-unit loop included,
// against the rule itself, for every encoding, length and alignment; and
// the gathering of characters at the same levels.
TEST(ClassifyUnits, EveryLevelMatchesTheRule)
{
    std::mt19937_64 rng(99);
    const int best = best_vector_level();
    for (int level = 0; level <= best; level++) {
        select_vector_level(level);
        for (const encoding enc : all_encodings) {
            settings = make_settings(enc);
            prepare_unit_classes();
            const size_t width = static_cast<size_t>(settings.unit_width);
            for (int round = 0; round < 300; round++) {
                const size_t units = rng() % 400;
                const size_t skew = rng() % 8;
                const std::string data = std::string(skew, 'x') +
                                         random_units(rng, settings.unit_width, units) +
                                         std::string(64, '\0');
                const auto *bytes = reinterpret_cast<const unsigned char *>(data.data()) + skew;
                std::vector<uint64_t> expected((units + 63) / 64, 0);
                for (size_t i = 0; i < units; i++)
                    expected[i / 64] |= uint64_t{accepted_by_value(bytes + i * width)} << (i % 64);
                std::vector<uint64_t> fast(expected.size(), 0xAAAA), plain(expected.size(), 0x5555);
                classify_units(bytes, units, fast.data());
                classify_units_reference(bytes, units, plain.data());
                ASSERT_EQ(fast, expected) << "level " << level << ", encoding " << enc << ", "
                                          << units << " units, skew " << skew;
                ASSERT_EQ(plain, expected) << "encoding " << enc << ", " << units << " units";

                if (width == 1)
                    continue;
                // The characters of the accepted units, gathered from them
                // packed together, with room for the bytes read and
                // written past the end.
                const size_t low = static_cast<size_t>(low_byte_index(enc));
                std::string accepted, want;
                for (size_t i = 0; i < units; i++) {
                    if ((expected[i / 64] >> (i % 64) & 1) != 0) {
                        accepted.append(data, skew + i * width, width);
                        want += static_cast<char>(bytes[i * width + low]);
                    }
                }
                accepted.append(64, '\0');
                std::string out(want.size() + 16, '?');
                gather_low_bytes(reinterpret_cast<const unsigned char *>(accepted.data()),
                                 want.size(), &out[0]);
                out.resize(want.size());
                ASSERT_EQ(hex_dump(out), hex_dump(want))
                    << "level " << level << ", encoding " << enc << ", skew " << skew;
            }
        }
    }
    select_vector_level(best);
}

// The run writers to try: each level's, and at the SSE2 level of x86-64
// also the one it takes on a CPU without SSE4.1.
struct writer_choice {
    int level;
    bool lacks_sse41;
};

std::vector<writer_choice> writer_choices()
{
    std::vector<writer_choice> choices;
    for (int level = 0; level <= best_vector_level(); level++) {
        choices.push_back({level, false});
#if defined(__x86_64__)
        if (level == LEVEL_VECTOR)
            choices.push_back({level, true});
#endif
    }
    return choices;
}

// Calls body(level's name, encoding) with each writer selected and the
// settings made for each encoding, until an assertion fails; then selects
// the best writer again.
template <class Body> void for_each_writer_and_encoding(const Body &body)
{
    for (const writer_choice &w : writer_choices()) {
        test_hooks.lacks_sse41 = w.lacks_sse41;
        select_vector_level(w.level);
        const std::string level =
            std::to_string(w.level) + (w.lacks_sse41 ? " without SSE4.1" : "");
        for (const encoding enc : all_encodings) {
            settings = make_settings(enc);
            prepare_unit_classes();
            body(level, enc);
            if (::testing::Test::HasFatalFailure())
                break;
        }
        if (::testing::Test::HasFatalFailure())
            break;
    }
    test_hooks.lacks_sse41 = false;
    select_vector_level(best_vector_level());
}

// What emit_runs writes for words [pos / 64, stop) of the units whose
// acceptance bits are `bits`, from a fresh candidate at `pos`, worked out
// one unit at a time: each unit of a stretch of at least m accepted units
// (the stretch read on past `stop`), and the rejected unit after it as a
// newline. `carry` tells whether a run goes on past the last of the words.
std::string runs_one_by_one(const std::vector<uint64_t> &bits, const unsigned char *bytes,
                            size_t units, size_t pos, size_t stop, int64_t m, bool &carry)
{
    const size_t width = static_cast<size_t>(settings.unit_width);
    const size_t low = static_cast<size_t>(low_byte_index(settings.unit_encoding));
    const auto accepted = [&](size_t u) {
        return u < units && (bits[u / 64] >> (u % 64) & 1) != 0;
    };
    std::string out;
    carry = false;
    size_t u = pos;
    while (u < stop * 64) {
        size_t end = u;
        while (accepted(end))
            end++;
        const bool run = static_cast<int64_t>(end - u) >= static_cast<int64_t>(m);
        for (size_t i = u; run && i < end && i < stop * 64; i++)
            out += static_cast<char>(bytes[i * width + low]);
        if (run && end < stop * 64)
            out += '\n';
        carry = run && end >= stop * 64;
        u = end + 1;
    }
    return out;
}

// What emit_runs writes for words [pos / 64, stop) of `bits`, from a fresh
// candidate at `pos`, in pieces, each into a buffer that ends
// emit_runs_reach bytes past `limit`; `carry` is the cursor's at the end.
std::string emit_in_pieces(const unsigned char *bytes, const std::vector<uint64_t> &bits, int64_t m,
                           size_t pos, size_t stop, size_t limit, bool &carry)
{
    std::string out;
    run_cursor c = {static_cast<int64_t>(pos / 64), ~0ULL << (pos % 64), 0, 0, nullptr};
    while (c.index < static_cast<int64_t>(stop)) {
        std::vector<char> buffer(limit + emit_runs_reach);
        c.out = buffer.data();
        emit_runs(bytes, bits.data(), m, static_cast<int64_t>(stop), buffer.data() + limit, c);
        EXPECT_LE(c.out, buffer.data() + limit + 64);
        out.append(buffer.data(), c.out);
    }
    carry = c.carry != 0;
    return out;
}

// The run writer of every level against the rule unit by
// unit, for every encoding, minimum length, starting unit and alignment of
// the input, and under output limits that make it stop early: written in
// pieces, each into a buffer that ends emit_runs_reach bytes past its
// limit, the output must be the runs.
TEST(EmitRuns, MatchesTheRunsUnitByUnit)
{
    static const int64_t edges[] = {1, 2, 3, 4, 5, 8, 31, 32, 33, 63, 64};
    std::mt19937_64 rng(16);
    for_each_writer_and_encoding([&](const std::string &level, encoding enc) {
        const int width = settings.unit_width;
        for (int round = 0; round < 400; round++) {
            const size_t words = 2 + rng() % 6;
            const size_t units = words * 64 - rng() % 64;
            const size_t skew = rng() % 8;
            const std::string data =
                std::string(skew, 'x') +
                (round % 2 == 0 ? random_units(rng, width, units)
                                : generate_input(rng, width, units * static_cast<size_t>(width))) +
                std::string(64 * static_cast<size_t>(width), '\0');
            const auto *bytes = reinterpret_cast<const unsigned char *>(data.data()) + skew;
            std::vector<uint64_t> bits(words, 0);
            classify_units(bytes, units, bits.data());
            const int64_t m = round % 3 == 0 ? edges[rng() % (sizeof edges / sizeof edges[0])]
                                             : 1 + static_cast<int64_t>(rng() % 64);
            const size_t stop = words - 1;
            const size_t pos = rng() % (stop * 64);
            bool carry = false;
            const std::string want = runs_one_by_one(bits, bytes, units, pos, stop, m, carry);
            const size_t limit = round % 4 == 0 ? rng() % 130 : words * 64;
            bool carried = false;
            const std::string out = emit_in_pieces(bytes, bits, m, pos, stop, limit, carried);
            ASSERT_EQ(hex_dump(out), hex_dump(want))
                << "level " << level << ", encoding " << enc << ", min " << m << ", from " << pos
                << ", " << units << " units, skew " << skew << ", limit " << limit;
            ASSERT_EQ(carried, carry) << "encoding " << enc << ", min " << m;
        }
    });
}

// 64 units of one kind the run writers tell apart in groups of words: none
// accepted, all accepted but for a newline now and then, or mixed.
std::string word_of_units(std::mt19937_64 &rng, int width)
{
    const size_t size = 64 * static_cast<size_t>(width);
    switch (rng() % 4) {
    case 0:
        return std::string(size, '\0');
    case 1: {
        std::string units;
        for (int i = 0; i < 64; i++) {
            const char c = rng() % 16 == 0 ? '\n' : static_cast<char>('a' + rng() % 26);
            units += c;
            units += std::string(static_cast<size_t>(width) - 1, '\0');
        }
        if (settings.unit_encoding == CHARS_16BE || settings.unit_encoding == CHARS_32BE)
            std::reverse(units.begin(), units.end());
        return units;
    }
    case 2:
        return generate_input(rng, width, size);
    default:
        return random_units(rng, width, 64);
    }
}

// The run writer of every level over long inputs made of such words, so
// that whole groups of words hold no run or keep every unit, from any
// starting unit of the first two words and under output limits that stop
// it before, inside and after the groups, against the runs worked out unit
// by unit.
TEST(EmitRuns, LongStretchesOfWordsOfOneKind)
{
    std::mt19937_64 rng(39);
    for_each_writer_and_encoding([&](const std::string &level, encoding enc) {
        const int width = settings.unit_width;
        for (int round = 0; round < 150; round++) {
            const size_t words = 6 + rng() % 40;
            std::string data;
            while (data.size() < words * 64 * static_cast<size_t>(width)) {
                const std::string word = word_of_units(rng, width);
                for (size_t same = 1 + rng() % 9; same > 0; same--)
                    data += word;
            }
            data.resize(words * 64 * static_cast<size_t>(width));
            data += std::string(64 * static_cast<size_t>(width), '\0');
            const auto *bytes = reinterpret_cast<const unsigned char *>(data.data());
            const size_t units = words * 64;
            std::vector<uint64_t> bits(words, 0);
            classify_units(bytes, units, bits.data());
            const int64_t m = round % 4 == 0 ? 4 : 1 + static_cast<int64_t>(rng() % 64);
            const size_t stop = words - 1;
            const size_t pos = rng() % 128;
            bool carry = false;
            const std::string want = runs_one_by_one(bits, bytes, units, pos, stop, m, carry);
            static const size_t limits[] = {0, 1, 63, 64, 191, 192, 193, 255, 256, 700};
            const size_t limit = round % 3 == 0 ? words * 64 : limits[rng() % 10];
            bool carried = false;
            const std::string out = emit_in_pieces(bytes, bits, m, pos, stop, limit, carried);
            ASSERT_EQ(hex_dump(out), hex_dump(want))
                << "level " << level << ", encoding " << enc << ", min " << m << ", from " << pos
                << ", " << words << " words, limit " << limit;
            ASSERT_EQ(carried, carry) << "encoding " << enc << ", min " << m;
        }
    });
}

// The bytes of `values` as units of the current encoding, each value's
// bytes in the encoding's order.
std::string encode_units(const std::vector<uint32_t> &values)
{
    const int width = settings.unit_width;
    const bool big_endian =
        settings.unit_encoding == CHARS_16BE || settings.unit_encoding == CHARS_32BE;
    std::string bytes;
    for (const uint32_t value : values) {
        for (int i = 0; i < width; i++)
            bytes += static_cast<char>(value >> 8 * (big_endian ? width - 1 - i : i) & 0xFF);
    }
    return bytes;
}

// Units that hold every kind of word the writers tell apart: words with no
// run, words that keep every unit, words with one to many runs, runs that
// cross words or end at their edges, and stretches of every length from 0
// to 70, each ended by one or two of the rejected units, among them wide
// ones whose low byte alone would be printable.
std::vector<uint32_t> word_kinds()
{
    static const uint32_t rejected[] = {'\n', 0, 0x7F, 0x1F, 0xE9, 0x141, 0x4100, '\r'};
    std::vector<uint32_t> units(64 + 13, 0);
    units.insert(units.end(), 64 * 2 + 5, 'a');
    units.push_back('\n');
    for (uint32_t length = 0; length <= 70; length++) {
        for (uint32_t i = 0; i < length; i++)
            units.push_back(i % 9 == 4 ? '\t' : 'A' + (i + length) % 26);
        units.push_back(rejected[length % 8]);
        if (length % 3 == 0)
            units.push_back(rejected[(length / 3) % 8]);
    }
    while (units.size() % 64 != 0)
        units.push_back('x');
    units.insert(units.end(), 64, '\n');
    return units;
}

// The run writer of every level over those words with every minimum length
// from 1 to 64, against the runs worked out unit by unit: over all of them
// from a few starting units, and over the first words from every starting
// unit of the first.
TEST(EmitRuns, EveryStartAndLengthOnEveryKindOfWord)
{
    for_each_writer_and_encoding([&](const std::string &level, encoding enc) {
        const std::vector<uint32_t> values = word_kinds();
        const size_t units = values.size();
        const size_t words = units / 64;
        const std::string data =
            encode_units(values) + std::string(64 * static_cast<size_t>(settings.unit_width), '\0');
        const auto *bytes = reinterpret_cast<const unsigned char *>(data.data());
        std::vector<uint64_t> bits(words, 0);
        classify_units(bytes, units, bits.data());
        std::vector<char> buffer(words * 64 + emit_runs_reach);
        for (int64_t m = 1; m <= 64; m++) {
            for (size_t pos = 0; pos < 64; pos++) {
                const bool across = pos == 0 || pos == 1 || pos == 33 || pos == 63;
                const size_t stop = across ? words - 1 : 4;
                bool carry = false;
                const std::string want = runs_one_by_one(bits, bytes, units, pos, stop, m, carry);
                run_cursor c = {0, ~0ULL << pos, 0, 0, buffer.data()};
                emit_runs(bytes, bits.data(), m, static_cast<int64_t>(stop),
                          buffer.data() + words * 64, c);
                ASSERT_EQ(c.index, static_cast<int64_t>(stop));
                ASSERT_EQ(hex_dump(std::string(buffer.data(), c.out)), hex_dump(want))
                    << "level " << level << ", encoding " << enc << ", min " << m << ", from "
                    << pos;
                ASSERT_EQ(c.carry != 0, carry) << "level " << level << ", encoding " << enc;
            }
        }
    });
}

} // namespace
