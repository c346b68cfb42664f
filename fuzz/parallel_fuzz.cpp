// SPDX-License-Identifier: BSD-2-Clause
// Differential fuzz target for the scan on many threads: the input is an
// operand (any bytes, an ELF object most usefully) followed by an 8-byte
// trailer of settings, and the operands scanned on the pool must give
// exactly the bytes, the diagnostics and the status of the scan on one
// thread, or the target traps.
//
// Trailer: byte 0 encoding (low 3 bits, modulo 6), names (bit 3), offsets
// (bit 4), radix (bits 5-6) and -a (bit 7); byte 1 the minimum length, 1 to
// 256; byte 2 the threads, 2 to 9 (low 3 bits), the kernels' level (bits 3-4;
// one above the best the CPU has is the best) and the bytes met before
// threads start (high bit: 0 or 4096); byte 3 the size of a part in units, 1 to 256; byte
// 4 the block size; bytes 5-6 a bad byte's offset, little-endian, or none
// when both are 0xFF; byte 7 how many times the operand is named, 1 to 4
// (low 2 bits), or, with bit 2, that it is standard input instead, whose
// offset after the scan must also be the one thread's.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "fuzz_io.h"
#include "plain_scan.h"

namespace {

memory_file input_file;
memory_file out_file;
memory_file err_file;

struct outcome {
    int status;
    std::string out;
    std::string err;
    off_t offset; // standard input's, after a scan of it
};

// The operands scanned, or, with none, the input file scanned as standard
// input, standing at byte 3 to begin with.
outcome run(std::vector<char *> &paths, const run_options &options)
{
    set_contents(out_file, nullptr, 0);
    set_contents(err_file, nullptr, 0);
    const int saved_stdin = paths.empty() ? dup(0) : -1;
    if (saved_stdin >= 0) {
        dup2(input_file.fd, 0);
        lseek(0, 3, SEEK_SET);
    }
    redirect_output(out_file.fd, err_file.fd);
    const int status = paths.empty()
                           ? scan_standard_input("{standard input}", options)
                           : scan_operands(paths.data(), static_cast<int>(paths.size()), options);
    restore_output();
    off_t offset = 0;
    if (saved_stdin >= 0) {
        offset = lseek(0, 0, SEEK_CUR);
        dup2(saved_stdin, 0);
        close(saved_stdin);
    }
    return {status, contents(out_file), contents(err_file), offset};
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    input_file = make_memory_file("glean-fuzz-parallel");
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
    static const size_t blocks[] = {1, 2, 3, 7, 64, 100, 4097, default_block_size};
    uint8_t trailer[8] = {0, 3, 2, 4, 6, 0xFF, 0xFF, 0};
    const size_t body = size > 8 ? size - 8 : 0;
    for (size_t i = body; i < size; i++)
        trailer[i - body] = data[i];

    settings = scan_settings{};
    settings.unit_encoding = encodings[(trailer[0] & 7) % 6];
    settings.unit_width = encoding_width(settings.unit_encoding);
    settings.print_file_name = (trailer[0] & 8) != 0;
    settings.show_offsets = (trailer[0] & 16) != 0;
    settings.offset_radix = static_cast<radix>(((trailer[0] >> 5) & 3) % 3);
    settings.scan_all = (trailer[0] & 128) != 0;
    settings.min_length = 1 + trailer[1];
    prepare_unit_classes();
    select_vector_level((trailer[2] >> 3) & 3);

    run_options one = default_run_options(1);
    const int64_t bad = trailer[5] | static_cast<int64_t>(trailer[6]) << 8;
    // Only a build with the test hooks can place a bad byte.
#if defined(GLEAN_TEST_HOOKS)
    test_hooks.fails_at = bad == 0xFFFF ? -1 : bad;
#else
    (void)bad;
#endif
    run_options many = one;
    many.threads = 2 + static_cast<int>(trailer[2] & 7);
    many.threads_after = (trailer[2] & 128) != 0 ? 4096 : 0;
    many.part_bytes = static_cast<size_t>(settings.unit_width) * (1 + trailer[3]);
    many.block_size = many.pool_block_size = blocks[trailer[4] & 7];

    set_contents(input_file, data, body);
    std::vector<char *> paths((trailer[7] & 4) != 0 ? 0 : 1 + (trailer[7] & 3), input_file.path);
    const outcome expected = run(paths, one);
    const outcome actual = run(paths, many);
    if (actual.status != expected.status || actual.out != expected.out ||
        actual.err != expected.err || actual.offset != expected.offset) {
        fprintf(stderr,
                "parallel scan differs: encoding %d, min %lld, names %d, offsets %d, radix %d, "
                "all %d, threads %d, part %zu bytes, block %zu, bad byte %lld, operands %zu\n"
                "offset %lld, expected %lld\n"
                "status %d, expected %d; output %zu bytes, expected %zu; diagnostics %zu bytes, "
                "expected %zu\n",
                settings.unit_encoding, static_cast<long long>(settings.min_length),
                settings.print_file_name, settings.show_offsets, settings.offset_radix,
                settings.scan_all, many.threads, many.part_bytes, many.block_size,
                static_cast<long long>(test_hook_bad_byte()), paths.size(),
                static_cast<long long>(actual.offset), static_cast<long long>(expected.offset),
                actual.status, expected.status, actual.out.size(), expected.out.size(),
                actual.err.size(), expected.err.size());
        __builtin_trap();
    }
    return 0;
}
