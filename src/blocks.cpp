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
    for (block_home &home : store.homes) {
        home.top = no_block;
        init_short_lock(home.lock);
    }
    for (size_t i = blocks; i-- > 0;) {
        block_home &home = store.homes[i * sink_homes / blocks];
        store.next_free[i] = home.top;
        home.top = static_cast<uint32_t>(i);
    }
    store.free_count = blocks;
    return true;
}

void blocks_destroy(block_store &store)
{
    if (!store.mapping_left)
        munmap(store.mapping, store.mapping_size);
    free(store.next_free);
    for (block_home &home : store.homes)
        pthread_mutex_destroy(&home.lock);
}

void blocks_leave(block_store &store)
{
    store.mapping_left = true;
}

// A block counted as taken, from the home's own stack first: one is on a
// stack for each counted so, though not always on one looked at already.
static char *pop_block(block_store &store, unsigned home)
{
    for (unsigned i = 0;; i++) {
        block_home &h = store.homes[(home + i) % sink_homes];
        pthread_mutex_lock(&h.lock);
        const uint32_t block = h.top;
        if (block != no_block)
            h.top = store.next_free[block];
        pthread_mutex_unlock(&h.lock);
        if (block != no_block)
            return store.mapping + static_cast<size_t>(block) * store.block_size;
    }
}

// Under the home's lock.
static void push_block(block_store &store, block_home &home, const char *data)
{
    const auto block =
        static_cast<uint32_t>(static_cast<size_t>(data - store.mapping) / store.block_size);
    store.next_free[block] = home.top;
    home.top = block;
}

char *take_block(block_store &store, unsigned home, bool at_turn)
{
    const size_t kept = at_turn ? 0 : 1;
    size_t free_count = __atomic_load_n(&store.free_count, __ATOMIC_RELAXED);
    do {
        if (free_count <= kept)
            return nullptr;
    } while (!__atomic_compare_exchange_n(&store.free_count, &free_count, free_count - 1, true,
                                          __ATOMIC_ACQUIRE, __ATOMIC_RELAXED));
    return pop_block(store, home % sink_homes);
}

void give_back_blocks(block_store &store, unsigned home, const filled_block *filled, int count,
                      const char *own)
{
    block_home &h = store.homes[home % sink_homes];
    pthread_mutex_lock(&h.lock);
    for (int i = 0; i < count; i++)
        push_block(store, h, filled[i].data);
    if (own != nullptr)
        push_block(store, h, own);
    pthread_mutex_unlock(&h.lock);
    __atomic_add_fetch(&store.free_count, static_cast<size_t>(count) + (own != nullptr ? 1 : 0),
                       __ATOMIC_RELEASE);
}

size_t spare_blocks_left(block_store &store)
{
    const size_t free_count = __atomic_load_n(&store.free_count, __ATOMIC_RELAXED);
    return free_count > 0 ? free_count - 1 : 0;
}
