// SPDX-License-Identifier: BSD-2-Clause
// Hostile inputs and outputs: operands that are not regular files, read and
// write errors, endless inputs that must stay interruptible, runs past the
// 4 GiB mark and minimum lengths that cannot be allocated. Most rows run the
// built program end to end.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "plain_scan.h"
#include "support.h"

namespace {

const char no_memory[] = "Unable to allocate memory: Cannot allocate memory\n";

// "@" in an argument or an expected text stands for the fixture directory.
const std::string &fixture_dir()
{
    static const std::string dir = [] {
        const std::string d = scratch_path("hostile");
        mkdir(d.c_str(), 0755);
        write_file(d + "/text", "hello\nlonger line here\n");
        return d;
    }();
    return dir;
}

std::string expand(const std::string &text)
{
    return expand_at(text, fixture_dir());
}

struct operand_case {
    const char *label;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
};

const operand_case operand_cases[] = {
    {"directory with -a",
     {"-a", "@", "@/text"},
     "hello\nlonger line here\n",
     "glean: '@': Is a directory\n",
     1},
    {"/dev/null", {"/dev/null"}, "", "", 0},
    {"/dev/null with -a", {"-a", "/dev/null"}, "", "", 0},
    // Offset 0 of a process's memory is never mapped: the first read fails.
    {"read error ends the operand, the next is scanned",
     {"/proc/self/mem", "@/text"},
     "hello\nlonger line here\n",
     "glean: '/proc/self/mem': Input/output error\n",
     1},
    {"read error with -a",
     {"-a", "/proc/self/mem"},
     "",
     "glean: '/proc/self/mem': Input/output error\n",
     1},
    {"-n 9223372036854775807", {"-n", "9223372036854775807", "@/text"}, "", no_memory, 1},
    {"-n 9223372036854775806", {"-n", "9223372036854775806", "@/text"}, "", no_memory, 1},
    {"-n 4611686018427387904", {"-n", "4611686018427387904", "@/text"}, "", no_memory, 1},
    {"-n 100000000 is allocated and prints nothing", {"-n", "100000000", "@/text"}, "", "", 0},
    {"-n 100000000 on an ELF object", {"-n", "100000000", MARKER_PROGRAM}, "", "", 0},
};

TEST(HostileOperands, Table)
{
    for (const auto &c : operand_cases) {
        SCOPED_TRACE(c.label);
        run_spec job;
        job.args = expand_all_at(c.args, fixture_dir());
        const captured r = run_glean(job);
        EXPECT_EQ(hex_dump(r.out), hex_dump(expand(c.out)));
        EXPECT_EQ(r.err, expand(c.err));
        EXPECT_EQ(r.status, c.status);
    }
}

// Permissions do not bind root, so a root test runner has the program run
// as nobody, from the directory shared with other users.
TEST(HostileOperands, UnreadableFile)
{
    if (geteuid() == 0) {
        const std::string why = other_user_unavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
    }
    const std::string path = shared_dir() + "/unreadable";
    write_file(path, "secret text\n");
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    run_spec job;
    job.args = {path, "/dev/null"};
    job.drop_root = true;
    const captured r = run_glean(job);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "glean: '" + path + "': Permission denied\n");
    EXPECT_EQ(r.status, 1);
}

// A writer process opens the FIFO, writes `data` and closes it.
pid_t start_fifo_writer(const std::string &path, const std::string &data)
{
    const pid_t writer = fork();
    if (writer == 0) {
        const int fd = open(path.c_str(), O_WRONLY);
        if (fd < 0)
            _exit(1);
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = write(fd, data.data() + done, data.size() - done);
            if (n <= 0)
                _exit(1);
            done += static_cast<size_t>(n);
        }
        _exit(0);
    }
    return writer;
}

// A FIFO cannot be read at random, so it is scanned whole from its first
// byte, even when it holds an ELF object.
TEST(HostileOperands, FifoWithAWriter)
{
    const std::string path = scratch_path("fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const struct {
        std::string data;
        std::vector<std::string> args;
        std::string out;
    } rows[] = {
        {std::string("hello fifo\n\0\001more text here", 27),
         {"-t", "d", path},
         "      0 hello fifo\n     13 more text here\n"},
        {read_file(MARKER_PROGRAM), {path}, ""},
    };
    for (const auto &row : rows) {
        const pid_t writer = start_fifo_writer(path, row.data);
        ASSERT_GT(writer, 0);
        run_spec job;
        job.args = row.args;
        const captured r = run_glean(job);
        // A writer still waiting for a reader would wait for ever.
        kill(writer, SIGKILL);
        int wstatus = 0;
        waitpid(writer, &wstatus, 0);
        if (!row.out.empty()) {
            EXPECT_EQ(r.out, row.out);
        } else {
            EXPECT_NE(r.out.find("glean-marker-in-comment"), std::string::npos);
        }
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

// /proc files report a size of 0 and still have content: they are read to
// their end, with offsets from their first byte.
TEST(HostileOperands, ProcFileOfSizeZero)
{
    for (const char *option : {"-t", "-at"}) {
        SCOPED_TRACE(option);
        run_spec job;
        job.args = {option, "d", "/proc/self/maps"};
        const captured r = run_glean(job);
        EXPECT_EQ(r.out.rfind("      0 ", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("glean"), std::string::npos);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

// The process's own memory read through /proc/self/mem over an unbounded
// range from a mapping: the text that ends where the mapping ends, before an
// unmapped page, is printed, and then the read error ends the input, for the
// reference and for every block size.
TEST(HostileOperands, ReadErrorAfterData)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *mapping =
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    char *const first = static_cast<char *>(mapping);
    ASSERT_EQ(munmap(first + page, page), 0);
    const std::string text = "text up to the unmapped page";
    memcpy(first + page - text.size(), text.data(), text.size());
    memcpy(first + page - text.size() - 40, "an earlier run\001", 15);
    const auto start = static_cast<int64_t>(reinterpret_cast<uintptr_t>(first));

    for_each_scanner([&](const scanner_variant &sc) {
        SCOPED_TRACE(sc.name);
        settings = make_settings();
        ASSERT_NE(freopen("/proc/self/mem", "rb", stdin), nullptr);
        const captured r = capture_output([&] { return sc.scanner("mem", start, -start); });
        EXPECT_EQ(r.out, "an earlier run\n" + text + "\n");
        EXPECT_EQ(r.err, std::string(invocation_name()) + ": 'mem': Input/output error\n");
        EXPECT_EQ(r.status, STATUS_FAILED);
    });
    munmap(first, page);
}

// Many lines of output, more than any pipe holds.
std::string many_lines()
{
    std::string big;
    for (int i = 0; i < 100000; i++)
        big += "line " + std::to_string(i) + " of the output\n";
    return big;
}

struct output_case {
    const char *label;
    input_kind in;
    output_kind out;
    bool ignore_sigpipe;
    std::string err;
    int status;
};

const output_case output_cases[] = {
    {"reader gone, SIGPIPE ignored", input_kind::file, output_kind::first_line, true,
     "glean: write error: Broken pipe\n", 1},
    {"reader gone, default SIGPIPE ends quietly", input_kind::file, output_kind::first_line, false,
     "", 128 + SIGPIPE},
    {"endless input, reader gone, SIGPIPE ignored", input_kind::endless_pipe,
     output_kind::first_line, true, "glean: write error: Broken pipe\n", 1},
    {"endless input, reader gone", input_kind::endless_pipe, output_kind::first_line, false, "",
     128 + SIGPIPE},
    {"endless input to /dev/full", input_kind::endless_pipe, output_kind::dev_full, false,
     "glean: write error: No space left on device\n", 1},
    {"endless input to a closed output", input_kind::endless_pipe, output_kind::closed, false,
     "glean: write error: Bad file descriptor\n", 1},
};

TEST(HostileOutput, Table)
{
    for (const auto &c : output_cases) {
        SCOPED_TRACE(c.label);
        run_spec job;
        job.input = many_lines();
        job.in = c.in;
        job.out = c.out;
        job.ignore_sigpipe = c.ignore_sigpipe;
        const captured r = run_glean(job);
        if (c.out == output_kind::first_line) {
            EXPECT_EQ(r.out, "line 0 of the output\n");
        }
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
}

// Endless inputs without text: SIGINT, which glean leaves to its default
// action, ends the scan.
TEST(HostileInput, EndlessInputsAreInterruptible)
{
    const struct {
        const char *label;
        std::vector<std::string> args;
        input_kind in;
    } rows[] = {
        {"/dev/zero", {"/dev/zero"}, input_kind::null},
        {"/dev/zero with -a", {"-a", "/dev/zero"}, input_kind::null},
        {"/dev/zero in 16-bit units", {"-e", "l", "/dev/zero"}, input_kind::null},
        {"endless pipe", {}, input_kind::endless_pipe},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        run_spec job;
        job.args = row.args;
        job.in = row.in;
        job.input = std::string(65536, '\001');
        job.interrupt_after_ms = 200;
        const captured r = run_glean(job);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 128 + SIGINT);
    }
}

// A sparse file with runs on both sides of the 4 GiB mark, one crossing it,
// scanned over a range near the mark by both scanners: the offsets are
// printed whole in every radix.
TEST(HostileInput, OffsetsPast4GiB)
{
    const std::string path = scratch_path("past-4gib");
    const int64_t mark = int64_t{1} << 32;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::string text = std::string("below") + '\0' + "across" + '\0' + "above";
    ASSERT_EQ(pwrite(fd, text.data(), text.size(), mark - 12), static_cast<ssize_t>(text.size()));
    close(fd);
    const struct {
        radix r;
        const char *expected;
    } rows[] = {
        {OFFSETS_DECIMAL, "4294967284 below\n4294967290 across\n4294967297 above\n"},
        {OFFSETS_HEX, "fffffff4 below\nfffffffa across\n100000001 above\n"},
        {OFFSETS_OCTAL, "37777777764 below\n37777777772 across\n40000000001 above\n"},
    };
    for (const range_scanner scanner : {plain_scan_range, block_scan_range}) {
        for (const auto &row : rows) {
            settings = make_settings();
            settings.show_offsets = true;
            settings.offset_radix = row.r;
            ASSERT_NE(freopen(path.c_str(), "rb", stdin), nullptr);
            const captured r = capture_output([&] { return scanner("f", mark - 64, 128); });
            EXPECT_EQ(r.out, row.expected);
            EXPECT_EQ(r.status, STATUS_OK);
        }
    }
}

// Seeks past any file's size succeed on tmpfs, where a memory file lives,
// and a read there that would pass offset INT64_MAX fails with EINVAL. No
// file holds data there: such a range is empty, not a read error.
TEST(HostileInput, RangesNearTheLargestOffsetOfAMemoryFile)
{
    const int fd = memfd_create("glean-test", 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "hello world\n", 12), 12);
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int64_t ranges[][2] = {
        {INT64_MAX - 1, 68}, // found by the range fuzz target
        {INT64_MAX - 100, 50}, {INT64_MAX - 4100, 100},           {INT64_MAX - 70000, 1000},
        {INT64_MAX, 1},        {INT64_MAX - 3, -(INT64_MAX - 3)}, // unbounded
    };
    for_each_scanner([&](const scanner_variant &sc) {
        for (const auto &range : ranges) {
            SCOPED_TRACE(std::string(sc.name) + ", range " + std::to_string(range[0]) + "+" +
                         std::to_string(range[1]));
            settings = make_settings();
            ASSERT_NE(freopen(path.c_str(), "rb", stdin), nullptr);
            const captured r = capture_output([&] { return sc.scanner("f", range[0], range[1]); });
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, STATUS_OK);
        }
    });
    close(fd);
}

// The fuzz targets, built here with the replay main, over the seed corpus
// that fuzz/make-seeds generates: they stay built, and working, in every
// configuration.
TEST(FuzzTargets, ReplayTheGeneratedSeeds)
{
    const std::string seeds = scratch_path("seeds");
    run_spec job;
    job.args = {seeds};
    captured r = run_program(MAKE_SEEDS, job);
    ASSERT_EQ(r.status, 0) << r.err;
    const struct {
        const char *target;
        const char *corpus;
    } rows[] = {
        {SCAN_RANGE_FUZZ, "scan_range"}, {OPERAND_FUZZ, "operand"}, {PARALLEL_FUZZ, "parallel"}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.corpus);
        job.args = {seeds + "/" + row.corpus};
        r = run_program(row.target, job);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.err.find(": replayed "), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(": replayed 0 inputs"), std::string::npos) << r.err;
    }
}

} // namespace
