// SPDX-License-Identifier: BSD-2-Clause
// The ordered output sink: tasks numbered in output order write into slots
// of their own, and the slots go out strictly by number, so the bytes on
// standard output and standard error are those of one task after another
// whatever order the tasks finish in.
//
// A slot's output waits in the slot's buffer until every slot before it is
// written. The buffers start small and grow while the output waiting in all
// of them stays within a budget; a task whose buffer can grow no more waits
// for its turn and then writes straight through. So the memory is bounded
// whatever the number of slots, and opening a slot waits while all of them
// are taken.
//
// Slots that share a group (the chunks of one range) end together: a slot
// that ends its group, because the input ended or failed inside it, makes
// the output of the group's later slots void.
#ifndef GLEAN_SINK_H
#define GLEAN_SINK_H

#include <cstddef>
#include <cstdint>
#include <pthread.h>

struct output_buffer;

struct sink_slot {
    uint64_t number;
    uint64_t group; // 0: none
    char *buffer;
    size_t capacity;
    size_t length;
    int status;
    bool ends_group;
    bool finished;
    bool at_turn;   // its task has had its turn, or its writer has taken over
    bool is_void;   // decided at its turn
};

struct ordered_sink {
    pthread_mutex_t lock;
    pthread_cond_t turn_passed; // for tasks that wait for their turn
    pthread_cond_t slots_free;  // for the opener, once half the slots are free
    int turn_waiters;
    bool opener_waiting;
    sink_slot *slots;
    char *mapping; // the slots' buffers
    size_t mapping_size;
    size_t slot_count;
    size_t first_capacity; // of every slot's buffer
    size_t most_capacity;  // that one buffer grows to
    size_t budget;         // for the growth of all of them together
    size_t grown;          // of the budget, in use
    uint64_t next_number; // the number of the next slot opened
    uint64_t turn;        // the number of the slot whose output goes out now
    uint64_t void_group;
    bool failed;          // a slot that was not void finished with a failure
};

// Returns false, with errno set, when the buffers cannot be had.
bool sink_init(ordered_sink &sink, size_t slot_count, size_t first_capacity,
               size_t most_capacity, size_t budget);
void sink_destroy(ordered_sink &sink);

// The next slot in output order, empty; waits while every slot is in use.
sink_slot &sink_open_slot(ordered_sink &sink, uint64_t group);
// Doubles the buffer of a slot that has not had its turn, within the
// budget, and points `out` at it. False when it cannot grow.
bool sink_grow(ordered_sink &sink, sink_slot &slot, output_buffer &out);
// Waits until every slot before this one is written. Returns false when the
// slot's output is void.
bool sink_await_turn(ordered_sink &sink, sink_slot &slot);
// The slot's task is done: its `length` bytes are written now if its turn
// has come, or by whoever finishes the slot before it.
void sink_finish(ordered_sink &sink, sink_slot &slot, size_t length, int status,
                 bool ends_group);
// Waits until every slot opened so far is written.
void sink_drain(ordered_sink &sink);

#endif
