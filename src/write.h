// SPDX-License-Identifier: BSD-2-Clause
// Writing to a descriptor: every byte or the end of the run.
#ifndef GLEAN_WRITE_H
#define GLEAN_WRITE_H

#include <cstddef>

struct iovec;

// "write error: REASON", and the run ends with status 1.
[[noreturn]] void exit_on_write_error(int error);
// write(2) of all the bytes, through EINTR and short writes; a failure ends
// the run.
void write_fully(int fd, const char *data, size_t length);
// writev(2) of all the pieces in order, likewise; changes `pieces`.
void writev_fully(int fd, struct iovec *pieces, int count);

#endif
