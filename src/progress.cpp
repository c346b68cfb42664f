// SPDX-License-Identifier: BSD-2-Clause
// The progress line. Its state is the run's one line on its one terminal,
// shared by every scanning thread and by the diagnostics wherever they are
// written, so it is a record of this file's own rather than one a task owns.
// The counts are relaxed atomics: the line is an estimate, and a scan pays
// one addition and a look at a coarse clock for each block it reads.
#include "progress.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "extent.h"

namespace {

// The line is first drawn after this long, then redrawn at most this often.
const int64_t first_draw_ns = 1000000000;
const int64_t redraw_ns = 250000000;

const char erase_line[] = "\r\033[K";

struct progress_line {
    bool active; // set before any thread starts, then only read
    char *const *paths;
    int count;
    size_t columns;
    int64_t start_ns;
    uint64_t bytes;       // atomic
    int64_t next_draw_ns; // atomic, written under the lock
    int *scans;           // atomic: the scans reading each operand
    int last_found;       // atomic: where the last operand looked for was
    // Under the lock:
    int shown; // the operand named, from 1
    bool drawn;
    bool ended;
    bool total_counted;
    uint64_t total;
};

progress_line progress;
// Held to draw or erase the line, and around a diagnostic.
pthread_mutex_t progress_lock = PTHREAD_MUTEX_INITIALIZER;

int64_t now_ns()
{
    struct timespec t;
#if defined(CLOCK_MONOTONIC_COARSE)
    clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
#else
    clock_gettime(CLOCK_MONOTONIC, &t);
#endif
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Standard error is a terminal, and standard output is not that one: the
// same device, or /dev/tty, the controlling terminal, which is taken for it.
bool watched_terminal()
{
    if (isatty(STDERR_FILENO) != 1)
        return false;
    if (isatty(STDOUT_FILENO) != 1)
        return true;
    struct stat out;
    struct stat err;
    struct stat controlling;
    if (fstat(STDOUT_FILENO, &out) != 0 || fstat(STDERR_FILENO, &err) != 0)
        return false;
    if (out.st_rdev == err.st_rdev)
        return false;
    return stat("/dev/tty", &controlling) != 0 || controlling.st_rdev != out.st_rdev;
}

// The bytes a run will read, as far as can be known before: the sizes of
// regular files and block devices, their holes included, with operands
// that will fail (missing, directories) counting none. 0 when any input is
// something else, whose size is not known.
uint64_t input_total(char *const *paths, int count)
{
    struct stat st;
    if (count == 0)
        return fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode)
                   ? static_cast<uint64_t>(st.st_size)
                   : 0;
    uint64_t total = 0;
    for (int i = 0; i < count; i++) {
        if (stat(paths[i], &st) != 0 || S_ISDIR(st.st_mode))
            continue;
        const int64_t size = positioned_size_of(paths[i]);
        if (size < 0)
            return 0;
        total += static_cast<uint64_t>(size);
    }
    return total;
}

// The terminal's errors end the line, never the run; errno is kept for the
// diagnostic that may follow.
void write_terminal(const char *data, size_t length)
{
    const int saved = errno;
    while (length > 0) {
        const ssize_t n = write(STDERR_FILENO, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            progress.ended = true;
            break;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    errno = saved;
}

// Under the lock.
void draw(int64_t now)
{
    progress_line &p = progress;
    if (!p.total_counted) {
        p.total = input_total(p.paths, p.count);
        p.total_counted = true;
    }
    for (int i = 0; p.scans != nullptr && i < p.count; i++) {
        if (__atomic_load_n(&p.scans[i], __ATOMIC_RELAXED) > 0) {
            p.shown = i + 1;
            break;
        }
    }
    const progress_figures f = {__atomic_load_n(&p.bytes, __ATOMIC_RELAXED), p.total,
                                now - p.start_ns, p.shown, p.count};
    char text[progress_line_max + 8];
    text[0] = '\r';
    size_t length = 1 + format_progress(f, p.columns, text + 1);
    memcpy(text + length, erase_line + 1, sizeof erase_line - 2);
    length += sizeof erase_line - 2;
    write_terminal(text, length);
    p.drawn = true;
}

// Under the lock.
void erase()
{
    if (progress.drawn)
        write_terminal(erase_line, sizeof erase_line - 1);
    progress.drawn = false;
}

// Draws the line when a redraw is due and no one else holds it.
void tick()
{
    const int64_t now = now_ns();
    if (now < __atomic_load_n(&progress.next_draw_ns, __ATOMIC_RELAXED))
        return;
    if (pthread_mutex_trylock(&progress_lock) != 0)
        return;
    if (!progress.ended && now >= __atomic_load_n(&progress.next_draw_ns, __ATOMIC_RELAXED)) {
        draw(now);
        __atomic_store_n(&progress.next_draw_ns, now + redraw_ns, __ATOMIC_RELAXED);
    }
    pthread_mutex_unlock(&progress_lock);
}

// The operand that `name` points to, from 0, or -1 for none. Operands are
// scanned nearly in order, so the search starts a little before the last
// one found.
int operand_index(const char *name)
{
    const int last = __atomic_load_n(&progress.last_found, __ATOMIC_RELAXED);
    for (int i = last > 64 ? last - 64 : 0; i < progress.count; i++) {
        if (progress.paths[i] == name) {
            __atomic_store_n(&progress.last_found, i, __ATOMIC_RELAXED);
            return i;
        }
    }
    return -1;
}

} // namespace

void progress_start(char *const *paths, int count, bool allowed)
{
    progress_line &p = progress;
    p.active = false;
    if (!allowed || !watched_terminal())
        return;
    struct winsize size;
    p.columns = ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
    p.paths = paths;
    p.count = count;
    p.start_ns = now_ns();
    p.bytes = 0;
    p.next_draw_ns = p.start_ns + first_draw_ns;
    free(p.scans);
    p.scans =
        count > 1 ? static_cast<int *>(calloc(static_cast<size_t>(count), sizeof(int))) : nullptr;
    p.last_found = 0;
    p.shown = 0;
    p.drawn = false;
    p.ended = false;
    p.total_counted = false;
    p.total = 0;
    p.active = true;
    static bool erased_at_exit = false;
    if (!erased_at_exit)
        erased_at_exit = atexit(progress_end) == 0;
}

void progress_add(uint64_t bytes)
{
    if (!progress.active)
        return;
    __atomic_add_fetch(&progress.bytes, bytes, __ATOMIC_RELAXED);
    tick();
}

int progress_scan_began(const char *name)
{
    if (!progress.active || progress.scans == nullptr)
        return -1;
    const int scan = operand_index(name);
    if (scan >= 0)
        __atomic_add_fetch(&progress.scans[scan], 1, __ATOMIC_RELAXED);
    return scan;
}

void progress_scan_ended(int scan)
{
    if (scan >= 0)
        __atomic_sub_fetch(&progress.scans[scan], 1, __ATOMIC_RELAXED);
}

// The deadline is on the condition's clock, the real-time one; the
// monotonic clock only says how long to wait.
void progress_wait(pthread_cond_t &cond, pthread_mutex_t &mutex)
{
    if (!progress.active) {
        pthread_cond_wait(&cond, &mutex);
        return;
    }
    int64_t wait = __atomic_load_n(&progress.next_draw_ns, __ATOMIC_RELAXED) - now_ns();
    if (wait < 1000000)
        wait = 1000000;
    if (wait > first_draw_ns)
        wait = first_draw_ns;
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    const int64_t ns = deadline.tv_nsec + wait;
    deadline.tv_sec += static_cast<time_t>(ns / 1000000000);
    deadline.tv_nsec = static_cast<long>(ns % 1000000000);
    if (pthread_cond_timedwait(&cond, &mutex, &deadline) != ETIMEDOUT)
        return;
    pthread_mutex_unlock(&mutex);
    tick();
    pthread_mutex_lock(&mutex);
}

void progress_hold()
{
    if (!progress.active)
        return;
    pthread_mutex_lock(&progress_lock);
    erase();
}

void progress_release()
{
    if (progress.active)
        pthread_mutex_unlock(&progress_lock);
}

void progress_end()
{
    if (!progress.active)
        return;
    progress_hold();
    progress.ended = true;
    progress_release();
}

namespace {

// A count of bytes in binary units, three figures at most.
void put_size(char *to, size_t size, double bytes)
{
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    int unit = 0;
    while (bytes >= 1023.5 && unit < 6) {
        bytes /= 1024;
        unit++;
    }
    if (unit == 0 || bytes >= 99.95)
        snprintf(to, size, "%.0f %s", bytes, units[unit]);
    else
        snprintf(to, size, "%.1f %s", bytes, units[unit]);
}

void put_time_left(char *to, size_t size, double seconds)
{
    uint64_t s = seconds < 3.6e8 ? static_cast<uint64_t>(seconds) : 360000000;
    if (seconds < 3.6e8 && seconds - static_cast<double>(s) >= 0.5)
        s++;
    if (s >= 3600)
        snprintf(to, size, "%" PRIu64 ":%02u:%02u left", s / 3600,
                 static_cast<unsigned>(s / 60 % 60), static_cast<unsigned>(s % 60));
    else
        snprintf(to, size, "%u:%02u left", static_cast<unsigned>(s / 60),
                 static_cast<unsigned>(s % 60));
}

enum { FIELD_DONE, FIELD_RATE, FIELD_LEFT, FIELD_OPERAND, FIELDS };
const size_t field_size = 64;

// The fields of `set` (a bit for each) that are not empty, with a comma and
// a space between them.
size_t join_fields(const char (*fields)[field_size], unsigned set, char *to)
{
    size_t length = 0;
    for (int i = 0; i < FIELDS; i++) {
        if ((set & (1U << i)) == 0 || fields[i][0] == '\0')
            continue;
        if (length > 0) {
            to[length++] = ',';
            to[length++] = ' ';
        }
        const size_t n = strlen(fields[i]);
        memcpy(to + length, fields[i], n);
        length += n;
    }
    return length;
}

} // namespace

size_t format_progress(const progress_figures &f, size_t columns, char *line)
{
    char fields[FIELDS][field_size] = {};
    const bool known = f.total != 0;
    // A scan may read a little past a part, and a file may grow.
    const uint64_t bytes = known && f.bytes > f.total ? f.total : f.bytes;
    const double rate =
        f.elapsed_ns > 0 ? static_cast<double>(bytes) * 1e9 / static_cast<double>(f.elapsed_ns) : 0;
    put_size(fields[FIELD_DONE], sizeof fields[FIELD_DONE], static_cast<double>(bytes));
    if (known) {
        char total[32];
        put_size(total, sizeof total, static_cast<double>(f.total));
        const int percent =
            static_cast<int>(static_cast<double>(bytes) * 100 / static_cast<double>(f.total));
        const size_t used = strlen(fields[FIELD_DONE]);
        snprintf(fields[FIELD_DONE] + used, sizeof fields[FIELD_DONE] - used, " of %s (%d%%)",
                 total, percent);
    }
    if (f.elapsed_ns > 0) {
        char size[32];
        put_size(size, sizeof size, rate);
        snprintf(fields[FIELD_RATE], sizeof fields[FIELD_RATE], "%s/s", size);
    }
    if (known && rate > 0)
        put_time_left(fields[FIELD_LEFT], sizeof fields[FIELD_LEFT],
                      static_cast<double>(f.total - bytes) / rate);
    if (f.operands > 1 && f.operand > 0)
        snprintf(fields[FIELD_OPERAND], sizeof fields[FIELD_OPERAND], "file %d of %d", f.operand,
                 f.operands);

    // The figures kept as the line narrows: the operand goes first, then the
    // rate, then the time left.
    static const unsigned kept[] = {0xF, 0x7, 0x5, 0x1};
    size_t limit = columns > 0 ? columns - 1 : 0;
    if (limit > progress_line_max)
        limit = progress_line_max;
    char joined[FIELDS * (field_size + 2)];
    size_t length = 0;
    for (const unsigned set : kept) {
        length = join_fields(fields, set, joined);
        if (length <= limit)
            break;
    }
    if (length > limit)
        length = limit;
    memcpy(line, joined, length);
    line[length] = '\0';
    return length;
}
