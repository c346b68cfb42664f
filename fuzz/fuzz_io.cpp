// SPDX-License-Identifier: BSD-2-Clause
#include "fuzz_io.h"

#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// Captures what a scan prints by pointing descriptors 1 and 2 at memory files. A target sets files
// with set_contents, calls the scan between redirect_output and restore_output, then reads the
// capture through contents. The saved descriptors are a single pair, so redirections cannot nest.
extern "C" void __sanitizer_set_report_fd(void *fd) __attribute__((weak));

static int saved_out = -1;
static int saved_err = -1;

[[noreturn]] static void fail(const char *what)
{
    perror(what);
    abort();
}

memory_file make_memory_file(const char *name)
{
    memory_file file;
    file.fd = memfd_create(name, 0);
    if (file.fd < 0)
        fail("memfd_create");
    // Opening this path gives a separate file offset, so a reader starts at byte 0 wherever
    // file.fd stands.
    snprintf(file.path, sizeof file.path, "/proc/self/fd/%d", file.fd);
    return file;
}

void set_contents(const memory_file &file, const uint8_t *data, size_t size)
{
    // Truncation leaves the offset alone; without the seek, the next write after 100 old bytes
    // would leave 100 zeros in front.
    if (ftruncate(file.fd, 0) != 0 || lseek(file.fd, 0, SEEK_SET) != 0)
        fail("ftruncate");
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(file.fd, data + done, size - done);
        if (n <= 0)
            fail("write");
        done += static_cast<size_t>(n);
    }
}

std::string contents(const memory_file &file)
{
    struct stat st;
    if (fstat(file.fd, &st) != 0)
        fail("fstat");
    std::string data(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = pread(file.fd, &data[done], data.size() - done, static_cast<off_t>(done));
        // Zero here means the file ended early; continuing would loop forever.
        if (n <= 0)
            fail("pread");
        done += static_cast<size_t>(n);
    }
    return data;
}

void keep_reports_on_stderr()
{
    if (__sanitizer_set_report_fd == nullptr)
        return;
    const int copy = dup(2);
    if (copy < 0)
        return;
    // The interface takes the descriptor's number as a pointer.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    void *const report_fd = reinterpret_cast<void *>(static_cast<intptr_t>(copy));
    __sanitizer_set_report_fd(report_fd);
}

void redirect_output(int out, int err)
{
    // Text buffered earlier must leave before the switch, or it would land in the capture.
    fflush(stdout);
    fflush(stderr);
    saved_out = dup(1);
    saved_err = dup(2);
    if (dup2(out, 1) < 0 || dup2(err, 2) < 0)
        fail("dup2");
}

void restore_output()
{
    // Pushes the scan's buffered output into the capture while 1 and 2 still point there.
    fflush(stdout);
    fflush(stderr);
    if (dup2(saved_out, 1) < 0 || dup2(saved_err, 2) < 0)
        fail("dup2");
    close(saved_out);
    close(saved_err);
}
