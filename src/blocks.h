// SPDX-License-Identifier: BSD-2-Clause
// The sink's blocks: one mapping cut into blocks, shared by the slots. A
// slot's task takes its first block when it starts and more as its output
// fills them, from the same free blocks, where each slot kept one of its
// own before: the blocks of the slots whose jobs waited in the queue lay
// idle while the running ones ran short. The last free block is kept for
// the slot whose turn it is, which can then always start. A block given
// back goes to the home of the task that filled it, and a task takes its
// blocks from its own home first: its thread writes the same memory again
// while its cache may still hold it, and the pages it has faulted in.
#ifndef GLEAN_BLOCKS_H
#define GLEAN_BLOCKS_H

#include <cstddef>
#include <cstdint>
#include <pthread.h>

#include "tuning.h"

struct filled_block {
    char *data;
    size_t length;
};

// The blocks not in a slot are kept in a stack for each home, the last
// given back on top, linked by block number, each under a lock of its own:
// a thread takes and gives back its blocks at its own home, and one lock
// for all of them had the threads queue for it. How many are free is
// counted apart, and a block is counted as taken before it is taken from a
// stack and as given back after it is put on one.
struct block_home {
    pthread_mutex_t lock; // held for a few loads and stores
    uint32_t top;
};

struct block_store {
    char *mapping; // every block; only the pages written take memory
    size_t mapping_size;
    bool mapping_left; // to the process's exit
    size_t block_size;
    uint32_t *next_free;
    block_home homes[sink_homes];
    size_t free_count; // atomic: the blocks not in a slot
};

// `blocks` blocks of at least `block_size` bytes, a whole number of pages.
// False, with errno set, when they cannot be had.
bool blocks_init(block_store &store, size_t blocks, size_t block_size);
void blocks_destroy(block_store &store);
// Leaves the blocks mapped when the store is destroyed, for the process's
// exit to free: unmapping the pages the threads wrote asks each processor
// they ran on to flush its TLB, which the exit, with the threads gone,
// does in less time.
void blocks_leave(block_store &store);

// A free block, from `home` first (any number: it is taken modulo
// sink_homes), or null when none is spare: for the slot whose turn it is
// (`at_turn`) the last free block is spare too. That slot finds one free
// whenever the slots before it have given theirs back.
char *take_block(block_store &store, unsigned home, bool at_turn);
// Gives back a slot's filled blocks, and its own block, `own`, unless it is
// null.
void give_back_blocks(block_store &store, unsigned home, const filled_block *filled, int count,
                      const char *own);
// The blocks that slots other than the one whose turn it is may take.
size_t spare_blocks_left(block_store &store);

#endif
