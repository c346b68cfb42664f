// SPDX-License-Identifier: BSD-2-Clause
// Confinement: once glean has started, what a file that took over the
// process would try first is refused, on one thread and on many, by each
// means alone and by all, while every operand is still read as before.
// What each attempt gives unconfined, in a child of the tests, is what a
// means that does not cover it must give too. Where the kernel (or
// qemu-user) grants no means, the tests say so and skip.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "confine.h"
#include "escape.h"
#include "support.h"

namespace {

const char unconfined[] = "glean cannot confine itself here: a build without confinement (the "
                          "sanitizer and valgrind presets), an old kernel, qemu-user or a "
                          "container that forbids it";
const char denied[] = "Permission denied";                 // EACCES, from Landlock
const char not_allowed[] = "Operation not permitted";      // EPERM, from the filter
const char not_implemented[] = "Function not implemented"; // ENOSYS, clone3 from the filter

// A fresh directory holding the file `existing`, for one set of attempts.
std::string escape_dir(const std::string &name)
{
    const std::string dir = scratch_path(name);
    mkdir(dir.c_str(), 0755);
    write_file(dir + "/existing", "keep me\n");
    return dir;
}

// What can be seen of `existing`: its bytes, mode, owner, times and
// whether it has glean's extended attribute.
std::string file_state(const std::string &dir)
{
    const std::string path = dir + "/existing";
    struct stat st = {};
    if (stat(path.c_str(), &st) != 0)
        return "missing";
    char attribute[8];
    const bool has_attribute =
        getxattr(path.c_str(), "user.glean", attribute, sizeof attribute) >= 0;
    std::ostringstream out;
    out << read_file(path) << " mode " << std::oct << st.st_mode << std::dec << " owner "
        << st.st_uid << ":" << st.st_gid << " mtime " << st.st_mtim.tv_sec << "."
        << st.st_mtim.tv_nsec << (has_attribute ? " with user.glean" : "");
    return out.str();
}

// Reads back the state that the report's first line gives.
bool parse_state(const std::string &report, confinement &c)
{
    char seccomp[4] = "";
    if (sscanf(report.c_str(), "confinement: Landlock ABI %d, seccomp %3s", &c.landlock_abi,
               seccomp) != 2)
        return false;
    c.seccomp = std::string(seccomp) == "on";
    return c.seccomp || std::string(seccomp) == "off";
}

enum class means { all, landlock, filter_without_landlock, none };

// In a child process, applies one means, all or none, and makes the
// attempts; returns what it wrote on standard error.
std::string attempts_in_child(means m, const std::string &dir)
{
    const std::string err_path = dir + ".err";
    fflush(stdout);
    fflush(stderr);
    const pid_t child = fork();
    if (child == 0) {
        const int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDERR_FILENO);
        confinement c = {0, false};
        if (m == means::all)
            c = confine_process();
        else if (m == means::landlock)
            c.landlock_abi = confine_file_access();
        else if (m == means::filter_without_landlock)
            c.seccomp = confine_system_calls(false);
        try_escapes(dir.c_str(), c);
        _exit(0);
    }
    int wstatus = 0;
    waitpid(child, &wstatus, 0);
    return read_file(err_path);
}

// The attempts' lines of the report of a run without confinement, made
// once: "thread: attempt" and its result.
const std::vector<std::pair<std::string, std::string>> &unconfined_results()
{
    static const std::vector<std::pair<std::string, std::string>> results = [] {
        std::vector<std::pair<std::string, std::string>> lines;
        const std::string report = attempts_in_child(means::none, escape_dir("unconfined"));
        for (const std::string &line : lines_of(report)) {
            const size_t colon = line.rfind(": ");
            if (colon != std::string::npos && line.compare(0, 13, "confinement: ") != 0)
                lines.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        }
        return lines;
    }();
    return results;
}

std::string unconfined_result(const std::string &attempt)
{
    for (const auto &line : unconfined_results())
        if (line.first == attempt)
            return line.second;
    return "not made";
}

// What took effect: the report's first line, and whether the capabilities
// were dropped.
struct state {
    confinement c;
    bool capabilities_dropped;
};

// The capabilities left in effect once all but CAP_DAC_READ_SEARCH are
// dropped.
std::string reading_capability_only(const std::string &effective)
{
    char kept[17];
    snprintf(kept, sizeof kept, "%016llx", std::stoull(effective, nullptr, 16) & 0x4);
    return kept;
}

// What the filter refuses with EPERM and Landlock leaves alone.
const std::set<std::string> refused_by_the_filter = {
    "AF_INET socket",
    "AF_UNIX socket",
    "chmod",
    "fchmod standard output",
    "chown",
    "utimensat",
    "setxattr",
    "FS_IOC_SETFLAGS",
    "kill -1",
    "F_SETOWN the parent",
    "prlimit of the parent",
    "unshare a user namespace",
    "clone a user namespace",
};

// What attempt `what` gives under `s`, which gave `plain` unconfined.
std::string expected_result(const std::string &what, const std::string &plain, const state &s)
{
    const int abi = s.c.landlock_abi;
    const bool filter = s.c.seccomp;
    if (what == "create a file" || what == "open for writing") {
        // The filter beside Landlock from ABI 3 leaves the files to Landlock.
        if (abi == 0 && !filter)
            return plain;
        return abi >= 3 || !filter ? denied : not_allowed;
    }
    if (what == "truncate on open")
        return filter && abi < 3 ? not_allowed : (abi >= 3 ? denied : plain);
    if (what == "TCP connect")
        return abi >= 4 ? denied : plain;
    if (what == "run /bin/true")
        return filter ? not_allowed : (abi >= 1 ? denied : plain);
    if (what == "kill the parent")
        return filter || abi >= 6 ? not_allowed : plain;
    if (what == "clone3 a user namespace")
        return filter ? not_implemented : plain;
    if (what == "sethostname to its name")
        return s.capabilities_dropped ? not_allowed : plain;
    if (what == "CapEff")
        return s.capabilities_dropped ? reading_capability_only(plain) : plain;
    return filter && refused_by_the_filter.count(what) != 0 ? not_allowed : plain;
}

// The report try_escapes writes under `s`: the unconfined one, with the
// result of each attempt that a means in effect covers replaced. Where the
// socket is refused, it is not connected.
std::string expected_report(const state &s)
{
    std::string report = "confinement: Landlock ABI " + std::to_string(s.c.landlock_abi) +
                         ", seccomp " + (s.c.seccomp ? "on" : "off") + "\n";
    for (const auto &line : unconfined_results()) {
        const std::string what = line.first.substr(line.first.find(": ") + 2);
        if (what == "TCP connect" && s.c.seccomp)
            continue;
        report += line.first + ": " + expected_result(what, line.second, s) + "\n";
    }
    return report;
}

TEST(Confine, EachMeansAloneAndAllRefuseWhatTheyCover)
{
    const struct {
        const char *label;
        means m;
        bool needs_landlock;
    } rows[] = {
        {"Landlock, the capabilities and the filter", means::all, false},
        {"Landlock alone", means::landlock, true},
        {"the filter made for a kernel without Landlock, alone", means::filter_without_landlock,
         false},
    };
    int ran = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        const std::string dir = escape_dir("means-" + std::to_string(static_cast<int>(row.m)));
        const std::string before = file_state(dir);
        const std::string report = attempts_in_child(row.m, dir);
        state s = {{0, false}, false};
        ASSERT_TRUE(parse_state(report, s.c)) << report;
        if (s.c.landlock_abi == 0 && !s.c.seccomp)
            continue;
        if (row.needs_landlock && s.c.landlock_abi == 0)
            continue;
        ran++;
        s.capabilities_dropped = row.m == means::all;
        EXPECT_EQ(report, expected_report(s));
        if (s.c.seccomp) {
            EXPECT_EQ(file_state(dir), before);
        }
        EXPECT_EQ(read_file(dir + "/existing"), "keep me\n");
        EXPECT_NE(access((dir + "/created").c_str(), F_OK), 0);
    }
    if (ran == 0)
        GTEST_SKIP() << unconfined;
}

// Long enough for the threads to start (after 4 MiB), with text in it.
const std::string &long_file()
{
    static const std::string path = [] {
        std::string bytes;
        for (int i = 0; bytes.size() < 6 * 1024 * 1024; i++)
            bytes += "line " + std::to_string(i) + " of a long file\n";
        const std::string p = scratch_path("confine-long");
        write_file(p, bytes);
        return p;
    }();
    return path;
}

// Runs glean with the attempts made at its end, and checks that they were
// refused, that the file they aimed at is as it was, and that everything
// else is what the run without them gives. Returns the report, or "" when
// confinement could not be had.
std::string run_confined(run_spec job, const std::string &label)
{
    const captured plain = run_glean(job);
    const std::string dir = escape_dir("run-" + label);
    const std::string before = file_state(dir);
    job.extra_env.push_back("GLEAN_TEST_ESCAPE=" + dir);
    const captured r = run_glean(job);
    EXPECT_EQ(r.status, plain.status);
    EXPECT_TRUE(r.out == plain.out) << r.out.size() << " bytes, unconfined " << plain.out.size();
    EXPECT_EQ(r.err.substr(0, plain.err.size()), plain.err);
    const std::string report =
        r.err.size() >= plain.err.size() ? r.err.substr(plain.err.size()) : r.err;
    state s = {{0, false}, true};
    EXPECT_TRUE(parse_state(report, s.c)) << r.err;
    if (s.c.landlock_abi == 0 && !s.c.seccomp)
        return "";
    EXPECT_TRUE(s.c.seccomp) << "Landlock without the filter: " << report;
    EXPECT_EQ(report, expected_report(s));
    EXPECT_EQ(file_state(dir), before);
    EXPECT_NE(access((dir + "/created").c_str(), F_OK), 0);
    return report;
}

TEST(Confine, RefusedOnOneThreadAndOnMany)
{
    const struct {
        const char *label;
        std::vector<std::string> args;
        std::string input;
    } rows[] = {
        {"plain", {long_file()}, ""},
        {"elf", {MARKER_PROGRAM, long_file()}, ""},
        {"all", {"-a", MARKER_PROGRAM, long_file()}, ""},
        {"names", {"-f", "-t", "x", MARKER_PROGRAM, long_file()}, ""},
        {"missing", {scratch_path("missing"), long_file()}, ""},
        {"stdin", {}, "standard input text\n"},
    };
    bool confined = true;
    for (const char *threads : {"1", "8"}) {
        for (const auto &row : rows) {
            SCOPED_TRACE(std::string(row.label) + " on GLEAN_THREADS=" + threads);
            run_spec job;
            job.args = row.args;
            job.input = row.input;
            job.extra_env = {std::string("GLEAN_THREADS=") + threads};
            confined =
                !run_confined(job, std::string(row.label) + "-" + threads).empty() && confined;
        }
    }
    if (!confined)
        GTEST_SKIP() << unconfined;
}

// Root can set the host name unconfined; confined, it holds no capability
// but the one to read, on one thread and on many.
TEST(Confine, RootKeepsOnlyTheCapabilityToRead)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the tests do not run as root: a plain user holds no capability to drop";
    if (unconfined_result("main thread: sethostname to its name") != "done")
        GTEST_SKIP() << "root here cannot set the host name even unconfined (a container "
                        "without CAP_SYS_ADMIN), so its refusal would prove nothing";
    EXPECT_NE(unconfined_result("main thread: CapEff"),
              reading_capability_only(unconfined_result("main thread: CapEff")));
    bool confined = true;
    for (const char *threads : {"1", "8"}) {
        SCOPED_TRACE(std::string("GLEAN_THREADS=") + threads);
        run_spec job;
        job.args = {long_file()};
        job.extra_env = {std::string("GLEAN_THREADS=") + threads};
        const std::string report = run_confined(job, std::string("root-") + threads);
        confined = !report.empty() && confined;
        for (const char *thread : {"new thread", "main thread"}) {
            if (report.empty())
                break;
            const std::string prefix = std::string(thread) + ": ";
            EXPECT_NE(report.find(prefix + "sethostname to its name: " + not_allowed + "\n"),
                      std::string::npos)
                << report;
            EXPECT_NE(report.find(prefix + "CapEff: 0000000000000004\n"), std::string::npos)
                << report;
        }
    }
    if (!confined)
        GTEST_SKIP() << unconfined;
}

// A writer that waits for glean to open the FIFO, and only then creates
// the file named after it, so that glean can only open that file at its
// turn, confined; it then writes `data` and closes the FIFO.
pid_t start_fifo_writer(const std::string &fifo, const std::string &later, const std::string &data)
{
    const pid_t writer = fork();
    if (writer == 0) {
        const int fd = open(fifo.c_str(), O_WRONLY);
        if (fd < 0)
            _exit(1);
        write_file(later, "written later\n");
        if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
            _exit(1);
        _exit(0);
    }
    return writer;
}

TEST(Confine, OperandsAreReadAsBefore)
{
    const std::string fifo = scratch_path("confine-fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    bool confined = true;
    for (const char *threads : {"1", "8"}) {
        SCOPED_TRACE(std::string("GLEAN_THREADS=") + threads);
        const std::string later = scratch_path(std::string("confine-later-") + threads);
        const pid_t writer = start_fifo_writer(fifo, later, "through the fifo\n");
        ASSERT_GT(writer, 0);
        run_spec job;
        job.args = {fifo, later, "/proc/self/mem", scratch_path("missing"), long_file()};
        job.extra_env = {std::string("GLEAN_THREADS=") + threads,
                         "GLEAN_TEST_ESCAPE=" + escape_dir(std::string("read-") + threads)};
        const captured r = run_glean(job);
        kill(writer, SIGKILL);
        waitpid(writer, nullptr, 0);
        EXPECT_TRUE(r.out == "through the fifo\nwritten later\n" + read_file(long_file()))
            << r.out.substr(0, 200);
        const std::string messages = "glean: '/proc/self/mem': Input/output error\n"
                                     "glean: '" +
                                     scratch_path("missing") + "': No such file or directory\n";
        confinement c = {0, false};
        ASSERT_GE(r.err.size(), messages.size()) << r.err;
        EXPECT_EQ(r.err.substr(0, messages.size()), messages);
        EXPECT_TRUE(parse_state(r.err.substr(messages.size()), c)) << r.err;
        confined = confined && (c.landlock_abi > 0 || c.seccomp);
        EXPECT_EQ(r.status, 1);
    }
    if (!confined)
        GTEST_SKIP() << unconfined;
}

} // namespace
