// SPDX-License-Identifier: BSD-2-Clause
// Fuzz target for a file operand with the ELF check on: the input is a file
// that glean scans as it scans one named on its command line. The scan must
// return normally, and every run it prints must stand in the file at the
// offset printed, made of accepted units and at least the minimum long.
//
// The input's last byte chooses the encoding (low 3 bits, modulo 6) and the
// minimum length (the next 3 bits, plus 1), so that real objects make good
// inputs as they are.
#include <cinttypes>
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

[[noreturn]] void lie(const std::string &line, const char *why)
{
    fprintf(stderr, "printed run %s: %s\n", why, line.c_str());
    __builtin_trap();
}

bool low_byte_accepted(unsigned char c)
{
    return c == '\t' || (c >= 0x20 && c <= 0x7E) ||
           (settings.unit_encoding == CHARS_8BIT && c >= 0x80);
}

// One output line, "OFFSET TEXT" with the offset in hexadecimal, against the
// input.
void check_line(const std::string &line, const uint8_t *data, size_t size)
{
    const size_t digits = line.find_first_not_of(' ');
    const size_t space = line.find(' ', digits);
    if (digits == std::string::npos || space == std::string::npos)
        lie(line, "without an offset");
    const uint64_t offset = strtoull(line.c_str() + digits, nullptr, 16);
    const std::string text = line.substr(space + 1);
    if (static_cast<int64_t>(text.size()) < settings.min_length)
        lie(line, "shorter than the minimum");
    const auto width = static_cast<uint64_t>(settings.unit_width);
    const auto low = static_cast<uint64_t>(low_byte_index(settings.unit_encoding));
    for (size_t i = 0; i < text.size(); i++) {
        const uint64_t unit = offset + i * width;
        if (unit >= size || size - unit < width)
            lie(line, "beyond the end of the file");
        for (uint64_t j = 0; j < width; j++) {
            const unsigned char expected = j == low ? static_cast<unsigned char>(text[i]) : 0;
            if (data[unit + j] != expected)
                lie(line, "not in the file at its offset");
        }
        if (!low_byte_accepted(static_cast<unsigned char>(text[i])))
            lie(line, "holding a rejected unit");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    input_file = make_memory_file("glean-fuzz-operand");
    out_file = make_memory_file("glean-fuzz-out");
    err_file = make_memory_file("glean-fuzz-err");
    init_elf_library();
    keep_reports_on_stderr();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const encoding encodings[] = {CHARS_7BIT, CHARS_8BIT, CHARS_16BE,
                                         CHARS_16LE, CHARS_32BE, CHARS_32LE};
    const uint8_t choice = size > 0 ? data[size - 1] : 0;
    settings = scan_settings{};
    settings.unit_encoding = encodings[(choice & 7) % 6];
    settings.unit_width = encoding_width(settings.unit_encoding);
    settings.min_length = 1 + ((choice >> 3) & 7);
    settings.show_offsets = true;
    settings.offset_radix = OFFSETS_HEX;

    set_contents(input_file, data, size);
    set_contents(out_file, nullptr, 0);
    set_contents(err_file, nullptr, 0);
    redirect_output(out_file.fd, err_file.fd);
    scan_operand_path(input_file.path);
    restore_output();

    const std::string out = contents(out_file);
    size_t pos = 0;
    while (pos < out.size()) {
        const size_t nl = out.find('\n', pos);
        if (nl == std::string::npos)
            lie(out.substr(pos), "without its newline");
        check_line(out.substr(pos, nl - pos), data, size);
        pos = nl + 1;
    }
    return 0;
}
