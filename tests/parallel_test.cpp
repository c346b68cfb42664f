// SPDX-License-Identifier: BSD-2-Clause
// The scan on many threads against the scan on one, over generated files and
// ELF objects, every encoding, minimum lengths on both sides of a part's
// size, parts of a few units, read errors at random offsets and thread
// counts from 1 to 8: standard output, standard error and the status must be
// identical.
#include <gtest/gtest.h>

#include <cstring>
#include <elf.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "plain_scan.h"
#include "support.h"

namespace {

const encoding all_encodings[] = {CHARS_7BIT, CHARS_8BIT, CHARS_16BE,
                                  CHARS_16LE, CHARS_32BE, CHARS_32LE};

struct section {
    uint64_t offset;
    uint64_t size;
    uint32_t type;
    uint64_t flags;
};

// An ELF64 object in the host's byte order, in which its headers are
// written: the file header, `body` from offset 64 on, and a section table
// after it with a null section and then `sections`.
std::string elf_object(const std::string &body, const std::vector<section> &sections)
{
    std::string image(sizeof(Elf64_Ehdr), '\0');
    image += body;
    const uint64_t table = image.size();
    Elf64_Ehdr header{};
    memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? ELFDATA2MSB : ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_DYN;
    header.e_machine = EM_X86_64;
    header.e_version = EV_CURRENT;
    header.e_shoff = table;
    header.e_ehsize = sizeof(Elf64_Ehdr);
    header.e_shentsize = sizeof(Elf64_Shdr);
    header.e_shnum = static_cast<uint16_t>(sections.size() + 1);
    memcpy(&image[0], &header, sizeof header);
    image.append(sizeof(Elf64_Shdr), '\0');
    for (const section &s : sections) {
        Elf64_Shdr entry{};
        entry.sh_type = s.type;
        entry.sh_flags = s.flags;
        entry.sh_offset = s.offset;
        entry.sh_size = s.size;
        image.append(reinterpret_cast<const char *>(&entry), sizeof entry);
    }
    return image;
}

// Loaded sections that overlap, end in the middle of a unit, reach past the
// end of the file, and now and then one that is not loaded or has no bits.
std::vector<section> random_sections(std::mt19937_64 &rng, size_t body_size)
{
    std::vector<section> sections;
    const size_t count = 1 + rng() % 6;
    for (size_t i = 0; i < count; i++) {
        section s;
        s.offset = 64 + rng() % (body_size + 1);
        s.size = rng() % 8 == 0 ? body_size * 2 : rng() % (body_size + 1);
        s.type = rng() % 10 == 0 ? SHT_NOBITS : SHT_PROGBITS;
        s.flags = rng() % 10 == 0 ? 0 : SHF_ALLOC;
        sections.push_back(s);
    }
    return sections;
}

captured run_operands(const std::vector<std::string> &paths, const run_options &options)
{
    std::vector<char *> argv;
    for (const std::string &p : paths)
        argv.push_back(const_cast<char *>(p.c_str()));
    prepare_unit_classes();
    return capture_output(
        [&] { return scan_operands(argv.data(), static_cast<int>(argv.size()), options); });
}

struct generated_run {
    std::vector<std::string> paths;
    int64_t largest;
};

// One to four operands: plain files, ELF objects, an empty file, now and
// then one that does not exist or is a directory.
generated_run generate_operands(std::mt19937_64 &rng, int width, int round)
{
    generated_run run{{}, 0};
    const size_t count = 1 + rng() % 4;
    for (size_t i = 0; i < count; i++) {
        const std::string path =
            scratch_path("parallel-" + std::to_string(round) + "-" + std::to_string(i));
        const size_t size = rng() % 8 == 0 ? 0 : rng() % 6000;
        std::string bytes = generate_input(rng, width, size);
        switch (rng() % 10) {
        case 0:
            run.paths.push_back(scratch_path("no such file"));
            continue;
        case 1:
            run.paths.push_back(scratch_dir());
            continue;
        case 2:
        case 3:
            bytes = elf_object(bytes, random_sections(rng, bytes.size()));
            break;
        default:
            break;
        }
        write_file(path, bytes);
        run.paths.push_back(path);
        if (static_cast<int64_t>(bytes.size()) > run.largest)
            run.largest = static_cast<int64_t>(bytes.size());
    }
    return run;
}

void expect_same(const captured &expected, const captured &actual, const std::string &what)
{
    EXPECT_EQ(actual.status, expected.status) << what;
    EXPECT_EQ(actual.err, expected.err) << what;
    if (actual.out != expected.out) {
        size_t at = 0;
        while (at < actual.out.size() && at < expected.out.size() &&
               actual.out[at] == expected.out[at])
            at++;
        ADD_FAILURE() << what << ": output differs from byte " << at << " on; expected "
                      << expected.out.size() << " bytes, got " << actual.out.size()
                      << "\nexpected: " << hex_dump(expected.out.substr(at, 80))
                      << "\nactual:   " << hex_dump(actual.out.substr(at, 80));
    }
}

TEST(ParallelScan, MatchesTheOneThreadScan)
{
    std::mt19937_64 rng(20261224);
    const size_t blocks[] = {1, 3, 7, 64, 4097, default_block_size};
    for (int round = 0; round < 400; round++) {
        const encoding enc = all_encodings[rng() % 6];
        const int width = encoding_width(enc);
        const size_t part = static_cast<size_t>(width) * (1 + rng() % 40);
        int64_t m;
        switch (rng() % 4) {
        case 0:
            m = 1 + static_cast<int64_t>(rng() % 3);
            break;
        case 1:
            m = static_cast<int64_t>(part / static_cast<size_t>(width)) + 1 +
                static_cast<int64_t>(rng() % 70);
            break;
        default:
            m = 4 + static_cast<int64_t>(rng() % 20);
            break;
        }
        settings = make_settings(enc, m);
        settings.scan_all = rng() % 3 == 0;
        settings.print_file_name = rng() % 2 == 0;
        settings.show_offsets = rng() % 2 == 0;
        settings.offset_radix = static_cast<radix>(rng() % 3);
        const generated_run operands = generate_operands(rng, width, round);

        const int64_t fails_at =
            rng() % 3 == 0 && operands.largest > 0
                ? static_cast<int64_t>(rng() % static_cast<uint64_t>(operands.largest))
                : -1;
        test_hooks.fails_at = fails_at;
        run_options one = default_run_options(1);
        const captured expected = run_operands(operands.paths, one);

        run_options many = one;
        many.threads = 1 + static_cast<int>(rng() % 8);
        many.part_bytes = part;
        many.block_size = blocks[rng() % 6];
        many.threads_after = rng() % 2 == 0 ? 0 : rng() % 20000;
        const captured actual = run_operands(operands.paths, many);
        test_hooks.fails_at = -1;
        expect_same(expected, actual,
                    "round " + std::to_string(round) + ", encoding " + std::to_string(enc) +
                        ", min " + std::to_string(m) + ", threads " + std::to_string(many.threads) +
                        ", part " + std::to_string(part) + " bytes, block " +
                        std::to_string(many.block_size) + ", bad byte at " +
                        std::to_string(fails_at));
        if (HasFailure())
            return;
    }
}

// Parts of one unit, runs that cross many of them, and a run that takes the
// whole file: every run is printed once, whole.
TEST(ParallelScan, RunsAcrossManyParts)
{
    const std::string path = scratch_path("parallel-long-runs");
    std::string bytes;
    for (int i = 0; i < 300; i++)
        bytes += std::string(static_cast<size_t>(i % 37), 'a' + i % 26) + '\n';
    bytes += std::string(5000, 'z');
    write_file(path, bytes);
    for (const encoding enc : {CHARS_7BIT, CHARS_8BIT}) {
        for (const int64_t m : {1, 4, 36, 37, 4999, 5000, 5001}) {
            settings = make_settings(enc, m);
            settings.show_offsets = true;
            const captured expected = run_operands({path}, default_run_options(1));
            for (const size_t part : {1, 2, 5, 64, 1000}) {
                run_options many = default_run_options(4);
                many.part_bytes = part;
                many.threads_after = 0;
                expect_same(expected, run_operands({path}, many),
                            "min " + std::to_string(m) + ", part " + std::to_string(part));
            }
        }
    }
}

// An object with more sections than are held ahead of its turn: a short
// string in each.
std::string large_object(const std::string &word)
{
    std::string body;
    std::vector<section> sections;
    for (size_t i = 0; i < large_object_sections + 50; i++) {
        const std::string text = word + std::to_string(i);
        sections.push_back({64 + body.size(), text.size(), SHT_PROGBITS, SHF_ALLOC});
        body += text + '\0';
    }
    return elf_object(body, sections);
}

std::string small_object()
{
    const std::string body("first section\0not loaded\0second one\0", 37);
    return elf_object(body, {{64, 14, SHT_PROGBITS, SHF_ALLOC},
                             {78, 11, SHT_PROGBITS, 0},
                             {89, 11, SHT_PROGBITS, SHF_ALLOC}});
}

const char *replaced_path;
const std::string *replacement;

// Rewrites the file in place, so that a descriptor opened on it before
// reads the new bytes too.
void replace_operand(const char *path)
{
    if (strcmp(path, replaced_path) == 0)
        write_file(path, *replacement);
}

// An operand that changes between its dispatch and its scan, into another
// object or into a file that is not one, is scanned as it is when its job
// reads it: as the one-thread scan of the new file.
TEST(ParallelScan, OperandReplacedBeforeItsScan)
{
    const std::string text = "plain words, no object here\n" + std::string(300, 'x') + "\n";
    const struct {
        const char *name;
        std::string before;
        std::string after;
        size_t part_bytes; // below half the size: the file is dispatched in parts
    } cases[] = {
        {"long large object into a small one", large_object("alpha"), small_object(), 4096},
        {"long large object into text", large_object("alpha"), text, 4096},
        {"long large object into another", large_object("alpha"), large_object("beta"), 4096},
        {"large object into text", large_object("alpha"), text, 1024 * 1024},
        {"small object into text", small_object(), text, 1024 * 1024},
        {"text into a small object", text, small_object(), 1024 * 1024},
    };
    const std::string path = scratch_path("replaced");
    const std::string other = scratch_path("replaced-other");
    write_file(other, "another operand\n");
    init_elf_library();
    settings = make_settings();
    settings.print_file_name = true;
    settings.show_offsets = true;
    for (const auto &c : cases) {
        write_file(path, c.after);
        const captured expected = run_operands({path, other}, default_run_options(1));
        write_file(path, c.before);
        run_options many = default_run_options(4);
        many.part_bytes = c.part_bytes;
        many.threads_after = 0;
        replaced_path = path.c_str();
        replacement = &c.after;
        test_hooks.before_job_reads = replace_operand;
        const captured actual = run_operands({path, other}, many);
        test_hooks.before_job_reads = nullptr;
        expect_same(expected, actual, c.name);
        EXPECT_TRUE(read_file(path) == c.after) << c.name << ": the hook did not run";
    }
}

} // namespace
