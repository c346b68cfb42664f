// SPDX-License-Identifier: BSD-2-Clause
// The sink's blocks and their homes.
#include "blocks.h"

#include <cerrno>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

#include "test_hooks.h"

constexpr uint32_t no_block = UINT32_MAX;

// The lock is held only for a few loads and stores: a thread that finds it
// taken spins a while before it sleeps in the kernel.
static void init_short_lock(pthread_mutex_t &lock)
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
#if defined(__GLIBC__)
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif
    pthread_mutex_init(&lock, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

bool blocks_init(block_store &store, size_t blocks, size_t block_size)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    store.block_size = (block_size + page - 1) / page * page;
    store.next_free = static_cast<uint32_t *>(calloc(blocks, sizeof(uint32_t)));
    store.mapping_size = blocks * store.block_size;
    void *mapping = MAP_FAILED;
    if (store.next_free != nullptr && blocks < no_block && !test_hook_refuses(REQUEST_MAPPING))
        mapping = mmap(nullptr, store.mapping_size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) {
        free(store.next_free);
        errno = ENOMEM;
        return false;
    }
    store.mapping = static_cast<char *>(mapping);
    store.mapping_left = false;
    // Each home starts with blocks side by side, so that threads faulting
    // in their pages at once mostly take page table locks of their own.
    for (uint32_t &top : store.free_top)
        top = no_block;
    for (size_t i = blocks; i-- > 0;) {
        const size_t home = i * sink_homes / blocks;
        store.next_free[i] = store.free_top[home];
        store.free_top[home] = static_cast<uint32_t>(i);
    }
    store.free_count = blocks;
    init_short_lock(store.lock);
    return true;
}

void blocks_destroy(block_store &store)
{
    if (!store.mapping_left)
        munmap(store.mapping, store.mapping_size);
    free(store.next_free);
    pthread_mutex_destroy(&store.lock);
}

void blocks_leave(block_store &store)
{
    store.mapping_left = true;
}

// Under the lock: a free block, from the home's own first; null when none
// is free.
static char *pop_block(block_store &store, unsigned home)
{
    for (unsigned i = 0; i < sink_homes; i++) {
        uint32_t &top = store.free_top[(home + i) % sink_homes];
        if (top != no_block) {
            const uint32_t block = top;
            top = store.next_free[block];
            return store.mapping + static_cast<size_t>(block) * store.block_size;
        }
    }
    return nullptr;
}

// Under the lock.
static void push_block(block_store &store, unsigned home, const char *data)
{
    const auto block =
        static_cast<uint32_t>(static_cast<size_t>(data - store.mapping) / store.block_size);
    store.next_free[block] = store.free_top[home];
    store.free_top[home] = block;
}

char *take_block(block_store &store, unsigned home, bool at_turn)
{
    char *block = nullptr;
    pthread_mutex_lock(&store.lock);
    if (store.free_count > (at_turn ? 0 : 1)) {
        store.free_count--;
        block = pop_block(store, home % sink_homes);
    }
    pthread_mutex_unlock(&store.lock);
    return block;
}

void give_back_blocks(block_store &store, unsigned home, const filled_block *filled, int count,
                      const char *own)
{
    pthread_mutex_lock(&store.lock);
    for (int i = 0; i < count; i++)
        push_block(store, home, filled[i].data);
    store.free_count += static_cast<size_t>(count);
    if (own != nullptr) {
        push_block(store, home, own);
        store.free_count++;
    }
    pthread_mutex_unlock(&store.lock);
}

size_t spare_blocks_left(block_store &store)
{
    pthread_mutex_lock(&store.lock);
    const size_t spare = store.free_count > 0 ? store.free_count - 1 : 0;
    pthread_mutex_unlock(&store.lock);
    return spare;
}
