// SPDX-License-Identifier: BSD-2-Clause
// Helpers shared by the tests: temporary files, standard input and output
// redirected around an in-process scan, and running the built program.
#ifndef GLEAN_TEST_SUPPORT_H
#define GLEAN_TEST_SUPPORT_H

#include <functional>
#include <random>
#include <string>
#include <sys/types.h>
#include <vector>

#include "plain_scan.h"

// A fresh directory under $TMPDIR (or /tmp) for this test process, removed
// at exit.
const std::string &scratch_dir();
std::string scratch_path(const std::string &name);
void write_file(const std::string &path, const std::string &bytes);
std::string read_file(const std::string &path);
// The lines of `text`, without their newlines.
std::vector<std::string> lines_of(const std::string &text);

// Settings as the front end leaves them for the given encoding and minimum.
scan_settings make_settings(encoding enc = CHARS_7BIT, int64_t min_length = 4);

// Reopens the process's standard input on a file holding `bytes`.
void open_input(const std::string &bytes);

struct captured {
    int status;
    std::string out;
    std::string err;
};

// Runs `body` with standard output and standard error sent to files and
// returns what it wrote there, with its status.
captured capture_output(const std::function<int()> &body);

using range_scanner = int (*)(const char *name, int64_t start, int64_t length);

// The plain reference, and the block scanner with blocks of the default size
// and of sizes small enough to cut every run: what must hold for one must
// hold for each.
struct scanner_variant {
    const char *name;
    range_scanner scanner;
    size_t block;
};

// Runs `body` once for each variant, with scan_block_size set for it.
void for_each_scanner(const std::function<void(const scanner_variant &)> &body);

// "@" in `text` stands for `dir`.
std::string expand_at(const std::string &text, const std::string &dir);
std::vector<std::string> expand_all_at(const std::vector<std::string> &texts,
                                       const std::string &dir);

// One range scan over `bytes` under `s`, by the program's scanner unless
// another is given.
captured scan_bytes(const std::string &bytes, const scan_settings &s, int64_t start = 0,
                    int64_t length = 0, const char *name = "f",
                    range_scanner scanner = block_scan_range);

// How the program's standard input and output are connected. An endless
// pipe repeats `input` until its reader is gone; a first-line output is a
// pipe whose reader keeps the first line and then closes it, as `| head -1`;
// a late one, a pipe that is read whole, but only from a second and a half
// on, so that the program waits for it. A terminal output is the terminal
// that standard error is on.
enum class input_kind { file, pipe, endless_pipe, null, closed };
enum class output_kind { capture, closed, dev_full, first_line, late, terminal };
// Standard error to a file, or to a pseudo-terminal whose bytes come back
// whole as `err`, as the program wrote them (no output processing).
enum class error_kind { capture, terminal };

struct run_spec {
    std::vector<std::string> args;
    std::string input;
    input_kind in = input_kind::file;
    output_kind out = output_kind::capture;
    error_kind err = error_kind::capture;
    unsigned short terminal_columns = 0; // 0: the terminal's size is not set
    std::string cwd;
    std::vector<std::string> extra_env;
    long input_offset = 0;        // where a file given as standard input stands
    bool ignore_sigpipe = false;  // the program starts with SIGPIPE ignored
    int interrupt_after_ms = 0;   // when not 0, SIGINT is sent that long after the start
    bool drop_root = false;       // run as nobody, from shared_dir(), when the tests run as root
    long process_limit = 0;       // when not 0, RLIMIT_NPROC, after drop_root
    long descriptor_limit = 0;    // when not 0, RLIMIT_NOFILE
    long address_space_limit = 0; // when not 0, RLIMIT_AS, in bytes
    std::string cgroup;           // when not empty, a cgroup directory the program runs in
    bool unwrapped = false;       // the program itself, whatever GLEAN_RUN_WRAPPER says
};

// Runs the built program with argv[0] "glean". When GLEAN_RUN_WRAPPER is
// set (say, to "valgrind -q --error-exitcode=99"), its words are put before
// the program on the command line.
captured run_glean(const run_spec &job);

// Whether the harness itself failed before the program ran (status 127 and
// a "test harness: " message), as when the user the row asks for cannot
// reach the program: no run that a test compares with another may have.
bool harness_failed(const captured &r);

// Expects `actual` to have the status, diagnostics and output of
// `expected`, both having run; on a difference in the output, shows where
// it begins.
void expect_same_run(const captured &expected, const captured &actual, const std::string &what);

// The run over the operands inside this process, with its output captured.
captured run_operands(const std::vector<std::string> &paths, const run_options &options);

// A directory that any user may pass through but not list, in the scratch
// directory, which is opened to that too: what a row that drops root must
// reach goes there, since the build tree may be closed to other users.
const std::string &shared_dir();
// A copy of the file at `path` as `name` in shared_dir(), with `mode`.
std::string shared_copy(const std::string &path, const std::string &name, mode_t mode = 0644);
// Why the program cannot be run as another user (nobody) here: the tests
// do not run as root, or that user cannot run it. Empty when it can.
std::string other_user_unavailable();
// Why standard error cannot be a pseudo-terminal here, or an empty string.
std::string pseudo_terminal_unavailable();

// A directory in which `glean` is the program under test, run through
// GLEAN_RUN_WRAPPER when that is set: for shells that run it.
const std::string &glean_program_directory();

// Runs another program, named by its full path, connected the same way.
captured run_program(const std::string &program, const run_spec &job);

std::string hex_dump(const std::string &bytes);

// A section of a generated ELF object: where its bytes are in the file.
struct elf_section_spec {
    uint64_t offset;
    uint64_t size;
    uint32_t type;
    uint64_t flags;
};

// An ELF64 object in the host's byte order: the file header, `body` from
// offset 64 on, and a section table after it with a null section and then
// `sections`.
std::string make_elf_object(const std::string &body, const std::vector<elf_section_spec> &sections);

// Writes `bytes` to `path` with every block of `block` bytes that holds only
// zeros left a hole: by setting the file's size and writing the other
// blocks, or, with `punch`, by writing it whole and punching the holes
// (fallocate(2)). Returns why the file system there holds no such holes, or
// an empty string.
std::string write_sparse_file(const std::string &path, const std::string &bytes, size_t block,
                              bool punch);

// A loop device over a file, read-only, detached when it goes out of scope
// (and by the kernel when its last descriptor closes, should the tests end
// first).
struct loop_device {
    std::string path;
    int fd = -1;
    loop_device() = default;
    loop_device(const loop_device &) = delete;
    loop_device &operator=(const loop_device &) = delete;
    ~loop_device();
};
// Attaches `image`, whose size should be a multiple of 512 bytes, to a free
// loop device, which other processes may be taking at the same time.
// Returns why none can be had here, or an empty string.
std::string attach_loop_device(const std::string &image, loop_device &device);

// Bytes that matter to the rules: printable letters, tab, the characters
// that end runs, the high bytes that only CHARS_8BIT accepts, and 0xFF.
unsigned char interesting_byte(std::mt19937_64 &rng);
// Stretches of units that are accepted for the given width, broken by noise,
// now and then shifted by a stray byte so that units fall out of step.
std::string generate_input(std::mt19937_64 &rng, int width, size_t size);

#endif
