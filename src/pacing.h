// SPDX-License-Identifier: BSD-2-Clause
// Pacing: the gate through which the pool's threads take their jobs while
// one writer thread writes the output. The output cannot leave faster than
// that thread writes it, and threads that scan further ahead of it only take
// the memory bus and the kernel's locks from it; how many keep up with it
// depends on how much output the input gives, which only the run shows. So
// fewer are admitted each time the output is found ahead of the writer, and
// one more each time the writer finds nothing to write while a thread waits
// to be admitted.
//
// The pool owns the gate and its threads pass through it; the sink, whose
// writer and waits see how far ahead the output is, tells it to narrow or to
// widen. Pacing changes only how many jobs run at once, never which comes
// next.
#ifndef GLEAN_PACING_H
#define GLEAN_PACING_H

#include <cstddef>
#include <pthread.h>

struct pacing {
    pthread_mutex_t lock;
    pthread_cond_t admitted;
    bool paced;     // read without the lock
    size_t cap;     // the pool's threads
    size_t limit;   // those admitted at once
    size_t running; // those admitted now
    size_t waiting; // those waiting to be admitted
};

void pacing_init(pacing &gate);
void pacing_destroy(pacing &gate);
// Paces up to `threads` at once from now on: there is a writer.
void pacing_start(pacing &gate, size_t threads);
// Admits every thread from now on, those waiting too: for the end of the
// run, when no job is left.
void pacing_stop(pacing &gate);
// Waits until fewer threads run than are admitted, and counts one more;
// with `ends_one`, the caller's last job has ended. The caller goes on
// before any thread that waits: its cache holds its window and its blocks,
// and handing its place to one that sleeps would cost both a sleep for
// every job. Returns at once while the gate does not pace.
void pacing_admit(pacing &gate, bool ends_one);
// The output is ahead of the writer: one thread fewer is admitted, down
// to one.
void pacing_narrow(pacing &gate);
// The writer found nothing to write: one thread more is admitted, up to
// the pool's, if one is waiting.
void pacing_widen(pacing &gate);

#endif
