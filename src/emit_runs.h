// SPDX-License-Identifier: BSD-2-Clause
// The writing of the runs of a window's words (emit_runs), which every
// kernel family shares: the runs of each word come from runs_in_word, and a
// family gives only the writer of one word's runs.
//
// A writer is a structure whose member `put<Width, Big_endian>(p, r, out)`
// writes the units of the word at p that r.keep marks, those of r.ends as
// newlines, at `out`, and returns the end of what it wrote; it may write up
// to 64 bytes past that end. Its member `loop<Width>` chooses the order in
// which the words are taken (run_loop); where its constant `stores_whole`
// is true, `put_whole<Width, Big_endian>(p, ends, out)` writes a word that
// keeps all its units, in groups of them. A family whose writer needs an
// instruction set the CPU may lack calls emit_runs_by_encoding from a
// function of that target with the flatten attribute, which inlines the
// writer there.
#ifndef GLEAN_EMIT_RUNS_H
#define GLEAN_EMIT_RUNS_H

#include <cstdint>

#include "runs.h"
#include "settings.h"
#include "tuning.h"

// The orders in which a writer's words are taken, each where it measured
// fastest: one word after another; the same, with the runs of the next word
// found before a word is written, so that the writer's branch on what the
// word holds has what it tests at hand and a mispredicted one costs less;
// and in groups (emit_run_groups).
enum run_loop { WORD_BY_WORD, LOOKING_AHEAD, IN_GROUPS };

// `Fixed_m`, when not 0, is the minimum length known when compiling.
template <class Writer, int Width, bool Big_endian, int Fixed_m>
inline void emit_run_words(Writer &writer, const unsigned char *bytes, const uint64_t *bits,
                           int64_t any_m, int64_t stop, const char *out_limit, run_cursor &c)
{
    const int64_t m = Fixed_m != 0 ? Fixed_m : any_m;
    int64_t index = c.index;
    uint64_t mask = c.first_mask;
    uint64_t top = c.top;
    uint64_t carry = c.carry;
    char *out = c.out;
    if constexpr (Writer::template loop<Width> == LOOKING_AHEAD) {
        if (index >= stop || out > out_limit)
            return;
        uint64_t next_top = top;
        uint64_t next_carry = carry;
        word_runs next = runs_in_word(bits[index] & mask, bits[index + 1], m, next_top, next_carry);
        mask = ~0ULL;
        do {
            const word_runs r = next;
            top = next_top;
            carry = next_carry;
            if (index + 1 < stop)
                next = runs_in_word(bits[index + 1], bits[index + 2], m, next_top, next_carry);
            out = writer.template put<Width, Big_endian>(bytes + index * 64 * Width, r, out);
            index++;
        } while (index < stop && out <= out_limit);
    } else {
        for (; index < stop && out <= out_limit; index++) {
            const word_runs r = runs_in_word(bits[index] & mask, bits[index + 1], m, top, carry);
            mask = ~0ULL;
            out = writer.template put<Width, Big_endian>(bytes + index * 64 * Width, r, out);
        }
    }
    c = {index, mask, top, carry, out};
}

// The words in groups of emit_group_words: the runs of a whole group are
// found first, and a group that holds none is passed over with one branch.
// In binaries the words without a run come in long stretches, so that
// branch is mostly foreseen where one on each word is not, and the writer
// can take every word of a group that holds a run the same way, without a
// branch on what the word holds. Most groups of text keep every unit of
// their words, which a writer whose `stores_whole` is true stores whole,
// with one branch for the group where one on each word was mispredicted
// at each short line. A group is taken only while the room past c.out
// holds all it may write; the words after the last group go one at a time.
template <class Writer, int Width, bool Big_endian, int Fixed_m>
inline void emit_run_groups(Writer &writer, const unsigned char *bytes, const uint64_t *bits,
                            int64_t any_m, int64_t stop, const char *out_limit, run_cursor &c)
{
    constexpr int group = emit_group_words;
    const int64_t m = Fixed_m != 0 ? Fixed_m : any_m;
    int64_t index = c.index;
    uint64_t mask = c.first_mask;
    uint64_t top = c.top;
    uint64_t carry = c.carry;
    char *out = c.out;
    while (stop - index >= group && out_limit - out >= 64 * (group - 1)) {
        // Kept apart rather than as word_runs, whose copies the compiler
        // made through memory.
        uint64_t keeps[group];
        uint64_t ends[group];
        uint64_t starts[group];
        uint64_t any = 0;
        uint64_t all = ~0ULL;
#pragma GCC unroll 4
        for (int j = 0; j < group; j++) {
            const word_runs r =
                runs_in_word(bits[index + j] & mask, bits[index + j + 1], m, top, carry);
            mask = ~0ULL;
            keeps[j] = r.keep;
            ends[j] = r.ends;
            starts[j] = r.starts;
            any |= r.keep;
            all &= r.keep;
        }
        if constexpr (Writer::stores_whole) {
            if (all == ~0ULL) {
#pragma GCC unroll 4
                for (int j = 0; j < group; j++)
                    out = writer.template put_whole<Width, Big_endian>(
                        bytes + (index + j) * 64 * Width, ends[j], out);
                index += group;
                continue;
            }
        }
        if (any != 0) {
#pragma GCC unroll 4
            for (int j = 0; j < group; j++)
                out = writer.template put<Width, Big_endian>(bytes + (index + j) * 64 * Width,
                                                             {keeps[j], ends[j], starts[j]}, out);
        }
        index += group;
    }
    c = {index, mask, top, carry, out};
    emit_run_words<Writer, Width, Big_endian, Fixed_m>(writer, bytes, bits, m, stop, out_limit, c);
}

template <class Writer, int Width, bool Big_endian, int Fixed_m>
inline void emit_run_loop(Writer &writer, const unsigned char *bytes, const uint64_t *bits,
                          int64_t m, int64_t stop, const char *out_limit, run_cursor &c)
{
    if constexpr (Writer::template loop<Width> == IN_GROUPS)
        emit_run_groups<Writer, Width, Big_endian, Fixed_m>(writer, bytes, bits, m, stop, out_limit,
                                                            c);
    else
        emit_run_words<Writer, Width, Big_endian, Fixed_m>(writer, bytes, bits, m, stop, out_limit,
                                                           c);
}

// The default minimum length has the shifts of run_starts unrolled.
template <class Writer, int Width, bool Big_endian>
inline void emit_runs_by_length(Writer &writer, const unsigned char *bytes, const uint64_t *bits,
                                int64_t m, int64_t stop, const char *out_limit, run_cursor &c)
{
    if (m == 4)
        emit_run_loop<Writer, Width, Big_endian, 4>(writer, bytes, bits, m, stop, out_limit, c);
    else
        emit_run_loop<Writer, Width, Big_endian, 0>(writer, bytes, bits, m, stop, out_limit, c);
}

template <class Writer>
inline void emit_runs_by_encoding(Writer &writer, encoding enc, const unsigned char *bytes,
                                  const uint64_t *bits, int64_t m, int64_t stop,
                                  const char *out_limit, run_cursor &c)
{
    switch (enc) {
    case CHARS_16LE:
        emit_runs_by_length<Writer, 2, false>(writer, bytes, bits, m, stop, out_limit, c);
        break;
    case CHARS_16BE:
        emit_runs_by_length<Writer, 2, true>(writer, bytes, bits, m, stop, out_limit, c);
        break;
    case CHARS_32LE:
        emit_runs_by_length<Writer, 4, false>(writer, bytes, bits, m, stop, out_limit, c);
        break;
    case CHARS_32BE:
        emit_runs_by_length<Writer, 4, true>(writer, bytes, bits, m, stop, out_limit, c);
        break;
    default:
        emit_runs_by_length<Writer, 1, false>(writer, bytes, bits, m, stop, out_limit, c);
        break;
    }
}

// Calls `step` three times, whatever it returns, and then again for as
// long as it returns true: most words need three steps or fewer, which
// then take no branch on how many they need.
template <class Step> inline void three_and_more(const Step &step)
{
    step();
    step();
    bool more = step();
    while (more)
        more = step();
}

// The writer of the word-at-a-time family, which has no byte shuffle: one
// fixed copy of 64 bytes for each run, or part of a run, that the word
// holds, so that the copies do not depend on where runs begin and end or
// on how long they are. `Copies` gives `copy64(out, from)`, which copies 64
// bytes, and `narrow64<Width, Big_endian>(out, units)`, which writes the
// low bytes of 64 wide units.
template <class Copies> struct segment_writer {
    template <int Width> static constexpr run_loop loop = Width == 1 ? IN_GROUPS : WORD_BY_WORD;
    static constexpr bool stores_whole = true;

    // A word that keeps all its units is copied whole, and its units that
    // end runs made newlines one by one, the first three with no branch on
    // how many there are: past the last, the newline goes past the word.
    // One-byte units only, which alone are taken in groups.
    template <int Width, bool Big_endian>
    char *put_whole(const unsigned char *p, uint64_t ends, char *out)
    {
        static_assert(Width == 1, "wide units are not taken in groups");
        Copies::copy64(out, p);
        const auto mend = [&]() {
            out[ends != 0 ? __builtin_ctzll(ends) : 64] = '\n';
            ends &= ends - 1;
            return ends != 0;
        };
        three_and_more(mend);
        return out + 64;
    }

    // A word's characters, for wide units, and the bytes a copy reads past
    // them.
    unsigned char chars[128] = {};

    // Each run that begins in the word, and one that goes on into it at
    // its first unit, takes the units up to the one that ends it or, for a
    // run that goes on into the next word, to the word's last. The newline
    // goes on the unit that ends a run, or just past the last unit of one
    // that goes on, where the next word's output overwrites it.
    template <int Width, bool Big_endian>
    char *put(const unsigned char *p, const word_runs &r, char *out)
    {
        if constexpr (Width > 1) {
            // Narrowing takes several loads and stores, which a word with
            // no run (most, in binaries) is spared.
            if (r.keep == 0)
                return out;
            Copies::template narrow64<Width, Big_endian>(chars, p);
            p = chars;
        }
        uint64_t firsts = r.starts | (r.keep & 1);
        uint64_t ends = r.ends;
        const auto copy_run = [&]() {
            const bool run = firsts != 0;
            const int first = __builtin_ctzll(firsts | 1ULL << 63);
            const int last = __builtin_ctzll(ends | 1ULL << 63);
            const int ended = static_cast<int>(ends >> last & 1);
            Copies::copy64(out, p + first);
            out[last - first + 1 - ended] = '\n';
            out += (last - first + 1) & -static_cast<int>(run);
            firsts &= firsts - 1;
            ends &= ends - 1;
            return firsts != 0;
        };
        // Most words hold three runs or fewer, which are copied with no
        // branch on how many, nor on whether there is any: a copy past the
        // last run writes past the end.
        three_and_more(copy_run);
        return out;
    }
};

// For the families with a byte shuffle (SSSE3, AVX2, NEON): entry k of
// pack_low lists the set bits of k in order, as the indices of the bytes of
// 8 that a shuffle packs together, for the first 8 bytes of 16; pack_high
// the same for the last 8; and pack_counts has how many there are. Three
// tables rather than one, so that each is reached from a base of its own,
// with no arithmetic on the index.
struct pack_shuffles {
    uint64_t entry[256];
};

constexpr pack_shuffles make_pack_shuffles(unsigned first)
{
    pack_shuffles t{};
    for (unsigned k = 0; k < 256; k++) {
        unsigned at = 0;
        for (unsigned bit = 0; bit < 8; bit++) {
            if ((k >> bit & 1) != 0)
                t.entry[k] |= static_cast<uint64_t>(first + bit) << (8 * at++);
        }
    }
    return t;
}

struct bit_counts {
    uint8_t count[256];
};

constexpr bit_counts make_bit_counts()
{
    bit_counts t{};
    for (unsigned k = 0; k < 256; k++)
        t.count[k] = static_cast<uint8_t>(__builtin_popcount(k));
    return t;
}

inline constexpr pack_shuffles pack_low = make_pack_shuffles(0);
inline constexpr pack_shuffles pack_high = make_pack_shuffles(8);
inline constexpr bit_counts pack_counts = make_bit_counts();

// The writer of those families: a word's characters, the units that end
// runs made newlines, are packed 16 at a time with shuffles from the
// table, which costs the same in every word, however many runs it holds.
// `Shuffles` gives the type `chars` of a word's 64 characters in
// registers, `load<Width, Big_endian>(p, ends)`, which loads them with the
// units of `ends` made newlines, `store(out, v)`, which stores all 64, and
// `pack16(v, i, keep, out)`, which packs those of the i-th 16 that `keep`
// marks at `out`, writing up to 8 bytes past them, and returns their end.
template <class Shuffles> struct shuffle_writer {
    template <int Width> static constexpr run_loop loop = Width == 1 ? IN_GROUPS : LOOKING_AHEAD;
    static constexpr bool stores_whole = true;
    template <int Width, bool Big_endian>
    char *put_whole(const unsigned char *p, uint64_t ends, char *out)
    {
        Shuffles::store(out, Shuffles::template load<Width, Big_endian>(p, ends));
        return out + 64;
    }

    template <int Width, bool Big_endian>
    char *put(const unsigned char *p, const word_runs &r, char *out)
    {
        // Most words of binaries hold no run. Those of one-byte units are
        // mostly passed over in groups, and the rest are packed like any
        // other; wide ones, whose narrowing costs more, are spared it here.
        if (Width > 1 && r.keep == 0)
            return out;
        const typename Shuffles::chars v = Shuffles::template load<Width, Big_endian>(p, r.ends);
#pragma GCC unroll 4
        for (int i = 0; i < 4; i++)
            out = Shuffles::pack16(v, i, static_cast<unsigned>(r.keep >> (16 * i) & 0xFFFF), out);
        return out;
    }
};

#endif
