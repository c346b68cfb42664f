// SPDX-License-Identifier: BSD-2-Clause
// An input's extent, and its holes. lseek(2) with SEEK_DATA moves the
// descriptor's offset, which no positioned read depends on.
#include "extent.h"

#include <cerrno>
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

bool may_have_holes(const struct stat &st)
{
    return S_ISREG(st.st_mode) &&
           static_cast<uint64_t>(st.st_blocks) * 512 < static_cast<uint64_t>(st.st_size);
}

int64_t next_data(int fd, int64_t from)
{
    if (test_hook_refuses(REQUEST_SEEK_DATA))
        return -1;
    const int64_t data = lseek(fd, from, SEEK_DATA);
    if (data >= 0 || errno != ENXIO)
        return data;
    const int64_t end = lseek(fd, 0, SEEK_END);
    return end > from ? end : from;
}

int64_t next_hole(int fd, int64_t from)
{
    return test_hook_refuses(REQUEST_SEEK_DATA) ? -1 : lseek(fd, from, SEEK_HOLE);
}
