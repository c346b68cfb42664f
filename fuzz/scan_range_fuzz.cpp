// SPDX-License-Identifier: BSD-2-Clause
// Differential fuzz target for the range scanner. The first bytes choose the
// settings, the range, the block size and the classifier, the rest is the
// input; the block scanner must print exactly the bytes, the diagnostics and
// the status of the plain per-unit reference, or the target traps.
//
// Header: byte 0 encoding (low 3 bits, modulo 6), names (bit 3), offsets
// (bit 4) and radix (bits 5-6); byte 1 the minimum length, 1 to 64 (below
// 224) or 65 to 189; byte 2 the block size; byte 3 the kind of range (low 3
// bits) and the kernels' level (the rest, modulo 4); bytes 4-5 and 6-7 a start and a length,
// little-endian, that the kind of range scales to the input; kind 7 takes 16 more bytes as a raw
// 64-bit start and length.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_io.h"
#include "plain_scan.h"

namespace {

memory_file input_file;
memory_file out_file;
memory_file err_file;
size_t usual_block_size;

struct cursor {
    const uint8_t *data;
    size_t size;
};

uint8_t take_byte(cursor &c)
{
    if (c.size == 0)
        return 0;
    c.size--;
    return *c.data++;
}

uint64_t take_bytes(cursor &c, int count)
{
    uint64_t value = 0;
    for (int i = 0; i < count; i++)
        value |= static_cast<uint64_t>(take_byte(c)) << (8 * i);
    return value;
}

struct scan_case {
    scan_settings s;
    size_t block;
    int vector_level;
    int64_t start;
    int64_t length;
};

// Small blocks put boundaries inside every run; the larger sizes are those
// around the words of the bit map and the default.
size_t block_size_for(uint8_t b)
{
    static const size_t larger[] = {255, 256, 257, 511, 4095, 4096, 4097, 65536};
    if (b < 200)
        return 1 + b;
    return larger[(b - 200) % (sizeof larger / sizeof larger[0])];
}

scan_case read_case(cursor &c)
{
    static const radix radices[] = {OFFSETS_DECIMAL, OFFSETS_OCTAL, OFFSETS_HEX, OFFSETS_DECIMAL};
    static const encoding encodings[] = {CHARS_7BIT, CHARS_8BIT, CHARS_16BE,
                                         CHARS_16LE, CHARS_32BE, CHARS_32LE};
    scan_case sc;
    const uint8_t format = take_byte(c);
    sc.s = scan_settings{};
    sc.s.unit_encoding = encodings[(format & 7) % 6];
    sc.s.unit_width = encoding_width(sc.s.unit_encoding);
    sc.s.print_file_name = (format & 8) != 0;
    sc.s.show_offsets = (format & 16) != 0;
    sc.s.offset_radix = radices[(format >> 5) & 3];
    const uint8_t min = take_byte(c);
    sc.s.min_length = min < 224 ? 1 + min % 64 : 65 + (min - 224) * 4;
    sc.block = block_size_for(take_byte(c));
    const uint8_t kind = take_byte(c);
    sc.vector_level = (kind >> 3) % (LEVEL_AVX512 + 1);
    if (sc.vector_level > best_vector_level())
        sc.vector_level = best_vector_level();
    const auto near = static_cast<int64_t>(take_bytes(c, 2));
    const auto span = static_cast<int64_t>(take_bytes(c, 2));
    if ((kind & 7) == 7) {
        sc.start = static_cast<int64_t>(take_bytes(c, 8));
        sc.length = static_cast<int64_t>(take_bytes(c, 8));
        return sc;
    }
    const auto size = static_cast<int64_t>(c.size);
    const int64_t start = near % (size + 9);
    switch (kind & 7) {
    case 0:
        sc.start = 0;
        sc.length = 0;
        break;
    case 1:
        sc.start = 0;
        sc.length = size;
        break;
    case 2: // the end wraps to 0: unbounded from start
        sc.start = start;
        sc.length = -start;
        break;
    case 3: // the end wraps below the start
        sc.start = start;
        sc.length = INT64_MAX;
        break;
    case 4:
        sc.start = start;
        sc.length = -(span % 4);
        break;
    case 5:
        sc.start = start;
        sc.length = span % (size + 17);
        break;
    default: // past the end of the input
        sc.start = size + start;
        sc.length = span;
        break;
    }
    return sc;
}

using range_scanner = int (*)(const char *name, int64_t start, int64_t length);

struct outcome {
    int status;
    std::string out;
    std::string err;
};

outcome run(range_scanner scanner, const scan_case &sc)
{
    settings = sc.s;
    if (freopen(input_file.path, "rb", stdin) == nullptr) {
        perror(input_file.path);
        abort();
    }
    set_contents(out_file, nullptr, 0);
    set_contents(err_file, nullptr, 0);
    redirect_output(out_file.fd, err_file.fd);
    const int status = scanner("in", sc.start, sc.length);
    restore_output();
    return {status, contents(out_file), contents(err_file)};
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    input_file = make_memory_file("glean-fuzz-input");
    out_file = make_memory_file("glean-fuzz-out");
    err_file = make_memory_file("glean-fuzz-err");
    usual_block_size = scan_block_size;
    keep_reports_on_stderr();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    cursor c = {data, size};
    const scan_case sc = read_case(c);
    set_contents(input_file, c.data, c.size);

    const outcome expected = run(plain_scan_range, sc);
    scan_block_size = sc.block;
    select_vector_level(sc.vector_level);
    const outcome actual = run(block_scan_range, sc);
    scan_block_size = usual_block_size;

    if (actual.status != expected.status || actual.out != expected.out ||
        actual.err != expected.err) {
        fprintf(stderr,
                "block scanner differs: encoding %d, min %lld, names %d, offsets %d, radix %d, "
                "range %lld+%lld, block %zu, classifier %d\n"
                "status %d, expected %d; output %zu bytes, expected %zu; diagnostics %zu bytes, "
                "expected %zu\n",
                sc.s.unit_encoding, static_cast<long long>(sc.s.min_length), sc.s.print_file_name,
                sc.s.show_offsets, sc.s.offset_radix, static_cast<long long>(sc.start),
                static_cast<long long>(sc.length), sc.block, sc.vector_level, actual.status,
                expected.status, actual.out.size(), expected.out.size(), actual.err.size(),
                expected.err.size());
        __builtin_trap();
    }
    return 0;
}
