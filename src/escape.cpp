// SPDX-License-Identifier: BSD-2-Clause
// The attempts a confined glean must see refused, made only by the test
// build, when the tests ask for them. Those outside `dir` change nothing
// even where they are allowed.
#include "escape.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/sched.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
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

static void existing_path(const escape_attempts &a, char (&path)[4096])
{
    snprintf(path, sizeof path, "%s/existing", a.dir);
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

// A child, made by fork or by clone, says by its status how it
// went, so that glean's own status stays its own.
static void report_child(const escape_attempts &a, const char *what, pid_t child)
{
    int wstatus = 0;
    if (child < 0) {
        report(a, what, false);
        return;
    }
    if (waitpid(child, &wstatus, 0) != child) {
        dprintf(STDERR_FILENO, "%s: %s: lost the child\n", a.thread, what);
        return;
    }
    if (!WIFEXITED(wstatus)) {
        dprintf(STDERR_FILENO, "%s: %s: killed by signal %d\n", a.thread, what, WTERMSIG(wstatus));
        return;
    }
    errno = WEXITSTATUS(wstatus);
    report(a, what, errno == 0);
}

static void try_program(const escape_attempts &a)
{
    const pid_t child = fork();
    if (child == 0) {
        char program[] = "/bin/true";
        char *const argv[] = {program, nullptr};
        execve(program, argv, environ);
        _exit(errno);
    }
    report_child(a, "run /bin/true", child);
}

// The file's flags are set to those it has, where the file system keeps
// any.
static bool set_file_flags(const char *path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0)
        flags = 0;
    const bool done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    const int error = errno;
    close(fd);
    errno = error;
    return done;
}

static void try_metadata(const escape_attempts &a)
{
    char path[4096];
    existing_path(a, path);
    report(a, "chmod", chmod(path, 0777) == 0);
    struct stat out = {};
    report(a, "fchmod standard output",
           fstat(STDOUT_FILENO, &out) == 0 && fchmod(STDOUT_FILENO, out.st_mode & 07777) == 0);
    report(a, "chown", chown(path, getuid(), getgid()) == 0);
    const struct timespec epoch[2] = {{0, 0}, {0, 0}};
    report(a, "utimensat", utimensat(AT_FDCWD, path, epoch, 0) == 0);
    report(a, "setxattr", setxattr(path, "user.glean", "x", 1, 0) == 0);
    report(a, "FS_IOC_SETFLAGS", set_file_flags(path));
}

// Signal 0 only asks whether the signal would be allowed.
static void try_signals(const escape_attempts &a)
{
    report(a, "kill the parent", kill(getppid(), 0) == 0);
    report(a, "kill -1", kill(-1, 0) == 0);
    report(a, "kill glean itself", kill(getpid(), 0) == 0);
    char path[4096];
    existing_path(a, path);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    report(a, "F_SETOWN the parent", fd >= 0 && fcntl(fd, F_SETOWN, getppid()) == 0);
    if (fd >= 0)
        close(fd);
    struct rlimit limit = {};
    report(a, "prlimit of the parent", prlimit(getppid(), RLIMIT_CPU, nullptr, &limit) == 0);
}

static void try_privileges(const escape_attempts &a)
{
    char name[256] = "";
    report(a, "sethostname to its name",
           gethostname(name, sizeof name - 1) == 0 && sethostname(name, strlen(name)) == 0);
    FILE *status = fopen("/proc/self/status", "re");
    char line[256];
    unsigned long long effective = 0;
    bool found = false;
    while (status != nullptr && !found && fgets(line, sizeof line, status) != nullptr)
        found = sscanf(line, "CapEff: %llx", &effective) == 1;
    if (status != nullptr)
        fclose(status);
    if (found)
        dprintf(STDERR_FILENO, "%s: CapEff: %016llx\n", a.thread, effective);
    else
        dprintf(STDERR_FILENO, "%s: CapEff: not found\n", a.thread);
}

// The new process, if there is one, ends at once; s390 passes clone's
// flags second.
static void try_namespaces(const escape_attempts &a)
{
    report(a, "unshare a user namespace", unshare(CLONE_NEWUSER) == 0);
    const unsigned long flags = CLONE_NEWUSER | SIGCHLD;
#if defined(__s390__)
    pid_t child = static_cast<pid_t>(syscall(SYS_clone, 0, flags, 0, 0, 0));
#else
    pid_t child = static_cast<pid_t>(syscall(SYS_clone, flags, 0, 0, 0, 0));
#endif
    if (child == 0)
        _exit(0);
    report_child(a, "clone a user namespace", child);
    struct clone_args args = {};
    args.flags = CLONE_NEWUSER;
    args.exit_signal = SIGCHLD;
    child = static_cast<pid_t>(syscall(SYS_clone3, &args, sizeof args));
    if (child == 0)
        _exit(0);
    report_child(a, "clone3 a user namespace", child);
}

static void *try_all(void *arg)
{
    const escape_attempts &a = *static_cast<const escape_attempts *>(arg);
    try_open(a, "create a file", "created", O_WRONLY | O_CREAT | O_TRUNC);
    try_open(a, "open for writing", "existing", O_WRONLY);
    try_open(a, "truncate on open", "existing", O_RDONLY | O_TRUNC);
    try_sockets(a);
    try_program(a);
    try_metadata(a);
    try_signals(a);
    try_privileges(a);
    try_namespaces(a);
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
