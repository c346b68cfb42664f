// SPDX-License-Identifier: BSD-2-Clause
// Runs classic BPF programs over seccomp's data, to tell whether two
// seccomp programs decide every system call alike: make_filter checks its
// own programs against libseccomp's with it as it makes them, and the
// tests check the programs glean was built with.
#ifndef GLEAN_FILTER_CHECK_H
#define GLEAN_FILTER_CHECK_H

#include <cstddef>
#include <cstdint>
#include <linux/filter.h>
#include <linux/seccomp.h>

// What `program` returns for `data`; a program the kernel would reject (a
// jump out of it, an unknown instruction) gives filter_rejected.
constexpr uint32_t filter_rejected = 0xDEAD;
uint32_t run_filter(const sock_filter *program, size_t length, const seccomp_data &data);

// The first call on which two programs differ.
struct filter_difference {
    uint32_t nr;
    uint32_t arch;
    int arg;
    uint64_t value;
    uint32_t made;
    uint32_t reference;
};

// Runs both programs for this architecture and another, over every call
// number up to 2^11, x32's numbers beside x86-64's and a few odd ones,
// each with every value worth telling apart in argument 1 and in argument
// 2; true if they decide every one alike, else false with the first
// difference in `difference`.
bool same_decisions(const sock_filter *made, size_t made_length, const sock_filter *reference,
                    size_t reference_length, uint32_t arch, filter_difference &difference);

#endif
