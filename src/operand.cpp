// SPDX-License-Identifier: BSD-2-Clause
// Operands: the one way an operand is opened, and the one answer to what it
// is, which the one-thread path and the dispatcher both walk.
#include "operand.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "extent.h"
#include "run_limits.h"
#include "settings.h"
#include "test_hooks.h"

// Turns a path into a descriptor with its measured facts, then into a plan for the scan.
// open_operand has measure_operand fill in the record, and plan_operand reads that record to
// choose between a whole and a sectioned scan. A plan is released by end_plan and the descriptor
// by close_operand, which also returns it to the budget the record carries.
bool measure_operand(int fd, opened_operand &op)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    const int64_t size = positioned_size(fd, st);
    // A size of zero or less makes the operand a stream, and device and holes then stay false
    // whatever fstat reported.
    op.positioned = size > 0;
    op.device = op.positioned && S_ISBLK(st.st_mode);
    op.holes = op.positioned && may_have_holes(st);
    op.size = op.positioned ? size : st.st_size;
    return true;
}

open_outcome open_operand(const char *path, descriptor_budget *budget, opened_operand &op)
{
    op = {-1, false, false, false, 0, nullptr};
    int flags = O_RDONLY | O_CLOEXEC;
    if (budget != nullptr) {
        if (!take_descriptor(*budget))
            return OPEN_AT_TURN;
        flags |= O_NONBLOCK;
    }
    op.fd = test_hook_refuses(REQUEST_OPEN) ? -1 : open(path, flags);
    if (op.fd < 0) {
        // errno has to outlast give_descriptor, both for the test below and for the caller that
        // reports OPEN_FAILED.
        const int error = errno;
        if (budget != nullptr)
            give_descriptor(*budget);
        errno = error;
        // Running out of descriptors only defers an open made ahead of its turn; without a budget
        // the same EMFILE is a failure.
        return budget != nullptr && (error == EMFILE || error == ENFILE) ? OPEN_AT_TURN
                                                                         : OPEN_FAILED;
    }
    // Set only once the open has succeeded, so that close_operand gives back a descriptor the
    // failure path above has not already returned.
    op.budget = budget;
    if (!measure_operand(op.fd, op)) {
        const int error = errno;
        close_operand(op);
        errno = error;
        return OPEN_FAILED;
    }
    return OPENED;
}

void read_blocking(const opened_operand &op)
{
    (void)fcntl(op.fd, F_SETFL, fcntl(op.fd, F_GETFL) & ~O_NONBLOCK);
}

void close_operand(opened_operand &op)
{
    close(op.fd);
    if (op.budget != nullptr)
        give_descriptor(*op.budget);
    op.fd = -1;
    op.budget = nullptr;
}

operand_plan plan_operand(const opened_operand &op)
{
    operand_plan plan = {OPERAND_WHOLE, {}};
    if (settings.scan_all)
        return plan;
    switch (open_elf_sections(op.fd, op.device ? op.size : 0, plan.sections)) {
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

bool plan_fits_ahead(const operand_plan &plan)
{
    return plan.kind == OPERAND_WHOLE ||
           (plan.kind == OPERAND_SECTIONS && plan.sections.count <= large_object_sections);
}

void end_plan(operand_plan &plan)
{
    if (plan.kind == OPERAND_SECTIONS)
        close_elf_sections(plan.sections);
    // With the kind reset, a second end_plan closes nothing.
    plan.kind = OPERAND_WHOLE;
}
