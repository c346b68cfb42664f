// SPDX-License-Identifier: BSD-2-Clause
// Confinement: once the run has started, glean may still read any file its
// user may read and write to the descriptors it already holds, but not
// create or write a file, run a program or open a socket, so that a file
// that took over the process through a bug could do no more.
#ifndef GLEAN_CONFINE_H
#define GLEAN_CONFINE_H

// What took effect; the run goes on the same way whatever it is.
struct confinement {
    int landlock_abi; // the kernel's Landlock ABI where its rules hold, else 0
    bool seccomp;     // the system call filter holds
};

// Confines the process for the rest of its life, by both means where the
// kernel has them. Both bind the calling thread and the threads it starts
// afterwards, not those already running: call it before any thread starts.
confinement confine_process();

// The two means alone. Landlock: the file system read-only and nothing
// executed (and, from ABI 4, TCP bind and connect refused); returns the
// ABI, or 0 where it could not be had.
int confine_file_access();
// A seccomp filter that refuses, with EPERM, running programs, the network
// calls, and reaching into other processes or the kernel. Unless the files
// are confined already (by Landlock ABI 3 or later, the first to refuse
// truncation too), it also refuses opening files for writing, changing the
// file system and mounting.
bool confine_system_calls(bool files_confined);

#endif
