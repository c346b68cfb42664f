// SPDX-License-Identifier: BSD-2-Clause
// The progress line: its text, and the built program on a pseudo-terminal,
// where the line is drawn, erased before each message and at exit, and
// leaves the output and the messages as they are without it.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "progress.h"
#include "support.h"

namespace {

TEST(ProgressLine, Text)
{
    const int64_t second = 1000000000;
    const uint64_t mib = 1024 * 1024;
    struct row {
        progress_figures figures;
        size_t columns;
        const char *line;
    };
    const row rows[] = {
        {{0, 0, second, 0, 0}, 80, "0 B, 0 B/s"},
        {{1023, 0, second, 0, 0}, 80, "1023 B, 1023 B/s"},
        {{1024 * 1023 + 600, 0, 2 * second, 0, 0}, 80, "1.0 MiB, 512 KiB/s"},
        {{150 * mib, 0, 3 * second, 2, 7}, 80, "150 MiB, 50.0 MiB/s, file 2 of 7"},
        {{3 * mib, 0, second, 1, 1}, 80, "3.0 MiB, 3.0 MiB/s"},
        // With a total: the share done and the time left.
        {{30 * mib, 100 * mib, 3 * second, 0, 0},
         80,
         "30.0 MiB of 100 MiB (30%), 10.0 MiB/s, 0:07 left"},
        {{10 * mib, 50000 * mib, second, 3, 12},
         80,
         "10.0 MiB of 48.8 GiB (0%), 10.0 MiB/s, 1:23:19 left, file 3 of 12"},
        // A scan that reads past the total stops at it.
        {{120 * mib, 100 * mib, 2 * second, 0, 0},
         80,
         "100 MiB of 100 MiB (100%), 50.0 MiB/s, 0:00 left"},
        {{1ULL << 62, 1ULL << 63, second, 0, 0},
         80,
         "4.0 EiB of 8.0 EiB (50%), 4.0 EiB/s, 0:01 left"},
        // Narrow terminals: the operand goes first, then the rate, then the
        // time left; what is left is cut.
        {{30 * mib, 100 * mib, 3 * second, 2, 7},
         61,
         "30.0 MiB of 100 MiB (30%), 10.0 MiB/s, 0:07 left"},
        {{30 * mib, 100 * mib, 3 * second, 2, 7}, 48, "30.0 MiB of 100 MiB (30%), 0:07 left"},
        {{30 * mib, 100 * mib, 3 * second, 2, 7}, 30, "30.0 MiB of 100 MiB (30%)"},
        {{30 * mib, 100 * mib, 3 * second, 2, 7}, 11, "30.0 MiB o"},
        {{30 * mib, 0, 3 * second, 2, 7}, 1, ""},
        {{30 * mib, 0, 3 * second, 2, 7}, 0, ""},
    };
    for (const row &r : rows) {
        char line[progress_line_max + 1];
        const size_t length = format_progress(r.figures, r.columns, line);
        EXPECT_EQ(std::string(line, length), r.line) << r.columns << " columns";
        EXPECT_EQ(strlen(line), length);
    }
    // However wide the terminal, the line is no longer than the limit.
    char line[progress_line_max + 1];
    const progress_figures wide = {UINT64_MAX, 0, 1, INT32_MAX, INT32_MAX};
    EXPECT_LE(format_progress(wide, 10000, line), progress_line_max);
}

// Writes `data` into the FIFO `path` once the program opens it, in `chunks`
// pieces `pause_ms` apart: a slow input that needs no big file.
void feed_fifo(const std::string &path, const std::string &data, int chunks, int pause_ms)
{
    int fd = -1;
    for (int tries = 0; tries < 3000 && fd < 0; tries++) {
        fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            usleep(10000);
    }
    if (fd < 0)
        return;
    fcntl(fd, F_SETFL, 0);
    const size_t piece = data.size() / static_cast<size_t>(chunks) + 1;
    for (size_t done = 0; done < data.size(); done += piece) {
        const std::string part = data.substr(done, piece);
        if (write(fd, part.data(), part.size()) != static_cast<ssize_t>(part.size()))
            break;
        usleep(static_cast<useconds_t>(pause_ms) * 1000);
    }
    close(fd);
}

// A regular file long enough that threads start, a FIFO, a missing file,
// and a second FIFO, so that the line is drawn before the message and after.
struct progress_inputs {
    std::string big;
    std::string fifo;
    std::string missing;
    std::string second_fifo;
    std::string fifo_data;
};

const progress_inputs &inputs()
{
    static const progress_inputs made = [] {
        progress_inputs in;
        std::mt19937_64 rng(20);
        in.big = scratch_path("progress-big");
        write_file(in.big, generate_input(rng, 1, 5 * 1024 * 1024));
        in.fifo = scratch_path("progress-fifo");
        in.second_fifo = scratch_path("progress-second-fifo");
        if (mkfifo(in.fifo.c_str(), 0600) != 0 || mkfifo(in.second_fifo.c_str(), 0600) != 0)
            throw std::runtime_error("mkfifo failed");
        in.missing = scratch_path("progress-missing");
        for (int i = 0; i < 15; i++)
            in.fifo_data += "text line " + std::to_string(i) + "\n" + generate_input(rng, 1, 20000);
        return in;
    }();
    return made;
}

// The program over the inputs, each FIFO fed over 1.5 s, or at once.
captured run_fed(run_spec job, bool slowly)
{
    const progress_inputs &in = inputs();
    job.args.insert(job.args.end(), {in.big, in.fifo, in.missing, in.second_fifo});
    std::thread feeder([&] {
        // A reader that is gone makes a write fail, not end the tests.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        for (const std::string &fifo : {in.fifo, in.second_fifo})
            feed_fifo(fifo, in.fifo_data, 15, slowly ? 100 : 0);
    });
    const captured result = run_glean(job);
    feeder.join();
    return result;
}

// What was written to the terminal, with every drawing of the line ("\r",
// its text, erase to the end of the line) and every erasure ("\r", erase)
// taken out; their texts go to `lines`.
std::string without_progress(const std::string &terminal, std::vector<std::string> &lines)
{
    std::string kept;
    size_t pos = 0;
    while (pos < terminal.size()) {
        const size_t end = terminal.find("\033[K", pos);
        const size_t start = terminal.rfind('\r', end);
        if (end == std::string::npos || start == std::string::npos || start < pos ||
            terminal.find('\n', start) < end) {
            kept += terminal.substr(pos);
            break;
        }
        kept += terminal.substr(pos, start - pos);
        lines.push_back(terminal.substr(start + 1, end - start - 1));
        pos = end + 3;
    }
    return kept;
}

std::string missing_message()
{
    return "glean: '" + inputs().missing + "': No such file or directory\n";
}

TEST(Progress, DrawnOnATerminalAndErasedBeforeMessagesAndAtExit)
{
    const std::string no_terminal = pseudo_terminal_unavailable();
    if (!no_terminal.empty())
        GTEST_SKIP() << no_terminal;
    struct row {
        const char *threads;
        unsigned short columns;
    };
    for (const row &r : {row{"1", 0}, row{"4", 0}, row{"4", 24}}) {
        SCOPED_TRACE(std::string("GLEAN_THREADS=") + r.threads + ", " + std::to_string(r.columns) +
                     " columns");
        run_spec job;
        job.args = {"-f", "-t", "x"};
        job.extra_env = {std::string("GLEAN_THREADS=") + r.threads, "GLEAN_PROGRESS=1"};
        const captured plain = run_fed(job, false);
        EXPECT_EQ(plain.err, missing_message());
        EXPECT_EQ(plain.status, 1);

        job.err = error_kind::terminal;
        job.terminal_columns = r.columns;
        const captured shown = run_fed(job, true);
        EXPECT_EQ(shown.status, plain.status);
        EXPECT_TRUE(shown.out == plain.out) << "output differs: " << shown.out.size()
                                            << " bytes, without a terminal " << plain.out.size();
        std::vector<std::string> lines;
        EXPECT_EQ(without_progress(shown.err, lines), plain.err) << hex_dump(shown.err);
        // The message starts on a line the progress line was erased from.
        EXPECT_NE(shown.err.find("\r\033[K" + missing_message()), std::string::npos)
            << hex_dump(shown.err);
        ASSERT_GE(shown.err.size(), 4U);
        EXPECT_EQ(shown.err.substr(shown.err.size() - 4), "\r\033[K") << hex_dump(shown.err);

        size_t drawn = 0;
        bool named_fifo = false;
        for (const std::string &line : lines) {
            if (line.empty())
                continue;
            drawn++;
            EXPECT_LT(line.size(), r.columns != 0 ? r.columns : 80U) << line;
            EXPECT_NE(line.find("B/s"), std::string::npos) << line;
            // A FIFO has no size, so there is no total.
            EXPECT_EQ(line.find('%'), std::string::npos) << line;
            named_fifo = named_fifo || line.find("file 2 of 4") != std::string::npos ||
                         line.find("file 4 of 4") != std::string::npos;
        }
        EXPECT_GE(drawn, 2U) << hex_dump(shown.err);
        EXPECT_EQ(named_fifo, r.columns == 0) << hex_dump(shown.err);
    }
}

// Output on the same terminal, or GLEAN_PROGRESS=0: nothing but what is
// written without a terminal.
TEST(Progress, NothingAddedWhenOutputSharesTheTerminalOrWhenTurnedOff)
{
    const std::string no_terminal = pseudo_terminal_unavailable();
    if (!no_terminal.empty())
        GTEST_SKIP() << no_terminal;
    run_spec job;
    job.args = {"-f"};
    job.extra_env = {"GLEAN_THREADS=4", "GLEAN_PROGRESS=1"};
    const captured plain = run_fed(job, false);
    // The message comes before the output of the second FIFO.
    const size_t second = plain.out.find(inputs().second_fifo + ": ");
    ASSERT_NE(second, std::string::npos);

    job.err = error_kind::terminal;
    job.out = output_kind::terminal;
    const captured shared = run_fed(job, true);
    EXPECT_EQ(shared.status, plain.status);
    EXPECT_TRUE(shared.err ==
                plain.out.substr(0, second) + missing_message() + plain.out.substr(second))
        << hex_dump(shared.err.substr(0, 200));

    job.out = output_kind::capture;
    job.extra_env[1] = "GLEAN_PROGRESS=0";
    const captured off = run_fed(job, true);
    EXPECT_EQ(off.status, plain.status);
    EXPECT_TRUE(off.out == plain.out);
    EXPECT_EQ(off.err, plain.err);
}

// The share drawn on a line, as "(N%)", or -1.
int drawn_share(const std::string &line)
{
    const size_t close = line.find("%)");
    const size_t open = line.rfind('(', close);
    if (close == std::string::npos || open == std::string::npos)
        return -1;
    return atoi(line.substr(open + 1, close - open - 1).c_str());
}

// The greatest share drawn while the output waits for a late reader, on
// many threads, which draw the line as they wait: -1 when none was drawn.
int greatest_share_drawn(const std::string &operand, const std::string &expected_out)
{
    run_spec job;
    job.args = {operand};
    job.extra_env = {"GLEAN_THREADS=4", "GLEAN_PROGRESS=1"};
    job.err = error_kind::terminal;
    job.out = output_kind::late;
    const captured shown = run_glean(job);
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_TRUE(shown.out == expected_out) << shown.out.size() << " bytes";
    std::vector<std::string> lines;
    EXPECT_EQ(without_progress(shown.err, lines), "") << hex_dump(shown.err);
    int greatest = -1;
    for (const std::string &line : lines)
        greatest = std::max(greatest, drawn_share(line));
    return greatest;
}

// Numbered lines of text, each a run of its own, of at least `size` bytes.
std::string lines_of_text(size_t size)
{
    std::string text;
    for (int i = 0; text.size() < size; i++)
        text += "line " + std::to_string(i) + " of the text\n";
    return text;
}

// A block device has a total, its size, as a regular file has.
TEST(Progress, TotalOfADevice)
{
    const std::string no_terminal = pseudo_terminal_unavailable();
    if (!no_terminal.empty())
        GTEST_SKIP() << no_terminal;
    const std::string text = lines_of_text(3 * 1024 * 1024);
    const std::string image = scratch_path("progress-image");
    write_file(image, text + std::string(4096 - text.size() % 4096, '\n'));
    loop_device device;
    const std::string why = attach_loop_device(image, device);
    if (!why.empty())
        GTEST_SKIP() << why;
    EXPECT_GE(greatest_share_drawn(device.path, text), 0);
}

// The holes of a sparse file, which are not read, count as read.
TEST(Progress, HolesCountAsRead)
{
    const std::string no_terminal = pseudo_terminal_unavailable();
    if (!no_terminal.empty())
        GTEST_SKIP() << no_terminal;
    const std::string text = lines_of_text(3 * 1024 * 1024);
    const std::string sparse = scratch_path("progress-sparse");
    const std::string no_holes =
        write_sparse_file(sparse, std::string(64 * 1024 * 1024, '\0') + text, 64 * 1024, false);
    if (!no_holes.empty())
        GTEST_SKIP() << no_holes;
    // The hole comes first, and is passed before the output waits.
    EXPECT_GE(greatest_share_drawn(sparse, text), 90);
}

} // namespace
