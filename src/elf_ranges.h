// SPDX-License-Identifier: BSD-2-Clause
// ELF awareness: which ranges of an operand are scanned when it is an ELF
// object.
#ifndef GLEAN_ELF_RANGES_H
#define GLEAN_ELF_RANGES_H

#include <cstddef>
#include <cstdint>

#include "elf_view.h"

struct Elf;
struct Elf_Scn;

void init_elf_library();

// What an operand is, as far as the scan goes.
enum elf_layout {
    ELF_SCAN_WHOLE, // not an ELF object, or a core file without section headers
    ELF_UNREADABLE, // an ELF object whose file header cannot be read
    ELF_SECTIONS,   // scanned by its loaded sections
};

// The loaded, file-backed sections of an ELF object, one after the other.
struct elf_sections {
    Elf *elf;
    Elf_Scn *section;
    size_t count;  // the sections in the table, all held by libelf
    elf_view view; // of an object on a block device
};

// Reads the object through `fd`, a block device of `device_size` bytes if
// that is not 0. For ELF_SECTIONS the walk is open until
// close_elf_sections; for the others nothing is left open.
elf_layout open_elf_sections(int fd, int64_t device_size, elf_sections &sections);
// The next section to scan, in section-table order: its file offset and
// size. False when there is none left.
bool next_loaded_section(elf_sections &sections, int64_t &start, int64_t &length);
void close_elf_sections(elf_sections &sections);

#endif
