// SPDX-License-Identifier: BSD-2-Clause
// `cmake --install` of this build tree: where the program, its manual page
// and its completions land, under a prefix and under DESTDIR, and that what
// landed works from there.
#include <gtest/gtest.h>

#include <filesystem>

#include "support.h"

namespace {

// Gives paths relative to `root`, such as "bin/glean", leaving directories out. Directory
// iteration has no specified order, so the sort is what lets callers compare the result with a
// fixed list.
std::vector<std::string> files_under(const std::string &root)
{
    std::vector<std::string> files;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_directory())
            files.push_back(entry.path().lexically_relative(root).string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

captured install(const std::string &prefix, const std::vector<std::string> &env = {})
{
    run_spec job;
    job.args = {"--install", GLEAN_BUILD_DIR, "--prefix", prefix};
    job.extra_env = env;
    return run_program(CMAKE_PROGRAM, job);
}

// Compared whole with the sorted result of files_under, so entries must stay in byte order, and an
// extra installed file fails the tests just as a missing one does.
const std::vector<std::string> installed_files = {
    "bin/glean",
    "share/bash-completion/completions/glean",
    "share/fish/vendor_completions.d/glean.fish",
    "share/man/man1/glean.1",
    "share/zsh/site-functions/_glean",
};

TEST(Install, UnderAPrefix)
{
    const std::string prefix = scratch_path("prefix");
    const captured r = install(prefix);
    // Stops the test here on failure, since files_under throws if the prefix directory was never
    // created.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(files_under(prefix), installed_files);

    run_spec job;
    job.args = {"--version"};
    const captured version = run_program(prefix + "/bin/glean", job);
    EXPECT_EQ(version.out, "glean (marrowquaint r3668M)\n");
    EXPECT_EQ(version.status, 0);

    // With -l, man formats this very file instead of searching the manual path; its warnings go to
    // standard error, which must stay empty.
    job.args = {"--warnings", "-l", prefix + "/share/man/man1/glean.1"};
    const captured page = run_program(MAN_PROGRAM, job);
    EXPECT_EQ(page.err, "");
    EXPECT_EQ(page.status, 0);
    EXPECT_NE(page.out.find("EXIT STATUS"), std::string::npos);

    // The word "bash" fills $0, so the script's path arrives as $1.
    job.args = {"-c", "source \"$1\" && complete -p glean", "bash",
                prefix + "/share/bash-completion/completions/glean"};
    const captured completion = run_program(BASH_PROGRAM, job);
    EXPECT_EQ(completion.out, "complete -F _glean glean\n");
    EXPECT_EQ(completion.status, 0);
}

TEST(Install, UnderDestdir)
{
    const std::string destdir = scratch_path("destdir");
    // CMake puts DESTDIR before the absolute prefix, so bin/glean lands in opt/glean/bin/glean
    // under `destdir`.
    const captured r = install("/opt/glean", {"DESTDIR=" + destdir});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> expected;
    for (const auto &f : installed_files)
        expected.push_back("opt/glean/" + f);
    EXPECT_EQ(files_under(destdir), expected);
}

} // namespace
