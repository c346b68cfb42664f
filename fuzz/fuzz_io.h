// SPDX-License-Identifier: BSD-2-Clause
// Plumbing shared by the fuzz targets: inputs kept as files in memory, and
// the process's standard output and error sent elsewhere around a call.
#ifndef GLEAN_FUZZ_IO_H
#define GLEAN_FUZZ_IO_H

#include <cstddef>
#include <cstdint>
#include <string>

// The entry points that libFuzzer, or the replay main, calls.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// A file in memory and a path that opens it again.
struct memory_file {
    int fd;
    char path[64];
};

memory_file make_memory_file(const char *name);
void set_contents(const memory_file &file, const uint8_t *data, size_t size);
std::string contents(const memory_file &file);

// Sanitizer reports go to a copy of the standard error made now, so that a
// crash is still reported while descriptor 2 points at a capture file.
void keep_reports_on_stderr();

// Points descriptors 1 and 2 at `out` and `err` until restore_output.
void redirect_output(int out, int err);
void restore_output();

#endif
