// SPDX-License-Identifier: BSD-2-Clause
// The scan on many threads against the scan on one, over generated files and
// ELF objects, every encoding, minimum lengths on both sides of a part's
// size, parts of a few units, read errors at random offsets and thread
// counts from 1 to 8: standard output, standard error and the status must be
// identical.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <elf.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cpus.h"
#include "plain_scan.h"
#include "support.h"

namespace {

const encoding all_encodings[] = {CHARS_7BIT, CHARS_8BIT, CHARS_16BE,
                                  CHARS_16LE, CHARS_32BE, CHARS_32LE};

// Loaded sections that overlap, end in the middle of a unit, reach past the
// end of the file, and now and then one that is not loaded or has no bits.
std::vector<elf_section_spec> random_sections(std::mt19937_64 &rng, size_t body_size)
{
    std::vector<elf_section_spec> sections;
    const size_t count = 1 + rng() % 6;
    for (size_t i = 0; i < count; i++) {
        elf_section_spec s;
        s.offset = 64 + rng() % (body_size + 1);
        s.size = rng() % 8 == 0 ? body_size * 2 : rng() % (body_size + 1);
        s.type = rng() % 10 == 0 ? SHT_NOBITS : SHT_PROGBITS;
        s.flags = rng() % 10 == 0 ? 0 : SHF_ALLOC;
        sections.push_back(s);
    }
    return sections;
}

struct generated_run {
    std::vector<std::string> paths;
    int64_t largest;
};

// One to four operands: plain files, ELF objects, an empty file, now and
// then one that does not exist or is a directory.
generated_run generate_operands(std::mt19937_64 &rng, int width, int round)
{
    generated_run run{{}, 0};
    const size_t count = 1 + rng() % 4;
    for (size_t i = 0; i < count; i++) {
        const std::string path =
            scratch_path("parallel-" + std::to_string(round) + "-" + std::to_string(i));
        const size_t size = rng() % 8 == 0 ? 0 : rng() % 6000;
        std::string bytes = generate_input(rng, width, size);
        switch (rng() % 10) {
        case 0:
            run.paths.push_back(scratch_path("no such file"));
            continue;
        case 1:
            run.paths.push_back(scratch_dir());
            continue;
        case 2:
        case 3:
            bytes = make_elf_object(bytes, random_sections(rng, bytes.size()));
            break;
        default:
            break;
        }
        write_file(path, bytes);
        run.paths.push_back(path);
        if (static_cast<int64_t>(bytes.size()) > run.largest)
            run.largest = static_cast<int64_t>(bytes.size());
    }
    return run;
}

TEST(ParallelScan, MatchesTheOneThreadScan)
{
    std::mt19937_64 rng(20261224);
    const size_t blocks[] = {1, 3, 7, 64, 4097, default_block_size};
    for (int round = 0; round < 400; round++) {
        const encoding enc = all_encodings[rng() % 6];
        const int width = encoding_width(enc);
        const size_t part = static_cast<size_t>(width) * (1 + rng() % 40);
        int64_t m;
        switch (rng() % 4) {
        case 0:
            m = 1 + static_cast<int64_t>(rng() % 3);
            break;
        case 1:
            m = static_cast<int64_t>(part / static_cast<size_t>(width)) + 1 +
                static_cast<int64_t>(rng() % 70);
            break;
        default:
            m = 4 + static_cast<int64_t>(rng() % 20);
            break;
        }
        settings = make_settings(enc, m);
        settings.scan_all = rng() % 3 == 0;
        settings.print_file_name = rng() % 2 == 0;
        settings.show_offsets = rng() % 2 == 0;
        settings.offset_radix = static_cast<radix>(rng() % 3);
        const generated_run operands = generate_operands(rng, width, round);

        const int64_t fails_at =
            rng() % 3 == 0 && operands.largest > 0
                ? static_cast<int64_t>(rng() % static_cast<uint64_t>(operands.largest))
                : -1;
        test_hooks.fails_at = fails_at;
        run_options one = default_run_options(1);
        const captured expected = run_operands(operands.paths, one);

        run_options many = one;
        many.threads = 1 + static_cast<int>(rng() % 8);
        many.part_bytes = part;
        many.block_size = many.pool_block_size = blocks[rng() % 6];
        many.threads_after = rng() % 2 == 0 ? 0 : rng() % 20000;
        const captured actual = run_operands(operands.paths, many);
        test_hooks.fails_at = -1;
        expect_same_run(expected, actual,
                        "round " + std::to_string(round) + ", encoding " + std::to_string(enc) +
                            ", min " + std::to_string(m) + ", threads " +
                            std::to_string(many.threads) + ", part " + std::to_string(part) +
                            " bytes, block " + std::to_string(many.block_size) + ", bad byte at " +
                            std::to_string(fails_at));
        if (HasFailure())
            return;
    }
}

// Parts of one unit, runs that cross many of them, and a run that takes the
// whole file: every run is printed once, whole.
TEST(ParallelScan, RunsAcrossManyParts)
{
    const std::string path = scratch_path("parallel-long-runs");
    std::string bytes;
    for (int i = 0; i < 300; i++)
        bytes += std::string(static_cast<size_t>(i % 37), 'a' + i % 26) + '\n';
    bytes += std::string(5000, 'z');
    write_file(path, bytes);
    for (const encoding enc : {CHARS_7BIT, CHARS_8BIT}) {
        for (const int64_t m : {1, 4, 36, 37, 4999, 5000, 5001}) {
            settings = make_settings(enc, m);
            settings.show_offsets = true;
            const captured expected = run_operands({path}, default_run_options(1));
            for (const size_t part : {1, 2, 5, 64, 1000}) {
                run_options many = default_run_options(4);
                many.part_bytes = part;
                many.threads_after = 0;
                expect_same_run(expected, run_operands({path}, many),
                                "min " + std::to_string(m) + ", part " + std::to_string(part));
            }
        }
    }
}

// An object of many short sections side by side, as compilers that give
// each function a section of its own make them: now and then a section that
// is not loaded or has no bits, or a hole between two, and a last section
// that reaches past the end of the file.
std::string object_of_short_sections(std::mt19937_64 &rng, size_t count)
{
    std::string body;
    std::vector<elf_section_spec> sections;
    for (size_t i = 0; i < count; i++) {
        if (rng() % 8 == 0)
            body += generate_input(rng, 1, rng() % 6000);
        const std::string text = generate_input(rng, 1, 1 + rng() % 300);
        const uint32_t type = rng() % 12 == 0 ? SHT_NOBITS : SHT_PROGBITS;
        const uint64_t flags = rng() % 6 == 0 ? 0 : SHF_ALLOC;
        sections.push_back({64 + body.size(), text.size(), type, flags});
        body += text;
    }
    sections.push_back({64 + body.size() - 10, 1 << 20, SHT_PROGBITS, SHF_ALLOC});
    return make_elf_object(body, sections);
}

// Many objects of short sections, an object of more sections than are held
// ahead of its turn, text and a missing operand, planned by the workers or
// cut by the dispatcher, with read errors inside the sections that are read
// together: as on one thread.
TEST(ParallelScan, ObjectsOfManyShortSections)
{
    std::mt19937_64 rng(3291);
    std::vector<std::string> paths;
    for (int i = 0; i < 12; i++) {
        const std::string path = scratch_path("short-sections-" + std::to_string(i));
        write_file(path, i % 4 == 3
                             ? generate_input(rng, 1, 20000)
                             : object_of_short_sections(rng, i == 5 ? 2100 : 50 + rng() % 400));
        paths.push_back(path);
    }
    paths.insert(paths.begin() + 7, scratch_path("no such file"));
    init_elf_library();
    const struct {
        const char *name;
        encoding enc;
        int64_t m;
        bool all;
        bool prefixes;
    } variants[] = {
        {"default", CHARS_7BIT, 4, false, false},
        {"-a", CHARS_7BIT, 4, true, false},
        {"-f -t x -n 40", CHARS_7BIT, 40, false, true},
        {"-e l", CHARS_16LE, 4, false, false},
    };
    for (const auto &v : variants) {
        settings = make_settings(v.enc, v.m);
        settings.scan_all = v.all;
        settings.print_file_name = v.prefixes;
        settings.show_offsets = v.prefixes;
        settings.offset_radix = OFFSETS_HEX;
        for (const int64_t fails_at : {int64_t{-1}, int64_t{700}, int64_t{9000}}) {
            test_hooks.fails_at = fails_at;
            const captured expected = run_operands(paths, default_run_options(1));
            const size_t threaded_block = default_run_options(4).pool_block_size;
            for (const size_t block :
                 {size_t{64}, size_t{4097}, default_block_size, threaded_block}) {
                for (const size_t part : {size_t{4096}, size_t{256 * 1024}}) {
                    run_options many = default_run_options(4);
                    many.block_size = many.pool_block_size = block;
                    many.part_bytes = part;
                    many.threads_after = 0;
                    expect_same_run(expected, run_operands(paths, many),
                                    std::string(v.name) + ", bad byte at " +
                                        std::to_string(fails_at) + ", block " +
                                        std::to_string(block) + ", part " + std::to_string(part));
                }
            }
            test_hooks.fails_at = -1;
            if (HasFailure())
                return;
        }
    }
}

// An object with more sections than are held ahead of its turn: a short
// string in each.
std::string large_object(const std::string &word)
{
    std::string body;
    std::vector<elf_section_spec> sections;
    for (size_t i = 0; i < large_object_sections + 50; i++) {
        const std::string text = word + std::to_string(i);
        sections.push_back({64 + body.size(), text.size(), SHT_PROGBITS, SHF_ALLOC});
        body += text + '\0';
    }
    return make_elf_object(body, sections);
}

std::string small_object()
{
    const std::string body("first section\0not loaded\0second one\0", 37);
    return make_elf_object(body, {{64, 14, SHT_PROGBITS, SHF_ALLOC},
                                  {78, 11, SHT_PROGBITS, 0},
                                  {89, 11, SHT_PROGBITS, SHF_ALLOC}});
}

const char *replaced_path;
const std::string *replacement;

// Rewrites the file in place, so that a descriptor opened on it before
// reads the new bytes too.
void replace_operand(const char *path)
{
    if (strcmp(path, replaced_path) == 0)
        write_file(path, *replacement);
}

const char *removed_path;

void remove_operand(const char *path)
{
    if (strcmp(path, removed_path) == 0)
        unlink(path);
}

// An operand that changes between its dispatch and its scan, into another
// object or into a file that is not one, is scanned as it is when its job
// opens it: as the one-thread scan of the new file. (A long file is planned
// as it is dispatched, and its parts scan it by that plan.)
TEST(ParallelScan, OperandReplacedBeforeItsScan)
{
    const std::string text = "plain words, no object here\n" + std::string(300, 'x') + "\n";
    const struct {
        const char *name;
        std::string before;
        std::string after;
    } cases[] = {
        {"large object into text", large_object("alpha"), text},
        {"small object into text", small_object(), text},
        {"text into a small object", text, small_object()},
    };
    const std::string path = scratch_path("replaced");
    const std::string other = scratch_path("replaced-other");
    write_file(other, "another operand\n");
    init_elf_library();
    settings = make_settings();
    settings.print_file_name = true;
    settings.show_offsets = true;
    for (const auto &c : cases) {
        write_file(path, c.after);
        const captured expected = run_operands({path, other}, default_run_options(1));
        write_file(path, c.before);
        run_options many = default_run_options(4);
        many.threads_after = 0;
        replaced_path = path.c_str();
        replacement = &c.after;
        test_hooks.before_job_reads = replace_operand;
        const captured actual = run_operands({path, other}, many);
        test_hooks.before_job_reads = nullptr;
        expect_same_run(expected, actual, c.name);
        EXPECT_TRUE(read_file(path) == c.after) << c.name << ": the hook did not run";
    }
}

// An operand removed before its job opens it is missing, as on one thread.
TEST(ParallelScan, OperandRemovedBeforeItsScan)
{
    const std::string path = scratch_path("removed");
    const std::string other = scratch_path("removed-other");
    write_file(other, "another operand\n");
    init_elf_library();
    settings = make_settings();
    settings.print_file_name = true;
    unlink(path.c_str());
    const captured expected = run_operands({other, path, other}, default_run_options(1));
    for (const std::string &before : {small_object(), std::string("plain words\n")}) {
        write_file(path, before);
        run_options many = default_run_options(4);
        many.threads_after = 0;
        removed_path = path.c_str();
        test_hooks.before_job_reads = remove_operand;
        const captured actual = run_operands({other, path, other}, many);
        test_hooks.before_job_reads = nullptr;
        expect_same_run(expected, actual, "removed");
        EXPECT_NE(access(path.c_str(), F_OK), 0) << "the hook did not run";
    }
}

// The lines of `text`.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t nl = text.find('\n', pos);
        const size_t next = nl == std::string::npos ? text.size() : nl + 1;
        lines.push_back(text.substr(pos, next - pos));
        pos = next;
    }
    return lines;
}

// Whether `part`'s lines are `whole`'s, in order, with some left out.
bool lines_within(const std::string &part, const std::string &whole)
{
    const std::vector<std::string> all = lines_of(whole);
    size_t at = 0;
    for (const std::string &line : lines_of(part)) {
        while (at < all.size() && all[at] != line)
            at++;
        if (at++ == all.size())
            return false;
    }
    return true;
}

// A run in which a request failed: the same as the one-thread run without
// the failure, or a run that met it where the one-thread path meets it,
// saying so with that path's own message, in place of some of the output
// and the diagnostics it would have had. When `named` is not empty, each
// such message names one of those operands.
void expect_done_without(const captured &expected, const captured &actual, const char *message,
                         const std::vector<std::string> &named, const std::string &what)
{
    if (actual.status == expected.status && actual.err == expected.err &&
        actual.out == expected.out)
        return;
    ASSERT_NE(message, nullptr) << what << ": the failure changed the run\n" << actual.err;
    EXPECT_EQ(actual.status, STATUS_FAILED) << what;
    std::string kept;
    bool said = false;
    for (const std::string &line : lines_of(actual.err)) {
        if (line.find(message) != std::string::npos) {
            said = true;
            bool names_one = named.empty();
            for (const std::string &path : named)
                names_one = names_one || line.find("'" + path + "'") != std::string::npos;
            EXPECT_TRUE(names_one) << what << ": " << line;
        } else
            kept += line;
    }
    EXPECT_TRUE(said) << what << ":\n" << actual.err;
    EXPECT_TRUE(lines_within(kept, expected.err)) << what << ":\n" << actual.err;
    EXPECT_TRUE(lines_within(actual.out, expected.out)) << what;
}

// Each request for a resource that a run makes, failed in its turn, for
// every request of every kind of resource: what threads use is done
// without, and what the one-thread path uses fails as it does there. On
// many threads only an operand that is opened at its turn, not being a
// regular file, can fail to open: any other was opened ahead of it, and is
// opened again.
TEST(ParallelScan, EachFailedRequestIsDoneWithout)
{
    std::mt19937_64 rng(15);
    const std::string text = scratch_path("requests-text");
    const std::string long_text = scratch_path("requests-long");
    const std::string object = scratch_path("requests-object");
    write_file(text, "a short file\n");
    write_file(long_text, generate_input(rng, 1, 300 * 1024));
    const std::string body = generate_input(rng, 1, 40000);
    write_file(object, make_elf_object(body, {{64, 30000, SHT_PROGBITS, SHF_ALLOC},
                                              {30064, 9000, SHT_PROGBITS, 0},
                                              {39064, 1000, SHT_PROGBITS, SHF_ALLOC}}));
    const std::string missing = scratch_path("no such file");
    const std::vector<std::string> paths = {text, long_text, missing, object, scratch_dir(), text};
    init_elf_library();
    settings = make_settings();
    settings.print_file_name = true;
    const captured expected = run_operands(paths, default_run_options(1));
    // The messages of the one-thread path when the resource runs out there.
    const char *const messages[hooked_requests] = {
        "Unable to allocate memory: Cannot allocate memory", nullptr, "': Too many open files",
        nullptr};
    for (const int threads : {1, 4}) {
        run_options options = default_run_options(threads);
        options.part_bytes = 64 * 1024;
        options.threads_after = 0;
        for (const int kind : {REQUEST_ALLOCATION, REQUEST_MAPPING, REQUEST_OPEN, REQUEST_THREAD}) {
            test_hooks.fails_request[kind] = LONG_MAX;
            test_hooks.requests[kind] = 0;
            run_operands(paths, options);
            const long requests = test_hooks.requests[kind];
            if (threads > 1) {
                EXPECT_GT(requests, 0) << "no request of kind " << kind;
            }
            for (long n = 1; n <= requests; n++) {
                test_hooks.fails_request[kind] = n;
                test_hooks.requests[kind] = 0;
                const captured actual = run_operands(paths, options);
                const bool at_turn_only = threads > 1 && kind == REQUEST_OPEN;
                expect_done_without(expected, actual, messages[kind],
                                    at_turn_only ? std::vector<std::string>{missing, scratch_dir()}
                                                 : std::vector<std::string>{},
                                    std::to_string(threads) + " threads, request " +
                                        std::to_string(n) + " of kind " + std::to_string(kind));
            }
            test_hooks.fails_request[kind] = 0;
            if (HasFailure())
                return;
        }
    }
}

const char *load_path;
const char *load_later;

// The load the test's load file tells of changes once the first job reads.
void load_changes(const char *)
{
    write_file(load_path, load_later);
}

// The default pool counts the idle processors again as its threads are
// about to start, after the first job: a machine busy by then gets no
// thread, and the operands left are scanned on one thread. The output is
// the one-thread scan's either way.
TEST(ParallelScan, DefaultThreadsOnlyWhereTheyPay)
{
    if (available_cpus() < 2)
        GTEST_SKIP() << "fewer than two CPUs: the default is one thread";
    const char *const idle = "0.00 0.00 0.00 1/100 1\n";
    const char *const busy = "99.0 99.0 99.0 1000/1000 1\n";
    // Six operands of 1000 bytes; threads_after is met by the second.
    const struct {
        const char *name;
        const char *later;
        bool threads;
    } cases[] = {
        {"idle throughout", idle, true},
        {"busy after the first job", busy, false},
    };
    std::vector<std::string> paths;
    for (int i = 0; i < 6; i++) {
        paths.push_back(scratch_path("load-" + std::to_string(i)));
        write_file(paths.back(), "operand " + std::to_string(i) + "\n" + std::string(990, 'x'));
    }
    settings = make_settings();
    settings.print_file_name = true;
    const captured expected = run_operands(paths, default_run_options(1));
    const std::string file = scratch_path("load-file");
    for (const auto &c : cases) {
        write_file(file, idle);
        load_path = file.c_str();
        load_later = c.later;
        test_hooks.load_file = file.c_str();
        test_hooks.before_job_reads = load_changes;
        test_hooks.fails_request[REQUEST_THREAD] = LONG_MAX;
        test_hooks.requests[REQUEST_THREAD] = 0;
        run_options options = default_run_options(0);
        options.threads_after = 1500;
        options.bytes_per_thread = 1000;
        const captured actual = run_operands(paths, options);
        const long threads = test_hooks.requests[REQUEST_THREAD];
        test_hooks.fails_request[REQUEST_THREAD] = 0;
        test_hooks.before_job_reads = nullptr;
        test_hooks.load_file = nullptr;
        expect_same_run(expected, actual, c.name);
        EXPECT_EQ(threads > 0, c.threads) << c.name << ": " << threads << " threads asked for";
    }
}

// By default the pool starts a thread for each bytes_per_thread of the
// operands, and one for what is left, up to the idle processors; with less
// than two threads' worth the operands are scanned on one thread.
TEST(ParallelScan, DefaultThreadsForTheInputsLength)
{
    if (available_cpus() < 2)
        GTEST_SKIP() << "fewer than two CPUs: the default is one thread";
    std::vector<std::string> paths;
    for (int i = 0; i < 6; i++) {
        paths.push_back(scratch_path("sized-" + std::to_string(i)));
        write_file(paths.back(), "operand " + std::to_string(i) + "\n" + std::string(990, 'x'));
    }
    settings = make_settings();
    const captured expected = run_operands(paths, default_run_options(1));
    const std::string file = scratch_path("sized-load");
    write_file(file, "0.00 0.00 0.00 1/100 1\n");
    const int cpus =
        available_cpus() < default_thread_limit ? available_cpus() : default_thread_limit;
    const struct {
        uint64_t bytes_per_thread;
        int threads;
    } cases[] = {
        {1000, 7}, {2500, 3}, {3000, 3}, {5999, 2}, {6000, 2}, {6001, 0}, {1 << 30, 0},
    };
    for (const auto &c : cases) {
        test_hooks.load_file = file.c_str();
        test_hooks.fails_request[REQUEST_THREAD] = LONG_MAX;
        test_hooks.requests[REQUEST_THREAD] = 0;
        run_options options = default_run_options(0);
        options.threads_after = 1000;
        options.bytes_per_thread = c.bytes_per_thread;
        const captured actual = run_operands(paths, options);
        const long threads = test_hooks.requests[REQUEST_THREAD];
        test_hooks.fails_request[REQUEST_THREAD] = 0;
        test_hooks.load_file = nullptr;
        const std::string name = std::to_string(c.bytes_per_thread) + " bytes a thread";
        expect_same_run(expected, actual, name);
        EXPECT_EQ(threads, c.threads < cpus ? c.threads : cpus) << name;
    }
}

// A single operand goes through the sink only when threads may yet take a
// part of it, once threads_after bytes are met; a shorter one is scanned
// on the one-thread path, as the sink's mapping not made shows.
TEST(ParallelScan, OneOperandTooShortForThreadsStaysOnTheOneThreadPath)
{
    const size_t part = 4096;
    const uint64_t threads_after = 16384;
    const struct {
        size_t size;
        bool sink;
    } cases[] = {
        {3 * part, false},
        {threads_after + 2 * part - 1, false},
        {threads_after + 2 * part, true},
    };
    settings = make_settings();
    const std::string path = scratch_path("one-operand");
    for (const auto &c : cases) {
        std::string bytes;
        for (int i = 0; bytes.size() < c.size; i++)
            bytes += "line " + std::to_string(i) + '\n';
        bytes.resize(c.size);
        write_file(path, bytes);
        const captured expected = run_operands({path}, default_run_options(1));
        run_options many = default_run_options(4);
        many.part_bytes = part;
        many.threads_after = threads_after;
        test_hooks.fails_request[REQUEST_MAPPING] = LONG_MAX;
        test_hooks.requests[REQUEST_MAPPING] = 0;
        const captured actual = run_operands({path}, many);
        const long mappings = test_hooks.requests[REQUEST_MAPPING];
        test_hooks.fails_request[REQUEST_MAPPING] = 0;
        const std::string name = std::to_string(c.size) + " bytes";
        expect_same_run(expected, actual, name.c_str());
        EXPECT_EQ(mappings > 0, c.sink) << name;
    }
}

} // namespace
