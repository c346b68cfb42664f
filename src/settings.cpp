// SPDX-License-Identifier: BSD-2-Clause
// The run settings, and the check that they hold still while threads run.
#include "settings.h"

#include <err.h>

#include "progress.h"

// A freeze copies the live settings, and checks compare them with that copy until a thaw clears
// the flag.
scan_settings settings;

static scan_settings frozen_settings;
static bool settings_frozen;

void freeze_settings()
{
    frozen_settings = settings;
    settings_frozen = true;
}

#if !defined(NDEBUG)
static bool same_settings(const scan_settings &a, const scan_settings &b)
{
    // Padding bytes may differ between equal structs, so fields are compared singly; one added to
    // scan_settings needs a term here.
    return a.min_length == b.min_length && a.unit_encoding == b.unit_encoding &&
           a.unit_width == b.unit_width && a.scan_all == b.scan_all &&
           a.print_file_name == b.print_file_name && a.show_offsets == b.show_offsets &&
           a.offset_radix == b.offset_radix;
}
#endif

void check_settings_frozen()
{
#if !defined(NDEBUG)
    if (settings_frozen && !same_settings(settings, frozen_settings)) {
        // Comes first, as errx does not return.
        progress_end();
        errx(STATUS_FAILED, "the run settings changed while threads ran");
    }
#endif
}

void thaw_settings()
{
    // Must precede clearing the flag, or it would compare nothing.
    check_settings_frozen();
    settings_frozen = false;
}
