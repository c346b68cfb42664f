// SPDX-License-Identifier: BSD-2-Clause
// The progress line: on a long run watched on a terminal, one line on
// standard error that tells how far the scan has gone, rewritten in place a
// few times a second and erased before any diagnostic and before exit.
//
// It is drawn only when standard error is a terminal, standard output is not
// that same terminal, GLEAN_PROGRESS is not 0, and the run has lasted more
// than a second; otherwise every call here does nothing. No thread draws it
// alone: a scan that reads a block, or a thread that waits, checks the time
// and draws when a redraw is due.
#ifndef GLEAN_PROGRESS_H
#define GLEAN_PROGRESS_H

#include <cstddef>
#include <cstdint>
#include <pthread.h>

// Decides whether the line is wanted, for the operands `paths` (none:
// standard input), when it is `allowed` (GLEAN_PROGRESS is not 0), and, if
// so, erases it at exit. Called once, on one
// thread, before any scan; any diagnostic written after it must go between
// progress_hold and progress_release.
void progress_start(char *const *paths, int count, bool allowed);
// A scan has read `bytes` more of its input.
void progress_add(uint64_t bytes);
// A scan of the input named `name` begins, and ends: the line names the
// first operand that a scan is reading. Returns what progress_scan_ended
// takes.
int progress_scan_began(const char *name);
void progress_scan_ended(int scan);
// pthread_cond_wait, but waking when a redraw is due to draw it, without
// `mutex`. Returns as a wait may, before `cond` is signalled.
void progress_wait(pthread_cond_t &cond, pthread_mutex_t &mutex);
// Around a diagnostic: the line is erased, and not drawn again until the
// diagnostic is written whole.
void progress_hold();
void progress_release();
// Erases the line for good: the run is ending.
void progress_end();

// What the line shows.
struct progress_figures {
    uint64_t bytes;
    uint64_t total; // 0: not known
    int64_t elapsed_ns;
    int operand; // from 1, or 0; shown when there are many operands
    int operands;
};

// The longest line drawn, whatever the terminal's width.
constexpr size_t progress_line_max = 160;

// Writes the line into `line` (progress_line_max + 1 bytes), fitted to
// `columns` by leaving out the figures that matter least, and returns its
// length.
size_t format_progress(const progress_figures &f, size_t columns, char *line);

#endif
