// ELF-aware scanning: which runs appear by default and with -a, the offsets
// and order they are printed in, and a family of broken variants generated
// from one small program.
#include <gtest/gtest.h>

#include <cstring>
#include <elf.h>
#include <functional>

#include "support.h"

namespace {

// The marker strings of the fixture program, by the letter a test row uses
// for each: R and D are in loaded sections, C and U are not.
const struct {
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
        pos = nl + 1;
    }
    return letters;
}

template <class T> T load(const std::string &image, uint64_t offset)
{
    T value;
    memcpy(&value, image.data() + offset, sizeof value);
    return value;
}

template <class T> void store(std::string &image, uint64_t offset, const T &value)
{
    memcpy(&image[offset], &value, sizeof value);
}

Elf64_Ehdr file_header(const std::string &image)
{
    return load<Elf64_Ehdr>(image, 0);
}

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

const std::string &program_image()
{
    static const std::string image = read_file(MARKER_PROGRAM);
    return image;
}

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

void drop_section_table(Elf64_Ehdr &h)
{
    h.e_shoff = 0;
    h.e_shnum = 0;
    h.e_shstrndx = 0;
}

captured run_on_image(const std::string &image, std::vector<std::string> args)
{
    static int serial;
    const std::string path = scratch_path("variant." + std::to_string(serial++));
    write_file(path, image);
    run_spec spec;
    spec.args = std::move(args);
    spec.args.push_back(path);
    return run_glean(spec);
}

struct variant_case {
    const char *label;
    std::function<void(std::string &)> mutate;
    std::vector<std::string> args;
    const char *expected; // marker letters in output order
};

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
         edit_section(i, ".rodata", [](Elf64_Shdr &s) { s.sh_offset = ~0ULL - 15; });
     },
     {},
     "D"},
    {"section size negative as a signed number",
     [](std::string &i) {
         edit_section(i, ".rodata", [](Elf64_Shdr &s) { s.sh_size = ~0ULL - 15; });
     },
     {},
     "D"},
    {"section end wrapping negative",
     [](std::string &i) {
         edit_section(i, ".rodata", [](Elf64_Shdr &s) { s.sh_size = 1ULL << 63; });
     },
     {},
     "D"},
    {"section reaching past the end is scanned to the end",
     [](std::string &i) {
         edit_section(i, ".rodata", [](Elf64_Shdr &s) { s.sh_size = 1ULL << 40; });
     },
     {},
     "RDCUD"},
    {"offset + size wrapping to 0 reads to the end",
     [](std::string &i) {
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
};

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

// Every printed offset is a file offset: the run's text stands in the file
// at that offset.
TEST(ElfSections, OffsetsAreFileOffsets)
{
    run_spec spec;
    spec.args = {"-t", "x", MARKER_PROGRAM};
    const captured r = run_glean(spec);
    ASSERT_EQ(r.status, 0);
    const std::string &image = program_image();
    size_t pos = 0;
    int lines = 0;
    while (pos < r.out.size()) {
        const size_t nl = r.out.find('\n', pos);
        const std::string line = r.out.substr(pos, nl - pos);
        pos = nl + 1;
        const size_t space = line.find_first_not_of(' ');
        const size_t end = line.find(' ', space);
        const unsigned long long offset = std::stoull(line.substr(space, end - space), nullptr, 16);
        const std::string text = line.substr(end + 1);
        ASSERT_LE(offset + text.size(), image.size()) << line;
        EXPECT_EQ(image.compare(offset, text.size(), text), 0) << line;
        lines++;
    }
    EXPECT_GT(lines, 2);
    EXPECT_EQ(markers_in(r.out), "RD");
}

TEST(ElfSections, ObjectFilesArchivesAndStandardInput)
{
    run_spec spec;
    spec.args = {MARKER_OBJECT};
    captured r = run_glean(spec);
    EXPECT_EQ(r.status, 0);
    const std::string object_markers = markers_in(r.out);
    EXPECT_EQ(std::string(object_markers).find('C'), std::string::npos);
    EXPECT_EQ(object_markers.size(), 2u);

    // An archive is not an ELF object: it is scanned whole.
    spec.args = {MARKER_ARCHIVE};
    r = run_glean(spec);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(markers_in(r.out).size(), 4u);

    // Standard input is never examined for ELF structure.
    spec.args = {};
    spec.input = program_image();
    r = run_glean(spec);
    EXPECT_EQ(markers_in(r.out), "RDCU");
}

TEST(ElfSections, BadOperandFailsOnlyItself)
{
    run_spec spec;
    spec.args = {MARKER_PROGRAM, scratch_path("no-such-object"), MARKER_PROGRAM};
    const captured r = run_glean(spec);
    EXPECT_EQ(markers_in(r.out), "RDRD");
    EXPECT_EQ(r.err,
              "glean: '" + scratch_path("no-such-object") + "': No such file or directory\n");
    EXPECT_EQ(r.status, 1);
}

// Truncation anywhere in the file header or the section table ends the run
// normally.
TEST(ElfSections, TruncatedCopiesEndNormally)
{
    const std::string &image = program_image();
    const Elf64_Ehdr h = file_header(image);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= sizeof(Elf64_Ehdr) + 1; n++)
        lengths.push_back(n);
    const size_t table_size = static_cast<size_t>(h.e_shnum) * h.e_shentsize;
    for (size_t n = 0; n <= table_size; n += table_size / 24)
        lengths.push_back(h.e_shoff + n);
    for (const size_t n : lengths) {
        SCOPED_TRACE("truncated to " + std::to_string(n));
        const captured r = run_on_image(image.substr(0, n), {});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
    }
}

} // namespace
