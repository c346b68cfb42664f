// SPDX-License-Identifier: BSD-2-Clause
// Operands: an ELF object is scanned by its loaded sections, anything else
// whole.
#include "operand.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "elf_ranges.h"
#include "output.h"
#include "scan.h"
#include "settings.h"

int scan_whole_file(scan_task &task, const scan_input &input, const char *name)
{
    (void)lseek(input.fd, 0, SEEK_SET);
    struct stat st;
    if (fstat(input.fd, &st) != 0)
        return STATUS_FAILED;
    // A reported size of 0 (an empty file, a device, /proc) makes the
    // unbounded range: such a file is read until its end of input.
    return scan_range(task, input, name, 0, st.st_size);
}

// libelf keeps every section of an object in memory, some 300 bytes each:
// an object with very many is scanned at its turn, one at a time, rather
// than ahead of it, so that the memory stays bounded.
int scan_opened_operand(scan_task &task, const scan_input &input, const char *path)
{
    if (settings.scan_all)
        return scan_whole_file(task, input, path);
    elf_sections sections;
    elf_layout layout = open_elf_sections(input.fd, sections);
    if (layout == ELF_SECTIONS && sections.count > large_object_sections &&
        !output_may_write(*task.out)) {
        close_elf_sections(sections);
        output_take_turn(*task.out);
        layout = open_elf_sections(input.fd, sections);
    }
    switch (layout) {
    case ELF_SCAN_WHOLE:
        return scan_whole_file(task, input, path);
    case ELF_UNREADABLE:
        output_warning(*task.out, "%s: ELF file could not be processed", path);
        return STATUS_FAILED;
    case ELF_SECTIONS:
        break;
    }
    int status = STATUS_OK;
    int64_t start;
    int64_t length;
    while (next_loaded_section(sections, start, length)) {
        if (scan_range(task, input, path, start, length) != STATUS_OK)
            status = STATUS_FAILED;
    }
    close_elf_sections(sections);
    return status;
}

int scan_operand(scan_task &task, const char *path, int64_t fails_at)
{
    if (freopen(path, "rb", stdin) == nullptr) {
        output_warning(*task.out, "'%s': %s", path, strerror(errno));
        return STATUS_FAILED;
    }
    const int fd = fileno(stdin);
    if (fd < 0)
        return STATUS_FAILED;
    const scan_input input = {fd, false, fails_at};
    return scan_opened_operand(task, input, path);
}

// An operand scanned ahead of its turn is opened without blocking: should
// it have become a FIFO since it was looked at, the open must not wait for
// a writer.
int scan_operand_file(scan_task &task, const char *path, bool wait_for_turn, int64_t fails_at)
{
    if (wait_for_turn)
        output_take_turn(*task.out);
    const int fd = open(path, O_RDONLY | O_CLOEXEC | (wait_for_turn ? 0 : O_NONBLOCK));
    if (fd < 0) {
        output_warning(*task.out, "'%s': %s", path, strerror(errno));
        return STATUS_FAILED;
    }
    struct stat st;
    bool positioned = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
    if (!positioned && !wait_for_turn) {
        output_take_turn(*task.out);
        (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    const scan_input input = {fd, positioned, fails_at};
    const int status = scan_opened_operand(task, input, path);
    close(fd);
    return status;
}
