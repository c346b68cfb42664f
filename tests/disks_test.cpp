// SPDX-License-Identifier: BSD-2-Clause
// Disks and disk images: a block device (a loop device over an image) reads
// as the image does, and a file with holes as the same bytes read through a
// pipe, in every encoding, on one thread and on many. Holes lie on blocks of
// 64 KiB, a multiple of every file system's block and of every page size.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "plain_scan.h"
#include "support.h"

namespace {

const encoding all_encodings[] = {CHARS_7BIT, CHARS_8BIT, CHARS_16BE,
                                  CHARS_16LE, CHARS_32BE, CHARS_32LE};
const char *const encoding_letters[] = {"s", "S", "b", "l", "B", "L"};
const size_t hole_block = 64 * 1024;

// Long enough for GLEAN_THREADS=4 to cut it into parts scanned on threads.
const size_t blocks_for_threads = 80;

captured run_with_threads(std::vector<std::string> args, const std::string &path,
                          const std::string &threads)
{
    run_spec job;
    args.push_back(path);
    job.args = args;
    if (!threads.empty())
        job.extra_env = {"GLEAN_THREADS=" + threads};
    return run_glean(job);
}

captured run_on_pipe(const std::vector<std::string> &args, const std::string &bytes)
{
    run_spec job;
    job.args = args;
    job.input = bytes;
    job.in = input_kind::pipe;
    return run_glean(job);
}

// The letters of `text`, each with width - 1 zeros after it (`zeros_after`)
// or before it: read at every alignment of units of that width, in either
// byte order, they make runs, and at the edges of a hole units made of a
// letter and the hole's zeros.
std::string spread(const std::string &text, int width, bool zeros_after)
{
    std::string units;
    for (const char c : text) {
        if (!zeros_after)
            units.append(static_cast<size_t>(width - 1), '\0');
        units += c;
        if (zeros_after)
            units.append(static_cast<size_t>(width - 1), '\0');
    }
    return units;
}

// One block of data for each 'D' of `layout` and a hole for each 'H'. A
// data block begins with a letter and ends with one, so that runs meet every
// edge of a hole, and holds noise between.
std::string sparse_image(const std::string &layout, int width, std::mt19937_64 &rng)
{
    std::string image;
    for (size_t i = 0; i < layout.size(); i++) {
        if (layout[i] == 'H') {
            image.append(hole_block, '\0');
            continue;
        }
        const std::string head = spread("after hole " + std::to_string(i), width, true);
        const std::string tail = spread("before hole " + std::to_string(i), width, false);
        image += head;
        image += generate_input(rng, width, hole_block - head.size() - tail.size());
        image += tail;
    }
    return image;
}

std::string repeated(const std::string &pattern, size_t times)
{
    std::string all;
    for (size_t i = 0; i < times; i++)
        all += pattern;
    return all;
}

// Runs that end at a hole and start after one, holes at either end, a file
// that is all hole: on one thread and on threads whose parts begin and end
// in holes, read as the pipe reads the same bytes, in every encoding.
TEST(SparseFiles, ReadAsTheSameBytesThroughAPipe)
{
    struct row {
        std::string layout;
        bool punch; // holes punched in a file written whole
        bool every_encoding;
    };
    const row rows[] = {
        {repeated("DHHDHDDHHH", 8), false, true},
        {repeated("DHHDHDDHHH", 8), true, true},
        {std::string(blocks_for_threads, 'H'), false, false},
        {repeated("HHHD", blocks_for_threads / 4), true, false},
        {"HD", false, false},
    };
    std::mt19937_64 rng(37);
    for (const row &r : rows) {
        for (size_t e = 0; e < 6; e++) {
            if (!r.every_encoding && e != 0 && e != 3)
                continue;
            const std::string bytes = sparse_image(r.layout, encoding_width(all_encodings[e]), rng);
            const std::string path = scratch_path("sparse");
            const std::string no_holes = write_sparse_file(path, bytes, hole_block, r.punch);
            if (!no_holes.empty())
                GTEST_SKIP() << no_holes;
            const std::vector<std::string> args = {"-e", encoding_letters[e], "-t", "x"};
            const captured expected = run_on_pipe(args, bytes);
            for (const char *threads : {"1", "4"}) {
                expect_same_run(expected, run_with_threads(args, path, threads),
                                r.layout.substr(0, 12) + (r.punch ? ", punched" : "") +
                                    ", encoding " + encoding_letters[e] + ", threads " + threads);
            }
        }
    }
}

// Many threads with parts and windows far shorter than the holes, so that
// parts begin, end and lie whole in holes, against the plain reference over
// the same bytes.
TEST(SparseFiles, PartsInAndAroundHolesMatchThePlainReference)
{
    std::mt19937_64 rng(3737);
    const size_t parts[] = {997, 4095, 4096, 65536, 65537, 200000};
    const size_t blocks[] = {7, 4097, 65536};
    const int64_t minimums[] = {1, 2, 4, 11, 70, 20000};
    const std::string path = scratch_path("sparse-parts");
    for (int round = 0; round < 40; round++) {
        std::string layout;
        for (size_t i = 1 + rng() % 10; i > 0; i--)
            layout += rng() % 3 == 0 ? 'D' : 'H';
        const encoding enc = all_encodings[rng() % 6];
        const std::string bytes = sparse_image(layout, encoding_width(enc), rng);
        const std::string no_holes = write_sparse_file(path, bytes, hole_block, rng() % 2 == 0);
        if (!no_holes.empty() && layout.find('H') != std::string::npos)
            GTEST_SKIP() << no_holes;
        scan_settings s = make_settings(enc, minimums[rng() % 6]);
        s.show_offsets = true;
        s.offset_radix = OFFSETS_HEX;
        const captured expected = scan_bytes(bytes, s, 0, 0, "f", plain_scan_range);

        settings = s;
        run_options options = default_run_options(2 + static_cast<int>(rng() % 5));
        options.part_bytes = parts[rng() % 6];
        options.block_size = options.pool_block_size = blocks[rng() % 3];
        options.threads_after = 0;
        const std::string what = "round " + std::to_string(round) + ", layout " + layout +
                                 ", encoding " + std::to_string(enc) + ", min " +
                                 std::to_string(s.min_length) + ", part " +
                                 std::to_string(options.part_bytes);
        expect_same_run(expected, run_operands({path}, options), what);
        expect_same_run(expected, run_operands({path}, default_run_options(1)),
                        what + ", one thread");
        if (HasFailure())
            return;
    }
}

// Wherever SEEK_DATA or SEEK_HOLE fails, as on a file system without them,
// the file is read on from there, holes and all: each of them in turn.
TEST(SparseFiles, FailedLookForDataReadsOn)
{
    std::mt19937_64 rng(3773);
    const std::string bytes = sparse_image("HDHHDHDDHH", 2, rng);
    const std::string path = scratch_path("sparse-failing");
    const std::string no_holes = write_sparse_file(path, bytes, hole_block, false);
    if (!no_holes.empty())
        GTEST_SKIP() << no_holes;
    scan_settings s = make_settings(CHARS_16LE, 4);
    s.show_offsets = true;
    const captured expected = scan_bytes(bytes, s, 0, 0, "f", plain_scan_range);
    settings = s;
    run_options many = default_run_options(3);
    many.part_bytes = 50000;
    many.block_size = many.pool_block_size = 4097;
    many.threads_after = 0;
    for (const run_options &options : {default_run_options(1), many}) {
        test_hooks.fails_request[REQUEST_SEEK_DATA] = LONG_MAX;
        test_hooks.requests[REQUEST_SEEK_DATA] = 0;
        expect_same_run(expected, run_operands({path}, options), "counting");
        const long asked = test_hooks.requests[REQUEST_SEEK_DATA];
        EXPECT_GT(asked, 0);
        for (long failing = 1; failing <= asked && !HasFailure(); failing++) {
            test_hooks.fails_request[REQUEST_SEEK_DATA] = failing;
            test_hooks.requests[REQUEST_SEEK_DATA] = 0;
            expect_same_run(expected, run_operands({path}, options),
                            std::to_string(options.threads) + " threads, look " +
                                std::to_string(failing) + " of " + std::to_string(asked) +
                                " failing");
        }
        test_hooks.fails_request[REQUEST_SEEK_DATA] = 0;
    }
}

// An object whose sections begin at every offset of a unit before and after
// the edges of its holes, and one that lies in a hole: 16-bit and 32-bit
// units made of data bytes and zeros read as they would be from the same
// bytes without holes.
std::string object_with_holes(encoding enc, std::mt19937_64 &rng)
{
    const std::string layout = repeated("DHDDHHDHHH", blocks_for_threads / 10) + "D";
    std::string image = sparse_image(layout, encoding_width(enc), rng);
    std::vector<elf_section_spec> sections;
    for (size_t i = 1; i < layout.size(); i++) {
        if (layout[i] == layout[i - 1])
            continue;
        const uint64_t edge = i * hole_block;
        for (uint64_t before = 1; before <= 7; before++)
            sections.push_back({edge - before, before + 5 + rng() % 9, SHT_PROGBITS, SHF_ALLOC});
        sections.push_back({edge - 3, 3 * hole_block, SHT_PROGBITS, SHF_ALLOC});
    }
    sections.push_back({hole_block + 100, 1000, SHT_PROGBITS, SHF_ALLOC});
    sections.push_back({1, image.size(), SHT_PROGBITS, SHF_ALLOC});
    sections.push_back({64, image.size(), SHT_PROGBITS, 0});
    // The object's header goes into the first block and its section table
    // after the last, both of which hold data.
    image = make_elf_object(image.substr(64), sections);
    image.resize((image.size() + 4095) / 4096 * 4096, '\0');
    return image;
}

TEST(SparseFiles, HolesInsideElfSectionsReadAsTheDenseFile)
{
    std::mt19937_64 rng(373737);
    const std::string sparse = scratch_path("sparse-object");
    const std::string dense = scratch_path("dense-object");
    for (size_t e = 0; e < 6; e++) {
        const std::string bytes = object_with_holes(all_encodings[e], rng);
        const std::string no_holes = write_sparse_file(sparse, bytes, hole_block, e % 2 == 1);
        if (!no_holes.empty())
            GTEST_SKIP() << no_holes;
        write_file(dense, bytes);
        for (const char *all : {"", "-a"}) {
            std::vector<std::string> args = {"-e", encoding_letters[e], "-t", "x"};
            if (*all != '\0')
                args.push_back(all);
            for (const char *threads : {"1", "4"}) {
                const captured expected = run_with_threads(args, dense, threads);
                EXPECT_NE(expected.out, "");
                expect_same_run(expected, run_with_threads(args, sparse, threads),
                                std::string("encoding ") + encoding_letters[e] + " " + all +
                                    ", threads " + threads);
            }
        }
    }
}

// Where SEEK_DATA fails, as on a FIFO, everything is read.
TEST(SparseFiles, FifoReadAsAPipe)
{
    std::mt19937_64 rng(37373737);
    const std::string bytes = sparse_image("DHHDH", 1, rng);
    const std::string fifo = scratch_path("sparse-fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
    const std::vector<std::string> args = {"-t", "x"};
    const captured expected = run_on_pipe(args, bytes);
    std::thread writer([&] {
        const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        for (size_t done = 0; fd >= 0 && done < bytes.size();) {
            const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        if (fd >= 0)
            close(fd);
    });
    const captured actual = run_with_threads(args, fifo, "4");
    writer.join();
    unlink(fifo.c_str());
    expect_same_run(expected, actual, "FIFO");
}

// A block device holding text, binary noise or an ELF object, each the
// size of a whole number of sectors, on a loop device: read as the image
// is.
std::string device_image(int kind, std::mt19937_64 &rng)
{
    const size_t size = blocks_for_threads * hole_block + 12 * 1024;
    std::string bytes;
    switch (kind) {
    case 0:
        while (bytes.size() < size)
            bytes += "line " + std::to_string(bytes.size()) + " of a text on a disk\n";
        break;
    case 1:
        bytes = generate_input(rng, 1 + static_cast<int>(rng() % 2), size);
        break;
    default: {
        const std::string body = generate_input(rng, 1, size - 4096);
        bytes = make_elf_object(body, {{64, 5000, SHT_PROGBITS, SHF_ALLOC},
                                       {70000, 600000, SHT_PROGBITS, SHF_ALLOC},
                                       {1000000, 3000000, SHT_PROGBITS, 0},
                                       {4000001, 700000, SHT_PROGBITS, SHF_ALLOC}});
        break;
    }
    }
    bytes.resize(size, '\0');
    return bytes;
}

// An ELF object on a device is scanned by its loaded sections, as in a
// file, and whole with -a.
TEST(BlockDevices, ReadAsTheirImage)
{
    std::mt19937_64 rng(7373);
    const char *const kinds[] = {"text", "binary", "ELF object"};
    for (int kind = 0; kind < 3; kind++) {
        const std::string image = scratch_path("device-image");
        write_file(image, device_image(kind, rng));
        loop_device device;
        const std::string why = attach_loop_device(image, device);
        if (!why.empty())
            GTEST_SKIP() << why;
        for (size_t e = 0; e < 6; e++) {
            // -a changes nothing but for the ELF object.
            for (const bool all : {true, false}) {
                if (!all && kind != 2)
                    continue;
                std::vector<std::string> args = {"-e", encoding_letters[e], "-t", "x"};
                if (all)
                    args.push_back("-a");
                for (const char *threads : {"1", "4", ""}) {
                    if (*threads == '\0' && e != 0)
                        continue;
                    const captured expected = run_with_threads(args, image, threads);
                    EXPECT_TRUE(e != 0 || !expected.out.empty());
                    expect_same_run(expected, run_with_threads(args, device.path, threads),
                                    std::string(kinds[kind]) + ", encoding " + encoding_letters[e] +
                                        (all ? ", -a" : "") + ", GLEAN_THREADS=" + threads);
                }
            }
        }
    }
}

// A device whose size cannot be read is read as a stream, as a pipe is,
// and whole: libelf has no size to read an object by.
TEST(BlockDevices, SizeThatCannotBeReadMakesAStream)
{
    std::mt19937_64 rng(37037);
    const std::string image = scratch_path("device-object");
    write_file(image, device_image(2, rng));
    loop_device device;
    const std::string why = attach_loop_device(image, device);
    if (!why.empty())
        GTEST_SKIP() << why;
    init_elf_library();
    settings = make_settings(CHARS_7BIT, 4);
    settings.show_offsets = true;
    const run_options one = default_run_options(1);
    const captured sections = run_operands({image}, one);
    settings.scan_all = true;
    const captured whole = run_operands({image}, one);
    settings.scan_all = false;
    ASSERT_TRUE(sections.out != whole.out);
    expect_same_run(sections, run_operands({device.path}, one), "the device's size read");
    test_hooks.fails_request[REQUEST_DEVICE_SIZE] = 1;
    test_hooks.requests[REQUEST_DEVICE_SIZE] = 0;
    const captured stream = run_operands({device.path}, one);
    test_hooks.fails_request[REQUEST_DEVICE_SIZE] = 0;
    expect_same_run(whole, stream, "the device's size not read");
}

// Inside this process, with parts of a few bytes and a device among other
// operands: what the device prints is what its image prints.
TEST(BlockDevices, PartsOfADeviceMatchItsImage)
{
    std::mt19937_64 rng(737373);
    std::string bytes = generate_input(rng, 2, 300 * 1024);
    const std::string image = scratch_path("small-device-image");
    write_file(image, bytes);
    loop_device device;
    const std::string why = attach_loop_device(image, device);
    if (!why.empty())
        GTEST_SKIP() << why;
    init_elf_library();
    const std::string other = scratch_path("small-file");
    write_file(other, generate_input(rng, 1, 5000));
    for (int round = 0; round < 12; round++) {
        scan_settings s = make_settings(all_encodings[round % 6], 1 + round % 5);
        s.show_offsets = true;
        settings = s;
        run_options options = default_run_options(round < 6 ? 1 : 3);
        options.part_bytes = 1000 + static_cast<size_t>(round) * 997;
        options.block_size = options.pool_block_size = round % 2 == 0 ? 4097 : 65536;
        options.threads_after = 0;
        const captured expected = run_operands({other, image, other}, options);
        expect_same_run(expected, run_operands({other, device.path, other}, options),
                        "round " + std::to_string(round));
    }
}

} // namespace
