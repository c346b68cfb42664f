// SPDX-License-Identifier: BSD-2-Clause
// Runs a fuzz target over the files named on the command line, and over
// every file in each directory named there, where libFuzzer is not linked:
// the targets stay built in every configuration, and a corpus or a crash
// can be replayed with any compiler.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "fuzz_io.h"

static bool replay_file(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        perror(path.c_str());
        return false;
    }
    std::vector<uint8_t> data;
    uint8_t buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        data.insert(data.end(), buffer, buffer + n);
    const bool read_failed = ferror(f) != 0;
    fclose(f);
    if (read_failed) {
        perror(path.c_str());
        return false;
    }
    // A copy of exactly the input's size lets the sanitizers catch a read
    // past its end.
    std::vector<uint8_t> exact(data);
    LLVMFuzzerTestOneInput(exact.data(), exact.size());
    return true;
}

// The entries of a directory in name order, so that replays are repeatable.
static std::vector<std::string> directory_files(const std::string &dir)
{
    std::vector<std::string> files;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return files;
    while (const dirent *entry = readdir(d)) {
        const std::string path = dir + "/" + entry->d_name;
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            files.push_back(path);
    }
    closedir(d);
    std::sort(files.begin(), files.end());
    return files;
}

int main(int argc, char **argv)
{
    LLVMFuzzerInitialize(&argc, &argv);
    int replayed = 0;
    bool failed = false;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        // libFuzzer's own flags are accepted and ignored.
        if (arg.size() > 1 && arg[0] == '-')
            continue;
        struct stat st;
        if (stat(arg.c_str(), &st) != 0) {
            perror(arg.c_str());
            failed = true;
            continue;
        }
        const std::vector<std::string> files =
            S_ISDIR(st.st_mode) ? directory_files(arg) : std::vector<std::string>{arg};
        for (const auto &file : files) {
            if (replay_file(file))
                replayed++;
            else
                failed = true;
        }
    }
    fprintf(stderr, "%s: replayed %d inputs\n", argv[0], replayed);
    return failed ? 1 : 0;
}
