// The built tool run on whole recordings: its console lines, its exit
// statuses, and the archive it leaves, read back entry by entry.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/syscall.h>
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

// What a run printed (its console lines with line feeds for ends), its exit
// status (-1, -1000 on Windows, when it did not exit normally) and on POSIX
// systems the signal that ended it.
using run_result = program_run::result;

#ifdef _WIN32
// Runs `program` with `arguments` in `folder`. With a `hang_limit` in
// seconds, a run that takes longer is ended and shows as not exited.
run_result run(const fs::path& folder, const std::string& program, const std::vector<std::string>& arguments,
               unsigned hang_limit = 0) {
    program_run::result ran = program_run::run(folder, program, arguments, hang_limit);
    ran.output = program_run::console_lines(ran.output);
    return ran;
}
#else
using program_run::finish;
using program_run::start;
using started_program = program_run::started;

// Runs `program` to its end, as program_run::start starts it: with a
// `hang_limit` in seconds, `environment` entries on top of this process's
// environment, and a `file_size_limit` in bytes.
run_result run(const fs::path& folder, const std::string& program, const std::vector<std::string>& arguments,
               unsigned hang_limit = 0, const std::vector<std::string>& environment = {},
               long long file_size_limit = -1) {
    program_run::start_options options;
    options.limit_seconds = hang_limit;
    options.file_size_limit = file_size_limit;
    options.environment = environment;
    return finish(start(folder, program, arguments, options));
}
#endif

run_result run_vorlan(const fs::path& folder, const std::vector<std::string>& arguments, unsigned hang_limit = 0) {
    return run(folder, VORLAN_BINARY, arguments, hang_limit);
}

constexpr std::string_view RECORDED_TIME = "The recorded time was ";

// The lines that end a run whose archive name `name` is taken.
std::string name_taken_lines(const std::string& name) {
    return "error: pak file exists\nhint: " + name + " is already there; give another archive name or remove it\n";
}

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

// A level of protocol 999 whose messages are sized by its server-info's
// flags word: `c` bytes per coordinate and `a` per angle. Its first block
// opens as servers of one engine family write it, with a banner and two
// commands before the server-info.
// A level whose messages hold coordinates of `c` bytes and angles of `a`
// bytes, as its protocol (999 with `flags`, or 15 or 666 with 2 and 1) reads
// them.
struct level_999 {
    std::string name;
    uint32_t flags;
    size_t c;
    size_t a;
    uint32_t protocol = 999;

    bytes first_block() const {
        const bytes start = protocol == 999 ? level_start_999(flags, name) : level_start(protocol, name);
        return block(extension_prelude() + start + message(MSG_CODE_10, filler(3 * a)) +
                     message(0x8E, filler(1 + 3 * c)));
    }
    bytes play_block() const {
        // The levels of 15 here send no code 42.
        const bytes flagged_42 =
            protocol == 15 ? bytes{} : message(MSG_FLAGGED_42, bytes{0x0B, 0x00, 0x04} + filler(4 + 3 * c + 3 * a + 1));
        return block(message(MSG_CODE_22, filler(6 + 3 * c + 3 * a)) + flagged_42 +
                     message(0x81, bytes{0x03} + filler(1 + 2 * a)));
    }
};

// Under 999 with several flags words, and with the protocol changing
// between levels as a server switches it: each level is read, named and
// stored under its own server-info's protocol.
TEST_F(Conversion, Protocol999RecordingConvertsAndRoundTrips) {
    const std::vector<level_999> recordings[] = {
        {{"start", 0x82, 4, 2}, {"e1m1", 0x00, 2, 1}, {"e1m2", 0x14, 4, 4}, {"end", 0x0A, 3, 2}},
        {{"start", 0, 2, 1, 15}, {"e1m1", 0, 2, 1, 666}, {"e1m2", 0x82, 4, 2}, {"e1m3", 0, 2, 1, 15},
         {"end", 0x06, 2, 4}},
        {{"start", 0x14, 4, 4}, {"e1m1", 0, 2, 1, 666}, {"e1m2", 0, 2, 1, 15}, {"end", 0, 2, 1, 666}},
    };
    for (const std::vector<level_999>& levels : recordings) {
        SCOPED_TRACE(levels[1].name + " under " + std::to_string(levels[1].protocol));
        bytes recording = cdtrack("0") + block(version(levels[0].protocol) + print("connecting"));
        for (const level_999& level : levels)
            recording = recording + level.first_block() + level.play_block() + block(command("reconnect\n"));
        write_file(folder_ / "marathon999.dem", recording);

        // The reader stores it again byte for byte.
        int status = -1;
        demo_ptr loaded = load(recording, &status);
        ASSERT_EQ(status, DEMO_OK) << demo_error(status);
        EXPECT_EQ(loaded->protocol, static_cast<int32_t>(levels[0].protocol));
        EXPECT_EQ(store(*loaded), recording);

        fs::remove(folder_ / "marathon999.pak");
        const run_result result = run_vorlan(folder_.path(), {"marathon999.dem", "marathon999.pak"});
        EXPECT_EQ(result.output, std::string(BANNER) + "read marathon999.dem\nprocessed " +
                                     std::to_string(levels.size()) + " demos\nwrote marathon999.pak\n");
        ASSERT_EQ(result.exit_status, 0);
        const bytes archive = read_file(folder_ / "marathon999.pak");
        ASSERT_NO_FATAL_FAILURE(expect_chained_archive(archive, levels.size()));
        const pak_archive read_back = read_pak(archive);
        for (size_t i = 0; i < levels.size(); ++i) {
            SCOPED_TRACE(levels[i].name);
            EXPECT_EQ(read_back.entries[i].name, levels[i].name + ".dem");
            const bool last = i + 1 == levels.size();
            const bytes ending = last ? block(command("reconnect\n")) + block(message(MSG_CODE_2))
                                      : block(command("playdemo " + levels[i + 1].name + "\n") + message(MSG_CODE_2));
            EXPECT_EQ(read_back.entries[i].content,
                      cdtrack("-1") + block(nop()) + levels[i].first_block() + levels[i].play_block() + ending);
        }
    }
}

// Servers of one engine family send a banner print and two commands before
// the server-info in the first block of every level.
TEST_F(Conversion, LevelStartsAfterABannerAndCommandsGiveOneEntryEach) {
    for (const uint32_t protocol : {15u, 666u}) {
        SCOPED_TRACE(protocol);
        bytes recording = cdtrack("0") + block(print("connecting"));
        for (const char* level : {"start", "e1m1", "e1m2"})
            recording = recording + block(extension_prelude() + level_start(protocol, level) + print("in the level")) +
                        block(command("reconnect\n"));
        write_file(folder_ / "banner.dem", recording);
        const std::string archive_name = "banner" + std::to_string(protocol) + ".pak";
        const run_result result = run_vorlan(folder_.path(), {"banner.dem", archive_name});
        EXPECT_EQ(result.output, std::string(BANNER) + "read banner.dem\nprocessed 3 demos\nwrote " + archive_name + "\n");
        ASSERT_EQ(result.exit_status, 0);
        const bytes archive = read_file(folder_ / archive_name);
        ASSERT_NO_FATAL_FAILURE(expect_chained_archive(archive, 3));
        const pak_archive read_back = read_pak(archive);
        EXPECT_EQ(read_back.entries[0].name, "start.dem");
        EXPECT_EQ(read_back.entries[1].name, "e1m1.dem");
        EXPECT_EQ(read_back.entries[2].name, "e1m2.dem");
        fs::remove(folder_ / "banner.dem");
    }
}

#ifdef MARATHON_GEN_BINARY
TEST_F(Conversion, GeneratedMarathonReadsBackChained) {
    struct generated_case {
        const char* protocol;
        int levels;
        const char* seed;
        std::vector<std::string> options;
    };
    // Under 999 with several flags words, with many extended baselines, and
    // with the level starts after a banner and two commands.
    const generated_case cases[] = {
        {"15", 6, "3", {}},
        {"666", 9, "7", {}},
        {"999", 5, "4", {}},
        {"999", 4, "5", {"--flags", "0x92", "--baselines", "40"}},
        {"999", 3, "6", {"--flags", "0x0E", "--level-start", "banner"}},
        {"666", 4, "8", {"--baselines", "40", "--level-start", "banner"}},
        {"15", 4, "2", {"--level-start", "banner"}},
        // Levels under different protocols, scaled entities under 666, the
        // re-release's codes 52 and 56, and level-ending blocks near the
        // limits of the game: past 8,000 bytes the chain command gets a
        // block of its own.
        {nullptr, 6, "3", {"--protocols", "666,999,15"}},
        {nullptr, 4, "9", {"--protocols", "999:0x14,666,15,999:0", "--scaled", "--rerelease"}},
        {"666", 3, "2", {"--scaled", "--rerelease", "--last-block", "7990"}},
        {"15", 3, "2", {"--last-block", "8000"}},
        {nullptr, 3, "5", {"--protocols", "15,999", "--last-block", "63960"}},
        // The extended dialect over 999, 15 and 666, switching with plain
        // levels, started mid-level, with the first word's events.
        {nullptr, 3, "2", {"--protocols", "999+"}},
        {nullptr, 7, "3", {"--protocols", "15+,666+,999,999+0x2B,15"}},
        {nullptr, 5, "4", {"--protocols", "999+,15+0x0A,666+0x20,999+0x01", "--mid-level", "--events"}},
        {nullptr, 3, "5", {"--protocols", "999+:0x14,999+:0x0A,999+:0x82"}},
        // Empty blocks, the client's own records, the codes and sound bits
        // of 666 under 15 and scales under 666, and zeros after the last
        // block that end on whole blocks.
        {"15", 4, "3", {"--empty-blocks", "--client-records", "--engine-codes"}},
        {"666", 3, "4", {"--empty-blocks", "--client-records", "--engine-codes", "--baselines", "20"}},
        {nullptr, 5, "6", {"--protocols", "999,15,666", "--empty-blocks", "--client-records", "--engine-codes"}},
        {"666", 3, "7", {"--zero-tail", "4096"}},
    };
    int index = 0;
    for (const generated_case& each : cases) {
        SCOPED_TRACE(std::string(each.protocol ? each.protocol : "per level") + ", case " + std::to_string(index));
        const std::string recording = "generated" + std::to_string(index) + ".dem";
        const std::string archive_name = "generated" + std::to_string(index++) + ".pak";
        std::vector<std::string> arguments = {"--levels", std::to_string(each.levels), "--seed", each.seed};
        if (each.protocol) arguments.insert(arguments.begin(), {"--protocol", each.protocol});
        arguments.insert(arguments.end(), each.options.begin(), each.options.end());
        arguments.push_back(recording);
        const run_result generated = run(folder_.path(), MARATHON_GEN_BINARY, arguments);
        ASSERT_EQ(generated.exit_status, 0) << generated.errors;
        // The reader stores it again byte for byte.
        const bytes recorded = read_file(folder_ / recording);
        int status = -1;
        const demo_ptr loaded = load(recorded, &status);
        ASSERT_EQ(status, DEMO_OK) << demo_error(status);
        EXPECT_EQ(store(*loaded), recorded);

        const run_result result = run_vorlan(folder_.path(), {recording, archive_name});
        ASSERT_EQ(result.exit_status, 0) << result.output;
        EXPECT_EQ(result.output, std::string(BANNER) + "read " + recording + "\nprocessed " +
                                     std::to_string(each.levels) + " demos\nwrote " + archive_name + "\n");
        const bytes archive = read_file(folder_ / archive_name);
        ASSERT_NO_FATAL_FAILURE(expect_chained_archive(archive, static_cast<size_t>(each.levels)));
        // No block grows past the larger of what was recorded and 8,000
        // bytes, which every engine plays.
        size_t largest_recorded = 0;
        for (const demo_block* block : blocks_of(loaded->blocks))
            largest_recorded = std::max<size_t>(largest_recorded, block->length);
        std::vector<std::string> names;
        for (const pak_entry& entry : read_pak(archive).entries) {
            names.push_back(entry.name);
            const demo_ptr level = load(entry.content, &status);
            ASSERT_EQ(status, DEMO_OK);
            for (const demo_block* block : blocks_of(level->blocks))
                EXPECT_LE(block->length, std::max<size_t>(largest_recorded, 8000)) << entry.name;
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "entry names are unique";
    }
}
#endif

// Under the extended dialect the level's name comes after the prefixes, the
// flags word and the game folder: each level is named for its map, whatever
// the head before it, and keeps its server-info byte for byte.
TEST_F(Conversion, LevelsOfTheExtendedDialectAreNamedForTheirMaps) {
    const uint32_t events = 0x40000000;
    const bytes starts[] = {
        extended_level_start(999, 0x28, "e1m1", 0x12, "id1"),
        extended_level_start(15, 0x28, "e1m2", 0, ""),
        server_info_after(extended_server_info_head(666, 0x2B, 0, "a folder with spaces", &events), "t",
                          {"maps/e1m3.bsp"}, {}),
        extended_level_start(999, 0x08, "e1m4", 0x82),
        level_start_999(0x12, "e1m5"),
    };
    bytes recording = cdtrack() + block(command("cmd pext\n"));
    for (const bytes& start : starts) recording = recording + block(start + print("in")) + block(command("reconnect\n"));
    write_file(folder_ / "extended.dem", recording);
    const run_result result = run_vorlan(folder_.path(), {"extended.dem", "extended.pak"});
    ASSERT_EQ(result.exit_status, 0) << result.output;
    const bytes archive = read_file(folder_ / "extended.pak");
    ASSERT_NO_FATAL_FAILURE(expect_chained_archive(archive, 5));
    const pak_archive read_back = read_pak(archive);
    const char* const names[] = {"e1m1.dem", "e1m2.dem", "e1m3.dem", "e1m4.dem", "e1m5.dem"};
    const int32_t protocols[] = {999, 15, 666, 999, 999};
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(read_back.entries[i].name, names[i]);
        int status = -1;
        const demo_ptr level = load(read_back.entries[i].content, &status);
        ASSERT_EQ(status, DEMO_OK) << demo_error(status);
        EXPECT_EQ(level->protocol, protocols[i]);
        const std::vector<demo_block*> blocks = blocks_of(level->blocks);
        ASSERT_GE(blocks.size(), 2u);
        EXPECT_EQ(message(MSG_SERVER_INFO, payload_of(*blocks[1]->messages)), starts[i]);
    }
    // The "cmd pext" block belongs to no level demo.
    for (const pak_entry& entry : read_back.entries)
        EXPECT_EQ(std::search(entry.content.begin(), entry.content.end(), std::begin("cmd pext"), std::end("cmd pext") - 1),
                  entry.content.end());
}

#ifdef MARATHON_GEN_BINARY
// A generated recording whose zeros after the last block do not end on a
// whole block: refused as cut short, and salvaged up to its last whole
// block, the zeros' empty blocks kept and the piece after them left out.
TEST_F(Conversion, GeneratedZeroTailIsSalvagedUpToItsLastWholeBlock) {
    const run_result generated =
        run(folder_.path(), MARATHON_GEN_BINARY, {"--levels", "3", "--zero-tail", "4100", "zeros.dem"});
    ASSERT_EQ(generated.exit_status, 0) << generated.errors;
    const run_result refused = run_vorlan(folder_.path(), {"zeros.dem", "refused.pak"});
    EXPECT_EQ(refused.exit_status, DEMO_UNEXPECTED_END) << refused.output;
    EXPECT_NE(refused.output.find("error: demo file ended unexpectedly\n"), std::string::npos) << refused.output;
    EXPECT_FALSE(fs::exists(folder_ / "refused.pak"));
    const run_result salvaged = run_vorlan(folder_.path(), {"--salvage", "zeros.dem", "salvaged.pak"});
    ASSERT_EQ(salvaged.exit_status, 0) << salvaged.output;
    EXPECT_EQ(salvaged.output, std::string(BANNER) + "read zeros.dem\nprocessed 3 demos\n" +
                                   "salvaged: the recording ends inside a block; the last 4 bytes were left out\n" +
                                   "wrote salvaged.pak\n");
    ASSERT_NO_FATAL_FAILURE(expect_chained_archive(read_file(folder_ / "salvaged.pak"), 3));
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

// An archive without entries would play nothing: the run says so instead.
TEST_F(Conversion, RecordingWithoutLevelsIsRefusedAndNothingIsWritten) {
    struct plain_case {
        const char* what;
        bytes recording;
    };
    const plain_case cases[] = {
        {"the cd-track line alone", cdtrack()},
        {"blocks without a server-info", demo_file({block(print("a")), block(nop() + nop() + nop() + version(15) + print("b"))})},
    };
    for (const plain_case& each : cases) {
        SCOPED_TRACE(each.what);
        write_file(folder_ / "plain.dem", each.recording);
        const run_result result = run_vorlan(folder_.path(), {"plain.dem"});
        EXPECT_EQ(result.output, std::string(BANNER) + "read plain.dem\nerror: demo has no levels\n");
        EXPECT_EQ(result.exit_status, 102);
        EXPECT_EQ(describe_folder(folder_.path()), std::vector<std::string>{"plain.dem: " + describe_occupant(folder_ / "plain.dem")});
    }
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
        // Judged when the archive is started, not once it is written whole.
        {"archive name longer than the file system takes", marathon_recording(15), {"many.dem", std::string(256, 'n')},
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

// A name as long as the file system takes: the pending file beside it keeps
// within that limit too.
TEST_F(Conversion, ArchiveNameAsLongAsTheFileSystemTakesIsWritten) {
    write_file(folder_ / "marathon.dem", marathon_recording(15));
    const std::string longest(255, 'n');
    const run_result result = run_vorlan(folder_.path(), {"marathon.dem", longest});
    EXPECT_EQ(result.output, std::string(BANNER) + "read marathon.dem\nprocessed 3 demos\nwrote " + longest + "\n");
    EXPECT_EQ(result.exit_status, 0);
    ASSERT_NO_FATAL_FAILURE(expect_chained_archive(read_file(folder_ / longest), 3));
    EXPECT_EQ(describe_folder(folder_.path()).size(), 2u) << "nothing beside the archive";
}

// The exit status a shell sees for each ending that the README's table
// lists: a POSIX system passes on the low eight bits of the status, so -1
// and 300 to 304 show as 255 and 44 to 48 there, while Windows passes on all
// of it.
TEST_F(Conversion, ShellSeesTheStatusOfEachEnding) {
    struct ending_case {
        const char* what;
        std::vector<std::string> arguments;
        std::string last_line;
        int posix_status;
        int windows_status;
    };
    write_file(folder_ / "marathon.dem", marathon_recording(15));
    write_file(folder_ / "taken.pak", of("kept"));
    write_file(folder_ / "plain.dem", demo_file({block(print("no level here"))}));
    fs::create_directory(folder_ / "levels");
    const ending_case cases[] = {
        {"usage text", {}, "         pak0.pak is used\n", 255, -1},
        {"converted", {"marathon.dem", "new.pak"}, "wrote new.pak\n", 0, 0},
        {"load failure", {"missing.dem"}, "error: invalid parameters supplied\n", 8, 8},
        {"archive name taken", {"marathon.dem", "taken.pak"}, name_taken_lines("taken.pak"), 44, 300},
        {"archive cannot be opened", {"marathon.dem", "missing/out.pak"}, "error: cannot open pak file\n", 45, 301},
        {"recording without levels", {"plain.dem", "plain.pak"}, "error: demo has no levels\n", 102, 102},
        {"folder as the recording", {"levels", "levels.pak"}, "error: invalid parameters supplied\n", 8, 8},
    };
    for (const ending_case& each : cases) {
        SCOPED_TRACE(each.what);
        const run_result result = run_vorlan(folder_.path(), each.arguments);
        EXPECT_TRUE(result.output.ends_with(each.last_line)) << result.output << result.errors;
        EXPECT_EQ(result.exit_status, is_windows ? each.windows_status : each.posix_status);
    }
    EXPECT_EQ(read_file(folder_ / "taken.pak"), of("kept"));
}

TEST_F(Conversion, ExistingArchiveIsKept) {
    write_file(folder_ / "marathon.dem", marathon_recording(15));
    for (const bytes& existing : {of("keep me"), bytes{}}) {
        SCOPED_TRACE(existing.size());
        write_file(folder_ / "pak0.pak", existing);
        const run_result result = run_vorlan(folder_.path(), {"marathon.dem"});
        EXPECT_EQ(result.output,
                  std::string(BANNER) + "read marathon.dem\nprocessed 3 demos\n" + name_taken_lines("pak0.pak"));
        EXPECT_EQ(result.exit_status, exit_status_of(300));
        EXPECT_EQ(read_file(folder_ / "pak0.pak"), existing);
    }
}

TEST_F(Conversion, AnythingAtTheArchiveNameIsRefusedAndLeftAsItWas) {
    write_file(folder_ / "marathon.dem", marathon_recording(15));
    const bytes earlier_archive = pak_header_bytes(12, 0);
    const auto refusal = [](const std::string& name) {
        return std::string(BANNER) + "read marathon.dem\nprocessed 3 demos\n" + name_taken_lines(name);
    };
    {
        SCOPED_TRACE("an earlier archive");
        write_file(folder_ / "earlier.pak", earlier_archive);
        const run_result result = run_vorlan(folder_.path(), {"marathon.dem", "earlier.pak"});
        EXPECT_EQ(result.output, refusal("earlier.pak"));
        EXPECT_EQ(result.exit_status, exit_status_of(300));
        EXPECT_EQ(read_file(folder_ / "earlier.pak"), earlier_archive);
    }
    {
        SCOPED_TRACE("a read-only file");
        const fs::path read_only = folder_ / "read-only.pak";
        write_file(read_only, of("keep me"));
        fs::permissions(read_only, fs::perms::owner_read);
        const run_result result = run_vorlan(folder_.path(), {"marathon.dem", "read-only.pak"});
        EXPECT_EQ(result.output, refusal("read-only.pak"));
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
        EXPECT_EQ(result.output, refusal("folder.pak"));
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
        EXPECT_EQ(result.output,
                  std::string(BANNER) + "read marathon.dem\nprocessed 3 demos\n" + name_taken_lines(taken.string()));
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
    const std::vector<std::string> folder_before = describe_folder(folder_.path());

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
        // 302, of which a POSIX shell sees the low eight bits.
        {"pack writer", BANNER + read_line + processed_line + "error: ran out of memory\n", 46},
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
        // The pack writer too leaves no archive, and nothing beside its name.
        EXPECT_EQ(describe_folder(folder_.path()), folder_before);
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
    const std::string end_line = BANNER + std::string("error: demo file ended unexpectedly\n");
    // The hint reads the recording again; when that read is what runs out
    // of memory, there is no hint.
    const std::string end_output =
        end_line + "hint: the recording is cut short; vorlan --salvage stray.dem stray.pak keeps the levels before the cut\n";
    int memory_runs = 0;
    int end_runs = 0;
    for (long long n = 1; n <= whole_run + 1; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(whole_run) + " failing");
        const run_result result = run_failing_allocation(folder_.path(), {"stray.dem", "stray.pak"}, n);
        if (result.output == memory_output) {
            EXPECT_EQ(result.exit_status, DEMO_NO_MEMORY);
            ++memory_runs;
        } else {
            if (result.output != end_line || n > whole_run) {
                EXPECT_EQ(result.output, end_output);
            }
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

// --- interruptions, limits and rivals: the archive whole or not at all ------

#ifndef _WIN32
// The pending file beside `archive_name` in `folder`, or an empty path.
fs::path pending_beside(const fs::path& folder, std::string_view archive_name) {
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error))
        if (is_pending_name(entry.path().filename().string(), archive_name)) return entry.path();
    return {};
}

// Waits, a few hundred microseconds at a time, until `ready` says true or
// the run has been waited for for HANG_LIMIT_SECONDS.
template <class Condition>
bool wait_until(Condition ready) {
    for (long waited = 0; waited < long{HANG_LIMIT_SECONDS} * 5000; ++waited) {
        if (ready()) return true;
        usleep(200);
    }
    return false;
}
#endif

// A whole conversion of a multi-megabyte recording, in a folder of its own,
// and the archive that an uninterrupted run makes of it.
class WholeOrNothing : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(_WIN32)
        GTEST_SKIP() << "starts the tool side by side and ends it with signals, by POSIX calls";
#elif !defined(MARATHON_GEN_BINARY)
        GTEST_SKIP() << "needs the recording generator";
#else
        recording_ = (source_ / "big.dem").string();
        const run_result generated =
            run(source_.path(), MARATHON_GEN_BINARY, {"--protocol", "666", "--size", "8M", "--seed", "4", "big.dem"});
        ASSERT_EQ(generated.exit_status, 0) << generated.errors;
        const run_result whole = run_vorlan(source_.path(), {recording_, "reference.pak"});
        ASSERT_EQ(whole.exit_status, 0) << whole.output;
        reference_ = read_file(source_ / "reference.pak");
        ASSERT_GT(reference_.size(), size_t{4} << 20);
        write_file(folder_ / "bystander.dem", of("not the tool's"));
        before_ = describe_folder(folder_.path());
#endif
    }

#ifndef _WIN32
    // The tool converting the recording into "big.pak" in the folder.
    started_program start_conversion() const {
        program_run::start_options options;
        options.limit_seconds = HANG_LIMIT_SECONDS;
        return start(folder_.path(), VORLAN_BINARY, {recording_, "big.pak"}, options);
    }
#endif

    // A run stopped while its archive was being given its name has
    // succeeded: the signal waited, and the run says so. Whether it did.
    bool expect_published_despite_the_signal(const run_result& result) const {
        if (result.exit_status != 0 || !fs::exists(folder_ / "big.pak")) return false;
        EXPECT_TRUE(result.output.ends_with("\nwrote big.pak\n")) << result.output;
        EXPECT_EQ(read_file(folder_ / "big.pak"), reference_);
        return true;
    }

    temp_folder source_;
    temp_folder folder_;
    std::string recording_;
    bytes reference_;
    std::vector<std::string> before_;
};

TEST_F(WholeOrNothing, InterruptedRunRemovesItsArchiveAndEndsAsInterrupted) {
#ifndef _WIN32
    // Every signal whose default action ends the process and that can be
    // caught, a real-time one for all of them; in a sanitizer build the
    // sanitizer keeps the faults for its reports.
    std::vector<int> signals = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2,
                                SIGXCPU, SIGVTALRM, SIGPROF, SIGABRT, SIGTRAP, SIGSYS,  SIGRTMIN + 1};
    if (!platform::PLAIN_HEAP_BUILD) signals.insert(signals.end(), {SIGSEGV, SIGBUS, SIGFPE, SIGILL});
    for (const int signal_number : signals) {
        SCOPED_TRACE(strsignal(signal_number));
        // Stopped while its archive is pending, the run then gets the signal;
        // a run that finished before it could be stopped is tried again.
        bool interrupted = false;
        for (int attempt = 0; attempt < 20 && !interrupted; ++attempt) {
            const started_program started = start_conversion();
            ASSERT_GT(started.pid, 0);
            const bool pending = wait_until([&] {
                return !pending_beside(folder_.path(), "big.pak").empty() || fs::exists(folder_ / "big.pak");
            });
            kill(started.pid, SIGSTOP);
            interrupted = pending && !pending_beside(folder_.path(), "big.pak").empty();
            kill(started.pid, interrupted ? signal_number : SIGKILL);
            kill(started.pid, SIGCONT);
            const run_result result = finish(started);
            if (interrupted && expect_published_despite_the_signal(result)) interrupted = false;
            if (!interrupted) {
                fs::remove(folder_ / "big.pak");
                if (const fs::path left = pending_beside(folder_.path(), "big.pak"); !left.empty()) fs::remove(left);
                continue;
            }
            EXPECT_EQ(result.signal, signal_number) << "ended by the signal's default action";
            EXPECT_EQ(result.exit_status, -1);
            // The levels are stored while the recording is read, so the run
            // may stop before its read line.
            EXPECT_TRUE(result.output.starts_with(BANNER)) << result.output;
            EXPECT_EQ(result.output.find("wrote"), std::string::npos) << result.output;
        }
        ASSERT_TRUE(interrupted) << "every run finished before it could be stopped";
        EXPECT_EQ(describe_folder(folder_.path()), before_) << "no archive, and nothing beside its name";
    }
#endif
}

#ifndef _WIN32
// The threads of a running process, in the order the system numbered them.
std::vector<pid_t> threads_of(pid_t process) {
    std::vector<pid_t> threads;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc/" + std::to_string(process) + "/task", error))
        threads.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    std::sort(threads.begin(), threads.end());
    return threads;
}
#endif

// A fault's signal on any thread of the run, the walking and storing ones as
// the converting one: the pending archive goes, and the run ends by the
// signal.
TEST_F(WholeOrNothing, FaultOnAnyThreadRemovesThePendingArchive) {
#ifndef _WIN32
    if (!fs::exists("/proc/self/task")) GTEST_SKIP() << "needs /proc to find the run's threads";
    if (platform::PLAIN_HEAP_BUILD) GTEST_SKIP() << "the sanitizer keeps the faults for its reports";
    size_t most_threads = 0;
    for (const int signal_number : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
        SCOPED_TRACE(strsignal(signal_number));
        // The thread to signal, by its place among the run's threads; a run
        // that finished (or had fewer threads) before it could be stopped is
        // tried again.
        size_t thread_count = 1;
        for (size_t place = 0; place < thread_count; ++place) {
            SCOPED_TRACE("thread " + std::to_string(place));
            bool signalled = false;
            for (int attempt = 0; attempt < 20 && !signalled; ++attempt) {
                const started_program started = start_conversion();
                ASSERT_GT(started.pid, 0);
                const bool pending = wait_until([&] {
                    return !pending_beside(folder_.path(), "big.pak").empty() || fs::exists(folder_ / "big.pak");
                });
                kill(started.pid, SIGSTOP);
                const std::vector<pid_t> threads = threads_of(started.pid);
                signalled = pending && !pending_beside(folder_.path(), "big.pak").empty() && place < threads.size();
                if (signalled) {
                    thread_count = std::max(thread_count, threads.size());
                    syscall(SYS_tgkill, started.pid, threads[place], signal_number);
                } else {
                    kill(started.pid, SIGKILL);
                }
                kill(started.pid, SIGCONT);
                const run_result result = finish(started);
                if (signalled && expect_published_despite_the_signal(result)) signalled = false;
                if (!signalled) {
                    fs::remove(folder_ / "big.pak");
                    if (const fs::path left = pending_beside(folder_.path(), "big.pak"); !left.empty())
                        fs::remove(left);
                    continue;
                }
                EXPECT_EQ(result.signal, signal_number) << "ended by the signal's default action";
                EXPECT_EQ(result.output.find("wrote"), std::string::npos) << result.output;
            }
            ASSERT_TRUE(signalled) << "every run finished before it could be stopped";
            EXPECT_EQ(describe_folder(folder_.path()), before_) << "no archive, and nothing beside its name";
        }
        most_threads = std::max(most_threads, thread_count);
    }
    // The converting thread and, where the run may use more processors, a
    // walking helper and, from three, the storing thread.
    EXPECT_GE(most_threads, std::min(platform::usable_processors(), 3u));
#endif
}

// The tool's lines piped into a reader that has quit (`| head -n 1`, `| grep
// -q`): the lines are lost, not the archive, and the run ends as it would.
TEST_F(WholeOrNothing, ClosedOutputCostsOnlyTheLines) {
#ifndef _WIN32
    write_file(folder_ / "taken.pak", of("kept"));
    struct closed_case {
        const char* what;
        size_t lines_read;  // before the reader quits
        const char* archive;
        int exit_status;
    };
    const closed_case cases[] = {
        {"closed at once", 0, "big.pak", 0},
        {"closed after the banner", 1, "big.pak", 0},
        {"closed after the read line, the name taken", 2, "taken.pak", exit_status_of(300)},
    };
    for (const closed_case& each : cases) {
        SCOPED_TRACE(each.what);
        program_run::start_options options;
        options.limit_seconds = HANG_LIMIT_SECONDS;
        started_program started = start(folder_.path(), VORLAN_BINARY, {recording_, each.archive}, options);
        ASSERT_GT(started.pid, 0);
        std::string seen;
        char chunk[256];
        for (ssize_t got; static_cast<size_t>(std::count(seen.begin(), seen.end(), '\n')) < each.lines_read &&
                          (got = read(started.output, chunk, sizeof chunk)) > 0;)
            seen.append(chunk, static_cast<size_t>(got));
        close(started.output);
        started.output = -1;
        const run_result result = finish(started);
        EXPECT_EQ(result.signal, 0) << strsignal(result.signal);
        EXPECT_EQ(result.exit_status, each.exit_status);
        if (each.exit_status == 0) {
            EXPECT_EQ(read_file(folder_ / each.archive), reference_);
            fs::remove(folder_ / each.archive);
        }
        EXPECT_EQ(read_file(folder_ / "taken.pak"), of("kept"));
        std::vector<std::string> expected = before_;
        expected.push_back("taken.pak: " + describe_occupant(folder_ / "taken.pak"));
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(describe_folder(folder_.path()), expected) << "nothing beside the archive";
    }
#endif
}

TEST_F(WholeOrNothing, RunKilledAnywhereLeavesNothingOrTheWholeArchive) {
#ifndef _WIN32
    // Where the run is killed: at its start, once it has read the recording,
    // while its archive is pending with a tenth, two tenths, ... of its
    // bytes, and once the pending file is gone.
    constexpr int TENTHS = 10;
    enum class moment { start, read, pending, published };
    struct kill_point {
        moment when;
        uintmax_t pending_bytes;
    };
    std::vector<kill_point> points = {{moment::start, 0}, {moment::read, 0}};
    for (int tenth = 0; tenth < TENTHS; ++tenth)
        points.push_back({moment::pending, reference_.size() * tenth / TENTHS});
    points.push_back({moment::published, 0});

    int whole_archives = 0;
    int pending_left = 0;
    for (const kill_point& point : points) {
        SCOPED_TRACE("killed at moment " + std::to_string(static_cast<int>(point.when)) + ", " +
                     std::to_string(point.pending_bytes) + " bytes pending");
        const started_program started = start_conversion();
        ASSERT_GT(started.pid, 0);
        switch (point.when) {
        case moment::start: break;
        case moment::read: {
            // The read line comes once the recording is loaded and split.
            std::string seen;
            char chunk[256];
            for (ssize_t got; seen.find("\nread ") == std::string::npos &&
                              (got = read(started.output, chunk, sizeof chunk)) > 0;)
                seen.append(chunk, static_cast<size_t>(got));
            break;
        }
        case moment::pending:
            wait_until([&] {
                const fs::path pending = pending_beside(folder_.path(), "big.pak");
                std::error_code error;
                return (!pending.empty() && fs::file_size(pending, error) >= point.pending_bytes && !error) ||
                       fs::exists(folder_ / "big.pak");
            });
            break;
        case moment::published:
            wait_until([&] { return fs::exists(folder_ / "big.pak"); });
            break;
        }
        kill(started.pid, SIGKILL);
        const run_result result = finish(started);
        EXPECT_TRUE(result.signal == SIGKILL || result.exit_status == 0) << result.output;

        // At most the pending file beside the name, and at the name nothing
        // or the archive of an uninterrupted run.
        if (const fs::path left = pending_beside(folder_.path(), "big.pak"); !left.empty()) {
            ++pending_left;
            fs::remove(left);
        }
        if (fs::exists(fs::symlink_status(folder_ / "big.pak"))) {
            ++whole_archives;
            EXPECT_EQ(read_file(folder_ / "big.pak"), reference_) << "an archive at its name is whole";
            fs::remove(folder_ / "big.pak");
        }
        EXPECT_EQ(describe_folder(folder_.path()), before_);
    }
    EXPECT_GE(whole_archives, 1) << "the run killed after the publish left its archive";
    EXPECT_GE(pending_left, 1) << "no run was killed while its archive was pending";
#endif
}

TEST_F(WholeOrNothing, TwoRunsToOneNameMakeOneWholeArchive) {
#ifndef _WIN32
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const started_program first = start_conversion();
        const started_program second = start_conversion();
        const run_result results[] = {finish(first), finish(second)};
        const std::string lines = std::string(BANNER) + "read " + recording_ + "\nprocessed ";
        int wrote = 0;
        int refused = 0;
        for (const run_result& result : results) {
            EXPECT_TRUE(result.output.starts_with(lines)) << result.output;
            if (result.exit_status == 0 && result.output.ends_with("\nwrote big.pak\n")) ++wrote;
            if (result.exit_status == exit_status_of(300) && result.output.ends_with("\n" + name_taken_lines("big.pak")))
                ++refused;
        }
        EXPECT_EQ(wrote, 1) << results[0].output << results[1].output;
        EXPECT_EQ(refused, 1) << results[0].output << results[1].output;
        EXPECT_EQ(read_file(folder_ / "big.pak"), reference_);
        std::vector<std::string> expected = before_;
        expected.push_back("big.pak: " + describe_occupant(folder_ / "big.pak"));
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(describe_folder(folder_.path()), expected) << "nothing beside the archive";
        fs::remove(folder_ / "big.pak");
    }
#endif
}

// The tool under a file size limit: a write of the archive fails part way,
// with an error line and status 303, which a POSIX shell sees as 47; the
// limit's signal ends nothing, and the folder is left as it was.
TEST_F(Conversion, FileSizeLimitIsAWriteErrorAndLeavesTheFolderAsItWas) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a file size limit, which Windows lacks";
#else
    write_file(folder_ / "marathon.dem", marathon_recording(15));
    const run_result whole = run_vorlan(folder_.path(), {"marathon.dem", "whole.pak"});
    ASSERT_EQ(whole.exit_status, 0);
    const bytes archive = read_file(folder_ / "whole.pak");
    fs::remove(folder_ / "whole.pak");
    const std::vector<std::string> before = describe_folder(folder_.path());
    const long long size = static_cast<long long>(archive.size());
    const std::string lines = std::string(BANNER) + "read marathon.dem\nprocessed 3 demos\n";
    ASSERT_GT(size, 100);
    for (const long long limit : {0LL, 12LL, 100LL, size / 2, size - 1, size}) {
        SCOPED_TRACE("room for " + std::to_string(limit) + " of " + std::to_string(size) + " bytes");
        const run_result result =
            run(folder_.path(), VORLAN_BINARY, {"marathon.dem", "levels.pak"}, HANG_LIMIT_SECONDS, {}, limit);
        EXPECT_EQ(result.signal, 0);
        if (limit < size) {
            EXPECT_EQ(result.output, lines + "error: file write error\n");
            EXPECT_EQ(result.exit_status, 47);
            EXPECT_EQ(describe_folder(folder_.path()), before);
        } else {
            EXPECT_EQ(result.output, lines + "wrote levels.pak\n");
            EXPECT_EQ(result.exit_status, 0);
            EXPECT_EQ(read_file(folder_ / "levels.pak"), archive);
            fs::remove(folder_ / "levels.pak");
        }
    }
#endif
}

}  // namespace

namespace {

#ifdef VORLAN_STEP_SIGNALS_BINARY
// The tool signalled at a step of its archive's last moments
// (step_signal_shim.cpp) with these settings.
run_result run_signalled(const fs::path& folder, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& settings) {
#ifdef _WIN32
    // The started program inherits this process's environment.
    for (const std::string& setting : settings) _putenv(setting.c_str());
    run_result result = run(folder, VORLAN_STEP_SIGNALS_BINARY, arguments, HANG_LIMIT_SECONDS);
    for (const std::string& setting : settings) _putenv(setting.substr(0, setting.find('=') + 1).c_str());
    return result;
#else
    return run(folder, VORLAN_STEP_SIGNALS_BINARY, arguments, HANG_LIMIT_SECONDS, settings);
#endif
}
#endif

}  // namespace

// An ending signal at every step from the publish of the archive to the
// end of the process: the archive is at its name exactly when the run says
// "wrote" and ends with 0, and a run that a signal ends leaves nothing. A
// signal before the publish, or during one that fails, still ends the run.
TEST_F(Conversion, SignalAtTheArchivesLastStepsEndsTheRunOnlyWithoutTheArchive) {
#ifndef VORLAN_STEP_SIGNALS_BINARY
    GTEST_SKIP() << "needs the tool's build that signals itself";
#else
    write_file(folder_ / "marathon.dem", marathon_recording(15));
    const run_result whole = run_vorlan(folder_.path(), {"marathon.dem", "whole.pak"});
    ASSERT_EQ(whole.exit_status, 0);
    const bytes archive = read_file(folder_ / "whole.pak");
    fs::remove(folder_ / "whole.pak");
    const std::vector<std::string> before = describe_folder(folder_.path());
    const std::string lines = std::string(BANNER) + "read marathon.dem\nprocessed 3 demos\n";
    struct signal_case {
        const char* at;
        const char* failing;  // steps the system refuses
        bool written;
        bool posix_only;  // a step that only a POSIX publish takes
    };
    const signal_case cases[] = {
        {"flush", "", false, false},
        {"close", "", false, false},
        {"hard_link", "", true, true},
        {"link_answer", "", true, true},
        {"folder_flush", "", true, false},
        {"exit", "", true, false},
        // Without hard links: a rename that replaces nothing, or a claim
        // and the rename over it.
        {"rename", "hard_link", true, false},
        {"claim", "hard_link,rename_flags", true, true},
        {"rename", "hard_link,rename_flags", true, true},
        // A publish that fails lets the signal end the run.
        {"rename", "hard_link,rename", false, false},
        {"claim", "hard_link,rename_flags,claim", false, true},
    };
    struct sent_signal {
        int number;
        const char* to;
    };
#ifdef _WIN32
    const std::vector<sent_signal> signals = {{SIGTERM, "thread"}, {SIGINT, "thread"}};
    constexpr int ENDED_BY_SIGNAL = 3;  // the runtime's default action
#else
    // Raised on the publishing thread, or sent to the process, where any
    // of its threads may take it: a fault's signal too.
    std::vector<sent_signal> signals = {{SIGTERM, "thread"}, {SIGINT, "process"}, {SIGHUP, "process"}};
    if (!platform::PLAIN_HEAP_BUILD) signals.push_back({SIGSEGV, "process"});
#endif
    for (const sent_signal& signal : signals) {
        for (const signal_case& each : cases) {
            if (is_windows && each.posix_only) continue;
            SCOPED_TRACE(std::string("signal ") + std::to_string(signal.number) + " to the " + signal.to + " at " +
                         each.at + ", failing: " + each.failing);
            const run_result result = run_signalled(
                folder_.path(), {"marathon.dem", "levels.pak"},
                {"VORLAN_SIGNAL=" + std::to_string(signal.number), std::string("VORLAN_SIGNAL_AT=") + each.at,
                 std::string("VORLAN_SIGNAL_TO=") + signal.to, std::string("VORLAN_FAILING_STEPS=") + each.failing});
            const bool at_the_name = fs::exists(fs::symlink_status(folder_ / "levels.pak"));
            const bool wrote = result.output == lines + "wrote levels.pak\n" && result.exit_status == 0;
            EXPECT_EQ(at_the_name, wrote) << result.output << result.errors;
            EXPECT_EQ(wrote, each.written) << result.output << result.errors;
            if (each.written) {
                EXPECT_EQ(read_file(folder_ / "levels.pak"), archive);
                fs::remove(folder_ / "levels.pak");
            } else {
                EXPECT_EQ(result.output, lines) << "ended by the signal: no error line, no wrote line; " << result.errors;
#ifdef _WIN32
                EXPECT_EQ(result.exit_status, ENDED_BY_SIGNAL) << result.errors;
#else
                EXPECT_EQ(result.signal, signal.number) << result.errors;
#endif
            }
            EXPECT_EQ(describe_folder(folder_.path()), before) << "nothing beside the name";
        }
    }
#endif
}
