// SPDX-License-Identifier: BSD-2-Clause
// ELF-aware scanning: which runs appear by default and with -a, the offsets
// and order they are printed in, and a family of broken variants generated
// from one small program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <functional>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "support.h"

namespace {

// The marker strings of the fixture program, by the letter a test row uses
// for each: R and D are in loaded sections, C and U are not.
const struct {
    // The position of a row matters as well as its letter: crafted_object and SectionPast4GiB pick
    // texts by index, so row 0 has to stay the .rodata marker, 1 the .data one, 2 the .comment one
    // and 3 the unloaded one.
    char letter;
    const char *text;
} markers[] = {
    {'R', "glean-marker-in-rodata"},
    {'D', "glean-marker-in-data"},
    {'C', "glean-marker-in-comment"},
    {'U', "glean-marker-not-loaded"},
};

// The letters of the markers found in the output, in output order.
std::string markers_in(const std::string &out)
{
    // Repeats are kept, so a marker printed from two sections gives its letter twice, as in "RR".
    // If one line held two markers, their letters would come in table order, not in their order on
    // the line.
    std::string letters;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        if (nl == std::string::npos)
            nl = out.size();
        const std::string line = out.substr(pos, nl - pos);
        for (const auto &m : markers) {
            if (line.find(m.text) != std::string::npos)
                letters += m.letter;
        }
        // When the last line has no newline, nl was set to out.size(), so this steps past the end
        // and stops the loop.
        pos = nl + 1;
    }
    return letters;
}

// Copies the bytes out with memcpy because an offset in the image need not be aligned for T. The
// value is read in the byte order of the host, and the caller must keep offset + sizeof(T) within
// the image.
template <class T> T load(const std::string &image, uint64_t offset)
{
    T value;
    memcpy(&value, image.data() + offset, sizeof value);
    return value;
}

// Overwrites bytes in place and never grows the image, so the whole of the value must fit behind
// the offset.
template <class T> void store(std::string &image, uint64_t offset, const T &value)
{
    memcpy(&image[offset], &value, sizeof value);
}

Elf64_Ehdr file_header(const std::string &image)
{
    return load<Elf64_Ehdr>(image, 0);
}

// The table position comes from the file header as it stands in the image now. A variant that
// changes e_shoff or e_shentsize must therefore finish its section edits first. For example,
// e_shoff 4096 with entries of 64 bytes puts index 3 at 4288.
uint64_t section_header_offset(const std::string &image, int index)
{
    const Elf64_Ehdr h = file_header(image);
    return h.e_shoff + static_cast<uint64_t>(index) * h.e_shentsize;
}

Elf64_Shdr section_header(const std::string &image, int index)
{
    return load<Elf64_Shdr>(image, section_header_offset(image, index));
}

void set_section_header(std::string &image, int index, const Elf64_Shdr &header)
{
    store(image, section_header_offset(image, index), header);
}

// Finds a section by its name in the image's own name table, so e_shnum, e_shstrndx and the names
// must still be intact when this is called. The search starts at 1 because entry 0 is the null
// section, which leaves 0 free as the result after a reported failure.
int section_index(const std::string &image, const char *name)
{
    const Elf64_Ehdr h = file_header(image);
    const Elf64_Shdr names = section_header(image, h.e_shstrndx);
    for (int i = 1; i < h.e_shnum; i++) {
        const Elf64_Shdr s = section_header(image, i);
        if (strcmp(image.c_str() + names.sh_offset + s.sh_name, name) == 0)
            return i;
    }
    ADD_FAILURE() << "no section " << name;
    return 0;
}

// The file is read once, on the first call, and shared from then on. Callers that change it take a
// copy first, so one variant never builds on another.
const std::string &program_image()
{
    static const std::string image = read_file(MARKER_PROGRAM);
    return image;
}

// Reads the header, lets the callback change the copy and writes it back to the same index. Only
// the table entry changes; the bytes of the section stay where they were.
void edit_section(std::string &image, const char *name,
                  const std::function<void(Elf64_Shdr &)> &edit)
{
    const int index = section_index(image, name);
    Elf64_Shdr s = section_header(image, index);
    edit(s);
    set_section_header(image, index, s);
}

void edit_header(std::string &image, const std::function<void(Elf64_Ehdr &)> &edit)
{
    Elf64_Ehdr h = file_header(image);
    edit(h);
    store(image, 0, h);
}

// Clears the header's references only. The table and the section bytes remain in the file, which
// is why a scan of the whole file still finds the four markers.
void drop_section_table(Elf64_Ehdr &h)
{
    h.e_shoff = 0;
    h.e_shnum = 0;
    h.e_shstrndx = 0;
}

// The serial number gives each image a path of its own within the process. The path goes after the
// options, as the last argument.
captured run_on_image(const std::string &image, std::vector<std::string> args)
{
    static int serial;
    const std::string path = scratch_path("variant." + std::to_string(serial++));
    write_file(path, image);
    run_spec job;
    job.args = std::move(args);
    job.args.push_back(path);
    return run_glean(job);
}

// One row is used in three ways: by running the program, by scanning in this process and on a
// block device. The mutation gets a fresh copy of the fixture program, and an empty expected
// string means that no marker may appear.
struct variant_case {
    const char *label;
    std::function<void(std::string &)> mutate;
    // Options without the operand. GeneratedVariantsInMemory translates -a and --all only, so a
    // row with another option would need that loop extended too.
    std::vector<std::string> args;
    const char *expected; // marker letters in output order
};

// Entry 0 describes no section but carries values that do not fit the file header: its sh_size
// holds the section count when e_shnum is 0, and its sh_link holds the name table index when
// e_shstrndx is SHN_XINDEX.
void edit_first_section(std::string &image, const std::function<void(Elf64_Shdr &)> &edit)
{
    Elf64_Shdr s = section_header(image, 0);
    edit(s);
    set_section_header(image, 0, s);
}

// This is 2^63 - 256, still positive as a signed 64-bit number, but adding a size of 256 or more
// passes the signed maximum.
const uint64_t huge_offset = 0x7fffffffffffff00ULL;

const variant_case variant_cases[] = {
    {"program, loaded sections only", [](std::string &) {}, {}, "RD"},
    {"program with -a", [](std::string &) {}, {"-a"}, "RDCU"},
    {"program with --all", [](std::string &) {}, {"--all"}, "RDCU"},
    {"no section headers: nothing",
     [](std::string &i) { edit_header(i, drop_section_table); },
     {},
     ""},
    {"no section headers with -a",
     [](std::string &i) { edit_header(i, drop_section_table); },
     {"-a"},
     "RDCU"},
    {"core without section headers is scanned whole",
     [](std::string &i) {
         // The type alone makes the difference here: the same header without ET_CORE is the
         // earlier row that prints nothing by default.
         edit_header(i, [](Elf64_Ehdr &h) {
             drop_section_table(h);
             h.e_type = ET_CORE;
         });
     },
     {},
     "RDCU"},
    {"core with section headers goes by its sections",
     [](std::string &i) { edit_header(i, [](Elf64_Ehdr &h) { h.e_type = ET_CORE; }); },
     {},
     "RD"},
    {"not ELF once its class byte is broken", [](std::string &i) { i[EI_CLASS] = 3; }, {}, "RDCU"},
    {"zero-size loaded section at offset 0",
     [](std::string &i) {
         edit_section(i, ".rodata", [](Elf64_Shdr &s) {
             s.sh_offset = 0;
             s.sh_size = 0;
         });
     },
     {},
     "D"},
    {"zero-size loaded section",
     [](std::string &i) { edit_section(i, ".rodata", [](Elf64_Shdr &s) { s.sh_size = 0; }); },
     {},
     "D"},
    {"NOBITS is never scanned",
     [](std::string &i) {
         // The offset and size still point at the marker, so the missing R shows that the type by
         // itself keeps the section from being read.
         edit_section(i, ".rodata", [](Elf64_Shdr &s) { s.sh_type = SHT_NOBITS; });
     },
     {},
     "D"},
    {"a non-alloc section made alloc is scanned",
     [](std::string &i) {
         edit_section(i, ".glean.unloaded", [](Elf64_Shdr &s) { s.sh_flags |= SHF_ALLOC; });
     },
     {},
     "RDU"},
    {"section table order, not file order",
     [](std::string &i) {
         // Both indexes and both headers are taken before either is written. The name travels with
         // the header, so a lookup after the first write would find the wrong entry. The bytes
         // stay in place, so only a scan in table order prints D before R.
         const int r = section_index(i, ".rodata");
         const int d = section_index(i, ".data");
         const Elf64_Shdr rs = section_header(i, r);
         const Elf64_Shdr ds = section_header(i, d);
         set_section_header(i, r, ds);
         set_section_header(i, d, rs);
     },
     {},
     "DR"},
    {"overlapping sections are each scanned",
     [](std::string &i) {
         // Pointing .data at the bytes of .rodata makes the D marker unreachable and the R marker
         // reachable twice, so "RR" also shows that ranges already scanned are not skipped.
         const Elf64_Shdr rodata = section_header(i, section_index(i, ".rodata"));
         edit_section(i, ".data", [&](Elf64_Shdr &s) {
             s.sh_offset = rodata.sh_offset;
             s.sh_size = rodata.sh_size;
         });
     },
     {},
     "RR"},
    {"section past the end of the file",
     [](std::string &i) {
         const uint64_t size = i.size();
         edit_section(i, ".rodata", [&](Elf64_Shdr &s) { s.sh_offset = size + 4096; });
     },
     {},
     "D"},
    {"section offset near 2^63",
     [](std::string &i) {
         edit_section(i, ".rodata", [](Elf64_Shdr &s) { s.sh_offset = huge_offset; });
     },
     {},
     "D"},
    {"section offset near 2^64",
     [](std::string &i) {
         // The offset is 2^64 - 16, or -16 as a signed number. Adding a size of 16 or more wraps
         // around to a small end that looks as if it lay inside the file.
         edit_section(i, ".rodata", [](Elf64_Shdr &s) { s.sh_offset = ~0ULL - 15; });
     },
     {},
     "D"},
    {"section size negative as a signed number",
     [](std::string &i) {
         // The size is -16 when signed, so the end lands 16 bytes before the start: offset 0x2000
         // would end at 0x1ff0. Nothing is expected from such a range.
         edit_section(i, ".rodata", [](Elf64_Shdr &s) { s.sh_size = ~0ULL - 15; });
     },
     {},
     "D"},
    {"section end wrapping negative",
     [](std::string &i) {
         // Adding 2^63 to an ordinary offset does not wrap as unsigned, but it sets the top bit,
         // so the end is negative as a signed number.
         edit_section(i, ".rodata", [](Elf64_Shdr &s) { s.sh_size = 1ULL << 63; });
     },
     {},
     "D"},
    {"section reaching past the end is scanned to the end",
     [](std::string &i) {
         // The end is far past the file but still positive, so the range is cut at the end of the
         // file. Reading from .rodata onward meets R, D, C and U, and .data then adds its own D.
         edit_section(i, ".rodata", [](Elf64_Shdr &s) { s.sh_size = 1ULL << 40; });
     },
     {},
     "RDCUD"},
    {"offset + size wrapping to 0 reads to the end",
     [](std::string &i) {
         // The size is 2^64 minus the offset, so the sum is exactly 0: offset 0x2000 gets size
         // 0xffffffffffffe000. Unlike the wrapped ends that print nothing, an end of 0 is expected
         // to read through to the end of the file.
         edit_section(i, ".rodata", [](Elf64_Shdr &s) { s.sh_size = 0 - s.sh_offset; });
     },
     {},
     "RDCUD"},
    {"huge e_shnum",
     [](std::string &i) { edit_header(i, [](Elf64_Ehdr &h) { h.e_shnum = 0xffff; }); },
     {},
     ""},
    {"e_shoff past the end",
     [](std::string &i) {
         const uint64_t size = i.size();
         edit_header(i, [&](Elf64_Ehdr &h) { h.e_shoff = size + 64; });
     },
     {},
     ""},
    {"e_shoff near 2^64",
     [](std::string &i) { edit_header(i, [](Elf64_Ehdr &h) { h.e_shoff = ~0ULL - 63; }); },
     {},
     ""},
    {"bad section name table index",
     [](std::string &i) { edit_header(i, [](Elf64_Ehdr &h) { h.e_shstrndx = 0x999; }); },
     {},
     "RD"},
    {"section name table index escaped to a bad sh_link",
     [](std::string &i) {
         // SHN_XINDEX sends the reader to sh_link of entry 0 for the real index, which the next
         // line sets out of range. The expected output stays "RD", so sections have to be chosen
         // without needing their names.
         edit_header(i, [](Elf64_Ehdr &h) { h.e_shstrndx = SHN_XINDEX; });
         edit_first_section(i, [](Elf64_Shdr &s) { s.sh_link = 0x999; });
     },
     {},
     "RD"},
    {"section count escaped to a huge sh_size: not ELF to libelf",
     [](std::string &i) {
         // With e_shnum 0 and e_shoff still set, the count is taken from entry 0. A count of 2^40
         // entries of 64 bytes would need 2^46 bytes, and the file is then expected to be scanned
         // whole like one that is not ELF.
         edit_header(i, [](Elf64_Ehdr &h) { h.e_shnum = 0; });
         edit_first_section(i, [](Elf64_Shdr &s) { s.sh_size = 1ULL << 40; });
     },
     {},
     "RDCU"},
    {"section count escaped to 2^64 - 1: not ELF",
     [](std::string &i) {
         // Here the size of the table overflows as well: (2^64 - 1) * 64 wraps to 2^64 - 64.
         edit_header(i, [](Elf64_Ehdr &h) { h.e_shnum = 0; });
         edit_first_section(i, [](Elf64_Shdr &s) { s.sh_size = ~0ULL; });
     },
     {},
     "RDCU"},
    {"e_shentsize 0 is not used",
     [](std::string &i) { edit_header(i, [](Elf64_Ehdr &h) { h.e_shentsize = 0; }); },
     {},
     "RD"},
    {"e_shentsize 1",
     [](std::string &i) { edit_header(i, [](Elf64_Ehdr &h) { h.e_shentsize = 1; }); },
     {},
     "RD"},
    {"e_shentsize 0xffff",
     [](std::string &i) { edit_header(i, [](Elf64_Ehdr &h) { h.e_shentsize = 0xffff; }); },
     {},
     "RD"},
    {"byte order flipped in e_ident",
     [](std::string &i) { i[EI_DATA] = i[EI_DATA] == ELFDATA2LSB ? ELFDATA2MSB : ELFDATA2LSB; },
     {},
     ""},
    {"version 0 in e_ident: not ELF", [](std::string &i) { i[EI_VERSION] = 0; }, {}, "RDCU"},
    {"e_version 0",
     [](std::string &i) { edit_header(i, [](Elf64_Ehdr &h) { h.e_version = 0; }); },
     {},
     "RD"},
    {"program headers out of the file",
     [](std::string &i) {
         // Both program header fields are out of range, yet the output is that of the unchanged
         // program, because the default scan goes by sections.
         edit_header(i, [](Elf64_Ehdr &h) {
             h.e_phoff = ~0ULL - 8;
             h.e_phnum = 0xffff;
         });
     },
     {},
     "RD"},
    {"loaded section at the very end of the file",
     [](std::string &i) {
         // The boundary case: the offset equals the file size, so it is not past the end, but no
         // bytes are left to read.
         const uint64_t size = i.size();
         edit_section(i, ".rodata", [&](Elf64_Shdr &s) { s.sh_offset = size; });
     },
     {},
     "D"},
    {"loaded section covering the whole file",
     [](std::string &i) {
         const uint64_t size = i.size();
         edit_section(i, ".rodata", [&](Elf64_Shdr &s) {
             s.sh_offset = 0;
             s.sh_size = size;
         });
     },
     {},
     "RDCUD"},
    {"NOBITS of any size is never read",
     [](std::string &i) {
         // If the type were ignored, this range would take in the whole file and the output would
         // gain a second set of markers.
         edit_section(i, ".bss", [](Elf64_Shdr &s) {
             s.sh_offset = 0;
             s.sh_size = ~0ULL;
         });
     },
     {},
     "RD"},
    {"section offset near 2^64, its end wrapping past 0",
     [](std::string &i) {
         // The end wraps to 2^64 - 16 + 64 = 48, well inside the file. A check of the end alone
         // would accept this range, so the start has to be checked too.
         edit_section(i, ".rodata", [](Elf64_Shdr &s) {
             s.sh_offset = ~0ULL - 15;
             s.sh_size = 64;
         });
     },
     {},
     "D"},
    {"core with a stale e_shoff and no sections is scanned whole",
     [](std::string &i) {
         // e_shoff is left as it is, both because the case calls for it and because
         // edit_first_section needs it to find entry 0. With e_shnum 0 the count comes from that
         // entry's sh_size, which is then set to 0.
         edit_header(i, [](Elf64_Ehdr &h) {
             h.e_type = ET_CORE;
             h.e_shnum = 0;
         });
         edit_first_section(i, [](Elf64_Shdr &s) { s.sh_size = 0; });
     },
     {},
     "RDCU"},
    {"core whose section table is past the end",
     [](std::string &i) {
         // Unlike the core with no sections, this one still claims a table that cannot be read. It
         // is expected to print nothing rather than fall back to a scan of the whole file.
         const uint64_t size = i.size();
         edit_header(i, [&](Elf64_Ehdr &h) {
             h.e_type = ET_CORE;
             h.e_shoff = size + 64;
         });
     },
     {},
     ""},
    {"every section loaded",
     [](std::string &i) {
         // Starts at 1 to leave the null entry alone. Only the flag is added, so offsets, sizes
         // and types still apply and each marker appears once.
         for (int n = 1; n < file_header(i).e_shnum; n++) {
             Elf64_Shdr s = section_header(i, n);
             s.sh_flags |= SHF_ALLOC;
             set_section_header(i, n, s);
         }
     },
     {},
     "RDCU"},
};

// Broken headers count as ordinary input here: even rows that print no marker must end with status
// 0 and nothing on standard error.
TEST(ElfSections, GeneratedVariants)
{
    for (const auto &c : variant_cases) {
        SCOPED_TRACE(c.label);
        std::string image = program_image();
        c.mutate(image);
        const captured r = run_on_image(image, c.args);
        EXPECT_EQ(markers_in(r.out), c.expected);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

// The operand scan of the front end, in this process, over a file in memory:
// the sanitizers watch libelf and the scanner directly, and the file has the
// semantics of tmpfs, where seeks past the end always succeed.
captured scan_in_memory(const std::string &image, const scan_settings &s)
{
    // The initializer runs on the first call only, so the ELF library is set up once, before the
    // first scan, and one memory file serves all later calls.
    static const int fd = [] {
        init_elf_library();
        return memfd_create("glean-elf-variant", 0);
    }();
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    // Truncating first matters because the file is reused: a short image written over a longer one
    // would otherwise keep the old tail. The write is positional, so it does not depend on the
    // descriptor's offset.
    if (ftruncate(fd, 0) != 0 ||
        pwrite(fd, image.data(), image.size(), 0) != static_cast<ssize_t>(image.size()))
        ADD_FAILURE() << "cannot write the memory file";
    // The scanner's settings are shared state, so they must be in place before the scan starts.
    settings = s;
    return capture_output([&] { return scan_operand_path(path.c_str()); });
}

TEST(ElfSections, GeneratedVariantsInMemory)
{
    for (const auto &c : variant_cases) {
        SCOPED_TRACE(c.label);
        std::string image = program_image();
        c.mutate(image);
        scan_settings s = make_settings();
        // Options are turned into settings by hand because this path does not go through the
        // program's argument parsing.
        for (const auto &a : c.args)
            s.scan_all = s.scan_all || a == "-a" || a == "--all";
        const captured r = scan_in_memory(image, s);
        EXPECT_EQ(markers_in(r.out), c.expected);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

// Every printed offset is a file offset: the run's text stands in the file
// at that offset.
// Checks that every line of `-t x` output is text that stands in the image
// at the offset printed; returns the number of lines.
int expect_file_offsets(const std::string &image, const std::string &out)
{
    size_t pos = 0;
    int lines = 0;
    while (pos < out.size()) {
        const size_t nl = out.find('\n', pos);
        const std::string line = out.substr(pos, nl - pos);
        pos = nl + 1;
        // The offset is padded with blanks on the left. In "   2010 text" the number starts at
        // index 3, the blank after it is at 7 and the text starts at 8; the number is read as
        // hexadecimal, 0x2010.
        const size_t space = line.find_first_not_of(' ');
        const size_t end = line.find(' ', space);
        const unsigned long long offset = std::stoull(line.substr(space, end - space), nullptr, 16);
        const std::string text = line.substr(end + 1);
        EXPECT_LE(offset + text.size(), image.size()) << line;
        // The expectation above does not stop the function, and compare throws when the offset is
        // past the end of the string, so the range is tested again before comparing.
        if (offset + text.size() <= image.size()) {
            EXPECT_EQ(image.compare(offset, text.size(), text), 0) << line;
        }
        lines++;
    }
    return lines;
}

TEST(ElfSections, OffsetsAreFileOffsets)
{
    run_spec job;
    job.args = {"-t", "x", MARKER_PROGRAM};
    const captured r = run_glean(job);
    // The run has to succeed before its output is parsed as offset lines, hence an assertion that
    // ends the test.
    ASSERT_EQ(r.status, 0);
    EXPECT_GT(expect_file_offsets(program_image(), r.out), 2);
    EXPECT_EQ(markers_in(r.out), "RD");
}

// A loaded section moved past the 4 GiB mark of a sparse file: its runs are
// printed with their whole offsets in every radix, and the zeros before it
// are never read.
TEST(ElfSections, SectionPast4GiB)
{
    // The section's bytes are copied from their old place before its header is changed, since the
    // old offset is needed to find them. Only the header and the new copy refer to the high
    // offset; the original bytes stay in the file unreferenced.
    std::string image = program_image();
    const int index = section_index(image, ".rodata");
    Elf64_Shdr rodata = section_header(image, index);
    const std::string bytes = image.substr(rodata.sh_offset, rodata.sh_size);
    // This is 0x100000010. Cut to 32 bits it would be 0x10, so an offset that loses its upper half
    // shows up at once in the output.
    const uint64_t moved = (1ULL << 32) + 0x10;
    rodata.sh_offset = moved;
    set_section_header(image, index, rodata);
    const std::string path = scratch_path("past-4gib.elf");
    write_file(path, image);
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Writing this far past the end of the file leaves a hole in between, which reads as zeros
    // without taking disk space.
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(moved)),
              static_cast<ssize_t>(bytes.size()));
    close(fd);

    // The section may hold other data before the marker, so the expected offset is the new start
    // plus the marker's position within the section.
    const unsigned long long marker = moved + bytes.find(markers[0].text);
    // The formats pad to seven places, but these offsets are longer in each radix, so the expected
    // prefix is the full number and one blank.
    const struct {
        const char *radix;
        const char *format;
    } rows[] = {{"d", "%7llu "}, {"o", "%7llo "}, {"x", "%7llx "}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.radix);
        char prefix[32];
        snprintf(prefix, sizeof prefix, row.format, marker);
        run_spec job;
        job.args = {"-t", row.radix, path};
        const captured r = run_glean(job);
        EXPECT_NE(r.out.find(std::string(prefix) + markers[0].text + "\n"), std::string::npos)
            << r.out;
        EXPECT_EQ(markers_in(r.out), "RD");
        EXPECT_EQ(r.status, 0);
    }
}

// Writes `value` as `size` bytes in the given byte order.
void put_field(std::string &image, size_t offset, uint64_t value, size_t size, bool big_endian)
{
    // The shift picks the byte that belongs at position i. For 0x0102 in two bytes, big-endian
    // shifts by 8 then 0 and stores 01 02, while little-endian shifts by 0 then 8 and stores 02
    // 01. Higher bytes of the value are dropped, and the image must already reach the end of the
    // field.
    for (size_t i = 0; i < size; i++) {
        const size_t shift = 8 * (big_endian ? size - 1 - i : i);
        image[offset + i] = static_cast<char>(value >> shift);
    }
}

struct elf_kind {
    const char *label;
    bool wide; // ELFCLASS64, else ELFCLASS32
    bool big_endian;
    uint16_t machine;
};

const elf_kind elf_kinds[] = {
    {"ELF32 little-endian", false, false, EM_386},
    {"ELF32 big-endian", false, true, EM_PPC},
    {"ELF64 little-endian", true, false, EM_X86_64},
    {"ELF64 big-endian", true, true, EM_PPC64},
};

// A small relocatable object built field by field in either class and byte
// order: the R and D markers in loaded sections, the C and U markers in
// sections that are not, a NOBITS section laid over the comment's bytes and
// the section name table. With `sections` false it has no section table,
// as a core file written by the kernel.
std::string crafted_object(const elf_kind &kind, uint16_t type = ET_REL, bool sections = true)
{
    // The order of the parts is relied on below: .bss and .comment are found by the indexes 4 and
    // 2, and .shstrtab must stay last because its header index is written as count.
    const struct {
        const char *name;
        uint32_t type;
        uint64_t flags;
        std::string data;
    } parts[] = {
        {".rodata", SHT_PROGBITS, SHF_ALLOC, std::string(markers[0].text) + '\0'},
        {".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, std::string(markers[1].text) + '\0'},
        {".comment", SHT_PROGBITS, 0, std::string(markers[2].text) + '\0'},
        {".glean.unloaded", SHT_PROGBITS, 0, std::string(markers[3].text) + '\0'},
        {".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE, ""},
        {".shstrtab", SHT_STRTAB, 0, ""},
    };
    const size_t count = sizeof parts / sizeof parts[0];
    const bool be = kind.big_endian;
    const size_t ehsize = kind.wide ? 64 : 52;
    const size_t shentsize = kind.wide ? 64 : 40;
    const size_t word = kind.wide ? 8 : 4;

    // A section name is stored as an offset into this table. The leading NUL makes offset 0 the
    // empty name, so .rodata lands at 1 and .data at 9. The table has to be complete before the
    // next loop, which stores it as the contents of .shstrtab.
    std::string names(1, '\0');
    std::vector<size_t> name_at;
    for (const auto &part : parts) {
        name_at.push_back(names.size());
        names += part.name;
        names += '\0';
    }
    std::string image(ehsize, '\0');
    std::vector<size_t> offset, size;
    for (const auto &part : parts) {
        const std::string &data = part.type == SHT_STRTAB ? names : part.data;
        // The separator leaves the data unaligned: after a 64-byte header the first section starts
        // at 65. The alignment of 1 written into each section header allows that.
        image += '\n';
        offset.push_back(image.size());
        size.push_back(data.size());
        image += data;
    }
    offset[4] = offset[2]; // .bss over .comment
    size[4] = size[2];
    // Rounds the start of the section table up to a multiple of 8, the alignment of the widest
    // header fields.
    while (image.size() % 8 != 0)
        image += '\0';
    const size_t shoff = image.size();
    if (sections) {
        // One entry more than there are parts: entry 0 stays zero as the null section, so part i
        // is written at index i + 1.
        image += std::string((count + 1) * shentsize, '\0');
        for (size_t i = 0; i < count; i++) {
            const size_t h = shoff + (i + 1) * shentsize;
            put_field(image, h, name_at[i], 4, be);
            put_field(image, h + 4, parts[i].type, 4, be);
            // From the flags on, field positions depend on the class: flags, address, offset and
            // size are one word each, then come two 4-byte fields. The alignment is thus at 16 + 4
            // * word, which is 48 for ELF64 and 32 for ELF32.
            put_field(image, h + 8, parts[i].flags, word, be);
            put_field(image, h + 8 + 2 * word, offset[i], word, be);
            put_field(image, h + 8 + 3 * word, size[i], word, be);
            put_field(image, h + 16 + 4 * word, 1, word, be); // sh_addralign
        }
    }

    image[0] = ELFMAG0;
    image[1] = ELFMAG1;
    image[2] = ELFMAG2;
    image[3] = ELFMAG3;
    image[EI_CLASS] = kind.wide ? ELFCLASS64 : ELFCLASS32;
    image[EI_DATA] = be ? ELFDATA2MSB : ELFDATA2LSB;
    image[EI_VERSION] = EV_CURRENT;
    put_field(image, 16, type, 2, be);
    put_field(image, 18, kind.machine, 2, be);
    put_field(image, 20, EV_CURRENT, 4, be);
    put_field(image, 24 + 2 * word, sections ? shoff : 0, word, be); // e_shoff
    // The three address-sized fields end before a 4-byte flags field, so this is 52 for ELF64 and
    // 40 for ELF32. The section entry size, count and name index follow at 6, 8 and 10 bytes from
    // here.
    const size_t tail = 28 + 3 * word; // e_ehsize, then the 16-bit fields
    put_field(image, tail, ehsize, 2, be);
    put_field(image, tail + 6, sections ? shentsize : 0, 2, be);
    put_field(image, tail + 8, sections ? count + 1 : 0, 2, be);
    put_field(image, tail + 10, sections ? count : 0, 2, be);
    return image;
}

TEST(ElfSections, CraftedObjectsOfEachClassAndByteOrder)
{
    for (const auto &kind : elf_kinds) {
        SCOPED_TRACE(kind.label);
        const std::string object = crafted_object(kind);
        captured r = run_on_image(object, {"-t", "x"});
        EXPECT_EQ(markers_in(r.out), "RD");
        // Each loaded section holds nothing but its marker, so exactly two lines are expected; a
        // third would mean that bytes outside those sections had been read.
        EXPECT_EQ(expect_file_offsets(object, r.out), 2);
        EXPECT_EQ(r.status, 0);

        r = run_on_image(object, {"-a"});
        EXPECT_EQ(markers_in(r.out), "RDCU");
        EXPECT_EQ(r.status, 0);

        // The next three runs separate the type from the section table: a core with sections goes
        // by them, a core without any is scanned whole, and an executable without any prints
        // nothing.
        r = run_on_image(crafted_object(kind, ET_CORE), {});
        EXPECT_EQ(markers_in(r.out), "RD");
        r = run_on_image(crafted_object(kind, ET_CORE, false), {});
        EXPECT_EQ(markers_in(r.out), "RDCU");
        r = run_on_image(crafted_object(kind, ET_EXEC, false), {});
        EXPECT_EQ(markers_in(r.out), "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

// Truncation at every byte of the file header and of the section table, and
// at every 97th byte between them, of the fixture program and of each
// crafted object, scanned in this process: each copy ends normally, and
// what it prints stands in the file.
TEST(ElfSections, TruncatedAtEveryByteOfTheHeaders)
{
    std::vector<std::string> images = {program_image()};
    for (const auto &kind : elf_kinds)
        images.push_back(crafted_object(kind));
    for (const std::string &image : images) {
        const bool wide = image[EI_CLASS] == ELFCLASS64;
        const size_t ehsize = wide ? 64 : 52;
        // The range includes both ends, the empty file and the untouched image. The crafted
        // objects are smaller than 4096 bytes, so the skip below never applies to them and they
        // are cut at each length.
        for (size_t n = 0; n <= image.size(); n++) {
            if (n > ehsize && image.size() - n > 4096 && n % 97 != 0)
                continue;
            SCOPED_TRACE("truncated to " + std::to_string(n));
            const std::string copy = image.substr(0, n);
            scan_settings s = make_settings();
            // Offsets must be on and hexadecimal, since expect_file_offsets reads the first field
            // of a line as base 16. Its count is ignored because the number of runs depends on
            // where the copy was cut.
            s.show_offsets = true;
            s.offset_radix = OFFSETS_HEX;
            const captured r = scan_in_memory(copy, s);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            expect_file_offsets(copy, r.out);
        }
    }
}

// An object of more sections than the file header counts, which keeps
// their count in section 0: each section holds a marker of its own, and
// every other one is loaded.
std::string object_of_many_sections(size_t count)
{
    std::string body;
    std::vector<Elf64_Shdr> table(count + 1, Elf64_Shdr{});
    // The count includes the null entry itself. For 70000 sections it is 70001, more than the
    // 16-bit e_shnum can hold.
    table[0].sh_size = count + 1;
    for (size_t i = 1; i <= count; i++) {
        // The trailing NUL ends the run, so that neighbouring texts are not joined into one when
        // they are read in sequence.
        const std::string text = "section " + std::to_string(i) + '\0';
        table[i].sh_type = SHT_PROGBITS;
        table[i].sh_flags = i % 2 == 0 ? SHF_ALLOC : 0;
        // Relies on the body following the file header directly in the finished object.
        table[i].sh_offset = sizeof(Elf64_Ehdr) + body.size();
        table[i].sh_size = text.size();
        body += text;
    }
    body.resize((body.size() + 7) / 8 * 8, '\0');
    std::string image = make_elf_object(body, {});
    // A zero e_shnum refers the reader to entry 0 for the count. e_shoff is kept, because the next
    // step cuts the image there and appends the large table in place of the small one.
    edit_header(image, [](Elf64_Ehdr &h) { h.e_shnum = 0; });
    image.resize(file_header(image).e_shoff);
    image.append(reinterpret_cast<const char *>(table.data()), table.size() * sizeof table[0]);
    return image;
}

// The objects above, each copied to a block device (a loop device, as
// root): the device prints what the file prints, whether the ELF library
// takes the bytes for an object or not. The file is padded to whole
// sectors, as the device is.
TEST(ElfSections, OnABlockDeviceAsInAFile)
{
    std::vector<std::pair<std::string, std::vector<std::string>>> images;
    for (const auto &c : variant_cases) {
        std::string image = program_image();
        c.mutate(image);
        images.push_back({image, c.args});
    }
    for (const auto &kind : elf_kinds) {
        images.push_back({crafted_object(kind), {}});
        images.push_back({crafted_object(kind, ET_CORE, false), {}});
    }
    images.push_back({object_of_many_sections(70000), {}});
    for (size_t i = 0; i < images.size(); i++) {
        SCOPED_TRACE("object " + std::to_string(i));
        std::string &image = images[i].first;
        // The padding is applied before the file is written, so the file and the device hold the
        // same bytes. A length of 1000 becomes 1024.
        image.resize((image.size() + 511) / 512 * 512, '\0');
        const std::string path = scratch_path("device-object");
        write_file(path, image);
        loop_device device;
        const std::string why = attach_loop_device(path, device);
        if (!why.empty())
            GTEST_SKIP() << why;
        std::vector<std::string> args = images[i].second;
        args.insert(args.end(), {"-t", "x"});
        run_spec job;
        job.args = args;
        // The operand is pushed last so that the second run can replace it with the device path
        // and differ in nothing else.
        job.args.push_back(path);
        const captured file = run_glean(job);
        job.args.back() = device.path;
        expect_same_run(file, run_glean(job), "on the device");
        // The last image is the one with 70000 sections, half of them loaded. The fixed count
        // shows that its comparison was not between two empty outputs, and it requires that object
        // to remain the last one added.
        if (i + 1 == images.size()) {
            EXPECT_EQ(std::count(file.out.begin(), file.out.end(), '\n'), 35000);
        }
    }
}

TEST(ElfSections, ObjectFilesArchivesAndStandardInput)
{
    run_spec job;
    job.args = {MARKER_OBJECT};
    captured r = run_glean(job);
    EXPECT_EQ(r.status, 0);
    const std::string object_markers = markers_in(r.out);
    // Only the number of markers and the absence of C are checked, so the order of sections in the
    // object file does not matter.
    EXPECT_EQ(std::string(object_markers).find('C'), std::string::npos);
    EXPECT_EQ(object_markers.size(), 2u);

    // An archive is not an ELF object: it is scanned whole.
    job.args = {MARKER_ARCHIVE};
    r = run_glean(job);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(markers_in(r.out).size(), 4u);

    // Standard input is never examined for ELF structure.
    job.args = {};
    job.input = program_image();
    r = run_glean(job);
    EXPECT_EQ(markers_in(r.out), "RDCU");
}

TEST(ElfSections, BadOperandFailsOnlyItself)
{
    run_spec job;
    // The fixture stands on both sides of the missing file, so the second "RD" shows that the run
    // went on after the failure, while the status still reports it.
    job.args = {MARKER_PROGRAM, scratch_path("no-such-object"), MARKER_PROGRAM};
    const captured r = run_glean(job);
    EXPECT_EQ(markers_in(r.out), "RDRD");
    EXPECT_EQ(r.err,
              "glean: '" + scratch_path("no-such-object") + "': No such file or directory\n");
    EXPECT_EQ(r.status, 1);
}

// Truncation in the file header or the section table ends the run normally,
// end to end (TruncatedAtEveryByteOfTheHeaders tries every byte).
TEST(ElfSections, TruncatedCopiesEndNormally)
{
    const std::string &image = program_image();
    const Elf64_Ehdr h = file_header(image);
    std::vector<size_t> lengths;
    // Steps of 5 up to 65 give cuts inside the 64-byte header and one just past it, at 65.
    for (size_t n = 0; n <= sizeof(Elf64_Ehdr) + 1; n += 5)
        lengths.push_back(n);
    const size_t table_size = static_cast<size_t>(h.e_shnum) * h.e_shentsize;
    // Twelve steps across the table, so cuts can fall inside an entry as well as between two: 30
    // entries of 64 bytes give a step of 160, or two and a half entries. The table must be at
    // least 12 bytes long for the step not to be 0.
    for (size_t n = 0; n <= table_size; n += table_size / 12)
        lengths.push_back(h.e_shoff + n);
    for (const size_t n : lengths) {
        SCOPED_TRACE("truncated to " + std::to_string(n));
        const captured r = run_on_image(image.substr(0, n), {});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
    }
}

} // namespace
