// SPDX-License-Identifier: BSD-2-Clause
// ELF awareness: an operand that is an ELF object is scanned only over its
// sections that are loaded into memory and occupy space in the file, each as
// a range of its own; everything else is scanned whole. All ELF structure is
// read through libelf.
#include "elf_ranges.h"

#include <err.h>
#include <gelf.h>
#include <libelf.h>

#include "settings.h"

void init_elf_library()
{
    if (elf_version(EV_CURRENT) == EV_NONE)
        errx(STATUS_FAILED, "ELF library initialization failed: %s", elf_errmsg(-1));
}

// What libelf makes of the object. A core file without section headers has
// only its program headers to go by, so all of it is scanned.
static elf_layout layout_of(Elf *elf)
{
    if (elf_kind(elf) != ELF_K_ELF)
        return ELF_SCAN_WHOLE;
    GElf_Ehdr header;
    if (gelf_getehdr(elf, &header) == nullptr)
        return ELF_UNREADABLE;
    return header.e_shnum == 0 && header.e_type == ET_CORE ? ELF_SCAN_WHOLE : ELF_SECTIONS;
}

// libelf reads through the descriptor it is given, with positioned reads
// that leave its offset alone; a scan that reads the same descriptor as a
// stream seeks to each range's start itself. An object on a block device is
// read through its view.
elf_layout open_elf_sections(int fd, int64_t device_size, elf_sections &sections)
{
    sections = {nullptr, nullptr, 0, {nullptr, 0}};
    Elf *elf = device_size > 0 ? begin_elf_view(fd, device_size, sections.view)
                               : elf_begin(fd, ELF_C_READ, nullptr);
    const elf_layout layout = layout_of(elf);
    if (layout != ELF_SECTIONS) {
        elf_end(elf);
        end_elf_view(sections.view);
        return layout;
    }
    sections.elf = elf;
    if (elf_getshdrnum(elf, &sections.count) != 0)
        sections.count = 0;
    return ELF_SECTIONS;
}

// Sections are visited in section-table order, so output follows the table,
// not file offsets, and printed offsets are file offsets. A section of size
// 0 yields nothing (as a range of length 0 at offset 0 it would otherwise
// stand for the whole file).
bool next_loaded_section(elf_sections &sections, int64_t &start, int64_t &length)
{
    while ((sections.section = elf_nextscn(sections.elf, sections.section)) != nullptr) {
        GElf_Shdr header;
        if (gelf_getshdr(sections.section, &header) == nullptr)
            continue;
        if (header.sh_type == SHT_NOBITS || (header.sh_flags & SHF_ALLOC) == 0)
            continue;
        if (header.sh_size == 0)
            continue;
        start = static_cast<int64_t>(header.sh_offset);
        length = static_cast<int64_t>(header.sh_size);
        return true;
    }
    return false;
}

void close_elf_sections(elf_sections &sections)
{
    elf_end(sections.elf);
    end_elf_view(sections.view);
    sections.elf = nullptr;
    sections.section = nullptr;
}
