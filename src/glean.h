// Names shared by the pieces of glean: the run settings, the encodings and
// radices, the status values and the functions that cross file boundaries.
#ifndef GLEAN_H
#define GLEAN_H

#include <cstddef>
#include <cstdint>

// How character units are read and which of them belong to a run.
enum encoding { CHARS_7BIT, CHARS_8BIT, CHARS_16BE, CHARS_16LE, CHARS_32BE, CHARS_32LE };

// How a run's starting offset is printed.
enum radix { OFFSETS_DECIMAL, OFFSETS_HEX, OFFSETS_OCTAL };

// The run settings: written while the options are read, only read afterwards.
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

// Status of a range scan, an operand scan or the ELF check.
enum { STATUS_OK = 0, STATUS_FAILED = 1 };

// Exit status of a run whose -n value is not a positive number.
constexpr int EXIT_BAD_MIN_LENGTH = 64;

// What read_unit returns at end of input (and also for any unit whose low
// byte is 0xFF: the two are told apart by the stream's end-of-file state).
constexpr int64_t UNIT_END = -1;

// Offsets and lengths add with two's-complement wrap-around, as 64-bit
// unsigned sums converted back, so extreme ranges never overflow.
inline int64_t offset_add(int64_t a, int64_t b)
{
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// Front end and run flow.
int glean_main(int argc, char **argv);
const char *version_identifier();
const char *invocation_name();
int scan_operand(const char *path);
int scan_whole_file(const char *name, int fd);
[[noreturn]] void exit_on_write_error(int error);

// Character units and their classes.
int encoding_width(encoding enc);
int low_byte_index(encoding enc);
bool unit_accepted(int64_t value);
// Builds the classifier's tables for the current encoding and settles which
// classifier runs.
void prepare_unit_classes();
// Sets bit i of bits[i / 64] when unit i of `bytes` is accepted, clears it
// otherwise, and clears the bits past the last unit of the last word.
void classify_units(const unsigned char *bytes, size_t units, uint64_t *bits);
// The same, one unit at a time: the reference for the tests.
void classify_units_portable(const unsigned char *bytes, size_t units, uint64_t *bits);
// Chooses the classifier behind classify_units, find_newlines and
// gather_low_bytes: 0 portable, 1 SSE2 or NEON, 2 AVX2 (by default the best
// the build and the CPU have, which best_vector_level returns; a higher
// level is taken as that). The tests try each.
void select_vector_level(int level);
int best_vector_level();
// The characters of `count` accepted wide units (their low bytes), in order.
// May read up to 64 bytes past the last unit and write up to 15 bytes past
// the last character.
void gather_low_bytes(const unsigned char *units, size_t count, char *out);
// For one-byte units: bit i of newlines[i / 64] set when byte i is a
// newline, cleared otherwise and past the last byte of the last word.
// Returns how many newlines there are.
size_t find_newlines(const unsigned char *bytes, size_t units, uint64_t *newlines);

// Range scanner.
int scan_range(const char *name, int64_t start, int64_t length);
// Bytes asked of each read; the tests shrink it to put block boundaries
// everywhere.
extern size_t scan_block_size;

// ELF section ranges.
void init_elf_library();
int scan_elf_sections(const char *path, int fd);

#endif
