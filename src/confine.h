// SPDX-License-Identifier: BSD-2-Clause
// Confinement: once the run has started, glean may still read any file its
// user may read and write to the descriptors it already holds, but not
// create, write or change a file, run a program, open a socket, signal or
// reach into another process, or use a capability beyond reading, so that
// a file that took over the process through a bug could do no more.
#ifndef GLEAN_CONFINE_H
#define GLEAN_CONFINE_H

// What took effect; the run goes on the same way whatever it is.
struct confinement {
    int landlock_abi; // the kernel's Landlock ABI where its rules hold, else 0
    bool seccomp;     // the system call filter holds
};

// Confines the process for the rest of its life, by every means the kernel
// has. Each binds the calling thread and the threads it starts afterwards,
// not those already running: call it before any thread starts.
confinement confine_process();

// The means alone. The capabilities: no_new_privs is set, and every
// capability but CAP_DAC_READ_SEARCH, which root needs to read other
// users' files, leaves the effective, permitted and inheritable sets, and
// the ambient set is cleared; true when no other is held afterwards (as
// for a plain user, who holds none and pays two calls).
bool drop_capabilities();
// Landlock: the file system read-only and nothing executed; from ABI 4,
// TCP bind and connect refused; from ABI 6, no signal to a process outside
// glean and no abstract Unix socket reached. Returns the ABI, or 0 where
// it could not be had.
int confine_file_access();
// A seccomp filter that refuses, with EPERM, running programs, the network
// calls, changing a file's mode, owner, times, extended attributes or
// flags, signalling or reaching into other processes, namespaces, and the
// other ways into the kernel. Unless the files are confined already (by
// Landlock ABI 3 or later, the first to refuse truncation too), it also
// refuses opening files for writing, changing the file system and
// mounting.
bool confine_system_calls(bool files_confined);

#endif
