// SPDX-License-Identifier: BSD-2-Clause
// The gate that paces the pool's threads to the writer.
#include "pacing.h"

// Counts running threads against a limit that moves between one and the cap. A thread calls
// pacing_admit before each job, giving up its last place and taking a new one under a single hold
// of the lock. The flag read without the lock is only a quick way out, so it is tested again under
// it.
void pacing_init(pacing &gate)
{
    pthread_mutex_init(&gate.lock, nullptr);
    pthread_cond_init(&gate.admitted, nullptr);
    gate.paced = false;
    gate.cap = 0;
    gate.limit = 0;
    gate.running = 0;
    gate.waiting = 0;
}

void pacing_destroy(pacing &gate)
{
    pthread_cond_destroy(&gate.admitted);
    pthread_mutex_destroy(&gate.lock);
}

void pacing_start(pacing &gate, size_t threads)
{
    pthread_mutex_lock(&gate.lock);
    gate.cap = threads;
    gate.limit = threads;
    __atomic_store_n(&gate.paced, true, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&gate.lock);
}

void pacing_stop(pacing &gate)
{
    pthread_mutex_lock(&gate.lock);
    // Cleared under the lock, so a thread about to wait cannot miss the broadcast.
    __atomic_store_n(&gate.paced, false, __ATOMIC_RELEASE);
    pthread_cond_broadcast(&gate.admitted);
    pthread_mutex_unlock(&gate.lock);
}

void pacing_admit(pacing &gate, bool ends_one)
{
    if (!__atomic_load_n(&gate.paced, __ATOMIC_ACQUIRE))
        return;
    pthread_mutex_lock(&gate.lock);
    // A job begun before pacing started was never counted, and the unsigned count must not wrap
    // below zero.
    if (ends_one && gate.running > 0)
        gate.running--;
    while (gate.paced && gate.running >= gate.limit) {
        gate.waiting++;
        pthread_cond_wait(&gate.admitted, &gate.lock);
        gate.waiting--;
    }
    gate.running++;
    // Passes the wake on: with a limit of 4 and 2 running, this thread makes 3, so one more is
    // signalled.
    if (gate.waiting > 0 && gate.running < gate.limit)
        pthread_cond_signal(&gate.admitted);
    pthread_mutex_unlock(&gate.lock);
}

void pacing_narrow(pacing &gate)
{
    if (!__atomic_load_n(&gate.paced, __ATOMIC_ACQUIRE))
        return;
    pthread_mutex_lock(&gate.lock);
    // Nobody is stopped midway: at 4 running, a limit cut to 3 holds the next thread to finish its
    // job.
    if (gate.paced && gate.limit > 1)
        gate.limit--;
    pthread_mutex_unlock(&gate.lock);
}

void pacing_widen(pacing &gate)
{
    if (!__atomic_load_n(&gate.paced, __ATOMIC_ACQUIRE))
        return;
    pthread_mutex_lock(&gate.lock);
    if (gate.paced && gate.waiting > 0 && gate.limit < gate.cap) {
        gate.limit++;
        pthread_cond_signal(&gate.admitted);
    }
    pthread_mutex_unlock(&gate.lock);
}
