// SPDX-License-Identifier: BSD-2-Clause
// Reading the small text files through which the kernel tells a process
// its limits and its load: cgroup settings, /proc/self and /proc/loadavg.
#ifndef GLEAN_SMALL_FILE_H
#define GLEAN_SMALL_FILE_H

#include <cstddef>

// The start of the file `path`, up to `size` - 1 bytes, ended by a NUL in
// `text`. False when the file cannot be read or is empty.
bool read_small_file(const char *path, char *text, size_t size);

#endif
