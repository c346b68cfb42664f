// SPDX-License-Identifier: BSD-2-Clause
// Operands: an ELF object is scanned by its loaded sections, anything else
// whole. The answer is taken once per open, by plan_operand.
#include "operand.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "output.h"
#include "run_limits.h"
#include "scan.h"
#include "settings.h"
#include "test_hooks.h"

operand_plan plan_operand(int fd)
{
    operand_plan plan = {OPERAND_WHOLE, {nullptr, nullptr, 0}};
    if (settings.scan_all)
        return plan;
    switch (open_elf_sections(fd, plan.sections)) {
    case ELF_SCAN_WHOLE:
        break;
    case ELF_UNREADABLE:
        plan.kind = OPERAND_UNREADABLE;
        break;
    case ELF_SECTIONS:
        plan.kind = OPERAND_SECTIONS;
        break;
    }
    return plan;
}

bool plan_is_large(const operand_plan &plan)
{
    return plan.kind == OPERAND_SECTIONS && plan.sections.count > large_object_sections;
}

void end_plan(operand_plan &plan)
{
    if (plan.kind == OPERAND_SECTIONS)
        close_elf_sections(plan.sections);
    plan.kind = OPERAND_WHOLE;
}

void report_unreadable(output_buffer &out, const char *path)
{
    output_warning(out, "%s: ELF file could not be processed", path);
}

// Scans an operand from offset 0 over its size as fstat reports it.
static int scan_whole_file(scan_task &task, const scan_input &input, const char *name)
{
    (void)lseek(input.fd, 0, SEEK_SET);
    struct stat st;
    if (fstat(input.fd, &st) != 0)
        return STATUS_FAILED;
    // A reported size of 0 (an empty file, a device, /proc) makes the
    // unbounded range: such a file is read until its end of input.
    return scan_range(task, input, name, 0, st.st_size);
}

// Scans the operand by its plan, and ends the plan.
static int scan_by_plan(scan_task &task, const scan_input &input, const char *path,
                        operand_plan &plan)
{
    switch (plan.kind) {
    case OPERAND_WHOLE:
        return scan_whole_file(task, input, path);
    case OPERAND_UNREADABLE:
        report_unreadable(*task.out, path);
        return STATUS_FAILED;
    case OPERAND_SECTIONS:
        break;
    }
    // The sections go to the scan a few at a time, so that those that lie
    // together in the file are read together.
    int status = STATUS_OK;
    byte_range ranges[32];
    bool more = true;
    while (more) {
        int count = 0;
        while (count < 32 && (more = next_loaded_section(plan.sections, ranges[count].start,
                                                         ranges[count].length)))
            count++;
        if (count > 0 && scan_range_list(task, input, path, ranges, count).status != STATUS_OK)
            status = STATUS_FAILED;
    }
    end_plan(plan);
    return status;
}

int scan_operand_at_turn(scan_task &task, const scan_input &input, const char *path)
{
    output_take_turn(*task.out);
    operand_plan plan = plan_operand(input.fd);
    return scan_by_plan(task, input, path, plan);
}

// A large object met ahead of its turn lets go of its sections and is
// planned again at its turn, so that the memory stays bounded. So is an
// object that libelf could not read ahead of its turn, which may have been
// short of memory the threads hold: its turn decides, as on one thread.
static int scan_opened_operand(scan_task &task, const scan_input &input, const char *path)
{
    operand_plan plan = plan_operand(input.fd);
    if ((plan_is_large(plan) || plan.kind == OPERAND_UNREADABLE) && !output_may_write(*task.out)) {
        end_plan(plan);
        return scan_operand_at_turn(task, input, path);
    }
    return scan_by_plan(task, input, path, plan);
}

// A regular file with content is read with positioned reads: the
// descriptor's offset is the scan's own, since the operand was opened for
// it, and the short sections of an object are then read together.
static bool has_content(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

int scan_operand_on_stdin(scan_task &task, const char *path)
{
    if (test_hook_refuses(REQUEST_OPEN) || freopen(path, "rb", stdin) == nullptr) {
        output_warning(*task.out, "'%s': %s", path, strerror(errno));
        return STATUS_FAILED;
    }
    const int fd = fileno(stdin);
    if (fd < 0)
        return STATUS_FAILED;
    const scan_input input = {fd, has_content(fd)};
    return scan_opened_operand(task, input, path);
}

// Ahead of its turn, an operand is opened on a descriptor of the budget,
// and without blocking: should it have become a FIFO since it was looked
// at, the open must not wait for a writer. With none left in the budget,
// or none left to the process, it is opened at its turn, where a failure
// is what the one-thread path meets.
static int open_operand(output_buffer &out, const char *path, bool wait_for_turn,
                        descriptor_budget &budget, bool &ahead)
{
    const int flags = O_RDONLY | O_CLOEXEC | (wait_for_turn ? 0 : O_NONBLOCK);
    ahead = !wait_for_turn && !output_may_write(out) && take_descriptor(budget);
    if (ahead) {
        const int fd = test_hook_refuses(REQUEST_OPEN) ? -1 : open(path, flags);
        if (fd >= 0 || (errno != EMFILE && errno != ENFILE))
            return fd;
        give_descriptor(budget);
        ahead = false;
    }
    output_take_turn(out);
    return test_hook_refuses(REQUEST_OPEN) ? -1 : open(path, flags);
}

int scan_operand_on_own_fd(scan_task &task, const char *path, bool wait_for_turn,
                           descriptor_budget &budget)
{
    bool ahead;
    const int fd = open_operand(*task.out, path, wait_for_turn, budget, ahead);
    if (fd < 0) {
        if (ahead)
            give_descriptor(budget);
        output_warning(*task.out, "'%s': %s", path, strerror(errno));
        return STATUS_FAILED;
    }
    const bool positioned = has_content(fd);
    if (!positioned && !wait_for_turn) {
        output_take_turn(*task.out);
        (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    const scan_input input = {fd, positioned};
    const int status = scan_opened_operand(task, input, path);
    close(fd);
    if (ahead)
        give_descriptor(budget);
    return status;
}
