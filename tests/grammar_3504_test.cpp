// The rules of protocols 3503 and 3504: every code, every bit of the sound,
// the client data and the entity frame, every temporary-entity type, the
// messages that take the rest of their block, and this family's entity
// updates under 15. Each sample is built field by field from the layouts the
// servers write, read as the second message of a block (after a version
// message) and followed by a nop, so that a rule that takes one byte too few
// or too many leaves the block misaligned; each is also cut at every byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "load_both_ways.h"

using namespace demo_bytes;

namespace {

constexpr size_t COORD = 4;  // outside the entity frame
constexpr size_t ANGLE = 2;
constexpr size_t VEC = 3 * COORD;

// Payload bytes whose values do not matter, none of them zero (a zero could
// end a text early) and none a nop.
bytes any(size_t count) {
    bytes made(count);
    for (size_t i = 0; i < count; ++i) made[i] = static_cast<uint8_t>(0x50 + i % 0x2F);
    return made;
}
bytes zero_ended(std::string_view text) { return of(text) + bytes{0}; }
bytes le16(uint16_t value) { return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)}; }
bool has(uint32_t bits, unsigned bit) { return (bits >> bit) & 1u; }

struct sample {
    std::string name;
    uint8_t code;
    bytes payload;
};

// A sound: the fields in the order the server writes them.
bytes sound(uint8_t mask) {
    bytes payload{mask};
    if (has(mask, 0)) payload = payload + any(1);                    // volume
    if (has(mask, 1)) payload = payload + any(1);                    // attenuation
    if (has(mask, 5)) payload = payload + any(2);                    // speed
    payload = payload + any(has(mask, 3) ? 3 : 2);                   // entity and channel
    payload = payload + any(has(mask, 4) ? 2 : 1);                   // sound
    return payload + any(VEC);                                       // origin
}

// Client data: the flag bytes, then per axis punch angle, punch vector and
// velocity, then items and zoom.
bytes client_data(uint32_t bits) {
    if (bits >> 24) bits |= 0x808000;
    else if (bits >> 16) bits |= 0x8000;
    bytes payload = le16(static_cast<uint16_t>(bits));
    if (has(bits, 15)) payload.push_back(static_cast<uint8_t>(bits >> 16));
    if (has(bits, 23)) payload.push_back(static_cast<uint8_t>(bits >> 24));
    if (has(bits, 0)) payload = payload + any(1);
    if (has(bits, 1)) payload = payload + any(1);
    for (unsigned axis = 0; axis < 3; ++axis) {
        if (has(bits, 2 + axis)) payload = payload + any(2);
        if (has(bits, 16 + axis)) payload = payload + any(4);
        if (has(bits, 5 + axis)) payload = payload + any(4);
    }
    if (has(bits, 9)) payload = payload + any(4);
    if (has(bits, 19)) payload = payload + any(2);
    return payload;
}

// One entity update of an entity frame: the bits bytes, then the fields in
// the order the server writes them.
struct animation {
    uint8_t type = 0;
    uint8_t bones = 0;
};
bytes entity_update(uint16_t entity, uint32_t bits, animation animated = {}) {
    if (bits >> 24) bits |= 0x808080;
    else if (bits >> 16) bits |= 0x8080;
    else if (bits >> 8) bits |= 0x80;
    bytes update = le16(entity) + bytes{static_cast<uint8_t>(bits)};
    for (unsigned at = 1; at < 4 && has(bits, 8 * at - 1); ++at) update.push_back(static_cast<uint8_t>(bits >> (8 * at)));
    if (has(bits, 8)) update = update + any(1);
    if (has(bits, 1)) update = update + any(has(bits, 11) ? 12 : 6);
    if (has(bits, 2)) update = update + any(has(bits, 12) ? 6 : 3);
    if (has(bits, 3)) update = update + any(has(bits, 13) ? 2 : 1);
    if (has(bits, 4)) update = update + any(has(bits, 21) ? 2 : 1);
    if (has(bits, 5)) update = update + any(1);
    if (has(bits, 6)) update = update + any(has(bits, 20) ? 4 : has(bits, 19) ? 2 : 1);
    for (unsigned bit : {9u, 10u, 14u}) if (has(bits, bit)) update = update + any(1);
    if (has(bits, 16)) update = update + any(3);
    if (has(bits, 17)) update = update + any(10);
    if (has(bits, 18)) update = update + any(2);
    if (has(bits, 22)) update = update + any(3);
    if (has(bits, 24)) update = update + any(3);
    if (has(bits, 25)) {
        update.push_back(animated.type);
        const size_t frames = animated.type + 1u;
        if (animated.type < 4) update = update + any(4 * frames + (frames > 1 ? frames : 0));
        else update = update + any(2) + bytes{animated.bones} + any(14u * animated.bones);
    }
    if (has(bits, 26)) update = update + any(2);
    return update;
}

constexpr uint16_t FRAME_END = 0x8000;

bytes entity_frame(int32_t protocol, const bytes& updates) {
    return any(protocol == 3504 ? 8 : 4) + updates + le16(FRAME_END);
}

// Temporary entities by type: what follows the type byte.
std::vector<std::pair<uint8_t, bytes>> temporary_entities() {
    std::vector<std::pair<uint8_t, bytes>> types;
    for (uint8_t type : {0, 1, 2, 3, 4, 7, 8, 10, 11, 57, 58, 59, 70, 72, 75, 78}) types.push_back({type, any(VEC)});
    for (uint8_t type : {5, 6, 9, 13}) types.push_back({type, any(2 + 2 * VEC)});
    types.push_back({12, any(VEC + 2)});
    types.push_back({16, any(VEC + 3 * COORD)});
    types.push_back({17, zero_ended("progs/bolt.mdl") + any(2 + 2 * VEC)});
    types.push_back({17, zero_ended("") + any(2 + 2 * VEC)});
    for (uint8_t type : {50, 51}) types.push_back({type, any(VEC + 4)});
    types.push_back({52, any(2 * VEC + COORD + 2)});
    types.push_back({53, any(VEC + 3)});
    types.push_back({54, any(3 * VEC + 4 + COORD)});
    for (uint8_t type : {55, 56}) types.push_back({type, any(3 * VEC + 3)});
    types.push_back({73, any(VEC + 5)});
    for (uint8_t type : {74, 77, 79}) types.push_back({type, any(2 * VEC + 1)});
    types.push_back({76, any(3 * VEC)});
    return types;
}

// Every code that reads alike under 3503 and 3504, with its payload.
std::vector<sample> common_samples() {
    std::vector<sample> samples;
    const auto add = [&samples](std::string name, int code, const bytes& payload) {
        samples.push_back({std::move(name), static_cast<uint8_t>(code), payload});
    };
    for (int code : {1, 2, 27, 28, 30, 33}) add("empty", code, {});
    add("stat", 3, any(5));
    add("view_entity", 5, any(2));
    add("time", 7, any(4));
    for (int code : {8, 9, 26, 31, 34, 36, 37}) {
        add("text", code, zero_ended("Server: a text\n"));
        add("text_empty", code, zero_ended(""));
    }
    add("view_angles", 10, any(3 * ANGLE));
    add("light_style", 12, bytes{3} + zero_ended("abcz"));
    add("player_name", 13, bytes{0} + zero_ended("player"));
    add("frags", 14, any(3));
    add("stop_sound", 16, any(2));
    add("colours", 17, any(2));
    add("particle", 18, any(VEC + 5));
    add("damage", 19, any(2 + VEC));
    add("static_entity", 20, any(4) + any(3 * COORD + 3 * ANGLE));
    add("baseline", 22, any(2 + 4) + any(3 * COORD + 3 * ANGLE));
    add("pause", 24, any(1));
    add("sign_on", 25, bytes{2});
    add("static_sound", 29, any(VEC + 3));
    add("cd_track", 32, any(2));
    add("show_picture", 35, zero_ended("label") + zero_ended("gfx/pic") + any(4));
    add("show_picture_empty", 35, zero_ended("") + zero_ended("") + any(4));
    add("download_empty", 50, any(4) + le16(0));
    add("download_300", 50, any(4) + le16(300) + bytes(300, 0));
    add("stat_byte", 51, any(2));
    add("effect", 52, any(VEC + 4));
    add("effect_large", 53, any(VEC + 6));
    add("late_precache", 54, any(2) + zero_ended("sound/a.wav"));
    add("baseline_large", 55, any(8) + any(3 * COORD + 3 * ANGLE));
    add("static_entity_large", 56, any(6) + any(3 * COORD + 3 * ANGLE));
    add("static_sound_large", 59, any(VEC + 4));
    add("trail", 60, any(4 + 2 * VEC));
    add("point_particles", 61, any(2 + 2 * VEC + 2));
    add("point_particle", 62, any(2 + VEC));
    add("server_info", 11, server_info_head(3504) + zero_ended("title") + zero_ended("maps/e1m1.bsp") + bytes{0} +
                               zero_ended("a.wav") + bytes{0});
    for (unsigned mask = 0; mask < 256; ++mask) add("sound_" + std::to_string(mask), 6, sound(static_cast<uint8_t>(mask)));
    for (unsigned bit = 0; bit < 32; ++bit) add("client_bit_" + std::to_string(bit), 15, client_data(uint32_t{1} << bit));
    add("client_idle", 15, client_data(0));
    add("client_all_fields", 15, client_data(0xF02FF));
    for (const auto& [type, rest] : temporary_entities())
        add("temporary_" + std::to_string(type), 23, bytes{type} + rest);
    // Entity updates under 3504: section 5's layout with these coordinates
    // and angles; bits 15 and 23 bring extend bytes.
    add("update_80", 0x80, any(1));
    add("update_8F_00", 0x8F, bytes{0x00} + any(1 + 3 * COORD + 0));
    add("update_FF_FF_FF_FF", 0xFF, bytes{0xFF, 0xFF, 0xFF} + any(1 + 3 * COORD + 3 * ANGLE + 6 + 6 + 2));
    return samples;
}

// Entity frames: every bit alone, with each size bit, every animation type.
std::vector<sample> entity_frame_samples(int32_t protocol) {
    std::vector<sample> samples;
    const auto add = [&](std::string name, const bytes& updates) {
        samples.push_back({std::move(name), MSG_ENTITY_FRAME, entity_frame(protocol, updates)});
    };
    add("frame_empty", {});
    add("frame_removal", le16(0x8005));
    add("frame_bits_0", entity_update(1, 0));
    for (unsigned bit = 0; bit < 32; ++bit) {
        if (bit == 25) continue;
        add("frame_bit_" + std::to_string(bit), entity_update(7, uint32_t{1} << bit));
    }
    // Each size bit with the field it sizes.
    add("frame_origin_floats", entity_update(2, 0x802));
    add("frame_angles_shorts", entity_update(2, 0x1004));
    add("frame_model_short", entity_update(2, 0x2008));
    add("frame_frame_short", entity_update(2, 0x200010));
    add("frame_effects_short", entity_update(2, 0x80040));
    add("frame_effects_long", entity_update(2, 0x100040));
    add("frame_effects_long_over_short", entity_update(2, 0x180040));
    for (uint8_t type = 0; type < 4; ++type)
        add("frame_animation_" + std::to_string(type), entity_update(3, 1u << 25, {type, 0}));
    for (uint8_t bones : {0, 1, 3})
        add("frame_bones_" + std::to_string(bones), entity_update(3, 1u << 25, {4, bones}));
    add("frame_everything", entity_update(4, 0x07FFFFFF, {2, 0}) + le16(0x8009) + entity_update(9, 0x3E) +
                                entity_update(600, 0x7FFFFFFF, {4, 2}));
    return samples;
}

struct read_result {
    int status;
    demo_ptr loaded;
};

read_result read_after_version(int32_t protocol, const sample& each, bool cut = false, size_t kept = 0) {
    const bytes prefix = version(static_cast<uint32_t>(protocol));
    const bytes under_test = message(each.code, each.payload);
    bytes file;
    if (cut)
        file = demo_file({block_with_length(static_cast<uint32_t>(prefix.size() + under_test.size() + 1),
                                            prefix + bytes(under_test.begin(), under_test.begin() + 1 + static_cast<long>(kept)))});
    else
        file = demo_file({block(prefix + under_test + nop())});
    int status = -1;
    demo_ptr loaded = load_both_ways(file, &status);
    if (loaded && !cut) {
        EXPECT_EQ(store(*loaded), file);
    }
    return {status, std::move(loaded)};
}

void expect_read_exactly(int32_t protocol, const sample& each) {
    SCOPED_TRACE(std::to_string(protocol) + " " + each.name + ", code " + std::to_string(each.code));
    const read_result read = read_after_version(protocol, each);
    ASSERT_EQ(read.status, DEMO_OK) << demo_error(read.status);
    const std::vector<demo_message*> messages = messages_of(*read.loaded->blocks);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1]->type, each.code);
    EXPECT_EQ(payload_of(*messages[1]), each.payload);
    EXPECT_EQ(messages[2]->type, MSG_NOP);
    // The file ending at any byte of the payload ends the load there.
    for (size_t kept = 0; kept < each.payload.size(); ++kept) {
        const read_result cut = read_after_version(protocol, each, true, kept);
        ASSERT_EQ(cut.status, DEMO_UNEXPECTED_END) << "cut after " << kept << " payload bytes";
    }
}

class Grammar3504 : public testing::TestWithParam<int32_t> {};

TEST_P(Grammar3504, EveryCodeAndBitReadsExactlyItsBytes) {
    for (const sample& each : common_samples()) expect_read_exactly(GetParam(), each);
    for (const sample& each : entity_frame_samples(GetParam())) expect_read_exactly(GetParam(), each);
}

TEST_P(Grammar3504, CodesWithoutARuleAreCorrupt) {
    std::vector<int> codes = {0, 21};
    for (int code = 38; code < 50; ++code) codes.push_back(code);
    for (int code = 63; code < 128; ++code) codes.push_back(code);
    for (int code : codes) {
        SCOPED_TRACE(code);
        const read_result read = read_after_version(GetParam(), {"unknown", static_cast<uint8_t>(code), filler(40, MSG_NOP)});
        EXPECT_EQ(read.status, DEMO_CORRUPT);
    }
    // An animation type without a layout.
    for (uint8_t type : {5, 200}) {
        const bytes frame = entity_frame(GetParam(), le16(3) + bytes{0x80, 0x80, 0x80, 0x02, type} + filler(40, 0));
        EXPECT_EQ(read_after_version(GetParam(), {"animation", MSG_ENTITY_FRAME, frame}).status, DEMO_CORRUPT) << int{type};
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, Grammar3504, testing::Values(3503, 3504));

// The client program's entities, and a temporary entity of a type that only
// a client program knows, take every byte of the rest of their block, even
// bytes that would read as messages: a command, a server-info, a nop.
TEST(Grammar3504, MessagesThatDoNotTellTheirEndTakeTheRestOfTheBlock) {
    const bytes after = bytes{0x05, 0x00, 0x10, 0x20} + le16(0) + message(3, any(5)) +
                        message(MSG_ENTITY_FRAME, entity_frame(3504, entity_update(1, 0x02))) +
                        command("reconnect\n") + level_start(15, "e1m2") + nop();
    struct opaque_case {
        std::string name;
        bytes opening;  // the code and what the rule reads of it
    };
    const opaque_case cases[] = {
        {"client entities", bytes{MSG_CLIENT_ENTITIES}},
        {"client entities alone", bytes{MSG_CLIENT_ENTITIES}},
        {"temporary entity 200", bytes{MSG_SUBTYPED, 200}},
        {"temporary entity 14", bytes{MSG_SUBTYPED, 14}},
        {"temporary entity 255", bytes{MSG_SUBTYPED, 255}},
    };
    for (int32_t protocol : {3503, 3504}) {
        for (const opaque_case& c : cases) {
            SCOPED_TRACE(std::to_string(protocol) + " " + c.name);
            const bytes rest = c.name == "client entities alone" ? bytes{} : after;
            const bytes before = version(static_cast<uint32_t>(protocol)) + message(7, any(4));
            const bytes file = demo_file({block(before + c.opening + rest), block(nop())});
            int status = -1;
            demo_ptr loaded = load_both_ways(file, &status);
            ASSERT_EQ(status, DEMO_OK) << demo_error(status);
            const std::vector<demo_block*> blocks = blocks_of(loaded->blocks);
            ASSERT_EQ(blocks.size(), 2u);
            const std::vector<demo_message*> messages = messages_of(*blocks[0]);
            ASSERT_EQ(messages.size(), 3u);
            EXPECT_EQ(messages[2]->type, c.opening[0]);
            EXPECT_EQ(payload_of(*messages[2]), bytes(c.opening.begin() + 1, c.opening.end()) + rest);
            EXPECT_EQ(store(*loaded), file);
            // The next block is read under the same rules again.
            EXPECT_EQ(messages_of(*blocks[1]).front()->type, MSG_NOP);
        }
    }
    // A temporary entity whose type byte would lie past its block's end.
    int status = -1;
    load_both_ways(demo_file({block(version(3504) + bytes{MSG_SUBTYPED}), block(bytes{200} + nop())}), &status);
    EXPECT_EQ(status, DEMO_CORRUPT);
    // Under 15 a temporary entity of an unknown type stays corrupt.
    load_both_ways(demo_file({block(version(15) + bytes{MSG_SUBTYPED, 200} + nop())}), &status);
    EXPECT_EQ(status, DEMO_CORRUPT);
}

// Under 15 this family's entity updates carry extend bytes: bit 15 a byte
// for bits 16 to 23, bit 23 one for 24 to 31; 17 to 22, 26 and 27 bring a
// byte each, 16, 24, 25 and 28 to 31 none. Its own codes stay unknown under
// 15: a recording that uses them is corrupt, never read another way.
TEST(Grammar3504, UnderFifteenExtendBytesAreReadAndThisFamilysCodesStayCorrupt) {
    for (unsigned bit = 16; bit < 32; ++bit) {
        SCOPED_TRACE(bit);
        const bool counted = (bit >= 17 && bit <= 22) || bit == 26 || bit == 27;
        uint32_t flags = 0x8001 | uint32_t{1} << bit;
        if (bit > 23) flags |= 0x800000;
        bytes lead = {static_cast<uint8_t>(flags >> 8), static_cast<uint8_t>(flags >> 16)};
        if (flags & 0x800000) lead.push_back(static_cast<uint8_t>(flags >> 24));
        const sample each{"extended", 0x81, lead + any(1 + (counted ? 1 : 0))};
        expect_read_exactly(15, each);
    }
    std::vector<sample> theirs = {
        {"show picture", 35, zero_ended("a") + zero_ended("b") + any(4)},
        {"hide picture", 36, zero_ended("a")},
        {"download", 50, any(4) + le16(2) + any(2)},
        {"stat byte", 51, any(2)},
        {"effect large", 53, any(12)},
        {"late precache", 54, any(2) + zero_ended("a")},
        {"entity frame", 57, any(8) + le16(FRAME_END)},
        {"client entities", 58, le16(0)},
        {"static sound large", 59, any(10)},
        {"trail", 60, any(16)},
        {"point particles", 61, any(16)},
        {"point particle", 62, any(8)},
        {"temporary entity 16", 23, bytes{16} + any(12)},
        {"temporary entity 50", 23, bytes{50} + any(10)},
        {"temporary entity 79", 23, bytes{79} + any(13)},
    };
    for (const sample& each : theirs) {
        SCOPED_TRACE(each.name);
        EXPECT_EQ(read_after_version(15, each).status, DEMO_CORRUPT);
    }
}

}  // namespace
