// SPDX-License-Identifier: BSD-2-Clause
// An input's extent: how far positioned reads reach, a regular file's size
// as fstat(2) reports it or a block device's, which fstat(2) reports as 0,
// as BLKGETSIZE64 does; and where a file's data and holes lie, as
// SEEK_DATA and SEEK_HOLE find them.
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

// Whether SEEK_DATA and SEEK_HOLE are worth asking for the input's holes: a
// regular file that takes fewer blocks than its size may have some. One
// that takes as many has none, and is read without asking; so is a block
// device, in which the kernel finds none, and whose lseek(2) holds up every
// read of the device while it looks.
bool may_have_holes(const struct stat &st);
// Where the data at or after `from` begins: the end of the file when only
// a hole is left, and -1 when the file system cannot tell (EINVAL, a pipe).
int64_t next_data(int fd, int64_t from);
// Where the hole at or after `from`, which holds data, begins (the end of
// the file counts as one); -1 when the file system cannot tell.
int64_t next_hole(int fd, int64_t from);

#endif
