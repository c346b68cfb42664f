// SPDX-License-Identifier: BSD-2-Clause
// The ordered output sink. Whoever holds the turn writes without the lock:
// the task of the slot whose turn it is, or, once that task has finished,
// the thread that finished it, which then goes on with every following
// slot already finished.
#include "sink.h"

#include <cerrno>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

#include "output.h"
#include "settings.h"

// The buffers are one mapping: every slot has room to grow to the most it
// may hold, and only the pages it writes take memory. A written slot's
// pages past its first capacity are given back.
bool sink_init(ordered_sink &sink, size_t slot_count, size_t first_capacity,
               size_t most_capacity, size_t budget)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    most_capacity = (most_capacity + page - 1) / page * page;
    first_capacity = (first_capacity + page - 1) / page * page;
    if (first_capacity > most_capacity)
        first_capacity = most_capacity;
    sink.slots = static_cast<sink_slot *>(calloc(slot_count, sizeof(sink_slot)));
    if (sink.slots == nullptr)
        return false;
    sink.mapping_size = slot_count * most_capacity;
    void *mapping = mmap(nullptr, sink.mapping_size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) {
        free(sink.slots);
        sink.slots = nullptr;
        return false;
    }
    sink.mapping = static_cast<char *>(mapping);
    sink.slot_count = slot_count;
    sink.first_capacity = first_capacity;
    sink.most_capacity = most_capacity;
    sink.budget = budget;
    sink.grown = 0;
    for (size_t i = 0; i < slot_count; i++) {
        sink.slots[i].buffer = sink.mapping + i * most_capacity;
        sink.slots[i].capacity = first_capacity;
    }
    pthread_mutex_init(&sink.lock, nullptr);
    pthread_cond_init(&sink.turn_passed, nullptr);
    pthread_cond_init(&sink.slots_free, nullptr);
    sink.turn_waiters = 0;
    sink.opener_waiting = false;
    sink.next_number = 0;
    sink.turn = 0;
    sink.void_group = 0;
    sink.failed = false;
    return true;
}

void sink_destroy(ordered_sink &sink)
{
    if (sink.slots == nullptr)
        return;
    munmap(sink.mapping, sink.mapping_size);
    free(sink.slots);
    sink.slots = nullptr;
    pthread_mutex_destroy(&sink.lock);
    pthread_cond_destroy(&sink.turn_passed);
    pthread_cond_destroy(&sink.slots_free);
}

sink_slot &sink_open_slot(ordered_sink &sink, uint64_t group)
{
    pthread_mutex_lock(&sink.lock);
    while (sink.next_number - sink.turn >= sink.slot_count) {
        sink.opener_waiting = true;
        pthread_cond_wait(&sink.slots_free, &sink.lock);
    }
    sink.opener_waiting = false;
    sink_slot &slot = sink.slots[sink.next_number % sink.slot_count];
    slot.number = sink.next_number++;
    slot.group = group;
    slot.length = 0;
    slot.status = STATUS_OK;
    slot.ends_group = false;
    slot.finished = false;
    slot.at_turn = false;
    slot.is_void = false;
    pthread_mutex_unlock(&sink.lock);
    return slot;
}

bool sink_grow(ordered_sink &sink, sink_slot &slot, output_buffer &out)
{
    size_t wanted = slot.capacity * 2;
    if (wanted > sink.most_capacity)
        wanted = sink.most_capacity;
    const size_t extra = wanted - slot.capacity;
    pthread_mutex_lock(&sink.lock);
    const bool allowed = extra != 0 && sink.budget - sink.grown >= extra;
    if (allowed)
        sink.grown += extra;
    pthread_mutex_unlock(&sink.lock);
    if (!allowed)
        return false;
    slot.capacity = out.capacity = wanted;
    return true;
}

// Gives back the pages a written slot grew into; returns by how much.
static size_t shrink_buffer(const ordered_sink &sink, sink_slot &slot)
{
    const size_t given_back = slot.capacity - sink.first_capacity;
    if (given_back != 0) {
#if defined(MADV_DONTNEED)
        (void)madvise(slot.buffer + sink.first_capacity, given_back, MADV_DONTNEED);
#endif
        slot.capacity = sink.first_capacity;
    }
    return given_back;
}

// Under the lock, at the slot's turn.
static void take_turn(const ordered_sink &sink, sink_slot &slot)
{
    slot.at_turn = true;
    slot.is_void = slot.group != 0 && slot.group == sink.void_group;
}

bool sink_await_turn(ordered_sink &sink, sink_slot &slot)
{
    if (!slot.at_turn) {
        pthread_mutex_lock(&sink.lock);
        sink.turn_waiters++;
        while (sink.turn != slot.number)
            pthread_cond_wait(&sink.turn_passed, &sink.lock);
        sink.turn_waiters--;
        take_turn(sink, slot);
        pthread_mutex_unlock(&sink.lock);
    }
    return !slot.is_void;
}

// Writes the slot that holds the turn, passes the turn on, and goes on with
// the next slot while that one is finished already.
static void write_finished(ordered_sink &sink, sink_slot *slot)
{
    for (;;) {
        if (!slot->is_void)
            write_fully(STDOUT_FILENO, slot->buffer, slot->length);
        const size_t given_back = shrink_buffer(sink, *slot);
        pthread_mutex_lock(&sink.lock);
        sink.grown -= given_back;
        if (!slot->is_void && slot->status != STATUS_OK)
            sink.failed = true;
        if (slot->ends_group)
            sink.void_group = slot->group;
        sink.turn++;
        if (sink.turn_waiters > 0)
            pthread_cond_broadcast(&sink.turn_passed);
        // The opener is woken once half the slots are free, not for each.
        if (sink.opener_waiting && sink.next_number - sink.turn <= sink.slot_count / 2)
            pthread_cond_signal(&sink.slots_free);
        sink_slot *next = &sink.slots[sink.turn % sink.slot_count];
        const bool next_ready = sink.turn < sink.next_number && next->finished;
        if (next_ready)
            take_turn(sink, *next);
        pthread_mutex_unlock(&sink.lock);
        if (!next_ready)
            return;
        slot = next;
    }
}

void sink_finish(ordered_sink &sink, sink_slot &slot, size_t length, int status,
                 bool ends_group)
{
    slot.length = length;
    slot.status = status;
    slot.ends_group = ends_group;
    if (!slot.at_turn) {
        pthread_mutex_lock(&sink.lock);
        slot.finished = true;
        const bool turn_came = sink.turn == slot.number;
        if (turn_came)
            take_turn(sink, slot);
        pthread_mutex_unlock(&sink.lock);
        if (!turn_came)
            return;
    }
    write_finished(sink, &slot);
}

void sink_drain(ordered_sink &sink)
{
    pthread_mutex_lock(&sink.lock);
    while (sink.turn != sink.next_number) {
        sink.opener_waiting = true;
        pthread_cond_wait(&sink.slots_free, &sink.lock);
    }
    sink.opener_waiting = false;
    pthread_mutex_unlock(&sink.lock);
}
