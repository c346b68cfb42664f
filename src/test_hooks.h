// SPDX-License-Identifier: BSD-2-Clause
// The hooks through which the tests reach inside a run: the product code
// reads them through `test_hooks` alone, and the program never sets them.
#ifndef GLEAN_TEST_HOOKS_H
#define GLEAN_TEST_HOOKS_H

#include <cstdint>

struct glean_test_hooks {
    // A bad byte at this offset of every input read through the scan, from
    // which reads fail with EIO as they do at a bad sector (a read before
    // it stops short of it). -1 for none.
    int64_t fails_at;
    // Called with the operand's path when a job is about to open or walk an
    // operand that the run looked at before handing the job out, where the
    // file may have changed in between. Null for none.
    void (*before_job_reads)(const char *path);
};

extern glean_test_hooks test_hooks;

#endif
