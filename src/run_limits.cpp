// SPDX-License-Identifier: BSD-2-Clause
// The limits a run can use, read once before its threads start.
#include "run_limits.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include "small_file.h"

// Without /proc, the descriptors counted are those below this: a process
// that holds more under a limit above it is left to the fallback at the
// turn.
static const int polled_descriptors = 4096;

// The descriptors open below `limit`, by poll(2), which marks each closed
// one POLLNVAL and waits for none.
static uint64_t polled_open_descriptors(int limit)
{
    struct pollfd fds[512];
    uint64_t open = 0;
    for (int first = 0; first < limit; first += 512) {
        const int count = limit - first < 512 ? limit - first : 512;
        for (int i = 0; i < count; i++)
            fds[i] = {first + i, 0, 0};
        if (poll(fds, static_cast<nfds_t>(count), 0) < 0)
            return static_cast<uint64_t>(limit);
        for (int i = 0; i < count; i++)
            open += (fds[i].revents & POLLNVAL) == 0 ? 1 : 0;
    }
    return open;
}

// The descriptors open, as /proc/self/fd lists them (less the one that
// reads it), however high they are.
static uint64_t open_descriptors(int limit)
{
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return polled_open_descriptors(limit < polled_descriptors ? limit : polled_descriptors);
    uint64_t open = 0;
    while (const dirent *entry = readdir(dir))
        open += entry->d_name[0] != '.' ? 1 : 0;
    closedir(dir);
    return open > 0 ? open - 1 : 0;
}

uint64_t descriptors_left()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return no_limit;
    const int below = limit.rlim_cur < static_cast<rlim_t>(polled_descriptors)
                          ? static_cast<int>(limit.rlim_cur)
                          : polled_descriptors;
    const uint64_t used = open_descriptors(below) + descriptor_margin;
    const uint64_t total = static_cast<uint64_t>(limit.rlim_cur);
    return total > used ? total - used : 0;
}

// The file `name` in `dir`, up to `size` - 1 bytes of it, or false.
static bool read_text(const char *dir, const char *name, char *text, size_t size)
{
    char file[4096];
    if (snprintf(file, sizeof file, "%s/%s", dir, name) >= static_cast<int>(sizeof file))
        return false;
    return read_small_file(file, text, size);
}

uint64_t address_space_left()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return no_limit;
    // The first field of statm is the size of the address space in pages.
    char line[256];
    const long page = sysconf(_SC_PAGESIZE);
    if (!read_text("/proc/self", "statm", line, sizeof line) || page <= 0)
        return 0;
    const uint64_t used = strtoull(line, nullptr, 10) * static_cast<uint64_t>(page);
    const uint64_t total = static_cast<uint64_t>(limit.rlim_cur);
    return total > used ? total - used : 0;
}

uint64_t parse_memory_value(const char *text)
{
    if (text[0] < '0' || text[0] > '9')
        return no_limit;
    char *end;
    errno = 0;
    const unsigned long long value = strtoull(text, &end, 10);
    if (errno != 0 || (*end != '\0' && *end != '\n'))
        return no_limit;
    return static_cast<uint64_t>(value);
}

// The first `c` in [from, end), or end.
static const char *find_in(const char *from, const char *end, char c)
{
    while (from < end && *from != c)
        from++;
    return from;
}

// Whether `list`, controllers parted by commas up to `end`, names
// `controller`.
static bool names_controller(const char *list, const char *end, const char *controller)
{
    const size_t wanted = strlen(controller);
    while (list < end) {
        const char *stop = find_in(list, end, ',');
        if (static_cast<size_t>(stop - list) == wanted && memcmp(list, controller, wanted) == 0)
            return true;
        list = stop + 1;
    }
    return false;
}

bool cgroup_path(const char *text, const char *controller, char *path, size_t size)
{
    const char *const text_end = text + strlen(text);
    for (const char *line = text; line < text_end;) {
        const char *end = find_in(line, text_end, '\n');
        const char *first = find_in(line, end, ':');
        const char *second = first < end ? find_in(first + 1, end, ':') : end;
        if (second < end) {
            const bool wanted = controller == nullptr
                                    ? second == first + 1 && first == line + 1 && line[0] == '0'
                                    : names_controller(first + 1, second, controller);
            const size_t length = static_cast<size_t>(end - second - 1);
            if (wanted && length > 0 && second[1] == '/' && length < size) {
                memcpy(path, second + 1, length);
                path[length] = '\0';
                return true;
            }
        }
        line = end + 1;
    }
    return false;
}

uint64_t memory_stat_value(const char *text, const char *key)
{
    const size_t length = strlen(key);
    for (const char *line = text; *line != '\0';) {
        if (strncmp(line, key, length) == 0 && line[length] == ' ') {
            const uint64_t value = parse_memory_value(line + length + 1);
            return value == no_limit ? 0 : value;
        }
        const char *newline = strchr(line, '\n');
        if (newline == nullptr)
            break;
        line = newline + 1;
    }
    return 0;
}

// What one cgroup directory leaves; no_limit when it sets no limit.
static uint64_t memory_left_in(const char *dir, const memory_files &files)
{
    char text[8192];
    if (!read_text(dir, files.limit, text, sizeof text))
        return no_limit;
    // cgroup v1 writes its "no limit" as the largest number of pages.
    const uint64_t limit = parse_memory_value(text);
    if (limit >= uint64_t{1} << 62)
        return no_limit;
    uint64_t usage = 0;
    if (read_text(dir, files.usage, text, sizeof text) && parse_memory_value(text) != no_limit)
        usage = parse_memory_value(text);
    if (read_text(dir, "memory.stat", text, sizeof text)) {
        const uint64_t cache = memory_stat_value(text, files.cache_key);
        usage = usage > cache ? usage - cache : 0;
    }
    return limit > usage ? limit - usage : 0;
}

uint64_t hierarchy_memory_left(const char *mount, const char *path, const memory_files &files)
{
    char dir[4096];
    // The root's path is "/", which is the mount itself.
    if (snprintf(dir, sizeof dir, "%s%s", mount, strcmp(path, "/") == 0 ? "" : path) >=
        static_cast<int>(sizeof dir))
        return no_limit;
    const size_t mount_length = strlen(mount);
    uint64_t left = no_limit;
    for (;;) {
        const uint64_t here = memory_left_in(dir, files);
        left = here < left ? here : left;
        char *slash = strrchr(dir + mount_length, '/');
        if (slash == nullptr)
            break;
        *slash = '\0';
    }
    return left;
}

uint64_t cgroup_memory_left()
{
    char text[4096];
    if (!read_text("/proc/self", "cgroup", text, sizeof text))
        return no_limit;
    char path[4096];
    uint64_t left = no_limit;
    if (cgroup_path(text, nullptr, path, sizeof path)) {
        // The v2 hierarchy is mounted alone, or beside v1 as "unified".
        static const char *const mounts[] = {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"};
        for (const char *mount : mounts) {
            const uint64_t here =
                hierarchy_memory_left(mount, path, {"memory.max", "memory.current", "file"});
            left = here < left ? here : left;
        }
    }
    if (cgroup_path(text, "memory", path, sizeof path)) {
        const uint64_t here = hierarchy_memory_left(
            "/sys/fs/cgroup/memory", path,
            {"memory.limit_in_bytes", "memory.usage_in_bytes", "total_cache"});
        left = here < left ? here : left;
    }
    return left;
}

run_limits read_run_limits()
{
    run_limits limits;
    limits.descriptors = descriptors_left();
    limits.address_space = address_space_left();
    const uint64_t cgroup = cgroup_memory_left();
    limits.memory = limits.address_space < cgroup ? limits.address_space : cgroup;
    return limits;
}

descriptor_budget make_descriptor_budget(uint64_t descriptors)
{
    return {descriptors > INT64_MAX ? INT64_MAX : static_cast<int64_t>(descriptors)};
}

bool take_descriptor(descriptor_budget &budget)
{
    if (__atomic_sub_fetch(&budget.left, 1, __ATOMIC_RELAXED) >= 0)
        return true;
    __atomic_add_fetch(&budget.left, 1, __ATOMIC_RELAXED);
    return false;
}

void give_descriptor(descriptor_budget &budget)
{
    __atomic_add_fetch(&budget.left, 1, __ATOMIC_RELAXED);
}
