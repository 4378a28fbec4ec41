// Loading demo files: the cd-track line, the blocks, the protocol, the
// option lists, the caller's stream, the progress callback, releasing and
// the status texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "demo_testing.h"
#include "load_both_ways.h"

using namespace demo_bytes;

namespace {

// A non-null address that is only ever compared, never dereferenced. A null start value could not
// tell "left alone" from "set to null", and this one can.
demo* const UNTOUCHED = reinterpret_cast<demo*>(uintptr_t{0x1234});

// Loads `options` and checks that a failure leaves the result untouched.
int read_with(const demo_option* options, demo_ptr* loaded = nullptr) {
    // The sentinel goes in before the call, so any write by demo_read on a failing path shows up
    // as a changed pointer.
    demo* result = UNTOUCHED;
    const int status = demo_read(options, &result);
    // Returning here matters for memory as well: on failure `result` is still the sentinel, and
    // passing that to demo_free or to `loaded` would release an address that was not allocated.
    if (status != DEMO_OK) {
        EXPECT_EQ(result, UNTOUCHED) << "result written on failure";
        return status;
    }
    EXPECT_NE(result, nullptr);
    // A loaded demo is owned by exactly one side from here on: the caller's demo_ptr if one was
    // given, otherwise it is released at once and only the status is of interest.
    if (loaded)
        loaded->reset(result);
    else
        demo_free(result);
    return status;
}

// For cases where only the status counts: the demo that load_both_ways returns is dropped at the
// end of that statement.
int load_status(const bytes& file) {
    // -1 is not one of the reader's statuses (demo_error calls it unknown), so a status that was
    // not written cannot pass for a real result. The other tests start from -1 for the same
    // reason.
    int status = -1;
    load_both_ways(file, &status);
    return status;
}

// --- the whole file ----------------------------------------------------------

TEST(DemoRead, LoadsBlocksMessagesAndAnglesInFileOrder) {
    // Three blocks cover a version message with text, a message with a fixed payload, and a block
    // given no angles. The cd-track is negative and the angles differ between blocks, so mixed-up
    // fields or blocks would be noticed.
    const bytes file = cdtrack("-3") +
                       block(version(666) + print("hello\n"), {0x11223344, 0xFFFFFFFF, 0x80000000}) +
                       block(nop() + message(MSG_CODE_3, filler(5, 7)), {1, 2, 3}) +
                       block(command("reconnect\n"));
    int status = -1;
    demo_ptr loaded = load_both_ways(file, &status);
    // An ASSERT rather than an EXPECT, because the lines below dereference `loaded`, which holds a
    // demo only when the status is DEMO_OK.
    ASSERT_EQ(status, DEMO_OK);
    EXPECT_EQ(loaded->cdtrack, -3);
    EXPECT_EQ(loaded->protocol, 666);

    const std::vector<demo_block*> blocks = blocks_of(loaded->blocks);
    ASSERT_EQ(blocks.size(), 3u);
    // blocks_of gives the chain in order; the prev links are checked separately because a list can
    // be right forwards and wrong backwards.
    EXPECT_EQ(blocks[0]->prev, nullptr);
    EXPECT_EQ(blocks[1]->prev, blocks[0]);
    EXPECT_EQ(blocks[2]->prev, blocks[1]);
    // The length counts message bytes without the 16-byte header: 1 code byte and 4 for the
    // version number, then 1 code byte and 7 for "hello\n" with its closing zero, 13 in all.
    EXPECT_EQ(blocks[0]->length, 1u + 4 + 1 + 7);
    // Angles are compared as 32-bit words, so patterns such as all bits set or the top bit alone
    // must come through bit for bit.
    EXPECT_EQ(blocks[0]->angles[0], 0x11223344u);
    EXPECT_EQ(blocks[0]->angles[1], 0xFFFFFFFFu);
    EXPECT_EQ(blocks[0]->angles[2], 0x80000000u);
    EXPECT_EQ(blocks[1]->angles[2], 3u);

    const std::vector<demo_message*> second = messages_of(*blocks[1]);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0]->prev, nullptr);
    EXPECT_EQ(second[1]->prev, second[0]);
    EXPECT_EQ(second[0]->type, MSG_NOP);
    // `size` counts the payload without the code byte, so a nop, which is nothing but its code,
    // has size 0.
    EXPECT_EQ(second[0]->size, 0u);
    EXPECT_EQ(second[1]->type, MSG_CODE_3);
    EXPECT_EQ(payload_of(*second[1]), filler(5, 7));
    // The payload of a text message keeps its terminating zero, which is why one zero byte is
    // added to the expected text.
    EXPECT_EQ(payload_of(*messages_of(*blocks[2])[0]), of("reconnect\n") + bytes{0});
    // Storing the loaded demo must give back the file byte for byte, which also covers fields that
    // are not compared one by one above.
    EXPECT_EQ(store(*loaded), file);
}

TEST(DemoRead, EmptyFileEndsUnexpectedly) { EXPECT_EQ(load_status({}), DEMO_UNEXPECTED_END); }

TEST(DemoRead, LineFeedAloneIsADemoWithoutBlocks) {
    int status = -1;
    // A line feed with no digits before it counts as cd-track 0, and the end of the file right
    // after it is a proper end, because no block has been started.
    demo_ptr loaded = load_both_ways(of("\n"), &status);
    ASSERT_EQ(status, DEMO_OK);
    EXPECT_EQ(loaded->cdtrack, 0);
    EXPECT_EQ(loaded->protocol, 0);
    EXPECT_EQ(loaded->blocks, nullptr);
}

// One cd-track line and its outcome. `value` is compared only when `status` is DEMO_OK, so the
// failing rows carry a filler 0.
struct cdtrack_case {
    const char* line;  // the bytes before the end of the file
    int status;
    int32_t value;
};

TEST(DemoRead, CdtrackLine) {
    // At most six characters may stand before the line feed: "123456" and "-12345" load, while
    // "1234567" and "-123456" are corrupt. A minus may stand anywhere and sets the sign instead of
    // toggling it, so "--12" is -12 and "1-2-3" is -123. A space, a plus, a carriage return or a
    // letter is corrupt, and a file that stops before the line feed ends unexpectedly.
    const cdtrack_case cases[] = {
        {"\n", DEMO_OK, 0},
        {"7\n", DEMO_OK, 7},
        {"-5\n", DEMO_OK, -5},
        {"5-\n", DEMO_OK, -5},
        {"1-\n", DEMO_OK, -1},
        {"--12\n", DEMO_OK, -12},
        {"1-2-3\n", DEMO_OK, -123},
        {"-\n", DEMO_OK, 0},
        {"007\n", DEMO_OK, 7},
        {"123456\n", DEMO_OK, 123456},
        {"-12345\n", DEMO_OK, -12345},
        {"999999\n", DEMO_OK, 999999},
        {"1234567\n", DEMO_CORRUPT, 0},
        {"-123456\n", DEMO_CORRUPT, 0},
        {"-------\n", DEMO_CORRUPT, 0},
        {" 1\n", DEMO_CORRUPT, 0},
        {"+1\n", DEMO_CORRUPT, 0},
        {"1\r\n", DEMO_CORRUPT, 0},
        {"a\n", DEMO_CORRUPT, 0},
        {"12", DEMO_UNEXPECTED_END, 0},
        {"-", DEMO_UNEXPECTED_END, 0},
        {"123456", DEMO_UNEXPECTED_END, 0},
    };
    for (const cdtrack_case& c : cases) {
        // PrintToString shows the line feed as an escape, so the trace of a failing row stays on
        // one line and "1\r\n" can be told from "1\n".
        SCOPED_TRACE(testing::PrintToString(std::string(c.line)));
        // A block follows, so a line read wrongly shows in the blocks too.
        const bytes file = of(c.line) + (c.status == DEMO_UNEXPECTED_END ? bytes{} : block(nop()));
        int status = -1;
        demo_ptr loaded = load_both_ways(file, &status);
        ASSERT_EQ(status, c.status) << demo_error(status);
        // A failed load leaves no demo to look at, so the value and block checks apply to the
        // accepted lines only.
        if (status != DEMO_OK) continue;
        EXPECT_EQ(loaded->cdtrack, c.value);
        // Exactly one block proves that the reader stopped right after the line feed; a byte too
        // many or too few would shift the header that follows.
        EXPECT_EQ(blocks_of(loaded->blocks).size(), 1u);
    }
}

// --- blocks --------------------------------------------------------------

// A block of `length` bytes filled with nops.
bytes nop_block(uint32_t length) { return block(filler(length, MSG_NOP)); }

// A named file and the status it must load with, shared by the tests below that look at nothing
// but the status.
struct file_case {
    const char* name;
    bytes file;
    int status;
};

TEST(DemoRead, BlockLengthsAndEndsOfFile) {
    // `whole` is a demo that loads by itself, so whatever is appended to it is the sole cause of a
    // failure.
    const bytes whole = cdtrack() + block(version(15));
    // A complete 16-byte header that promises 5 message bytes, followed by the angles 1, 2 and 3.
    // The cases cut the file at different places inside or after it.
    const bytes header = le32(5) + le32(1) + le32(2) + le32(3);
    // Two failures are kept apart here. Messages that go past the block's length are corrupt: with
    // length 4, a code byte and 5 payload bytes make 6. A file that stops before the length is
    // filled ends unexpectedly: with length 3 and two nops, the reader looks for a third byte and
    // finds none. The longest accepted length is 65536, and the one-byte block after it shows that
    // the reader is still in step.
    const file_case cases[] = {
        {"length 1", cdtrack() + nop_block(1), DEMO_OK},
        {"length 65536", cdtrack() + nop_block(65536) + nop_block(1), DEMO_OK},
        {"length 65537", cdtrack() + nop_block(65537), DEMO_CORRUPT},
        {"length 0xFFFFFFFF", cdtrack() + block_with_length(0xFFFFFFFF, nop()), DEMO_CORRUPT},
        {"length 0, an empty block", cdtrack() + empty_block() + nop_block(1), DEMO_OK},
        {"length 0 followed by a stray byte", cdtrack() + block_with_length(0, nop()), DEMO_UNEXPECTED_END},
        {"messages overrun the length", cdtrack() + block_with_length(4, message(MSG_CODE_3, filler(5))),
         DEMO_CORRUPT},
        {"overrun by the last of several", cdtrack() + block_with_length(3, nop() + nop() + message(MSG_CODE_5, filler(2))),
         DEMO_CORRUPT},
        {"messages fall short of the length", cdtrack() + block_with_length(3, nop() + nop()), DEMO_UNEXPECTED_END},
        {"ends after a whole block", whole, DEMO_OK},
        {"1 stray byte", whole + bytes{1}, DEMO_UNEXPECTED_END},
        {"2 stray bytes", whole + bytes{1, 0}, DEMO_UNEXPECTED_END},
        {"3 stray bytes", whole + bytes{1, 0, 0}, DEMO_UNEXPECTED_END},
        {"length word only", whole + le32(1), DEMO_UNEXPECTED_END},
        {"header less one byte", whole + bytes(header.begin(), header.end() - 1), DEMO_UNEXPECTED_END},
        {"header without messages", whole + header, DEMO_UNEXPECTED_END},
        {"message cut after its code byte", whole + header + message(MSG_CODE_3), DEMO_UNEXPECTED_END},
        {"message cut in its payload", whole + header + message(MSG_CODE_3, filler(2)), DEMO_UNEXPECTED_END},
        {"corrupt message in a later block", whole + block(nop()) + block(message(35)), DEMO_CORRUPT},
    };
    for (const file_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(load_status(c.file), c.status);
    }
}

// 65536 is the largest length accepted and the first that does not fit in 16 bits, where it would
// turn into 0. The count of messages confirms that all of them were kept.
TEST(DemoRead, BlockOf65536BytesKeepsItsLength) {
    int status = -1;
    demo_ptr loaded = load_both_ways(cdtrack() + nop_block(65536), &status);
    ASSERT_EQ(status, DEMO_OK);
    EXPECT_EQ(loaded->blocks->length, 65536u);
    EXPECT_EQ(messages_of(*loaded->blocks).size(), 65536u);
}

// A block of length 0 holds no message; a length word with bit 31 opens a
// record of the client's, whose bytes are one message that is never read
// as the server's, up to 65536 of them.
TEST(DemoRead, EmptyBlocksAndClientRecordsLoadAsTheirKind) {
    // These bytes would parse as server messages, among them a server-info for protocol 15. As the
    // content of a client record they must stay one plain payload and leave the demo's protocol
    // alone.
    const bytes recorded = command("reconnect\n") + level_start(15, "x");
    // In order: an empty block with angles, the block that sets protocol 666, a filled client
    // record, an empty client record, an empty block without given angles, and a client record of
    // the greatest size. The indices below refer to this order.
    const bytes file = demo_file({empty_block({1, 2, 3}), block(version(666)), client_record(recorded, {4, 5, 6}),
                                  client_record({}), empty_block(), client_record(filler(65536, 0))});
    int status = -1;
    demo_ptr loaded = load_both_ways(file, &status);
    ASSERT_EQ(status, DEMO_OK) << demo_error(status);
    // Still 666 although a client record holds a server-info with 15, which shows that its content
    // was not interpreted.
    EXPECT_EQ(loaded->protocol, 666);
    const std::vector<demo_block*> blocks = blocks_of(loaded->blocks);
    ASSERT_EQ(blocks.size(), 6u);
    EXPECT_EQ(blocks[0]->kind, DEMO_BLOCK_MESSAGES);
    EXPECT_EQ(blocks[0]->length, 0u);
    EXPECT_EQ(blocks[0]->messages, nullptr);
    EXPECT_EQ(blocks[0]->angles[2], 3u);
    EXPECT_EQ(blocks[2]->kind, DEMO_BLOCK_CLIENT);
    // Bit 31 of the length word marks the kind and is not part of the length kept in the block.
    EXPECT_EQ(blocks[2]->length, recorded.size());
    ASSERT_EQ(messages_of(*blocks[2]).size(), 1u);
    // This type is assigned by the reader; the record's first byte stays in the payload, as the
    // next check shows by comparing with all of `recorded`.
    EXPECT_EQ(blocks[2]->messages->type, MSG_CLIENT_RECORD);
    EXPECT_EQ(payload_of(*blocks[2]->messages), recorded);
    EXPECT_EQ(blocks[2]->angles[1], 5u);
    EXPECT_EQ(blocks[3]->kind, DEMO_BLOCK_CLIENT);
    // An empty client record has no message at all, instead of one message with an empty payload.
    EXPECT_EQ(blocks[3]->messages, nullptr);
    EXPECT_EQ(blocks[5]->length, 65536u);
    EXPECT_EQ(store(*loaded), file);

    const bytes torn = client_record(filler(9));
    // 0x80010001 is bit 31 plus 0x10001, that is a client record of 65537 bytes, one over the
    // limit. The second record is one byte short of its own length, which is an early end and not
    // corruption.
    const file_case refused[] = {
        {"client record past 65536 bytes", cdtrack() + block_with_length(0x80010001u, filler(65537, 0)), DEMO_CORRUPT},
        {"client record cut", cdtrack() + block(nop()) + bytes(torn.begin(), torn.end() - 1), DEMO_UNEXPECTED_END},
    };
    for (const file_case& c : refused) {
        SCOPED_TRACE(c.name);
        load_both_ways(c.file, &status);
        EXPECT_EQ(status, c.status);
    }
}

// --- the protocol ------------------------------------------------------------

// A flag word whose bit 15 brings a third flag byte under 666 and 999
// alone: 15 bytes there; under 15 its last byte, a rejected code, is left over.
bytes flag_word_666() { return message(MSG_FLAG_WORD, bytes{0x00, 0x80, 0x00} + filler(12, 0x50)); }

// One demo with the status and protocol it must give; `protocol` is compared only on DEMO_OK and
// is 0 in the failing rows.
struct protocol_case {
    const char* name;
    bytes file;
    int status;
    int32_t protocol;
};

TEST(DemoRead, ProtocolFromTheFirstVersionOrServerInfo) {
    // The demo's protocol comes from its first version or server-info message, and stays 0 if it
    // has neither. An unknown number is refused in that first message and in any later
    // server-info, but a later version message with an unknown number is let through: version 15
    // followed by version 16 loads as 15, while server-info 666 followed by server-info 3 fails.
    const protocol_case cases[] = {
        {"none", demo_file({block(nop() + print("x"))}), DEMO_OK, 0},
        {"version 15", demo_file({block(version(15))}), DEMO_OK, 15},
        {"version 666", demo_file({block(version(666))}), DEMO_OK, 666},
        {"server-info 666", demo_file({block(level_start(666, "e1m1"))}), DEMO_OK, 666},
        {"server-info 15 in a later block", demo_file({block(nop()), block(nop() + level_start(15, "e1m1"))}), DEMO_OK,
         15},
        {"version 16", demo_file({block(version(16))}), DEMO_UNKNOWN_PROTOCOL, 0},
        {"version 0", demo_file({block(version(0))}), DEMO_UNKNOWN_PROTOCOL, 0},
        {"version -1", demo_file({block(version(0xFFFFFFFF))}), DEMO_UNKNOWN_PROTOCOL, 0},
        {"server-info 14", demo_file({block(level_start(14, "e1m1"))}), DEMO_UNKNOWN_PROTOCOL, 0},
        {"unknown after blocks without one", demo_file({block(nop()), block(nop() + version(667))}),
         DEMO_UNKNOWN_PROTOCOL, 0},
        {"later version unchecked", demo_file({block(version(15) + version(16)), block(version(666))}), DEMO_OK, 15},
        {"later server-info checked", demo_file({block(level_start(666, "a")), block(level_start(3, "b"))}),
         DEMO_UNKNOWN_PROTOCOL, 0},
        // Until the protocol is known, messages follow protocol 15's rules:
        // a flag word with bit 15 brings a third flag byte under 666 only,
        // and is read so in the next block.
        {"666 layout before the version", demo_file({block(flag_word_666() + version(666))}), DEMO_CORRUPT, 0},
        {"666 layout right after the version", demo_file({block(version(666) + flag_word_666())}), DEMO_OK, 666},
        {"666 layout in the next block", demo_file({block(version(666)), block(flag_word_666())}), DEMO_OK, 666},
        {"666 layout after version 15", demo_file({block(version(15)), block(flag_word_666())}), DEMO_CORRUPT, 0},
        // Protocol 999: its server-info's flags word must have bit 31 clear,
        // in every server-info of the demo; other numbers stay unknown.
        {"version 999", demo_file({block(version(999))}), DEMO_OK, 999},
        {"server-info 999", demo_file({block(level_start_999(0x82, "e1m1"))}), DEMO_OK, 999},
        {"666 layout after server-info 999", demo_file({block(level_start_999(0, "a") + flag_word_666())}), DEMO_OK,
         999},
        {"server-info 999, flags bit 31", demo_file({block(level_start_999(0x80000000, "e1m1"))}),
         DEMO_UNKNOWN_PROTOCOL, 0},
        {"server-info 999, every flag", demo_file({block(level_start_999(0xFFFFFFFF, "e1m1"))}), DEMO_UNKNOWN_PROTOCOL,
         0},
        {"later server-info 999, flags bit 31",
         demo_file({block(level_start_999(0x82, "a")), block(level_start_999(0x80000082, "b"))}),
         DEMO_UNKNOWN_PROTOCOL, 0},
        {"server-info after version 999, flags bit 31",
         demo_file({block(version(999)), block(level_start_999(0x80000000, "b"))}), DEMO_UNKNOWN_PROTOCOL, 0},
        {"later server-info 999 in a 666 demo, flags bit 31",
         demo_file({block(level_start(666, "a")), block(level_start_999(0x80000000, "b"))}), DEMO_UNKNOWN_PROTOCOL, 0},
        {"later server-info 999 in a 666 demo",
         demo_file({block(level_start(666, "a")), block(level_start_999(0x82, "b"))}), DEMO_OK, 666},
        {"version 3504", demo_file({block(version(3504))}), DEMO_OK, 3504},
        {"server-info 3504", demo_file({block(level_start(3504, "e1m1"))}), DEMO_OK, 3504},
        {"server-info 3503", demo_file({block(level_start(3503, "e1m1"))}), DEMO_OK, 3503},
        {"server-info 3502", demo_file({block(level_start(3502, "e1m1"))}), DEMO_UNKNOWN_PROTOCOL, 0},
        {"version 250", demo_file({block(version(250))}), DEMO_UNKNOWN_PROTOCOL, 0},
        {"server-info 10000", demo_file({block(level_start(10000, "e1m1"))}), DEMO_UNKNOWN_PROTOCOL, 0},
        {"server-info 10002", demo_file({block(level_start(10002, "e1m1"))}), DEMO_UNKNOWN_PROTOCOL, 0},
        {"version 998", demo_file({block(version(998))}), DEMO_UNKNOWN_PROTOCOL, 0},
    };
    for (const protocol_case& c : cases) {
        SCOPED_TRACE(c.name);
        int status = -1;
        demo_ptr loaded = load_both_ways(c.file, &status);
        ASSERT_EQ(status, c.status) << demo_error(status);
        // On failure `loaded` holds no demo, so the protocol is read only after a success.
        if (status == DEMO_OK) {
            EXPECT_EQ(loaded->protocol, c.protocol);
        }
    }
}

TEST(DemoRead, FlagBitsBeforeTheVersionMessageFollowProtocol15) {
    // Flag byte 0x20 adds two bytes under 15 only: read before the version
    // message it adds two, after it none.
    const bytes flagged_15 = message(MSG_FLAGGED_6, bytes{0x20} + filler(11));
    // The same flag byte with 9 bytes after it, since 666 adds nothing for 0x20. If the rules
    // changed too early or too late, the reader would fall two bytes out of step.
    const bytes flagged_666 = message(MSG_FLAGGED_6, bytes{0x20} + filler(9));
    int status = -1;
    demo_ptr loaded = load_both_ways(demo_file({block(flagged_15 + version(666) + flagged_666)}), &status);
    ASSERT_EQ(status, DEMO_OK) << demo_error(status);
    const std::vector<demo_message*> messages = messages_of(*loaded->blocks);
    ASSERT_EQ(messages.size(), 3u);
    // The payload size includes the flag byte: 1 + 9 + 2 = 12 before the version message, and 1 +
    // 9 = 10 after it.
    EXPECT_EQ(messages[0]->size, 12u);
    EXPECT_EQ(messages[2]->size, 10u);
}

TEST(DemoRead, FlagsOfEachProtocol999ServerInfoSizeTheMessagesAfterIt) {
    // Code 10 holds three angles: 1 byte each until the first server-info,
    // then 2 (flags 0x82), then 4 (0x06) from the next server-info on, in
    // the same block and in later ones.
    const bytes file = demo_file({
        block(version(999) + message(MSG_CODE_10, filler(3))),
        block(message(MSG_CODE_10, filler(3)) + level_start_999(0x82, "a") + message(MSG_CODE_10, filler(6))),
        block(message(MSG_CODE_10, filler(6)) + level_start_999(0x06, "b") + message(MSG_CODE_10, filler(12))),
        block(message(MSG_CODE_10, filler(12))),
    });
    int status = -1;
    demo_ptr loaded = load_both_ways(file, &status);
    ASSERT_EQ(status, DEMO_OK) << demo_error(status);
    EXPECT_EQ(loaded->protocol, 999);
    std::vector<uint32_t> sizes;
    // Only the code 10 messages are gathered; the version and server-info messages between them
    // have sizes that say nothing about the angles.
    for (demo_block* block : blocks_of(loaded->blocks))
        for (demo_message* message : messages_of(*block))
            if (message->type == MSG_CODE_10) sizes.push_back(message->size);
    // Three angles take 3, 6 or 12 bytes at 1, 2 or 4 bytes each. Each server-info block has one
    // message before it and one after, so the pairs show that the width changes at the server-info
    // itself and not at the start of the block.
    EXPECT_EQ(sizes, (std::vector<uint32_t>{3, 3, 6, 6, 12, 12}));
    EXPECT_EQ(store(*loaded), file);
}

// A recording may change protocol between levels: each server-info's own
// number (and under 999 its flags word) decides for itself and for what
// follows it, up to the next server-info or version message.
struct switch_case {
    const char* name;
    // Whole blocks without a cd-track line; the test puts that line in front when it joins them
    // into a file.
    std::vector<bytes> blocks;
    int32_t protocol;                  // the demo's: its first
    std::vector<uint32_t> probe_sizes; // of every probe, in file order
};

// Two probes whose sizes tell the rules in force apart: code 6 with flag
// byte 0x3B (a coordinate base, bits 0x01 to 0x10 a byte each, and 0x20
// two bytes under 15 and 3503/3504 only) and code 10 (three angles).
struct probe_sizes {
    // Payload bytes of the code 6 probe, its flag byte included.
    uint32_t flagged;
    // Payload bytes of the code 10 probe: three angles at 1, 2 or 4 bytes each.
    uint32_t angles;
};
// Code 6 adds up as 1 flag byte, 9 base bytes (three 2-byte coordinates and 3 others), 4 for the
// one-byte bits 0x01, 0x02, 0x08 and 0x10, which are the ones set in 0x3B, and 2 for bit 0x20: 16.
constexpr probe_sizes UNDER_15 = {16, 3};
// As under 15 but without the 2 bytes of bit 0x20: 1 + 9 + 4 = 14.
constexpr probe_sizes UNDER_666 = {14, 3};
// Three 4-byte coordinates make the base 12 + 3 = 15, so the sound takes 1 + 15 + 4 = 20; bit 0x20
// adds nothing under 999.
constexpr probe_sizes UNDER_999_0x82 = {20, 6};  // 4-byte coordinates, 2-byte angles
// The sound has the same 14 bytes as under 666, so only the angles probe tells these two rule sets
// apart.
constexpr probe_sizes UNDER_999_0x06 = {14, 12};  // 2-byte coordinates, 4-byte angles
// Three 3-byte coordinates make the base 9 + 3 = 12, and 1 + 12 + 4 = 17.
constexpr probe_sizes UNDER_999_0x08 = {17, 3};  // 3-byte coordinates, 1-byte angles
// The 20 bytes of 4-byte coordinates plus the 2 that bit 0x20 adds under this protocol as it does
// under 15. The same sizes serve for 3503.
constexpr probe_sizes UNDER_3504 = {22, 6};  // a sound with 4-byte coordinates, 2-byte angles

// Builds both probes with exactly the bytes the given rules call for. The flag byte is part of
// `flagged`, hence one byte less of filler. Read under other rules, the probes would have
// different sizes and the reader would lose its place.
bytes probes(probe_sizes sizes) {
    return message(MSG_FLAGGED_6, bytes{0x3B} + filler(sizes.flagged - 1)) +
           message(MSG_CODE_10, filler(sizes.angles));
}

// Gives a server-info for any protocol. `flags` has an effect under 999 only, because the other
// protocols' server-info is built without a flags word.
bytes level_of(int32_t protocol, std::string_view name, uint32_t flags = 0) {
    return protocol == 999 ? level_start_999(flags, name) : level_start(static_cast<uint32_t>(protocol), name);
}

// Flattens the pairs into the order in which probes() writes them, the sound first and then the
// angles, so the result can be compared directly with sizes collected in file order.
std::vector<uint32_t> sizes_of(std::initializer_list<probe_sizes> each) {
    std::vector<uint32_t> sizes;
    for (probe_sizes probe : each) sizes.insert(sizes.end(), {probe.flagged, probe.angles});
    return sizes;
}

TEST(DemoRead, EachServerInfoOrVersionMessageSetsTheProtocolOfWhatFollows) {
    // `protocol` is the first one found, while the probes follow whichever message came last
    // before them. A 999 level with flags 0 has 2-byte coordinates and 1-byte angles and therefore
    // reuses UNDER_666. The same holds for version 999 after a 666 level, where no flags word has
    // been seen. After a 999 level with 0x82, a change to 666 and back to 999 finds 0x82 still in
    // force.
    const switch_case cases[] = {
        {"15, 666, 999, 15",
         {block(level_of(15, "a") + probes(UNDER_15)), block(probes(UNDER_15)),
          block(level_of(666, "b") + probes(UNDER_666)), block(probes(UNDER_666)),
          block(level_of(999, "c", 0x82) + probes(UNDER_999_0x82)), block(probes(UNDER_999_0x82)),
          block(level_of(15, "d") + probes(UNDER_15))},
         15,
         sizes_of({UNDER_15, UNDER_15, UNDER_666, UNDER_666, UNDER_999_0x82, UNDER_999_0x82, UNDER_15})},
        {"999, 666",
         {block(level_of(999, "a", 0x06) + probes(UNDER_999_0x06)), block(level_of(666, "b") + probes(UNDER_666))},
         999,
         sizes_of({UNDER_999_0x06, UNDER_666})},
        {"999, 15, 999",
         {block(level_of(999, "a", 0x82) + probes(UNDER_999_0x82)), block(level_of(15, "b") + probes(UNDER_15)),
          block(level_of(999, "c", 0x08) + probes(UNDER_999_0x08))},
         999,
         sizes_of({UNDER_999_0x82, UNDER_15, UNDER_999_0x08})},
        {"flags word of each 999 level",
         {block(level_of(999, "a", 0x82) + probes(UNDER_999_0x82)),
          block(level_of(999, "b", 0x06) + probes(UNDER_999_0x06)),
          block(level_of(999, "c", 0) + probes(UNDER_666))},
         999,
         sizes_of({UNDER_999_0x82, UNDER_999_0x06, UNDER_666})},
        {"two server-infos in one block",
         {block(level_of(666, "a") + probes(UNDER_666) + level_of(15, "b") + probes(UNDER_15))},
         666,
         sizes_of({UNDER_666, UNDER_15})},
        {"version message between levels",
         {block(level_of(15, "a") + probes(UNDER_15)), block(version(666) + probes(UNDER_666)),
          block(level_of(999, "b", 0x82) + probes(UNDER_999_0x82))},
         15,
         sizes_of({UNDER_15, UNDER_666, UNDER_999_0x82})},
        // A version message keeps the flags word of the last server-info.
        {"version 666 then 999 after a 999 level",
         {block(level_of(999, "a", 0x82) + version(666) + probes(UNDER_666) + version(999) + probes(UNDER_999_0x82))},
         999,
         sizes_of({UNDER_666, UNDER_999_0x82})},
        {"version 999 after a 666 level",
         {block(level_of(666, "a") + probes(UNDER_666)), block(version(999) + probes(UNDER_666))},
         666,
         sizes_of({UNDER_666, UNDER_666})},
        {"first protocol from a version message",
         {block(version(666) + probes(UNDER_666)), block(level_of(15, "a") + probes(UNDER_15))},
         666,
         sizes_of({UNDER_666, UNDER_15})},
        {"15, 3504, 666, 3503, 15",
         {block(level_of(15, "a") + probes(UNDER_15)), block(level_of(3504, "b") + probes(UNDER_3504)),
          block(probes(UNDER_3504)), block(level_of(666, "c") + probes(UNDER_666)),
          block(level_of(3503, "d") + probes(UNDER_3504)), block(level_of(15, "e") + probes(UNDER_15))},
         15,
         sizes_of({UNDER_15, UNDER_3504, UNDER_3504, UNDER_666, UNDER_3504, UNDER_15})},
        {"3504, 999, 3503",
         {block(level_of(3504, "a") + probes(UNDER_3504)), block(level_of(999, "b", 0x06) + probes(UNDER_999_0x06)),
          block(level_of(3503, "c") + probes(UNDER_3504))},
         3504,
         sizes_of({UNDER_3504, UNDER_999_0x06, UNDER_3504})},
        {"version 3504 after a 15 level",
         {block(level_of(15, "a") + probes(UNDER_15) + version(3504) + probes(UNDER_3504))},
         15,
         sizes_of({UNDER_15, UNDER_3504})},
        {"later version of an unknown number changes nothing",
         {block(level_of(666, "a") + version(16) + probes(UNDER_666))},
         666,
         sizes_of({UNDER_666})},
    };
    // Each case goes through one load, and the protocol, the probe sizes and the stored bytes are
    // all taken from that single result.
    for (const switch_case& c : cases) {
        SCOPED_TRACE(c.name);
        bytes file = cdtrack();
        for (const bytes& each : c.blocks) file = file + each;
        int status = -1;
        demo_ptr loaded = load_both_ways(file, &status);
        ASSERT_EQ(status, DEMO_OK) << demo_error(status);
        EXPECT_EQ(loaded->protocol, c.protocol);
        std::vector<uint32_t> sizes;
        // Only the two probe codes are collected; the messages that set the protocol would
        // otherwise put their own sizes between them.
        for (demo_block* block : blocks_of(loaded->blocks))
            for (demo_message* message : messages_of(*block))
                if (message->type == MSG_FLAGGED_6 || message->type == MSG_CODE_10) sizes.push_back(message->size);
        EXPECT_EQ(sizes, c.probe_sizes);
        // The store must keep every probe unchanged as well, although the rules differ from level
        // to level within one demo.
        EXPECT_EQ(store(*loaded), file);
    }
}

TEST(DemoRead, ServerInfoOfAnUnknownProtocolAnywhereIsRejected) {
    // Numbers beside or between the accepted ones, and 999 itself with bit 31 of its flags word
    // set, which counts as an unknown protocol too.
    const bytes unknown[] = {
        level_start(14, "b"), level_start(16, "b"), level_start(998, "b"), level_start(3502, "b"), level_start(250, "b"),
        level_start(10000, "b"),
        level_start(0, "b"),  level_start_999(0x80000000, "b"),
    };
    // Each accepted protocol comes first in turn, because the check of a later server-info must
    // not depend on what the demo started with.
    for (int32_t first : {15, 666, 999, 3503, 3504}) {
        for (const bytes& later : unknown) {
            // The protocol number starts at offset 1, after the code byte, so the trace can name
            // it without a separate field in the table.
            SCOPED_TRACE(std::to_string(first) + ", later server-info of " + std::to_string(le32_at(later, 1)));
            int status = -1;
            // The nop puts the refused server-info in the middle of a later block, so it is
            // neither the first message of the demo nor the first of its block.
            load_both_ways(demo_file({block(level_of(first, "a")), block(nop() + later)}), &status);
            EXPECT_EQ(status, DEMO_UNKNOWN_PROTOCOL);
        }
    }
}

// --- option lists ------------------------------------------------------------

void no_progress(int32_t) {}

// Checks which lists are refused and with which status, and that no outcome leaves a file open.
// The strings are kept in locals because the options store bare pointers from c_str(), which must
// stay valid during every call.
TEST(DemoReadOptions, ListsWithoutOneUsableFile) {
    temp_folder folder;
    const std::string present = (folder / "present.dem").string();
    const std::string missing = (folder / "missing.dem").string();
    // A demo that loads, so a row that names this path and still fails does so because of its
    // list.
    write_file(present, demo_file({block(nop())}));
    const std::string folder_path = folder.path().string();
    const void* progress = demo_progress_option(no_progress);

    struct list_case {
        const char* name;
        // Written without the closing entry, which the loop below adds.
        std::vector<demo_option> options;
        int status;
    };
    // DEMO_CANNOT_OPEN means that the list named no source, and a null stream counts as none. A
    // path that is null, missing or unreadable is a bad parameter instead, as are a second source
    // and a tag the reader does not know. A null progress entry is accepted, and the order of path
    // and progress makes no difference.
    const list_case cases[] = {
        {"missing file", {{DEMO_READ_PATH, missing.c_str()}}, DEMO_BAD_PARAMETERS},
        {"empty path", {{DEMO_READ_PATH, ""}}, DEMO_BAD_PARAMETERS},
        // Windows opens no folder as a file; POSIX systems open it and fail the first read.
        {"a folder's path", {{DEMO_READ_PATH, folder_path.c_str()}}, DEMO_BAD_PARAMETERS},
        {"null path", {{DEMO_READ_PATH, nullptr}}, DEMO_BAD_PARAMETERS},
        {"progress alone", {{DEMO_READ_PROGRESS, progress}}, DEMO_CANNOT_OPEN},
        {"empty list", {}, DEMO_CANNOT_OPEN},
        {"null stream", {{DEMO_READ_FILE, nullptr}}, DEMO_CANNOT_OPEN},
        {"two paths", {{DEMO_READ_PATH, present.c_str()}, {DEMO_READ_PATH, present.c_str()}}, DEMO_BAD_PARAMETERS},
        {"path then missing path", {{DEMO_READ_PATH, present.c_str()}, {DEMO_READ_PATH, missing.c_str()}},
         DEMO_BAD_PARAMETERS},
        {"writer's path tag", {{DEMO_WRITE_PATH, present.c_str()}}, DEMO_BAD_PARAMETERS},
        {"overwrite tag after the path", {{DEMO_READ_PATH, present.c_str()}, {DEMO_WRITE_OVERWRITE, nullptr}},
         DEMO_BAD_PARAMETERS},
        {"unknown tag 0", {{0, nullptr}, {DEMO_READ_PATH, present.c_str()}}, DEMO_BAD_PARAMETERS},
        {"path, null progress", {{DEMO_READ_PATH, present.c_str()}, {DEMO_READ_PROGRESS, nullptr}}, DEMO_OK},
        {"progress, then path", {{DEMO_READ_PROGRESS, progress}, {DEMO_READ_PATH, present.c_str()}}, DEMO_OK},
        // Entries after the end are never looked at.
        {"unknown tag after the end", {{DEMO_READ_PATH, present.c_str()}, {DEMO_OPTIONS_END, nullptr}, {0, nullptr}},
         DEMO_OK},
    };
    for (const list_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case is const, so the closing entry goes onto a copy. For the empty list that entry
        // is then the whole list.
        std::vector<demo_option> options = c.options;
        options.push_back({DEMO_OPTIONS_END, nullptr});
        // Counted before the call so that only this call's files matter. In the rows with two
        // paths, the file opened for the first entry has to be closed again when the second one is
        // refused.
        const int before = open_descriptors();
        EXPECT_EQ(read_with(options.data()), c.status);
        EXPECT_EQ(open_descriptors(), before) << "a file stayed open";
    }
    EXPECT_EQ(read_with(nullptr), DEMO_BAD_PARAMETERS);
}

TEST(DemoReadOptions, NullResultIsRejected) {
    temp_folder folder;
    const std::string present = (folder / "present.dem").string();
    write_file(present, demo_file({block(nop())}));
    const demo_option options[] = {{DEMO_READ_PATH, present.c_str()}, {DEMO_OPTIONS_END, nullptr}};
    const int before = open_descriptors();
    // The list itself is good, so the refusal can only come from the null result, and it must not
    // leave the file open either.
    EXPECT_EQ(demo_read(options, nullptr), DEMO_BAD_PARAMETERS);
    EXPECT_EQ(open_descriptors(), before);
}

TEST(DemoReadOptions, FileOpenedByNameIsClosedOnSuccessAndFailure) {
    temp_folder folder;
    const std::string good = (folder / "good.dem").string();
    const std::string bad = (folder / "bad.dem").string();
    write_file(good, demo_file({block(version(15)), block(print("x"))}));
    // Code 36 is rejected in the second block, so the failure comes after the file was opened and
    // a whole block was loaded.
    write_file(bad, demo_file({block(version(15)), block(message(36))}));
    for (const std::string& path : {good, bad}) {
        const demo_option options[] = {{DEMO_READ_PATH, path.c_str()}, {DEMO_OPTIONS_END, nullptr}};
        const int before = open_descriptors();
        // The demo outlives the descriptor check below, which shows that demo_read itself closes
        // the file and that this does not wait for the demo to be released.
        demo_ptr loaded;
        EXPECT_EQ(read_with(options, &loaded), path == good ? DEMO_OK : DEMO_CORRUPT);
        EXPECT_EQ(open_descriptors(), before);
    }
}

// --- a caller's stream -------------------------------------------------------

// A real file holding `content`, opened for reading.
file_ptr file_holding(const temp_folder& folder, const bytes& content) {
    // The name is fixed, so one folder serves one stream at a time. The test that calls this in a
    // loop has its stream destroyed at the end of each round, before the file is written again.
    const auto path = folder / "stream.dem";
    write_file(path, content);
    return file_ptr(std::fopen(path.string().c_str(), "rb"));
}

TEST(DemoReadStream, ReadsFromTheCurrentPositionAndLeavesTheStreamOpenAtItsEnd) {
    temp_folder folder;
    const bytes before = of("not a demo");
    const bytes file = demo_file({block(version(15)), block(print("x"))});
    file_ptr stream = file_holding(folder, before + file);
    // Skips the 10 bytes of "not a demo". Reading them as a cd-track line would fail, so success
    // means that the reader began at the stream's position.
    ASSERT_EQ(std::fseek(stream.get(), static_cast<long>(before.size()), SEEK_SET), 0);

    const demo_option options[] = {{DEMO_READ_FILE, stream.get()}, {DEMO_OPTIONS_END, nullptr}};
    demo_ptr loaded;
    ASSERT_EQ(read_with(options, &loaded), DEMO_OK);
    EXPECT_EQ(store(*loaded), file);
    // The position counts from the start of the file, so the bytes skipped at first are included.
    EXPECT_EQ(std::ftell(stream.get()), static_cast<long>(before.size() + file.size()));
    // Still open: it can be rewound and read.
    std::rewind(stream.get());
    // The first byte of "not a demo", reached after the rewind; a stream closed by the reader
    // could not deliver it.
    EXPECT_EQ(std::fgetc(stream.get()), 'n');
}

TEST(DemoReadStream, FailureLeavesTheStreamJustPastTheBytesRead) {
    temp_folder folder;
    // No protocol yet: each case brings its own version message.
    const bytes good = demo_file({block(nop())});
    struct stop_case {
        const char* name;
        bytes stop;   // read up to its end
        bytes after;  // left unread
        int status;
    };
    // `stop` ends at the byte that decides the failure. For the rejected code this is the 17th,
    // after a 16-byte header. In the flag word, bit 15 brings the third byte, bit 23 in it brings
    // the fourth, and that one holds bit 31; the declared length of 20 leaves room, so no overrun
    // is involved. A length of 65537 is refused right after its 4 bytes, before the angles.
    const stop_case cases[] = {
        // A rejected code is the last byte consumed.
        {"rejected code", le32(10) + le32(0) + le32(0) + le32(0) + bytes{35}, of("rest"), DEMO_CORRUPT},
        // The flag word is read, then bit 31 rejects it.
        {"flag word bit 31", block_with_length(20, version(666) + bytes{MSG_FLAG_WORD, 0xFF, 0xFF, 0x80, 0x80}),
         of("rest"), DEMO_CORRUPT},
        // The whole message is read, then its number is refused.
        {"unknown protocol", le32(5) + le32(0) + le32(0) + le32(0) + version(16), of("rest"), DEMO_UNKNOWN_PROTOCOL},
        {"length above 65536", le32(65537), of("rest"), DEMO_CORRUPT},
    };
    for (const stop_case& c : cases) {
        SCOPED_TRACE(c.name);
        file_ptr stream = file_holding(folder, good + c.stop + c.after);
        const demo_option options[] = {{DEMO_READ_FILE, stream.get()}, {DEMO_OPTIONS_END, nullptr}};
        EXPECT_EQ(read_with(options), c.status);
        // However far the reader has looked ahead, the caller's stream must stand right behind the
        // last byte that was consumed.
        EXPECT_EQ(std::ftell(stream.get()), static_cast<long>(good.size() + c.stop.size()));
        // Reading on gives the first byte of `after`, so the caller could carry on from there.
        EXPECT_EQ(std::fgetc(stream.get()), c.after[0]);
    }
}

TEST(DemoReadStream, SecondFileEntryLeavesTheCallersStreamOpen) {
    temp_folder folder;
    const std::string path = (folder / "other.dem").string();
    write_file(path, demo_file({}));
    file_ptr stream = file_holding(folder, demo_file({block(nop())}));
    // Taken with the caller's stream already open, so a lower count would mean that it was closed
    // and a higher one that the second file was left open.
    const int before = open_descriptors();
    // The second entry is once a path that would open and once the same stream again; both count
    // as a second source.
    for (const demo_option second : {demo_option{DEMO_READ_PATH, path.c_str()}, demo_option{DEMO_READ_FILE, stream.get()}}) {
        const demo_option options[] = {{DEMO_READ_FILE, stream.get()}, second, {DEMO_OPTIONS_END, nullptr}};
        EXPECT_EQ(read_with(options), DEMO_BAD_PARAMETERS);
    }
    EXPECT_EQ(open_descriptors(), before);
    // Untouched: the whole demo is still there to be read.
    EXPECT_EQ(std::ftell(stream.get()), 0);
    // The same stream is then used alone, which works only if the refused calls neither closed it
    // nor read from it.
    const demo_option options[] = {{DEMO_READ_FILE, stream.get()}, {DEMO_OPTIONS_END, nullptr}};
    EXPECT_EQ(read_with(options), DEMO_OK);
}

// --- a stream that cannot be read ------------------------------------------

#ifndef _WIN32

// Serves `content` and then, once `readable` bytes have been served, fails
// every further read with an I/O error instead of reaching the end.
struct failing_source {
    // Borrowed, so the bytes must outlive the stream that reads through this record.
    const bytes* content;
    // Up to the size of the content, reads end in an error. One more than the size lets the reader
    // come to a true end of file first.
    size_t readable;
    size_t position = 0;
};

// Read callback for fopencookie, where -1 with errno set means an error and 0 means the end of the
// file. The whole test rests on this difference.
ssize_t read_until_failure(void* cookie, char* buffer, size_t size) {
    auto& source = *static_cast<failing_source*>(cookie);
    if (source.position >= source.readable) {
        errno = EIO;
        return -1;
    }
    // The smallest of what is asked for, what may still be served and what is left. Neither
    // subtraction can wrap, because the position is below `readable` here and grows only by what
    // was copied. When the content is used up but `readable` is not, the count is 0 and the stream
    // reports its end.
    const size_t count = std::min({size, source.readable - source.position, source.content->size() - source.position});
    std::copy_n(source.content->begin() + static_cast<long>(source.position), count, buffer);
    source.position += count;
    return static_cast<ssize_t>(count);
}

// With `left_out`, read up to the last whole block.
int load_failing_after(const bytes& content, size_t readable, uint32_t* left_out = nullptr) {
    // Declared before the stream and so destroyed after it; the stream keeps a pointer to this
    // local record.
    failing_source source{&content, readable};
    // The entries are read, write, seek and close. Without a seek function the stream cannot be
    // repositioned, so the reader has to manage by reading forward.
    const cookie_io_functions_t functions{read_until_failure, nullptr, nullptr, nullptr};
    file_ptr stream(fopencookie(&source, "rb", functions));
    EXPECT_TRUE(stream);
    // Without this, a null stream would give DEMO_CANNOT_OPEN, which looks like an answer from the
    // reader; -1 cannot be taken for one.
    if (!stream) return -1;
    const demo_option options[] = {
        {DEMO_READ_FILE, stream.get()}, {DEMO_READ_TO_LAST_WHOLE_BLOCK, left_out}, {DEMO_OPTIONS_END, nullptr}};
    return read_with(options);
}
#endif

TEST(DemoReadStream, ReadFailureAnywhereIsAnUnexpectedEndNeverTheEndOfTheDemo) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a stream whose reads fail on demand (fopencookie), which Windows lacks";
#else
    const bytes blocks[] = {block(version(15) + print("first")), block(nop() + message(MSG_CODE_3, filler(5))),
                            block(print(std::string(40, 'x')) + nop())};
    const bytes file = demo_file({blocks[0], blocks[1], blocks[2]});
    // The offsets at which a demo could properly end: after the cd-track line and after each
    // block.
    std::vector<size_t> boundaries = {cdtrack().size()};
    for (const bytes& each : blocks) boundaries.push_back(boundaries.back() + each.size());
    // Ties the list to the file, since the loop below relies on these offsets only to word its
    // trace.
    ASSERT_EQ(boundaries.back(), file.size());

    // Every failure point: between blocks the reader meets it where it looks
    // ahead for another block, inside one where it reads the header or a
    // message; after the last byte it stands where the end would be.
    for (size_t readable = 0; readable <= file.size(); ++readable) {
        // Used for the trace alone; the expected status is the same at every point.
        const bool between_blocks = std::find(boundaries.begin(), boundaries.end(), readable) != boundaries.end();
        SCOPED_TRACE((between_blocks ? "between blocks, reads fail after byte " : "inside, reads fail after byte ") +
                     std::to_string(readable));
        EXPECT_EQ(load_failing_after(file, readable), DEMO_UNEXPECTED_END);
        // Nor is it a tear to read up to.
        uint32_t left_out = 0;
        // With the option on, a tear would give DEMO_OK and a count of the bytes left out. A read
        // error must not be treated as one, or a faulty disk would pass for a short recording.
        EXPECT_EQ(load_failing_after(file, readable, &left_out), DEMO_UNEXPECTED_END);
    }
    // Only a true end of the file ends the demo.
    EXPECT_EQ(load_failing_after(file, file.size() + 1), DEMO_OK);
#endif
}

// --- progress ----------------------------------------------------------------

std::vector<int32_t> progress_calls;
// The progress callback receives an offset and no context, so its calls can only be recorded in
// globals. Each test that looks at a record clears it before loading.
std::vector<int32_t> other_progress_calls;
void record_progress(int32_t offset) { progress_calls.push_back(offset); }
void record_other_progress(int32_t offset) { other_progress_calls.push_back(offset); }

// A file of `count` nop blocks, 17 bytes each after the 2-byte cd-track line.
bytes nop_blocks(size_t count) {
    // Each block is 4 bytes of length, 12 of angles and the nop, which gives the 17 used here and
    // in offset_after_block.
    bytes file = cdtrack();
    file.reserve(file.size() + count * 17);
    const bytes one = block(nop());
    for (size_t i = 0; i < count; ++i) file.insert(file.end(), one.begin(), one.end());
    return file;
}

// The file offset just past the given number of blocks from nop_blocks: 2 + 17 * 2162 = 36756
// after 2162 of them. Callers must keep the product within int32_t.
int32_t offset_after_block(int32_t blocks) { return 2 + 17 * blocks; }

TEST(DemoReadProgress, CalledAfterEvery2162ndBlockWithTheOffsetPastIt) {
    struct progress_case {
        size_t blocks;
        std::vector<int32_t> calls;
    };
    // The counts sit on both sides of a multiple of 2162: 2161 blocks give no call, 4323 are one
    // short of the second, and 5000 give two calls and no extra one at the end.
    const progress_case cases[] = {
        {0, {}},
        {2161, {}},
        {2162, {offset_after_block(2162)}},
        {4323, {offset_after_block(2162)}},
        {5000, {offset_after_block(2162), offset_after_block(4324)}},
    };
    temp_folder folder;
    for (const progress_case& c : cases) {
        SCOPED_TRACE(c.blocks);
        const std::string path = (folder / "blocks.dem").string();
        write_file(path, nop_blocks(c.blocks));
        // Earlier rounds and tests append to the same global, and their offsets would otherwise be
        // compared too.
        progress_calls.clear();
        const demo_option options[] = {{DEMO_READ_PATH, path.c_str()},
                                       {DEMO_READ_PROGRESS, demo_progress_option(record_progress)},
                                       {DEMO_OPTIONS_END, nullptr}};
        demo_ptr loaded;
        ASSERT_EQ(read_with(options, &loaded), DEMO_OK);
        EXPECT_EQ(blocks_of(loaded->blocks).size(), c.blocks);
        EXPECT_EQ(progress_calls, c.calls);
    }
}

TEST(DemoReadProgress, OffsetsCountWhatWasTakenFromAFileLargerThanTheReadersWindow) {
    // 4324 blocks of 1016 bytes: the file is read in several runs, and every
    // offset is the file's own, for a file by name as for a stream.
    const bytes one = nop_block(1000);
    bytes file = cdtrack();
    for (int i = 0; i < 4324; ++i) file.insert(file.end(), one.begin(), one.end());
    // With 16 bytes of header and 1000 nops a block takes 1016 bytes, so the offsets are 2196594
    // and 4393186. Both lie past 2 MiB, so an offset counted from the start of a read buffer
    // instead of the file would be too small.
    const std::vector<int32_t> expected{2 + 1016 * 2162, 2 + 1016 * 4324};
    temp_folder folder;
    const std::string path = (folder / "large.dem").string();
    write_file(path, file);
    file_ptr stream = memory_stream(file);
    // Each source is read once, so the stream needs no rewinding between the rounds.
    for (const demo_option source : {demo_option{DEMO_READ_PATH, path.c_str()}, demo_option{DEMO_READ_FILE, stream.get()}}) {
        SCOPED_TRACE(source.tag);
        progress_calls.clear();
        const demo_option options[] = {
            source, {DEMO_READ_PROGRESS, demo_progress_option(record_progress)}, {DEMO_OPTIONS_END, nullptr}};
        demo_ptr loaded;
        ASSERT_EQ(read_with(options, &loaded), DEMO_OK);
        EXPECT_EQ(blocks_of(loaded->blocks).size(), 4324u);
        EXPECT_EQ(progress_calls, expected);
    }
}

TEST(DemoReadProgress, LaterProgressEntryReplacesAnEarlierOne) {
    // The fewest blocks that lead to a progress call, so a callback still in force is called
    // exactly once.
    const bytes file = nop_blocks(2162);
    // With a null last entry nothing may be called at all: the null replaces the earlier callback
    // instead of being skipped.
    for (bool last_is_null : {false, true}) {
        SCOPED_TRACE(last_is_null);
        progress_calls.clear();
        other_progress_calls.clear();
        file_ptr stream = memory_stream(file);
        const demo_option options[] = {
            {DEMO_READ_PROGRESS, demo_progress_option(record_progress)},
            {DEMO_READ_FILE, stream.get()},
            {DEMO_READ_PROGRESS, last_is_null ? nullptr : demo_progress_option(record_other_progress)},
            {DEMO_OPTIONS_END, nullptr}};
        EXPECT_EQ(read_with(options), DEMO_OK);
        EXPECT_TRUE(progress_calls.empty());
        EXPECT_EQ(other_progress_calls, last_is_null ? std::vector<int32_t>{} : std::vector<int32_t>{offset_after_block(2162)});
    }
}

#ifndef _WIN32
// A stream that stands `base` bytes into a file whose bytes from there on
// are `content`, without the bytes before it: its reads serve `content`, its
// seeks move a position that counts from the file's start.
struct far_source {
    // Borrowed, like the record itself: both must outlive the stream.
    const bytes* content;
    off64_t base;
    // Counts from the start of the imagined file, not of `content`, and starts at `base`, where
    // the demo begins.
    off64_t position;
};

// Turns the file position into an index by taking off `base`, so the position must not lie before
// it. The inner min keeps the subtraction from wrapping when a seek went past the end; the count
// is then 0, which reports the end of the file.
ssize_t read_far(void* cookie, char* buffer, size_t size) {
    auto& source = *static_cast<far_source*>(cookie);
    const auto at = static_cast<size_t>(source.position - source.base);
    const size_t count = std::min(size, source.content->size() - std::min(at, source.content->size()));
    std::copy_n(source.content->begin() + static_cast<long>(at), count, buffer);
    source.position += static_cast<off64_t>(count);
    return static_cast<ssize_t>(count);
}

// Seek callback for fopencookie: it must write the new position back through `offset` and return 0
// for success. A seek by 0 from the current position is how the position is asked for, and it
// gives the large value this test needs.
int seek_far(void* cookie, off64_t* offset, int whence) {
    auto& source = *static_cast<far_source*>(cookie);
    if (whence == SEEK_SET) source.position = *offset;
    if (whence == SEEK_CUR) source.position += *offset;
    if (whence == SEEK_END) source.position = source.base + static_cast<off64_t>(source.content->size()) + *offset;
    *offset = source.position;
    return 0;
}
#endif

TEST(DemoReadProgress, OffsetsPastTheLargestInt32AreGivenAsIt) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a stream far into a file without the bytes before it (fopencookie), which Windows lacks";
#else
    // Kept in 64 bits, so that the sums with offsets and bases below do not overflow.
    constexpr int64_t LARGEST = INT32_MAX;
    struct far_case {
        const char* what;
        int64_t base;  // where the demo starts in its file
        std::vector<int32_t> calls;
    };
    // In the first row the base is INT32_MAX - 73510, so the calls come at INT32_MAX - 36754 and
    // at exactly INT32_MAX, which needs no capping. In the second row the first offset lands on
    // the limit and the second is capped to it. In the last row an offset cut to its low 32 bits
    // would be 36760, which looks plausible and is wrong.
    const far_case cases[] = {
        {"the last offset at the largest", LARGEST - offset_after_block(4324),
         {INT32_MAX - 17 * 2162, INT32_MAX}},
        {"the first offset at the largest", LARGEST - offset_after_block(2162), {INT32_MAX, INT32_MAX}},
        {"past 2 GiB", int64_t{1} << 31, {INT32_MAX, INT32_MAX}},
        {"past 4 GiB, where the low bits alone would be small", (int64_t{1} << 32) + 4, {INT32_MAX, INT32_MAX}},
    };
    const bytes file = nop_blocks(4324);
    for (const far_case& c : cases) {
        SCOPED_TRACE(c.what);
        // The position starts at the base, as if the caller had already moved the stream to the
        // demo.
        far_source source{&file, c.base, c.base};
        const cookie_io_functions_t functions{read_far, nullptr, seek_far, nullptr};
        file_ptr stream(fopencookie(&source, "rb", functions));
        ASSERT_TRUE(stream);
        progress_calls.clear();
        const demo_option options[] = {{DEMO_READ_FILE, stream.get()},
                                       {DEMO_READ_PROGRESS, demo_progress_option(record_progress)},
                                       {DEMO_OPTIONS_END, nullptr}};
        demo_ptr loaded;
        ASSERT_EQ(read_with(options, &loaded), DEMO_OK);
        EXPECT_EQ(blocks_of(loaded->blocks).size(), 4324u);
        EXPECT_EQ(progress_calls, c.calls);
    }
#endif
}

// --- blocks handed over as they are read -----------------------------------

// Collects the blocks demo_read hands over; at its end it releases them as
// one list, in the order they came.
class block_collector {
public:
    // Releases whatever is still held, so a test that stops early at an ASSERT does not leak its
    // blocks.
    ~block_collector() { release(); }

    // The option points into this object, so the collector must outlive the demo_read call that
    // uses it.
    const demo_option option() const { return {DEMO_READ_BLOCKS, &receiver_}; }
    const std::vector<demo_block*>& blocks() const { return blocks_; }

    // The blocks joined into a demo of `like`'s protocol and cd-track, to
    // compare with a whole load.
    bytes stored(const demo& like) {
        // A demo on the stack that only borrows the blocks: nothing here frees them, and the
        // collector still owns them afterwards. Of `like` only the protocol and cd-track are used.
        demo joined{like.protocol, like.cdtrack, link()};
        const bytes content = store(joined);
        return content;
    }

    void release() {
        // The blocks are linked first because demo_free_data walks a list. It releases the blocks
        // and not the record, which is a local here.
        demo joined{0, 0, link()};
        demo_free_data(&joined);
        // Forgetting the pointers makes a second release harmless: link() then returns null and
        // there is nothing to free, as when the destructor runs after an explicit call.
        blocks_.clear();
    }

private:
    // Static because the receiver takes a plain function pointer; the object comes back through
    // `context`. From this call on the block belongs to the collector. It has to arrive unlinked,
    // since the reader goes on without it.
    static void take(demo_block* block, int32_t, void* context) {
        EXPECT_EQ(block->next, nullptr);
        EXPECT_EQ(block->prev, nullptr);
        static_cast<block_collector*>(context)->blocks_.push_back(block);
    }

    // Joins the collected blocks into a doubly linked list and returns its head, or null if there
    // are none. Every link is written anew, so it can be called repeatedly and after further
    // blocks have come.
    demo_block* link() {
        for (size_t i = 0; i < blocks_.size(); ++i) {
            blocks_[i]->prev = i > 0 ? blocks_[i - 1] : nullptr;
            blocks_[i]->next = i + 1 < blocks_.size() ? blocks_[i + 1] : nullptr;
        }
        return blocks_.empty() ? nullptr : blocks_.front();
    }

    // The context is this object's own address, so a copy of a collector would still deliver its
    // blocks to the first one.
    demo_block_receiver receiver_{take, this};
    std::vector<demo_block*> blocks_;
};

TEST(DemoReadBlocks, EachBlockIsHandedOverInFileOrderAndTheDemoKeepsNone) {
    // Past the reader's window (2 MiB), so that blocks come from several runs.
    bytes file = cdtrack("-7") + block(version(666) + print("first"), {1, 2, 3});
    bytes frame;
    // Each print takes 2002 bytes with its code and closing zero. Twenty of them and a nop make
    // 40041, which stays under the 65536 a block may hold. The letter changes from print to print,
    // so swapped messages would show.
    for (int i = 0; i < 20; ++i) frame = frame + print(std::string(2000, static_cast<char>('a' + i)));
    const bytes frame_block = block(frame + nop(), {4, 5, 6});
    // 120 blocks of 40057 bytes come to about 4.8 million bytes, more than two windows, so some
    // blocks lie across the edge between two runs.
    for (int i = 0; i < 120; ++i) file.insert(file.end(), frame_block.begin(), frame_block.end());
    file = file + block(message(MSG_CODE_2));
    temp_folder folder;
    const std::string path = (folder / "blocks.dem").string();
    write_file(path, file);
    file_ptr stream = memory_stream(file);
    for (const demo_option source : {demo_option{DEMO_READ_PATH, path.c_str()}, demo_option{DEMO_READ_FILE, stream.get()}}) {
        SCOPED_TRACE(source.tag);
        const long long before = demo_count_allocations();
        block_collector collector;
        const demo_option options[] = {source, collector.option(), {DEMO_OPTIONS_END, nullptr}};
        demo_ptr loaded;
        ASSERT_EQ(read_with(options, &loaded), DEMO_OK);
        // With a receiver the demo carries only the protocol and the cd-track; the blocks belong
        // to the collector, and keeping them here too would release them twice.
        EXPECT_EQ(loaded->blocks, nullptr);
        EXPECT_EQ(loaded->protocol, 666);
        EXPECT_EQ(loaded->cdtrack, -7);
        // The opening block, the 120 frames and the closing one.
        EXPECT_EQ(collector.blocks().size(), 122u);
        EXPECT_EQ(collector.stored(*loaded), file);
        collector.release();
        // Compared while `loaded` is still alive, so the expected count leaves no room for blocks
        // or messages that the reader held back.
        EXPECT_EQ(demo_count_allocations(), before);
    }
}

// Works on its own copy, so the caller's bytes stay whole. `count` must not exceed the size, or
// the subtraction wraps.
bytes without_last(bytes content, size_t count) {
    content.resize(content.size() - count);
    return content;
}

TEST(DemoReadBlocks, AFailureLaterKeepsTheBlocksHandedOverAndReleasesTheRest) {
    const bytes good = cdtrack() + block(version(15) + print("a")) + block(nop());
    struct failure_case {
        const char* what;
        bytes rest;
        int status;
    };
    // Each failure comes after the two good blocks. In the first, a print has been read before
    // code 36 is rejected, so a half-built block has to be released; in the last, two bytes are
    // not even a whole length word.
    const failure_case cases[] = {
        {"a corrupt block", block(print("b") + message(36)), DEMO_CORRUPT},
        {"a block cut short", without_last(block(print("cut short")), 3), DEMO_UNEXPECTED_END},
        {"stray bytes", bytes{1, 2}, DEMO_UNEXPECTED_END},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.what);
        const long long before = demo_count_allocations();
        const bytes file = good + c.rest;
        file_ptr stream = memory_stream(file);
        block_collector collector;
        const demo_option options[] = {{DEMO_READ_FILE, stream.get()}, collector.option(), {DEMO_OPTIONS_END, nullptr}};
        EXPECT_EQ(read_with(options), c.status);
        // Blocks already handed over are not taken back when the load fails, and the block that
        // failed is not handed over.
        ASSERT_EQ(collector.blocks().size(), 2u) << "the blocks before the failure, and only they";
        // A failed load gives no demo to take the protocol and cd-track from, so they are supplied
        // by hand to match `good`.
        EXPECT_EQ(collector.stored(demo{15, 0, nullptr}), good);
        collector.release();
        // The collector has released its two blocks, so anything still counted would be a part of
        // the failed block.
        EXPECT_EQ(demo_count_allocations(), before);
    }
}

TEST(DemoReadBlocks, ReceiverMayReleaseEachBlockAtOnceAndProgressStillCounts) {
    // 5000 blocks, each released as it comes: the library's memory never
    // holds more than one of them.
    struct releasing {
        // The highest count seen on any hand-over, measured against `baseline`, which is taken
        // before the load.
        long long most_alive = 0;
        long long baseline = 0;
        size_t taken = 0;
    } state;
    state.baseline = demo_count_allocations();
    // The lambda captures nothing, as it must to become a plain function pointer, and reaches its
    // state through `context`. It measures before it releases, while the new block is still alive.
    // The block arrives unlinked, so wrapping it in a demo of its own frees that block and no
    // other.
    const demo_block_receiver receiver{[](demo_block* block, int32_t, void* context) {
                                           auto& self = *static_cast<releasing*>(context);
                                           self.most_alive = std::max(self.most_alive, demo_count_allocations() - self.baseline);
                                           ++self.taken;
                                           demo single{0, 0, block};
                                           demo_free_data(&single);
                                       },
                                       &state};
    bytes file = cdtrack();
    for (int i = 0; i < 5000; ++i) file = file + block(print("frame") + nop());
    file_ptr stream = memory_stream(file);
    progress_calls.clear();
    const demo_option options[] = {{DEMO_READ_FILE, stream.get()},
                                   {DEMO_READ_BLOCKS, &receiver},
                                   {DEMO_READ_PROGRESS, demo_progress_option(record_progress)},
                                   {DEMO_OPTIONS_END, nullptr}};
    EXPECT_EQ(read_with(options), DEMO_OK);
    EXPECT_EQ(state.taken, 5000u);
    // The limit is the same for 5000 blocks as for one. A higher number would mean that the reader
    // had begun another block or kept an earlier one.
    EXPECT_EQ(state.most_alive, 4) << "a block, its two messages and the print's payload";
    // 16 bytes of header, 7 for the print with its code and closing zero, and 1 for the nop, which
    // makes 24. The calls are then due at 51890 and 103778, even though the blocks they count have
    // long been released.
    const int32_t block_bytes = static_cast<int32_t>(block(print("frame") + nop()).size());
    EXPECT_EQ(progress_calls, (std::vector<int32_t>{2 + block_bytes * 2162, 2 + block_bytes * 4324}));
    EXPECT_EQ(demo_count_allocations(), state.baseline);
}

TEST(DemoReadBlocks, NoReceiverOrOneWithoutACallLoadsTheWholeDemo) {
    const bytes file = demo_file({block(version(15)), block(print("x"))});
    const demo_block_receiver without_call{nullptr, nullptr};
    // Both a null option value and a receiver whose function is null mean that no receiver is set,
    // so the blocks stay in the demo.
    for (const void* value : {static_cast<const void*>(nullptr), static_cast<const void*>(&without_call)}) {
        file_ptr stream = memory_stream(file);
        const demo_option options[] = {{DEMO_READ_FILE, stream.get()}, {DEMO_READ_BLOCKS, value}, {DEMO_OPTIONS_END, nullptr}};
        demo_ptr loaded;
        ASSERT_EQ(read_with(options, &loaded), DEMO_OK);
        EXPECT_EQ(store(*loaded), file);
    }
}

// --- up to the last whole block ---------------------------------------------

constexpr uint32_t UNTOUCHED_COUNT = 0xDEADBEEF;

struct read_to_the_tear {
    int status = -1;
    // Keeps this value unless demo_read writes a count, so a failed load can be checked for having
    // left it alone.
    uint32_t left_out = UNTOUCHED_COUNT;
    demo_ptr loaded;
};

// Loads `content` with DEMO_READ_TO_LAST_WHOLE_BLOCK from a stream and from a
// file by name; the stream's result is returned, and any difference between
// the two is a test failure.
read_to_the_tear read_to_last_whole_block(const bytes& content) {
    // Static, so one folder serves all calls; the tests come here once for each cut of a file, and
    // making a folder each time would be wasted work. The file in it is removed after every load.
    static const temp_folder folder;
    const std::string path = (folder / "torn.dem").string();
    write_file(path, content);
    file_ptr stream = memory_stream(content);
    const demo_option sources[] = {{DEMO_READ_FILE, stream.get()}, {DEMO_READ_PATH, path.c_str()}};
    read_to_the_tear results[2];
    // Both loads use the same content with results of their own, so the count written by one
    // cannot hide a missing write by the other.
    for (int i = 0; i < 2; ++i) {
        const demo_option options[] = {
            sources[i], {DEMO_READ_TO_LAST_WHOLE_BLOCK, &results[i].left_out}, {DEMO_OPTIONS_END, nullptr}};
        results[i].status = read_with(options, &results[i].loaded);
    }
    std::filesystem::remove(path);
    EXPECT_EQ(results[1].status, results[0].status) << "a file by name reads otherwise than a stream";
    EXPECT_EQ(results[1].left_out, results[0].left_out);
    // After a failure there is no demo on at least one side; the status comparison above has then
    // already covered the case.
    if (results[0].loaded && results[1].loaded) {
        EXPECT_EQ(results[1].loaded->protocol, results[0].loaded->protocol);
        EXPECT_EQ(store(*results[1].loaded), store(*results[0].loaded));
    }
    // Leaving out the torn bytes does not mean leaving them in the stream: after a success the
    // stream stands at its true end.
    if (results[0].status == DEMO_OK) {
        EXPECT_EQ(std::fgetc(stream.get()), EOF) << "the torn bytes are read too";
    }
    // An array element is not moved by a plain return, and the result holds an owning pointer, so
    // the move is spelled out.
    return std::move(results[0]);
}

TEST(DemoReadToLastWholeBlock, TornAnywhereAfterAWholeBlockLoadsTheWholeBlocksAndCountsTheRest) {
    // The protocol comes only in the last block: torn, it does not stand.
    const bytes blocks[] = {block(print("head")), block(nop() + message(MSG_CODE_3, filler(5)), {1, 2, 3}),
                            block(version(15) + print(std::string(40, 'x')) + nop())};
    const bytes file = cdtrack("-3") + blocks[0] + blocks[1] + blocks[2];
    // The offsets at which the file may be cut without a tear, starting with the end of the
    // cd-track line.
    std::vector<size_t> boundaries = {cdtrack("-3").size()};
    for (const bytes& each : blocks) boundaries.push_back(boundaries.back() + each.size());

    // Every length from the empty file to the whole one, so each byte of each header and message
    // is once the first one missing.
    for (size_t cut = 0; cut <= file.size(); ++cut) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
        const bytes torn(file.begin(), file.begin() + static_cast<long>(cut));
        const read_to_the_tear result = read_to_last_whole_block(torn);
        // A cut exactly at boundaries[0] is not included: the line is then complete and the demo
        // properly has no blocks. Anything torn before the end of the first block is refused,
        // since no whole block exists to read up to.
        if (cut < boundaries[0] || (cut > boundaries[0] && cut < boundaries[1])) {
            // In the cd-track line or the first block: nothing whole to keep.
            EXPECT_EQ(result.status, DEMO_UNEXPECTED_END);
            EXPECT_EQ(result.left_out, UNTOUCHED_COUNT);
            continue;
        }
        ASSERT_EQ(result.status, DEMO_OK);
        // The last boundary at or before the cut. The first one lies at 3 and the next at 25, so a
        // cut after 30 bytes gives 25 and 5 bytes left out. Taking one off is valid because the
        // cuts below boundaries[0] were dealt with above.
        const size_t last_whole = *(std::upper_bound(boundaries.begin(), boundaries.end(), cut) - 1);
        EXPECT_EQ(result.left_out, cut - last_whole);
        const bytes kept(file.begin(), file.begin() + static_cast<long>(last_whole));
        EXPECT_EQ(store(*result.loaded), kept);
        EXPECT_EQ(result.loaded->cdtrack, -3);
        // The version message may have been read in full before the tear, but it goes with its
        // block: the protocol stands only if the last block is whole.
        EXPECT_EQ(result.loaded->protocol, cut == file.size() ? 15 : 0);
        // Without the option, a tear is the unexpected end it always was.
        EXPECT_EQ(load_status(torn), cut == last_whole ? DEMO_OK : DEMO_UNEXPECTED_END);
    }
}

TEST(DemoReadToLastWholeBlock, OnlyATrueEndInsideABlockIsATear) {
    const bytes whole = demo_file({block(version(15))});
    // Promises 20 message bytes, more than any case below supplies after it, so the file cannot
    // hold the declared length.
    const bytes header = le32(20) + le32(0) + le32(0) + le32(0);
    struct tear_case {
        const char* what;
        bytes file;
        // The option makes a difference only where this and `status_without` are not the same.
        int status;               // with the option
        uint32_t left_out;        // on DEMO_OK
        int status_without;       // without it
    };
    // Complete up to its last two bytes, which are cut off below. The version message with 14 is
    // still whole and is refused before the reader reaches the tear.
    const bytes unknown_torn = block(version(14) + print("xy"));
    // Whether the file holds the declared length decides between a tear and damage. A length of 3
    // with two nops present is a tear of 16 + 2 = 18 bytes. A length of 2 with 4 bytes present is
    // not: the block is all there, its second message merely runs past it, so with the option on
    // it is corrupt, although a plain load reports an unexpected end.
    const tear_case cases[] = {
        {"stray bytes after a whole block", whole + bytes{1, 2}, DEMO_OK, 2, DEMO_UNEXPECTED_END},
        {"a header whose length the file does not hold", whole + header, DEMO_OK, 16, DEMO_UNEXPECTED_END},
        {"messages short of a length the file does not hold", whole + block_with_length(3, nop() + nop()), DEMO_OK,
         18, DEMO_UNEXPECTED_END},
        {"a whole block, nothing torn", whole + block(nop()), DEMO_OK, 0, DEMO_OK},
        {"no block at all", cdtrack(), DEMO_OK, 0, DEMO_OK},
        {"stray bytes and no whole block", cdtrack() + bytes{1, 2}, DEMO_UNEXPECTED_END, 0, DEMO_UNEXPECTED_END},
        {"torn in the cd-track line", of("12"), DEMO_UNEXPECTED_END, 0, DEMO_UNEXPECTED_END},
        // Damaged, however near the end.
        {"a rejected code before the tear", whole + header + message(35), DEMO_CORRUPT, 0, DEMO_CORRUPT},
        {"a length above 65536", whole + le32(65537) + le32(0), DEMO_CORRUPT, 0, DEMO_CORRUPT},
        {"messages that run past a length the file holds into the end",
         whole + block_with_length(2, nop() + message(MSG_CODE_3, filler(2))), DEMO_CORRUPT, 0, DEMO_UNEXPECTED_END},
        {"a first block whose messages run past its length into the end",
         cdtrack() + block_with_length(2, nop() + message(MSG_CODE_3, filler(2))), DEMO_CORRUPT, 0,
         DEMO_UNEXPECTED_END},
        {"an unknown protocol before the tear", demo_file({block(print("a"))}) + without_last(unknown_torn, 2),
         DEMO_UNKNOWN_PROTOCOL, 0, DEMO_UNKNOWN_PROTOCOL},
    };
    for (const tear_case& c : cases) {
        SCOPED_TRACE(c.what);
        const read_to_the_tear result = read_to_last_whole_block(c.file);
        EXPECT_EQ(result.status, c.status);
        // A count is written only on success. On failure the marker must still be there, just as
        // read_with checks it for the demo pointer.
        EXPECT_EQ(result.left_out, c.status == DEMO_OK ? c.left_out : UNTOUCHED_COUNT);
        EXPECT_EQ(load_status(c.file), c.status_without);
    }
}

// There is no place to put the count, so the single stray byte is an unexpected end, as in a load
// without the option.
TEST(DemoReadToLastWholeBlock, NullValueLeavesTheOptionOff) {
    const bytes torn = demo_file({block(version(15))}) + bytes{1};
    file_ptr stream = memory_stream(torn);
    const demo_option options[] = {
        {DEMO_READ_FILE, stream.get()}, {DEMO_READ_TO_LAST_WHOLE_BLOCK, nullptr}, {DEMO_OPTIONS_END, nullptr}};
    EXPECT_EQ(read_with(options), DEMO_UNEXPECTED_END);
}

TEST(DemoReadToLastWholeBlock, ReceiverGetsTheWholeBlocksAndTheTornOneIsReleased) {
    const bytes good = cdtrack() + block(version(15) + print("a")) + block(nop());
    // The two bytes taken off are the nop and the print's closing zero, so the tear falls inside a
    // message that was being read.
    const bytes file = good + without_last(block(print("torn") + nop()), 2);
    const long long before = demo_count_allocations();
    file_ptr stream = memory_stream(file);
    block_collector collector;
    uint32_t left_out = UNTOUCHED_COUNT;
    const demo_option options[] = {{DEMO_READ_FILE, stream.get()},
                                   collector.option(),
                                   {DEMO_READ_TO_LAST_WHOLE_BLOCK, &left_out},
                                   {DEMO_OPTIONS_END, nullptr}};
    EXPECT_EQ(read_with(options), DEMO_OK);
    // 16 bytes of header and 7 of messages, less the 2 removed, are 21. The count takes in the
    // header of the torn block as well as its messages.
    EXPECT_EQ(left_out, file.size() - good.size());
    ASSERT_EQ(collector.blocks().size(), 2u);
    EXPECT_EQ(collector.stored(demo{15, 0, nullptr}), good);
    collector.release();
    // The collector did not receive the torn block, so it was up to demo_read to release it, along
    // with the message it had begun.
    EXPECT_EQ(demo_count_allocations(), before);
}

// --- releasing and texts -----------------------------------------------------

TEST(DemoRelease, NullIsAccepted) {
    EXPECT_EQ(demo_free(nullptr), DEMO_OK);
    EXPECT_EQ(demo_free_data(nullptr), DEMO_OK);
}

TEST(DemoRelease, FreeDataKeepsTheRecordItsProtocolAndCdtrack) {
    int status = -1;
    demo_ptr loaded = load_both_ways(cdtrack("-4") + block(version(666) + print("a")) + block(nop()), &status);
    ASSERT_EQ(status, DEMO_OK);
    EXPECT_EQ(demo_free_data(loaded.get()), DEMO_OK);
    // The pointer is reset and not left dangling, which makes the second call below and the final
    // demo_free harmless.
    EXPECT_EQ(loaded->blocks, nullptr);
    EXPECT_EQ(loaded->protocol, 666);
    EXPECT_EQ(loaded->cdtrack, -4);
    // Released twice is still fine: there is nothing left to release.
    EXPECT_EQ(demo_free_data(loaded.get()), DEMO_OK);
    // A demo without blocks can still be stored and gives just its cd-track line.
    EXPECT_EQ(store(*loaded), of("-4\n"));
    // release() gives up ownership first; otherwise `loaded` would free the same demo again at the
    // end of the test.
    EXPECT_EQ(demo_free(loaded.release()), DEMO_OK);
}

TEST(DemoError, TextOfEveryStatus) {
    // Numbers without a status of their own, here 2 and those outside the range, share one text.
    // The extremes of int are there because a lookup by index without a range check would go far
    // outside its table.
    const std::pair<int, const char*> texts[] = {
        {DEMO_OK, "no error"},
        {DEMO_CANNOT_OPEN, "cannot open file"},
        {2, "unknown demo error"},
        {DEMO_CORRUPT, "corrupt demo"},
        {DEMO_EXISTS, "demo file exists"},
        {DEMO_WRITE_FAILED, "cannot write demo data to file"},
        {DEMO_UNKNOWN_PROTOCOL, "demo has unknown protocol"},
        {DEMO_UNEXPECTED_END, "demo file ended unexpectedly"},
        {DEMO_BAD_PARAMETERS, "invalid parameters supplied"},
        {DEMO_NO_MEMORY, "memory allocation failed"},
        {10, "unknown demo error"},
        {-1, "unknown demo error"},
        {100, "unknown demo error"},
        {INT_MIN, "unknown demo error"},
        {INT_MAX, "unknown demo error"},
    };
    for (auto [status, text] : texts) {
        SCOPED_TRACE(status);
        ASSERT_NE(demo_error(status), nullptr);
        EXPECT_STREQ(demo_error(status), text);
    }
}

}  // namespace
