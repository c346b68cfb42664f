// SPDX-License-Identifier: BSD-2-Clause
// The help text, the manual page and the shell completions against the
// option table of the front end, read out of its source, so that none of
// them can name an option the program lacks or miss one it has.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>

#include "support.h"

namespace {

using names = std::set<std::string>;

// What the front end's source declares: "-a" and "--all" for each option,
// "-N" for the digit options, and the letters that -e and -t accept.
struct option_table {
    names options;
    names encodings;
    names radices;
};

std::string between(const std::string &text, const std::string &from, const std::string &to)
{
    const size_t start = text.find(from);
    if (start == std::string::npos)
        return "";
    const size_t end = text.find(to, start + from.size());
    return text.substr(start + from.size(), end - start - from.size());
}

names matches(const std::string &text, const std::regex &pattern)
{
    names found;
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it)
        found.insert((*it)[1]);
    return found;
}

const option_table &table()
{
    static const option_table t = [] {
        const std::string source = read_file(GLEAN_CLI_SOURCE);
        option_table read;
        for (char c : between(source, "short_options[] = \"", "\"")) {
            if (c == ':')
                continue;
            read.options.insert(c >= '0' && c <= '9' ? "-N" : std::string("-") + c);
        }
        for (const auto &name : matches(between(source, "long_options[] = {", "};"),
                                        std::regex(R"re(\{"([a-z-]+)",)re")))
            read.options.insert("--" + name);
        const std::regex letter(R"(case '(.)':)");
        read.encodings = matches(between(source, "void select_encoding(", "\n}\n"), letter);
        read.radices = matches(between(source, "void select_radix(", "\n}\n"), letter);
        return read;
    }();
    return t;
}

// The options a completion offers: the digit options build a number being
// typed, not a word to complete.
names completable_options()
{
    names n = table().options;
    n.erase("-N");
    return n;
}

std::vector<std::string> words_of(const std::string &text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// "--bytes=N," names the option --bytes.
std::string option_name(std::string word)
{
    word = word.substr(0, word.find_first_of("=,"));
    return word;
}

captured run_tool(const std::string &program, const std::vector<std::string> &args,
                  const std::string &cwd = "")
{
    run_spec job;
    job.args = args;
    job.cwd = cwd;
    job.extra_env = {"HOME=" + scratch_dir(), "XDG_CONFIG_HOME=" + scratch_path("config"),
                     "XDG_DATA_HOME=" + scratch_path("data")};
    return run_program(program, job);
}

captured glean(const std::vector<std::string> &args)
{
    run_spec job;
    job.args = args;
    return run_glean(job);
}

TEST(OptionTable, HelpTextNamesEveryListedOption)
{
    const captured r = glean({"--help"});
    ASSERT_EQ(r.status, 1);
    names in_help;
    bool in_options = false;
    for (const auto &line : lines_of(r.err)) {
        if (in_options) {
            for (const auto &word : words_of(line))
                if (word.size() > 1 && word[0] == '-')
                    in_help.insert(option_name(word));
        }
        in_options = in_options || line.find("Options:") != std::string::npos;
    }
    // -V is accepted like -v, but the help text has always listed -v alone.
    names expected = table().options;
    expected.erase("-V");
    EXPECT_EQ(in_help, expected);
}

// Each ".It" line of an option list names its options after "Fl" macros
// ("Fl Ns Ar N" is the digit form); each ".It Cm x" under one names a
// letter that option accepts.
TEST(OptionTable, ManualPageNamesEveryOptionAndLetter)
{
    names in_page;
    std::map<std::string, names> letters;
    std::string current;
    for (const auto &line : lines_of(read_file(GLEAN_MAN_PAGE))) {
        const std::vector<std::string> w = words_of(line);
        if (w.empty() || w[0] != ".It")
            continue;
        if (w.size() == 3 && w[1] == "Cm") {
            letters[current].insert(w[2]);
            continue;
        }
        bool first = true;
        for (size_t i = 1; i + 1 < w.size(); i++) {
            if (w[i] != "Fl")
                continue;
            std::string name = "-";
            if (w[i + 1] == "Ns" && i + 3 < w.size() && w[i + 2] == "Ar")
                name += w[i + 3];
            else
                name += std::regex_replace(w[i + 1], std::regex(R"(\\-)"), "-");
            in_page.insert(name);
            if (first)
                current = name;
            first = false;
        }
    }
    EXPECT_EQ(in_page, table().options);
    EXPECT_EQ(letters["-e"], table().encodings);
    EXPECT_EQ(letters["-t"], table().radices);
}

TEST(ManualPage, FormatsWithoutWarnings)
{
    captured r = run_tool(GROFF_PROGRAM, {"-mdoc", "-ww", "-z", "-Tutf8", GLEAN_MAN_PAGE});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    r = run_tool(MAN_PROGRAM, {"--warnings", "-l", GLEAN_MAN_PAGE});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("print the runs of printable characters in files"), std::string::npos);
}

// mandoc's checker knows the mdoc macros better than groff and reports
// misplaced or redundant ones that groff formats silently.
TEST(ManualPage, PassesMandocLint)
{
    const captured r = run_tool(MANDOC_PROGRAM, {"-T", "lint", "-W", "warning", GLEAN_MAN_PAGE});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// Its notes of style too, but for those about the machine's own manuals:
// a page named by .Xr that is not installed, a database not brought up to
// date.
TEST(ManualPage, HasNoNoteOfStyle)
{
    const captured r = run_tool(MANDOC_PROGRAM, {"-T", "lint", "-W", "style", GLEAN_MAN_PAGE});
    std::string notes;
    for (const auto &line : lines_of(r.out + r.err))
        if (line.find("referenced manual not found") == std::string::npos &&
            line.find("mandoc.db") == std::string::npos)
            notes += line + "\n";
    EXPECT_EQ(notes, "");
    EXPECT_LE(r.status, 1); // 1: a note of style was made
}

TEST(ManualPage, FooterCarriesTheProjectVersion)
{
    const std::string page = read_file(GLEAN_MAN_PAGE);
    EXPECT_NE(page.find("\n.Os glean " GLEAN_VERSION "\n"), std::string::npos);
}

// Calls the completion function as bash would for the words typed so far,
// the last one being completed, and returns its replies.
std::vector<std::string> bash_complete(const std::vector<std::string> &words,
                                       const std::string &cwd = "")
{
    std::vector<std::string> args = {
        "-c",
        "source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _glean; "
        "((${#COMPREPLY[@]})) && printf '%s\\n' \"${COMPREPLY[@]}\"; exit 0",
        "bash", GLEAN_BASH_COMPLETION, "glean"};
    args.insert(args.end(), words.begin(), words.end());
    const captured r = run_tool(BASH_PROGRAM, args, cwd);
    EXPECT_EQ(r.err, "");
    return lines_of(r.out);
}

names option_names(const std::vector<std::string> &words)
{
    names n;
    for (const auto &w : words)
        n.insert(option_name(w));
    return n;
}

TEST(BashCompletion, PassesShellcheck)
{
    const captured r = run_tool(SHELLCHECK_PROGRAM, {"-s", "bash", GLEAN_BASH_COMPLETION});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST(OptionTable, BashCompletionOffersEveryOptionAndLetter)
{
    EXPECT_EQ(option_names(bash_complete({"-"})), completable_options());
    const auto e = bash_complete({"-e", ""});
    EXPECT_EQ(names(e.begin(), e.end()), table().encodings);
    const auto t = bash_complete({"-t", ""});
    EXPECT_EQ(names(t.begin(), t.end()), table().radices);
}

struct completion_case {
    std::vector<std::string> words;
    std::vector<std::string> replies;
};

TEST(BashCompletion, Table)
{
    const std::string dir = scratch_path("completion");
    mkdir(dir.c_str(), 0700);
    write_file(dir + "/firmware.bin", "");
    write_file(dir + "/core.1", "");
    write_file(dir + "/-x", "");

    const std::vector<std::string> encodings = {"s", "S", "b", "l", "B", "L"};
    const completion_case cases[] = {
        {{"--enc"}, {"--encoding="}},
        {{"-e", ""}, encodings},
        {{"-fe", ""}, encodings},
        {{"-e", "b"}, {"b"}},
        {{"--encoding", "=", ""}, encodings},
        {{"--enc", "=", "L"}, {"L"}},
        {{"--encoding=B"}, {"--encoding=B"}},
        {{"--enc", "l"}, {"l"}},
        {{"-t", ""}, {"d", "o", "x"}},
        {{"--radix=x"}, {"--radix=x"}},
        {{"-n", ""}, {}},
        {{"--by"}, {"--bytes="}},
        {{"--ver"}, {"--version"}},
        {{"--print"}, {"--print-file-name"}},
        {{"-V"}, {"-V"}},
        {{"fi"}, {"firmware.bin"}},
        {{"-e", "l", "c"}, {"core.1"}},
        {{"-ne", "fi"}, {"firmware.bin"}},
        {{"--", "-"}, {"-x"}},
        {{"--", "-e", "c"}, {"core.1"}},
    };
    for (const auto &c : cases) {
        std::string typed;
        for (const auto &w : c.words)
            typed += " [" + w + "]";
        SCOPED_TRACE("glean" + typed);
        EXPECT_EQ(bash_complete(c.words, dir), c.replies);
    }
}

// The zsh function is run with _arguments and _describe replaced by
// functions that print the option descriptions they are given and the
// values each argument action would offer.
TEST(OptionTable, ZshCompletionOffersEveryOptionAndLetter)
{
    const char script[] = R"zsh(
_arguments() {
    local job code
    for job; do
        print -r -- "job $job"
        if [[ $job == *:\{*\} ]]; then
            code=${job##*:\{}
            eval ${code%\}}
        fi
    done
}
_describe() {
    local item
    for item in ${(P)2}; do print -r -- "value $1 ${item%%:*}"; done
}
source $1
)zsh";
    const captured r = run_tool(ZSH_PROGRAM, {"-f", "-c", script, "zsh", GLEAN_ZSH_COMPLETION});
    ASSERT_EQ(r.err, "");
    ASSERT_EQ(r.status, 0);
    names options;
    std::map<std::string, names> values;
    for (const auto &line : lines_of(r.out)) {
        const std::vector<std::string> w = words_of(line);
        if (w.size() == 3 && w[0] == "value") {
            values[w[1]].insert(w[2]);
            continue;
        }
        std::string job = line.substr(line.find(' ') + 1);
        if (job.find('[') == std::string::npos)
            continue; // one of _arguments' own flags
        if (job[0] == '(')
            job = job.substr(job.find(')') + 1);
        if (job[0] == '-')
            options.insert(job.substr(0, job.find_first_of("[+=:")));
    }
    EXPECT_EQ(options, completable_options());
    EXPECT_EQ(values["encoding"], table().encodings);
    EXPECT_EQ(values["radix"], table().radices);
}

names fish_complete(const std::string &typed)
{
    const captured r =
        run_tool(FISH_PROGRAM, {"--no-config", "-c", "source $argv[1]; and complete -C$argv[2]",
                                GLEAN_FISH_COMPLETION, typed});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    names n;
    for (const auto &line : lines_of(r.out))
        n.insert(line.substr(0, line.find('\t')));
    return n;
}

TEST(OptionTable, FishCompletionOffersEveryOptionAndLetter)
{
    EXPECT_EQ(fish_complete("glean -"), completable_options());
    EXPECT_EQ(fish_complete("glean -e "), table().encodings);
    EXPECT_EQ(fish_complete("glean -t "), table().radices);
    EXPECT_EQ(fish_complete("glean --enc"), names{"--encoding"});
}

// The files of the source tree: those that git tracks where the tree is a
// checkout (.git is a directory there, and a file in a worktree), so that
// an editor's backup or other untracked file is not taken for one; else
// every regular file in `dirs`.
std::vector<std::string> tree_files(const std::string &root, const std::vector<std::string> &dirs)
{
    std::vector<std::string> files;
    if (std::filesystem::exists(root + "/.git")) {
        run_spec job;
        // A checkout that another user owns is still read.
        job.args = {"-c", "safe.directory=*", "-C", root, "ls-files", "-z"};
        const captured r = run_program("git", job);
        if (!harness_failed(r)) {
            EXPECT_EQ(r.status, 0) << r.err;
            for (size_t at = 0; at < r.out.size();) {
                const size_t end = r.out.find('\0', at);
                files.push_back(r.out.substr(at, end - at));
                at = end == std::string::npos ? r.out.size() : end + 1;
            }
            return files;
        }
    }
    for (const std::string &dir : dirs)
        for (const auto &entry : std::filesystem::directory_iterator(root + "/" + dir))
            files.push_back(std::filesystem::relative(entry.path(), root).string());
    return files;
}

// Every source file names its licence at its head: on the first line, or
// on the second after a "#!" or "#compdef" line that must come first.
TEST(Licence, EverySourceFileNamesIt)
{
    const std::string root = GLEAN_SOURCE_DIR;
    const std::vector<std::string> dirs = {
        "src", "tests", "tests/fixtures", "fuzz", "completions", "bench", ".ci"};
    std::vector<std::string> files = {"CMakeLists.txt", "docs/glean.1", "debian/rules",
                                      "debian/tests/scan"};
    for (const std::string &file : tree_files(root, dirs)) {
        const std::filesystem::path path(file);
        if (std::find(dirs.begin(), dirs.end(), path.parent_path().string()) != dirs.end() &&
            path.extension() != ".md" && std::filesystem::is_regular_file(root + "/" + file))
            files.push_back(file);
    }
    EXPECT_GT(files.size(), 30u);
    for (const auto &file : files) {
        const std::string ext = std::filesystem::path(file).extension().string();
        const std::string comment = ext == ".cpp" || ext == ".h" ? "// "
                                    : ext == ".1"                ? ".\\\" "
                                                                 : "# ";
        const std::string marker = comment + "SPDX-License-Identifier: BSD-2-Clause";
        const std::vector<std::string> lines = lines_of(read_file(root + "/" + file));
        const bool first = !lines.empty() && lines[0] == marker;
        const bool second = lines.size() > 1 && lines[1] == marker &&
                            (lines[0].rfind("#!", 0) == 0 || lines[0].rfind("#compdef", 0) == 0);
        EXPECT_TRUE(first || second) << file << " does not start with " << marker;
    }
}

// The package's copyright file holds LICENSE: its Copyright field is the
// notice, and its License paragraph the rest, indented by one space with
// " ." for an empty line.
TEST(Licence, CopyrightFileHoldsTheLicence)
{
    const std::vector<std::string> licence = lines_of(read_file(GLEAN_LICENSE));
    ASSERT_GT(licence.size(), 2u);
    ASSERT_EQ(licence[0].rfind("Copyright (c) ", 0), 0u);
    std::vector<std::string> expected_text(licence.begin() + 2, licence.end());

    const std::vector<std::string> lines = lines_of(read_file(GLEAN_COPYRIGHT_FILE));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0],
              "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/");
    const auto field = std::find(lines.begin(), lines.end(),
                                 "Copyright: " + licence[0].substr(strlen("Copyright (c) ")));
    EXPECT_NE(field, lines.end());
    auto line = std::find(lines.begin(), lines.end(), "License: BSD-2-Clause");
    ASSERT_NE(line, lines.end());
    std::vector<std::string> text;
    for (++line; line != lines.end() && !line->empty() && (*line)[0] == ' '; ++line)
        text.push_back(*line == " ." ? "" : line->substr(1));
    EXPECT_EQ(text, expected_text);
}

// The changelog's latest entry is the version being built.
TEST(DebianChangelog, LatestEntryIsTheProjectVersion)
{
    const std::vector<std::string> lines = lines_of(read_file(GLEAN_CHANGELOG));
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(
        std::regex_match(lines[0], std::regex(R"(glean \([^)]+\) [a-z-]+; urgency=[a-z]+)")))
        << lines[0];
    EXPECT_EQ(lines[0].rfind("glean (" GLEAN_VERSION ") ", 0), 0u) << lines[0];
}

// The README says that for 7-bit text `glean -a` prints what
// LC_ALL=C grep -aoE '[<TAB> -~]{N,}' prints.
TEST(Readme, AllModeMatchesGrep)
{
    std::string bytes;
    uint32_t state = 12345;
    for (int i = 0; i < 200000; i++) {
        state = state * 1103515245u + 12345u;
        const uint32_t r = state >> 16;
        const uint32_t kind = r % 10;
        if (kind < 6)
            bytes += static_cast<char>(0x20 + (r >> 4) % 95);
        else if (kind == 6)
            bytes += '\t';
        else if (kind == 7)
            bytes += '\n';
        else
            bytes += static_cast<char>((r >> 4) & 0xFF);
    }
    const std::string path = scratch_path("grep-input");
    write_file(path, bytes);
    for (const char *min : {"1", "4", "9"}) {
        SCOPED_TRACE(min);
        const captured ours = glean({"-a", "-n", min, path});
        const captured theirs =
            run_tool(GREP_PROGRAM, {"-aoE", std::string("[\t -~]{") + min + ",}", path});
        EXPECT_EQ(ours.status, 0);
        EXPECT_EQ(theirs.status, 0);
        EXPECT_GT(ours.out.size(), 1000u);
        const auto a = lines_of(ours.out);
        const auto b = lines_of(theirs.out);
        const auto diverge = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
        EXPECT_TRUE(diverge.first == a.end() && diverge.second == b.end())
            << "first difference at line " << (diverge.first - a.begin()) + 1;
    }
}

names words_in(const std::string &text)
{
    const std::vector<std::string> w = words_of(text);
    return names(w.begin(), w.end());
}

// The packages named on the line of `text` that holds `install`, after it.
names installed_by(const std::string &text, const std::string &install)
{
    const size_t at = text.find(install);
    if (at == std::string::npos)
        return {};
    const size_t end = text.find_first_of("&\n", at);
    return words_in(text.substr(at + install.size(), end - at - install.size()));
}

// The README is for a user who reads it in one screen: short, and with a
// command that uses an option among its first lines, before the installing.
TEST(Readme, OpensWithRecipes)
{
    const std::vector<std::string> lines = lines_of(read_file(GLEAN_README));
    EXPECT_LT(lines.size(), 300u);
    size_t first_recipe = lines.size();
    size_t installing = lines.size();
    bool in_block = false;
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].rfind("```", 0) == 0)
            in_block = !in_block;
        else if (in_block && lines[i].rfind("glean -", 0) == 0 && first_recipe == lines.size())
            first_recipe = i;
        if (lines[i] == "## Installing" && installing == lines.size())
            installing = i;
    }
    EXPECT_LT(first_recipe, 40u);
    EXPECT_LT(first_recipe, installing);
}

// The README installs in three steps what .ci/run installs when it is
// missing: the two lines under "From source" what building and the tests
// need, and docs/HACKING.md what the other checks need.
TEST(Readme, InstallLinesInstallWhatContinuousIntegrationInstalls)
{
    const std::string readme = read_file(GLEAN_README);
    const std::string ci = read_file(GLEAN_CI_RUN);
    const std::string install = "apt-get install -y ";
    const std::vector<std::string> from_source =
        lines_of(between(between(readme, "### From source", "\n## "), "```sh\n", "```"));
    ASSERT_EQ(from_source.size(), 2u);
    const std::vector<names> from_docs = {installed_by(from_source[0], install),
                                          installed_by(from_source[1], install),
                                          installed_by(read_file(GLEAN_HACKING), install)};
    const std::vector<names> from_ci = {words_in(between(ci, "build_packages=(", ")")),
                                        words_in(between(ci, "test_packages=(", ")")),
                                        words_in(between(ci, "check_packages=(", ")"))};
    EXPECT_EQ(from_ci[0],
              (names{"g++", "make", "cmake", "pkg-config", "libelf-dev", "libseccomp-dev"}));
    EXPECT_GT(from_ci[1].size(), 3u);
    EXPECT_GT(from_ci[2].size(), 3u);
    EXPECT_EQ(from_docs, from_ci);
}

// The README's line for building the Debian package installs its build
// dependencies, as debian/control names them, and what dpkg-buildpackage
// itself needs.
TEST(Readme, PackageLineInstallsTheBuildDependencies)
{
    const std::string control = read_file(GLEAN_DEBIAN_CONTROL);
    std::string field = between(control, "\nBuild-Depends:", "\nStandards-Version:");
    names build_depends = {"build-essential"};
    std::istringstream items(field);
    for (std::string item; std::getline(items, item, ',');) {
        const std::vector<std::string> w = words_of(item);
        if (!w.empty())
            build_depends.insert(w[0] == "debhelper-compat" ? "debhelper" : w[0]);
    }
    EXPECT_TRUE(build_depends.count("libelf-dev"));
    EXPECT_EQ(installed_by(between(read_file(GLEAN_README), "### The Debian package", "\n### "),
                           "apt-get install -y --no-install-recommends "),
              build_depends);
}

// The anchor a heading gets: lower case, with spaces as hyphens and every
// other character that is not a letter, a digit, a hyphen or an underscore
// left out.
std::string heading_anchor(const std::string &heading)
{
    std::string anchor;
    for (char c : heading) {
        if (c == ' ')
            anchor += '-';
        else if (isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')
            anchor += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return anchor;
}

// Every link to "#anchor" in the README and docs/HACKING.md names a heading
// of the same file, as the tables of contents do.
TEST(Readme, LinksWithinEachDocumentNameItsHeadings)
{
    for (const char *path : {GLEAN_README, GLEAN_HACKING}) {
        SCOPED_TRACE(path);
        const std::string text = read_file(path);
        names anchors;
        for (const auto &line : lines_of(text))
            if (line.rfind("#", 0) == 0)
                anchors.insert(heading_anchor(line.substr(line.find(' ') + 1)));
        const names links = matches(text, std::regex(R"(\]\(#([^)]+)\))"));
        EXPECT_GT(links.size(), 5u);
        for (const auto &link : links)
            EXPECT_TRUE(anchors.count(link)) << "#" << link;
    }
}

} // namespace
