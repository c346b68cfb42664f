// SPDX-License-Identifier: BSD-2-Clause
// An ELF object on a block device, handed to libelf in memory. The view is
// filled as libelf is asked, through its own answers, where the section
// table lies; libelf then reads from the view what it would read from a
// file of the same bytes.
#include "elf_view.h"

#include <cerrno>
#include <cstring>
#include <gelf.h>
#include <libelf.h>
#include <sys/mman.h>
#include <unistd.h>

#include "test_hooks.h"

namespace {

// The file header, whatever the object's class, lies in the first page.
const size_t header_bytes = 4096;
// Neither class has a longer section header than this.
const uint64_t section_header_bytes = sizeof(Elf64_Shdr);

// Reads [from, from + length) of the device into the view, as far as the
// view reaches; false when a read fails or the device ends first.
bool fill_view(int fd, elf_view &view, uint64_t from, uint64_t length)
{
    if (from >= view.size)
        return true;
    if (length > view.size - from)
        length = view.size - from;
    for (uint64_t done = 0; done < length;) {
        const ssize_t n = pread(fd, view.bytes + from + done, static_cast<size_t>(length - done),
                                static_cast<off_t>(from + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<uint64_t>(n);
    }
    return true;
}

// Reads `entries` section headers from `offset` into the view; those that
// cannot be read are left zero, sections of no type, which are not scanned,
// as libelf scans none of a file whose table it cannot read.
bool fill_table(int fd, elf_view &view, uint64_t offset, size_t entries)
{
    const uint64_t length = entries * section_header_bytes;
    if (fill_view(fd, view, offset, length))
        return true;
    if (offset < view.size)
        memset(view.bytes + offset, 0,
               static_cast<size_t>(length < view.size - offset ? length : view.size - offset));
    return false;
}

} // namespace

// libelf begins again on the view each time more of the table is read
// into it: at most three times, for the header, the table's first entry
// and the rest. An object of more sections than its file header can count
// keeps their count in that first entry; without it, libelf would not take
// a file for an object.
Elf *begin_elf_view(int fd, int64_t size, elf_view &view)
{
    view = {nullptr, 0};
    if (size <= 0 || static_cast<uint64_t>(size) > SIZE_MAX)
        return nullptr;
    void *bytes = test_hook_refuses(REQUEST_MAPPING)
                      ? MAP_FAILED
                      : mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (bytes == MAP_FAILED)
        return nullptr;
    view = {static_cast<unsigned char *>(bytes), static_cast<size_t>(size)};
    if (!fill_view(fd, view, 0, header_bytes)) {
        end_elf_view(view);
        return nullptr;
    }
    size_t entries_read = 0;
    for (;;) {
        Elf *elf = elf_memory(reinterpret_cast<char *>(view.bytes), view.size);
        GElf_Ehdr header;
        if (elf_kind(elf) != ELF_K_ELF || gelf_getehdr(elf, &header) == nullptr ||
            header.e_shoff == 0)
            return elf;
        size_t entries = header.e_shnum;
        const bool counting = entries == 0 && entries_read == 0;
        if (counting)
            entries = 1;
        else if (entries == 0 && elf_getshdrnum(elf, &entries) != 0)
            return elf;
        if (entries <= entries_read)
            return elf;
        elf_end(elf);
        if (!fill_table(fd, view, header.e_shoff, entries) && counting) {
            end_elf_view(view);
            return nullptr;
        }
        entries_read = entries;
    }
}

void end_elf_view(elf_view &view)
{
    if (view.bytes != nullptr)
        munmap(view.bytes, view.size);
    view = {nullptr, 0};
}
