// SPDX-License-Identifier: BSD-2-Clause
// The fast paths through the interior of a window: the units that lie
// wholly inside the range and the part.
#ifndef GLEAN_INTERIOR_H
#define GLEAN_INTERIOR_H

#include <cstddef>
#include <cstdint>

#include "output.h"
#include "settings.h"
#include "window.h"

// Where the prefix of a run comes from.
struct run_origin {
    const char *name;
    size_t name_length;
    int64_t start;
    int64_t width;
};

inline void put_run_prefix(output_buffer &out, const run_origin &origin, int64_t unit)
{
    const uint64_t bytes = static_cast<uint64_t>(unit) * static_cast<uint64_t>(origin.width);
    put_prefix(out, origin.name, origin.name_length,
               offset_add(origin.start, static_cast<int64_t>(bytes)));
}

// The part of a window that lies wholly inside the range, from a fresh
// candidate at `from` (one whose previous unit, if any, was rejected), for
// a minimum length of m units. Returns the unit at which the general scan
// goes on: the start of the stretch that reaches the end of the window, a
// fresh candidate again, or the end of the window with `extending` set when
// a printed run reaches it. `plain`: lines without a prefix, not on a
// terminal, the common case, which has the fastest paths.
int64_t scan_window_interior(output_buffer &out, const unit_window &w, int64_t from, int64_t m,
                             bool plain, const run_origin &origin, bool &extending);

#endif
