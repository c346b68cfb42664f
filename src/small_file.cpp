// SPDX-License-Identifier: BSD-2-Clause
#include "small_file.h"

#include <cstdio>

// Copies the start of a file into caller memory as a string.
bool read_small_file(const char *path, char *text, size_t size)
{
    FILE *f = fopen(path, "re");
    if (f == nullptr)
        return false;
    // A size of 0 would wrap around here.
    const size_t length = fread(text, 1, size - 1, f);
    fclose(f);
    text[length] = '\0';
    return length > 0;
}
