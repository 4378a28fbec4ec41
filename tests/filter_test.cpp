// The demo filters on small demos, and the filter pass that chains the level
// demos of a split for playback.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "demfilter.h"
#include "demo_bytes.h"
#include "vorlan.h"

namespace {

using namespace demo_bytes;

// The blank at the end belongs to the phrase: a print of "The recorded time was" without it is
// expected to give no time at all.
constexpr std::string_view RECORDED_TIME = "The recorded time was ";

// A failed load is reported here with EXPECT only, so the test goes on. Callers therefore check
// the returned pointer with ASSERT_TRUE before they reach into the demo.
demo_ptr loaded(const bytes& file) {
    int status = -1;
    demo_ptr result = load(file, &status);
    EXPECT_EQ(status, DEMO_OK);
    return result;
}

// A command payload as replace_reconnect leaves it: the text, its zero and
// the byte that the game reads as an empty MSG_CODE_2.
bytes replaced_command(std::string_view text) { return message(MSG_COMMAND, of(text) + bytes{0, MSG_CODE_2}); }
// The same code as the byte behind a replaced command, but here a message of its own without a
// payload, so it takes one byte in a block.
bytes disconnect() { return message(MSG_CODE_2); }

TEST(AddNopBlock, PutsOneNopBlockInFront) {
    demo_ptr target = loaded(demo_file({block(print("a"), {1, 2, 3})}));
    ASSERT_TRUE(target);
    // Kept so that the checks can tell the node itself: the new block has to be linked in front of
    // this one, which stays where it is in memory.
    demo_block* const old_first = target->blocks;

    EXPECT_EQ(add_nop_block(target.get()), 1);
    demo_block* const added = target->blocks;
    ASSERT_NE(added, old_first);
    EXPECT_EQ(added->prev, nullptr);
    EXPECT_EQ(added->next, old_first);
    EXPECT_EQ(old_first->prev, added);
    // A block's length counts the type byte of each message plus its payload. A nop has no
    // payload, which leaves 1.
    EXPECT_EQ(added->length, 1u);
    ASSERT_EQ(messages_of(*added).size(), 1u);
    EXPECT_EQ(added->messages->type, MSG_NOP);
    EXPECT_EQ(added->messages->size, 0u);
    EXPECT_EQ(added->messages->data, nullptr);
    // The nop block is stored with the angles that block() gives by default. It does not take over
    // the 1, 2, 3 of the block behind it.
    EXPECT_EQ(store(*target), demo_file({block(nop()), block(print("a"), {1, 2, 3})}));

    // The demo now starts with a nop message, so a second call adds nothing.
    EXPECT_EQ(add_nop_block(target.get()), 0);
    EXPECT_EQ(blocks_of(target->blocks).size(), 2u);
}

// The result doubles as the number of blocks added: 0 when the very first message is a nop, else
// 1. A nop further back, in the same block or a later one, does not spare the demo its nop block.
TEST(AddNopBlock, OnlyANopAsFirstMessageOfTheFirstBlockCounts) {
    struct nop_case {
        const char* what;
        bytes file;
        int result;
        bytes stored;
    };
    // cdtrack() alone is a demo file with its cd-track line and no blocks. There the nop block
    // becomes the whole list instead of being put before something.
    const nop_case cases[] = {
        {"already starts with a nop", demo_file({block(nop() + print("a"))}), 0,
         demo_file({block(nop() + print("a"))})},
        {"nop second in the block", demo_file({block(print("a") + nop())}), 1,
         demo_file({block(nop()), block(print("a") + nop())})},
        {"nop only in a later block", demo_file({block(print("a")), block(nop())}), 1,
         demo_file({block(nop()), block(print("a")), block(nop())})},
        {"no blocks at all", cdtrack(), 1, demo_file({block(nop())})},
    };
    for (const nop_case& each : cases) {
        SCOPED_TRACE(each.what);
        demo_ptr target = loaded(each.file);
        ASSERT_TRUE(target);
        EXPECT_EQ(add_nop_block(target.get()), each.result);
        EXPECT_EQ(store(*target), each.stored);
    }
}

// The first block exists but has no first message, so its type cannot be looked at. Such a block
// counts as not starting with a nop and stays behind the new one.
TEST(AddNopBlock, FirstBlockWithoutMessagesGetsANopBlockInFront) {
    demo_ptr target(new demo{});
    demo_block* const empty = new_block({});
    target->blocks = empty;
    EXPECT_EQ(add_nop_block(target.get()), 1);
    EXPECT_EQ(blocks_of(target->blocks).size(), 2u);
    EXPECT_EQ(target->blocks->next, empty);
    ASSERT_NE(target->blocks->messages, nullptr);
    EXPECT_EQ(target->blocks->messages->type, MSG_NOP);
}

struct counter_case {
    bytes candidate;
    bool removed;
};

// The two prefixes differ in their ends: "Grenade " needs its blank, so "Grenades 5" stays, while
// "Ogre-Grenade" needs nothing after it, so "Ogre-Grenades" goes. Case matters, the prefix has to
// stand at the very start, and prints and commands with the same text are left alone.
TEST(RemoveGrenadeCounter, RemovesScreenTextsWithEitherPrefix) {
    const counter_case cases[] = {
        {screen_text("Grenade 5"), true},
        {screen_text("Grenade "), true},
        {screen_text("Ogre-Grenade"), true},
        {screen_text("Ogre-Grenade 3"), true},
        {screen_text("Ogre-Grenades"), true},
        {screen_text("Grenade"), false},
        {screen_text("Grenades 5"), false},
        {screen_text("grenade 5"), false},
        {screen_text("ogre-grenade 3"), false},
        {screen_text("Ogre-Grenad"), false},
        {screen_text(" Grenade 5"), false},
        {print("Grenade 5"), false},
        {command("Grenade 5"), false},
        {print("Ogre-Grenade 3"), false},
    };
    for (const counter_case& each : cases) {
        SCOPED_TRACE(::testing::PrintToString(each.candidate));
        // The candidate sits between two prints, so its removal has to join the messages on both
        // sides. The second block shows that a block without a counter keeps its bytes.
        demo_ptr target = loaded(demo_file({block(print("keep") + each.candidate + print("too")), block(print("x"))}));
        ASSERT_TRUE(target);
        EXPECT_EQ(remove_grenade_counter(target.get()), each.removed ? 1 : 0);
        const bytes kept = each.removed ? bytes{} : each.candidate;
        EXPECT_EQ(store(*target), demo_file({block(print("keep") + kept + print("too")), block(print("x"))}));
        // print("keep") takes 6 bytes: its type, four characters and the zero. print("too") takes
        // 5 in the same way. The candidate adds its own size only when it is kept, so the length
        // must shrink together with the message list.
        EXPECT_EQ(target->blocks->length, 6 + 5 + kept.size());
    }
}

// Emptied blocks stand first, in the middle and last, so unlinking is tried at the head of the
// list, between two survivors and at the tail.
TEST(RemoveGrenadeCounter, BlocksEmptiedByRemovalGo) {
    demo_ptr target = loaded(demo_file({
        block(screen_text("Grenade 1")),                                              // first, emptied
        block(screen_text("Ogre-Grenade 2") + print("x") + screen_text("Grenade 3")),  // keeps x
        block(screen_text("Grenade 4") + screen_text("Ogre-Grenade")),                // emptied
        block(print("y")),
        block(screen_text("Grenade 5")),  // last, emptied
    }));
    ASSERT_TRUE(target);
    // Taken before the removal to recognise the survivors by address. Afterwards only entries 1
    // and 3 are looked into, because the blocks of the others have left the list.
    const std::vector<demo_block*> before = blocks_of(target->blocks);

    // The result counts messages, not blocks: 1 + 2 + 2 + 0 + 1 = 6, although only three blocks
    // disappear.
    EXPECT_EQ(remove_grenade_counter(target.get()), 6);
    EXPECT_EQ(blocks_of(target->blocks), (std::vector<demo_block*>{before[1], before[3]}));
    EXPECT_EQ(before[1]->prev, nullptr);
    EXPECT_EQ(before[3]->prev, before[1]);
    EXPECT_EQ(before[1]->length, 3u);
    ASSERT_EQ(messages_of(*before[1]).size(), 1u);
    // The block's first message was a counter, so the print behind it becomes the head of the
    // message list and must no longer point back.
    EXPECT_EQ(before[1]->messages->prev, nullptr);
    EXPECT_EQ(store(*target), demo_file({block(print("x")), block(print("y"))}));
    EXPECT_EQ(remove_grenade_counter(target.get()), 0);
}

// Having no messages is not the reason to drop a block; losing its last one to the filter is. The
// block that was empty from the start stays, and the next survivor is linked back to it.
TEST(RemoveGrenadeCounter, BlockThatCameWithoutMessagesStays) {
    demo_ptr target(new demo{});
    demo_block* const empty = new_block({});
    demo_block* const counter = new_block({new_message(MSG_SCREEN_TEXT, of("Grenade 1") + bytes{0})});
    demo_block* const kept = new_block({new_message(MSG_PRINT, of("y") + bytes{0})});
    empty->next = counter;
    counter->prev = empty;
    counter->next = kept;
    kept->prev = counter;
    target->blocks = empty;

    EXPECT_EQ(remove_grenade_counter(target.get()), 1);
    EXPECT_EQ(blocks_of(target->blocks), (std::vector<demo_block*>{empty, kept}));
    EXPECT_EQ(kept->prev, empty);
}

// A level demo's first block may keep a `prev` into another list; emptying
// that block must move the demo's own start, not touch the other list.
TEST(RemoveGrenadeCounter, EmptiedFirstBlockLeavesItsPrevAlone) {
    demo_ptr other(new demo{});
    other->blocks = new_block({new_message(MSG_PRINT, of("other") + bytes{0})});
    demo_ptr target(new demo{});
    demo_block* const counter = new_block({new_message(MSG_SCREEN_TEXT, of("Grenade 1") + bytes{0})});
    demo_block* const kept = new_block({new_message(MSG_PRINT, of("y") + bytes{0})});
    // The link goes one way only: this block points back into the other demo, whose block has no
    // next. Unlinking through prev->next would hang `kept` behind the other demo's block, while
    // target->blocks would still name the emptied one.
    counter->prev = other->blocks;
    counter->next = kept;
    kept->prev = counter;
    target->blocks = counter;

    EXPECT_EQ(remove_grenade_counter(target.get()), 1);
    EXPECT_EQ(target->blocks, kept);
    EXPECT_EQ(kept->prev, nullptr);
    EXPECT_EQ(other->blocks->next, nullptr);
}

// The first block holds two things that do not count, a print with the right text and a command
// without the newline. The match is the second message of the second block; the equal commands
// after it, in that block and the next, stay as they are.
TEST(ReplaceReconnect, ReplacesOnlyTheFirstExactReconnect) {
    demo_ptr target = loaded(demo_file({
        block(print("reconnect\n") + command("reconnect")),
        block(nop() + command("reconnect\n") + command("reconnect\n")),
        block(command("reconnect\n")),
    }));
    ASSERT_TRUE(target);
    const std::vector<demo_block*> blocks = blocks_of(target->blocks);
    const uint32_t length_before = blocks[1]->length;

    EXPECT_EQ(replace_reconnect(target.get(), "playdemo hall\n"), 1);
    const demo_message& replaced = *messages_of(*blocks[1])[1];
    // "playdemo hall\n" has 14 characters; with its zero and the extra byte the payload is 16.
    EXPECT_EQ(replaced.size, 16u);
    EXPECT_EQ(payload_of(replaced), (of("playdemo hall\n") + bytes{0, 2}));
    // The old payload had 11 bytes, "reconnect\n" and its zero, so the block grows by 16 - 11 = 5.
    // The type byte is there before and after and cancels out.
    EXPECT_EQ(blocks[1]->length, length_before + 16 - 11);

    const bytes stored = store(*target);
    EXPECT_EQ(stored, demo_file({
                          block(print("reconnect\n") + command("reconnect")),
                          block(nop() + replaced_command("playdemo hall\n") + command("reconnect\n")),
                          block(command("reconnect\n")),
                      }));
    // Read back, the byte after the zero is a message of its own.
    demo_ptr reread = loaded(stored);
    ASSERT_TRUE(reread);
    std::vector<int32_t> types;
    // A stored command carries no size; the reader ends it at its zero. The 2 behind that zero
    // then starts a new message, so the block of three messages in memory comes back with four.
    for (const demo_message* each : messages_of(*reread->blocks->next)) types.push_back(each->type);
    EXPECT_EQ(types, (std::vector<int32_t>{MSG_NOP, MSG_COMMAND, MSG_CODE_2, MSG_COMMAND}));
}

TEST(ReplaceReconnect, LengthGrowsByTheCommandLengthLessNine) {
    for (const std::string& text : {std::string(), std::string("playdemo x\n"), std::string(60, 'c')}) {
        SCOPED_TRACE(text.size());
        demo_ptr target = loaded(demo_file({block(command("reconnect\n") + print("after"))}));
        ASSERT_TRUE(target);
        const uint32_t length_before = target->blocks->length;
        EXPECT_EQ(replace_reconnect(target.get(), text.c_str()), 1);
        EXPECT_EQ(target->blocks->messages->size, text.size() + 2);
        // The old payload of 11 gives way to the text plus 2. With "playdemo x\n", 11 characters,
        // the block goes from 19 bytes to 21; with the 60 characters it goes to 70. The sum runs
        // from left to right, so the unsigned value does not drop below zero on the way.
        EXPECT_EQ(target->blocks->length, length_before + text.size() + 2 - 11);
        EXPECT_EQ(store(*target), demo_file({block(replaced_command(text) + print("after"))}));
    }
}

// The compare covers the whole payload, its zero included: a missing newline, a carriage return, a
// leading blank, a capital or text behind the newline each prevent the match. So does another
// message type with the same payload.
TEST(ReplaceReconnect, NothingButTheExactElevenBytesMatches) {
    const bytes near_misses[] = {
        command("reconnect"), command("reconnect\nx"), command(" reconnect\n"), command("Reconnect\n"),
        command("reconnect\r\n"), print("reconnect\n"), screen_text("reconnect\n"),
    };
    for (const bytes& near_miss : near_misses) {
        SCOPED_TRACE(::testing::PrintToString(near_miss));
        const bytes file = demo_file({block(near_miss)});
        demo_ptr target = loaded(file);
        ASSERT_TRUE(target);
        // The result is 1 although nothing was replaced. It says that the call went through;
        // whether a command was exchanged is told by the optional third argument.
        EXPECT_EQ(replace_reconnect(target.get(), "playdemo hall\n"), 1);
        EXPECT_EQ(store(*target), file);
    }

    // The text matches, but the payload has a second zero: not eleven bytes.
    demo_ptr padded(new demo{});
    padded->blocks = new_block({new_message(MSG_COMMAND, of("reconnect\n") + bytes{0, 0})});
    EXPECT_EQ(replace_reconnect(padded.get(), "playdemo hall\n"), 1);
    EXPECT_EQ(payload_of(*padded->blocks->messages), (of("reconnect\n") + bytes{0, 0}));

    // A demo without blocks is no error either, and the filter does not make a block to hold the
    // command.
    demo_ptr empty(new demo{});
    EXPECT_EQ(replace_reconnect(empty.get(), "playdemo hall\n"), 1);
    EXPECT_EQ(empty->blocks, nullptr);
}

// Messages of exactly `count` bytes in all: prints of 2002 bytes, then one
// shorter print or a nop for the rest.
bytes messages_of_size(size_t count) {
    bytes made;
    // A print of 2000 characters takes 2002 bytes with its type and zero. For 30000 the loop makes
    // 14 of them, 28028 bytes, and leaves 1972 for the print below, which then has 1970
    // characters.
    for (; count >= 2002; count -= 2002) made = made + print(std::string(2000, 'p'));
    if (count >= 2) made = made + print(std::string(count - 2, 'q'));
    // The shortest print is two bytes, type and zero, so a single byte left over can only be
    // filled by a message without payload.
    if (count == 1) made = made + nop();
    return made;
}

// The lengths must add up to before + 17 + after, since a split moves messages into other blocks
// but neither adds nor drops bytes.
struct split_case {
    const char* what;
    size_t before;  // bytes of the messages before the reconnect
    size_t after;   // and after it
    std::vector<size_t> lengths;  // the block's pieces after the replacement
};

// A full block with "reconnect\n" among its messages, between two others:
// the replacement that would take it past its recorded length (and 8,000
// bytes) splits it in order.
TEST(ReplaceReconnect, BlockThatWouldOutgrowTheLimitIsSplitInOrder) {
    // The type byte, the ten characters of "reconnect\n" and the zero.
    constexpr size_t RECONNECT = 12;
    // The type byte comes on top of the 16 bytes of payload.
    constexpr size_t REPLACED = 17;  // "playdemo hall\n", its zero and the 2
    // The first four blocks are recorded at 65536 bytes and would grow to 65541. The cut comes
    // before the command, and a second one behind it if the rest is still too long: with 3 bytes
    // in front, 17 + 65521 = 65538 does not fit, so three pieces result. With nothing in front no
    // empty piece is made. The last block is recorded at 65531 and would reach just 65536, yet it
    // is split, because the limit is its recorded length.
    const split_case cases[] = {
        {"replaced first", 0, 65536 - RECONNECT, {REPLACED, 65536 - RECONNECT}},
        {"replaced in the middle", 30000, 65536 - RECONNECT - 30000, {30000, REPLACED + 65536 - RECONNECT - 30000}},
        {"replaced in the middle, the rest still too long", 3, 65536 - RECONNECT - 3,
         {3, REPLACED, 65536 - RECONNECT - 3}},
        {"replaced last", 65536 - RECONNECT, 0, {65536 - RECONNECT, REPLACED}},
        {"65536 bytes after the replacement, more than recorded", 30000, 65536 - REPLACED - 30000,
         {30000, 65536 - 30000}},
    };
    const std::initializer_list<uint32_t> angles = {10, 20, 30};
    for (const split_case& each : cases) {
        SCOPED_TRACE(each.what);
        const bytes before = messages_of_size(each.before);
        const bytes after = messages_of_size(each.after);
        const bytes full = before + command("reconnect\n") + after;
        const bytes ahead = block(print("ahead"), {1, 2, 3});
        const bytes behind = block(print("behind"), {4, 5, 6});
        // The neighbours have angles of their own. They show that the pieces are linked in at the
        // right place and that the angles of the split block do not spread to the blocks around
        // it.
        demo_ptr target = loaded(demo_file({ahead, block(full, angles), behind}));
        ASSERT_TRUE(target);

        bool replaced = false;
        EXPECT_EQ(replace_reconnect(target.get(), "playdemo hall\n", &replaced), 1);
        EXPECT_TRUE(replaced);
        const std::vector<demo_block*> blocks = blocks_of(target->blocks);
        ASSERT_EQ(blocks.size(), 2 + each.lengths.size());
        for (size_t i = 0; i < each.lengths.size(); ++i) {
            SCOPED_TRACE(i);
            // Index 0 is the block ahead, so piece i is found at 1 + i and its predecessor, the
            // block ahead or the piece before, at i.
            const demo_block& piece = *blocks[1 + i];
            EXPECT_EQ(piece.length, each.lengths[i]);
            EXPECT_EQ(piece.prev, blocks[i]);
            // The cut goes through the message list as well. The first message of each piece has
            // to be a proper head, without a link to the last message of the piece before.
            EXPECT_EQ(piece.messages->prev, nullptr);
            EXPECT_EQ(std::vector<uint32_t>(piece.angles, piece.angles + 3), std::vector<uint32_t>(angles));
        }
        // The block behind has to point back to the last piece now, not to the block that was
        // split.
        EXPECT_EQ(blocks.back()->prev, blocks[blocks.size() - 2]);

        // The stored bytes are the messages in their order, cut where the
        // lengths say.
        bytes messages = before + replaced_command("playdemo hall\n") + after;
        bytes expected = cdtrack() + ahead;
        size_t at = 0;
        // Walks the uncut messages by the expected lengths. With 30000 and 35541, the first piece
        // is bytes 0 to 29999 and the second starts at 30000 with the type byte of the replaced
        // command.
        for (size_t length : each.lengths) {
            expected = expected + block(bytes(messages.begin() + static_cast<long>(at),
                                              messages.begin() + static_cast<long>(at + length)),
                                        angles);
            at += length;
        }
        const bytes stored = store(*target);
        EXPECT_EQ(stored, expected + behind);
        int status = -1;
        EXPECT_TRUE(load(stored, &status)) << "read back: " << demo_error(status);
    }
}

TEST(ReplaceReconnect, TellsWhetherItReplaced) {
    demo_ptr without = loaded(demo_file({block(command("reconnect") + print("x"))}));
    ASSERT_TRUE(without);
    // Preset to the opposite of what is expected, so a call that leaves the flag unwritten is
    // noticed.
    bool replaced = true;
    EXPECT_EQ(replace_reconnect(without.get(), "playdemo hall\n", &replaced), 1);
    EXPECT_FALSE(replaced);

    demo_ptr with = loaded(demo_file({block(print("x")), block(command("reconnect\n"))}));
    ASSERT_TRUE(with);
    EXPECT_EQ(replace_reconnect(with.get(), "playdemo hall\n", &replaced), 1);
    EXPECT_TRUE(replaced);
    // The same flag still holds true from the call before. The second call must set it back to
    // false, since the command now reads "playdemo hall\n" and no longer matches.
    EXPECT_EQ(replace_reconnect(with.get(), "playdemo hall\n", &replaced), 1);
    EXPECT_FALSE(replaced) << "nothing left to replace";
}

// A null command asks for a disconnect; a text gives the same payload that replace_reconnect would
// make. Either way the block holds this one message and is put at the end of the list.
TEST(AppendClosingBlock, OneMessageAfterTheLastBlockWithItsAngles) {
    struct closing_case {
        const char* what;
        const char* command;
        bytes closing_message;
    };
    const closing_case cases[] = {
        {"chain command", "playdemo hall\n", replaced_command("playdemo hall\n")},
        {"disconnect", nullptr, disconnect()},
    };
    for (const closing_case& each : cases) {
        SCOPED_TRACE(each.what);
        const bytes file = demo_file({block(print("a"), {1, 2, 3}), block(print("b"), {7, 8, 9})});
        demo_ptr target = loaded(file);
        ASSERT_TRUE(target);
        demo_block* const last = target->blocks->next;
        EXPECT_EQ(append_closing_block(target.get(), each.command), 1);
        ASSERT_NE(last->next, nullptr);
        const demo_block& closing = *last->next;
        EXPECT_EQ(closing.prev, last);
        EXPECT_EQ(closing.next, nullptr);
        EXPECT_EQ(closing.length, each.closing_message.size());
        ASSERT_EQ(messages_of(closing).size(), 1u);
        // The angles are those of the last block, 7, 8, 9, and not those of the first. The bytes
        // before the closing block are unchanged.
        EXPECT_EQ(store(*target), file + block(each.closing_message, {7, 8, 9}));
    }
    // Without a last block there are no angles to take over. The closing block becomes the first
    // block and has the default ones.
    demo_ptr empty(new demo{});
    EXPECT_EQ(append_closing_block(empty.get(), nullptr), 1);
    EXPECT_EQ(store(*empty), demo_file({block(disconnect())}));
}

// What counts is the last message of the whole demo. A code 2 that is followed by another message,
// in its own block or a later one, does not end the demo.
TEST(EndsInDisconnect, OnlyAnEmptyCode2LastCounts) {
    struct ending_case {
        const char* what;
        bytes file;
        bool disconnect;
    };
    const ending_case cases[] = {
        {"code 2 last", demo_file({block(print("a")), block(nop() + disconnect())}), true},
        {"code 2 alone in the last block", demo_file({block(print("a")), block(disconnect())}), true},
        {"code 2 before the last message", demo_file({block(disconnect() + nop())}), false},
        {"code 2 in an earlier block", demo_file({block(disconnect()), block(nop())}), false},
        {"a print last", demo_file({block(print("a"))}), false},
        {"no blocks", cdtrack(), false},
    };
    for (const ending_case& each : cases) {
        SCOPED_TRACE(each.what);
        demo_ptr source = loaded(each.file);
        ASSERT_TRUE(source);
        EXPECT_EQ(ends_in_disconnect(source.get()), each.disconnect);
    }

    // Made in memory: a block without messages after the code 2 does not
    // count, and neither does a command whose payload ends in the byte 2.
    demo_ptr trailing_empty(new demo{});
    trailing_empty->blocks = new_block({new_message(MSG_CODE_2)});
    // The last block has nothing in it, so the last message has to be found by looking back to the
    // block before.
    trailing_empty->blocks->next = new_block({});
    trailing_empty->blocks->next->prev = trailing_empty->blocks;
    EXPECT_TRUE(ends_in_disconnect(trailing_empty.get()));
    demo_ptr chain_last(new demo{});
    chain_last->blocks = new_block({new_message(MSG_COMMAND, of("playdemo x\n") + bytes{0, MSG_CODE_2})});
    // In memory the 2 is still part of the command's payload, so the last message is a command.
    // Only after storing and reading back would the byte be a message of its own.
    EXPECT_FALSE(ends_in_disconnect(chain_last.get()));
}

struct time_case {
    const char* what;
    bytes file;
    // Two kinds of nothing are kept apart: no value means that the phrase was not found and the
    // function returns null, while an empty text means that it was found with no print after it in
    // its block.
    std::optional<std::string> text;
};

TEST(DemoTime, CollectsThePrintsAfterThePhrase) {
    const bytes phrase = print(RECORDED_TIME);
    const std::string hundred_a(100, 'a');
    const std::string hundred_b(100, 'b');
    // 127 characters are kept at most, over the whole demo and not per block: 100 of the first
    // print and 27 of the second.
    const std::string limited = hundred_a + std::string(27, 'b');
    // Collecting starts with the print after the one that holds the phrase, so "here" in the
    // longer print is not taken. It ends at a print that is exactly one newline, at a message of
    // another type or at the end of the block. A double newline is ordinary text, and a later
    // block needs the phrase again to add to the result.
    const time_case cases[] = {
        {"prints up to a lone newline",
         demo_file({block(phrase + print("1:23") + print(".45") + print("\n") + print("tail"))}), "1:23.45"},
        {"phrase inside a longer print", demo_file({block(print("xx The recorded time was here") + print("5"))}), "5"},
        {"phrase last in its block", demo_file({block(print("a") + phrase), block(print("b"))}), ""},
        {"stops at a message that is no print",
         demo_file({block(phrase + print("a") + command("c") + print("b"))}), "a"},
        {"empty and double newline prints are taken", demo_file({block(phrase + print("") + print("\n\n") + print("x"))}),
         "\n\nx"},
        {"never into the next block", demo_file({block(phrase + print("a")), block(print("b"))}), "a"},
        {"later blocks add to the text",
         demo_file({block(phrase + print("a")), block(print("b")), block(print("y") + phrase + print("c"))}), "ac"},
        {"the rest of a block is not searched again",
         demo_file({block(phrase + print("a") + print("\n") + phrase + print("b"))}), "a"},
        {"only in a command", demo_file({block(command(RECORDED_TIME) + print("5"))}), std::nullopt},
        {"only in a screen text", demo_file({block(screen_text(RECORDED_TIME) + print("5"))}), std::nullopt},
        {"lower case", demo_file({block(print("the recorded time was ") + print("5"))}), std::nullopt},
        {"without the trailing blank", demo_file({block(print("The recorded time was") + print("5"))}), std::nullopt},
        {"no phrase at all", demo_file({block(print("5"))}), std::nullopt},
        {"no blocks", cdtrack(), std::nullopt},
        {"127 characters in one block", demo_file({block(phrase + print(hundred_a) + print(hundred_b))}), limited},
        {"127 characters over two blocks",
         demo_file({block(phrase + print(hundred_a)), block(phrase + print(hundred_b))}), limited},
    };
    for (const time_case& each : cases) {
        SCOPED_TRACE(each.what);
        demo_ptr source = loaded(each.file);
        ASSERT_TRUE(source);
        // A null result alone could mean either no phrase or no memory; the flag tells the two
        // apart. The returned text belongs to the caller, who frees it as an array.
        bool out_of_memory = false;
        std::unique_ptr<char[]> text(demo_time(source.get(), &out_of_memory));
        EXPECT_FALSE(out_of_memory);
        if (each.text) {
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(std::string(text.get()), *each.text);
        } else {
            EXPECT_EQ(text, nullptr);
        }
        EXPECT_EQ(store(*source), each.file) << "the demo is only read";
    }
}

// A block of exactly 65536 bytes: `head`, a reconnect, then prints up to the
// end; the replacement cannot stay in it.
bytes full_block_around_reconnect(const bytes& head, const bytes& tail) {
    // Shows where the growth comes from: the block is already at 65536 bytes with the 12 of the
    // reconnect, so a command of 17 would make it 65541 unless something else in it goes.
    bytes full = head + command("reconnect\n") + tail;
    while (full.size() + 2002 <= 65536) full = full + print(std::string(2000, 'p'));
    // The loop stops with less than 2002 bytes to fill, and this print takes them, two of them for
    // its type and zero. Head and tail have to leave at least those two. With a screen text of 50
    // bytes as head, 62 bytes are used, 32 long prints bring that to 64126, and the last one gets
    // 1408 characters.
    return block(full + print(std::string(65536 - full.size() - 2, 'r')));
}

TEST(FilterInOneWalk, GivesWhatTheThreeFiltersGiveOneAfterAnother) {
    const bytes phrase = print(RECORDED_TIME);
    struct walk_case {
        const char* what;
        bytes file;
    };
    const walk_case cases[] = {
        {"a marathon's level",
         demo_file({block(level_start(15, "a") + screen_text("Grenade 3")), block(screen_text("Ogre-Grenade 1")),
                    block(phrase + print("1:02") + print("\n")), block(command("reconnect\n") + command("reconnect\n"))})},
        {"the reconnect behind counters in its block",
         demo_file({block(screen_text("Grenade 1") + command("reconnect\n") + screen_text("Grenade 2"))})},
        // Removing the counters keeps the block within the limit, so it is
        // not split.
        {"counters make room for the command",
         demo_file({full_block_around_reconnect(screen_text("Grenade " + std::string(40, 'G')), {})})},
        // The split puts the second phrase into a block of its own, where
        // it is searched: after the three filters, the text is "12".
        {"a split block's phrases",
         demo_file({full_block_around_reconnect(phrase + print("1"), phrase + print("2") + print("\n"))})},
        {"a split after the replaced command too",
         demo_file({block(print("q")), full_block_around_reconnect(print("q"), phrase + print("3") + print("\n"))})},
        {"only counters", demo_file({block(screen_text("Grenade 1")), block(screen_text("Grenade 2"))})},
        {"no reconnect", demo_file({block(phrase + print("9")), block(command("reconnect"))})},
        {"no blocks", cdtrack()},
    };
    for (const walk_case& each : cases) {
        // The null command stands for the last level, which keeps its reconnect. The separate
        // filters then leave out the replacement, and the one walk must do the same.
        for (const char* command : {"playdemo hall\n", static_cast<const char*>(nullptr)}) {
            SCOPED_TRACE(std::string(each.what) + (command ? ", chained" : ", last"));
            // The filters change a demo in place, so each way of filtering gets its own copy of
            // the same file.
            demo_ptr apart = loaded(each.file);
            demo_ptr together = loaded(each.file);
            ASSERT_TRUE(apart && together);
            const int removed = remove_grenade_counter(apart.get());
            bool replaced_apart = false;
            if (command) {
                EXPECT_EQ(replace_reconnect(apart.get(), command, &replaced_apart), 1);
            }
            bool out_of_memory = false;
            // The time is read after the other two filters, because a split made by the
            // replacement changes what counts as one block for the search.
            std::unique_ptr<char[]> text_apart(demo_time(apart.get(), &out_of_memory));

            bool replaced = !replaced_apart;
            // Any pointer that is not null will do here. It makes sure that the walk writes null
            // itself when there is no phrase, instead of leaving the variable as it was.
            char* text = reinterpret_cast<char*>(&replaced);
            EXPECT_EQ(filter_in_one_walk(together.get(), command, &replaced, &text), 1);
            std::unique_ptr<char[]> text_together(text);
            const std::string_view what = each.what;
            // The one walk measures a block against its length as recorded,
            // its counters included; replace_reconnect alone sees only what
            // the counters left, and splits the block the command outgrows.
            if (what == "counters make room for the command" && command) {
                // The counter takes 50 bytes. Once it is gone the block is 65486 long, and the
                // command makes it 65491: too long for replace_reconnect alone, but still below
                // the 65536 that the one walk measures against.
                EXPECT_EQ(blocks_of(apart->blocks).size(), 2u);
            } else {
                EXPECT_EQ(store(*together), store(*apart));
            }
            EXPECT_EQ(replaced, replaced_apart);
            ASSERT_EQ(text_together == nullptr, text_apart == nullptr);
            if (text_apart) {
                EXPECT_STREQ(text_together.get(), text_apart.get());
            }
            if (what == "a split block's phrases") {
                ASSERT_TRUE(text_apart);
                // The command between the two phrases ends the first text, and the rest of a block
                // is not searched again. Only when the chain command splits the block does the
                // second phrase start in a block of its own and add its "2".
                EXPECT_EQ(std::string(text_apart.get()), command ? "12" : "1");
            }
            if (what == "counters make room for the command") {
                EXPECT_EQ(blocks_of(together->blocks).size(), 1u) << "no split";
            }
            if (what == "only counters") {
                EXPECT_EQ(removed, 2);
            }
        }
    }
}

// The level demos of a recording, split as the run splits them.
class FilterDemos : public ::testing::Test {
protected:
    using split = recording_split<marathon_demo>;

    // Returns nothing because the ASSERT macros need a void function. They leave only this
    // function on failure, which is why the tests call it inside ASSERT_NO_FATAL_FAILURE.
    void split_recording(const bytes& file) {
        int status = -1;
        demo_ptr recording = load(file, &status);
        ASSERT_EQ(status, DEMO_OK);
        // The split takes over the recording and replaces the one from an earlier call, so a test
        // can split again in a loop. Pointers to blocks of the former split must not be used after
        // that.
        levels_ = std::make_unique<split>(std::move(recording), 8);
        ASSERT_EQ(make_marathon(levels_->recording(), levels_->levels(), levels_->capacity(), &count_), 0);
    }

    std::unique_ptr<split> levels_;
    // The number of level demos that make_marathon found. Only the first count_ entries of the
    // split are meant for filter_demos.
    int count_ = 0;
};

// The game stops on a block longer than its message limit: a level's block
// that the chain command grows past both its recorded length and 8,000
// bytes (the limit of engines that keep the original one) is split, the
// messages before the command staying, the command and what follows going
// into a block of their own; every other block keeps its bytes. Under each
// protocol, through the conversion's split and filter pass.
struct playable_case {
    const char* what;
    size_t before;             // bytes of the messages before the reconnect
    size_t name_length;        // of the next level's name
    // One entry when the block stays whole. With two, the second is the command alone, since the
    // reconnect is the last message of its block in these cases.
    std::vector<size_t> pieces;  // the reconnect block's lengths after the edit
};

TEST_F(FilterDemos, ChainedBlockPastWhatEveryEnginePlaysIsSplit) {
    constexpr size_t RECONNECT = 12;
    // "playdemo <name>\n", its zero and the 2, with its code byte.
    const auto chained = [](size_t name_length) { return 1 + 9 + name_length + 1 + 1 + 1; };
    // A name of 20 characters makes a command of 33 bytes, one of a single character 14, one of 50
    // characters 63. For 8,001 the messages before take 7968, so the block was recorded at 7980
    // and 8,000 is its limit; 7968 + 33 is one byte over, and it is cut into 7968 and 33. The
    // block recorded at 20,000 would grow to 20,051 and is cut although 8,000 is long passed.
    const playable_case cases[] = {
        {"7,999 bytes after the edit", 7999 - chained(20), 20, {7999}},
        {"8,000 bytes after the edit", 8000 - chained(20), 20, {8000}},
        {"8,001 bytes after the edit", 8001 - chained(20), 20, {8001 - chained(20), chained(20)}},
        {"8,001 bytes, a short name", 8001 - chained(1), 1, {8001 - chained(1), chained(1)}},
        {"recorded 20,000 bytes", 20000 - RECONNECT, 50, {20000 - RECONNECT, chained(50)}},
        {"recorded 64,000 bytes", 64000 - RECONNECT, 50, {64000 - RECONNECT, chained(50)}},
        {"recorded 63,960 bytes", 63960 - RECONNECT, 50, {63960 - RECONNECT, chained(50)}},
    };
    for (const int32_t protocol : {15, 666, 999}) {
        for (const playable_case& each : cases) {
            SCOPED_TRACE(std::to_string(protocol) + ", " + each.what);
            const std::string next(each.name_length, 'n');
            const auto start = [protocol](const std::string& level) {
                return protocol == 999 ? level_start_999(0x82, level)
                                       : level_start(static_cast<uint32_t>(protocol), level);
            };
            const bytes ending = messages_of_size(each.before) + command("reconnect\n");
            ASSERT_NO_FATAL_FAILURE(split_recording(demo_file({block(start("a") + print("in a")),
                                                               block(ending, {7, 8, 9}), block(start(next))})));
            ASSERT_EQ(count_, 2);
            EXPECT_EQ(filter_demos(levels_->levels(), count_), 0);

            const std::vector<demo_block*> blocks = blocks_of((*levels_)[0].blocks);
            ASSERT_EQ(blocks.size(), 2 + each.pieces.size());  // the nop block and the level start first
            // The larger of the recorded length and 8,000: a short block may grow up to 8,000, a
            // longer one may not grow at all.
            const size_t playable = std::max<size_t>(each.before + RECONNECT, 8000);
            bytes messages;
            for (size_t i = 0; i < each.pieces.size(); ++i) {
                const demo_block& piece = *blocks[2 + i];
                EXPECT_EQ(piece.length, each.pieces[i]) << i;
                EXPECT_LE(piece.length, playable) << i;
                EXPECT_EQ(std::vector<uint32_t>(piece.angles, piece.angles + 3), (std::vector<uint32_t>{7, 8, 9}));
                // Puts the messages of the pieces together again without regard to the cuts. The
                // result must equal the unsplit sequence, so nothing was lost, doubled or moved by
                // the split.
                for (const demo_message* message : messages_of(piece))
                    messages = messages + bytes{static_cast<uint8_t>(message->type)} + payload_of(*message);
            }
            EXPECT_EQ(messages, messages_of_size(each.before) + replaced_command("playdemo " + next + "\n"));
            int status = -1;
            EXPECT_TRUE(load(store((*levels_)[0]), &status)) << demo_error(status);
        }
    }
}

TEST_F(FilterDemos, EachLevelPlaysTheNextByName) {
    ASSERT_NO_FATAL_FAILURE(split_recording(demo_file({
        block(print("connecting")),
        block(level_start(15, "start") + print("s")),
        block(screen_text("Grenade 1")),
        block(print("x") + print(RECORDED_TIME) + print("0:42") + print("\n")),
        block(command("reconnect\n") + command("reconnect\n")),
        block(level_start(15, "hall")),
        block(print("h") + screen_text("Ogre-Grenade 2")),
        block(command("reconnect\n")),
        block(level_start(15, "start")),
        block(command("reconnect\n")),
    })));
    ASSERT_EQ(count_, 3);

    EXPECT_EQ(filter_demos(levels_->levels(), count_), 0);
    const bytes stored[] = {store((*levels_)[0]), store((*levels_)[1]), store((*levels_)[2])};
    // Level demos start with a cd-track line of "-1", whatever line the recording itself had.
    const bytes lead = cdtrack("-1") + block(nop());
    // The block that held only the counter is gone, and just the first of the two reconnects was
    // exchanged.
    EXPECT_EQ(stored[0], lead + block(level_start(15, "start") + print("s")) +
                             block(print("x") + print(RECORDED_TIME) + print("0:42") + print("\n")) +
                             block(replaced_command("playdemo hall\n") + command("reconnect\n")));
    // Two levels of the recording are called "start". The command names the second one "start2",
    // so that the chain goes on and does not return to the first demo.
    EXPECT_EQ(stored[1], lead + block(level_start(15, "hall")) + block(print("h")) +
                             block(replaced_command("playdemo start2\n")));
    EXPECT_EQ(stored[2], lead + block(level_start(15, "start")) + block(command("reconnect\n")) + block(disconnect()))
        << "the last level keeps its reconnect and is closed";

    ASSERT_NE((*levels_)[0].time_text, nullptr);
    EXPECT_STREQ((*levels_)[0].time_text, "0:42");
    // A level whose demo does not hold the phrase has no text at all, which is different from an
    // empty one.
    EXPECT_EQ((*levels_)[1].time_text, nullptr);
    EXPECT_EQ((*levels_)[2].time_text, nullptr);
    // The blocks before the first level start belong to no level. They remain in the recording,
    // and the filter pass does not touch them.
    EXPECT_EQ(store(*levels_->recording()), demo_file({block(print("connecting"))}));
}

TEST_F(FilterDemos, PlaybackCommandUsesTheSafeName) {
    ASSERT_NO_FATAL_FAILURE(split_recording(demo_file({
        block(level_start(15, "start") + command("reconnect\n")),
        block(server_info(15, "t", {"maps/a b;quit.bsp"})),
    })));
    ASSERT_EQ(count_, 2);
    EXPECT_EQ(filter_demos(levels_->levels(), count_), 0);
    EXPECT_EQ(store((*levels_)[0]),
              cdtrack("-1") + block(nop()) + block(level_start(15, "start") + replaced_command("playdemo a_b_quit\n")));
}

// The only level is also the last one, so there is nothing to chain to: the reconnect stays and a
// disconnect is added, while the counter is removed and the time collected as for other levels.
TEST_F(FilterDemos, SingleLevelKeepsItsReconnect) {
    ASSERT_NO_FATAL_FAILURE(split_recording(demo_file({
        block(nop() + level_start(15, "start") + screen_text("Grenade 3")),
        block(print(RECORDED_TIME) + print("9:99")),
        block(command("reconnect\n")),
    })));
    ASSERT_EQ(count_, 1);
    EXPECT_EQ(filter_demos(levels_->levels(), count_), 0);
    // Its first block already begins with a nop: no second nop block.
    EXPECT_EQ(store((*levels_)[0]), cdtrack("-1") + block(nop() + level_start(15, "start")) +
                                        block(print(RECORDED_TIME) + print("9:99")) + block(command("reconnect\n")) +
                                        block(disconnect()));
    EXPECT_STREQ((*levels_)[0].time_text, "9:99");
}

// Where the game would read on past an entry's end, the pass closes it: a
// level with no reconnect to replace gets its chain command in a block of
// its own, the last level a disconnect unless it ends in one.
TEST_F(FilterDemos, LevelsThatWouldPlayOnAreClosed) {
    struct closing_case {
        const char* what;
        bytes file;
        int level;      // the level demo looked at
        bytes stored;   // its stored bytes after the cd-track line and nop block
    };
    const bytes start = level_start(15, "start");
    const bytes hall = level_start(15, "hall");
    // A closing block takes the angles of the level's last block, hence the 7, 8, 9 or 1, 2, 3
    // behind each. A level that had a reconnect replaced gets no further block, even if other
    // messages follow the command. For the last level only its final message matters, so an
    // earlier disconnect does not keep it from being closed.
    const closing_case cases[] = {
        {"no reconnect", demo_file({block(start + print("s")), block(print("t"), {7, 8, 9}), block(hall)}), 0,
         block(start + print("s")) + block(print("t"), {7, 8, 9}) + block(replaced_command("playdemo hall\n"), {7, 8, 9})},
        {"only commands like a reconnect",
         demo_file({block(start + command("reconnect") + print("reconnect\n"), {1, 2, 3}), block(hall)}), 0,
         block(start + command("reconnect") + print("reconnect\n"), {1, 2, 3}) +
             block(replaced_command("playdemo hall\n"), {1, 2, 3})},
        {"a reconnect to replace", demo_file({block(start + command("reconnect\n") + print("t"), {1, 2, 3}), block(hall)}),
         0, block(start + replaced_command("playdemo hall\n") + print("t"), {1, 2, 3})},
        {"last ends in a print", demo_file({block(start), block(hall), block(print("t"), {7, 8, 9})}), 1,
         block(hall) + block(print("t"), {7, 8, 9}) + block(disconnect(), {7, 8, 9})},
        {"last ends in a disconnect", demo_file({block(start), block(hall), block(print("t") + disconnect(), {7, 8, 9})}),
         1, block(hall) + block(print("t") + disconnect(), {7, 8, 9})},
        {"last has a disconnect before its end",
         demo_file({block(start), block(hall + disconnect()), block(print("t"), {7, 8, 9})}), 1,
         block(hall + disconnect()) + block(print("t"), {7, 8, 9}) + block(disconnect(), {7, 8, 9})},
        {"last keeps its reconnect and is closed", demo_file({block(start), block(hall + command("reconnect\n"))}), 1,
         block(hall + command("reconnect\n")) + block(disconnect())},
    };
    for (const closing_case& each : cases) {
        SCOPED_TRACE(each.what);
        ASSERT_NO_FATAL_FAILURE(split_recording(each.file));
        ASSERT_EQ(count_, 2);
        EXPECT_EQ(filter_demos(levels_->levels(), count_), 0);
        EXPECT_EQ(store((*levels_)[each.level]), cdtrack("-1") + block(nop()) + each.stored);
    }
}

TEST_F(FilterDemos, ClosingBlockLengthCountsItsOneMessage) {
    ASSERT_NO_FATAL_FAILURE(split_recording(demo_file({block(level_start(15, "start")), block(level_start(15, "hall"))})));
    ASSERT_EQ(count_, 2);
    EXPECT_EQ(filter_demos(levels_->levels(), count_), 0);
    const std::vector<demo_block*> chained = blocks_of((*levels_)[0].blocks);
    const std::vector<demo_block*> last = blocks_of((*levels_)[1].blocks);
    // The nop block, the level start and the closing block.
    ASSERT_EQ(chained.size(), 3u);
    ASSERT_EQ(last.size(), 3u);
    // One type byte and the payload of 16: "playdemo hall\n", its zero and the 2.
    EXPECT_EQ(chained[2]->length, 1u + 16u);
    EXPECT_EQ(chained[2]->messages->size, 16u);
    EXPECT_EQ(last[2]->length, 1u);
    EXPECT_EQ(last[2]->messages->type, MSG_CODE_2);
    EXPECT_EQ(last[2]->messages->size, 0u);
    EXPECT_EQ(last[2]->messages->next, nullptr);
}

// A level whose reconnect sits in a full block: every stored level demo
// reads back, its blocks within 65536 bytes.
TEST_F(FilterDemos, ChainedFullBlockStoresWithinTheLimit) {
    const size_t before_sizes[] = {0, 3, 30000, 65536 - 12};
    for (size_t before : before_sizes) {
        SCOPED_TRACE(before);
        // Exactly 65536 bytes for each value of `before`, the 12 of the reconnect included, so the
        // longer command cannot fit.
        const bytes full = messages_of_size(before) + command("reconnect\n") + messages_of_size(65536 - 12 - before);
        ASSERT_NO_FATAL_FAILURE(split_recording(demo_file({
            block(level_start(15, "start")), block(full, {1, 2, 3}), block(print("x")),
            block(level_start(15, "a_much_longer_level_name_than_most")), block(full),
        })));
        ASSERT_EQ(count_, 2);
        EXPECT_EQ(filter_demos(levels_->levels(), count_), 0);
        for (int i = 0; i < count_; ++i) {
            SCOPED_TRACE(i);
            int status = -1;
            // Storing reports its own status. It is checked first, so that a block too long to
            // write is not mistaken for a fault in reading.
            const bytes stored = store((*levels_)[i], &status);
            ASSERT_EQ(status, DEMO_OK);
            demo_ptr reread = load(stored, &status);
            ASSERT_EQ(status, DEMO_OK) << demo_error(status);
            for (const demo_block* each : blocks_of(reread->blocks)) EXPECT_LE(each->length, 65536u);
        }
        const std::vector<demo_block*> chained = blocks_of((*levels_)[0].blocks);
        // The next level's name has 34 characters, which makes a command of 47 bytes. With 3 bytes
        // before it the rest would be 47 + 65521 = 65568, still over the limit, so there are three
        // pieces and six blocks. The other sizes give two pieces and five blocks.
        EXPECT_EQ(chained.size(), before == 3 ? 6u : 5u) << "nop, start, the pieces, x";
    }
}

// Level starts in one block give level demos that share one list and play
// as one: only the last of them chains, to the level after them, and is
// closed, so nothing is added twice and none plays itself.
TEST_F(FilterDemos, LevelsSharingAListPlayAsOne) {
    const bytes shared_start = level_start(15, "a") + level_start(15, "b");
    struct shared_case {
        const char* what;
        bytes file;
        // One value for all the sharing demos: each stores the complete list from its own nop
        // block on, the other level starts in it included.
        bytes shared_stored;  // what each level demo of the shared list stores
        bytes after_stored;   // the level after them, if any
    };
    const bytes lead = cdtrack("-1") + block(nop());
    const shared_case cases[] = {
        {"last in the recording",
         demo_file({block(shared_start + command("reconnect\n")), block(screen_text("Grenade 3")),
                    block(print("x"), {4, 5, 6})}),
         lead + block(shared_start + command("reconnect\n")) + block(print("x"), {4, 5, 6}) +
             block(disconnect(), {4, 5, 6}),
         {}},
        {"chained by its reconnect",
         demo_file({block(shared_start + command("reconnect\n")), block(print("x"), {4, 5, 6}),
                    block(level_start(15, "c") + message(MSG_CODE_2))}),
         lead + block(shared_start + replaced_command("playdemo c\n")) + block(print("x"), {4, 5, 6}),
         lead + block(level_start(15, "c") + message(MSG_CODE_2))},
        {"chained by a closing block",
         demo_file({block(shared_start + print("y")), block(print("x"), {4, 5, 6}),
                    block(level_start(15, "c") + message(MSG_CODE_2))}),
         lead + block(shared_start + print("y")) + block(print("x"), {4, 5, 6}) +
             block(replaced_command("playdemo c\n"), {4, 5, 6}),
         lead + block(level_start(15, "c") + message(MSG_CODE_2))},
        {"three in one block",
         demo_file({block(shared_start + level_start(15, "t")), block(print("x"), {4, 5, 6}),
                    block(level_start(15, "c") + message(MSG_CODE_2))}),
         lead + block(shared_start + level_start(15, "t")) + block(print("x"), {4, 5, 6}) +
             block(replaced_command("playdemo c\n"), {4, 5, 6}),
         lead + block(level_start(15, "c") + message(MSG_CODE_2))},
    };
    for (const shared_case& each : cases) {
        SCOPED_TRACE(each.what);
        ASSERT_NO_FATAL_FAILURE(split_recording(each.file));
        // The level after the shared list, where there is one, is the last in the array, so the
        // others are those that share. In the case with three starts in one block that leaves 3 of
        // 4.
        const int sharing = count_ - (each.after_stored.empty() ? 0 : 1);
        ASSERT_GE(sharing, 2);
        EXPECT_EQ(filter_demos(levels_->levels(), count_), 0);
        for (int i = 0; i < sharing; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(store((*levels_)[i]), each.shared_stored);
            if (i > 0) {
                // Each demo gets a block of its own in front of the same first block. That block
                // can point back to only one of them, so its prev is no guide to the start of the
                // demo being walked.
                EXPECT_NE((*levels_)[i].blocks, (*levels_)[i - 1].blocks) << "each its own nop block";
            }
        }
        if (!each.after_stored.empty()) {
            EXPECT_EQ(store((*levels_)[sharing]), each.after_stored);
        }
    }
}

TEST_F(FilterDemos, NoLevelsChangeNothing) {
    const bytes file = demo_file({block(level_start(15, "start") + screen_text("Grenade 1")), block(command("reconnect\n"))});
    ASSERT_NO_FATAL_FAILURE(split_recording(file));
    ASSERT_EQ(count_, 1);
    // With a count of zero the level is not even looked at: its counter and reconnect stay, and it
    // gets no nop block, closing block or time.
    EXPECT_EQ(filter_demos(levels_->levels(), 0), 0);
    // The first two bytes of the file are the recording's cd-track line, which the level demo
    // replaces by its own.
    EXPECT_EQ(store((*levels_)[0]), cdtrack("-1") + bytes(file.begin() + 2, file.end()));
    EXPECT_EQ((*levels_)[0].time_text, nullptr);
}

}  // namespace

// A game that ships a client program: the blocks that bring it (its download
// commands and data), recorded once before the first level, open every level
// demo right after the nop block, levels that share a block included. Other
// blocks before the first level stay out, and a recording without such
// blocks gives the level demos it gave before.
TEST(FilterDemosClientProgram, DownloadBlocksOpenEveryLevelDemo) {
    // Runs a whole recording through load, split and filter pass and returns the stored bytes.
    // These are copies, since the level demos go with the local split when the lambda ends.
    const auto stored_levels = [](const bytes& file) {
        int status = -1;
        demo_ptr recording = load(file, &status);
        EXPECT_EQ(status, DEMO_OK);
        recording_split<marathon_demo> split(std::move(recording), 8);
        int count = 0;
        EXPECT_EQ(make_marathon(split.recording(), split.levels(), split.capacity(), &count), 0);
        // The third argument hands over the blocks that the split left before the first level.
        // This is where the pass finds the download blocks that it copies into the level demos.
        EXPECT_EQ(filter_demos(split.levels(), count, split.recording()->blocks), 0);
        std::vector<bytes> stored;
        for (int i = 0; i < count; ++i) stored.push_back(store(split[i]));
        return stored;
    };
    // Three blocks as a download is recorded: a command that opens it, the data and a command that
    // ends it. The 20 in the commands and the bytes 20, 0 in the data message agree with the 20
    // bytes of filler. The angles 1, 2, 3 show that the blocks are taken over whole.
    const bytes download = block(command("\ncl_downloadbegin 20 csprogs.dat\n")) +
                           block(message(MSG_DOWNLOAD_DATA, le32(0) + bytes{20, 0} + filler(20, 0)), {1, 2, 3}) +
                           block(command("\ncl_downloadfinished 20 4660\n"));
    // Three levels in two blocks, since "hall" and "twin" start in the same one. The head is
    // placed before the "connecting" print, which must not turn up in a level demo.
    const auto recording = [](const bytes& head) {
        return cdtrack("-1") + head + block(print("connecting")) + block(level_start(3504, "start")) +
               block(message(MSG_CODE_7, filler(4))) + block(level_start(3504, "hall") + level_start(3504, "twin")) +
               block(print("h"));
    };
    // The same recording without a download gives the bytes to compare with, so the test need not
    // spell out the rest of each level demo.
    const std::vector<bytes> plain = stored_levels(recording({}));
    const std::vector<bytes> with_program = stored_levels(recording(download));
    ASSERT_EQ(plain.size(), 3u);
    ASSERT_EQ(with_program.size(), plain.size());
    const bytes lead = cdtrack("-1") + block(nop());
    for (size_t i = 0; i < plain.size(); ++i) {
        SCOPED_TRACE(i);
        // Has to hold before the next line cuts plain[i] at the length of the lead.
        ASSERT_EQ(bytes(plain[i].begin(), plain[i].begin() + static_cast<long>(lead.size())), lead);
        EXPECT_EQ(with_program[i], lead + download + bytes(plain[i].begin() + static_cast<long>(lead.size()), plain[i].end()));
    }
    // Blocks that hold anything else beside the download are no part of it.
    const std::vector<bytes> mixed = stored_levels(recording(block(command("\ncl_downloadbegin 20 csprogs.dat\n") + print("x"))));
    EXPECT_EQ(mixed, plain);
}
