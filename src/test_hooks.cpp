// SPDX-License-Identifier: BSD-2-Clause
#include "test_hooks.h"

glean_test_hooks test_hooks = {-1, nullptr};
