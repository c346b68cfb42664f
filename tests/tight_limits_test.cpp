// SPDX-License-Identifier: BSD-2-Clause
// The built program under tight limits: wherever the one-thread run prints
// what an unlimited run prints, every number of threads prints the same
// bytes on both streams and exits with the same status, under descriptor
// limits, address space limits and a cgroup's memory limit.
#include <gtest/gtest.h>

#include <atomic>
#include <elf.h>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "run_limits.h"
#include "support.h"

namespace {

// The limits are the program's own: valgrind or an emulator would share
// them. A build for valgrind is this machine's, and its program runs
// without GLEAN_RUN_WRAPPER; an emulated one is left alone, even where the
// kernel would hand it to the emulator itself.
bool runs_alone()
{
    static const bool alone = [] {
        const char *wrapper = getenv("GLEAN_RUN_WRAPPER");
        if (wrapper != nullptr && strncmp(wrapper, "valgrind", 8) != 0)
            return false;
        run_spec job;
        job.args = {"--version"};
        job.unwrapped = true;
        return run_glean(job).status == 0;
    }();
    return alone;
}

// A sanitizer's memory is not the program's own to count: its shadow and
// the rest it maps fill the address space, and a cgroup is charged for them
// too, the page tables of the shadow being given back only a while after
// the run is reaped, so that a run that follows another near the one-thread
// run's peak is killed whatever its threads. The unsanitized builds
// (static-test, valgrind) run these tests.
bool memory_is_the_programs()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return false;
#else
    return runs_alone();
#endif
#else
    return runs_alone();
#endif
}

const char sanitized[] =
    "a sanitizer maps memory of its own, or the program needs GLEAN_RUN_WRAPPER";

// Mostly zeros, with a run of text every few KiB: quick to scan and to
// compare, however many runs the tests make.
std::string sparse_text(std::mt19937_64 &rng, size_t size)
{
    std::string bytes(size, '\0');
    for (size_t at = rng() % 4096; at + 64 < size; at += 1024 + rng() % 4096) {
        const size_t length = 3 + rng() % 40;
        for (size_t i = 0; i < length; i++)
            bytes[at + i] = static_cast<char>('a' + rng() % 26);
    }
    return bytes;
}

// The part size is 512 KiB and threads start once 4 MiB of operands have
// been met, so each list is several MiB: enough to start the threads and,
// for the long files, to be cut into parts.
std::vector<std::string> make_files(const std::string &prefix, int count, size_t size)
{
    std::vector<std::string> paths;
    std::mt19937_64 rng(static_cast<uint64_t>(count) * 7919 + size);
    for (int i = 0; i < count; i++) {
        std::string bytes = sparse_text(rng, size);
        for (int line = 0; line < 20; line++)
            bytes += prefix + " file " + std::to_string(i) + " line " + std::to_string(line) + "\n";
        paths.push_back(scratch_path(prefix + "-" + std::to_string(i)));
        write_file(paths.back(), bytes);
    }
    return paths;
}

const std::vector<std::string> &small_files()
{
    static const std::vector<std::string> paths = make_files("limits-small", 256, 24 * 1024);
    return paths;
}

const std::vector<std::string> &long_files()
{
    static const std::vector<std::string> paths = make_files("limits-long", 10, 1200 * 1024);
    return paths;
}

// An object of 5 MiB whose loaded sections are long enough to cut, with a
// section that is not loaded between them.
const std::vector<std::string> &large_object()
{
    static const std::vector<std::string> paths = [] {
        std::mt19937_64 rng(21);
        const size_t section = 1280 * 1024;
        const std::string body = sparse_text(rng, 4 * section);
        std::vector<elf_section_spec> sections;
        for (uint64_t i = 0; i < 4; i++)
            sections.push_back({64 + i * section, section, SHT_PROGBITS, i == 2 ? 0u : SHF_ALLOC});
        const std::string path = scratch_path("limits-object");
        write_file(path, make_elf_object(body, sections));
        return std::vector<std::string>{path};
    }();
    return paths;
}

std::string fifo_path(int i)
{
    return scratch_path("limits-fifo-" + std::to_string(i));
}

const std::string fifo_text = "text through a FIFO\n";

// Short and long files, FIFOs, missing paths and a directory.
const std::vector<std::string> &mixed_operands()
{
    static const std::vector<std::string> paths = [] {
        std::vector<std::string> mix;
        const std::vector<std::string> &small = small_files();
        const std::vector<std::string> &longer = long_files();
        for (size_t i = 0; i < 8; i++) {
            mix.push_back(longer[i]);
            mix.insert(mix.end(), small.begin() + static_cast<long>(i * 8),
                       small.begin() + static_cast<long>(i * 8 + 8));
            if (i % 3 == 0) {
                const int n = static_cast<int>(i / 3);
                mkfifo(fifo_path(n).c_str(), 0600);
                mix.push_back(fifo_path(n));
            }
            if (i % 3 == 1)
                mix.push_back(scratch_path("limits-missing-" + std::to_string(i)));
            if (i == 5)
                mix.push_back(scratch_dir());
        }
        return mix;
    }();
    return paths;
}

struct operand_list {
    const char *name;
    const std::vector<std::string> &(*paths)();
};

const operand_list operand_lists[] = {{"small files", small_files},
                                      {"long files", long_files},
                                      {"a large object", large_object},
                                      {"a mix with FIFOs and missing paths", mixed_operands}};

const char *const thread_counts[] = {"3", "16", ""};

// Writes fifo_text into each FIFO the operands name, once each, while the
// program runs: a writer gives up when the run is over without it.
captured run_feeding_fifos(const std::vector<std::string> &operands, const run_spec &base)
{
    std::atomic<bool> over{false};
    std::vector<std::thread> writers;
    for (const std::string &path : operands) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode))
            continue;
        writers.emplace_back([&over, path] {
            int fd = -1;
            while (fd < 0 && !over) {
                fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd < 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (fd < 0)
                return;
            fcntl(fd, F_SETFL, 0);
            if (write(fd, fifo_text.data(), fifo_text.size()) < 0)
                perror("FIFO writer");
            close(fd);
        });
    }
    run_spec job = base;
    job.args = {"-f"};
    job.args.insert(job.args.end(), operands.begin(), operands.end());
    const captured result = run_glean(job);
    over = true;
    for (std::thread &w : writers)
        w.join();
    return result;
}

captured run_limited(const std::vector<std::string> &operands, const char *threads,
                     const std::function<void(run_spec &)> &limit)
{
    run_spec job;
    job.unwrapped = true;
    if (*threads != '\0')
        job.extra_env = {std::string("GLEAN_THREADS=") + threads};
    limit(job);
    return run_feeding_fifos(operands, job);
}

bool same(const captured &a, const captured &b)
{
    return a.status == b.status && a.err == b.err && a.out == b.out;
}

void expect_same(const captured &expected, const captured &actual)
{
    EXPECT_EQ(actual.status, expected.status);
    EXPECT_EQ(actual.err.substr(0, 2000), expected.err.substr(0, 2000));
    EXPECT_TRUE(actual.out == expected.out)
        << "output differs: " << actual.out.size() << " bytes, one thread " << expected.out.size();
}

// Every thread count under `limit`, held to the one-thread run under the
// same limit. False when the one-thread run itself does not print what an
// unlimited run prints, which makes the row no case.
bool check_row(const std::vector<std::string> &operands, const captured &unlimited,
               const std::function<void(run_spec &)> &limit)
{
    const captured one = run_limited(operands, "1", limit);
    EXPECT_FALSE(harness_failed(one)) << one.err;
    if (!same(one, unlimited))
        return false;
    for (const char *threads : thread_counts) {
        SCOPED_TRACE(std::string("GLEAN_THREADS=") + threads);
        captured run = run_limited(operands, threads, limit);
        // Near a cgroup's limit the kernel may kill any run, one thread's
        // too, when a busy machine reclaims the page cache it charges there
        // less promptly, or has yet to give back the page tables of the run
        // before: a killed run is tried twice more, a little later, before
        // it counts. A run that needs more memory than one thread's is
        // killed each time.
        for (int again = 0; again < 2 && run.status == 128 + SIGKILL; again++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            run = run_limited(operands, threads, limit);
        }
        expect_same(one, run);
    }
    return true;
}

captured unlimited_run(const std::vector<std::string> &operands)
{
    const captured r = run_limited(operands, "1", [](run_spec &) {});
    EXPECT_FALSE(harness_failed(r)) << r.err;
    return r;
}

// Every limit from 4 descriptors (the standard streams and one more, as
// the one-thread run needs) to 64, more finely where few are left.
TEST(TightLimits, DescriptorsShortChangeNothing)
{
    if (!runs_alone())
        GTEST_SKIP() << "the program cannot run here without GLEAN_RUN_WRAPPER";
    const long limits[] = {4, 5, 6, 8, 12, 16, 24, 32, 64};
    for (const operand_list &list : operand_lists) {
        SCOPED_TRACE(list.name);
        const captured unlimited = unlimited_run(list.paths());
        int cases = 0;
        for (const long limit : limits) {
            SCOPED_TRACE("RLIMIT_NOFILE " + std::to_string(limit));
            cases += check_row(list.paths(), unlimited,
                               [limit](run_spec &job) { job.descriptor_limit = limit; });
        }
        // With the standard streams alone open, the one-thread run needs
        // one descriptor more: every row is a case.
        EXPECT_EQ(cases, static_cast<int>(std::size(limits)));
    }
}

const long mib = 1024 * 1024;

// The smallest address space, to a quarter of a MiB, in which the
// one-thread run prints what an unlimited run prints.
long smallest_address_space(const std::vector<std::string> &operands, const captured &unlimited)
{
    long fails = 0;
    long passes = 64 * mib;
    while (passes - fails > mib / 4) {
        const long middle = (fails + passes) / 2;
        const captured one = run_limited(
            operands, "1", [middle](run_spec &job) { job.address_space_limit = middle; });
        (same(one, unlimited) ? passes : fails) = middle;
    }
    return passes;
}

// The failures that threads used to bring came only where the threads
// started and their buffers did not fit, a window narrower than 2 MiB: the
// steps are finer than that.
const long address_space_step = mib;

// From the smallest address space the one-thread run passes in, up to
// 64 MiB.
TEST(TightLimits, AddressSpaceShortChangesNothing)
{
    if (!memory_is_the_programs())
        GTEST_SKIP() << sanitized;
    for (const operand_list &list : operand_lists) {
        SCOPED_TRACE(list.name);
        const captured unlimited = unlimited_run(list.paths());
        const long smallest = smallest_address_space(list.paths(), unlimited);
        ASSERT_LT(smallest, 64 * mib) << "the one-thread run needs more than 64 MiB";
        int cases = 0;
        for (long limit = smallest; limit <= 64 * mib; limit += address_space_step) {
            SCOPED_TRACE("RLIMIT_AS " + std::to_string(limit));
            if (check_row(list.paths(), unlimited,
                          [limit](run_spec &job) { job.address_space_limit = limit; }))
                cases++;
        }
        EXPECT_GT(cases, 0);
    }
}

// Where the tests make memory cgroups of their own, beneath the one they
// run in: cgroup v2 where its memory controller can be had, else v1's.
struct cgroup_place {
    std::string parent;
    const char *limit_file;
    const char *peak_file;
    const char *no_limit_text;
};

// A new cgroup there, or an empty string.
std::string make_cgroup(const cgroup_place &place, const std::string &name)
{
    const std::string dir =
        place.parent + "/glean-test-" + std::to_string(static_cast<long>(getpid())) + "-" + name;
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        return "";
    if (access((dir + "/" + place.limit_file).c_str(), W_OK) != 0 ||
        access((dir + "/" + place.peak_file).c_str(), R_OK) != 0) {
        rmdir(dir.c_str());
        return "";
    }
    return dir;
}

bool find_cgroup_place(cgroup_place &place)
{
    const std::string text = read_file("/proc/self/cgroup");
    char path[4096];
    std::vector<cgroup_place> places;
    if (cgroup_path(text.c_str(), nullptr, path, sizeof path)) {
        for (const char *mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"})
            places.push_back({mount + std::string(path), "memory.max", "memory.peak", "max\n"});
    }
    if (cgroup_path(text.c_str(), "memory", path, sizeof path))
        places.push_back({"/sys/fs/cgroup/memory" + std::string(path), "memory.limit_in_bytes",
                          "memory.max_usage_in_bytes", "-1\n"});
    for (const cgroup_place &p : places) {
        const std::string dir = make_cgroup(p, "probe");
        if (!dir.empty()) {
            rmdir(dir.c_str());
            place = p;
            return true;
        }
    }
    return false;
}

// With the memory limit just above the one-thread run's peak, the threads
// must fit in what is left or not start.
TEST(TightLimits, CgroupMemoryShortChangesNothing)
{
    if (!memory_is_the_programs())
        GTEST_SKIP() << sanitized;
    cgroup_place place;
    if (!find_cgroup_place(place))
        GTEST_SKIP() << "no memory cgroup can be made here (tried cgroup v2 memory.max and v1 "
                        "memory.limit_in_bytes beneath this process's cgroup)";
    int round = 0;
    for (const operand_list &list : operand_lists) {
        SCOPED_TRACE(list.name);
        const captured unlimited = unlimited_run(list.paths());
        // A new cgroup has no peak yet: the one-thread run's is its own.
        const std::string measured = make_cgroup(place, std::to_string(round++));
        ASSERT_FALSE(measured.empty());
        const captured one =
            run_limited(list.paths(), "1", [&](run_spec &job) { job.cgroup = measured; });
        ASSERT_TRUE(same(one, unlimited));
        // The kernel charges the cgroup for more than the process's own
        // pages (page tables, the page cache it reads through), and a
        // busy machine reclaims less of it in time: where the one-thread
        // run itself is killed at the first limit, that limit is no case,
        // and the next MiB up is tried.
        const long peak = std::stol(read_file(measured + "/" + place.peak_file));
        bool found = false;
        for (long extra = mib; !found && extra <= 4 * mib; extra += mib) {
            const long limit = peak + extra;
            write_file(measured + "/" + place.limit_file, std::to_string(limit) + "\n");
            SCOPED_TRACE(std::string(place.limit_file) + " " + std::to_string(limit));
            found =
                check_row(list.paths(), unlimited, [&](run_spec &job) { job.cgroup = measured; });
        }
        EXPECT_TRUE(found) << "the one-thread run fails in the cgroup up to 4 MiB above its peak";
        rmdir(measured.c_str());
    }
}

} // namespace
