// SPDX-License-Identifier: BSD-2-Clause
#include "support.h"

#include "plain_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <elf.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <linux/loop.h>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

// Supports tests in two ways: scanning inside the test process, and running a program in a forked
// child. Either way the result is a `captured` with status, output and errors. In process,
// scan_bytes sets the global settings and puts the bytes on stdin, then capture_output swaps
// descriptors 1 and 2 around the scan. For a child, run_glean and run_program both go through run,
// which prepares everything before fork, lets the child connect its streams and then take its
// limits, and collects the output in the parent. Both paths keep their files in one scratch
// directory, created at first use. The remaining functions generate inputs, ELF images and block
// size variants.
extern char **environ;

static int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    if (remove(path) != 0)
        fprintf(stderr, "could not remove %s: %s\n", path, strerror(errno));
    return 0;
}

// Removes `dir` and everything beneath it, children before their parents,
// following no symbolic link.
static void remove_tree(const std::string &dir)
{
    if (nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) != 0)
        fprintf(stderr, "could not remove %s: %s\n", dir.c_str(), strerror(errno));
}

const std::string &scratch_dir()
{
    static std::string dir = [] {
        const char *base = getenv("TMPDIR");
        // An empty TMPDIR counts as unset, so the pattern does not end up directly under the root
        // directory.
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/glean-test.XXXXXX";
        // mkdtemp replaces the X's in place, so it needs a writable, null-terminated buffer.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        std::string made(buf.data());
        // The exit handler takes no captures, so the path must be static. `dir` would not do: its
        // construction finishes after the atexit call, so it is destroyed before the handler runs,
        // while `to_remove` is constructed earlier and outlives it.
        static std::string to_remove;
        to_remove = made;
        atexit([] { remove_tree(to_remove); });
        return made;
    }();
    return dir;
}

std::string scratch_path(const std::string &name)
{
    return scratch_dir() + "/" + name;
}

void write_file(const std::string &path, const std::string &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        throw std::runtime_error("cannot create " + path);
    if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
        throw std::runtime_error("cannot write " + path);
    fclose(f);
}

// A file that cannot be opened reads as empty. run relies on this for output kinds that create no
// file.
std::string read_file(const std::string &path)
{
    std::string data;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return data;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        data.append(buf, n);
    fclose(f);
    return data;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final newline does not add an empty line, but empty lines in between are kept: "a\n\nb\n"
    // gives "a", "" and "b".
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

scan_settings make_settings(encoding enc, int64_t min_length)
{
    // Fields not set below are zero. The width is derived from the encoding so that the two cannot
    // disagree.
    scan_settings s{};
    s.min_length = min_length;
    s.unit_encoding = enc;
    s.unit_width = encoding_width(enc);
    s.offset_radix = OFFSETS_DECIMAL;
    return s;
}

void open_input(const std::string &bytes)
{
    // Each call overwrites the same file, so an earlier input is gone once a new one is opened.
    const std::string path = scratch_path("input");
    write_file(path, bytes);
    if (freopen(path.c_str(), "rb", stdin) == nullptr)
        throw std::runtime_error("cannot reopen stdin on " + path);
}

// Sanitizer runtimes announce an allocation they refuse on standard error;
// the tests compare only what the program itself writes there.
static std::string without_sanitizer_notes(const std::string &text)
{
    std::string kept;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        // The newline stays with its line, so the kept lines join up exactly as they were written,
        // and a last line without a newline gains none.
        size_t next = nl == std::string::npos ? text.size() : nl + 1;
        std::string line = text.substr(pos, next - pos);
        // Both conditions must hold: "==12==WARNING: AddressSanitizer ..." is dropped, while a
        // line that only begins with "==" is kept.
        if (!(line.rfind("==", 0) == 0 && line.find("Sanitizer") != std::string::npos))
            kept += line;
        pos = next;
    }
    return kept;
}

captured capture_output(const std::function<int()> &body)
{
    const std::string out_path = scratch_path("captured-out");
    const std::string err_path = scratch_path("captured-err");
    // Text already buffered belongs to the earlier output; left unflushed, it would end up in the
    // capture files.
    fflush(stdout);
    fflush(stderr);
    const int saved_out = dup(1);
    const int saved_err = dup(2);
    const int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    close(out_fd);
    close(err_fd);
    captured result;
    result.status = body();
    // Flushed while 1 and 2 still lead to the files; after the descriptors are restored, buffered
    // text from `body` would go to the test's own output.
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    result.out = read_file(out_path);
    result.err = without_sanitizer_notes(read_file(err_path));
    return result;
}

captured scan_bytes(const std::string &bytes, const scan_settings &s, int64_t start, int64_t length,
                    const char *name, range_scanner scanner)
{
    // The scanner takes its options from this global, which keeps the value after the call.
    settings = s;
    open_input(bytes);
    return capture_output([&] { return scanner(name, start, length); });
}

static void child_fail(const char *what)
{
    // Written straight to descriptor 2, so once connect_output has run the message comes back to
    // the test in `err`.
    dprintf(2, "test harness: %s: %s\n", what, strerror(errno));
    // _exit skips the atexit handlers; with exit, the child would remove the scratch directory the
    // parent still uses.
    _exit(127);
}

// Writes `data` to `fd` once, or over and over until the reader is gone.
[[noreturn]] static void feed_pipe(int fd, const std::string &data, bool endless)
{
    // A write may take only part of the data, so the inner loop resumes at `done`. With empty data
    // nothing is ever written and a departed reader would go unnoticed, so the endless form stops
    // after one pass.
    do {
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = write(fd, data.data() + done, data.size() - done);
            if (n <= 0)
                _exit(0);
            done += static_cast<size_t>(n);
        }
    } while (endless && !data.empty());
    _exit(0);
}

// Reads from `fd` up to the first newline, or to the end.
static std::string read_first_line(int fd)
{
    std::string line;
    char c;
    // Reading single bytes leaves everything after the newline in the pipe.
    while (read(fd, &c, 1) == 1) {
        line += c;
        if (c == '\n')
            break;
    }
    return line;
}

// Reads from `fd` to the end.
static std::string read_all(int fd)
{
    std::string bytes;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    return bytes;
}

// A pseudo-terminal whose slave is open too, so that its master reads until
// every process given the slave has closed it. Output processing is off, so
// the master reads the bytes as they were written. Returns why there is
// none, or an empty string.
static std::string open_terminal(unsigned short columns, int &master, int &slave)
{
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return std::string("no pseudo-terminal can be opened (posix_openpt): ") + strerror(errno);
    slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    struct termios mode;
    if (slave < 0 || tcgetattr(slave, &mode) != 0) {
        const std::string why = std::string("cannot open the pseudo-terminal's slave ") +
                                (ptsname(master) ? ptsname(master) : "") + ": " + strerror(errno);
        close(master);
        if (slave >= 0)
            close(slave);
        return why;
    }
    mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tcsetattr(slave, TCSANOW, &mode);
    if (columns != 0) {
        struct winsize size = {};
        size.ws_row = 24;
        size.ws_col = columns;
        ioctl(master, TIOCSWINSZ, &size);
    }
    return "";
}

std::string pseudo_terminal_unavailable()
{
    int master = -1;
    int slave = -1;
    const std::string why = open_terminal(0, master, slave);
    if (why.empty()) {
        close(slave);
        close(master);
    }
    return why;
}

// Everything written to the terminal, until its last writer is gone (EIO).
static std::string read_terminal(int master)
{
    const std::string bytes = read_all(master);
    close(master);
    return bytes;
}

// Waits for the child, interrupting it first when the row asks for that;
// one that outlives the interrupt by far is killed, and says so.
static int wait_for(pid_t pid, const run_spec &job, std::string &note)
{
    int wstatus = 0;
    if (job.interrupt_after_ms > 0) {
        usleep(static_cast<useconds_t>(job.interrupt_after_ms) * 1000);
        kill(pid, SIGINT);
        // Polls 1000 times at 10 ms, about 10 s. A child reaped here returns at once, since a
        // second waitpid on it would fail.
        for (int waited = 0; waited < 1000; waited++) {
            if (waitpid(pid, &wstatus, WNOHANG) == pid)
                return wstatus;
            usleep(10000);
        }
        note = "test harness: still running 10 s after SIGINT\n";
        kill(pid, SIGKILL);
    }
    // Also reaps the child after SIGKILL. A signal that interrupts the wait does not end it.
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    return wstatus;
}

// The program's own environment is kept (sanitizer options included) with
// the locale pinned to C unless the row sets it.
static std::vector<std::string> child_environment(const run_spec &job)
{
    const auto overridden = [&](const char *entry) {
        for (const auto &e : job.extra_env) {
            // The length includes the '=', so "PATH=/x" compares 5 characters and matches
            // "PATH=/bin" but not "PATHS=1". Entries must have the form NAME=value: without '='
            // the length is 0 and every inherited variable matches.
            const size_t name = e.find('=') + 1;
            if (strncmp(entry, e.c_str(), name) == 0)
                return true;
        }
        return false;
    };
    std::vector<std::string> env_strings;
    for (char **e = environ; *e != nullptr; e++) {
        // POSIXLY_CORRECT is dropped because it changes how getopt treats options that follow
        // operands.
        if (strncmp(*e, "LC_", 3) != 0 && strncmp(*e, "LANG=", 5) != 0 &&
            strncmp(*e, "POSIXLY_CORRECT=", 16) != 0 && !overridden(*e))
            env_strings.emplace_back(*e);
    }
    env_strings.emplace_back("LC_ALL=C");
    for (const auto &e : job.extra_env)
        env_strings.push_back(e);
    return env_strings;
}

// Null-terminated pointers into `strings`, for execvpe.
static std::vector<char *> pointers_to(std::vector<std::string> &strings)
{
    std::vector<char *> pointers;
    // The pointers lead into the strings themselves, so `strings` must not grow, change or go away
    // while they are in use.
    for (auto &s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// In the child: standard output as the row asks, standard error to a file
// or to the terminal whose slave is `terminal`.
static void connect_output(const run_spec &job, const int out_pipe[2], int terminal,
                           const std::string &out_path, const std::string &err_path)
{
    switch (job.out) {
    case output_kind::first_line:
    case output_kind::late:
        dup2(out_pipe[1], 1);
        close(out_pipe[0]);
        close(out_pipe[1]);
        break;
    case output_kind::capture: {
        const int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        close(fd);
        break;
    }
    case output_kind::closed:
        close(1);
        break;
    case output_kind::dev_full: {
        const int fd = open("/dev/full", O_WRONLY);
        if (fd < 0)
            child_fail("/dev/full");
        dup2(fd, 1);
        close(fd);
        break;
    }
    case output_kind::terminal:
        dup2(terminal, 1);
        break;
    }
    if (job.err == error_kind::terminal) {
        dup2(terminal, 2);
        close(terminal);
        return;
    }
    const int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
}

// In the child: standard input as the row asks.
static void connect_input(const run_spec &job, const std::string &in_path)
{
    switch (job.in) {
    case input_kind::file: {
        // An in-process scan of a missing operand leaves descriptor 0
        // closed, and then the file opens as 0 itself.
        const int fd = open(in_path.c_str(), O_RDONLY);
        if (fd < 0 || dup2(fd, 0) < 0)
            child_fail("stdin");
        if (fd != 0)
            close(fd);
        // The offset belongs to the open file and survives exec, so with 7 the program's first
        // read begins at the eighth byte.
        if (lseek(0, job.input_offset, SEEK_SET) < 0)
            child_fail("lseek");
        break;
    }
    case input_kind::pipe:
    case input_kind::endless_pipe: {
        int p[2];
        if (pipe(p) != 0)
            child_fail("pipe");
        // The writer is a child of the process that becomes the program, so run does not wait for
        // it.
        const pid_t writer = fork();
        if (writer < 0)
            child_fail("fork");
        if (writer == 0) {
            // A writer that kept the read end would count as its own reader and never notice that
            // the program is gone.
            close(p[0]);
            feed_pipe(p[1], job.input, job.in == input_kind::endless_pipe);
        }
        // Without this the program would hold a write end of its own input and never see its end.
        close(p[1]);
        dup2(p[0], 0);
        close(p[0]);
        break;
    }
    case input_kind::null: {
        const int fd = open("/dev/null", O_RDONLY);
        dup2(fd, 0);
        if (fd != 0)
            close(fd);
        break;
    }
    case input_kind::closed:
        close(0);
        break;
    }
}

// In the child: the user, the cgroup and the limits the row asks for. The
// address space limit comes last, since it counts the harness's own
// mappings until the program is executed.
static void apply_limits(const run_spec &job)
{
    if (!job.cgroup.empty()) {
        const std::string procs = job.cgroup + "/cgroup.procs";
        const int fd = open(procs.c_str(), O_WRONLY);
        if (fd < 0 || dprintf(fd, "%d\n", static_cast<int>(getpid())) < 0)
            child_fail("joining the cgroup");
        close(fd);
    }
    if (job.drop_root && geteuid() == 0) {
        const gid_t nobody = 65534;
        if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)
            child_fail("setuid");
    }
    // Under a descriptor limit the program holds the standard streams
    // alone, whatever the test runner left open.
    if (job.descriptor_limit > 0) {
        for (int fd = 3; fd < 1024; fd++)
            close(fd);
    }
    const struct {
        int resource;
        long value;
    } limits[] = {{RLIMIT_NPROC, job.process_limit},
                  {RLIMIT_NOFILE, job.descriptor_limit},
                  {RLIMIT_AS, job.address_space_limit}};
    for (const auto &l : limits) {
        const struct rlimit limit = {static_cast<rlim_t>(l.value), static_cast<rlim_t>(l.value)};
        if (l.value > 0 && setrlimit(l.resource, &limit) != 0)
            child_fail("setrlimit");
    }
    // No row writes more than a few tens of MiB: a run that loops on its
    // output ends with SIGXFSZ at the cap rather than fill the disk.
    const rlim_t largest_run_output = rlim_t{1} << 30;
    struct rlimit file_size;
    if (getrlimit(RLIMIT_FSIZE, &file_size) == 0 && file_size.rlim_max > largest_run_output) {
        file_size = {largest_run_output, largest_run_output};
        if (setrlimit(RLIMIT_FSIZE, &file_size) != 0)
            child_fail("setrlimit");
    }
}

// The files of one run: its standard input, output and error.
struct run_files {
    std::string in;
    std::string out;
    std::string err;
};

static run_files new_run_files()
{
    // A number for each run keeps the files of successive runs apart: "run-in.0", then "run-in.1".
    static int serial;
    const std::string tag = std::to_string(serial++);
    return {scratch_path("run-in." + tag), scratch_path("run-out." + tag),
            scratch_path("run-err." + tag)};
}

// `command` is argv[0] and the arguments that come before the row's;
// `program` is found on PATH unless it has a slash.
static captured run(const std::string &program, const std::vector<std::string> &command,
                    const run_spec &job)
{
    const run_files files = new_run_files();
    if (job.in == input_kind::file)
        write_file(files.in, job.input);
    std::vector<std::string> env_strings = child_environment(job);
    std::vector<std::string> arg_strings(command);
    arg_strings.insert(arg_strings.end(), job.args.begin(), job.args.end());
    const std::vector<char *> envp = pointers_to(env_strings);
    const std::vector<char *> argv = pointers_to(arg_strings);

    int out_pipe[2] = {-1, -1};
    const bool out_piped = job.out == output_kind::first_line || job.out == output_kind::late;
    if (out_piped && pipe(out_pipe) != 0)
        throw std::runtime_error("pipe failed");
    int master = -1;
    int slave = -1;
    if (job.err == error_kind::terminal) {
        const std::string why = open_terminal(job.terminal_columns, master, slave);
        if (!why.empty())
            throw std::runtime_error(why);
    }
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The dispositions the program starts with do not depend on those
        // the test runner was given.
        signal(SIGINT, SIG_DFL);
        signal(SIGPIPE, job.ignore_sigpipe ? SIG_IGN : SIG_DFL);
        if (!job.cwd.empty() && chdir(job.cwd.c_str()) != 0)
            child_fail("chdir");
        if (master >= 0)
            close(master);
        connect_output(job, out_pipe, slave, files.out, files.err);
        connect_input(job, files.in);
        apply_limits(job);
        execvpe(program.c_str(), argv.data(), envp.data());
        child_fail("execvpe");
    }
    captured result;
    if (out_piped) {
        close(out_pipe[1]);
        if (job.out == output_kind::late)
            usleep(1500000);
        result.out =
            job.out == output_kind::late ? read_all(out_pipe[0]) : read_first_line(out_pipe[0]);
        close(out_pipe[0]);
    }
    std::string terminal;
    if (job.err == error_kind::terminal) {
        close(slave);
        terminal = read_terminal(master);
    }
    std::string note;
    const int wstatus = wait_for(pid, job, note);
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    if (!out_piped && job.out != output_kind::terminal)
        result.out = read_file(files.out);
    if (job.err == error_kind::terminal)
        result.err = terminal + note;
    else
        result.err = without_sanitizer_notes(read_file(files.err)) + note;
    return result;
}

const std::string &shared_dir()
{
    static const std::string dir = [] {
        const std::string d = scratch_path("shared");
        if ((mkdir(d.c_str(), 0711) != 0 && errno != EEXIST) || chmod(d.c_str(), 0711) != 0 ||
            chmod(scratch_dir().c_str(), 0711) != 0)
            throw std::runtime_error("cannot make " + d + " for other users");
        return d;
    }();
    return dir;
}

std::string shared_copy(const std::string &path, const std::string &name, mode_t mode)
{
    const std::string copy = shared_dir() + "/" + name;
    write_file(copy, read_file(path));
    if (chmod(copy.c_str(), mode) != 0)
        throw std::runtime_error("cannot chmod " + copy);
    return copy;
}

// The program the row runs: a copy that nobody can reach when the row drops
// root, since the build tree may be closed to other users.
static std::string program_for(const run_spec &job)
{
    if (!job.drop_root || geteuid() != 0)
        return GLEAN_BINARY;
    static const std::string copy = shared_copy(GLEAN_BINARY, "glean", 0755);
    return copy;
}

captured run_glean(const run_spec &job)
{
    const std::string binary = program_for(job);
    std::vector<std::string> command;
    const char *wrapper = job.unwrapped ? nullptr : getenv("GLEAN_RUN_WRAPPER");
    std::istringstream words(wrapper != nullptr ? wrapper : "");
    for (std::string word; words >> word;)
        command.push_back(word);
    if (command.empty())
        return run(binary, {"glean"}, job);
    // The wrapper finds the program on PATH, so that its argv[0], which
    // getopt puts in its messages, is "glean" as without the wrapper.
    run_spec wrapped = job;
    const char *path = getenv("PATH");
    wrapped.extra_env.push_back("PATH=" + binary.substr(0, binary.rfind('/')) + ":" +
                                (path != nullptr ? path : "/usr/bin:/bin"));
    const std::string program = command.front();
    command.push_back("glean");
    return run(program, command, wrapped);
}

bool harness_failed(const captured &r)
{
    return r.status == 127 && r.err.rfind("test harness: ", 0) == 0;
}

void expect_same_run(const captured &expected, const captured &actual, const std::string &what)
{
    ASSERT_FALSE(harness_failed(expected)) << what << ": " << expected.err;
    ASSERT_FALSE(harness_failed(actual)) << what << ": " << actual.err;
    EXPECT_EQ(actual.status, expected.status) << what;
    EXPECT_EQ(actual.err, expected.err) << what;
    if (actual.out == expected.out)
        return;
    size_t at = 0;
    while (at < actual.out.size() && at < expected.out.size() && actual.out[at] == expected.out[at])
        at++;
    ADD_FAILURE() << what << ": output differs from byte " << at << " on; expected "
                  << expected.out.size() << " bytes, got " << actual.out.size()
                  << "\nexpected: " << hex_dump(expected.out.substr(at, 80))
                  << "\nactual:   " << hex_dump(actual.out.substr(at, 80));
}

captured run_operands(const std::vector<std::string> &paths, const run_options &options)
{
    std::vector<char *> argv;
    for (const std::string &p : paths)
        argv.push_back(const_cast<char *>(p.c_str()));
    prepare_unit_classes();
    return capture_output(
        [&] { return scan_operands(argv.data(), static_cast<int>(argv.size()), options); });
}

std::string other_user_unavailable()
{
    if (geteuid() != 0)
        return "needs root, to run glean as another user (nobody)";
    static const std::string why = [] {
        run_spec job;
        job.args = {"--version"};
        job.drop_root = true;
        const captured r = run_glean(job);
        if (r.status == 0 && r.err.empty())
            return std::string();
        return "glean does not run as nobody from " + shared_dir() + " (status " +
               std::to_string(r.status) + "): " + r.err.substr(0, r.err.find('\n'));
    }();
    return why;
}

// `glean` there is a link to the program or, with a wrapper, a script that
// runs the wrapper on a link beside it: no path is written into shell text.
const std::string &glean_program_directory()
{
    static const std::string dir = [] {
        const std::string d = scratch_path("glean-bin");
        mkdir(d.c_str(), 0700);
        const std::string program = d + "/glean";
        bool made = false;
        if (getenv("GLEAN_RUN_WRAPPER") == nullptr) {
            made = symlink(GLEAN_BINARY, program.c_str()) == 0;
        } else {
            mkdir((d + "/wrapped").c_str(), 0700);
            made = symlink(GLEAN_BINARY, (d + "/wrapped/glean").c_str()) == 0;
            // The shell splits the wrapper's words as run_glean does.
            write_file(program, "#!/bin/sh\nset -f\n"
                                "exec $GLEAN_RUN_WRAPPER \"${0%/*}/wrapped/glean\" \"$@\"\n");
            made = made && chmod(program.c_str(), 0755) == 0;
        }
        if (!made)
            throw std::runtime_error("cannot make " + program);
        return d;
    }();
    return dir;
}

captured run_program(const std::string &program, const run_spec &job)
{
    return run(program, {program}, job);
}

std::string hex_dump(const std::string &bytes)
{
    std::string text;
    char buf[8];
    for (size_t i = 0; i < bytes.size(); i++) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        // The backslash is escaped too, as \x5c, so an escape in the result cannot be mistaken for
        // literal text.
        if (c >= 0x20 && c < 0x7F && c != '\\')
            text += static_cast<char>(c);
        else {
            snprintf(buf, sizeof buf, "\\x%02x", c);
            text += buf;
        }
    }
    return text;
}

void for_each_scanner(const std::function<void(const scanner_variant &)> &body)
{
    // The block size is a global, set before each call of `body` and put back at the end, so the
    // scans for a variant must finish before `body` returns.
    const size_t default_block = scan_block_size;
    const scanner_variant variants[] = {
        {"plain", plain_scan_range, default_block}, {"block", block_scan_range, default_block},
        {"block of 1", block_scan_range, 1},        {"block of 2", block_scan_range, 2},
        {"block of 3", block_scan_range, 3},        {"block of 7", block_scan_range, 7},
        {"block of 4097", block_scan_range, 4097},
    };
    for (const auto &v : variants) {
        scan_block_size = v.block;
        body(v);
    }
    scan_block_size = default_block;
}

std::string expand_at(const std::string &text, const std::string &dir)
{
    std::string out;
    for (char c : text) {
        // Inserted text is not examined again, so an '@' within `dir` stays, and there is no way
        // to write a literal '@' in `text`.
        if (c == '@')
            out += dir;
        else
            out += c;
    }
    return out;
}

std::vector<std::string> expand_all_at(const std::vector<std::string> &texts,
                                       const std::string &dir)
{
    std::vector<std::string> out;
    for (const auto &t : texts)
        out.push_back(expand_at(t, dir));
    return out;
}

// Bytes that matter to the rules: printable letters, tab, the characters
// that end runs, the high bytes that only CHARS_8BIT accepts, and 0xFF,
// which reads as -1.
unsigned char interesting_byte(std::mt19937_64 &rng)
{
    static const unsigned char specials[] = {'\t', '\n', '\r', 0,   0x1F, 0x7F,
                                             0x80, 0xE9, 0xFF, ' ', '~'};
    // One draw in eight picks a special byte, one takes a byte of any value, and the other six
    // give a lower-case letter.
    switch (rng() % 8) {
    case 0:
        return specials[rng() % sizeof specials];
    case 1:
        return static_cast<unsigned char>(rng());
    default:
        return static_cast<unsigned char>('a' + rng() % 26);
    }
}

// Stretches of units that are accepted for the given width, broken by noise,
// now and then shifted by a stray byte so that units fall out of step.
std::string generate_input(std::mt19937_64 &rng, int width, size_t size)
{
    std::string data;
    // Chosen once for the whole input, so its stretches agree on a byte order. Every draw advances
    // `rng`: adding or reordering one changes the data that a given seed produces.
    const bool big_endian = rng() % 2 == 0;
    while (data.size() < size) {
        // A quarter of the stretches have up to 199 units, the rest up to 11; a length of 0 just
        // leads on to the noise.
        const size_t stretch = rng() % 4 == 0 ? rng() % 200 : rng() % 12;
        for (size_t i = 0; i < stretch && data.size() < size; i++) {
            const unsigned char low = interesting_byte(rng);
            for (int j = 0; j < width; j++) {
                // With width 4 the low byte is at j = 3 in big-endian order and j = 0 otherwise.
                // With width 1 both give j = 0, so no filler is added.
                const bool low_position = big_endian ? j == width - 1 : j == 0;
                data += static_cast<char>(
                    low_position ? low : (rng() % 16 == 0 ? interesting_byte(rng) : 0));
            }
        }
        // Zero to four bytes: with width 2, an odd count puts the units after it out of step.
        const size_t noise = rng() % 5;
        for (size_t i = 0; i < noise; i++)
            data += static_cast<char>(rng() % 3 == 0 ? interesting_byte(rng)
                                                     : static_cast<unsigned char>(rng()));
    }
    // The last unit or the noise may overshoot: for size 10 and width 4, a unit begun at 8 reaches
    // 12 and is cut back.
    data.resize(size);
    return data;
}

std::string make_elf_object(const std::string &body, const std::vector<elf_section_spec> &sections)
{
    // Room for the header, filled in once the table's position is known. A section's offset counts
    // from the start of the image, so the first byte of `body` is at 64.
    std::string image(sizeof(Elf64_Ehdr), '\0');
    image += body;
    // The table follows `body` without padding: 10 bytes of body put it at 74.
    const uint64_t table = image.size();
    Elf64_Ehdr header{};
    memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    // The structures are copied as they lie in memory, so the mark must name the host's byte
    // order.
    header.e_ident[EI_DATA] = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? ELFDATA2MSB : ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_DYN;
    header.e_machine = EM_X86_64;
    header.e_version = EV_CURRENT;
    header.e_shoff = table;
    header.e_ehsize = sizeof(Elf64_Ehdr);
    header.e_shentsize = sizeof(Elf64_Shdr);
    // One more than `sections`, for the null entry at index 0: two sections give 3. The field has
    // 16 bits, which bounds how many sections can be asked for.
    header.e_shnum = static_cast<uint16_t>(sections.size() + 1);
    memcpy(&image[0], &header, sizeof header);
    image.append(sizeof(Elf64_Shdr), '\0');
    for (const elf_section_spec &s : sections) {
        // sh_name stays 0, as does the header's string table index, so the sections have no names.
        // Offset and size are copied unchecked, so a test can describe a section that lies outside
        // the file.
        Elf64_Shdr entry{};
        entry.sh_type = s.type;
        entry.sh_flags = s.flags;
        entry.sh_offset = s.offset;
        entry.sh_size = s.size;
        image.append(reinterpret_cast<const char *>(&entry), sizeof entry);
    }
    return image;
}

std::string write_sparse_file(const std::string &path, const std::string &bytes, size_t block,
                              bool punch)
{
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes.size())) != 0)
        throw std::runtime_error("cannot make " + path);
    std::string why;
    int64_t first_hole = -1;
    for (size_t at = 0; at < bytes.size(); at += block) {
        const size_t n = std::min(block, bytes.size() - at);
        const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(at);
        const bool zeros = std::all_of(from, from + static_cast<std::ptrdiff_t>(n),
                                       [](char c) { return c == '\0'; });
        if (zeros && first_hole < 0)
            first_hole = static_cast<int64_t>(at);
        if (zeros && !punch)
            continue;
        if (pwrite(fd, bytes.data() + at, n, static_cast<off_t>(at)) != static_cast<ssize_t>(n))
            throw std::runtime_error("cannot write " + path);
        if (zeros &&
            fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at),
                      static_cast<off_t>(n)) != 0 &&
            why.empty())
            why = std::string("the scratch directory's file system cannot punch holes: ") +
                  strerror(errno);
    }
    // A file system may keep the zeros written, or have no holes at all.
    if (why.empty() && first_hole >= 0 && lseek(fd, first_hole, SEEK_DATA) == first_hole)
        why = "the scratch directory's file system keeps no holes (SEEK_DATA finds data in one)";
    close(fd);
    return why;
}

loop_device::~loop_device()
{
    if (fd >= 0) {
        ioctl(fd, LOOP_CLR_FD, 0);
        close(fd);
    }
}

// Attaches `backing` to the loop device open on `fd`, where the kernel has
// LOOP_CONFIGURE (Linux 5.8) or in the two steps before it; the device is
// cleared once its last descriptor closes. Returns 0 or the error.
static int configure_loop(int fd, int backing)
{
    loop_config config = {};
    config.fd = static_cast<__u32>(backing);
    config.info.lo_flags = LO_FLAGS_READ_ONLY | LO_FLAGS_AUTOCLEAR;
    if (ioctl(fd, LOOP_CONFIGURE, &config) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOTTY)
        return errno;
    if (ioctl(fd, LOOP_SET_FD, backing) != 0)
        return errno;
    loop_info64 info = {};
    info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (ioctl(fd, LOOP_SET_STATUS64, &info) == 0)
        return 0;
    const int error = errno;
    ioctl(fd, LOOP_CLR_FD, 0);
    return error;
}

std::string attach_loop_device(const std::string &image, loop_device &device)
{
    if (geteuid() != 0)
        return "the tests do not run as root, who alone may make a loop device";
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0)
        return std::string("/dev/loop-control cannot be opened: ") + strerror(errno);
    const int backing = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (backing < 0) {
        close(control);
        throw std::runtime_error("cannot open " + image);
    }
    std::string why = "every free loop device was taken by another process first";
    // Another process may take the device found free before it is attached.
    for (int attempt = 0; attempt < 32; attempt++) {
        const int number = ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0) {
            why = std::string("no loop device is free (LOOP_CTL_GET_FREE): ") + strerror(errno);
            break;
        }
        const std::string path = "/dev/loop" + std::to_string(number);
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            why = "cannot open " + path + ": " + strerror(errno);
            break;
        }
        const int error = configure_loop(fd, backing);
        if (error == 0) {
            device.path = path;
            device.fd = fd;
            why.clear();
            break;
        }
        close(fd);
        if (error != EBUSY) {
            why = "cannot attach " + path + ": " + strerror(error);
            break;
        }
    }
    close(backing);
    close(control);
    return why;
}
