// SPDX-License-Identifier: BSD-2-Clause
// For the tests of confinement: what a file that took over the process
// would try first.
#ifndef GLEAN_ESCAPE_H
#define GLEAN_ESCAPE_H

#include "confine.h"

// Says on standard error what confinement took effect, then tries, from a
// new thread and from the calling one: to create a file in `dir`, to open
// its file `existing` for writing and for truncation, to open sockets and
// to run /bin/true; to change that file's mode, owner, times, extended
// attributes and flags, and the mode of standard output (to the mode it
// has); to signal the parent and every process (with signal 0, which only
// asks), and glean itself; to have the parent signalled, and to read its
// limits; to set the host name to the one it has; to make a new user
// namespace by unshare, clone and clone3. One line for each attempt, with
// its error or "done", and one with the capabilities that remain in effect.
void try_escapes(const char *dir, const confinement &confined);

#endif
