// SPDX-License-Identifier: BSD-2-Clause
// An input's extent: how far positioned reads reach, a regular file's size
// as fstat(2) reports it or a block device's, which fstat(2) reports as 0,
// as BLKGETSIZE64 does.
#ifndef GLEAN_EXTENT_H
#define GLEAN_EXTENT_H

#include <cstdint>
#include <sys/stat.h>

// The size of the input open on `fd`, which `st` describes, when it is a
// regular file or a block device; -1 for anything else, and for a device
// whose size cannot be read.
int64_t positioned_size(int fd, const struct stat &st);
// The same for the input at `path`, which is opened (without waiting, and
// closed at once) only when it is a block device; -1 also when it cannot be
// looked at.
int64_t positioned_size_of(const char *path);

#endif
