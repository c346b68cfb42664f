// SPDX-License-Identifier: BSD-2-Clause
// The hooks through which the tests reach inside a run. They are compiled
// only into the builds of the tests and of the fuzz targets (GLEAN_TEST_HOOKS);
// elsewhere every hook below is a constant that the compiler folds away, and
// the program never sets them.
#ifndef GLEAN_TEST_HOOKS_H
#define GLEAN_TEST_HOOKS_H

#include <cstdint>

// The requests for resources, and the questions to the kernel about an
// input, that a test may make fail.
enum hooked_request {
    REQUEST_ALLOCATION,  // of glean's own buffers
    REQUEST_MAPPING,     // mmap(2)
    REQUEST_OPEN,        // of an operand
    REQUEST_THREAD,      // pthread_create(3)
    REQUEST_DEVICE_SIZE, // a block device's size, BLKGETSIZE64
    REQUEST_SEEK_DATA,   // lseek(2) for data or a hole
    hooked_requests
};

#if defined(GLEAN_TEST_HOOKS)

struct glean_test_hooks {
    // A bad byte at this offset of every input read through the scan, from
    // which reads fail with EIO as they do at a bad sector (a read before
    // it stops short of it). -1 for none.
    int64_t fails_at;
    // Called with the operand's path when a job is about to open or walk an
    // operand that the run looked at before handing the job out, where the
    // file may have changed in between. Null for none.
    void (*before_job_reads)(const char *path);
    // A file read in place of /proc/loadavg, for the count of runnable
    // tasks that sizes the default pool. Null for none.
    const char *load_file;
    // The requests of each kind counted so far, and the one of them,
    // counting from 1, that fails as it does when the resource has run out:
    // 0 for none, and then none are counted.
    long requests[hooked_requests];
    long fails_request[hooked_requests];
    // Whether the kernels are chosen as on an x86-64 CPU without SSE4.1.
    bool lacks_sse41;
};

extern glean_test_hooks test_hooks;

// Counts a request of that kind. True, with errno set as the resource's
// own failure sets it (ENOMEM, ENOMEM, EMFILE, EAGAIN, ENOTTY, EINVAL), for the one that
// fails.
bool test_hook_refuses(hooked_request kind);

inline int64_t test_hook_bad_byte()
{
    return test_hooks.fails_at;
}

inline void test_hook_before_job_reads(const char *path)
{
    if (test_hooks.before_job_reads != nullptr)
        test_hooks.before_job_reads(path);
}

inline const char *test_hook_load_file(const char *file)
{
    return test_hooks.load_file != nullptr ? test_hooks.load_file : file;
}

inline bool test_hook_lacks_sse41()
{
    return test_hooks.lacks_sse41;
}

#else

inline bool test_hook_refuses(hooked_request)
{
    return false;
}

inline int64_t test_hook_bad_byte()
{
    return -1;
}

inline void test_hook_before_job_reads(const char *)
{
}

inline const char *test_hook_load_file(const char *file)
{
    return file;
}

inline bool test_hook_lacks_sse41()
{
    return false;
}

#endif

#endif
