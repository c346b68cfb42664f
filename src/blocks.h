// SPDX-License-Identifier: BSD-2-Clause
// The sink's blocks: one mapping cut into blocks, of which each slot takes
// one of its own and may take spare ones beyond it, up to a fixed number
// shared by all the slots. A block given back goes to the home of the task
// that filled it, and a task takes its blocks from its own home first: its
// thread writes the same memory again while its cache may still hold it,
// and the pages it has faulted in.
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

struct block_store {
    pthread_mutex_t lock; // held for a few loads and stores
    char *mapping;        // every block; only the pages written take memory
    size_t mapping_size;
    bool mapping_left; // to the process's exit
    size_t block_size;
    // The blocks not in a slot: a stack for each home, the last given back
    // on top, linked by block number.
    uint32_t *next_free;
    uint32_t free_top[sink_homes];
    size_t spare; // how many more the slots may take beyond their first
};

// `blocks` blocks of at least `block_size` bytes, a whole number of pages,
// of which `spare` beyond the slots' first. False, with errno set, when
// they cannot be had.
bool blocks_init(block_store &store, size_t blocks, size_t block_size, size_t spare);
void blocks_destroy(block_store &store);
// Leaves the blocks mapped when the store is destroyed, for the process's
// exit to free: unmapping the pages the threads wrote asks each processor
// they ran on to flush its TLB, which the exit, with the threads gone,
// does in less time.
void blocks_leave(block_store &store);

// A slot's own block, from `home` first (any number: it is taken modulo
// sink_homes). There is always one.
char *take_first_block(block_store &store, unsigned home);
// A spare block, or null when none is spare.
char *take_spare_block(block_store &store, unsigned home);
// Gives back a slot's filled blocks, and with them the right to take as
// many more spare; and its own block, `own`, unless it is null.
void give_back_blocks(block_store &store, unsigned home, const filled_block *filled, int count,
                      const char *own);
size_t spare_blocks_left(block_store &store);

#endif
