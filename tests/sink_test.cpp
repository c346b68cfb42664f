// SPDX-License-Identifier: BSD-2-Clause
// The ordered sink driven directly, as a scan's output drives it: tasks on
// threads of their own fill blocks, take spare ones, and write straight
// through at their turn when none is left. The bytes must come out in slot
// order, and a task short of a block must go on once one is given back,
// not only at its turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "output.h"
#include "settings.h"
#include "sink.h"
#include "support.h"
#include "write.h"

namespace {

// Puts `text` into the slot's blocks, going on in spare ones, and at the
// turn writes straight through, as the scan's output does.
void fill_slot(ordered_sink &sink, sink_slot &slot, unsigned home, const std::string &text)
{
    sink_block block = sink_first_block(sink, slot, home);
    size_t length = 0;
    size_t at = 0;
    while (at < text.size()) {
        if (length == block.capacity) {
            if (sink_take_block(sink, slot, length, block)) {
                length = 0;
                continue;
            }
            if (sink_await_turn(sink, slot)) {
                write_fully(STDOUT_FILENO, block.data, length);
                write_fully(STDOUT_FILENO, text.data() + at, text.size() - at);
            }
            length = 0;
            break;
        }
        const size_t n = std::min(block.capacity - length, text.size() - at);
        memcpy(block.data + length, text.data() + at, n);
        length += n;
        at += n;
    }
    sink_finish(sink, slot, length, STATUS_OK, false);
}

size_t block_waiters(ordered_sink &sink)
{
    pthread_mutex_lock(&sink.lock);
    const size_t waiters = sink.block_waiters;
    pthread_mutex_unlock(&sink.lock);
    return waiters;
}

} // namespace

// Of four blocks, slot 0 holds two and slot 1 one when it asks for another:
// the last is kept for the slot whose turn it is. When slot 0 writes its
// filled block at its turn and gives it back, slot 1 takes it, while slot 0
// has not finished and the turn is still slot 0's.
TEST(Sink, TaskShortOfABlockGoesOnOnceOneIsGivenBack)
{
    const size_t block = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::mutex m;
    std::condition_variable changed;
    bool first_holds_spare = false;
    bool second_waits = false;
    bool second_asked = false;
    bool second_took = false;
    bool took_before_turn = false;
    const captured got = capture_output([&] {
        ordered_sink sink;
        if (!sink_init(sink, 2, block, 2))
            return 2;
        sink_slot &slot0 = sink_open_slot(sink, 0);
        sink_slot &slot1 = sink_open_slot(sink, 0);
        std::thread first([&] {
            sink_block b = sink_first_block(sink, slot0, 0);
            memset(b.data, 'a', block);
            sink_take_block(sink, slot0, block, b);
            memset(b.data, 'a', 100);
            std::unique_lock<std::mutex> hold(m);
            first_holds_spare = true;
            changed.notify_all();
            changed.wait(hold, [&] { return second_waits; });
            hold.unlock();
            sink_await_turn(sink, slot0);
            write_fully(STDOUT_FILENO, b.data, 100);
            hold.lock();
            changed.wait_for(hold, std::chrono::seconds(10), [&] { return second_asked; });
            took_before_turn = second_took;
            hold.unlock();
            sink_finish(sink, slot0, 0, STATUS_OK, false);
        });
        {
            std::unique_lock<std::mutex> hold(m);
            changed.wait(hold, [&] { return first_holds_spare; });
        }
        std::thread second([&] {
            sink_block b = sink_first_block(sink, slot1, 1);
            memset(b.data, 'b', block);
            const bool took = sink_take_block(sink, slot1, block, b);
            {
                std::lock_guard<std::mutex> hold(m);
                second_took = took;
                second_asked = true;
                changed.notify_all();
            }
            if (!took && sink_await_turn(sink, slot1))
                write_fully(STDOUT_FILENO, b.data, block);
            memset(b.data, 'b', 100);
            sink_finish(sink, slot1, 100, STATUS_OK, false);
        });
        // Once the second task is seen waiting for the block, the first
        // gives it back; should the second never wait, the first goes on
        // after a while all the same, and the test fails below.
        for (int i = 0; i < 10000 && block_waiters(sink) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        {
            std::lock_guard<std::mutex> hold(m);
            second_waits = true;
            changed.notify_all();
        }
        first.join();
        second.join();
        sink_drain(sink);
        sink_destroy(sink);
        return 0;
    });
    EXPECT_EQ(got.status, 0);
    EXPECT_TRUE(took_before_turn) << "slot 1 had no spare block before its turn";
    EXPECT_EQ(got.out, std::string(block + 100, 'a') + std::string(block + 100, 'b'));
}

// The slots after the turn take every block but one, and the next of them
// waits for its first: the slot whose turn it is still starts, in the block
// kept for it, and the waiting slot goes on once the blocks are given back.
TEST(Sink, TheSlotWhoseTurnItIsAlwaysStarts)
{
    const size_t block = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::atomic<bool> third_started{false};
    bool third_waited = false;
    const captured got = capture_output([&] {
        ordered_sink sink;
        if (!sink_init(sink, 3, block, 0))
            return 2;
        sink_slot &slot0 = sink_open_slot(sink, 0);
        sink_slot &slot1 = sink_open_slot(sink, 0);
        sink_slot &slot2 = sink_open_slot(sink, 0);
        sink_block b1 = sink_first_block(sink, slot1, 1);
        memset(b1.data, 'b', block);
        if (!sink_take_block(sink, slot1, block, b1))
            return 3;
        std::thread third([&] {
            fill_slot(sink, slot2, 2, "c\n");
            third_started = true;
        });
        for (int i = 0; i < 10000 && block_waiters(sink) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        third_waited = block_waiters(sink) == 1 && !third_started;
        fill_slot(sink, slot0, 0, "a\n");
        memset(b1.data, 'b', 1);
        sink_finish(sink, slot1, 1, STATUS_OK, false);
        third.join();
        sink_drain(sink);
        sink_destroy(sink);
        return 0;
    });
    EXPECT_EQ(got.status, 0);
    EXPECT_TRUE(third_waited) << "slot 2 took the block kept for the turn";
    EXPECT_EQ(got.out, "a\n" + std::string(block + 1, 'b') + "c\n");
}

// A task ahead of its turn that puts out more than a block at once, as a
// long run does a window at a time, goes on in spare blocks. Its turn comes
// only once the put is done, or after ten seconds without it: writing
// straight through would have it wait for the turn.
TEST(Sink, PutLongerThanABlockGoesOnBeforeItsTurn)
{
    const size_t block = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const std::string text(3 * block + 100, 'b');
    std::atomic<bool> put_done{false};
    bool done_before_turn = false;
    const captured got = capture_output([&] {
        ordered_sink sink;
        if (!sink_init(sink, 4, block, 8))
            return 2;
        sink_slot &slot0 = sink_open_slot(sink, 0);
        sink_slot &slot1 = sink_open_slot(sink, 0);
        std::thread second([&] {
            output_buffer out{};
            output_set_home(out, 1);
            output_into_slot(out, sink, slot1);
            put_bytes(out, text.data(), text.size());
            put_done = true;
            output_finish_slot(out, STATUS_OK, false);
        });
        for (int i = 0; i < 10000 && !put_done; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        done_before_turn = put_done;
        output_buffer out{};
        output_set_home(out, 0);
        output_into_slot(out, sink, slot0);
        put_bytes(out, "a\n", 2);
        output_finish_slot(out, STATUS_OK, false);
        second.join();
        sink_drain(sink);
        sink_destroy(sink);
        return 0;
    });
    EXPECT_EQ(got.status, 0);
    EXPECT_TRUE(done_before_turn) << "the put waited for its turn";
    EXPECT_EQ(got.out, "a\n" + text);
}

// Many tasks on a few threads with one spare block between them: outputs of
// a few bytes to many blocks, some past what a slot may hold, come out whole
// and in order.
TEST(Sink, FewBlocksManyTasksKeepTheOrder)
{
    const size_t block = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::mt19937_64 rng(20261225);
    std::vector<std::string> texts;
    for (int i = 0; i < 300; i++) {
        const size_t size = rng() % 4 == 0 ? rng() % (block * (max_slot_blocks + 3)) : rng() % 300;
        texts.emplace_back(size, static_cast<char>('A' + i % 26));
    }
    std::string expected;
    for (const std::string &t : texts)
        expected += t;
    for (int round = 0; round < 6; round++) {
        const bool writer = round >= 3;
        const size_t spare = std::array<size_t, 3>{0, 1, 3}[round % 3];
        const captured got = capture_output([&] {
            ordered_sink sink;
            pacing gate;
            pacing_init(gate);
            if (!sink_init(sink, 6, block, spare))
                return 2;
            if (writer && !sink_start_writer(sink, gate, 5))
                return 3;
            std::mutex opening;
            size_t next = 0;
            std::vector<std::thread> threads;
            for (unsigned t = 0; t < 5; t++) {
                threads.emplace_back([&, t] {
                    for (bool ended_one = false;; ended_one = true) {
                        pacing_admit(gate, ended_one);
                        std::unique_lock<std::mutex> hold(opening);
                        if (next == texts.size()) {
                            pacing_stop(gate);
                            return;
                        }
                        const size_t task = next++;
                        sink_slot &slot = sink_open_slot(sink, 0);
                        hold.unlock();
                        fill_slot(sink, slot, t, texts[task]);
                    }
                });
            }
            for (std::thread &t : threads)
                t.join();
            sink_drain(sink);
            sink_destroy(sink);
            pacing_destroy(gate);
            return 0;
        });
        EXPECT_EQ(got.status, 0) << spare << " spare, writer " << writer;
        EXPECT_TRUE(got.out == expected) << spare << " spare, writer " << writer << ": "
                                         << got.out.size() << " bytes of " << expected.size();
    }
}

// With a writer, no more tasks run at once than are admitted, and a thread
// whose task ends goes on before one that waits. Whether the waiting
// thread got through too early is looked at after a pause: a slow machine
// can only make the test pass, never fail.
TEST(Sink, PacedTasksWaitToBeAdmitted)
{
    const captured got = capture_output([] {
        ordered_sink sink;
        pacing gate;
        pacing_init(gate);
        const size_t block = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        if (!sink_init(sink, 4, block, 0) || !sink_start_writer(sink, gate, 1))
            return 2;
        pacing_admit(gate, false);
        std::atomic<bool> admitted{false};
        std::thread waiting([&] {
            pacing_admit(gate, false);
            admitted = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const bool through_at_once = admitted;
        pacing_admit(gate, true);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const bool through_behind_one = admitted;
        pacing_stop(gate);
        waiting.join();
        sink_destroy(sink);
        pacing_destroy(gate);
        return (through_at_once ? 4 : 0) | (through_behind_one ? 8 : 0) | (admitted ? 0 : 16);
    });
    EXPECT_EQ(got.status, 0) << "4: admitted beyond the limit; 8: ahead of the thread whose task "
                                "ended; 16: not admitted once pacing stopped";
}
