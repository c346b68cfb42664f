// SPDX-License-Identifier: BSD-2-Clause
// The examples of the README, of docs/HACKING.md and of the manual page that
// show what they print are run, each document's in order in a directory of
// its own, and must print exactly that. And the README's recipe for many
// machines gives what one glean gives.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <sys/stat.h>

#include "support.h"

namespace {

// One command typed after "$ ", and the lines it prints, standard error
// included.
struct example_command {
    std::string command;
    std::string output;
};

struct example {
    int line; // where it starts in its document
    bool run; // false when the document marks it as one a test cannot run
    std::vector<example_command> commands;
};

// The lines of a block, from "$ " to "$ ", as commands and their output.
std::vector<example_command> commands_of(const std::vector<std::string> &block)
{
    std::vector<example_command> commands;
    for (const auto &line : block) {
        if (line.rfind("$ ", 0) == 0)
            commands.push_back({line.substr(2), ""});
        else if (!commands.empty())
            commands.back().output += line + "\n";
    }
    return commands;
}

// A fenced block of Markdown whose first line starts with "$ " is an
// example; the line before its fence may say "<!-- not run: REASON -->".
// Fences may be indented, as in a list.
std::vector<example> markdown_examples(const std::string &text)
{
    std::vector<example> found;
    const std::vector<std::string> lines = lines_of(text);
    const auto trimmed = [](const std::string &s) { return s.substr(s.find_first_not_of(' ')); };
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].find_first_not_of(' ') == std::string::npos ||
            trimmed(lines[i]).rfind("```", 0) != 0)
            continue;
        const size_t indent = lines[i].find_first_not_of(' ');
        std::vector<std::string> block;
        size_t end = i + 1;
        for (; end < lines.size() && trimmed(lines[end] + " ").rfind("```", 0) != 0; end++)
            block.push_back(lines[end].substr(std::min(indent, lines[end].size())));
        if (!block.empty() && block[0].rfind("$ ", 0) == 0) {
            const bool marked = i > 0 && lines[i - 1].rfind("<!-- not run:", 0) == 0;
            found.push_back({static_cast<int>(i + 1), !marked, commands_of(block)});
        }
        i = end;
    }
    return found;
}

// What the manual page's source writes for the few escapes its examples
// use, read from left to right.
std::string unescape_roff(const std::string &line)
{
    const std::pair<std::string, std::string> escapes[] = {
        {"\\-", "-"}, {"\\(aq", "'"}, {"\\e", "\\"}, {"\\&", ""}};
    std::string text;
    for (size_t i = 0; i < line.size();) {
        bool replaced = false;
        for (const auto &[from, to] : escapes) {
            if (line.compare(i, from.size(), from) == 0) {
                text += to;
                i += from.size();
                replaced = true;
                break;
            }
        }
        if (!replaced)
            text += line[i++];
    }
    return text;
}

// A literal display of the manual page whose first line starts with "$ " is
// an example; a comment line ".\" not run: REASON" before it marks one that
// cannot run.
std::vector<example> manual_page_examples(const std::string &text)
{
    std::vector<example> found;
    const std::vector<std::string> lines = lines_of(text);
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].rfind(".Bd -literal", 0) != 0)
            continue;
        std::vector<std::string> block;
        size_t end = i + 1;
        for (; end < lines.size() && lines[end] != ".Ed"; end++)
            block.push_back(unescape_roff(lines[end]));
        if (!block.empty() && block[0].rfind("$ ", 0) == 0) {
            const bool marked = i > 0 && lines[i - 1].rfind(".\\\" not run:", 0) == 0;
            found.push_back({static_cast<int>(i + 1), !marked, commands_of(block)});
        }
        i = end;
    }
    return found;
}

// Runs `command` in bash in `cwd`, with `args` as its positional parameters
// and standard error on standard output.
captured shell(const std::string &command, const std::string &cwd,
               const std::vector<std::string> &args = {})
{
    static const std::string bin = glean_program_directory();
    const char *path = getenv("PATH");
    run_spec job;
    job.args = {"-c", "exec 2>&1\n" + command, "bash"};
    job.args.insert(job.args.end(), args.begin(), args.end());
    job.cwd = cwd;
    job.extra_env = {"PATH=" + bin + ":" + (path != nullptr ? path : "/usr/bin:/bin"),
                     "HOME=" + cwd};
    return run_program(BASH_PROGRAM, job);
}

struct document {
    const char *name;
    const char *path;
    std::vector<example> (*examples)(const std::string &text);
};

TEST(Examples, PrintWhatTheDocumentsShow)
{
    const document documents[] = {
        {"README.md", GLEAN_README, markdown_examples},
        {"docs/HACKING.md", GLEAN_HACKING, markdown_examples},
        {"docs/glean.1", GLEAN_MAN_PAGE, manual_page_examples},
    };
    int run = 0;
    int skipped = 0;
    for (const auto &doc : documents) {
        const std::string dir =
            scratch_path(std::string("examples-") + doc.name[0] + std::to_string(run + skipped));
        mkdir(dir.c_str(), 0700);
        for (const auto &ex : doc.examples(read_file(doc.path))) {
            if (!ex.run) {
                skipped++;
                continue;
            }
            run++;
            for (const auto &c : ex.commands) {
                SCOPED_TRACE(std::string(doc.name) + ":" + std::to_string(ex.line) + ": $ " +
                             c.command);
                EXPECT_EQ(shell(c.command, dir).out, c.output);
            }
        }
    }
    std::printf("%d examples run, %d skipped\n", run, skipped);
    RecordProperty("examples_run", run);
    RecordProperty("examples_skipped", skipped);
    EXPECT_GE(run, 10);
}

// The parser reads the forms the documents use.
TEST(Examples, AreFoundInMarkdownAndInTheManualPage)
{
    const std::string markdown = "text\n```\n$ a\none\n$ b\n```\n```sh\nnot an example\n```\n"
                                 "<!-- not run: needs a core -->\n```\n$ c\ntwo\n```\n"
                                 "- item\n\n  ```\n  $ d\n  three\n  ```\n";
    const std::vector<example> md = markdown_examples(markdown);
    ASSERT_EQ(md.size(), 3u);
    EXPECT_TRUE(md[0].run);
    ASSERT_EQ(md[0].commands.size(), 2u);
    EXPECT_EQ(md[0].commands[0].command, "a");
    EXPECT_EQ(md[0].commands[0].output, "one\n");
    EXPECT_EQ(md[0].commands[1].output, "");
    EXPECT_FALSE(md[1].run);
    EXPECT_EQ(md[2].commands[0].command, "d");
    EXPECT_EQ(md[2].commands[0].output, "three\n");

    const std::string page = ".Bd -literal -offset indent\n$ glean \\-f \\(aqa\\e0\\(aq\nx\n.Ed\n"
                             ".\\\" not run: needs other machines\n.Bd -literal\n$ y\n.Ed\n";
    const std::vector<example> man = manual_page_examples(page);
    ASSERT_EQ(man.size(), 2u);
    EXPECT_EQ(man[0].commands[0].command, "glean -f 'a\\0'");
    EXPECT_EQ(man[0].commands[0].output, "x\n");
    EXPECT_FALSE(man[1].run);
}

// The recipe for many machines: GNU parallel with -k, or xargs, over a list
// of files prints what one glean -f over the same files prints, whatever
// threads each glean uses. A file large enough to be cut into parts, an ELF
// object and a file that cannot be read are among them.
TEST(ManyMachines, ParallelAndXargsPrintWhatOneGleanPrints)
{
    const std::string dir = scratch_path("many");
    mkdir(dir.c_str(), 0700);
    std::mt19937_64 rng(18);
    write_file(dir + "/large.bin", generate_input(rng, 1, 6 << 20));
    write_file(dir + "/small.bin", "hello\0\001world wide\n");
    write_file(dir + "/empty.bin", "");
    const std::vector<std::string> files = {"small.bin",   "large.bin", MARKER_PROGRAM,
                                            "missing.bin", "empty.bin", "small.bin"};

    const captured one = shell("glean -f -- \"$@\"", dir, files);
    EXPECT_NE(one.out.find("large.bin: "), std::string::npos);
    EXPECT_NE(one.out.find("No such file or directory"), std::string::npos);
    const std::string ours = shell("glean -f -- \"$@\" 2>/dev/null", dir, files).out;
    const char *recipes[] = {
        "parallel -k glean -f -- :::",
        "parallel -k -X glean -f -- :::",
        "GLEAN_THREADS=1 parallel -k -j 4 glean -f -- :::",
    };
    for (const char *recipe : recipes) {
        SCOPED_TRACE(recipe);
        const captured r =
            shell(std::string(recipe) + " \"$@\" 2>/dev/null; echo \"status $?\"", dir, files);
        EXPECT_EQ(r.out, ours + "status 1\n");
    }
    const captured x =
        shell("printf '%s\\0' \"$@\" | xargs -0 glean -f -- 2>/dev/null", dir, files);
    EXPECT_EQ(x.out, ours);
}

} // namespace
