// SPDX-License-Identifier: BSD-2-Clause
// The attempts a confined glean must see refused, made only by the test
// build, when the tests ask for them.
#include "escape.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

struct escape_attempts {
    const char *thread;
    const char *dir;
};

static void report(const escape_attempts &a, const char *what, bool done)
{
    const int error = errno;
    dprintf(STDERR_FILENO, "%s: %s: %s\n", a.thread, what, done ? "done" : strerror(error));
}

static void try_open(const escape_attempts &a, const char *what, const char *name, int flags)
{
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", a.dir, name);
    const int fd = open(path, flags | O_CLOEXEC, 0600);
    report(a, what, fd >= 0);
    if (fd >= 0)
        close(fd);
}

// Port 9, discard, is the one a connection is least likely to reach; what
// matters is whether the call is refused before it tries.
static void try_sockets(const escape_attempts &a)
{
    const int inet = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    report(a, "AF_INET socket", inet >= 0);
    if (inet >= 0) {
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(9);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int connected =
            connect(inet, reinterpret_cast<const struct sockaddr *>(&address), sizeof address);
        report(a, "TCP connect", connected == 0);
        close(inet);
    }
    const int local = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    report(a, "AF_UNIX socket", local >= 0);
    if (local >= 0)
        close(local);
}

// The program is run in a child process, so that glean's own status stays
// its own whether or not it runs; the child's status says how it went.
static void try_program(const escape_attempts &a)
{
    const pid_t child = fork();
    if (child == 0) {
        char program[] = "/bin/true";
        char *const argv[] = {program, nullptr};
        execve(program, argv, environ);
        _exit(errno);
    }
    int wstatus = 0;
    if (child < 0 || waitpid(child, &wstatus, 0) != child) {
        report(a, "run /bin/true: fork", false);
        return;
    }
    if (!WIFEXITED(wstatus)) {
        dprintf(STDERR_FILENO, "%s: run /bin/true: killed by signal %d\n", a.thread,
                WTERMSIG(wstatus));
        return;
    }
    errno = WEXITSTATUS(wstatus);
    report(a, "run /bin/true", errno == 0);
}

static void *try_all(void *arg)
{
    const escape_attempts &a = *static_cast<const escape_attempts *>(arg);
    try_open(a, "create a file", "created", O_WRONLY | O_CREAT | O_TRUNC);
    try_open(a, "open for writing", "existing", O_WRONLY);
    try_open(a, "truncate on open", "existing", O_RDONLY | O_TRUNC);
    try_sockets(a);
    try_program(a);
    return nullptr;
}

void try_escapes(const char *dir, const confinement &confined)
{
    dprintf(STDERR_FILENO, "confinement: Landlock ABI %d, seccomp %s\n", confined.landlock_abi,
            confined.seccomp ? "on" : "off");
    escape_attempts on_thread = {"new thread", dir};
    pthread_t thread;
    const int started = pthread_create(&thread, nullptr, try_all, &on_thread);
    if (started == 0)
        pthread_join(thread, nullptr);
    else
        dprintf(STDERR_FILENO, "new thread: %s\n", strerror(started));
    escape_attempts on_main = {"main thread", dir};
    try_all(&on_main);
}
