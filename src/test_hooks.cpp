// SPDX-License-Identifier: BSD-2-Clause
#include "test_hooks.h"

#include <cerrno>

// Holds the hooks' shared state, idle at start, and fails one chosen request of a kind.
glean_test_hooks test_hooks = {-1, nullptr, nullptr, {}, {}, false};

bool test_hook_refuses(hooked_request kind)
{
    const long fails = test_hooks.fails_request[kind];
    if (fails == 0)
        return false;
    // Atomic, so concurrent requests get distinct numbers: with 3 set, the third fails and the
    // fourth succeeds.
    if (__atomic_add_fetch(&test_hooks.requests[kind], 1, __ATOMIC_RELAXED) != fails)
        return false;
    static const int errors[hooked_requests] = {ENOMEM, ENOMEM, EMFILE, EAGAIN, ENOTTY, EINVAL};
    errno = errors[kind];
    return true;
}
