// SPDX-License-Identifier: BSD-2-Clause
// Every number that steers the threads, the parts, the sink's slots and
// blocks, the read sizes and the pacing, each named once with its unit and
// what it trades. A number that follows from others is computed here. The
// measurements behind them are in docs/performance.md.
#ifndef GLEAN_TUNING_H
#define GLEAN_TUNING_H

#include <cstddef>
#include <cstdint>

constexpr size_t kib = 1024;
constexpr size_t mib = 1024 * kib;

// Threads.

// The most threads the default starts: over the page cache, more gain
// little or nothing, as the read floor itself falls no further, and over
// text they take more CPU time than a run may spend over one thread's.
constexpr int default_thread_limit = 12;
// The most that GLEAN_THREADS may ask for.
constexpr int max_threads = 1024;
// Bytes of input handed out before the threads start, the main thread
// running the jobs until then: a thread costs more to start than it saves
// on less.
constexpr uint64_t threads_after_bytes = 4 * mib;
// The default takes a thread for each this many bytes of input, and one
// for what is left: over a few parts' worth each, a thread's start-up and
// first jobs cost more CPU time than they save.
constexpr uint64_t bytes_per_thread = 32 * mib;
// Fewer threads than this are not started: one would only move the scan
// off the main thread.
constexpr size_t least_pool_threads = 2;
// Bytes of stack for a pool thread, whose scan keeps its buffers on the
// heap, and for the writer thread.
constexpr size_t pool_thread_stack = 512 * kib;
constexpr size_t writer_thread_stack = 128 * kib;

// Parts and jobs.

// Bytes of the parts a long range is cut into: longer parts make fewer
// jobs, but more output waits in the sink for each.
constexpr size_t part_bytes = 512 * kib;
// A range is cut only into this many parts or more, and a file shorter
// than this many parts is one job: fewer are not worth sharing out.
constexpr int64_t least_parts = 2;
// Ranges are cut only for minimum lengths up to this many units: the scan
// of a part probes up to that many units past its end, which the next part
// reads again.
constexpr int64_t max_cut_min_length = 256 * 1024;
// The most short ranges, such as the sections of an object, in one job:
// fewer make more jobs for the dispatcher to hand out, more gain nothing.
constexpr int max_job_ranges = 128;
// Objects with more sections than this are planned only at their turn,
// not ahead of it: libelf holds a header for each section it has read.
constexpr size_t large_object_sections = 2048;

// Reads.

// Bytes asked of each read on one thread.
constexpr size_t default_block_size = 64 * kib;
// And on many: fewer reads take the shared descriptor less often, but on
// one thread they gain nothing and take memory that a tight limit may not
// leave.
constexpr size_t default_pool_block_size = 128 * kib;
// The most bytes read ahead at once for short ranges that lie together,
// which their scans then take from memory: a block of the one-thread scan
// holds most objects' runs of short sections.
constexpr size_t read_ahead_bytes = default_block_size;
// Bytes between two ranges that a read ahead reads through rather than
// stop at: a page costs less to read than a read of its own.
constexpr int64_t read_ahead_gap = 4096;
// Past its end a part reads only to finish its last run or probe, which
// the part after it reads too: this many bytes first, then twice as many
// each time, up to this many times.
constexpr size_t past_part_read = 4096;
constexpr int past_part_doublings = 4;
// Bytes of the one-thread output, written each time it fills.
constexpr size_t direct_output_bytes = 128 * kib;

// The sink.

// Slots, one for each job handed out and not yet written: many let small
// jobs, such as the files of a library tree, run far ahead of a slow one.
constexpr size_t sink_slots = 144;
// Bytes of a sink block: a slot's job takes one when it starts, and more as
// its output fills them.
constexpr size_t sink_block_size = 64 * kib;
// A slot holds up to this many parts' worth of output before its task
// waits for its turn: text gives about a part's worth, and the prefixes of
// -f and -t on short lines several times that.
constexpr size_t slot_output_parts = 4;
constexpr size_t max_slot_blocks = slot_output_parts * part_bytes / sink_block_size;
// The sink's blocks beyond one for each slot hold this many parts' output
// of text for each thread: one part's running and another's waiting for
// its turn.
constexpr size_t spare_parts_per_thread = 2;
// Under a memory limit, the sink may have as few slots as this: one for
// each of a few threads' jobs.
constexpr size_t small_sink_slots = 16;
// The stacks of free blocks: a task takes its blocks from its own first,
// whose pages its thread has faulted in and its cache may still hold.
constexpr unsigned sink_homes = 16;
// The most slots, and bytes, gathered into one writev(2): large writes
// cost the kernel less for each byte.
constexpr size_t gathered_slots = 16;
constexpr size_t gathered_bytes = 1 * mib;
// The dispatcher, waiting for a free slot, is woken once a share of the
// slots is free, 1 / this many: half, or with a writer, which frees them
// a batch at a time and must not wait for jobs through stretches of input
// that give little output, a quarter.
constexpr size_t opener_wake_share = 2;
constexpr size_t writer_opener_wake_share = 4;

// Pacing (with a writer thread).

// One thread fewer is admitted each time the dispatcher waits for a slot
// while 1 / this many of the slots are finished and wait for the writer.
constexpr size_t writer_backlog_share = 2;

// The run writers.

// Words of 64 units whose runs the writers of one-byte units find together
// before writing any: fewer bring back a branch on each word that short
// lines mispredict, more hold more masks than the registers keep.
constexpr int emit_group_words = 4;

// Memory.

// The most the allocator keeps free in each thread's heap, and the
// largest block it takes from a heap rather than map: the section tables
// of an object of some 7000 sections.
constexpr size_t heap_kept = 2 * mib;
// Of the memory the limits leave, the one-thread path may yet need the
// window, libelf's tables and the probe: it is kept 1 / this many of it and
// this many bytes besides.
constexpr uint64_t one_thread_memory_share = 4;
constexpr uint64_t one_thread_memory_bytes = 4 * mib;
// Descriptors kept back from those a limit leaves: the one that a job
// opens at its turn, and one for the C library.
constexpr uint64_t descriptor_margin = 2;
// A thread's own buffers (its window, acceptance bits and read-ahead) are
// counted as this many of its read blocks.
constexpr uint64_t thread_buffer_blocks = 3;

#endif
