// The level-by-level run against the whole-file stages: on every recording
// of the test suite (the seed corpus, the sample, the shared fixtures, the
// edge cases below) and on generated ones, whole, cut short and corrupted,
// both give the same archive, the same level demos and the same status, and
// the tool prints the lines of the whole-file stages; salvaging as well,
// where a recording torn inside a block converts as if it ended at its last
// whole block. And a recording far larger than the tool may map converts.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "conversion_outcome.h"
#include "demo_testing.h"
#include "fuzz/sample_recordings.h"
#include "program_run.h"

namespace {

using namespace demo_bytes;
using namespace conversion_outcome;
namespace fs = std::filesystem;

// `count` one-block levels named by `name_of`, then `tail`.
template <class Namer>
bytes tiny_levels(int count, Namer name_of, const bytes& tail = {}) {
    bytes file = cdtrack();
    for (int i = 0; i < count; ++i) file = file + block(level_start(15, name_of(i)) + command("reconnect\n"));
    return file + tail;
}

// A block of exactly 65536 bytes whose reconnect, after three bytes, needs
// two more blocks once it plays the next level.
bytes full_block_with_reconnect() {
    bytes full = print("q") + command("reconnect\n");
    while (full.size() + 2002 <= 65536) full = full + print(std::string(2000, 'p'));
    return block(full + print(std::string(65536 - full.size() - 2, 'r')), {1, 2, 3});
}

struct recording_case {
    std::string name;
    bytes content;
};

void PrintTo(const recording_case& recording, std::ostream* out) { *out << recording.name; }

// What the edge cases of the split, the filters and the pack add to the
// suite's recordings.
std::vector<recording_case> edge_cases() {
    const auto same = [](int) { return std::string("s"); };
    const auto numbered = [](int i) { return "l" + std::to_string(i); };
    const bytes two_levels = demo_file({
        block(print("head")),
        block(level_start(15, "start") + print("The recorded time was ") + print("0:42") + print("\n")),
        block(screen_text("Grenade 5")),
        block(command("reconnect\n")),
        block(level_start(15, "hall")),
        block(command("reconnect\n")),
    });
    // Under the extended dialect a block may hold 64000 bytes, not one more.
    const auto prints_of_length = [](size_t length) {
        bytes made;
        while (made.size() < length) {
            const size_t left = length - made.size();
            made = made + print(std::string((left > 2005 ? 2002 : left) - 2, 'p'));
        }
        return made;
    };
    const auto extended_with_block_of = [&](size_t length) {
        bytes recording = cdtrack() + block(extended_level_start(999, 0x28, "start"));
        for (int i = 0; i < 40; ++i) recording = recording + block(message(86, filler(6) + bytes{0, 0}));
        return recording + block(prints_of_length(length)) + block(command("reconnect\n")) +
               block(extended_level_start(15, 0x08, "e1m1", 0, ""));
    };
    return {
        {"extended_block_of_64000", extended_with_block_of(64000)},
        {"extended_block_past_64000", extended_with_block_of(64001)},
        {"empty_file", {}},
        {"cdtrack_only", cdtrack()},
        {"head_only", demo_file({block(print("a")), block(nop() + nop() + nop() + level_start(15, "x"))})},
        {"level_in_the_first_block", demo_file({block(level_start(666, "start")), block(command("reconnect\n"))})},
        {"two_levels", two_levels},
        {"two_levels_then_stray_bytes", two_levels + bytes{1, 2}},
        {"two_levels_then_a_corrupt_block", two_levels + block(message(36))},
        {"shared_list_in_the_middle",
         demo_file({block(level_start(15, "a")), block(command("reconnect\n")),
                    block(level_start(15, "b") + level_start(15, "c") + level_start(15, "d")),
                    block(command("reconnect\n")), block(level_start(15, "e")), block(print("end"))})},
        {"shared_list_at_the_end",
         demo_file({block(level_start(15, "a")), block(command("reconnect\n")),
                    block(nop() + level_start(15, "b") + level_start(15, "c")), block(command("reconnect\n"))})},
        {"shared_list_behind_a_nop",
         demo_file({block(nop() + level_start(15, "a") + level_start(15, "b")), block(print("x"))})},
        {"consecutive_starts", tiny_levels(5, numbered)},
        {"no_reconnects", demo_file({block(level_start(15, "a")), block(level_start(15, "b") + message(MSG_CODE_2))})},
        {"reconnect_in_a_full_block",
         demo_file({block(level_start(15, "a")), full_block_with_reconnect(), block(level_start(15, "b"))})},
        {"grenade_counters_alone",
         demo_file({block(level_start(15, "a")), block(screen_text("Grenade 1")), block(screen_text("Ogre-Grenade 2")),
                    block(command("reconnect\n")), block(level_start(15, "a")), block(screen_text("Grenade 3"))})},
        {"two_hundred_levels", tiny_levels(200, numbered)},
        {"too_many_levels", tiny_levels(201, numbered)},
        {"too_many_levels_then_stray_bytes", tiny_levels(201, numbered, bytes{7})},
        {"name_clash", tiny_levels(200, same)},
        {"name_clash_then_too_many_levels", tiny_levels(201, same)},
        {"name_clash_then_a_corrupt_block", tiny_levels(200, same, block(message(36)))},
        // Records that are not the file's bytes: a text and a server-info
        // entry past their limit.
        {"texts_past_their_limit",
         demo_file({block(level_start(15, "a")), block(print(std::string(3000, 't')) + nop()),
                    block(screen_text(std::string(2047, 'g')) + nop()), block(command("reconnect\n")),
                    block(server_info(15, std::string(5000, 'T'), {"maps/b.bsp"}, {}) + nop()), block(print("x"))})},
        // Protocol 3504: an entity frame, and messages that take the rest of
        // their block, whatever it holds (a reconnect and a level start that
        // are none).
        {"protocol_3504",
         demo_file({block(level_start(3504, "a")),
                    block(message(MSG_ENTITY_FRAME, filler(8, 7) + bytes{1, 0, 0x02, 5, 6, 7, 0x00, 0x80}) +
                          message(MSG_CLIENT_ENTITIES, command("reconnect\n") + level_start(15, "hidden"))),
                    block(nop() + message(MSG_SUBTYPED, bytes{200} + command("reconnect\n"))),
                    block(command("reconnect\n")), block(level_start(3503, "b")),
                    block(message(MSG_CLIENT_ENTITIES, bytes{})), block(message(MSG_CODE_2))})},
    };
}

#ifdef VORLAN_SOURCE_DIR
// The seed corpus and the saved fuzz inputs, the bundled sample.
std::vector<recording_case> suite_files() {
    std::vector<recording_case> files;
    for (const char* folder : {"tests/fuzz/corpus", "tests/fuzz/regressions"}) {
        const fs::path path = fs::path(VORLAN_SOURCE_DIR) / folder;
        std::error_code error;
        for (const fs::directory_entry& entry : fs::directory_iterator(path, error))
            if (entry.is_regular_file() && entry.path().filename().string().front() != '.')
                files.push_back({entry.path().filename().string(), read_file(entry.path())});
    }
    files.push_back({"examples_marathon", read_file(fs::path(VORLAN_SOURCE_DIR) / "examples" / "marathon.dem")});
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return files;
}
#endif

std::vector<recording_case> suite_recordings() {
    using namespace sample_recordings;
    std::vector<recording_case> all = {
        {"every_kind_15", every_kind_recording(15)},
        {"every_kind_666", every_kind_recording(666)},
        {"marathon_15", marathon_recording(15)},
        {"marathon_666", marathon_recording(666)},
        {"switching_marathon", switching_marathon_recording()},
        {"family_3504", family_3504_recording(false)},
        {"family_3504_client_program", family_3504_recording(true)},
        {"extended_dialect", extended_dialect_recording()},
    };
    for (recording_case& each : edge_cases()) all.push_back(std::move(each));
#ifdef VORLAN_SOURCE_DIR
    for (recording_case& each : suite_files()) all.push_back(std::move(each));
#endif
    return all;
}

// Where blocks start and end in `content`, as far as its headers tell.
std::vector<size_t> block_boundaries(const bytes& content) {
    std::vector<size_t> boundaries;
    size_t at = 0;
    while (at < content.size() && at < 8 && content[at] != '\n') ++at;
    boundaries.push_back(++at);
    while (at + 4 <= content.size()) {
        // A client record's length word has bit 31 set.
        at += 16 + (static_cast<uint32_t>(le32_at(content, at)) & 0x7FFFFFFFu);
        if (at > content.size()) break;
        boundaries.push_back(at);
    }
    return boundaries;
}

// The bytes after the last whole block of `content` cut after `cut` bytes,
// when salvaging it keeps a whole block: `boundaries` are those of `content`
// whole. Null when the cut tears the cd-track line or the first block.
std::optional<uint32_t> left_out_after_cut(const std::vector<size_t>& boundaries, size_t cut) {
    const auto after = std::upper_bound(boundaries.begin(), boundaries.end(), cut);
    if (after == boundaries.begin()) return std::nullopt;
    const size_t last_whole = *(after - 1);
    if (last_whole != cut && after - 1 == boundaries.begin()) return std::nullopt;
    return static_cast<uint32_t>(cut - last_whole);
}

// Cut points: around every block boundary (at most the first and last
// `kept` of them) and 24 more spread over the file.
std::vector<size_t> cut_points(const bytes& content, long kept = 40) {
    std::set<size_t> cuts;
    std::vector<size_t> boundaries = block_boundaries(content);
    if (boundaries.size() > static_cast<size_t>(2 * kept)) {
        boundaries.erase(boundaries.begin() + kept, boundaries.end() - kept);
    }
    for (size_t at : boundaries)
        for (size_t cut : {at - 1, at, at + 5})
            if (cut < content.size()) cuts.insert(cut);
    for (size_t i = 0; i < 24; ++i) cuts.insert(content.size() * i / 24);
    return {cuts.begin(), cuts.end()};
}

// What demo_read gives of a recording block by block: each block's bytes
// as demo_write would write them with the protocol known after it, the
// status, the bytes left out when salvaging, and where a caller's stream
// stands after a read that succeeded.
struct read_result {
    int status = DEMO_OK;
    std::vector<std::pair<bytes, int32_t>> blocks;
    uint32_t left_out = 0;
    long stream_position = -1;
    bool operator==(const read_result&) const = default;
};

// A block as the file holds it (a client record without code bytes).
bytes block_bytes(const demo_block& block) {
    const bool client = block.kind == DEMO_BLOCK_CLIENT;
    bytes out = le32(block.length | (client ? 0x80000000u : 0)) + le32(block.angles[0]) + le32(block.angles[1]) +
                le32(block.angles[2]);
    for (const demo_message* message = block.messages; message; message = message->next) {
        if (!client) out.push_back(static_cast<uint8_t>(message->type));
        out.insert(out.end(), message->data, message->data + message->size);
    }
    return out;
}

void keep_block(read_result& result, demo_block* block, int32_t protocol) {
    result.blocks.emplace_back(block_bytes(*block), protocol);
    demo list{0, 0, block};
    demo_free_data(&list);
}

// Reads `content` as records (DEMO_READ_BLOCKS) or as views made records
// (DEMO_READ_BLOCK_VIEWS), by path or from a stream, salvaging or not, the
// views walked ahead by `helpers` threads.
read_result read_blocks(const bytes& content, const fs::path& folder, bool views, source_kind source, bool salvage,
                        uint32_t helpers = 0) {
    run_setting setting;
    setting.source = source;
    const run_place place(content, folder, setting);
    read_result result;
    const demo_block_receiver records{[](demo_block* block, int32_t protocol, void* self) {
                                          keep_block(*static_cast<read_result*>(self), block, protocol);
                                      },
                                      &result};
    const demo_block_view_receiver viewed{[](const demo_block_view* view, int32_t protocol, void* self) {
                                              demo_block* block = nullptr;
                                              if (const int status = demo_block_records(view, &block); status != DEMO_OK)
                                                  return status;
                                              keep_block(*static_cast<read_result*>(self), block, protocol);
                                              return static_cast<int>(DEMO_OK);
                                          },
                                          &result};
    const demo_option options[] = {place.source(),
                                   views ? demo_option{DEMO_READ_BLOCK_VIEWS, &viewed} : demo_option{DEMO_READ_BLOCKS, &records},
                                   {DEMO_READ_TO_LAST_WHOLE_BLOCK, salvage ? &result.left_out : nullptr},
                                   {DEMO_READ_HELPERS, &helpers},
                                   {DEMO_OPTIONS_END, nullptr}};
    demo* loaded = nullptr;
    result.status = demo_read(options, &loaded);
    demo_free(loaded);
    // A view receiver may read a caller's stream on to the end of a block that fails.
    if (place.stream && result.status == DEMO_OK) result.stream_position = std::ftell(place.stream);
    return result;
}

// The block views, the window's walk, the walk of helper threads and the
// record-free reading of a caller's stream alike, give the records of the
// record reader, with the same status and, salvaging, the same bytes left
// out.
void expect_views_read_as_records(const bytes& content, const fs::path& folder, const std::string& what) {
    SCOPED_TRACE(what);
    for (const source_kind source : {source_kind::path, source_kind::stream})
        for (const bool salvage : {false, true}) {
            SCOPED_TRACE(std::string(source == source_kind::path ? "by path" : "from a stream") +
                         (salvage ? ", salvaging" : ""));
            const read_result records = read_blocks(content, folder, false, source, salvage);
            ASSERT_EQ(read_blocks(content, folder, true, source, salvage), records);
            for (const uint32_t helpers : {1u, 3u}) {
                SCOPED_TRACE(std::to_string(helpers) + " helper threads");
                ASSERT_EQ(read_blocks(content, folder, true, source, salvage, helpers), records);
            }
        }
}

class LevelByLevel : public testing::TestWithParam<recording_case> {
protected:
    // Both runs on `content` from both kinds of source compare equal; the
    // result is theirs.
    outcome expect_same(const bytes& content, const std::string& what, const run_setting& setting = {}) {
        SCOPED_TRACE(what);
        outcome result;
        for (const source_kind source : {source_kind::path, source_kind::stream}) {
            run_setting each = setting;
            each.source = source;
            SCOPED_TRACE(source == source_kind::path ? "by path" : "from a stream");
            const outcome expected = whole_file(content, folder_.path(), each);
            const outcome got = level_by_level(content, folder_.path(), each);
            EXPECT_EQ(got, expected);
            result = expected;
        }
        return result;
    }

    // Salvaging `content` gives the same in both runs; that is the result
    // of `content` itself when it is whole or refused for anything but its
    // end, else that of its bytes up to its last whole block, the rest left
    // out. `left_out` is known when `content` is a sound recording cut short:
    // the bytes after its last whole block, or null when it keeps none.
    // `plain` is what converting `content` gives without salvaging.
    void expect_salvaged(const bytes& content, const outcome& plain, const std::string& what,
                         std::optional<std::optional<uint32_t>> left_out = std::nullopt) {
        run_setting salvaging;
        salvaging.salvage = true;
        const outcome salvaged = expect_same(content, what + ", salvaging", salvaging);
        if (HasFailure()) return;
        SCOPED_TRACE(what + ", salvaging");
        const bool torn = plain.failed == stage::load && plain.status == DEMO_UNEXPECTED_END;
        if (left_out) {
            ASSERT_EQ(salvaged.left_out, left_out->value_or(0));
            if (!*left_out) {
                EXPECT_EQ(salvaged, plain);
            }
        }
        if (salvaged.left_out != 0) {
            EXPECT_TRUE(torn);
            outcome expected = whole_file(bytes(content.begin(), content.end() - salvaged.left_out), folder_.path());
            expected.left_out = salvaged.left_out;
            ASSERT_EQ(salvaged, expected);
        } else if (!torn) {
            ASSERT_EQ(salvaged, plain) << "salvaging changed a recording that is not torn";
        } else {
            // Torn before its first whole block, or its last block damaged.
            EXPECT_EQ(salvaged.failed, stage::load);
            EXPECT_TRUE(salvaged.status == DEMO_UNEXPECTED_END || salvaged.status == DEMO_CORRUPT) << salvaged.status;
        }
    }

    temp_folder folder_;
};

INSTANTIATE_TEST_SUITE_P(Recordings, LevelByLevel, testing::ValuesIn(suite_recordings()),
                         [](const testing::TestParamInfo<recording_case>& info) { return info.param.name; });

TEST_P(LevelByLevel, WholeRecordingGivesTheWholeFileResult) {
    const outcome plain = expect_same(GetParam().content, "whole");
    if (!HasFailure()) expect_salvaged(GetParam().content, plain, "whole");
}

TEST_P(LevelByLevel, RecordingCutShortGivesTheWholeFileResult) {
    const bytes& content = GetParam().content;
    // A sound recording's cuts keep what its block headers tell.
    const bool sound = whole_file(content, folder_.path()).failed != stage::load;
    const std::vector<size_t> boundaries = block_boundaries(content);
    // Salvaging, around fewer boundaries: it reads the same way wherever the cut.
    const std::vector<size_t> salvage_cuts = cut_points(content, 8);
    for (const size_t cut : cut_points(content)) {
        const bytes cut_short(content.begin(), content.begin() + static_cast<long>(cut));
        const std::string what = "cut after " + std::to_string(cut) + " bytes";
        const outcome plain = expect_same(cut_short, what);
        if (!std::binary_search(salvage_cuts.begin(), salvage_cuts.end(), cut)) continue;
        std::optional<std::optional<uint32_t>> left_out;
        if (sound) left_out = left_out_after_cut(boundaries, cut);
        // A cut right after a block whose last message is code 0 is where
        // zeros of a file's tail may begin: refused as torn, and salvaged up
        // to that block's start, which the block headers alone do not tell.
        const bool torn_at_boundary = plain.failed == stage::load && plain.status == DEMO_UNEXPECTED_END;
        if (left_out && *left_out == std::optional<uint32_t>{0} && torn_at_boundary) left_out.reset();
        if (!HasFailure()) expect_salvaged(cut_short, plain, what, left_out);
        if (HasFailure()) return;
    }
}

TEST_P(LevelByLevel, BlockViewsGiveTheRecordsOfTheRecordReader) {
    const bytes& content = GetParam().content;
    expect_views_read_as_records(content, folder_.path(), "whole");
    for (const size_t cut : cut_points(content, 8)) {
        if (HasFailure()) return;
        expect_views_read_as_records(bytes(content.begin(), content.begin() + static_cast<long>(cut)), folder_.path(),
                                     "cut after " + std::to_string(cut));
    }
    std::mt19937 positions(static_cast<unsigned>(content.size()));
    for (int i = 0; i < 8 && !content.empty() && !HasFailure(); ++i) {
        bytes corrupted = content;
        corrupted[positions() % content.size()] = std::array<uint8_t, 4>{36, MSG_SERVER_INFO, 0xFF, 0}[static_cast<size_t>(i) % 4];
        expect_views_read_as_records(corrupted, folder_.path(), "corrupted, " + std::to_string(i));
    }
}

// A recording of several windows: levels of many small blocks of flag-coded
// updates and texts, among them a text of the longest length, protocols
// changing within a window, client records and empty blocks among them,
// and last an empty block and a block cut by the file's end (which the
// helper threads leave to the reading thread).
bytes windows_recording() {
    bytes content = cdtrack();
    const auto add = [&content](const bytes& block_bytes) { content.insert(content.end(), block_bytes.begin(), block_bytes.end()); };
    const uint32_t protocols[] = {15, 666, 999, 15};
    for (int level = 0; level < 4; ++level) {
        const uint32_t protocol = protocols[level];
        const std::string name = "l" + std::to_string(level);
        // Under 999 here a coordinate takes 4 bytes, else 2: a walk under
        // the grammar of the level before would not size these updates.
        add(block(protocol == 999 ? level_start_999(0x10, name) : level_start(protocol, name)));
        const bytes update = message(0x82, filler(protocol == 999 ? 5 : 3, 7));
        for (uint32_t i = 0; i < 16000; ++i) {
            bytes messages;
            for (int each = 0; each < 40; ++each) messages = messages + update;
            if (i % 97 == 0) messages = messages + print("Grenade " + std::to_string(i));
            if (i == 1234) messages = messages + print(std::string(2046, 'x'));
            add(block(messages, {i, 0, 0}));
            if (i % 501 == 0) add(empty_block({i, 1, 0}));
            if (i % 777 == 0) add(client_record(filler(i % 40, 3), {i, 2, 0}));
        }
        add(block(command("reconnect\n")));
    }
    add(empty_block());
    add(block_with_length(3, nop()));
    return content;
}

TEST(WalkAhead, HelperThreadsGiveTheViewsOfTheReadingThreadOverSeveralWindows) {
    const temp_folder folder;
    const bytes content = windows_recording();
    // Four of the reader's windows (2 MiB each) at least.
    ASSERT_GT(content.size(), size_t{8} << 20);
    const read_result records = read_blocks(content, folder.path(), false, source_kind::path, false);
    // The last block is cut by the file's end.
    EXPECT_EQ(records.status, DEMO_UNEXPECTED_END);
    EXPECT_GT(records.blocks.size(), size_t{16000});
    for (const uint32_t helpers : {0u, 1u, 2u, 4u, 1000u}) {
        SCOPED_TRACE(std::to_string(helpers) + " helper threads");
        EXPECT_EQ(read_blocks(content, folder.path(), true, source_kind::path, false, helpers), records);
    }
}

// Level starts of one protocol among the blocks walked ahead: the reading
// thread reads each while the helpers walk on, and the views are its own.
// So too for a level start whose length word ends it inside its server-info
// (corrupt), close to the end of the first of the reader's windows (2 MiB):
// its messages run past the window, and the reading thread reads it again
// past the window.
TEST(WalkAhead, LevelStartsAmongWalkedBlocksGiveTheViewsOfTheReadingThread) {
    const temp_folder folder;
    constexpr size_t WINDOW = size_t{2} << 20;
    const bytes update = message(0x82, filler(3, 7));
    bytes frame;
    for (int each = 0; each < 40; ++each) frame = frame + update;
    const auto recording = [&](std::optional<size_t> corrupt_at) {
        bytes content = cdtrack();
        const auto add = [&content](const bytes& block_bytes) {
            content.insert(content.end(), block_bytes.begin(), block_bytes.end());
        };
        for (uint32_t i = 0; i < 52000; ++i) {
            if (i % 2600 == 0) add(block(level_start(15, "l" + std::to_string(i / 2600))));
            add(block(frame + (i % 97 == 0 ? print("Grenade " + std::to_string(i)) : bytes{}), {i, 0, 0}));
            if (corrupt_at && content.size() + 600 > *corrupt_at && content.size() < *corrupt_at) {
                // Nops up to the place, then the level start cut short.
                add(block(filler(*corrupt_at - content.size() - 16, MSG_NOP)));
                add(block_with_length(4, level_start(15, "cut")));
            }
        }
        return content;
    };
    const bytes whole = recording(std::nullopt);
    ASSERT_GT(whole.size(), 2 * WINDOW);
    const read_result records = read_blocks(whole, folder.path(), false, source_kind::path, false);
    ASSERT_EQ(records.status, DEMO_OK);
    for (const uint32_t helpers : {1u, 2u, 3u}) {
        SCOPED_TRACE(std::to_string(helpers) + " helper threads");
        EXPECT_EQ(read_blocks(whole, folder.path(), true, source_kind::path, false, helpers), records);
    }
    for (const size_t before_end : {size_t{20}, size_t{40}, size_t{70}, size_t{300}}) {
        SCOPED_TRACE("cut level start " + std::to_string(before_end) + " bytes before the window's end");
        const bytes corrupt = recording(WINDOW - before_end);
        const read_result corrupt_records = read_blocks(corrupt, folder.path(), false, source_kind::path, false);
        ASSERT_EQ(corrupt_records.status, DEMO_CORRUPT);
        for (const uint32_t helpers : {1u, 3u})
            EXPECT_EQ(read_blocks(corrupt, folder.path(), true, source_kind::path, false, helpers), corrupt_records);
    }
}

TEST(WalkAhead, ReceiverThatStopsEndsTheReadWithItsStatus) {
    const temp_folder folder;
    const bytes content = windows_recording();
    write_file(folder.path() / "in.dem", content);
    const std::string path = (folder.path() / "in.dem").string();
    for (const size_t stop_at : {size_t{1}, size_t{700}, size_t{9000}}) {
        SCOPED_TRACE("stops at block " + std::to_string(stop_at));
        struct stopping {
            size_t stop_at;
            size_t seen = 0;
        } receiver_state{stop_at};
        const demo_block_view_receiver receiver{[](const demo_block_view*, int32_t, void* self) {
                                                    auto& state = *static_cast<stopping*>(self);
                                                    return ++state.seen == state.stop_at ? 42 : static_cast<int>(DEMO_OK);
                                                },
                                                &receiver_state};
        const uint32_t helpers = 3;
        const demo_option options[] = {{DEMO_READ_PATH, path.c_str()},
                                       {DEMO_READ_BLOCK_VIEWS, &receiver},
                                       {DEMO_READ_HELPERS, &helpers},
                                       {DEMO_OPTIONS_END, nullptr}};
        demo* loaded = nullptr;
        EXPECT_EQ(demo_read(options, &loaded), 42);
        EXPECT_EQ(loaded, nullptr);
        EXPECT_EQ(receiver_state.seen, stop_at);
    }
}

TEST_P(LevelByLevel, CorruptedRecordingGivesTheWholeFileResult) {
    const bytes& content = GetParam().content;
    if (content.empty()) GTEST_SKIP() << "nothing to corrupt";
    // A rejected code, a server-info code (new level starts), an oversized
    // length byte, a zero.
    std::mt19937 positions(static_cast<unsigned>(content.size()));
    for (int i = 0; i < 24; ++i) {
        const size_t at = positions() % content.size();
        const uint8_t value = std::array<uint8_t, 4>{36, MSG_SERVER_INFO, 0xFF, 0}[static_cast<size_t>(i) % 4];
        bytes corrupted = content;
        corrupted[at] = value;
        const std::string what = "byte " + std::to_string(at) + " set to " + std::to_string(value);
        const outcome plain = expect_same(corrupted, what);
        // Salvaging changes nothing but what a torn end refuses.
        if (!HasFailure() && plain.failed == stage::load && plain.status == DEMO_UNEXPECTED_END)
            expect_salvaged(corrupted, plain, what);
        if (HasFailure()) return;
    }
}

TEST_P(LevelByLevel, TakenOrUnreachableArchiveNameGivesTheWholeFileResult) {
    // The name is judged after every other stage: a load error or the
    // splitter's status comes first, and what is at the name stays.
    run_setting taken;
    taken.occupant = of("keep me");
    expect_same(GetParam().content, "an archive name taken", taken);
    run_setting unreachable;
    unreachable.pak_name = "missing/out.pak";
    expect_same(GetParam().content, "an archive name in a folder that does not exist", unreachable);
}

// The tool prints the whole-file stages' lines and leaves their archive,
// and so it does salvaging.
TEST_P(LevelByLevel, ToolPrintsTheLinesOfTheWholeFileStages) {
    const bytes& content = GetParam().content;
    for (const bool salvage : {false, true}) {
        SCOPED_TRACE(salvage ? "salvaging" : "plain");
        run_setting setting;
        setting.salvage = salvage;
        const outcome expected = as_the_tool_ends(whole_file(content, folder_.path(), setting));
        write_file(folder_ / "in.dem", content);
        std::vector<std::string> arguments = {"in.dem", "out.pak"};
        if (salvage) arguments.insert(arguments.begin(), "--salvage");
        const program_run::result ran = program_run::run(folder_.path(), VORLAN_BINARY, arguments, HANG_LIMIT_SECONDS);
        EXPECT_EQ(program_run::console_lines(ran.output), console_lines(expected, "in.dem", "out.pak"));
        EXPECT_EQ(ran.exit_status, program_run::exit_status_of(expected.status));
        outcome archive;
        take_archive(folder_ / "out.pak", archive);
        EXPECT_EQ(archive.archive_exists, expected.archive_exists);
        EXPECT_EQ(archive.archive, expected.archive);
        fs::remove(folder_ / "in.dem");
    }
}

// The most records and payloads alive at once while `content` is converted
// level by level, asked at every allocation.
long long most_alive_while_converting(const bytes& content, const fs::path& folder, const run_setting& setting = {}) {
    static long long most_alive = 0;
    static long long baseline = 0;
    baseline = demo_count_allocations();
    most_alive = 0;
    demo_inject_faults(
        [](void*) {
            most_alive = std::max(most_alive, demo_count_allocations() - baseline);
            return false;
        },
        nullptr);
    const outcome result = level_by_level(content, folder, setting);
    demo_inject_faults(nullptr, nullptr);
    EXPECT_EQ(result.failed, stage::none);
    EXPECT_EQ(demo_count_allocations(), baseline) << "left allocated";
    return most_alive;
}

// `levels` levels of 50 blocks each, after `head_blocks` blocks of no level.
bytes levels_of_one_size(int levels, int head_blocks) {
    bytes file = cdtrack();
    for (int i = 0; i < head_blocks; ++i) file = file + block(print("connecting") + nop());
    for (int level = 0; level < levels; ++level) {
        file = file + block(level_start(666, "level" + std::to_string(level)));
        for (int i = 0; i < 48; ++i) file = file + block(print("frame") + nop() + message(MSG_CODE_7, filler(4)));
        file = file + block(command("reconnect\n"));
    }
    return file;
}

TEST(LevelByLevelMemory, RecordsAliveAtOnceDoNotGrowWithTheRecording) {
    const temp_folder folder;
    const long long four_levels = most_alive_while_converting(levels_of_one_size(4, 0), folder.path());
    const long long forty_levels = most_alive_while_converting(levels_of_one_size(40, 0), folder.path());
    const long long long_head = most_alive_while_converting(levels_of_one_size(4, 2000), folder.path());
    // Only the blocks that a stage reads are records (a level's server-info,
    // its reconnect), the others kept as their bytes: two levels' worth at
    // most, the next one's first block arriving before the one before goes.
    EXPECT_GT(four_levels, 0);
    EXPECT_LT(four_levels, 50) << "fewer records than a level has blocks";
    EXPECT_EQ(forty_levels, four_levels) << "the records of each level are released before the one after the next";
    EXPECT_EQ(long_head, four_levels) << "the blocks before the first level are released as they come";
    run_setting salvaging;
    salvaging.salvage = true;
    const bytes torn = levels_of_one_size(40, 0) + block(print("frame") + nop() + message(MSG_CODE_7, filler(4)));
    const long long forty_torn =
        most_alive_while_converting(bytes(torn.begin(), torn.end() - 3), folder.path(), salvaging);
    EXPECT_EQ(forty_torn, four_levels) << "salvaging holds no more than converting a whole recording";
}

#ifdef MARATHON_GEN_BINARY
// Recordings of the generator: small ones of every protocol and several
// seeds, in both layouts of a level's first block and with extended
// baselines, and large ones made of frames of play.
struct generated_case {
    const char* name;
    std::vector<std::string> arguments;
};

const generated_case GENERATED[] = {
    {"p15_levels1", {"--protocol", "15", "--levels", "1", "--seed", "4"}},
    {"p15_levels6", {"--protocol", "15", "--levels", "6", "--seed", "3"}},
    {"p666_levels2", {"--protocol", "666", "--levels", "2", "--seed", "5"}},
    {"p666_levels9", {"--protocol", "666", "--levels", "9", "--seed", "7"}},
    {"p666_levels40", {"--protocol", "666", "--levels", "40", "--seed", "8"}},
    {"p15_size_3M", {"--protocol", "15", "--size", "3M", "--seed", "2"}},
    {"p666_size_7M", {"--protocol", "666", "--size", "7M", "--seed", "1"}},
    {"p15_banner_levels3", {"--protocol", "15", "--levels", "3", "--level-start", "banner", "--seed", "8"}},
    {"p666_baselines_levels3", {"--protocol", "666", "--levels", "3", "--baselines", "64", "--seed", "4"}},
    {"p999_levels4", {"--protocol", "999", "--levels", "4", "--seed", "2"}},
    {"p999_f14_baselines_banner",
     {"--protocol", "999", "--flags", "0x14", "--levels", "3", "--baselines", "128", "--level-start", "banner",
      "--seed", "6"}},
    {"p999_f08_size_3M", {"--protocol", "999", "--flags", "0x08", "--size", "3M", "--seed", "3"}},
    {"p3504_levels3", {"--protocol", "3504", "--levels", "3", "--seed", "2"}},
    {"p3503_levels2", {"--protocol", "3503", "--levels", "2", "--seed", "3"}},
    {"p3504_3503_15_client_program", {"--protocols", "3504,3503,15", "--levels", "5", "--client-program", "--seed", "4"}},
    {"p15_extend_bytes", {"--protocol", "15", "--extend-bytes", "--levels", "3", "--seed", "5"}},
    {"switching_levels6", {"--protocols", "666,999,15", "--levels", "6", "--scaled", "--rerelease", "--seed", "4"}},
    {"switching_last_block_size_3M",
     {"--protocols", "15,999:0x14,666", "--size", "3M", "--last-block", "8001", "--rerelease", "--seed", "5"}},
    {"p666_last_block_63960", {"--protocol", "666", "--levels", "3", "--last-block", "63960", "--seed", "6"}},
    {"extended_999_levels3", {"--protocols", "999+", "--levels", "3", "--seed", "2"}},
    {"extended_switching_levels7", {"--protocols", "15+,666+,999,999+0x2B,15", "--levels", "7", "--seed", "3"}},
    {"extended_mid_level_events",
     {"--protocols", "999+,15+0x0A,666+0x20,999+0x01", "--levels", "5", "--mid-level", "--events", "--seed", "4"}},
    {"extended_flags", {"--protocols", "999+:0x14,999+:0x0A,999+:0x82", "--levels", "3", "--seed", "5"}},
    // What one engine writes and the games play, and zeros after the end.
    {"p15_engine_extras", {"--protocol", "15", "--levels", "4", "--empty-blocks", "--client-records", "--engine-codes",
                           "--seed", "7"}},
    {"switching_engine_extras_zero_tail",
     {"--protocols", "999,666,15", "--levels", "4", "--empty-blocks", "--client-records", "--engine-codes",
      "--zero-tail", "4096", "--seed", "8"}},
    {"p3504_client_records_empty_blocks",
     {"--protocols", "3504,15", "--levels", "3", "--empty-blocks", "--client-records", "--zero-tail", "64", "--seed", "9"}},
};

class GeneratedLevelByLevel : public testing::TestWithParam<generated_case> {
protected:
    bytes generate() {
        std::vector<std::string> arguments = GetParam().arguments;
        arguments.push_back("generated.dem");
        const program_run::result made = program_run::run(folder_.path(), MARATHON_GEN_BINARY, arguments, 120);
        EXPECT_EQ(made.exit_status, 0) << made.errors;
        const bytes content = read_file(folder_ / "generated.dem");
        fs::remove(folder_ / "generated.dem");
        return content;
    }

    temp_folder folder_;
};

void PrintTo(const generated_case& each, std::ostream* out) { *out << each.name; }

INSTANTIATE_TEST_SUITE_P(Generated, GeneratedLevelByLevel, testing::ValuesIn(GENERATED),
                         [](const testing::TestParamInfo<generated_case>& info) { return info.param.name; });

TEST_P(GeneratedLevelByLevel, WholeCutShortAndCorruptedGiveTheWholeFileResult) {
    const bytes content = generate();
    ASSERT_FALSE(content.empty());
    const auto expect_same = [&](const bytes& variant, const std::string& what) {
        SCOPED_TRACE(what);
        const outcome expected = whole_file(variant, folder_.path());
        ASSERT_EQ(level_by_level(variant, folder_.path()), expected);
    };
    ASSERT_NO_FATAL_FAILURE(expect_same(content, "whole"));
    const outcome whole = whole_file(content, folder_.path());
    EXPECT_EQ(whole.failed, stage::none);
    EXPECT_GT(whole.level_count, 0);

    // Cut at a few block boundaries and inside blocks, and a few bytes changed.
    const std::vector<size_t> boundaries = block_boundaries(content);
    std::mt19937 random(static_cast<unsigned>(content.size()));
    for (int i = 0; i < 4; ++i) {
        const size_t at = boundaries[random() % boundaries.size()] + (i % 2 == 0 ? 0 : 9);
        if (at >= content.size()) continue;
        ASSERT_NO_FATAL_FAILURE(
            expect_same(bytes(content.begin(), content.begin() + static_cast<long>(at)), "cut after " + std::to_string(at)));
    }
    for (int i = 0; i < 4; ++i) {
        bytes corrupted = content;
        const size_t at = random() % content.size();
        corrupted[at] = i % 2 == 0 ? 36 : MSG_SERVER_INFO;
        ASSERT_NO_FATAL_FAILURE(expect_same(corrupted, "byte " + std::to_string(at) + " changed"));
    }

    // The block views against the record reader, whole and torn in the last block.
    expect_views_read_as_records(content, folder_.path(), "views, whole");
    expect_views_read_as_records(bytes(content.begin(), content.end() - 3), folder_.path(), "views, torn");

    // The tool, on the whole recording.
    write_file(folder_ / "in.dem", content);
    const program_run::result ran =
        program_run::run(folder_.path(), VORLAN_BINARY, {"in.dem", "out.pak"}, HANG_LIMIT_SECONDS);
    EXPECT_EQ(program_run::console_lines(ran.output), console_lines(whole, "in.dem", "out.pak"));
    EXPECT_EQ(ran.exit_status, 0);
    EXPECT_EQ(read_file(folder_ / "out.pak"), whole.archive);
}

// Where the blocks of a sound recording start, with whether each starts a
// level; the last entry is the file's end.
struct block_place {
    size_t start;
    bool starts_level;
};
std::vector<block_place> block_places(const bytes& content) {
    const demo_ptr loaded = load(content);
    std::vector<block_place> places;
    const std::vector<size_t> boundaries = block_boundaries(content);
    size_t index = 0;
    for (const demo_block* block = loaded ? loaded->blocks : nullptr; block; block = block->next)
        places.push_back({boundaries[index++], block_starts_level(*block)});
    places.push_back({content.size(), false});
    return places;
}

TEST_P(GeneratedLevelByLevel, TornInsideAnyBlockSalvagesTheLevelsOfItsWholeBlocks) {
    const bytes content = generate();
    const std::vector<block_place> places = block_places(content);
    ASSERT_GT(places.size(), 2u);
    // The last block, the first and a middle block of the second level (or
    // of the only one) and of the last level.
    std::vector<size_t> torn_blocks = {places.size() - 2};
    std::vector<size_t> level_starts;
    for (size_t i = 0; i + 1 < places.size(); ++i)
        if (places[i].starts_level) level_starts.push_back(i);
    ASSERT_FALSE(level_starts.empty());
    size_t second_level_middle = 0;
    for (const size_t level : {std::min<size_t>(1, level_starts.size() - 1), level_starts.size() - 1}) {
        const size_t first = level_starts[level];
        const size_t end = level + 1 < level_starts.size() ? level_starts[level + 1] : places.size() - 1;
        if (first > 0) torn_blocks.push_back(first);
        torn_blocks.push_back((first + end) / 2);
        if (second_level_middle == 0) second_level_middle = torn_blocks.back();
    }
    run_setting salvaging;
    salvaging.salvage = true;
    for (const size_t torn : torn_blocks) {
        const size_t start = places[torn].start;
        const size_t size = places[torn + 1].start - start;
        const outcome truncated = whole_file(bytes(content.begin(), content.begin() + static_cast<long>(start)), folder_.path());
        ASSERT_EQ(truncated.failed, stage::none);
        // Every byte of the last block of a small recording, else a few of
        // the header's and of the messages'.
        std::set<size_t> tears;
        if (torn == places.size() - 2 && content.size() < (size_t{1} << 20)) {
            for (size_t at = 1; at < size; ++at) tears.insert(at);
        } else {
            for (const size_t at : {size_t{1}, size_t{4}, size_t{15}, size_t{16}, size_t{17}, size / 2, size - 1})
                if (at > 0 && at < size) tears.insert(at);
        }
        for (const size_t at : tears) {
            SCOPED_TRACE("block " + std::to_string(torn) + " torn after " + std::to_string(at) + " of its " +
                         std::to_string(size) + " bytes");
            const bytes cut(content.begin(), content.begin() + static_cast<long>(start + at));
            outcome expected = truncated;
            expected.left_out = static_cast<uint32_t>(at);
            ASSERT_EQ(level_by_level(cut, folder_.path(), salvaging), expected);
            ASSERT_EQ(whole_file(cut, folder_.path(), salvaging), expected);
        }
    }

    // The tool, on the second level torn in the middle: it says what it
    // left out and writes the archive; without --salvage it refuses.
    const size_t start = places[second_level_middle].start;
    const size_t at = (places[second_level_middle + 1].start - start) / 2 + 1;
    outcome expected = whole_file(bytes(content.begin(), content.begin() + static_cast<long>(start)), folder_.path());
    expected.left_out = static_cast<uint32_t>(at);
    write_file(folder_ / "in.dem", bytes(content.begin(), content.begin() + static_cast<long>(start + at)));
    const program_run::result salvaged =
        program_run::run(folder_.path(), VORLAN_BINARY, {"--salvage", "in.dem", "out.pak"}, HANG_LIMIT_SECONDS);
    EXPECT_EQ(program_run::console_lines(salvaged.output), console_lines(expected, "in.dem", "out.pak"));
    EXPECT_EQ(salvaged.exit_status, 0);
    EXPECT_EQ(read_file(folder_ / "out.pak"), expected.archive);
    fs::remove(folder_ / "out.pak");
    const program_run::result refused =
        program_run::run(folder_.path(), VORLAN_BINARY, {"in.dem", "out.pak"}, HANG_LIMIT_SECONDS);
    EXPECT_EQ(program_run::console_lines(refused.output),
              "vorlan version 0.4 by Ulvenor\nerror: demo file ended unexpectedly\nhint: the recording is cut short; "
              "vorlan --salvage in.dem out.pak keeps the levels before the cut\n");
    EXPECT_EQ(refused.exit_status, DEMO_UNEXPECTED_END);
    EXPECT_FALSE(fs::exists(folder_ / "out.pak"));
}

// A recording several times larger than the address space the tool may
// use converts, to the archive the whole-file stages make of it.
TEST(LevelByLevelMemory, RecordingLargerThanTheToolMayMapConverts) {
#if defined(_WIN32)
    GTEST_SKIP() << "needs a limit of the address space (setrlimit), which Windows lacks";
#elif defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves far more address space than the limit allows";
#else
    constexpr uint64_t LIMIT = uint64_t{96} << 20;
    const temp_folder folder;
    const program_run::result made = program_run::run(
        folder.path(), MARATHON_GEN_BINARY, {"--protocol", "666", "--seed", "3", "--size", "320M", "large.dem"}, 300);
    ASSERT_EQ(made.exit_status, 0) << made.errors;
    const uint64_t size = fs::file_size(folder / "large.dem");
    ASSERT_GT(size, 3 * LIMIT);

    const program_run::result ran =
        program_run::run(folder.path(), VORLAN_BINARY, {"large.dem", "large.pak"}, 300, LIMIT);
    fs::remove(folder / "large.dem");
    ASSERT_EQ(ran.exit_status, 0) << ran.output;

    // The header and the directory hold together; the first, a middle and
    // the last entry each read back as a level demo.
    const fs::path pak_path = folder / "large.pak";
    file_ptr archive(std::fopen(pak_path.string().c_str(), "rb"));
    ASSERT_TRUE(archive);
    const auto read_at = [&](int64_t offset, size_t count) {
        bytes content(count);
        if (fseeko(archive.get(), static_cast<off_t>(offset), SEEK_SET) != 0) return bytes{};
        content.resize(std::fread(content.data(), 1, count, archive.get()));
        return content;
    };
    const bytes header = read_at(0, 12);
    ASSERT_EQ(header.size(), 12u);
    EXPECT_EQ(bytes(header.begin(), header.begin() + 4), of("PACK"));
    const int32_t dir_offset = le32_at(header, 4);
    const int32_t dir_length = le32_at(header, 8);
    EXPECT_EQ(static_cast<uint64_t>(dir_offset) + static_cast<uint64_t>(dir_length), fs::file_size(pak_path));
    const size_t entries = static_cast<size_t>(dir_length) / 64;
    EXPECT_GT(entries, 40u);
    EXPECT_EQ(ran.output, std::string("vorlan version 0.4 by Ulvenor\nread large.dem\nprocessed ") +
                              std::to_string(entries) + " demos\nwrote large.pak\n");
    const bytes directory = read_at(dir_offset, static_cast<size_t>(dir_length));
    ASSERT_EQ(directory.size(), static_cast<size_t>(dir_length));
    int32_t expected_offset = 12;
    for (size_t i = 0; i < entries; ++i) {
        const int32_t offset = le32_at(directory, 64 * i + 56);
        const int32_t entry_size = le32_at(directory, 64 * i + 60);
        ASSERT_EQ(offset, expected_offset) << "entry " << i;
        expected_offset = offset + entry_size;
        if (i == 0 || i == entries / 2 || i + 1 == entries) {
            int status = -1;
            load(read_at(offset, static_cast<size_t>(entry_size)), &status);
            EXPECT_EQ(status, DEMO_OK) << "entry " << i;
        }
    }
    EXPECT_EQ(expected_offset, dir_offset);
#endif
}
#endif

// --- what the engines' clients accept ------------------------------------------
//
// Empty blocks, the client's own records and a zero-filled tail, each read
// alike by the record reader, the block views and the helper threads, and
// converted alike by the whole-file stages and the level-by-level run.

bytes level_of(uint32_t protocol, std::string_view name) {
    return protocol == 999 ? level_start_999(0x82, name) : level_start(protocol, name);
}

// A chained command as the filters write it: the command, its zero and a
// disconnect.
bytes chain_block(std::string_view next) { return block(message(MSG_COMMAND, of("playdemo " + std::string(next) + "\n") + bytes{0, 2})); }

struct edge_case {
    std::string name;
    bytes content;
    int status;             // converting it: 0, or the load's status
    uint32_t left_out;      // salvaging it: the bytes left out
    std::vector<bytes> entries;  // when not empty: every entry of the archive, as it must be
};

class RecordedEdges : public testing::Test {
protected:
    // Both runs, from both kinds of source and salvaging or not, give one
    // result; without salvaging `c.status`, salvaging `c.left_out` bytes
    // left out; the entries are exactly `c.entries`.
    void expect_converted(const edge_case& c) {
        SCOPED_TRACE(c.name);
        expect_views_read_as_records(c.content, folder_.path(), c.name);
        for (const bool salvage : {false, true}) {
            SCOPED_TRACE(salvage ? "salvaging" : "not salvaging");
            outcome result;
            for (const source_kind source : {source_kind::path, source_kind::stream}) {
                run_setting setting;
                setting.source = source;
                setting.salvage = salvage;
                const outcome whole = whole_file(c.content, folder_.path(), setting);
                ASSERT_EQ(level_by_level(c.content, folder_.path(), setting), whole);
                result = whole;
            }
            const bool converts = salvage ? (c.status == DEMO_OK || c.left_out != 0) : c.status == DEMO_OK;
            EXPECT_EQ(result.left_out, salvage ? c.left_out : 0u);
            if (!converts) {
                EXPECT_EQ(result.failed, stage::load);
                EXPECT_EQ(result.status, c.status);
                EXPECT_FALSE(result.archive_exists);
                continue;
            }
            ASSERT_EQ(result.failed, stage::none) << result.status;
            if (c.entries.empty()) continue;
            const pak_archive archive = read_pak(result.archive);
            ASSERT_EQ(archive.entries.size(), c.entries.size());
            for (size_t i = 0; i < c.entries.size(); ++i) {
                const bytes& got = archive.entries[i].content;
                size_t at = 0;
                while (at < got.size() && at < c.entries[i].size() && got[at] == c.entries[i][at]) ++at;
                EXPECT_EQ(got, c.entries[i]) << "entry " << i << ", first difference at byte " << at << " of " << got.size() << " and " << c.entries[i].size();
            }
        }
    }

    temp_folder folder_;
};

TEST_F(RecordedEdges, EmptyBlocksAreKeptWhereTheyStandUnderEveryProtocol) {
    for (const uint32_t protocol : {15u, 666u, 999u}) {
        SCOPED_TRACE(protocol);
        const bytes first = empty_block({1, 0, 0});   // before the first level: the recording's own head
        const bytes inside = empty_block({2, 0, 0});  // between a level's blocks
        const bytes before_info = empty_block({3, 0, 0});  // a's last block, right before b's server-info
        const bytes after_info = empty_block({4, 0, 0});   // right after b's server-info
        const bytes last = empty_block({5, 0, 0});    // the recording's last
        const bytes content = cdtrack() + first + block(level_of(protocol, "a")) + inside + block(command("reconnect\n")) +
                              before_info + block(level_of(protocol, "b")) + after_info + block(print("x")) +
                              block(command("reconnect\n")) + last;
        // The last level's closing rules look past the empty block at its
        // end: it gets a disconnect after it, with the view of the block
        // before.
        const bytes entry_a = cdtrack("-1") + block(nop()) + block(level_of(protocol, "a")) + inside + chain_block("b") +
                              before_info;
        const bytes entry_b = cdtrack("-1") + block(nop()) + block(level_of(protocol, "b")) + after_info + block(print("x")) +
                              block(command("reconnect\n")) + last + block(message(MSG_CODE_2), {5, 0, 0});
        expect_converted({"empty blocks", content, DEMO_OK, 0, {entry_a, entry_b}});
        // Loaded and written back, byte for byte.
        int status = -1;
        demo_ptr loaded = load(content, &status);
        ASSERT_EQ(status, DEMO_OK);
        EXPECT_EQ(store(*loaded), content);
        // A level that ends in a disconnect and an empty block gets no other.
        const bytes closed = cdtrack() + block(level_of(protocol, "a")) + block(message(MSG_CODE_2)) + last;
        expect_converted({"closed", closed, DEMO_OK, 0,
                          {cdtrack("-1") + block(nop()) + block(level_of(protocol, "a")) + block(message(MSG_CODE_2)) + last}});
    }
}

TEST_F(RecordedEdges, ClientRecordsAreKeptByteForByteAndNeverRead) {
    // A record whose bytes would be a server-info, a reconnect and a grenade
    // counter if read as messages: none of them is taken for one.
    const bytes looks_like_messages = level_start(15, "z") + command("reconnect\n") + screen_text("Grenade 2");
    const bytes at_start = client_record(looks_like_messages, {7, 0, 0});
    const bytes middle = client_record(filler(16, 3), {8, 0, 0});
    const bytes at_end = client_record({}, {9, 0, 0});
    const bytes content = cdtrack() + at_start + block(level_start(15, "a")) + at_start + block(print("x")) + middle +
                          block(command("reconnect\n")) + at_end + block(level_start(666, "b")) + middle +
                          block(message(MSG_CODE_2)) + at_end;
    const bytes entry_a = cdtrack("-1") + block(nop()) + block(level_start(15, "a")) + at_start + block(print("x")) + middle +
                          chain_block("b") + at_end;
    const bytes entry_b = cdtrack("-1") + block(nop()) + block(level_start(666, "b")) + middle + block(message(MSG_CODE_2)) +
                          at_end;
    expect_converted({"client records", content, DEMO_OK, 0, {entry_a, entry_b}});
    int status = -1;
    demo_ptr loaded = load(content, &status);
    ASSERT_EQ(status, DEMO_OK);
    EXPECT_EQ(loaded->protocol, 15);
    EXPECT_EQ(store(*loaded), content);

    // Torn by the file's end: a cut recording.
    const bytes whole = cdtrack() + block(level_start(15, "a")) + block(command("reconnect\n")) +
                        block(level_start(15, "b")) + block(print("x"));
    const bytes torn = client_record(filler(40, 3));
    for (const size_t kept : {size_t{3}, size_t{16}, size_t{30}}) {
        const bytes cut(torn.begin(), torn.begin() + static_cast<std::ptrdiff_t>(kept));
        expect_converted({"client record cut at " + std::to_string(kept), whole + cut, DEMO_UNEXPECTED_END,
                          static_cast<uint32_t>(kept), {}});
    }
    // Longer than a block may be: damaged.
    expect_converted({"client record too long", whole + block_with_length(0x80010001u, filler(20)), DEMO_CORRUPT, 0, {}});
}

TEST_F(RecordedEdges, ZeroFilledTailsTearWhereTheyBeginInsideABlock) {
    const bytes whole = cdtrack() + block(level_start(15, "a")) + block(command("reconnect\n")) +
                        block(level_start(15, "b")) + block(print("x"));
    // After a whole block: empty blocks, and a last piece that is cut.
    for (const size_t zeros : {size_t{1}, size_t{3}, size_t{16}, size_t{4096}, size_t{4100}}) {
        const bool cut = zeros % 16 != 0;
        expect_converted({"zeros after a whole block: " + std::to_string(zeros), whole + bytes(zeros, 0),
                          cut ? DEMO_UNEXPECTED_END : DEMO_OK, static_cast<uint32_t>(zeros % 16), {}});
    }
    // Beginning inside a block's header, or where one of its messages
    // begins: the recording is torn at that block's start, whether or not
    // the zeros end on a whole block.
    const bytes in_header = bytes{0x2C, 0x01} + bytes(14 + 300, 0);  // a length of 300 whose other bytes are zeros
    const bytes in_messages = le32(40) + le32(1) + le32(2) + le32(3) + print("ab") + bytes(36, 0);
    for (const auto& [name, tail] : {std::pair<std::string, bytes>{"in a header", in_header}, {"in messages", in_messages}}) {
        for (const size_t more : {size_t{0}, size_t{7}, size_t{64}, size_t{4096}}) {
            const bytes zero_tail = tail + bytes(more, 0);
            expect_converted({"zeros beginning " + name + ", " + std::to_string(more) + " more", whole + zero_tail,
                              DEMO_UNEXPECTED_END, static_cast<uint32_t>(zero_tail.size()), {}});
        }
    }
    // Blocks that end in a code 0, one after another, before a torn block
    // or the end: read as if the file ended before the torn block, or
    // before either of them, it would end in zeros that begin inside a
    // block, so all of them are the torn end.
    const bytes ending_in_code_0 = block(print("y") + message(MSG_CODE_0)) + empty_block() + block(message(MSG_CODE_0));
    expect_converted({"blocks ending in code 0 before a torn block", whole + ending_in_code_0 + bytes{5, 0, 0},
                      DEMO_UNEXPECTED_END, static_cast<uint32_t>(ending_in_code_0.size() + 3), {}});
    expect_converted({"blocks ending in code 0 at the end", whole + ending_in_code_0, DEMO_UNEXPECTED_END,
                      static_cast<uint32_t>(ending_in_code_0.size()), {}});
    // A block that ends in a code 0 followed by anything but zeros is read
    // as it stands.
    expect_converted({"code 0 then a block", whole + block(print("y") + message(MSG_CODE_0)) + block(nop()), DEMO_OK, 0, {}});
    // Nothing before the torn block: nothing to salvage.
    expect_converted({"torn at the first block", cdtrack() + in_messages, DEMO_UNEXPECTED_END, 0, {}});
}

// A block that two levels start in and that carries a grenade counter is
// within its recorded length after the filters: kept whole in the level
// demo that chains, as it is when one level alone starts in it.
TEST_F(RecordedEdges, ChainCommandIsJudgedAgainstTheRecordedLengthOfASharedBlock) {
    bytes padding;
    for (int i = 0; i < 4; ++i) padding = padding + print(std::string(2000, '='));
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared by two level starts" : "one level start");
        const bytes starts = shared ? level_start(15, "a") + level_start(15, "b") : level_start(15, "b");
        const bytes messages = starts + screen_text("Grenade 5") + padding + command("reconnect\n");
        const bytes fill = print(std::string(9011 - messages.size() - 2, '-'));
        const bytes big = block(starts + screen_text("Grenade 5") + padding + fill + command("reconnect\n"));
        ASSERT_EQ(big.size(), 16u + 9011u);
        const bytes content = cdtrack() + big + block(level_start(15, "c")) + block(print("x"));
        // The counter goes (11 bytes) and the chain command grows the block
        // by 2: 9,002 bytes, one block.
        const bytes kept = block(starts + padding + fill + message(MSG_COMMAND, of("playdemo c\n") + bytes{0, 2}));
        ASSERT_EQ(kept.size(), 16u + 9002u);
        std::vector<bytes> entries;
        if (shared) entries.push_back(cdtrack("-1") + block(nop()) + kept);
        entries.push_back(cdtrack("-1") + block(nop()) + kept);
        entries.push_back(cdtrack("-1") + block(nop()) + block(level_start(15, "c")) + block(print("x")) +
                          block(message(MSG_CODE_2)));
        expect_converted({"shared block", content, DEMO_OK, 0, entries});
    }
}

}  // namespace
