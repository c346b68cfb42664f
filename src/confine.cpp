// SPDX-License-Identifier: BSD-2-Clause
// Confinement by the capabilities the process keeps, by Landlock, for the
// file system and signals, and by a seccomp filter, for the calls that
// reach out of the process; the filter is made at build time, by
// make_filter. Any may be missing (an old kernel, one built without it,
// qemu-user, a container that forbids it): then that one is left out,
// silently, and the run is the same.
#include "confine.h"

#if defined(__linux__) && !defined(GLEAN_NO_CONFINE)
#define GLEAN_CONFINE_LINUX 1
#endif

#if defined(GLEAN_CONFINE_LINUX)
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#if __has_include(<linux/landlock.h>)
#include <linux/landlock.h>
#endif
#endif

#if defined(GLEAN_CONFINE_LINUX)

// The bounding set is left as it is: it bounds only what a program that
// the process ran would be given, which no_new_privs, set first, already
// caps at what the process holds; reducing it takes a call for each
// capability, as long as all the rest of confinement together.
bool drop_capabilities()
{
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return false;
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, sets) != 0)
        return false;
    bool held = false;
    for (unsigned i = 0; i < _LINUX_CAPABILITY_U32S_3; i++) {
        const uint32_t kept =
            i == CAP_TO_INDEX(CAP_DAC_READ_SEARCH) ? CAP_TO_MASK(CAP_DAC_READ_SEARCH) : 0;
        held = held || ((sets[i].effective | sets[i].permitted | sets[i].inheritable) & ~kept);
        sets[i].effective &= kept;
        sets[i].permitted &= kept;
        sets[i].inheritable &= kept;
    }
    if (!held)
        return true;
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    return syscall(SYS_capset, &header, sets) == 0;
}

#else

bool drop_capabilities()
{
    return false;
}

#endif

#if defined(GLEAN_CONFINE_LINUX) && defined(LANDLOCK_CREATE_RULESET_VERSION) &&                    \
    defined(__NR_landlock_create_ruleset) && defined(__NR_landlock_add_rule) &&                    \
    defined(__NR_landlock_restrict_self)
#define GLEAN_HAVE_LANDLOCK 1
#endif

#if defined(GLEAN_HAVE_LANDLOCK)

// The rights and scopes added after the first ABI, which older headers
// lack; their values are fixed by the kernel's interface.
static const uint64_t fs_refer = 1ULL << 13;             // ABI 2
static const uint64_t fs_truncate = 1ULL << 14;          // ABI 3
static const uint64_t net_bind_tcp = 1ULL << 0;          // ABI 4
static const uint64_t net_connect_tcp = 1ULL << 1;       // ABI 4
static const uint64_t scope_abstract_socket = 1ULL << 0; // ABI 6
static const uint64_t scope_signal = 1ULL << 1;          // ABI 6
// What a ruleset handles is refused unless a rule grants it, and what it
// does not handle stays allowed: so every file right of the first three
// ABIs is handled but reading files and directories, and no rule is added.
static const uint64_t refused_fs_rights =
    ((LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1) &
    ~static_cast<uint64_t>(LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR);

// The ruleset's attributes as ABI 6 has them; earlier ABIs take a prefix.
struct ruleset_attributes {
    uint64_t handled_fs;
    uint64_t handled_net;
    uint64_t scoped;
};

int confine_file_access()
{
    const long abi =
        syscall(__NR_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1)
        return 0;
    ruleset_attributes attributes = {refused_fs_rights, 0, 0};
    size_t size = sizeof attributes.handled_fs;
    if (abi >= 2)
        attributes.handled_fs |= fs_refer;
    if (abi >= 3)
        attributes.handled_fs |= fs_truncate;
    if (abi >= 4) {
        attributes.handled_net = net_bind_tcp | net_connect_tcp;
        size = offsetof(ruleset_attributes, scoped);
    }
    if (abi >= 6) {
        attributes.scoped = scope_abstract_socket | scope_signal;
        size = sizeof attributes;
    }
    const long ruleset = syscall(__NR_landlock_create_ruleset, &attributes, size, 0);
    if (ruleset < 0)
        return 0;
    const int fd = static_cast<int>(ruleset);
    const bool done = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                      syscall(__NR_landlock_restrict_self, fd, 0) == 0;
    close(fd);
    return done ? static_cast<int>(abi) : 0;
}

#else

int confine_file_access()
{
    return 0;
}

#endif

#if defined(GLEAN_CONFINE_LINUX)

#include "seccomp_program.h"

// The filter compares the process id of each call that signals with a
// placeholder, at the places make_filter lists, which take glean's own.
template <size_t count, size_t places>
static bool install_filter(const sock_filter (&ops)[count],
                           const unsigned short (&pid_places)[places])
{
    sock_filter patched[count];
    for (size_t i = 0; i < count; i++)
        patched[i] = ops[i];
    const uint32_t pid = static_cast<uint32_t>(getpid());
    for (const unsigned short place : pid_places)
        patched[place].k = pid;
    struct sock_fprog program = {static_cast<unsigned short>(count), patched};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

bool confine_system_calls(bool files_confined)
{
    if (files_confined)
        return install_filter(seccomp_program, seccomp_program_pid_places);
    return install_filter(seccomp_program_without_landlock,
                          seccomp_program_without_landlock_pid_places);
}

#else

bool confine_system_calls(bool)
{
    return false;
}

#endif

// The capabilities go first, so that nothing after them runs with more
// than reading: Landlock and the filter need none under no_new_privs.
confinement confine_process()
{
    drop_capabilities();
    confinement done;
    done.landlock_abi = confine_file_access();
    done.seccomp = confine_system_calls(done.landlock_abi >= 3);
    return done;
}
