// SPDX-License-Identifier: BSD-2-Clause
// The run settings and the names every piece of glean shares: encodings,
// radices, status values and offset arithmetic.
#ifndef GLEAN_SETTINGS_H
#define GLEAN_SETTINGS_H

#include <cstddef>
#include <cstdint>

// How character units are read and which of them belong to a run.
enum encoding { CHARS_7BIT, CHARS_8BIT, CHARS_16BE, CHARS_16LE, CHARS_32BE, CHARS_32LE };

// How a run's starting offset is printed.
enum radix { OFFSETS_DECIMAL, OFFSETS_HEX, OFFSETS_OCTAL };

// The run settings: written while the options are read (and by the tests
// between runs), only read afterwards.
struct scan_settings {
    int64_t min_length;
    encoding unit_encoding;
    int32_t unit_width;
    bool scan_all;
    bool print_file_name;
    bool show_offsets;
    radix offset_radix;
};

extern scan_settings settings;

// A run on many threads freezes the settings before its threads start and
// thaws them once they have stopped; in debug builds every job checks that
// they still hold what they held at the freeze, and the run ends if not.
void freeze_settings();
void check_settings_frozen();
void thaw_settings();

// Status of a range scan, an operand scan or the ELF check.
enum { STATUS_OK = 0, STATUS_FAILED = 1 };

// Exit status of a run whose -n value is not a positive number.
constexpr int EXIT_BAD_MIN_LENGTH = 64;

// Offsets and lengths add with two's-complement wrap-around, as 64-bit
// unsigned sums converted back, so extreme ranges never overflow.
inline int64_t offset_add(int64_t a, int64_t b)
{
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

#endif
