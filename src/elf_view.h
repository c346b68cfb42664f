// SPDX-License-Identifier: BSD-2-Clause
// An ELF object on a block device, handed to libelf in memory: libelf
// sizes a descriptor by fstat(2), which gives a device no size, and so
// reads nothing of one.
#ifndef GLEAN_ELF_VIEW_H
#define GLEAN_ELF_VIEW_H

#include <cstddef>
#include <cstdint>

struct Elf;

// An anonymous mapping as large as the device, which reads as zeros but
// for the bytes that libelf reads of an object: its file header and its
// section table, read from the device. No page of the device itself is
// mapped, so that a bad sector is met by a read, which fails, rather than
// by a fault, which would end the process.
struct elf_view {
    unsigned char *bytes;
    size_t size;
};

// A libelf handle on the view of the device open on `fd`, of `size` bytes,
// whatever libelf takes it for; null, with no view, when the view cannot be
// had or the device's first bytes cannot be read. The handle is ended
// before the view.
Elf *begin_elf_view(int fd, int64_t size, elf_view &view);
void end_elf_view(elf_view &view);

#endif
