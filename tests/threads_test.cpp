// SPDX-License-Identifier: BSD-2-Clause
// The built program on many threads: GLEAN_THREADS, the same output as on
// one thread whatever the operands, threads that cannot be started, write
// errors, and files that change size while they are scanned.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <map>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support.h"

namespace {

// Long enough to be cut into parts (the parts are 512 KiB), with runs in
// every encoding's reach and lines of text.
const std::string &long_file()
{
    static const std::string path = [] {
        std::mt19937_64 rng(9);
        std::string bytes = generate_input(rng, 1, 3 * 1024 * 1024);
        for (int i = 0; i < 20000; i++)
            bytes += "line " + std::to_string(i) + " of some text\n";
        bytes += generate_input(rng, 2, 1024 * 1024);
        const std::string p = scratch_path("threads-long");
        write_file(p, bytes);
        return p;
    }();
    return path;
}

const std::string &short_file()
{
    static const std::string path = [] {
        const std::string p = scratch_path("threads-short");
        write_file(p, std::string("short file\n\0\001tail text", 22));
        return p;
    }();
    return path;
}

// Regular files long and short, an ELF program, and operands that are read
// only at their turn or fail: a device, a directory, a missing file.
std::vector<std::string> mixed_operands()
{
    return {long_file(),   short_file(), MARKER_PROGRAM,          "/dev/null",
            scratch_dir(), short_file(), scratch_path("missing"), long_file(),
            MARKER_PROGRAM};
}

captured run_with_threads(const std::string &threads, const std::vector<std::string> &args,
                          output_kind out = output_kind::capture)
{
    run_spec job;
    job.args = args;
    job.out = out;
    if (!threads.empty())
        job.extra_env = {"GLEAN_THREADS=" + threads};
    return run_glean(job);
}

TEST(Threads, SameOutputOnAnyNumberOfThreads)
{
    const std::vector<std::vector<std::string>> option_sets = {
        {}, {"-a"}, {"-f", "-t", "x"}, {"-e", "l", "-n", "3"}, {"-e", "S", "-o", "-n", "9"}};
    for (const auto &options : option_sets) {
        std::vector<std::string> args = options;
        for (const std::string &operand : mixed_operands())
            args.push_back(operand);
        const captured one = run_with_threads("1", args);
        EXPECT_EQ(one.status, 1) << one.err;
        EXPECT_NE(one.err.find("missing"), std::string::npos) << one.err;
        for (const char *threads : {"2", "3", "8", "15", "64", ""}) {
            SCOPED_TRACE(std::string("GLEAN_THREADS=") + threads + ", options " +
                         (options.empty() ? "none" : options[0]));
            const captured many = run_with_threads(threads, args);
            EXPECT_EQ(many.status, one.status);
            EXPECT_EQ(many.err, one.err);
            EXPECT_TRUE(many.out == one.out)
                << "output differs: " << many.out.size() << " bytes, one thread " << one.out.size();
        }
    }
}

TEST(Threads, BadValuesEndTheRunBeforeAnythingIsRead)
{
    for (const char *value : {"0", "abc", "-1", "1025", "4x", " 4", "99999999999999999999"}) {
        SCOPED_TRACE(value);
        const captured r = run_with_threads(value, {long_file()});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("glean: GLEAN_THREADS should be a number of threads "
                                     "from 1 to 1024, not '") +
                             value + "'\n");
        EXPECT_EQ(r.status, 1);
    }
    // An empty value is as good as none.
    const captured r = run_with_threads("", {short_file()});
    EXPECT_EQ(r.out, "short file\ntail text\n");
    EXPECT_EQ(r.status, 0);
}

// With no thread to be had (RLIMIT_NPROC of 1 for a user of its own), the
// run goes on without them and prints the same. The operands are copies
// that user can read.
TEST(Threads, ThreadsThatCannotStartAreDoneWithout)
{
    const std::string why = other_user_unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    const std::string longer = shared_copy(long_file(), "threads-long");
    const std::string shorter = shared_copy(short_file(), "threads-short");
    const std::string object = shared_copy(MARKER_PROGRAM, "threads-object");
    const std::string missing = shared_dir() + "/missing";
    const std::vector<std::string> operands = {longer,  shorter, object, "/dev/null", "/",
                                               shorter, missing, longer, object};
    run_spec job;
    job.args = {"-f", "-t", "x"};
    job.args.insert(job.args.end(), operands.begin(), operands.end());
    job.drop_root = true;
    // The leak checker's own thread cannot start either.
    job.extra_env = {"GLEAN_THREADS=1", "ASAN_OPTIONS=detect_leaks=0"};
    const captured one = run_glean(job);
    ASSERT_FALSE(harness_failed(one)) << one.err;
    EXPECT_NE(one.out.find(object + ": "), std::string::npos);
    EXPECT_EQ(one.status, 1) << one.err;
    job.extra_env[0] = "GLEAN_THREADS=8";
    job.process_limit = 1;
    const captured limited = run_glean(job);
    ASSERT_FALSE(harness_failed(limited)) << limited.err;
    EXPECT_EQ(limited.status, one.status);
    EXPECT_EQ(limited.err, one.err);
    EXPECT_TRUE(limited.out == one.out);
}

TEST(Threads, WriteErrorsEndTheRunAtOnce)
{
    const std::vector<std::string> args = {long_file(), long_file(), long_file(), short_file()};
    for (const char *threads : {"1", "4", "15"}) {
        SCOPED_TRACE(threads);
        captured r = run_with_threads(threads, args, output_kind::dev_full);
        EXPECT_EQ(r.err, "glean: write error: No space left on device\n");
        EXPECT_EQ(r.status, 1);

        // A reader that goes away ends the run through SIGPIPE.
        r = run_with_threads(threads, args, output_kind::first_line);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 128 + SIGPIPE);
    }
}

// `{ glean; cat; } < FILE` with the file's offset at `offset` to begin
// with: what glean prints, its status, and then the rest of the file from
// where glean left the offset.
captured glean_then_cat(const std::string &threads, const std::vector<std::string> &options,
                        const std::string &input, long offset)
{
    run_spec job;
    job.args = {"-c", "{ \"$0\" \"$@\"; echo \"status $?\"; cat; }",
                glean_program_directory() + "/glean"};
    job.args.insert(job.args.end(), options.begin(), options.end());
    job.input = input;
    job.input_offset = offset;
    job.extra_env = {"GLEAN_THREADS=" + threads};
    return run_program("/bin/sh", job);
}

// Standard input that is a regular file is scanned on many threads when it
// is long enough, and leaves its offset where the one-thread scan does: at
// the end of input, or where it stood when the scan cannot begin.
TEST(Threads, StandardInputThatIsARegularFile)
{
    const std::string long_input = read_file(long_file());
    const std::vector<std::string> inputs = {"", "some text\n", long_input, long_input + "odd"};
    const std::vector<std::vector<std::string>> option_sets = {{},
                                                               {"-f", "-t", "x"},
                                                               {"-e", "l", "-n", "3"},
                                                               {"-e", "B", "-o"},
                                                               {"-n", "99999999999999999999"}};
    for (const std::string &input : inputs) {
        for (const auto &options : option_sets) {
            for (const long offset : {0L, 7L}) {
                SCOPED_TRACE(std::to_string(input.size()) + " bytes from " +
                             std::to_string(offset) + ", options " +
                             (options.empty() ? "none" : options[0] + " " + options[1]));
                const captured one = glean_then_cat("1", options, input, offset);
                for (const char *threads : {"4", "15"}) {
                    const captured many = glean_then_cat(threads, options, input, offset);
                    EXPECT_EQ(many.status, one.status);
                    EXPECT_EQ(many.err, one.err);
                    EXPECT_TRUE(many.out == one.out) << "output differs: " << many.out.size()
                                                     << " bytes, one thread " << one.out.size();
                }
            }
        }
    }
}

// Runs `script` in a shell with glean as $0 and `args` as its operands, and
// returns what the shell wrote to standard error and its status, with the
// file that $F names as its output.
captured glean_in_shell(const std::string &threads, const std::string &script,
                        const std::vector<std::string> &args)
{
    const std::string file = scratch_path("shell-output");
    unlink(file.c_str());
    run_spec job;
    job.args = {"-c", script, glean_program_directory() + "/glean"};
    job.args.insert(job.args.end(), args.begin(), args.end());
    job.extra_env = {"GLEAN_THREADS=" + threads, "F=" + file};
    captured r = run_program("/bin/sh", job);
    r.out = read_file(file);
    return r;
}

// Output to a regular file goes out through one writer in large writes:
// what the file holds, where the descriptor is left, appending, messages on
// the same file, and a write error are all as on one thread.
TEST(Threads, OutputToARegularFile)
{
    const std::vector<std::string> scripts = {
        "\"$0\" \"$@\" > \"$F\"",
        "printf 'before\\n' > \"$F\"; \"$0\" \"$@\" >> \"$F\"",
        "\"$0\" \"$@\" > \"$F\" 2>&1",
        "{ \"$0\" \"$@\"; echo \"end $?\"; } > \"$F\"",
        "{ \"$0\" \"$@\" 2>&1; echo \"end $?\"; } > \"$F\"",
        // A file size limit makes writes past it fail with EFBIG.
        "ulimit -f 400; trap '' XFSZ; \"$0\" \"$@\" > \"$F\"",
    };
    std::vector<std::string> args = {"-f"};
    for (const std::string &operand : mixed_operands())
        args.push_back(operand);
    for (const std::string &script : scripts) {
        SCOPED_TRACE(script);
        const captured one = glean_in_shell("1", script, args);
        EXPECT_NE(one.out, "");
        for (const char *threads : {"4", "15"}) {
            const captured many = glean_in_shell(threads, script, args);
            EXPECT_EQ(many.status, one.status);
            EXPECT_EQ(many.err, one.err);
            EXPECT_TRUE(many.out == one.out)
                << "output differs: " << many.out.size() << " bytes, one thread " << one.out.size();
        }
    }
    const captured limited = glean_in_shell("8", scripts.back(), args);
    EXPECT_EQ(limited.err, "glean: write error: File too large\n");
    EXPECT_EQ(limited.status, 1);
}

// Output that goes straight out is written when its buffer fills, before
// each message and at the end of the run: a message on the same file
// follows every line of the operands before it, and the output ends before
// what the shell writes next, on any number of threads.
TEST(Threads, MessagesFollowTheOutputBeforeThemOnTheSameFile)
{
    const std::string first = scratch_path("order-first");
    const std::string second = scratch_path("order-second");
    const std::string missing = scratch_path("order-missing");
    write_file(first, std::string("\1first line\2") + std::string(70000, 'a') + "\3");
    write_file(second, "\1second line\2");
    unlink(missing.c_str());
    const std::string expected = "first line\n" + std::string(70000, 'a') + "\nglean: '" + missing +
                                 "': No such file or directory\nsecond line\nend 1\n";
    for (const char *threads : {"1", "4"}) {
        SCOPED_TRACE(threads);
        const captured r = glean_in_shell(
            threads, "{ \"$0\" \"$@\" 2>&1; echo \"end $?\"; } > \"$F\"", {first, missing, second});
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.err, "");
    }
}

// Lines as "OFFSET TEXT", by offset.
std::vector<std::pair<long long, std::string>> offset_lines(const std::string &out)
{
    std::vector<std::pair<long long, std::string>> lines;
    size_t pos = 0;
    while (pos < out.size()) {
        const size_t nl = out.find('\n', pos);
        const std::string line = out.substr(pos, nl - pos);
        const size_t space = line.find_first_not_of(' ');
        const size_t end = line.find(' ', space);
        lines.emplace_back(std::stoll(line.substr(space, end - space)), line.substr(end + 1));
        pos = nl == std::string::npos ? out.size() : nl + 1;
    }
    return lines;
}

// A file that shrinks or grows while it is scanned: every line printed is
// the whole or the beginning of a run that the file held at that offset.
TEST(Threads, FilesThatChangeSizeWhileScanned)
{
    std::mt19937_64 rng(5);
    const std::string original = generate_input(rng, 1, 24 * 1024 * 1024);
    const std::string path = scratch_path("threads-changing");
    for (const bool shrink : {true, false}) {
        SCOPED_TRACE(shrink ? "shrinking" : "growing");
        write_file(path, original);

        std::atomic<bool> done{false};
        std::thread changer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (shrink) {
                for (off_t size = static_cast<off_t>(original.size()); size > 0 && !done;
                     size -= 1024 * 1024) {
                    if (truncate(path.c_str(), size) != 0)
                        break;
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            } else {
                FILE *f = fopen(path.c_str(), "ab");
                for (int i = 0; i < 200 && !done && f != nullptr; i++)
                    fputs("appended text that was not there\n", f);
                if (f != nullptr)
                    fclose(f);
            }
        });
        const captured during = run_with_threads("8", {"-t", "d", path});
        done = true;
        changer.join();
        EXPECT_EQ(during.status, 0);
        EXPECT_EQ(during.err, "");
        // What it held: the original for a file that shrank, the original
        // and what was appended for one that grew.
        if (shrink)
            write_file(path, original);
        const captured held = run_with_threads("1", {"-t", "d", path});
        std::map<long long, std::string> runs;
        for (const auto &line : offset_lines(held.out))
            runs[line.first] = line.second;
        for (const auto &line : offset_lines(during.out)) {
            const auto run = runs.find(line.first);
            ASSERT_NE(run, runs.end()) << "a run at " << line.first << " that was not there";
            EXPECT_EQ(run->second.compare(0, line.second.size(), line.second), 0)
                << "at " << line.first;
        }
    }
}

} // namespace
