// SPDX-License-Identifier: BSD-2-Clause
// The seccomp programs that glean loads are made by make_filter's own
// compact writer; libseccomp makes the reference ones from the same lists.
// Run here through a classic BPF interpreter, on every architecture the
// tests run on (the cross builds' too, under qemu-user, where no filter
// can be installed), both must decide every call alike.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <string>
#include <sys/syscall.h>

#include "filter_check.h"
#include "seccomp_program.h"
#include "seccomp_reference.h"

namespace {

struct program {
    const sock_filter *ops;
    size_t length;
};

template <size_t n> program program_of(const sock_filter (&ops)[n])
{
    return program{ops, n};
}

void expect_same_decisions(program made, program reference, const char *name)
{
    filter_difference d = {};
    EXPECT_TRUE(same_decisions(made.ops, made.length, reference.ops, reference.length,
                               seccomp_reference_arch, d))
        << name << ": call " << d.nr << " arch 0x" << std::hex << d.arch << " argument " << d.arg
        << " = 0x" << d.value << ": 0x" << d.made << ", libseccomp's 0x" << d.reference;
}

TEST(Filter, DecidesEveryCallAsLibseccompsDoes)
{
    expect_same_decisions(program_of(seccomp_program), program_of(seccomp_reference),
                          "beside Landlock");
    expect_same_decisions(program_of(seccomp_program_without_landlock),
                          program_of(seccomp_reference_without_landlock), "without Landlock");
    // make_filter loads libseccomp's program where its own would decide a
    // call otherwise; on the architectures the tests run on, its own must
    // hold.
#if defined(__x86_64__) || defined(__aarch64__) || defined(__s390x__)
    EXPECT_TRUE(seccomp_program_is_compact[0]);
    EXPECT_TRUE(seccomp_program_is_compact[1]);
#endif
}

// The programs glean loads refuse what they must and let the rest by, so
// that they and libseccomp's, which decide alike, cannot agree by both
// being wrong.
TEST(Filter, RefusesWhatItMustAndAllowsReading)
{
    const uint32_t arch = seccomp_reference_arch;
    const uint32_t refused = SECCOMP_RET_ERRNO | EPERM;
    const struct {
        long nr;
        uint64_t arg2;
        uint32_t beside_landlock;
        uint32_t without_landlock;
    } rows[] = {
        {__NR_read, 0, SECCOMP_RET_ALLOW, SECCOMP_RET_ALLOW},
        {__NR_write, 0, SECCOMP_RET_ALLOW, SECCOMP_RET_ALLOW},
        {__NR_openat, O_RDONLY, SECCOMP_RET_ALLOW, SECCOMP_RET_ALLOW},
        {__NR_openat, O_WRONLY | O_CREAT, SECCOMP_RET_ALLOW, refused},
        {__NR_execve, 0, refused, refused},
        {__NR_socket, 0, refused, refused},
        {__NR_ptrace, 0, refused, refused},
        {__NR_unlinkat, 0, SECCOMP_RET_ALLOW, refused},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE("call " + std::to_string(row.nr));
        seccomp_data data = {};
        data.nr = static_cast<int>(row.nr);
        data.arch = arch;
        data.args[2] = row.arg2;
        const program beside = program_of(seccomp_program);
        const program without = program_of(seccomp_program_without_landlock);
        EXPECT_EQ(run_filter(beside.ops, beside.length, data), row.beside_landlock);
        EXPECT_EQ(run_filter(without.ops, without.length, data), row.without_landlock);
    }
}

} // namespace
