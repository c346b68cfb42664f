// SPDX-License-Identifier: BSD-2-Clause
#include <cstdlib>

#include "cli.h"

// Passes the arguments to glean_main and exits with its result.
int main(int argc, char **argv)
{
    exit(glean_main(argc, argv));
}
