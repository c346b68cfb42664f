// SPDX-License-Identifier: BSD-2-Clause
// ELF awareness: an operand that is an ELF object is scanned only over its
// sections that are loaded into memory and occupy space in the file, each as
// a range of its own; everything else is scanned whole. All ELF structure is
// read through libelf.
#include <err.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include "glean.h"

void init_elf_library()
{
    if (elf_version(EV_CURRENT) == EV_NONE)
        errx(STATUS_FAILED, "ELF library initialization failed: %s", elf_errmsg(-1));
}

// Sections are visited in section-table order, so output follows the table,
// not file offsets, and printed offsets are file offsets. A section of size
// 0 yields nothing (as a range of length 0 at offset 0 it would otherwise
// stand for the whole file). Any failed section fails the operand, and the
// walk goes on with the rest.
static int scan_loaded_sections(const char *path, Elf *elf)
{
    int status = STATUS_OK;
    Elf_Scn *section = nullptr;
    while ((section = elf_nextscn(elf, section)) != nullptr) {
        GElf_Shdr header;
        if (gelf_getshdr(section, &header) == nullptr)
            continue;
        if (header.sh_type == SHT_NOBITS || (header.sh_flags & SHF_ALLOC) == 0)
            continue;
        if (header.sh_size == 0)
            continue;
        if (scan_range(path, static_cast<int64_t>(header.sh_offset),
                       static_cast<int64_t>(header.sh_size)) != STATUS_OK)
            status = STATUS_FAILED;
    }
    return status;
}

// libelf reads through the same descriptor as the input stream; each range
// scan seeks the stream to its own start wherever libelf left it.
int scan_elf_sections(const char *path, int fd)
{
    (void)lseek(fd, 0, SEEK_SET);
    Elf *elf = elf_begin(fd, ELF_C_READ, nullptr);
    if (elf_kind(elf) != ELF_K_ELF) {
        elf_end(elf);
        return scan_whole_file(path, fd);
    }
    GElf_Ehdr header;
    if (gelf_getehdr(elf, &header) == nullptr) {
        elf_end(elf);
        warnx("%s: ELF file could not be processed", path);
        return STATUS_FAILED;
    }
    // A core file without section headers has only its program headers to
    // go by, so all of it is scanned.
    if (header.e_shnum == 0 && header.e_type == ET_CORE) {
        elf_end(elf);
        return scan_whole_file(path, fd);
    }
    const int status = scan_loaded_sections(path, elf);
    elf_end(elf);
    return status;
}
