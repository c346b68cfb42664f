// SPDX-License-Identifier: BSD-2-Clause
// The ordered output sink. Whoever holds the turn writes without the lock:
// the task of the slot whose turn it is, or, once that task has finished,
// the thread that finished it, which then goes on with every following
// slot already finished.
#include "sink.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/uio.h>
#include <unistd.h>

#include "progress.h"
#include "settings.h"
#include "test_hooks.h"
#include "write.h"

bool sink_init(ordered_sink &sink, size_t slot_count, size_t block_size, size_t pool_blocks)
{
    sink.slots = test_hook_refuses(REQUEST_ALLOCATION)
                     ? nullptr
                     : static_cast<sink_slot *>(calloc(slot_count, sizeof(sink_slot)));
    if (sink.slots == nullptr || !blocks_init(sink.blocks, slot_count + pool_blocks, block_size)) {
        free(sink.slots);
        sink.slots = nullptr;
        errno = ENOMEM;
        return false;
    }
    sink.slot_count = slot_count;
    for (size_t i = 0; i < slot_count; i++)
        pthread_cond_init(&sink.slots[i].turn_came, nullptr);
    sink.block_waiters = 0;
    pthread_mutex_init(&sink.lock, nullptr);
    pthread_cond_init(&sink.slots_free, nullptr);
    pthread_cond_init(&sink.writer_wake, nullptr);
    sink.writer_started = false;
    sink.writer_stopping = false;
    sink.finished_waiting = 0;
    sink.gate = nullptr;
    sink.opener_waiting = false;
    sink.draining = false;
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
    if (sink.writer_started) {
        pthread_mutex_lock(&sink.lock);
        sink.writer_stopping = true;
        pthread_cond_signal(&sink.writer_wake);
        pthread_mutex_unlock(&sink.lock);
        pthread_join(sink.writer, nullptr);
    }
    pthread_cond_destroy(&sink.writer_wake);
    blocks_destroy(sink.blocks);
    for (size_t i = 0; i < sink.slot_count; i++)
        pthread_cond_destroy(&sink.slots[i].turn_came);
    free(sink.slots);
    sink.slots = nullptr;
    pthread_mutex_destroy(&sink.lock);
    pthread_cond_destroy(&sink.slots_free);
}

void sink_leave_blocks(ordered_sink &sink)
{
    blocks_leave(sink.blocks);
}

// Under the lock: the output is ahead of the writer.
static void pace_fewer(ordered_sink &sink)
{
    if (sink.gate != nullptr)
        pacing_narrow(*sink.gate);
}

sink_slot &sink_open_slot(ordered_sink &sink, uint64_t group)
{
    pthread_mutex_lock(&sink.lock);
    while (sink.next_number - sink.turn >= sink.slot_count) {
        if (sink.finished_waiting * writer_backlog_share >= sink.slot_count)
            pace_fewer(sink);
        sink.opener_waiting = true;
        progress_wait(sink.slots_free, sink.lock);
    }
    sink.opener_waiting = false;
    sink_slot &slot = sink.slots[sink.next_number % sink.slot_count];
    slot.number = sink.next_number++;
    slot.group = group;
    slot.buffer = nullptr;
    slot.length = 0;
    slot.status = STATUS_OK;
    slot.ends_group = false;
    slot.finished = false;
    slot.at_turn = false;
    slot.is_void = false;
    slot.task_waiting = false;
    slot.waits_for_block = false;
    pthread_mutex_unlock(&sink.lock);
    return slot;
}

bool sink_holds_turn(const sink_slot &slot)
{
    return slot.at_turn;
}

// Waits for a spare block, or for the slot's turn, and returns null when
// the turn comes with none spare. A task that waited for its turn alone
// kept its blocks while it waited, and so did every task after it that ran
// out: once the pool ran dry behind a slow part, the parts after it went out
// one at a time, each woken at its turn, with the threads idle.
// A slot's first block is waited for the same way, but its turn does not
// end the wait: it takes the block kept for the turn.
static char *await_spare_block(ordered_sink &sink, sink_slot &slot, bool first)
{
    char *block = nullptr;
    pthread_mutex_lock(&sink.lock);
    while ((block = take_block(sink.blocks, slot.home, first && sink.turn == slot.number)) ==
               nullptr &&
           (first || sink.turn != slot.number)) {
        pace_fewer(sink);
        slot.task_waiting = true;
        slot.waits_for_block = true;
        sink.block_waiters++;
        pthread_cond_wait(&slot.turn_came, &sink.lock);
        slot.task_waiting = false;
        if (slot.waits_for_block) {
            slot.waits_for_block = false;
            sink.block_waiters--;
        }
    }
    pthread_mutex_unlock(&sink.lock);
    return block;
}

// Under the lock: wakes as many of the tasks waiting for a spare block as
// there are blocks spare, those nearest their turn first, as they hold up
// the output soonest.
static void offer_spare_blocks(ordered_sink &sink)
{
    if (sink.block_waiters == 0)
        return;
    size_t spare = spare_blocks_left(sink.blocks);
    for (uint64_t n = sink.turn; n < sink.next_number && spare > 0; n++) {
        sink_slot &slot = sink.slots[n % sink.slot_count];
        if (slot.waits_for_block) {
            slot.waits_for_block = false;
            sink.block_waiters--;
            pthread_cond_signal(&slot.turn_came);
            spare--;
        }
    }
}

sink_block sink_first_block(ordered_sink &sink, sink_slot &slot, unsigned home)
{
    slot.home = home % sink_homes;
    slot.buffer = take_block(sink.blocks, slot.home, false);
    if (slot.buffer == nullptr)
        slot.buffer = await_spare_block(sink, slot, true);
    slot.capacity = sink.blocks.block_size;
    return {slot.buffer, slot.capacity};
}

bool sink_take_block(ordered_sink &sink, sink_slot &slot, size_t length, sink_block &fresh)
{
    if (static_cast<size_t>(slot.filled_count) == max_slot_blocks)
        return false;
    char *block = take_block(sink.blocks, slot.home, false);
    if (block == nullptr)
        block = await_spare_block(sink, slot, false);
    if (block == nullptr)
        return false;
    slot.filled[slot.filled_count++] = {slot.buffer, length};
    slot.buffer = block;
    slot.capacity = sink.blocks.block_size;
    fresh = {block, slot.capacity};
    return true;
}

// The blocks the slot has filled go back to its home, and with them the
// right to take as many more; with `all`, its current block too.
static void return_blocks(ordered_sink &sink, sink_slot &slot, bool all)
{
    give_back_blocks(sink.blocks, slot.home, slot.filled, slot.filled_count,
                     all ? slot.buffer : nullptr);
    slot.filled_count = 0;
}

// Writes the blocks the slot has filled, unless its output is void, and
// gives them back.
static void write_filled_blocks(ordered_sink &sink, sink_slot &slot)
{
    if (!slot.is_void) {
        for (int i = 0; i < slot.filled_count; i++)
            write_fully(STDOUT_FILENO, slot.filled[i].data, slot.filled[i].length);
    }
    return_blocks(sink, slot, false);
}

// Under the lock, at the slot's turn.
static void turn_reaches(const ordered_sink &sink, sink_slot &slot)
{
    slot.at_turn = true;
    slot.is_void = slot.group != 0 && slot.group == sink.void_group;
}

bool sink_await_turn(ordered_sink &sink, sink_slot &slot)
{
    if (!slot.at_turn) {
        pthread_mutex_lock(&sink.lock);
        slot.task_waiting = true;
        while (sink.turn != slot.number)
            pthread_cond_wait(&slot.turn_came, &sink.lock);
        slot.task_waiting = false;
        turn_reaches(sink, slot);
        pthread_mutex_unlock(&sink.lock);
    }
    if (slot.filled_count > 0) {
        write_filled_blocks(sink, slot);
        pthread_mutex_lock(&sink.lock);
        offer_spare_blocks(sink);
        pthread_mutex_unlock(&sink.lock);
    }
    return !slot.is_void;
}

// Under the lock: gives back the blocks of the slots written and passes the
// turn on past them.
static void pass_turns(ordered_sink &sink, sink_slot *const *taken, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        sink_slot &slot = *taken[i];
        return_blocks(sink, slot, true);
        slot.buffer = nullptr;
        if (!slot.is_void && slot.status != STATUS_OK)
            sink.failed = true;
        sink.turn++;
    }
    offer_spare_blocks(sink);
    // Of the tasks waiting for their turn, only the one whose turn it is now
    // can go on.
    sink_slot &next = sink.slots[sink.turn % sink.slot_count];
    if (sink.turn < sink.next_number && next.task_waiting)
        pthread_cond_signal(&next.turn_came);
    // The opener is woken once a share of the slots is free, not for each.
    // A drain waits for the last slot alone.
    const size_t share = sink.writer_started ? writer_opener_wake_share : opener_wake_share;
    size_t wake_at = sink.slot_count - sink.slot_count / share;
    if (sink.draining)
        wake_at = 0;
    if (sink.opener_waiting && sink.next_number - sink.turn <= wake_at)
        pthread_cond_signal(&sink.slots_free);
}

// At most what a slot's output holds: its current block's bytes and its
// filled blocks, counted whole.
static size_t slot_bytes(const ordered_sink &sink, const sink_slot &slot)
{
    return slot.length + static_cast<size_t>(slot.filled_count) * sink.blocks.block_size;
}

// Under the lock: takes the turns of the finished slots that follow the
// `count` taken already, as many as one write takes, deciding which are
// void as passing each turn would; returns how many are taken in all.
static size_t take_finished_turns(ordered_sink &sink, sink_slot **taken, size_t count = 0)
{
    size_t bytes = 0;
    for (size_t i = 0; i < count; i++)
        bytes += slot_bytes(sink, *taken[i]);
    while (count < gathered_slots && bytes < gathered_bytes &&
           sink.turn + count < sink.next_number) {
        sink_slot &slot = sink.slots[(sink.turn + count) % sink.slot_count];
        if (!slot.finished || slot.at_turn)
            break;
        turn_reaches(sink, slot);
        if (slot.ends_group)
            sink.void_group = slot.group;
        sink.finished_waiting--;
        bytes += slot_bytes(sink, slot);
        taken[count++] = &slot;
    }
    return count;
}

// Writes the output of the slots taken, which is not void, in one go.
static void write_taken(sink_slot *const *taken, size_t count)
{
    struct iovec pieces[gathered_slots * (max_slot_blocks + 1)];
    int pieces_count = 0;
    for (size_t i = 0; i < count; i++) {
        const sink_slot &slot = *taken[i];
        if (slot.is_void)
            continue;
        for (int j = 0; j < slot.filled_count; j++)
            pieces[pieces_count++] = {slot.filled[j].data, slot.filled[j].length};
        pieces[pieces_count++] = {slot.buffer, slot.length};
    }
    writev_fully(STDOUT_FILENO, pieces, pieces_count);
}

// Writes the slot that holds the turn, with the finished slots that follow
// it, in one go, passes the turn on past them, and goes on while the slot
// whose turn it is then has finished too, unless there is a writer thread to
// leave them to: a write for each slot cost a library tree's run a write
// and a lock for each file, on the one thread that holds the turn.
static void write_finished(ordered_sink &sink, sink_slot *slot)
{
    sink_slot *taken[gathered_slots];
    taken[0] = slot;
    pthread_mutex_lock(&sink.lock);
    if (slot->ends_group)
        sink.void_group = slot->group;
    size_t count = sink.writer_started ? 1 : take_finished_turns(sink, taken, 1);
    for (;;) {
        pthread_mutex_unlock(&sink.lock);
        write_taken(taken, count);
        pthread_mutex_lock(&sink.lock);
        pass_turns(sink, taken, count);
        if (sink.writer_started) {
            sink_slot &next = sink.slots[sink.turn % sink.slot_count];
            if (sink.turn < sink.next_number && next.finished)
                pthread_cond_signal(&sink.writer_wake);
            break;
        }
        count = take_finished_turns(sink, taken);
        if (count == 0)
            break;
    }
    pthread_mutex_unlock(&sink.lock);
}

// The writer takes the turn of each slot that finished before its turn
// came, in order, and writes it: the output goes out from one thread, as
// from one process, in place of the thread that happened to finish the
// slot before, and in large writes.
static void *write_in_turn(void *argument)
{
    ordered_sink &sink = *static_cast<ordered_sink *>(argument);
    sink_slot *taken[gathered_slots];
    pthread_mutex_lock(&sink.lock);
    for (;;) {
        const size_t count = take_finished_turns(sink, taken);
        if (count == 0 && sink.writer_stopping)
            break;
        if (count == 0) {
            if (sink.gate != nullptr)
                pacing_widen(*sink.gate);
            pthread_cond_wait(&sink.writer_wake, &sink.lock);
            continue;
        }
        pthread_mutex_unlock(&sink.lock);
        write_taken(taken, count);
        pthread_mutex_lock(&sink.lock);
        pass_turns(sink, taken, count);
    }
    pthread_mutex_unlock(&sink.lock);
    return nullptr;
}

bool sink_start_writer(ordered_sink &sink, pacing &gate, size_t threads)
{
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, writer_thread_stack);
    pthread_mutex_lock(&sink.lock);
    sink.gate = &gate;
    sink.writer_stopping = false;
    sink.writer_started = pthread_create(&sink.writer, &attributes, write_in_turn, &sink) == 0;
    const bool started = sink.writer_started;
    if (started)
        pacing_start(gate, threads);
    else
        sink.gate = nullptr;
    pthread_mutex_unlock(&sink.lock);
    pthread_attr_destroy(&attributes);
    return started;
}

void sink_finish(ordered_sink &sink, sink_slot &slot, size_t length, int status, bool ends_group)
{
    slot.length = length;
    slot.status = status;
    slot.ends_group = ends_group;
    if (!slot.at_turn) {
        pthread_mutex_lock(&sink.lock);
        slot.finished = true;
        bool turn_came = sink.turn == slot.number;
        if (turn_came && sink.writer_started) {
            pthread_cond_signal(&sink.writer_wake);
            turn_came = false;
        }
        if (turn_came)
            turn_reaches(sink, slot);
        else
            sink.finished_waiting++;
        pthread_mutex_unlock(&sink.lock);
        if (!turn_came)
            return;
    }
    write_finished(sink, &slot);
}

void sink_drain(ordered_sink &sink)
{
    pthread_mutex_lock(&sink.lock);
    sink.draining = true;
    while (sink.turn != sink.next_number) {
        sink.opener_waiting = true;
        progress_wait(sink.slots_free, sink.lock);
    }
    sink.opener_waiting = false;
    sink.draining = false;
    pthread_mutex_unlock(&sink.lock);
}

void sink_leave_gate(ordered_sink &sink)
{
    pthread_mutex_lock(&sink.lock);
    sink.gate = nullptr;
    pthread_mutex_unlock(&sink.lock);
}
