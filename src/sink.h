// SPDX-License-Identifier: BSD-2-Clause
// The ordered output sink: tasks numbered in output order write into slots
// of their own, and the slots go out strictly by number, so the bytes on
// standard output and standard error are those of one task after another
// whatever order the tasks finish in.
//
// A slot's output waits in the slot's buffer until every slot before it is
// written. Every slot's task takes a block when it starts, and one that
// fills goes on in another, from a fixed number shared by all the slots; a
// task that finds none spare waits until one is given back or its turn
// comes, and one that has taken as many as a slot may hold waits for its
// turn; at its turn, a task writes straight through. The last free block is
// kept for the slot whose turn it is, so that its task can always start. So
// the memory is bounded by the blocks, and opening a slot waits while every
// slot is in use.
//
// Slots that share a group (the parts of one range) end together: a slot
// that ends its group, because the input ended or failed inside it, makes
// the output of the group's later slots void.
//
// The sink deals in blocks and in the turn; what goes into a block is its
// task's business (see output.h).
//
// The locks. `lock` guards the turn, the slots' states and the writer;
// each home of the block store (blocks.h) and the pacing gate (pacing.h)
// have a lock of their own. Any of those may be taken while `lock` is
// held, never `lock` while one of them is, and no two of them are held
// together.
//
// The turn. `turn` is the number of the slot whose output goes out now; it
// moves on only under the lock. A slot's `at_turn` is set, under the lock,
// when the turn reaches the slot and someone is there to take it: its own
// task (in sink_await_turn or sink_finish), or, once the task has finished,
// the thread that passes the turn on (write_finished), which then writes
// the slot for it; with a writer thread, that is the writer, which may take
// the turns of several finished slots at once and write them together. It
// is cleared when the slot is opened, under the lock,
// before the slot is handed to its task. So while a task runs, the only
// thread that writes its slot's `at_turn` is the task's own, and no other
// thread touches the slot's buffers: the task reads `at_turn` without the
// lock (through sink_holds_turn) and sees its own last write. Once the task
// has finished the slot it reads the slot no more. The writer that holds
// the turn writes to standard output without the lock; no one else writes
// there until it passes the turn on.
#ifndef GLEAN_SINK_H
#define GLEAN_SINK_H

#include <cstddef>
#include <cstdint>
#include <pthread.h>

#include "blocks.h"
#include "pacing.h"
#include "tuning.h"

// A block the sink hands out for a slot's output.
struct sink_block {
    char *data;
    size_t capacity;
};

struct sink_slot {
    uint64_t number;
    uint64_t group; // 0: none
    char *buffer;   // the block being filled, from the task's start to the turn's end
    size_t capacity;
    unsigned home;                        // of the task's blocks
    filled_block filled[max_slot_blocks]; // before `buffer`, in order
    int filled_count;
    pthread_cond_t turn_came; // for its task, should it wait for its turn or a block
    bool task_waiting;
    bool waits_for_block; // its task waits for a spare block, or its turn
    size_t length;
    int status;
    bool ends_group;
    bool finished;
    bool at_turn; // the turn is the slot's, and taken: see the turn above
    bool is_void; // decided at its turn
};

struct ordered_sink {
    pthread_mutex_t lock;
    pthread_cond_t slots_free; // for the opener, once enough slots are free (pass_turns)
    bool opener_waiting;
    bool draining; // the opener waits for every slot, not for half
    sink_slot *slots;
    size_t slot_count;
    block_store blocks;
    size_t block_waiters; // tasks waiting for a spare block, under `lock`
    uint64_t next_number; // the number of the next slot opened
    uint64_t turn;        // the number of the slot whose output goes out now
    uint64_t void_group;
    bool failed; // a slot that was not void finished with a failure
    // The writer thread, when there is one: see sink_start_writer.
    pthread_t writer;
    pthread_cond_t writer_wake;
    bool writer_started;
    bool writer_stopping;
    size_t finished_waiting; // finished slots left for another thread to write
    pacing *gate;            // with a writer, told how far ahead the output is
};

// Returns false, with errno set, when the buffers cannot be had.
// The slots, and blocks for them: one for each slot and `pool_blocks` more.
bool sink_init(ordered_sink &sink, size_t slot_count, size_t block_size, size_t pool_blocks);
void sink_destroy(ordered_sink &sink);
// Leaves the blocks mapped when the sink is destroyed, for the process's
// exit to free (see blocks_leave).
void sink_leave_blocks(ordered_sink &sink);

// The next slot in output order, empty; waits while every slot is in use.
sink_slot &sink_open_slot(ordered_sink &sink, uint64_t group);
// The block that the slot's output starts in, taken by its task from its
// home (any number: it is taken modulo sink_homes); waits while none is
// spare, until one is given back or the slot's turn comes.
sink_block sink_first_block(ordered_sink &sink, sink_slot &slot, unsigned home);
// Takes back the slot's current block, filled with `length` bytes, to be
// written at the slot's turn, and hands out a spare one in
// `fresh`, waiting for one while none is spare. False, changing nothing,
// when the slot holds as many as it may, or its turn comes with none
// spare. Only before the slot's turn.
bool sink_take_block(ordered_sink &sink, sink_slot &slot, size_t length, sink_block &fresh);
// Whether the slot's task holds the turn, so that its output may go
// straight out. Asked by the slot's own task alone.
bool sink_holds_turn(const sink_slot &slot);
// Waits until every slot before this one is written, then writes the
// blocks the slot has filled so far; the one being filled is the caller's
// to write. Returns false, writing nothing, when the slot's output is void.
bool sink_await_turn(ordered_sink &sink, sink_slot &slot);
// The slot's task is done, with `length` bytes in its current block: they
// are written now if its turn has come, or by whoever finishes the slot
// before it.
void sink_finish(ordered_sink &sink, sink_slot &slot, size_t length, int status, bool ends_group);
// Waits until every slot opened so far is written.
void sink_drain(ordered_sink &sink);
// Starts a thread that writes every slot finished before its turn, which
// the thread that finished the slot before it would write otherwise; a
// task that holds its turn still writes its own output. False when the
// thread cannot be had: the writing is then done as without it. The writer
// stops in sink_destroy. With it, the pool's threads, up to `threads` of
// them, are paced through `gate` (see pacing.h): it is narrowed each time
// a task waits for a spare block, or the opener for a slot while a share
// of them are finished and wait for the writer, and widened each time the
// writer finds nothing to write.
bool sink_start_writer(ordered_sink &sink, pacing &gate, size_t threads);
// The sink tells the gate nothing more, for the end of the run: it may then
// be destroyed before the writer stops.
void sink_leave_gate(ordered_sink &sink);

#endif
