// The generator's small recordings hold only what a game server sends, so
// that the game plays them to their end: every index the game looks up
// within what it holds, the sign-on stages in order, frames that open with
// the time and the player's state, and no command but the reconnect.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "demo_bytes.h"
#include "program_run.h"

namespace {

using namespace demo_bytes;

#ifdef MARATHON_GEN_BINARY

constexpr int MAX_ENTITIES = 600;
constexpr int MAX_STATS = 32;
constexpr int MAX_LIGHT_STYLES = 64;

int le16_at(const demo_message& message, size_t at) {
    return message.data[at] | message.data[at + 1] << 8;
}

std::string text_at(const demo_message& message, size_t at) {
    return std::string(reinterpret_cast<const char*>(message.data + at));
}

// What a level's server-info lists.
struct level_tables {
    int players = 0;
    int models = 0;  // numbered 1 to models
    int sounds = 0;
};

level_tables tables_of(const demo_message& info) {
    level_tables tables;
    tables.players = info.data[4];
    EXPECT_EQ(info.data[5], 0) << "game type";
    size_t at = 6;
    const std::string title = text_at(info, at);
    EXPECT_FALSE(title.empty());
    at += title.size() + 1;
    for (std::string name; !(name = text_at(info, at)).empty(); at += name.size() + 1) {
        if (tables.models == 0) {
            EXPECT_TRUE(name.starts_with("maps/") && name.ends_with(".bsp")) << name;
        }
        ++tables.models;
    }
    ++at;
    for (std::string name; !(name = text_at(info, at)).empty(); at += name.size() + 1) ++tables.sounds;
    return tables;
}

// The entity number and, when it changes, the model of an entity update.
void check_entity_update(const demo_message& update, bool protocol_666, const level_tables& tables) {
    uint32_t flags = static_cast<uint32_t>(update.type) & 0x7F;
    size_t at = 0;
    if (flags & 0x01) flags |= uint32_t{update.data[at++]} << 8;
    if (protocol_666 && (flags & 0x8000)) flags |= uint32_t{update.data[at++]} << 16;
    if (protocol_666 && (flags & 0x800000)) flags |= uint32_t{update.data[at++]} << 24;
    int entity = update.data[at++];
    if (flags & 0x4000) entity |= update.data[at++] << 8;
    EXPECT_LT(entity, MAX_ENTITIES);
    if (flags & 0x0400) {
        EXPECT_GE(update.data[at], 1);
        EXPECT_LE(update.data[at], tables.models);
    }
}

void check_sound(const demo_message& sound, bool protocol_666, const level_tables& tables) {
    const uint8_t flags = sound.data[0];
    size_t at = 1 + (flags & 0x01 ? 1 : 0) + (flags & 0x02 ? 1 : 0);
    int entity = 0;
    if (protocol_666 && (flags & 0x08)) {
        entity = le16_at(sound, at);
        at += 3;
    } else {
        entity = le16_at(sound, at) >> 3;
        at += 2;
    }
    const int number = protocol_666 && (flags & 0x10) ? le16_at(sound, at) : sound.data[at];
    EXPECT_LT(entity, MAX_ENTITIES);
    EXPECT_GE(number, 1);
    EXPECT_LE(number, tables.sounds);
}

void check_served_recording(const demo& recording) {
    const bool protocol_666 = recording.protocol == 666;
    level_tables tables;
    bool in_level = false;
    int signon = 0;
    int reconnects = 0;
    int levels = 0;
    float clock = 0;
    const demo_message* last = nullptr;
    for (const demo_block* block : blocks_of(recording.blocks)) {
        const std::vector<demo_message*> messages = messages_of(*block);
        for (const demo_message* each : messages) {
            const demo_message& message = *each;
            last = &message;
            SCOPED_TRACE("level " + std::to_string(levels) + ", code " + std::to_string(message.type));
            const int type = message.type;
            ASSERT_NE(type, MSG_CODE_0);
            if (type == MSG_SERVER_INFO) {
                tables = tables_of(message);
                EXPECT_EQ(tables.players, 1);
                in_level = true;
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
                signon = message.data[0];
                break;
            case MSG_COMMAND:
                EXPECT_EQ(text_at(message, 0), "reconnect\n");
                ++reconnects;
                break;
            case MSG_CODE_3: EXPECT_LT(message.data[0], MAX_STATS); break;
            case MSG_BYTE_TEXT_12: EXPECT_LT(message.data[0], MAX_LIGHT_STYLES); break;
            case MSG_BYTE_TEXT_13:
            case MSG_CODE_14:
            case MSG_CODE_17: EXPECT_LT(message.data[0], tables.players); break;
            case MSG_CODE_5: EXPECT_LT(le16_at(message, 0), MAX_ENTITIES); break;
            case MSG_CODE_22:
                EXPECT_LT(le16_at(message, 0), MAX_ENTITIES);
                EXPECT_LE(message.data[2], tables.models);
                break;
            case MSG_FLAGGED_42:
                EXPECT_LT(le16_at(message, 0), MAX_ENTITIES);
                EXPECT_LE(message.data[3], tables.models);
                break;
            case MSG_CODE_20: EXPECT_LE(message.data[0], tables.models); break;
            case MSG_FLAGGED_43: EXPECT_LE(message.data[1], tables.models); break;
            case MSG_CODE_29:
                EXPECT_GE(message.data[6], 1);
                EXPECT_LE(message.data[6], tables.sounds);
                break;
            case MSG_CODE_44:
                EXPECT_GE(le16_at(message, 6), 1);
                EXPECT_LE(le16_at(message, 6), tables.sounds);
                break;
            case MSG_FLAGGED_6: check_sound(message, protocol_666, tables); break;
            case MSG_SUBTYPED: {
                const uint8_t kind = message.data[0];
                if (kind == 5 || kind == 6 || kind == 9 || kind == 13) {
                    EXPECT_LT(le16_at(message, 1), MAX_ENTITIES);
                }
                break;
            }
            case MSG_CODE_7: {
                float seconds = 0;
                std::memcpy(&seconds, message.data, sizeof seconds);
                EXPECT_GE(seconds, clock) << "the level's clock runs forward";
                clock = seconds;
                EXPECT_EQ(signon, 3) << "frames after the sign-on";
                break;
            }
            default:
                if (type >= MSG_FLAG_CODED) {
                    EXPECT_EQ(signon, 3);
                    check_entity_update(message, protocol_666, tables);
                }
                break;
            }
        }
        // A block with entity updates is a frame: the time, then the
        // player's state.
        bool has_entities = false;
        for (const demo_message* message : messages) has_entities |= message->type >= MSG_FLAG_CODED;
        if (has_entities) {
            ASSERT_GE(messages.size(), 2u);
            EXPECT_EQ(messages[0]->type, MSG_CODE_7);
            EXPECT_EQ(messages[1]->type, MSG_FLAG_WORD);
        }
    }
    EXPECT_EQ(reconnects, levels) << "one reconnect per level";
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->type, MSG_CODE_2) << "the recording ends in a disconnect";
}

TEST(MarathonGenSmall, WritesOnlyWhatTheGameAccepts) {
    const temp_folder folder;
    struct generated_case {
        const char* protocol;
        const char* levels;
        const char* seed;
    };
    for (const generated_case& each : {generated_case{"15", "4", "1"}, generated_case{"666", "5", "1"},
                                       generated_case{"666", "7", "9"}}) {
        SCOPED_TRACE(std::string("protocol ") + each.protocol + ", seed " + each.seed);
        const std::string path = (folder / (std::string("gen") + each.protocol + each.seed + ".dem")).string();
#ifdef _WIN32
        const program_run::result generated = program_run::run(
            folder.path(), MARATHON_GEN_BINARY,
            {"--protocol", each.protocol, "--levels", each.levels, "--seed", each.seed, path});
        ASSERT_EQ(generated.exit_status, 0) << generated.errors;
#else
        const std::string command = std::string(MARATHON_GEN_BINARY) + " --protocol " + each.protocol + " --levels " +
                                    each.levels + " --seed " + each.seed + " " + path;
        ASSERT_EQ(std::system(command.c_str()), 0);
#endif
        int status = -1;
        demo_ptr recording = load(read_file(path), &status);
        ASSERT_EQ(status, DEMO_OK) << demo_error(status);
        EXPECT_EQ(recording->protocol, std::atoi(each.protocol));
        check_served_recording(*recording);
    }
}

#endif

}  // namespace
