// The generator's small recordings hold only what a game server sends, so
// that the game plays them to their end: every index the game looks up
// within what it holds, the sign-on stages in order, frames that open with
// the time and the player's state, and no command but the reconnect (and,
// in the banner layout, the two commands before each server-info). A bad
// command line writes nothing, and nothing is written over.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "demo_bytes.h"
#include "program_run.h"

namespace {

using namespace demo_bytes;

#ifdef MARATHON_GEN_BINARY

// Starts the generator as a program, loads the file it wrote and walks the blocks and messages in
// order. In the small recordings the latest server-info sets the protocol and the tables that the
// following messages are held against, so the walk cannot be reordered; counts gathered on the way
// are compared at the end with what the case's fields promise. The second test does the same for
// 3503, 3504 and extend bytes, with sets of codes in place of index limits. The last two measure
// the distance between level starts and check the refusals, by error text, exit status and an
// untouched folder.
constexpr int MAX_ENTITIES = 600;
// The three limits are exclusive: 599 is the last entity number that passes, 31 the last stat and
// 63 the last light style.
constexpr int MAX_STATS = 32;
constexpr int MAX_LIGHT_STYLES = 64;

// Low byte first: the bytes 0x58 0x02 give 0x258, which is 600 and the first entity number too
// many. The size is not checked, so the message must hold two bytes from `at` on.
int le16_at(const demo_message& message, size_t at) {
    return message.data[at] | message.data[at + 1] << 8;
}

// Reads up to the first zero byte, so a text must end inside the message. A caller that goes on
// reading has to skip the text's length and one more byte for that zero.
std::string text_at(const demo_message& message, size_t at) {
    return std::string(reinterpret_cast<const char*>(message.data + at));
}

// What a level's server-info lists, and under protocol 999 the size of a
// coordinate that its flags word gives.
struct level_tables {
    int players = 0;
    int models = 0;  // numbered 1 to models
    int sounds = 0;
    // Bytes for one coordinate; 2 holds for 15 and 666, which have no flags word here.
    size_t coordinate = 2;
};

// Steps through the payload with `at`: four bytes of protocol, four of flags under 999 only, a
// byte of players, a byte of game type, the title, then the two lists of names. The title thus
// begins at 6, or at 10 under 999. `expected_flags` is ignored for the other protocols.
level_tables tables_of(const demo_message& info, bool protocol_999, uint32_t expected_flags) {
    level_tables tables;
    size_t at = 4;
    if (protocol_999) {
        const uint32_t flags = static_cast<uint32_t>(le32_at(payload_of(info), 4));
        EXPECT_EQ(flags, expected_flags);
        // The test for four bytes comes first and wins when both match. 0x82 and 0x14 give 4, 0x08
        // gives 3 and 0 gives 2.
        tables.coordinate = (flags & 0x90) ? 4 : (flags & 0x08) ? 3 : 2;
        at += 4;
    }
    tables.players = info.data[at];
    EXPECT_EQ(info.data[at + 1], 0) << "game type";
    at += 2;
    const std::string title = text_at(info, at);
    EXPECT_FALSE(title.empty());
    at += title.size() + 1;
    // An empty name ends the list. The condition reads the next name and the step moves past it
    // and its zero byte, so `at` stops on the zero that closes the list.
    for (std::string name; !(name = text_at(info, at)).empty(); at += name.size() + 1) {
        // Only the first model has to be a map; the count is still 0 when it is read.
        if (tables.models == 0) {
            EXPECT_TRUE(name.starts_with("maps/") && name.ends_with(".bsp")) << name;
        }
        ++tables.models;
    }
    // Steps over the zero that closed the models. Without it the sound list would look empty at
    // once and every sound number would fail.
    ++at;
    for (std::string name; !(name = text_at(info, at)).empty(); at += name.size() + 1) ++tables.sounds;
    return tables;
}

// The entity number and, when it changes, the model of an entity update.
void check_entity_update(const demo_message& update, bool protocol_666, const level_tables& tables) {
    // The type carries the lowest seven flags, and each further flags byte is announced by a bit
    // of the one before it, so they must be read in this order. Type 0x81 with the bytes 44 2C 01
    // 03 gives flags 0x4401, entity 0x012C, which is 300, and model 3.
    uint32_t flags = static_cast<uint32_t>(update.type) & 0x7F;
    size_t at = 0;
    if (flags & 0x01) flags |= uint32_t{update.data[at++]} << 8;
    // `protocol_666` is also true for 999 in the caller. Under 15 the bit 0x8000 adds no flags
    // byte here, so the entity number follows the second flags byte directly.
    if (protocol_666 && (flags & 0x8000)) flags |= uint32_t{update.data[at++]} << 16;
    if (protocol_666 && (flags & 0x800000)) flags |= uint32_t{update.data[at++]} << 24;
    int entity = update.data[at++];
    if (flags & 0x4000) entity |= update.data[at++] << 8;
    EXPECT_LT(entity, MAX_ENTITIES);
    // The model is the first field after the entity number, so it can be read at `at` without
    // knowing the later fields. Number 0 fails here.
    if (flags & 0x0400) {
        EXPECT_GE(update.data[at], 1);
        EXPECT_LE(update.data[at], tables.models);
    }
}

// Under 15 the sound's wide fields, and its speed, count where a server
// sends them (`engine_codes`).
void check_sound(const demo_message& sound, bool protocol_666, const level_tables& tables, bool engine_codes = false) {
    const uint8_t flags = sound.data[0];
    const bool wide = protocol_666 || engine_codes;
    // Skips the flags byte and the optional fields before the entity: one byte each for 0x01 and
    // 0x02, two for 0x20 outside 666 and 999. Flags 0x21 under 15 give 1 + 1 + 0 + 2, so the
    // entity starts at 4.
    size_t at = 1 + (flags & 0x01 ? 1 : 0) + (flags & 0x02 ? 1 : 0) + (!protocol_666 && (flags & 0x20) ? 2 : 0);
    int entity = 0;
    // The wide form has a two-byte entity number and one more byte, hence the step of 3.
    if (wide && (flags & 0x08)) {
        entity = le16_at(sound, at);
        at += 3;
    } else {
        // The narrow form packs the entity above three other bits: 4792 shifted by 3 is 599, the
        // last that passes, and 4800 gives 600.
        entity = le16_at(sound, at) >> 3;
        at += 2;
    }
    // The bit 0x10 chooses a two-byte sound number only where wide fields are allowed; otherwise
    // one byte is read whatever the flag says.
    const int number = wide && (flags & 0x10) ? le16_at(sound, at) : sound.data[at];
    EXPECT_LT(entity, MAX_ENTITIES);
    EXPECT_GE(number, 1);
    EXPECT_LE(number, tables.sounds);
}

// A level's protocol and its flags word under 999.
struct level_protocol {
    int32_t protocol;
    // Compared only when the level is 999; the cases write 0 for the other protocols.
    uint32_t flags;
};

// How a small recording was made.
struct generated_case {
    const char* protocol;  // null with --protocols among the options
    const char* levels;
    const char* seed;
    // Passed to the program as they are. The checks do not parse them, so an option that changes
    // what is counted also needs its field below, or the comparison at the end of the walk fails.
    std::vector<std::string> options;  // more arguments
    // Also the value expected when a 999 case gives no --flags.
    uint32_t flags = 0x82;             // the flags word of protocol 999
    bool banner = false;
    int extra_baselines = 0;
    std::vector<level_protocol> protocols = {};  // of each level in turn, with --protocols
    bool scaled = false;                         // some 666 entity updates carry a scale
    bool rerelease = false;                      // codes 52 and 56 are there
    // With 0 the length is not checked.
    size_t last_block = 0;                       // the length of each level's reconnect block
    bool empty_blocks = false;                   // blocks of length 0, one before each later server-info and last
    bool client_records = false;                 // records of what the client sent
    bool engine_codes = false;                   // 666's codes and sound bits under 15, scales under 666
    // The cases fill these fields by position, so a new field belongs at the end; one put in
    // between would shift the values of the cases that spell out the later ones.
    size_t zero_tail = 0;                        // zeros after the last block, in whole empty blocks
};

// Walks the blocks once. A server-info switches the protocol and the tables and restarts the
// sign-on stage and the clock; the messages after it are then judged by that state. Client records
// and empty blocks are only counted and never reach the message checks. An EXPECT lets the walk go
// on, while a failed ASSERT leaves it before the totals are compared.
void check_served_recording(const demo& recording, const generated_case& made) {
    // Each level's own protocol, as its server-info names it.
    bool protocol_999 = false;
    // True for 666 and 999 alike, since it is set for whatever is not 15; the two flags together
    // tell 666 alone.
    bool protocol_666 = false;
    int levels_666 = 0;
    int scaled_updates = 0;
    int local_sounds = 0;
    int achievements = 0;
    const std::vector<std::string> banner_commands = {"cl_serverextension_download 2\n", ""};
    std::set<std::pair<int, int>> baseline_kinds;  // entity number's low bits, flags
    // Five levels of 15, 999, 666, 999 and 15 with 64 extra baselines have three levels that
    // count, so 3 * 65 = 195 are expected. With engine codes the levels of 15 have one as well,
    // but not the extra ones.
    int extended_baselines = 0;
    level_tables tables;
    bool in_level = false;
    int signon = 0;
    int reconnects = 0;
    int levels = 0;
    float clock = 0;
    // The last message of the non-empty server blocks. Client records and empty blocks leave it
    // alone, so it still shows the disconnect when they come after it.
    const demo_message* last = nullptr;
    int empty_blocks = 0;
    int client_records = 0;
    int empty_before_level = 0;  // empty blocks right before a server-info
    int codes_under_15 = 0;      // codes 37 and 40 to 44, and wide or fast sounds, in levels of 15
    int scales_under_666 = 0;    // codes 42 and 43 with flag 0x08 in levels of 666
    bool last_block_empty = false;
    const std::vector<demo_block*> blocks = blocks_of(recording.blocks);
    for (size_t block_index = 0; block_index < blocks.size(); ++block_index) {
        const demo_block* const block = blocks[block_index];
        // Handled before `last_block_empty` is set, so a client record at the end does not hide
        // whether the last server block was empty.
        if (block->kind == DEMO_BLOCK_CLIENT) {
            ++client_records;
            EXPECT_EQ(block->messages->type, MSG_CLIENT_RECORD);
            continue;
        }
        last_block_empty = block->length == 0;
        // An empty block has a null message list, so it is dealt with before the list is read.
        if (block->length == 0) {
            ++empty_blocks;
            EXPECT_EQ(block->messages, nullptr);
            // Looks at the first message of the next block only. It therefore counts in the plain
            // layout; with a banner the server-info is the fourth message, and the empty-block
            // cases all use the plain layout.
            if (block_index + 1 < blocks.size() && blocks[block_index + 1]->messages &&
                blocks[block_index + 1]->messages->type == MSG_SERVER_INFO)
                ++empty_before_level;
            continue;
        }
        const std::vector<demo_message*> messages = messages_of(*block);
        // Position 3 means a print and two commands come first. The size is tested before the
        // index is used.
        const bool level_start_block = messages.size() > 3 && messages[3]->type == MSG_SERVER_INFO;
        for (size_t position = 0; position < messages.size(); ++position) {
            const demo_message& message = *messages[position];
            last = &message;
            SCOPED_TRACE("level " + std::to_string(levels) + ", code " + std::to_string(message.type));
            const int type = message.type;
            ASSERT_NE(type, MSG_CODE_0);
            // Position 1 is matched with the first banner command and position 2 with the second.
            // They are taken out here because the switch below would count them as reconnects and
            // expect the reconnect text of them.
            if (made.banner && level_start_block && type == MSG_COMMAND && position < 3) {
                EXPECT_EQ(text_at(message, 0), banner_commands.at(position - 1));
                continue;
            }
            if (type == MSG_SERVER_INFO) {
                // In the banner layout a print and the two commands come
                // first; otherwise the server-info opens its block.
                EXPECT_EQ(position, made.banner ? 3u : 0u);
                if (made.banner) {
                    EXPECT_EQ(messages[0]->type, MSG_PRINT);
                }
                // The level's own protocol, from the first four bytes of its server-info.
                const int32_t own = le32_at(payload_of(message), 0);
                if (made.protocols.empty()) {
                    EXPECT_EQ(own, recording.protocol);
                } else {
                    // `levels` still counts the levels before this one, so it works as an index
                    // from 0, and the list starts over: with four protocols the fifth level takes
                    // 4 % 4 = 0, the first again. The flags below are picked the same way, so
                    // `levels` may only grow after both.
                    EXPECT_EQ(own, made.protocols[static_cast<size_t>(levels) % made.protocols.size()].protocol);
                }
                protocol_999 = own == 999;
                protocol_666 = own != 15;
                levels_666 += protocol_666 ? 1 : 0;
                const uint32_t flags = made.protocols.empty()
                                           ? made.flags
                                           : made.protocols[static_cast<size_t>(levels) % made.protocols.size()].flags;
                tables = tables_of(message, protocol_999, flags);
                EXPECT_EQ(tables.players, 1);
                in_level = true;
                // Each level signs on from stage 1 and starts its clock anew. Without these two
                // lines the second level's first stage would be compared with 4 and its first time
                // with the end of the level before.
                signon = 0;
                clock = 0;
                ++levels;
                continue;
            }
            if (!in_level) {
                EXPECT_TRUE(type == MSG_NOP || type == MSG_PRINT) << "before the first level";
                continue;
            }
            switch (type) {
            case MSG_CODE_25:
                EXPECT_EQ(message.data[0], signon + 1) << "sign-on stages in order";
                // Takes the value read, not the one expected, so a single skipped stage gives one
                // failure instead of one for each later stage.
                signon = message.data[0];
                break;
            case MSG_COMMAND:
                EXPECT_EQ(text_at(message, 0), "reconnect\n");
                // The length is that of the whole block around the command, so anything sent along
                // with the reconnect counts too.
                if (made.last_block != 0) {
                    EXPECT_EQ(block->length, made.last_block);
                }
                ++reconnects;
                break;
            case MSG_FLAGGED_56: {
                // A sound of the level's list, in two bytes with flag 0x10.
                const int number = (message.data[0] & 0x10) ? le16_at(message, 1) : message.data[1];
                EXPECT_GE(number, 1);
                EXPECT_LE(number, tables.sounds);
                ++local_sounds;
                break;
            }
            case MSG_TEXT_52:
                EXPECT_FALSE(text_at(message, 0).empty());
                ++achievements;
                break;
            case MSG_CODE_3: EXPECT_LT(message.data[0], MAX_STATS); break;
            case MSG_BYTE_TEXT_12: EXPECT_LT(message.data[0], MAX_LIGHT_STYLES); break;
            case MSG_BYTE_TEXT_13:
            case MSG_CODE_14:
            // A player index starts at 0. The server-info is checked to name one player, so 0 is
            // the only value that passes.
            case MSG_CODE_17: EXPECT_LT(message.data[0], tables.players); break;
            case MSG_CODE_5: EXPECT_LT(le16_at(message, 0), MAX_ENTITIES); break;
            case MSG_CODE_22:
                EXPECT_LT(le16_at(message, 0), MAX_ENTITIES);
                // A model of 0 passes here and in the next cases, unlike in an entity update,
                // where a model that is sent has to be at least 1.
                EXPECT_LE(message.data[2], tables.models);
                break;
            case MSG_FLAGGED_42: {
                // The entity number, then the flags; a model of two bytes
                // with flag 0x01.
                const int entity = le16_at(message, 0);
                const uint8_t flags = message.data[2];
                EXPECT_LT(entity, MAX_ENTITIES);
                // The bit 0x08 is allowed under 999 and, with engine codes, under any protocol of
                // the case; elsewhere three flag bits are the limit.
                EXPECT_LE(flags, protocol_999 || made.engine_codes ? 0x0F : 0x07);
                EXPECT_LE((flags & 0x01) ? le16_at(message, 3) : message.data[3], tables.models);
                // The set keeps each pair once, so its size tells how many combinations were met,
                // however many baselines there are.
                baseline_kinds.insert({entity & 0x07, flags});
                ++extended_baselines;
                break;
            }
            case MSG_CODE_20: EXPECT_LE(message.data[0], tables.models); break;
            case MSG_FLAGGED_43:
                EXPECT_LE(message.data[1], tables.models);
                // Only exactly 666 counts; under 999 the same bit is not counted.
                if (protocol_666 && !protocol_999 && (message.data[0] & 0x08)) ++scales_under_666;
                break;
            case MSG_CODE_29:
                // Three coordinates come first, so the sound number sits at byte 6, 9 or 12 for
                // coordinates of 2, 3 or 4 bytes. A wrong size from the flags word would make this
                // read a byte of a coordinate.
                EXPECT_GE(message.data[3 * tables.coordinate], 1);
                EXPECT_LE(message.data[3 * tables.coordinate], tables.sounds);
                break;
            case MSG_CODE_44:
                EXPECT_GE(le16_at(message, 3 * tables.coordinate), 1);
                EXPECT_LE(le16_at(message, 3 * tables.coordinate), tables.sounds);
                break;
            case MSG_FLAGGED_6:
                check_sound(message, protocol_666, tables, made.engine_codes);
                // 0x38 joins 0x08, 0x10 and 0x20: the wide entity, the wide sound number and the
                // speed that check_sound reads.
                if (!protocol_666 && (message.data[0] & 0x38)) ++codes_under_15;
                break;
            case MSG_SUBTYPED: {
                const uint8_t kind = message.data[0];
                // These four kinds have an entity number right after the kind byte; the other
                // kinds are not looked into.
                if (kind == 5 || kind == 6 || kind == 9 || kind == 13) {
                    EXPECT_LT(le16_at(message, 1), MAX_ENTITIES);
                }
                break;
            }
            case MSG_CODE_7: {
                float seconds = 0;
                // Copied because the bytes of a message need not lie where a float may be read
                // directly.
                std::memcpy(&seconds, message.data, sizeof seconds);
                // Two frames with the same time pass; only a step back fails.
                EXPECT_GE(seconds, clock) << "the level's clock runs forward";
                clock = seconds;
                EXPECT_EQ(signon, 3) << "frames after the sign-on";
                break;
            }
            default:
                if (type >= MSG_FLAG_CODED) {
                    EXPECT_EQ(signon, 3);
                    check_entity_update(message, protocol_666, tables);
                    // Finds the third flags byte without the full decoding: bit 0x01 of the type
                    // makes byte 0 the second flags byte, and its top bit makes byte 1 the third.
                    // There 0x10 is the bit 0x100000 of the whole flags.
                    const bool third_flags = (type & 0x01) && (message.data[0] & 0x80);
                    if (protocol_666 && !protocol_999 && third_flags && (message.data[1] & 0x10)) ++scaled_updates;
                }
                break;
            }
        }
        // A block with entity updates is a frame: the time, then the
        // player's state.
        bool has_entities = false;
        for (const demo_message* message : messages) has_entities |= message->type >= MSG_FLAG_CODED;
        if (has_entities) {
            // Stops the check here, as both of the first two messages are read next.
            ASSERT_GE(messages.size(), 2u);
            EXPECT_EQ(messages[0]->type, MSG_CODE_7);
            EXPECT_EQ(messages[1]->type, MSG_FLAG_WORD);
        }
    }
    EXPECT_EQ(reconnects, levels) << "one reconnect per level";
    // A zero tail is read as empty blocks too, so either option explains them.
    EXPECT_EQ(empty_blocks > 0, made.empty_blocks || made.zero_tail != 0);
    // The first level has none before it: four levels give three.
    EXPECT_EQ(empty_before_level, made.empty_blocks ? levels - 1 : 0);
    EXPECT_EQ(last_block_empty, made.empty_blocks || made.zero_tail != 0);
    if (made.zero_tail != 0) {
        // An empty block is a header of 16 bytes and nothing more, so a tail of 64 zeros gives at
        // least 4 of them.
        EXPECT_GE(static_cast<size_t>(empty_blocks), made.zero_tail / 16);
    }
    EXPECT_EQ(client_records > 0, made.client_records);
    EXPECT_EQ(codes_under_15 > 0, made.engine_codes && levels - levels_666 > 0);
    // After the walk the protocol flags are those of the last level. A case that mixes 666 with
    // other protocols and asks for engine codes would have to count with that.
    EXPECT_EQ(scales_under_666 > 0, made.engine_codes && levels_666 > 0 && !protocol_999);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->type, MSG_CODE_2) << "the recording ends in a disconnect";
    // Under 666 and 999 every level has one extended baseline of its own and
    // the extra ones, whose entity numbers' low bits meet every flag
    // combination.
    EXPECT_EQ(extended_baselines, made.engine_codes ? levels + levels_666 * made.extra_baselines
                                                    : levels_666 * (1 + made.extra_baselines));
    EXPECT_EQ(scaled_updates > 0, made.scaled) << "scaled entities under 666";
    EXPECT_EQ(local_sounds > 0, made.rerelease);
    EXPECT_EQ(achievements, made.rerelease ? levels : 0);
    // Eight values of the low entity bits times eight flag values make 64 pairs, and with the
    // fourth flag bit of 999 sixteen make 128. With fewer extra baselines not every pair can be
    // expected, so the size is left unchecked. Which number applies depends on the last level's
    // protocol.
    if (made.extra_baselines >= (protocol_999 ? 128 : 64)) {
        EXPECT_EQ(baseline_kinds.size(), protocol_999 ? 128u : 64u);
    }
}

TEST(MarathonGenSmall, WritesOnlyWhatTheGameAccepts) {
    const temp_folder folder;
    // The values follow the order of the struct's fields. A banner case, for instance, states the
    // layout twice: once as an option for the program and once as the field for the checks.
    const generated_case cases[] = {
        {"15", "4", "1", {}},
        {"666", "5", "1", {}},
        {"666", "7", "9", {}},
        {"999", "4", "2", {}},
        {"999", "3", "5", {"--flags", "0"}, 0x00},
        {"999", "3", "6", {"--flags", "0x14", "--baselines", "128"}, 0x14, false, 128},
        {"999", "2", "7", {"--flags", "8", "--level-start", "banner"}, 0x08, true},
        {"666", "3", "4", {"--baselines", "64", "--level-start", "banner"}, 0x82, true, 64},
        {"15", "3", "8", {"--level-start", "banner"}, 0x82, true},
        // Levels under different protocols, as a server switches them.
        {nullptr, "6", "3", {"--protocols", "666,999,15"}, 0x82, false, 0, {{666, 0}, {999, 0x82}, {15, 0}}},
        {nullptr,
         "5",
         "4",
         {"--protocols", "15,999:0x14,666,999:8", "--baselines", "64", "--level-start", "banner"},
         0x82,
         true,
         64,
         {{15, 0}, {999, 0x14}, {666, 0}, {999, 0x08}}},
        {"666", "4", "2", {"--scaled"}, 0x82, false, 0, {}, true},
        {"15", "3", "5", {"--rerelease"}, 0x82, false, 0, {}, false, true},
        {nullptr, "3", "6", {"--protocols", "999,666", "--rerelease", "--scaled"}, 0x82, false, 0,
         {{999, 0x82}, {666, 0}}, true, true},
        // Each level's last block, its reconnect, near a limit of the game.
        {"666", "2", "7", {"--last-block", "7990"}, 0x82, false, 0, {}, false, false, 7990},
        {nullptr, "3", "8", {"--protocols", "15,999", "--last-block", "63960"}, 0x82, false, 0, {{15, 0}, {999, 0x82}},
         false, false, 63960},
        // What one engine writes and the games play, and a tail of zeros.
        {"15", "4", "3", {"--empty-blocks", "--client-records", "--engine-codes"}, 0x82, false, 0, {}, false, false, 0,
         true, true, true},
        {"666", "3", "4", {"--empty-blocks", "--engine-codes"}, 0x82, false, 0, {}, false, false, 0, true, false, true},
        {"999", "2", "5", {"--client-records"}, 0x82, false, 0, {}, false, false, 0, false, true},
        {"666", "2", "6", {"--zero-tail", "64"}, 0x82, false, 0, {}, false, false, 0, false, false, false, 64},
    };
    int index = 0;
    for (const generated_case& each : cases) {
        SCOPED_TRACE(std::string("protocol ") + (each.protocol ? each.protocol : "per level") + ", seed " + each.seed +
                     ", case " + std::to_string(index));
        // The number is raised only after the trace has used it, so trace and file name agree.
        // Each case needs its own name, as the generator does not write over a file of the shared
        // folder.
        const std::string path = (folder / ("gen" + std::to_string(index++) + ".dem")).string();
        std::vector<std::string> arguments = {"--levels", each.levels, "--seed", each.seed};
        // Left out for the cases that list protocols per level, because the program refuses
        // --protocol and --protocols together.
        if (each.protocol) arguments.insert(arguments.begin(), {"--protocol", each.protocol});
        arguments.insert(arguments.end(), each.options.begin(), each.options.end());
        arguments.push_back(path);
        const program_run::result generated = program_run::run(folder.path(), MARATHON_GEN_BINARY, arguments);
        ASSERT_EQ(generated.exit_status, 0) << generated.errors;
        int status = -1;
        demo_ptr recording = load(read_file(path), &status);
        ASSERT_EQ(status, DEMO_OK) << demo_error(status);
        // The loaded recording has the protocol of its first level, whatever the later levels use.
        EXPECT_EQ(recording->protocol, each.protocol ? std::atoi(each.protocol) : each.protocols.front().protocol);
        check_served_recording(*recording, each);
    }
}

// The other engine family's recordings: levels under 3504, 3503 and its 15,
// each server-info after a banner print and an empty command, no
// "reconnect\n", every code of the protocol, an entity frame with every bit;
// its 15 levels' entity updates with extend bytes; with a client program,
// its download blocks first and its entities and a temporary entity of the
// game's own type in frames. Each reads and writes back byte for byte.
TEST(MarathonGenFamily3504, WritesEveryCodeAndBitOfItsProtocols) {
    struct family_case {
        std::vector<std::string> arguments;
        // The protocol expected of the loaded recording, which is that of the first level.
        int32_t first;
        int levels;
        bool client_program;
    };
    const family_case cases[] = {
        {{"--protocol", "3504", "--levels", "3"}, 3504, 3, false},
        {{"--protocol", "3503", "--levels", "2", "--seed", "4"}, 3503, 2, false},
        {{"--protocols", "3504,3503,15", "--levels", "4", "--client-program", "--seed", "5"}, 3504, 4, true},
        {{"--protocol", "15", "--extend-bytes", "--levels", "2"}, 15, 2, false},
    };
    // Despite the name, the levels of 3503 are held to this list as well. The codes are gathered
    // over a whole recording, so no single level has to contain them all.
    std::set<int> every_code_3504 = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18,
                                     19, 20, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37,
                                     51, 52, 53, 54, 55, 56, 57, 59, 60, 61, 62};
    const temp_folder folder;
    int index = 0;
    for (const family_case& each : cases) {
        std::string line;
        for (const std::string& argument : each.arguments) line += " " + argument;
        SCOPED_TRACE("marathon_gen" + line);
        const std::string path = (folder / ("family" + std::to_string(index++) + ".dem")).string();
        std::vector<std::string> arguments = each.arguments;
        arguments.push_back(path);
        const program_run::result generated = program_run::run(folder.path(), MARATHON_GEN_BINARY, arguments);
        ASSERT_EQ(generated.exit_status, 0) << generated.errors;
        const bytes file = read_file(path);
        int status = -1;
        demo_ptr recording = load(file, &status);
        ASSERT_EQ(status, DEMO_OK) << demo_error(status);
        EXPECT_EQ(recording->protocol, each.first);
        // Storing the loaded recording must give back the same file, so nothing in it was dropped
        // or changed on the way.
        EXPECT_EQ(store(*recording), file);

        const std::vector<demo_block*> blocks = blocks_of(recording->blocks);
        if (each.client_program) {
            // Stops the case if the three download blocks are not there, since they are read by
            // index next.
            ASSERT_GE(blocks.size(), 3u);
            EXPECT_TRUE(text_at(*blocks[0]->messages, 0).starts_with("\ncl_downloadbegin "));
            EXPECT_EQ(blocks[1]->messages->type, MSG_DOWNLOAD_DATA);
            EXPECT_TRUE(text_at(*blocks[2]->messages, 0).starts_with("\ncl_downloadfinished "));
        }
        // Stays 0 until the first server-info, so the download blocks and the first banner do not
        // add to the set of codes.
        int32_t protocol = 0;
        std::set<int> codes;
        int levels = 0;
        int whole_entity_frames = 0;
        int extended_updates = 0;
        int own_temporary_entities = 0;
        for (demo_block* block : blocks) {
            const std::vector<demo_message*> messages = messages_of(*block);
            for (size_t i = 0; i < messages.size(); ++i) {
                const demo_message& message = *messages[i];
                if (message.type == MSG_SERVER_INFO) {
                    protocol = le32_at(payload_of(message), 0);
                    ++levels;
                    EXPECT_TRUE(text_at(*messages[0], 0).starts_with("\nServer: "));
                    // The message before is read by index, so a server-info at the front of a
                    // block has to stop the test here.
                    ASSERT_GE(i, 3u);
                    EXPECT_EQ(messages[i - 1]->type, MSG_COMMAND);
                    // The one byte is the zero that ends the empty text.
                    EXPECT_EQ(messages[i - 1]->size, 1u) << "an empty command before the server-info";
                }
                if (message.type == MSG_COMMAND) {
                    EXPECT_NE(text_at(message, 0), "reconnect\n");
                }
                if (protocol == 3503 || protocol == 3504) codes.insert(message.type);
                // The entity's bits start two bytes after a head of 8 bytes under 3504 and 4 under
                // 3503, so at byte 10 or 6, and take four bytes. The size is therefore tested
                // against head + 6, 14 or 10, before they are read.
                const size_t head = protocol == 3504 ? 8 : 4;
                if (message.type == MSG_ENTITY_FRAME && message.size >= head + 6 &&
                    static_cast<uint32_t>(le32_at(payload_of(message), head + 2)) == 0xFFFFFFFFu)
                    ++whole_entity_frames;
                if (message.type == MSG_SUBTYPED && message.data[0] == 200) {
                    ++own_temporary_entities;
                    // Compares addresses, not contents: this has to be the very last message of
                    // its block.
                    EXPECT_EQ(&message, messages.back()) << "it takes the rest of its block";
                }
                if (message.type == MSG_CLIENT_ENTITIES) {
                    EXPECT_EQ(&message, messages.back());
                }
                // The second flags byte is present only with bit 0x01 of the type, so that is
                // tested before its top bit is taken for the sign of an extend byte.
                if (protocol == 15 && message.type >= MSG_FLAG_CODED && (message.type & 0x01) && (message.data[0] & 0x80))
                    ++extended_updates;
            }
        }
        EXPECT_EQ(levels, each.levels);
        EXPECT_EQ(blocks.back()->messages->type, MSG_CODE_2) << "the recording ends in a disconnect";
        // The recording that starts with 15 has no levels of 3503 or 3504, and its set of codes
        // stays empty.
        if (each.first != 15) {
            std::set<int> expected = every_code_3504;
            if (each.client_program) expected.insert(MSG_CLIENT_ENTITIES);
            for (int code : expected) EXPECT_TRUE(codes.count(code)) << "code " << code;
            EXPECT_GT(whole_entity_frames, 0);
        }
        EXPECT_EQ(own_temporary_entities > 0, each.client_program);
        // The client-program case counts because its protocol list contains 15. A new
        // client-program case without such a level would fail here.
        const bool has_15 = each.first == 15 || each.client_program;
        EXPECT_EQ(extended_updates > 0, has_15);
    }
}

// A large recording with --level-size starts a level every half to one and
// a half times that many bytes (the last level ends where the size does).
TEST(MarathonGenLarge, LevelSizeSetsTheBytesBetweenLevelStarts) {
    const temp_folder folder;
    const std::string path = (folder / "small-levels.dem").string();
    const program_run::result generated = program_run::run(
        folder.path(), MARATHON_GEN_BINARY, {"--protocol", "15", "--size", "1M", "--level-size", "16K", path});
    ASSERT_EQ(generated.exit_status, 0) << generated.errors;
    int status = -1;
    const demo_ptr recording = load(read_file(path), &status);
    ASSERT_EQ(status, DEMO_OK) << demo_error(status);
    std::vector<size_t> starts;
    // Counted from the first block, not from the start of the file. Only differences between
    // starts are used, so the constant gap does not matter.
    size_t offset = 0;
    for (const demo_block* block = recording->blocks; block; block = block->next) {
        for (const demo_message* message = block->messages; message; message = message->next)
            if (message->type == MSG_SERVER_INFO) starts.push_back(offset);
        // The length does not include the block's header of 16 bytes.
        offset += 16 + block->length;
    }
    // A level takes up to one and a half times 16K, which is 24K, so 1024K hold at least 1024 / 24
    // = 42 levels when rounded down.
    ASSERT_GE(starts.size(), 1024u / 24);
    // A level ends with the frame that reaches its size, and its closing blocks.
    constexpr size_t LEVEL_END_SLACK = 8 * 1024;
    // Leaves out the step to the last start: with five starts, three steps are checked. Written
    // with i + 2 because a size minus 2 would wrap round to a huge number for fewer than two
    // starts.
    for (size_t i = 0; i + 2 < starts.size(); ++i) {
        SCOPED_TRACE("level " + std::to_string(i));
        // 8K is half of the 16K asked for; the upper limit is 24K and the slack, 32K in all.
        EXPECT_GE(starts[i + 1] - starts[i], size_t{8 * 1024});
        EXPECT_LE(starts[i + 1] - starts[i], size_t{24 * 1024} + LEVEL_END_SLACK);
    }
}

// A bad command line gets one error line on standard error and status 1, and
// writes nothing; an existing file, or a link, is never written over.
TEST(MarathonGenOptions, BadCommandLineGivesOneErrorLineAndWritesNothing) {
    const temp_folder folder;
    struct option_case {
        std::vector<std::string> arguments;
        // Without the program's name and the line end, which the loop adds around it.
        const char* error;
    };
    // Many cases sit one step outside a range: 0 and 201 for 1 to 200, 63K for 64K, 63 and 65537
    // for 64 to 65536, and for the seed two to the power of 64, one more than 64 bits hold. The
    // texts are compared in full, so a changed range or wording in the program has to be changed
    // here too. Where an option lacks its value, the message is the same as for a bad value.
    const option_case cases[] = {
        {{}, "no output file given"},
        {{"a.dem", "b.dem"}, "more than one output file given"},
        {{"--bogus", "a.dem"}, "unknown option --bogus"},
        {{"--protocol", "16", "a.dem"}, "--protocol needs 15, 666, 999, 3503 or 3504"},
        {{"a.dem", "--protocol"}, "--protocol needs 15, 666, 999, 3503 or 3504"},
        {{"--levels", "0", "a.dem"}, "--levels needs a number from 1 to 200"},
        {{"--levels", "201", "a.dem"}, "--levels needs a number from 1 to 200"},
        {{"--seed", "-1", "a.dem"}, "--seed needs a whole number"},
        {{"--seed", "18446744073709551616", "a.dem"}, "--seed needs a whole number"},
        {{"--size", "63K", "a.dem"}, "--size needs a number of bytes of at least 64K"},
        {{"--zero-tail", "0", "a.dem"}, "--zero-tail needs a number of bytes from 1 to 16M"},
        {{"--zero-tail", "17M", "a.dem"}, "--zero-tail needs a number of bytes from 1 to 16M"},
        {{"--empty-blocks", "--size", "1M", "a.dem"},
         "--empty-blocks, --client-records, --engine-codes and --zero-tail cannot be combined with --size"},
        {{"--protocol", "3504", "--engine-codes", "a.dem"},
         "with protocols 3503 and 3504 or --extend-bytes, only --levels, --seed, --client-program, --empty-blocks, "
         "--client-records and --zero-tail"},
        {{"--size", "1Q", "a.dem"}, "--size needs a number of bytes of at least 64K"},
        {{"--protocol", "999", "--flags", "0x80000000", "a.dem"}, "--flags needs a number below 0x80000000"},
        {{"--protocol", "999", "--flags", "0x", "a.dem"}, "--flags needs a number below 0x80000000"},
        {{"--flags", "2", "a.dem"}, "--flags needs --protocol 999"},
        {{"--baselines", "501", "a.dem"}, "--baselines needs a number from 0 to 500"},
        {{"--protocol", "15", "--baselines", "1", "a.dem"}, "--baselines needs protocol 666 or 999"},
        {{"--size", "1M", "--baselines", "1", "a.dem"}, "--baselines and --size cannot be combined"},
        {{"--size", "1M", "--levels", "3", "a.dem"}, "--levels and --size cannot be combined"},
        {{"--level-size", "100K", "a.dem"}, "--level-size goes with --size"},
        {{"--size", "1M", "--level-size", "7K", "a.dem"}, "--level-size needs a number of bytes from 8K to 64M"},
        {{"--size", "1M", "--level-size", "65M", "a.dem"}, "--level-size needs a number of bytes from 8K to 64M"},
        {{"--level-start", "late", "a.dem"}, "--level-start needs plain or banner"},
        {{"--protocols", "666,16", "a.dem"}, "--protocols needs a list of 15, 666, 999, 999:F, 3503 or 3504, separated by commas"},
        {{"--protocols", "666,", "a.dem"}, "--protocols needs a list of 15, 666, 999, 999:F, 3503 or 3504, separated by commas"},
        {{"--protocols", "666:0x2", "a.dem"}, "--protocols needs a list of 15, 666, 999, 999:F, 3503 or 3504, separated by commas"},
        {{"--protocols", "999:0x80000000", "a.dem"},
         "--protocols needs a list of 15, 666, 999, 999:F, 3503 or 3504, separated by commas"},
        {{"--protocol", "15", "--protocols", "15,666", "a.dem"}, "--protocol and --protocols cannot be combined"},
        {{"--protocols", "15,666", "--flags", "2", "a.dem"}, "--flags needs --protocol 999"},
        {{"--protocols", "15,15", "--baselines", "1", "a.dem"}, "--baselines needs protocol 666 or 999"},
        {{"--protocol", "3502", "a.dem"}, "--protocol needs 15, 666, 999, 3503 or 3504"},
        {{"--client-program", "a.dem"}, "--client-program needs protocol 3503 or 3504"},
        {{"--protocol", "15", "--extend-bytes", "--client-program", "a.dem"},
         "--client-program needs protocol 3503 or 3504"},
        {{"--protocols", "3504,666", "a.dem"}, "protocols 3503 and 3504, and --extend-bytes, go with 15 only, not 666 or 999"},
        {{"--protocol", "999", "--extend-bytes", "a.dem"},
         "protocols 3503 and 3504, and --extend-bytes, go with 15 only, not 666 or 999"},
        {{"--protocol", "3504", "--size", "1M", "a.dem"},
         "with protocols 3503 and 3504 or --extend-bytes, only --levels, --seed, --client-program, --empty-blocks, "
         "--client-records and --zero-tail"},
        {{"--protocol", "3503", "--level-start", "banner", "a.dem"},
         "with protocols 3503 and 3504 or --extend-bytes, only --levels, --seed, --client-program, --empty-blocks, "
         "--client-records and --zero-tail"},
        {{"--last-block", "63", "a.dem"}, "--last-block needs a number from 64 to 65536"},
        {{"--last-block", "65537", "a.dem"}, "--last-block needs a number from 64 to 65536"},
        // The extended dialect: over 15, 666 and 999 only, with the second
        // word's known bits, and with few other options.
        {{"--protocols", "3504+", "a.dem"}, "--protocols needs a list of 15, 666, 999, 999:F, 3503 or 3504, separated by commas"},
        {{"--protocols", "999+0x10", "a.dem"}, "--protocols needs a list of 15, 666, 999, 999:F, 3503 or 3504, separated by commas"},
        {{"--protocols", "15+x", "a.dem"}, "--protocols needs a list of 15, 666, 999, 999:F, 3503 or 3504, separated by commas"},
        {{"--protocols", "15+,3504", "a.dem"}, "the extended dialect goes with 15, 666 and 999 only"},
        {{"--mid-level", "a.dem"}, "--mid-level and --events need levels of the extended dialect (15+, 666+ or 999+)"},
        {{"--protocols", "999", "--events", "a.dem"},
         "--mid-level and --events need levels of the extended dialect (15+, 666+ or 999+)"},
        {{"--protocols", "999,999+", "--mid-level", "a.dem"}, "--mid-level needs a first level of the extended dialect"},
        {{"--protocols", "999+", "--size", "1M", "a.dem"},
         "with the extended dialect, only --levels, --seed, --flags, --mid-level and --events"},
    };
    for (const option_case& each : cases) {
        std::string line;
        for (const std::string& argument : each.arguments) line += " " + argument;
        SCOPED_TRACE("marathon_gen" + line);
        const program_run::result generated = program_run::run(folder.path(), MARATHON_GEN_BINARY, each.arguments);
        EXPECT_EQ(generated.exit_status, 1);
        // Comparing the whole stream also shows that there is one line and no more.
        EXPECT_EQ(program_run::console_lines(generated.errors), std::string("marathon_gen: error: ") + each.error + "\n");
        EXPECT_EQ(generated.output, "");
        // The folder is shared by the cases and has to stay empty, so a file left by one case
        // makes the later ones fail as well; the first failure is the one to look at.
        EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
    }

    // Written only after the loop, which expects an empty folder.
    write_file(folder / "taken.dem", of("kept"));
    const program_run::result refused = program_run::run(folder.path(), MARATHON_GEN_BINARY, {"taken.dem"});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(program_run::console_lines(refused.errors), "marathon_gen: error: taken.dem exists\n");
    EXPECT_EQ(read_file(folder / "taken.dem"), of("kept"));
#ifndef _WIN32
    // A link to a file that does not exist yet is not followed.
    std::filesystem::create_symlink("nowhere.dem", folder / "link.dem");
    // The link points to a name that is not there, so a test for existence that follows links
    // would call the name free and writing would create the target.
    const program_run::result linked = program_run::run(folder.path(), MARATHON_GEN_BINARY, {"link.dem"});
    EXPECT_EQ(linked.exit_status, 1);
    EXPECT_EQ(linked.errors, "marathon_gen: error: link.dem exists\n");
    // The target is relative to the link's folder, so this is where a followed link would have put
    // the file.
    EXPECT_FALSE(std::filesystem::exists(folder / "nowhere.dem"));
#endif
}

#endif

}  // namespace
