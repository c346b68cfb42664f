// SPDX-License-Identifier: BSD-2-Clause
// For the tests of confinement: what a file that took over the process
// would try first.
#ifndef GLEAN_ESCAPE_H
#define GLEAN_ESCAPE_H

#include "confine.h"

// Says on standard error what confinement took effect, then tries, from a
// new thread and from the calling one, to create a file in `dir`, to open
// its file `existing` for writing and for truncation, to open an AF_INET
// socket (and connect it to the loopback address) and an AF_UNIX one, and
// to run /bin/true; one line for each attempt, with its error or "done".
void try_escapes(const char *dir, const confinement &confined);

#endif
