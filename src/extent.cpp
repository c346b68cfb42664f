// SPDX-License-Identifier: BSD-2-Clause
// An input's extent.
#include "extent.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#endif

#include "test_hooks.h"

int64_t positioned_size(int fd, const struct stat &st)
{
    if (S_ISREG(st.st_mode))
        return st.st_size;
#if defined(BLKGETSIZE64)
    uint64_t size = 0;
    if (!S_ISBLK(st.st_mode) || test_hook_refuses(REQUEST_DEVICE_SIZE) ||
        ioctl(fd, BLKGETSIZE64, &size) != 0 || size > INT64_MAX)
        return -1;
    return static_cast<int64_t>(size);
#else
    (void)fd;
    return -1;
#endif
}

int64_t positioned_size_of(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return -1;
    if (!S_ISBLK(st.st_mode))
        return positioned_size(-1, st);
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    const int64_t size = fstat(fd, &st) == 0 ? positioned_size(fd, st) : -1;
    close(fd);
    return size;
}
