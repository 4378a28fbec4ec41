// The built tool run on whole recordings: its console lines, its exit
// statuses, and the archive it leaves, read back entry by entry.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "demo_bytes.h"
#include "program_run.h"

namespace {

using namespace demo_bytes;
namespace fs = std::filesystem;
using program_run::exit_status_of;

constexpr const char* BANNER = "vorlan version 0.4 by Ulvenor\n";

struct run_result {
    std::string output;
    int exit_status;  // -1 (-1000 on Windows) when the program did not exit normally
};

#ifdef _WIN32
// Runs `program` with `arguments` in `folder`, collecting its console lines
// with line feeds for ends. With a `hang_limit` in seconds, a run that takes
// longer is ended and shows as not exited.
run_result run(const fs::path& folder, const std::string& program, const std::vector<std::string>& arguments,
               unsigned hang_limit = 0) {
    const program_run::result ran = program_run::run(folder, program, arguments, hang_limit);
    return {program_run::console_lines(ran.output), ran.exit_status};
}
#else
// Runs `program` with `arguments` in `folder`, collecting its standard output.
// With a `hang_limit` in seconds, a run that takes longer is ended and shows
// as not exited. `environment` entries ("NAME=value") come on top of this
// process's environment.
run_result run(const fs::path& folder, const std::string& program, const std::vector<std::string>& arguments,
               unsigned hang_limit = 0, const std::vector<std::string>& environment = {}) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** entry = environ; *entry; ++entry) envp.push_back(*entry);
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    int output[2];
    if (pipe(output) != 0) return {"<no pipe>", -1};
    const pid_t child = fork();
    if (child == 0) {
        dup2(output[1], STDOUT_FILENO);
        close(output[0]);
        close(output[1]);
        // The alarm outlasts the exec and ends the program.
        std::signal(SIGALRM, SIG_DFL);
        if (hang_limit > 0) alarm(hang_limit);
        if (chdir(folder.c_str()) == 0) execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(output[1]);
    run_result result{"", -1};
    char chunk[4096];
    for (ssize_t got; (got = read(output[0], chunk, sizeof chunk)) > 0;) result.output.append(chunk, static_cast<size_t>(got));
    close(output[0]);
    int status = 0;
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    return result;
}
#endif

run_result run_vorlan(const fs::path& folder, const std::vector<std::string>& arguments, unsigned hang_limit = 0) {
    return run(folder, VORLAN_BINARY, arguments, hang_limit);
}

constexpr std::string_view RECORDED_TIME = "The recorded time was ";

// Three levels (start, hall, start again) after a block that belongs to none,
// with grenade counters, recorded times and the server's reconnects.
bytes marathon_recording(uint32_t protocol) {
    return demo_file({
        block(print("connecting")),
        block(level_start(protocol, "start") + print("Welcome")),
        block(screen_text("Grenade 5") + print("fight")),
        block(screen_text("Ogre-Grenade 3")),
        block(print(RECORDED_TIME) + print("0:42") + print("\n")),
        block(command("reconnect\n")),
        block(level_start(protocol, "hall")),
        block(screen_text("Grenades are in the crate")),
        block(print(RECORDED_TIME) + print("1:02") + print("\n")),
        block(command("reconnect\n")),
        block(level_start(protocol, "start")),
        block(screen_text("Grenade 1")),
        block(command("reconnect\n")),
    });
}

// A recording of `count` one-block levels, named by `name_of`.
template <class Namer>
bytes tiny_levels(int count, Namer name_of) {
    bytes file = cdtrack();
    for (int i = 0; i < count; ++i) file = file + block(level_start(15, name_of(i)));
    return file;
}

bool is_grenade_counter(const demo_message& message) {
    if (message.type != MSG_SCREEN_TEXT || !message.data) return false;
    const std::string_view text(reinterpret_cast<const char*>(message.data), message.size);
    return text.starts_with("Grenade ") || text.starts_with("Ogre-Grenade");
}

std::string text_of(const demo_message& message) {
    return message.data ? std::string(reinterpret_cast<const char*>(message.data)) : std::string();
}

// The archive is well formed, every entry loads, begins with the nop block,
// holds no grenade counter, and each but the last plays the next by name.
void expect_chained_archive(const bytes& file, size_t entry_count) {
    const pak_archive archive = read_pak(file);
    EXPECT_EQ(archive.magic, of("PACK"));
    ASSERT_EQ(archive.entries.size(), entry_count);
    EXPECT_EQ(archive.dir_length, static_cast<int32_t>(64 * entry_count));
    EXPECT_EQ(file.size(), static_cast<size_t>(archive.dir_offset) + static_cast<size_t>(archive.dir_length));
    int32_t expected_offset = 12;
    std::vector<std::string> names;
    for (const pak_entry& entry : archive.entries) {
        EXPECT_EQ(entry.offset, expected_offset) << entry.name;
        expected_offset = entry.offset + entry.size;
        ASSERT_TRUE(entry.name.ends_with(".dem")) << entry.name;
        names.push_back(entry.name.substr(0, entry.name.size() - 4));
    }
    EXPECT_EQ(archive.dir_offset, expected_offset);

    for (size_t i = 0; i < entry_count; ++i) {
        SCOPED_TRACE(archive.entries[i].name);
        int status = -1;
        demo_ptr level = load(archive.entries[i].content, &status);
        ASSERT_EQ(status, DEMO_OK);
        const demo_block& first = *level->blocks;
        EXPECT_EQ(first.length, 1u);
        EXPECT_EQ(first.angles[0] | first.angles[1] | first.angles[2], 0u);
        ASSERT_EQ(messages_of(first).size(), 1u);
        EXPECT_EQ(first.messages->type, MSG_NOP);

        std::vector<std::string> playback;  // playdemo commands, in order
        int reconnects = 0;
        const demo_message* last_message = nullptr;
        for (demo_block* each : blocks_of(level->blocks)) {
            for (const demo_message* message : messages_of(*each)) {
                last_message = message;
                EXPECT_FALSE(is_grenade_counter(*message)) << text_of(*message);
                if (message->type != MSG_COMMAND) continue;
                const std::string command = text_of(*message);
                if (command == "reconnect\n") ++reconnects;
                if (!command.starts_with("playdemo ")) continue;
                playback.push_back(command);
                ASSERT_NE(message->next, nullptr) << "the replaced command is followed by a code 2";
                EXPECT_EQ(message->next->type, MSG_CODE_2);
                EXPECT_EQ(message->next->size, 0u);
            }
        }
        if (i + 1 < entry_count) {
            EXPECT_EQ(playback, std::vector<std::string>{"playdemo " + names[i + 1] + "\n"});
        } else {
            EXPECT_TRUE(playback.empty());
            EXPECT_GE(reconnects, 1) << "the last level keeps its reconnect";
            ASSERT_NE(last_message, nullptr);
            EXPECT_EQ(last_message->type, MSG_CODE_2) << "the game stops only at a disconnect";
        }
    }
}

class Conversion : public ::testing::Test {
protected:
    temp_folder folder_;
};

TEST_F(Conversion, SuccessfulRunPrintsFourLines) {
    struct success_case {
        std::vector<std::string> arguments;
        const char* archive;
    };
    const success_case cases[] = {
        {{"marathon.dem"}, "pak0.pak"},
        {{"marathon.dem", "levels.pak"}, "levels.pak"},
    };
    write_file(folder_ / "marathon.dem", marathon_recording(15));
    for (const success_case& each : cases) {
        SCOPED_TRACE(each.archive);
        const run_result result = run_vorlan(folder_.path(), each.arguments);
        EXPECT_EQ(result.output, std::string(BANNER) + "read marathon.dem\nprocessed 3 demos\nwrote " + each.archive + "\n");
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_TRUE(fs::is_regular_file(folder_ / each.archive));
    }
}

TEST_F(Conversion, ArchiveReadsBackChained) {
    for (const uint32_t protocol : {15u, 666u}) {
        SCOPED_TRACE(protocol);
        const std::string archive_name = "marathon" + std::to_string(protocol) + ".pak";
        write_file(folder_ / "marathon.dem", marathon_recording(protocol));
        const run_result result = run_vorlan(folder_.path(), {"marathon.dem", archive_name});
        ASSERT_EQ(result.exit_status, 0) << result.output;

        const bytes archive = read_file(folder_ / archive_name);
        ASSERT_NO_FATAL_FAILURE(expect_chained_archive(archive, 3));
        const pak_archive read_back = read_pak(archive);
        EXPECT_EQ(read_back.entries[0].name, "start.dem");
        EXPECT_EQ(read_back.entries[1].name, "hall.dem");
        EXPECT_EQ(read_back.entries[2].name, "start2.dem");
        for (const pak_entry& entry : read_back.entries) {
            const std::string content(entry.content.begin(), entry.content.end());
            EXPECT_EQ(content.find("connecting"), std::string::npos) << "blocks before the first level go nowhere";
        }
        const std::string hall(read_back.entries[1].content.begin(), read_back.entries[1].content.end());
        EXPECT_NE(hall.find("Grenades are in the crate"), std::string::npos) << "no counter, so it stays";
        fs::remove(folder_ / "marathon.dem");
    }
}

#ifdef MARATHON_GEN_BINARY
TEST_F(Conversion, GeneratedMarathonReadsBackChained) {
    struct generated_case {
        const char* protocol;
        int levels;
        const char* seed;
    };
    const generated_case cases[] = {{"15", 6, "3"}, {"666", 9, "7"}};
    for (const generated_case& each : cases) {
        SCOPED_TRACE(each.protocol);
        const std::string recording = std::string("generated") + each.protocol + ".dem";
        const std::string archive_name = std::string("generated") + each.protocol + ".pak";
        const run_result generated =
            run(folder_.path(), MARATHON_GEN_BINARY,
                {"--protocol", each.protocol, "--levels", std::to_string(each.levels), "--seed", each.seed, recording});
        ASSERT_EQ(generated.exit_status, 0) << generated.output;

        const run_result result = run_vorlan(folder_.path(), {recording, archive_name});
        ASSERT_EQ(result.exit_status, 0) << result.output;
        EXPECT_EQ(result.output, std::string(BANNER) + "read " + recording + "\nprocessed " +
                                     std::to_string(each.levels) + " demos\nwrote " + archive_name + "\n");
        const bytes archive = read_file(folder_ / archive_name);
        ASSERT_NO_FATAL_FAILURE(expect_chained_archive(archive, static_cast<size_t>(each.levels)));
        std::vector<std::string> names;
        for (const pak_entry& entry : read_pak(archive).entries) names.push_back(entry.name);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "entry names are unique";
    }
}
#endif

// A level without a title: its server-info opens with an empty title, and
// the model and sound names after it stay in its payload.
TEST_F(Conversion, UntitledLevelConvertsWithItsSoundNames) {
    for (const uint32_t protocol : {15u, 666u}) {
        SCOPED_TRACE(protocol);
        const bytes untitled =
            server_info(protocol, "", {"maps/e1m1.bsp", "progs/player.mdl"}, {"weapons/r_exp3.wav", "misc/water1.wav"});
        write_file(folder_ / "untitled.dem", demo_file({
                                                  block(untitled + print("in e1m1")),
                                                  block(command("reconnect\n")),
                                                  block(level_start(protocol, "start")),
                                                  block(command("reconnect\n")),
                                              }));
        const std::string archive_name = "untitled" + std::to_string(protocol) + ".pak";
        const run_result result = run_vorlan(folder_.path(), {"untitled.dem", archive_name});
        EXPECT_EQ(result.output, std::string(BANNER) + "read untitled.dem\nprocessed 2 demos\nwrote " + archive_name + "\n");
        ASSERT_EQ(result.exit_status, 0);

        const bytes archive = read_file(folder_ / archive_name);
        ASSERT_NO_FATAL_FAILURE(expect_chained_archive(archive, 2));
        const pak_archive read_back = read_pak(archive);
        EXPECT_EQ(read_back.entries[0].name, "e1m1.dem");
        EXPECT_EQ(read_back.entries[1].name, "start.dem");
        int status = -1;
        demo_ptr level = load(read_back.entries[0].content, &status);
        ASSERT_EQ(status, DEMO_OK);
        EXPECT_EQ(level->protocol, static_cast<int32_t>(protocol));
        const std::vector<demo_block*> blocks = blocks_of(level->blocks);
        ASSERT_GE(blocks.size(), 2u);
        EXPECT_EQ(store(*level), cdtrack("-1") + block(nop()) + block(untitled + print("in e1m1")) +
                                     block(message(MSG_COMMAND, of("playdemo start\n") + bytes{0, MSG_CODE_2})));
        const demo_message& info = *blocks[1]->messages;
        EXPECT_EQ(info.type, MSG_SERVER_INFO);
        EXPECT_EQ(message(MSG_SERVER_INFO, payload_of(info)), untitled) << "the sound names are in the payload";
        fs::remove(folder_ / "untitled.dem");
    }
}

TEST_F(Conversion, RecordingWithoutLevelsGivesAnEmptyArchive) {
    write_file(folder_ / "plain.dem", demo_file({block(print("a")), block(nop() + nop() + nop() + level_start(15, "x"))}));
    const run_result result = run_vorlan(folder_.path(), {"plain.dem"});
    EXPECT_EQ(result.output, std::string(BANNER) + "read plain.dem\nprocessed 0 demos\nwrote pak0.pak\n");
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(read_file(folder_ / "pak0.pak"), pak_header_bytes(12, 0));
}

TEST_F(Conversion, FailingStageEndsTheRunWithItsStatus) {
    struct failure_case {
        const char* what;
        bytes recording;
        std::vector<std::string> arguments;
        std::string lines_after_banner;
        int exit_status;  // what the parent sees of the stage's status
    };
    const failure_case cases[] = {
        {"two hundred levels of one name", tiny_levels(200, [](int) { return "s"; }), {"many.dem"},
         "error: couldn't make unique file name for a demo\n", 100},
        {"more levels than entries", tiny_levels(201, [](int i) { return "l" + std::to_string(i); }), {"many.dem"},
         "error: demo has too many levels\n", 101},
        {"archive in a folder that does not exist", marathon_recording(15), {"many.dem", "missing/out.pak"},
         "read many.dem\nprocessed 3 demos\nerror: cannot open pak file\n", exit_status_of(301)},
    };
    for (const failure_case& each : cases) {
        SCOPED_TRACE(each.what);
        write_file(folder_ / "many.dem", each.recording);
        const run_result result = run_vorlan(folder_.path(), each.arguments);
        EXPECT_EQ(result.output, BANNER + each.lines_after_banner);
        EXPECT_EQ(result.exit_status, each.exit_status);
        fs::remove(folder_ / "many.dem");
        EXPECT_TRUE(fs::is_empty(folder_.path())) << "no archive is left behind";
    }
}

TEST_F(Conversion, ExistingArchiveIsKept) {
    write_file(folder_ / "marathon.dem", marathon_recording(15));
    for (const bytes& existing : {of("keep me"), bytes{}}) {
        SCOPED_TRACE(existing.size());
        write_file(folder_ / "pak0.pak", existing);
        const run_result result = run_vorlan(folder_.path(), {"marathon.dem"});
        EXPECT_EQ(result.output, std::string(BANNER) + "read marathon.dem\nprocessed 3 demos\nerror: pak file exists\n");
        EXPECT_EQ(result.exit_status, exit_status_of(300));
        EXPECT_EQ(read_file(folder_ / "pak0.pak"), existing);
    }
}

TEST_F(Conversion, AnythingAtTheArchiveNameIsRefusedAndLeftAsItWas) {
    write_file(folder_ / "marathon.dem", marathon_recording(15));
    const bytes earlier_archive = pak_header_bytes(12, 0);
    const std::string refusal = std::string(BANNER) + "read marathon.dem\nprocessed 3 demos\nerror: pak file exists\n";
    {
        SCOPED_TRACE("an earlier archive");
        write_file(folder_ / "earlier.pak", earlier_archive);
        const run_result result = run_vorlan(folder_.path(), {"marathon.dem", "earlier.pak"});
        EXPECT_EQ(result.output, refusal);
        EXPECT_EQ(result.exit_status, exit_status_of(300));
        EXPECT_EQ(read_file(folder_ / "earlier.pak"), earlier_archive);
    }
    {
        SCOPED_TRACE("a read-only file");
        const fs::path read_only = folder_ / "read-only.pak";
        write_file(read_only, of("keep me"));
        fs::permissions(read_only, fs::perms::owner_read);
        const run_result result = run_vorlan(folder_.path(), {"marathon.dem", "read-only.pak"});
        EXPECT_EQ(result.output, refusal);
        EXPECT_EQ(result.exit_status, exit_status_of(300));
        EXPECT_EQ(fs::status(read_only).permissions() & fs::perms::owner_write, fs::perms::none);
        // Writable again, so that the folder can go.
        fs::permissions(read_only, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(read_file(read_only), of("keep me"));
    }
    {
        SCOPED_TRACE("a folder");
        fs::create_directory(folder_ / "folder.pak");
        write_file(folder_ / "folder.pak" / "inside", of("kept"));
        const run_result result = run_vorlan(folder_.path(), {"marathon.dem", "folder.pak"});
        EXPECT_EQ(result.output, refusal);
        EXPECT_EQ(result.exit_status, exit_status_of(300));
        EXPECT_TRUE(fs::is_directory(folder_ / "folder.pak"));
        EXPECT_EQ(read_file(folder_ / "folder.pak" / "inside"), of("kept"));
    }
}

TEST_F(Conversion, NamesOutsideAsciiAreUsedAsGiven) {
    // UTF-8, as the command line gives them on either system.
    const std::u8string recording = u8"Marathon-ü.dem";
    const std::u8string archive = u8"Grüße-Ω-レベル.pak";
    const std::string recording_argument(recording.begin(), recording.end());
    const std::string archive_argument(archive.begin(), archive.end());
    write_file(folder_.path() / recording, marathon_recording(666));
    const run_result result = run_vorlan(folder_.path(), {recording_argument, archive_argument});
    EXPECT_EQ(result.output, std::string(BANNER) + "read " + recording_argument + "\nprocessed 3 demos\nwrote " +
                                 archive_argument + "\n");
    ASSERT_EQ(result.exit_status, 0);
    ASSERT_NO_FATAL_FAILURE(expect_chained_archive(read_file(folder_.path() / archive), 3));
    // The names on disk are exactly these two.
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder_.path())) {
        const std::u8string name = entry.path().filename().u8string();
        names.emplace_back(name.begin(), name.end());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{archive_argument, recording_argument}));
}

// FIFOs, sockets and links where the system has them, each tool run under a
// time limit.
TEST_F(Conversion, ArchiveNameTakenByAnythingIsLeftAloneAtOnce) {
    write_file(folder_ / "marathon.dem", marathon_recording(15));
    for (const occupant_case& each : OCCUPANTS) {
        SCOPED_TRACE(each.name);
        const fs::path taken = occupy(folder_, each);
        const std::string before = describe_occupant(taken);
        ASSERT_NE(before, "nothing");
        const run_result result = run_vorlan(folder_.path(), {"marathon.dem", taken.string()}, HANG_LIMIT_SECONDS);
        EXPECT_EQ(result.output, std::string(BANNER) + "read marathon.dem\nprocessed 3 demos\nerror: pak file exists\n");
        EXPECT_EQ(result.exit_status, exit_status_of(300)) << "-1 or -1000: it did not end by itself";
        EXPECT_EQ(describe_occupant(taken), before);
    }
}

#ifdef VORLAN_FAILING_ALLOCATIONS_BINARY
// The tool built with an allocator that fails the nth allocation when told.
run_result run_failing_allocation(const fs::path& folder, const std::vector<std::string>& arguments, long long n) {
    return run(folder, VORLAN_FAILING_ALLOCATIONS_BINARY, arguments, HANG_LIMIT_SECONDS,
               {"VORLAN_FAIL_ALLOCATION=" + std::to_string(n)});
}

// The number of allocations a run of that tool makes, none failing.
long long allocations_made(const fs::path& folder, const std::vector<std::string>& arguments) {
    const fs::path count_file = folder / "allocations.count";
    run(folder, VORLAN_FAILING_ALLOCATIONS_BINARY, arguments, HANG_LIMIT_SECONDS,
        {"VORLAN_COUNT_ALLOCATIONS=" + count_file.string()});
    const bytes count = read_file(count_file);
    fs::remove(count_file);
    return count.empty() ? -1 : std::stoll(std::string(count.begin(), count.end()));
}

TEST_F(Conversion, OutOfMemoryInEachStageEndsTheRunWithItsLine) {
    const bytes recording = demo_file({
        block(level_start(15, "start") + print("go")),
        block(print(RECORDED_TIME) + print("0:42") + print("\n")),
        block(command("reconnect\n")),
        block(level_start(15, "hall")),
        block(command("reconnect\n")),
    });
    write_file(folder_ / "levels.dem", recording);
    const long long whole_run = allocations_made(folder_.path(), {"levels.dem", "counted.pak"});
    fs::remove(folder_ / "counted.pak");
    ASSERT_GT(whole_run, 0);

    const std::string memory_line = "error: memory allocation failed\n";
    const std::string read_line = "read levels.dem\n";
    const std::string processed_line = "processed 2 demos\n";
    struct stage_output {
        const char* stage;
        std::string output;
        int exit_status;
    };
    // The levels are split, filtered and stored while the recording is
    // read, so the stages' allocations come in any order; each failing one
    // ends the run with its stage's lines.
    const stage_output outputs[] = {
        {"load or splitter", BANNER + memory_line, DEMO_NO_MEMORY},
        {"filter pass", BANNER + read_line + memory_line, DEMO_NO_MEMORY},
        {"pack writer", BANNER + read_line + processed_line + "error: ran out of memory\n", 302 & 0xFF},
    };
    int runs_per_stage[std::size(outputs)] = {};
    for (long long n = 1; n <= whole_run; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(whole_run) + " failing");
        const run_result result = run_failing_allocation(folder_.path(), {"levels.dem", "levels.pak"}, n);
        const auto stage = std::find_if(std::begin(outputs), std::end(outputs),
                                        [&](const stage_output& each) { return each.output == result.output; });
        ASSERT_NE(stage, std::end(outputs)) << "unexpected:\n" << result.output;
        SCOPED_TRACE(stage->stage);
        EXPECT_EQ(result.exit_status, stage->exit_status);
        ++runs_per_stage[stage - std::begin(outputs)];
        EXPECT_FALSE(fs::exists(folder_ / "levels.pak")) << "nothing is left at the archive's name";
        fs::remove(folder_ / "levels.pak");
        if (HasFailure()) break;
    }
    for (size_t i = 0; i < std::size(outputs); ++i)
        EXPECT_GT(runs_per_stage[i], 0) << "the " << outputs[i].stage << " never ran out of memory";

    const run_result whole = run_failing_allocation(folder_.path(), {"levels.dem", "levels.pak"}, whole_run + 1);
    EXPECT_EQ(whole.output, BANNER + read_line + processed_line + "wrote levels.pak\n");
    EXPECT_EQ(whole.exit_status, 0);
}

TEST_F(Conversion, OutOfMemoryInAStageGivesWayToALaterLoadError) {
    // One stray byte after the levels: the load fails at the very end, after
    // the first level has been filtered and stored. A stage that ran out of
    // memory before then is not what the run reports.
    const bytes recording = demo_file({
                                block(level_start(15, "start") + print("go")),
                                block(command("reconnect\n")),
                                block(level_start(15, "hall")),
                            }) +
                            bytes{1};
    write_file(folder_ / "stray.dem", recording);
    const long long whole_run = allocations_made(folder_.path(), {"stray.dem", "stray.pak"});
    ASSERT_GT(whole_run, 0);
    const std::string memory_output = BANNER + std::string("error: memory allocation failed\n");
    const std::string end_output = BANNER + std::string("error: demo file ended unexpectedly\n");
    int memory_runs = 0;
    int end_runs = 0;
    for (long long n = 1; n <= whole_run + 1; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(whole_run) + " failing");
        const run_result result = run_failing_allocation(folder_.path(), {"stray.dem", "stray.pak"}, n);
        if (result.output == memory_output) {
            EXPECT_EQ(result.exit_status, DEMO_NO_MEMORY);
            ++memory_runs;
        } else {
            EXPECT_EQ(result.output, end_output);
            EXPECT_EQ(result.exit_status, DEMO_UNEXPECTED_END);
            ++end_runs;
        }
        EXPECT_FALSE(fs::exists(folder_ / "stray.pak")) << "nothing is left at the archive's name";
        if (HasFailure()) break;
    }
    EXPECT_GT(memory_runs, 0) << "the load never ran out of memory";
    EXPECT_GT(end_runs, 1) << "no stage ran out of memory before the end";
}
#endif

}  // namespace
