// SPDX-License-Identifier: BSD-2-Clause
// Writing to a descriptor. This piece depends on no other piece of glean
// but the progress line, which it erases before the message: the output,
// the sink and the front end all end the run through it.
#include "write.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <err.h>
#include <sys/uio.h>
#include <unistd.h>

#include "progress.h"

// The run ends here: stdout can no longer be trusted, so it is not flushed
// again on the way out. Any thread may end it; no other thread writes to
// standard output meanwhile, since only the one whose turn it is does. The
// status is the run's failure status, 1.
[[noreturn]] void exit_on_write_error(int error)
{
    progress_end();
    warnx("write error: %s", strerror(error));
    _exit(1);
}

void write_fully(int fd, const char *data, size_t length)
{
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            exit_on_write_error(errno);
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
}

void writev_fully(int fd, struct iovec *pieces, int count)
{
#if defined(IOV_MAX)
    const int most = IOV_MAX;
#else
    const int most = 16;
#endif
    while (count > 0) {
        const ssize_t n = writev(fd, pieces, count < most ? count : most);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            exit_on_write_error(errno);
        }
        size_t done = static_cast<size_t>(n);
        while (count > 0 && done >= pieces->iov_len) {
            done -= pieces->iov_len;
            pieces++;
            count--;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<char *>(pieces->iov_base) + done;
            pieces->iov_len -= done;
        }
    }
}
