// make_marathon: where a loaded recording is cut into level demos, and the
// level names and unique names those level demos get.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "demo_bytes.h"
#include "vorlan.h"

namespace {

using namespace demo_bytes;
using split = recording_split<marathon_demo>;

// Loads the bytes and moves the resulting demo into a split with `capacity` entries for levels. A
// failed load gives null, so each caller asserts the pointer before using it. The capacity is cast
// to an unsigned size and must not be negative.
std::unique_ptr<split> loaded_split(const bytes& file, int capacity = MARATHON_CAPACITY) {
    int status = -1;
    demo_ptr loaded = load(file, &status);
    if (status != DEMO_OK) return nullptr;
    return std::make_unique<split>(std::move(loaded), static_cast<size_t>(capacity));
}

// One block per level, each starting with the level's server-info message.
bytes recording_of_levels(const std::vector<std::string>& levels) {
    // The cdtrack part comes first and the blocks follow it. With one block per name and nothing
    // before the first, level i starts in block i and no block is left over in front.
    bytes file = cdtrack();
    for (const std::string& level : levels) file = file + block(level_start(15, level) + print("in " + level));
    return file;
}

// `count` is the caller's own and may cover entries that got no name, as happens after a failed
// split. Those read as "<null>", because building a std::string from a null pointer is undefined.
// The count must stay within the split's entries.
std::vector<std::string> names_of(split& levels, int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) names.push_back(levels[i].name ? levels[i].name : "<null>");
    return names;
}

// Tells an entry the splitter did not write from one it filled. The cdtrack check matters here: a
// filled level has -1, an unwritten one still has the 0 it began with.
bool untouched(const marathon_demo& level) {
    return level.protocol == 0 && level.cdtrack == 0 && !level.blocks && !level.level_name && !level.name &&
           !level.time_text;
}

TEST(MakeMarathonCuts, EachLevelTakesItsBlocksUpToTheNextLevelStart) {
    auto levels = loaded_split(demo_file({
        block(print("a")),                                            // before the first level
        block(print("b")),                                            //
        block(level_start(15, "start") + print("c")),                 // level 0
        block(print("d")),                                            //
        block(nop() + print("e") + level_start(15, "hall")),          // level 1, at position 2
        block(level_start(15, "e1m1")),                               // level 2, right after
        block(nop() + nop() + nop() + level_start(15, "fourth")),     // level 3, at position 3
        block(print("h")),
    }));
    ASSERT_TRUE(levels);
    // The block pointers are noted before the split, because make_marathon relinks the list.
    // Comparing pointers afterwards shows that the very same blocks moved to their levels, in
    // their old order, and were not copied.
    const std::vector<demo_block*> loaded = blocks_of(levels->recording()->blocks);
    ASSERT_EQ(loaded.size(), 8u);

    // Starting from -1 shows whether make_marathon writes the count at all, since no expected
    // count is negative.
    int count = -1;
    ASSERT_EQ(make_marathon(levels->recording(), levels->levels(), levels->capacity(), &count), 0);
    ASSERT_EQ(count, 4);

    // The blocks before the first level belong to nobody and stay on the input.
    EXPECT_EQ(blocks_of(levels->recording()->blocks), (std::vector<demo_block*>{loaded[0], loaded[1]}));
    // A level runs from the block with its server-info to the block before the next such block.
    // Level 0 starts in block 2 and level 1 in block 4, so level 0 holds blocks 2 and 3. The last
    // level runs to the end of the recording.
    EXPECT_EQ(blocks_of((*levels)[0].blocks), (std::vector<demo_block*>{loaded[2], loaded[3]}));
    EXPECT_EQ(blocks_of((*levels)[1].blocks), (std::vector<demo_block*>{loaded[4]}));
    EXPECT_EQ(blocks_of((*levels)[2].blocks), (std::vector<demo_block*>{loaded[5]}));
    EXPECT_EQ(blocks_of((*levels)[3].blocks), (std::vector<demo_block*>{loaded[6], loaded[7]}));
    for (int i = 0; i < count; ++i) {
        const marathon_demo& level = (*levels)[i];
        // The cut must clear the back link of a level's first block as well as the forward link
        // before it. Otherwise walking back from level 1 would lead into the blocks of level 0.
        EXPECT_EQ(level.blocks->prev, nullptr) << i;
        EXPECT_EQ(level.cdtrack, -1) << i;
        EXPECT_EQ(level.protocol, 15) << i;  // its server-info's
        EXPECT_EQ(level.time_text, nullptr) << i;
    }
    EXPECT_STREQ((*levels)[0].level_name, "start");
    EXPECT_STREQ((*levels)[1].level_name, "hall");
    EXPECT_STREQ((*levels)[2].level_name, "e1m1");
    EXPECT_STREQ((*levels)[3].level_name, "fourth");
    EXPECT_EQ(names_of(*levels, count), (std::vector<std::string>{"start", "hall", "e1m1", "fourth"}));
    // Four levels fill entries 0 to 3, so entry 4 is the first that must stay as it was. This
    // needs a default capacity above four.
    EXPECT_TRUE(untouched((*levels)[4]));
}

// A level starts at a server-info anywhere in its block: the block is cut in
// front of, whatever comes before the server-info in it.
TEST(MakeMarathonCuts, ServerInfoAnywhereInABlockStartsALevel) {
    struct position_case {
        const char* what;
        bytes level_block;
    };
    // The server-info moves from the first message of its block to the last, so a search that
    // looked only at the first few messages would miss the later cases.
    const position_case cases[] = {
        {"first", level_start(15, "late") + nop()},
        {"third", nop() + print("x") + level_start(15, "late") + nop()},
        {"fourth, after a banner and two commands", extension_prelude() + level_start(15, "late") + nop()},
        {"fifth", extension_prelude() + version(15) + level_start(15, "late") + print("x")},
        {"last of many", nop() + nop() + nop() + nop() + nop() + nop() + print("x") + level_start(15, "late")},
    };
    for (const position_case& each : cases) {
        SCOPED_TRACE(each.what);
        auto levels = loaded_split(demo_file({block(print("before")), block(each.level_block), block(print("after"))}));
        ASSERT_TRUE(levels);
        const std::vector<demo_block*> loaded = blocks_of(levels->recording()->blocks);
        // Asked before the split, while the three blocks are still one list: the answer must
        // concern the given block alone. Block 0 comes just before a level start and still answers
        // false.
        EXPECT_FALSE(block_starts_level(*loaded[0]));
        EXPECT_TRUE(block_starts_level(*loaded[1]));
        EXPECT_FALSE(block_starts_level(*loaded[2]));

        int count = -1;
        ASSERT_EQ(make_marathon(levels->recording(), levels->levels(), levels->capacity(), &count), 0);
        ASSERT_EQ(count, 1);
        EXPECT_EQ(blocks_of(levels->recording()->blocks), (std::vector<demo_block*>{loaded[0]}));
        // The whole of block 1 goes to the level, including the messages ahead of the server-info.
        // Block 2 follows it because no later level start ends the level.
        EXPECT_EQ(blocks_of((*levels)[0].blocks), (std::vector<demo_block*>{loaded[1], loaded[2]}));
        EXPECT_STREQ((*levels)[0].name, "late");
    }
}

// Goes through the 256 values a byte can have and asks the same question of a message and of a
// block holding just that message. The two answers must agree, and only the server-info code may
// give true.
TEST(MakeMarathonCuts, OnlyServerInfosAreLevelStarts) {
    for (int code = 0; code < 256; ++code) {
        demo_message* made = new_message(code);
        EXPECT_EQ(is_level_start(*made), code == MSG_SERVER_INFO) << code;
        demo_block* lone = new_block({made});
        EXPECT_EQ(block_starts_level(*lone), code == MSG_SERVER_INFO) << code;
        // No split owns this block, so it is released here in each turn of the loop.
        release_block_lists({lone});
    }
}

// With no blocks before the first level there is nothing to cut off. The recording's list and
// level 0's list then begin at the same block, so whatever releases them must count that list
// once.
TEST(MakeMarathonCuts, LevelInTheFirstBlockSharesTheInputList) {
    auto levels = loaded_split(demo_file({block(level_start(15, "start")), block(print("a")), block(print("b"))}));
    ASSERT_TRUE(levels);
    const std::vector<demo_block*> loaded = blocks_of(levels->recording()->blocks);

    int count = -1;
    ASSERT_EQ(make_marathon(levels->recording(), levels->levels(), levels->capacity(), &count), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(levels->recording()->blocks, (*levels)[0].blocks);
    EXPECT_EQ(blocks_of((*levels)[0].blocks), loaded);
    EXPECT_STREQ((*levels)[0].name, "start");
}

// A block is not divided, so five server-infos in one block give five levels that begin at the
// same block and run to the same end. They differ only in what was read from their own
// server-info, such as the name.
TEST(MakeMarathonCuts, ServerInfosInOneBlockGiveLevelsSharingTheList) {
    auto levels = loaded_split(demo_file({
        block(print("before")),
        block(level_start(15, "start") + level_start(15, "hall") + level_start(15, "keep") +
              level_start(15, "fourth") + nop() + level_start(15, "sixth")),
        block(print("after")),
    }));
    ASSERT_TRUE(levels);
    const std::vector<demo_block*> loaded = blocks_of(levels->recording()->blocks);

    int count = -1;
    ASSERT_EQ(make_marathon(levels->recording(), levels->levels(), levels->capacity(), &count), 0);
    ASSERT_EQ(count, 5);
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(blocks_of((*levels)[i].blocks), (std::vector<demo_block*>{loaded[1], loaded[2]})) << i;
        // This compares addresses, not text. Both strings read "hall" for level 1, for example,
        // but they must be two allocations so that either can be released without harming the
        // other.
        EXPECT_NE((*levels)[i].name, (*levels)[i].level_name) << "separate copies";
    }
    EXPECT_EQ(blocks_of(levels->recording()->blocks), (std::vector<demo_block*>{loaded[0]}));
    EXPECT_EQ(names_of(*levels, count), (std::vector<std::string>{"start", "hall", "keep", "fourth", "sixth"}));
}

TEST(MakeMarathonCuts, RecordingWithoutLevelsIsLeftAsItWas) {
    auto levels = loaded_split(demo_file({block(print("a")), block(nop() + nop() + nop() + version(15) + print("b"))}));
    ASSERT_TRUE(levels);
    const std::vector<demo_block*> loaded = blocks_of(levels->recording()->blocks);

    // Finding no level is a success with a count of 0. The 7 put in beforehand shows that the 0
    // was really written.
    int count = 7;
    EXPECT_EQ(make_marathon(levels->recording(), levels->levels(), levels->capacity(), &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(blocks_of(levels->recording()->blocks), loaded);
    EXPECT_EQ(loaded[1]->prev, loaded[0]);
    EXPECT_TRUE(untouched((*levels)[0]));

    // A recording with only its cdtrack part has a null block list, which the splitter must accept
    // like any other recording without levels.
    auto empty = loaded_split(cdtrack());
    ASSERT_TRUE(empty);
    count = 7;
    EXPECT_EQ(make_marathon(empty->recording(), empty->levels(), empty->capacity(), &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(empty->recording()->blocks, nullptr);
}

struct level_name_case {
    const char* what;
    bytes server_info_message;
    const char* level_name;
};

TEST(MakeMarathonLevelNames, TakenFromTheFirstModelName) {
    // The rule behind the expected names: drop five characters whatever they are, keep the rest up
    // to the first dot, and turn unsafe bytes into underscores. "abcd/start.old.xyz" loses "abcd/"
    // and gives "start". Replacement goes byte by byte, so the two bytes C3 A9 give two
    // underscores. A model name of five characters or fewer gives an empty name.
    const level_name_case cases[] = {
        {"recorder's map name", level_start(15, "start7"), "start7"},
        {"any five leading characters", server_info(15, "t", {"abcd/start7.xyz"}), "start7"},
        {"cut at the first dot", server_info(15, "t", {"abcd/start.old.xyz", "maps/x.bsp"}), "start"},
        {"no dot keeps the rest", server_info(15, "t", {"maps/start7"}), "start7"},
        {"protocol 666", level_start(666, "e1m1"), "e1m1"},
        {"protocol 999, after its flags word", level_start_999(0x82, "e1m1"), "e1m1"},
        {"protocol 999, flags 0", server_info_999(0, "t", {"maps/e2m3.bsp"}), "e2m3"},
        {"protocol 999, untitled", server_info_999(0x7FFFFFFF, "", {"maps/e1m2.bsp"}, {"a.wav"}), "e1m2"},
        {"exactly five characters", server_info(15, "t", {"maps/"}), ""},
        {"fewer than five characters", server_info(15, "t", {"maps"}), ""},
        {"no model name", server_info(15, "t", {}), ""},
        {"untitled level", server_info(15, "", {"maps/e1m1.bsp", "progs/player.mdl"}, {"a.wav"}), "e1m1"},
        {"untitled level, protocol 666", server_info(666, "", {"maps/e1m2.bsp"}, {"a.wav"}), "e1m2"},
        {"untitled level without model names", server_info(15, "", {}, {"maps/e1m3.bsp"}), ""},
        {"dot right after the prefix", server_info(15, "t", {"maps/.bsp"}), ""},
        {"ordinary characters kept", level_start(15, "dm3-x_My"), "dm3-x_My"},
        {"blank and semicolon made safe", server_info(15, "t", {"maps/a b;quit.bsp"}), "a_b_quit"},
        {"slash made safe", server_info(15, "t", {"maps/sub/dir.bsp"}), "sub_dir"},
        {"quote and newline made safe", server_info(15, "t", {"maps/\"x\ny.bsp"}), "_x_y"},
        {"non-ASCII bytes made safe", server_info(15, "t", {"maps/caf\xC3\xA9.bsp"}), "caf__"},
    };
    for (const level_name_case& each : cases) {
        SCOPED_TRACE(each.what);
        auto levels = loaded_split(demo_file({block(each.server_info_message)}));
        ASSERT_TRUE(levels);
        int count = -1;
        ASSERT_EQ(make_marathon(levels->recording(), levels->levels(), levels->capacity(), &count), 0);
        ASSERT_EQ(count, 1);
        EXPECT_STREQ((*levels)[0].level_name, each.level_name);
        // A lone level has no other name to clash with, so its unique name equals its level name,
        // even when that is empty.
        EXPECT_STREQ((*levels)[0].name, each.level_name);
    }
}

// A recording may change protocol between levels: each level takes its
// protocol and, through the head that protocol gives, its level name from its
// own server-info, whatever the protocol of the levels before it.
struct switching_case {
    const char* what;
    std::vector<bytes> level_starts;  // one block each
    // Runs parallel to level_starts and level_names. Its length is also the expected number of
    // levels, and its first value is the protocol expected of the whole recording.
    std::vector<int32_t> protocols;
    std::vector<std::string> level_names;
};

TEST(MakeMarathonLevelNames, EachLevelReadsItsOwnServerInfosHead) {
    const switching_case cases[] = {
        {"15, 666, 999, 15",
         {level_start(15, "a"), level_start(666, "b"), level_start_999(0x82, "c"), level_start(15, "d")},
         {15, 666, 999, 15},
         {"a", "b", "c", "d"}},
        {"999, 666", {level_start_999(0x06, "e1m1"), level_start(666, "e1m2")}, {999, 666}, {"e1m1", "e1m2"}},
        {"999, 15, each 999 level's flags",
         {level_start_999(0x82, "a"), level_start(15, "b"), level_start_999(0x08, "c"), level_start_999(0x7FFFFFFF, "d")},
         {999, 15, 999, 999},
         {"a", "b", "c", "d"}},
        {"untitled levels",
         {server_info_999(0x14, "", {"maps/x1.bsp"}), server_info(666, "", {"maps/x2.bsp"}),
          server_info(15, "", {"maps/x3.bsp"})},
         {999, 666, 15},
         {"x1", "x2", "x3"}},
    };
    for (const switching_case& each : cases) {
        SCOPED_TRACE(each.what);
        bytes file = cdtrack();
        for (const bytes& start : each.level_starts) file = file + block(start + command("reconnect\n"));
        auto levels = loaded_split(file);
        ASSERT_TRUE(levels);
        // The recording as a whole carries the protocol of its first level. A splitter that used
        // this one for later levels would read their heads at the wrong length, as in the case
        // that goes from 999 to 666.
        EXPECT_EQ(levels->recording()->protocol, each.protocols.front());
        int count = -1;
        ASSERT_EQ(make_marathon(levels->recording(), levels->levels(), levels->capacity(), &count), 0);
        ASSERT_EQ(count, static_cast<int>(each.protocols.size()));
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ((*levels)[i].protocol, each.protocols[i]) << i;
            EXPECT_EQ((*levels)[i].level_name, each.level_names[i]) << i;
        }
    }
}

// Payloads that the reader never produces, made in memory so that any read
// past their exact allocation is caught.
TEST(MakeMarathonLevelNames, PayloadEndingEarlyGivesAnEmptyName) {
    for (const int32_t protocol : {15, 999}) {
        // Under 999 the lists follow a head of ten bytes.
        const bytes fixed = server_info_head(static_cast<uint32_t>(protocol), 0x82);
        // The head without its last byte, so nine of the ten bytes under 999. It checks that the
        // length is tested before the head is skipped.
        const bytes cut_head(fixed.begin(), fixed.end() - 1);
        // The payloads end one stage later each time: nothing, part of the head, the head, a title
        // without and with its closing zero, then a model name without one. Even "maps/start.bsp",
        // which has its prefix and dot, gives an empty name because the closing zero is absent.
        const bytes payloads[] = {
            {},
            cut_head,
            fixed,
            fixed + of("title"),
            fixed + of("title") + bytes{0},
            fixed + of("title") + bytes{0} + of("maps/start.bsp"),
            fixed + of("title") + bytes{0} + of("maps/start"),
        };
        for (const bytes& payload : payloads) {
            SCOPED_TRACE(std::to_string(protocol) + ", " + std::to_string(payload.size()) + " bytes");
            // Built by hand instead of loaded, so the protocol has to be set here as well. The
            // demo is then handed to the split and not deleted in this test.
            auto* made = new demo{};
            made->protocol = protocol;
            made->blocks = new_block({new_message(MSG_SERVER_INFO, payload)});
            split levels(made, 2);
            int count = -1;
            ASSERT_EQ(make_marathon(levels.recording(), levels.levels(), levels.capacity(), &count), 0);
            ASSERT_EQ(count, 1);
            EXPECT_STREQ(levels[0].level_name, "");
            EXPECT_STREQ(levels[0].name, "");
        }
    }
}

struct naming_case {
    const char* what;
    std::vector<std::string> levels;
    std::vector<std::string> names;
};

TEST(MakeMarathonNames, UniqueInOrderOfTheLevelStarts) {
    const std::string a60(60, 'a');
    const std::string a50(50, 'a');
    const std::vector<std::string> eleven_long(11, a60);
    // Builds the names expected of eleven equal long levels. The number takes the place of the
    // last characters, so the length stays 50: n = 2 gives 49 letters and "2", n = 10 gives 48
    // letters and "10". Eleven levels are enough to reach two digits.
    std::vector<std::string> eleven_long_names{a50};
    for (int n = 2; n <= 11; ++n) {
        const std::string number = std::to_string(n);
        eleven_long_names.push_back(std::string(50 - number.size(), 'a') + number);
    }

    // Names are settled in order, and a level looks only at names already given. For "start",
    // "start", "start2" the second level takes "start2", so the third, really called that, becomes
    // "start22". With "start2" in the middle it keeps its name, and the last "start" moves on to
    // "start3".
    const naming_case cases[] = {
        {"repeats get numbers from 2", {"start", "hall", "start", "start", "hall"},
         {"start", "hall", "start2", "start3", "hall2"}},
        {"a numbered name is taken", {"start", "start", "start2"}, {"start", "start2", "start22"}},
        {"a level named like a number skips it", {"start", "start2", "start"}, {"start", "start2", "start3"}},
        {"a name ending in digits is numbered after them", {"e1m1", "e1m1", "e1m12", "e1m1"},
         {"e1m1", "e1m12", "e1m122", "e1m13"}},
        {"a number begins with no zero", {"s", "s02", "s"}, {"s", "s02", "s2"}},
        {"case matters", {"Start", "start"}, {"Start", "start"}},
        {"names clash once made safe", {"a b", "a;b"}, {"a_b", "a_b2"}},
        {"60 characters keep 50", {a60}, {a50}},
        {"exactly 50 characters", {a50, a50}, {a50, std::string(49, 'a') + "2"}},
        {"names equal in their first 50 characters", {a50 + "xxxxxxxxxx", a50 + "yyyyyyyyyy"},
         {a50, std::string(49, 'a') + "2"}},
        {"numbered long names keep their number", eleven_long, eleven_long_names},
    };
    for (const naming_case& each : cases) {
        SCOPED_TRACE(each.what);
        auto levels = loaded_split(recording_of_levels(each.levels));
        ASSERT_TRUE(levels);
        int count = -1;
        ASSERT_EQ(make_marathon(levels->recording(), levels->levels(), levels->capacity(), &count), 0);
        ASSERT_EQ(count, static_cast<int>(each.levels.size()));
        EXPECT_EQ(names_of(*levels, count), each.names);
        // The limit of 50 covers the number too, so the base is shortened before the number is
        // added.
        for (int i = 0; i < count; ++i) EXPECT_LE(std::string((*levels)[i].name).size(), 50u);
    }
}

struct clash_case {
    int capacity;
    std::vector<std::string> levels;
    int status;
    std::vector<std::string> names;  // of the entries named, also after a failure
};

TEST(MakeMarathonNames, NumbersStopBeforeTheCapacity) {
    // The numbers tried begin at 2 and stay below the capacity. Capacity 4 allows 2 and 3, so a
    // fourth "s" fails; capacity 2 allows none, so the first repeat fails. In the case with "s2"
    // the only number, 2, is already taken by a level's own name.
    const clash_case cases[] = {
        {4, {"s", "s", "s"}, 0, {"s", "s2", "s3"}},
        {4, {"s", "s", "s", "s"}, MARATHON_NAME_CLASH, {"s", "s2", "s3", "<null>"}},
        {3, {"s", "s", "s"}, MARATHON_NAME_CLASH, {"s", "s2", "<null>"}},
        {3, {"s", "s2", "s"}, MARATHON_NAME_CLASH, {"s", "s2", "<null>"}},
        {2, {"s", "s"}, MARATHON_NAME_CLASH, {"s", "<null>"}},
    };
    for (const clash_case& each : cases) {
        SCOPED_TRACE(::testing::PrintToString(each.levels) + " in " + std::to_string(each.capacity));
        auto levels = loaded_split(recording_of_levels(each.levels), each.capacity);
        ASSERT_TRUE(levels);
        int count = -1;
        EXPECT_EQ(make_marathon(levels->recording(), levels->levels(), each.capacity, &count), each.status);
        // A failure reports 0 levels even though some entries were filled by then. That is why the
        // names below are read by the number of levels put in and not by this count.
        EXPECT_EQ(count, each.status == 0 ? static_cast<int>(each.levels.size()) : 0);
        EXPECT_EQ(names_of(*levels, static_cast<int>(each.levels.size())), each.names);
    }
}

TEST(MakeMarathonCapacity, MoreLevelStartsThanEntriesStopsTheSplit) {
    struct capacity_case {
        const char* what;
        bytes file;
        int capacity;
    };
    // The names within a recording differ, so the status can only come from the number of levels
    // and not from a name clash. The second case has its two starts in one block, so room must be
    // checked for each server-info and not once per block.
    const capacity_case cases[] = {
        {"three levels in two entries", recording_of_levels({"a", "b", "c"}), 2},
        {"two starts of one block in one entry",
         demo_file({block(level_start(15, "a") + level_start(15, "b"))}), 1},
    };
    for (const capacity_case& each : cases) {
        SCOPED_TRACE(each.what);
        // One entry more than the splitter is told of, to see it stay untouched.
        auto levels = loaded_split(each.file, each.capacity + 1);
        ASSERT_TRUE(levels);
        int count = -1;
        EXPECT_EQ(make_marathon(levels->recording(), levels->levels(), each.capacity, &count),
                  MARATHON_TOO_MANY_LEVELS);
        EXPECT_EQ(count, 0);
        // The index equals the capacity given to the splitter, one past its last usable entry. A
        // level written before the check for room would show here.
        EXPECT_TRUE(untouched((*levels)[static_cast<size_t>(each.capacity)]));
    }

    // As many levels as entries is still a success; only one more than that fails. Together with
    // the cases above this fixes the limit from both sides.
    auto exactly_full = loaded_split(recording_of_levels({"a", "b", "c"}), 3);
    ASSERT_TRUE(exactly_full);
    int count = -1;
    EXPECT_EQ(make_marathon(exactly_full->recording(), exactly_full->levels(), 3, &count), 0);
    EXPECT_EQ(count, 3);
}

}  // namespace
