// The extended dialect of 15, 666 and 999: a server-info with prefixes and
// extension words, and every code, sound and temporary-entity layout and
// delta bit the words allow. Each sample is built field by field from the
// layouts a server writes, read in the block after such a server-info and
// followed by a nop, so that a rule that takes one byte too few or too many
// leaves the block misaligned; each is also cut at every byte. Then the
// refusals, the switch between the dialect and plain 999, level names, the
// opaque code 83.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "load_both_ways.h"

using namespace demo_bytes;

namespace {

// Payload bytes whose values do not matter: none zero (a zero could end a
// text early), none with its top bit (which would widen an entity number or
// bring more bits).
bytes any(size_t count) {
    bytes made(count);
    for (size_t i = 0; i < count; ++i) made[i] = static_cast<uint8_t>(0x50 + i % 0x2F);
    return made;
}
bytes zero_ended(std::string_view text) { return of(text) + bytes{0}; }
bytes le16(uint16_t value) { return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)}; }
bool has(uint32_t bits, unsigned bit) { return (bits >> bit) & 1u; }
constexpr uint32_t bit(unsigned number) { return uint32_t{1} << number; }

constexpr uint32_t VOICE = 0x02;
constexpr uint32_t DELTAS = 0x08;
constexpr uint32_t PREDICTION = 0x20;
constexpr uint32_t EVENTS = 0x40000000;

// A server-info's settings: the base protocol, its flags, the words.
struct dialect {
    std::string name;
    uint32_t protocol;
    uint32_t flags;
    uint32_t second_word;
    uint32_t first_word = 0;

    size_t c() const {
        if (protocol != 999) return 2;
        return (flags & 0x90) ? 4 : (flags & 0x08) ? 3 : 2;
    }
    size_t a() const {
        if (protocol != 999) return 1;
        return (flags & 0x04) ? 4 : (flags & 0x02) ? 2 : 1;
    }
    size_t a16() const { return a() == 4 ? 4 : 2; }
    bool deltas() const { return second_word & DELTAS; }
    bool prediction() const { return second_word & PREDICTION; }
    bytes level_start(std::string_view level) const {
        const std::string map = "maps/" + std::string(level) + ".bsp";
        const uint32_t* first = first_word ? &first_word : nullptr;
        return server_info_after(extended_server_info_head(protocol, second_word, flags, "id1", first),
                                 "The level " + std::string(level), {map, "progs/player.mdl"}, {"a.wav"});
    }
};

const dialect DIALECTS[] = {
    {"999_default", 999, 0x12, 0x28},
    {"999_int32_every_bit", 999, 0x82, 0x2B, EVENTS},
    {"999_float_angles_deltas_alone", 999, 0x14, 0x08},
    {"999_three_byte_coordinates", 999, 0x0A, 0x29},
    {"15", 15, 0, 0x28},
    {"666", 666, 0, 0x28},
    {"15_no_prediction", 15, 0, 0x0A},
};

struct sample {
    std::string name;
    uint8_t code;
    bytes payload;
};

// What a delta's fields with their own lead bytes hold.
struct delta_choice {
    uint8_t prediction = 0;
    uint8_t angle_byte = 0;     // without 0x20: the prediction's angle byte
    uint8_t bones = 0;
    uint8_t bone_count = 0;
    uint8_t draw = 0;
    bool wide_attachment = false;
    bool long_trail = false;
};

// A delta: its bits bytes, then its fields in the order the server writes them.
bytes delta(const dialect& d, uint32_t bits, const delta_choice& choice = {}) {
    if (bits >> 24) bits |= 0x808080;
    else if (bits >> 16) bits |= 0x8080;
    else if (bits >> 8) bits |= 0x80;
    bytes out{static_cast<uint8_t>(bits)};
    if (has(bits, 7)) out.push_back(static_cast<uint8_t>(bits >> 8));
    if (has(bits, 15)) out.push_back(static_cast<uint8_t>(bits >> 16));
    if (has(bits, 23)) out.push_back(static_cast<uint8_t>(bits >> 24));
    const bool wide = has(bits, 9);
    const bool precise = has(bits, 6) && !d.prediction();
    if (has(bits, 0)) out = out + any(wide ? 2 : 1);
    if (has(bits, 1)) out = out + any(2 * d.c());
    if (has(bits, 2)) out = out + any(d.c());
    if (has(bits, 3)) out = out + any(2 * (precise ? d.a16() : d.a()));
    if (has(bits, 4)) out = out + any(precise ? d.a16() : d.a());
    if (has(bits, 5) || has(bits, 29)) out = out + any(has(bits, 5) && has(bits, 29) ? 4 : has(bits, 29) ? 2 : 1);
    if (has(bits, 6)) {
        const uint8_t p = choice.prediction;
        out.push_back(p);
        static constexpr size_t sizes[7] = {2, 2, 2, 1, 4, 2, 1};
        for (unsigned b = 0; b < 7; ++b)
            if (has(p, b)) out = out + any(sizes[b]);
        if (has(p, 7)) {
            if (d.prediction()) {
                out = out + any(2 * ((has(bits, 3) ? 2 : 0) + (has(bits, 4) ? 1 : 0)));
            } else {
                out.push_back(choice.angle_byte);
                if (has(choice.angle_byte, 7)) out = out + any(1);
            }
        }
    }
    if (has(bits, 10)) out = out + any(wide ? 2 : 1);
    if (has(bits, 11)) out = out + any(wide ? 2 : 1);
    if (has(bits, 12)) out = out + any(1);
    if (has(bits, 13)) out = out + any(2);
    if (has(bits, 14)) out = out + any(1);
    if (has(bits, 16)) out = out + any(1);
    if (has(bits, 17)) out = out + any(1);
    if (has(bits, 18)) {
        out.push_back(choice.bones);
        if (has(choice.bones, 7)) out = out + bytes{choice.bone_count} + any(14 * size_t{choice.bone_count});
        if (has(choice.bones, 6)) out = out + any(3);
    }
    if (has(bits, 19)) {
        out.push_back(choice.draw);
        if ((choice.draw & 7) == 7) out = out + any(1);
    }
    if (has(bits, 20)) out = out + (choice.wide_attachment ? bytes{0x12, 0x81, 0x02} : bytes{0x12, 0x01}) + any(1);
    if (has(bits, 21)) out = out + any(10);
    if (has(bits, 22)) out = out + (choice.long_trail ? bytes{0x05, 0x80} + any(2) : bytes{0x05, 0x00});
    if (has(bits, 24)) out = out + any(3);
    if (has(bits, 25)) out = out + any(5);
    if (has(bits, 26)) out = out + any(1);
    if (has(bits, 27)) out = out + any(wide ? 2 : 1);
    if (has(bits, 28)) out = out + any(2);
    if (has(bits, 30)) out = out + any(2);
    return out;
}

// A sound: the mask bytes, then the fields in the order the player reads them.
bytes sound(const dialect& d, uint8_t mask, uint8_t second = 0) {
    bytes out{mask};
    if (has(mask, 2)) out.push_back(second);
    if (has(mask, 0)) out = out + any(1);
    if (has(mask, 1)) out = out + any(1);
    if (d.deltas()) {
        if (has(mask, 7)) out = out + any(1);
        if (has(mask, 6)) out = out + any(2);
        if (has(mask, 2) && has(second, 0)) out = out + any(6);
        if (has(mask, 5)) out = out + any(2);
    }
    out = out + any(has(mask, 3) ? 3 : 2) + any(has(mask, 4) ? 2 : 1);
    return out + any(3 * d.c());
}

// An entity number as the dialect writes it: 2 bytes, 3 from 0x8000 on in
// the 3-byte form.
bytes entity(const dialect& d, bool three_bytes) {
    return three_bytes && d.deltas() ? bytes{0x34, 0x82, 0x01} : bytes{0x34, 0x02};
}

// Entity updates (code 86): the head, the entries, the end marker.
bytes updates(const dialect& d, const bytes& entries) {
    return (d.prediction() ? any(2) : bytes{}) + any(4) + entries + le16(0);
}

std::vector<sample> samples_of(const dialect& d) {
    std::vector<sample> samples;
    const auto add = [&](std::string name, uint8_t code, const bytes& payload) {
        samples.push_back({std::move(name), code, payload});
    };
    const size_t vec = 3 * d.c();
    const size_t angles = 3 * d.a();
    for (uint8_t code : {1, 2, 27, 28, 30, 33, 40}) add("empty_" + std::to_string(code), code, {});
    add("stat", 3, any(5));
    add("version", 4, le32(d.protocol));
    add("view_entity", 5, any(2));
    add("time", 7, any(d.prediction() ? 6 : 4));
    add("print", 8, zero_ended("hello\n"));
    add("pext", 9, zero_ended("cmd pext\n"));
    add("player_info", 9, zero_ended("//ui 0 \"name\" \"player\"\n"));
    add("view_angles", 10, any(angles));
    add("light_style", 12, any(1) + zero_ended("abc"));
    add("player_name", 13, any(1) + zero_ended("player"));
    add("frags", 14, any(3));
    add("client_data_idle", 15, bytes{0, 0} + any(12));
    add("stop_sound", 16, any(2));
    add("colours", 17, any(2));
    add("particle", 18, any(vec + 5));
    add("damage", 19, any(2 + vec));
    add("static_entity", 20, any(4 + vec + angles));
    add("baseline", 22, any(6 + vec + angles));
    add("pause", 24, any(1));
    add("sign_on", 25, bytes{2});
    add("centre_print", 26, zero_ended("centre"));
    add("static_sound", 29, any(vec + 3));
    add("finale", 31, zero_ended("the end"));
    add("cd_track", 32, any(2));
    add("cutscene", 34, zero_ended(""));
    add("sky_box", 37, zero_ended("sky"));
    add("fog", 41, any(6));
    for (uint8_t f = 0; f < 16; ++f) {
        const size_t flagged = (has(f, 0) ? 2 : 1) + (has(f, 1) ? 2 : 1) + 2 + vec + angles + has(f, 2) + has(f, 3);
        add("baseline_2_" + std::to_string(f), 42, any(2) + bytes{f} + any(flagged));
        add("static_entity_2_" + std::to_string(f), 43, bytes{f} + any(flagged));
    }
    add("static_sound_2", 44, any(vec + 4));
    add("achievement", 52, zero_ended("won"));
    add("local_sound", 56, bytes{0x00} + any(1));
    add("local_sound_wide", 56, bytes{0x10} + any(2));
    add("trail", 60, any(4 + 2 * vec));
    add("point_particles", 61, any(4 + 2 * vec));
    add("point_particle", 62, any(2 + vec));
    add("relative_angles", 85, any(3 * d.a16()));
    add("late_precache", 54, le16(0x8003) + zero_ended("sound/a.wav"));
    add("late_precache_empty", 54, le16(0x4001) + zero_ended(""));
    for (unsigned mask = 0; mask < 256; ++mask) add("sound_" + std::to_string(mask), 6, sound(d, static_cast<uint8_t>(mask)));
    for (uint8_t second : {0x01, 0xFE, 0xFF}) add("sound_second_" + std::to_string(second), 6, sound(d, 0xFF, second));
    for (uint8_t type : {0, 1, 2, 3, 4, 7, 8, 10, 11}) add("temporary_" + std::to_string(type), 23, bytes{type} + any(vec));
    for (uint8_t type : {5, 6, 9, 13}) {
        add("temporary_" + std::to_string(type), 23, bytes{type} + entity(d, false) + any(2 * vec));
        add("temporary_wide_" + std::to_string(type), 23, bytes{type} + entity(d, true) + any(2 * vec));
    }
    add("temporary_12", 23, bytes{12} + any(vec + 2));
    add("rain", 23, bytes{55} + any(3 * vec + 3));
    add("snow", 23, bytes{56} + any(3 * vec + 3));
    if (d.second_word & VOICE) {
        add("voice_empty", 84, any(3) + le16(0));
        add("voice_negative", 84, any(3) + le16(0xFFFF));
        add("voice_300", 84, any(3) + le16(300) + bytes(300, 0));
    }
    if (d.deltas()) {
        add("stat_byte", 51, any(2));
        add("stat_text", 78, any(1) + zero_ended("text"));
        add("stat_float", 79, any(5));
        add("baseline_model_only", 66, le16(0x0234) + bytes{0x80, 0x04} + any(1));
        add("baseline_wide_entity", 66, entity(d, true) + delta(d, bit(1) | bit(10)));
        add("static_extended", 21, delta(d, bit(0) | bit(1) | bit(2) | bit(10)));
        add("idle_frame", 86, updates(d, {}));
        add("forget_all", 86, updates(d, le16(0x8000) + le16(0x0001) + delta(d, bit(8) | bit(10))));
        add("removals", 86, updates(d, le16(0x8005) + le16(0xC001) + bytes{0x02}));
        add("three_byte_entity", 86, updates(d, le16(0x4001) + bytes{0x02} + delta(d, bit(0))));
    }
    return samples;
}

// Every delta bit alone and with what sizes it, each as the payload of codes
// 86, 66 and 21.
std::vector<std::pair<std::string, bytes>> deltas_of(const dialect& d) {
    std::vector<std::pair<std::string, bytes>> deltas;
    const auto add = [&](std::string name, const bytes& made) { deltas.emplace_back(std::move(name), made); };
    add("no_bits", delta(d, 0));
    for (unsigned b = 0; b < 31; ++b) {
        if (b == 7 || b == 15 || b == 23) continue;
        add("bit_" + std::to_string(b), delta(d, bit(b)));
    }
    for (unsigned b : {0u, 10u, 11u, 27u}) add("wide_bit_" + std::to_string(b), delta(d, bit(b) | bit(9)));
    add("effects_both", delta(d, bit(5) | bit(29)));
    add("precise_angles", delta(d, bit(3) | bit(4) | bit(6), {.prediction = 0x30}));
    add("precise_angles_x_z", delta(d, bit(3) | bit(6)));
    for (unsigned p = 0; p < 8; ++p)
        add("prediction_" + std::to_string(p), delta(d, bit(6) | bit(3) | bit(4), {.prediction = static_cast<uint8_t>(1u << p)}));
    add("prediction_angles_y", delta(d, bit(6) | bit(4), {.prediction = 0x80}));
    add("prediction_angle_byte_long", delta(d, bit(6), {.prediction = 0x80, .angle_byte = 0x81}));
    add("prediction_everything", delta(d, bit(6) | bit(3), {.prediction = 0xFF, .angle_byte = 0x80}));
    add("bones_none", delta(d, bit(18), {.bones = 0x00}));
    add("bones_3", delta(d, bit(18), {.bones = 0x80, .bone_count = 3}));
    add("bones_0", delta(d, bit(18), {.bones = 0x80, .bone_count = 0}));
    add("bones_offset", delta(d, bit(18), {.bones = 0x40}));
    add("bones_both", delta(d, bit(18), {.bones = 0xC0, .bone_count = 2}));
    add("draw_flags_7", delta(d, bit(19), {.draw = 0x0F}));
    add("draw_flags_6", delta(d, bit(19), {.draw = 0x06}));
    add("attachment_wide", delta(d, bit(20), {.wide_attachment = true}));
    add("trail_long", delta(d, bit(22), {.long_trail = true}));
    add("everything", delta(d, 0x7F7F7F7F & ~bit(31),
                            {.prediction = 0xFF, .angle_byte = 0x81, .bones = 0xC0, .bone_count = 1, .draw = 7,
                             .wide_attachment = true, .long_trail = true}));
    return deltas;
}

struct read_result {
    int status;
    demo_ptr loaded;
};

// The sample as the first message of the block after the level start,
// followed by a nop, or the file cut `kept` bytes into its payload.
read_result read_after_start(const dialect& d, const sample& each, bool cut = false, size_t kept = 0) {
    const bytes start = block(d.level_start("e1m1"));
    const bytes under_test = message(each.code, each.payload);
    bytes file;
    if (cut)
        file = cdtrack() + start +
               block_with_length(static_cast<uint32_t>(under_test.size() + 1),
                                 bytes(under_test.begin(), under_test.begin() + 1 + static_cast<long>(kept)));
    else
        file = cdtrack() + start + block(under_test + nop());
    int status = -1;
    demo_ptr loaded = load_both_ways(file, &status);
    if (loaded && !cut) {
        EXPECT_EQ(store(*loaded), file);
    }
    return {status, std::move(loaded)};
}

void expect_read_exactly(const dialect& d, const sample& each) {
    SCOPED_TRACE(d.name + " " + each.name + ", code " + std::to_string(each.code));
    const read_result read = read_after_start(d, each);
    ASSERT_EQ(read.status, DEMO_OK) << demo_error(read.status);
    const std::vector<demo_block*> blocks = blocks_of(read.loaded->blocks);
    ASSERT_EQ(blocks.size(), 2u);
    const std::vector<demo_message*> messages = messages_of(*blocks[1]);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]->type, each.code);
    EXPECT_EQ(payload_of(*messages[0]), each.payload);
    EXPECT_EQ(messages[1]->type, MSG_NOP);
    // The file ending at any byte of the payload ends the load there.
    for (size_t kept = 0; kept < each.payload.size(); ++kept) {
        const read_result cut = read_after_start(d, each, true, kept);
        ASSERT_EQ(cut.status, DEMO_UNEXPECTED_END) << "cut after " << kept << " payload bytes";
    }
}

class ExtendedDialect : public testing::TestWithParam<dialect> {};

TEST_P(ExtendedDialect, EveryCodeTheWordsAllowReadsExactlyItsBytes) {
    for (const sample& each : samples_of(GetParam())) expect_read_exactly(GetParam(), each);
}

TEST_P(ExtendedDialect, EveryDeltaBitReadsExactlyItsBytesInCodes86And66And21) {
    const dialect& d = GetParam();
    if (!d.deltas()) GTEST_SKIP() << "no deltas without the second word's 0x08";
    for (const auto& [name, made] : deltas_of(d)) {
        expect_read_exactly(d, {"update_" + name, 86, updates(d, le16(0x0007) + made)});
        expect_read_exactly(d, {"baseline_" + name, 66, entity(d, false) + made});
        expect_read_exactly(d, {"static_" + name, 21, made});
    }
}

// Codes the player stops at, and codes whose extension bit the server-info
// did not announce, are corrupt; so are a temporary entity of a type without
// a layout, a delta with bit 31, bone flags the dialect lacks.
TEST_P(ExtendedDialect, CodesAndFieldsThePlayerStopsAtAreCorrupt) {
    const dialect& d = GetParam();
    std::vector<int> codes = {0, 35, 36, 38, 39, 45, 46, 47, 48, 49, 50, 53, 55, 57, 58, 59, 63, 64, 65};
    for (int code = 67; code < 78; ++code) codes.push_back(code);
    for (int code = 80; code < 83; ++code) codes.push_back(code);
    for (int code = 87; code < 128; ++code) codes.push_back(code);
    if (!d.deltas())
        for (int code : {21, 51, 66, 78, 79, 86}) codes.push_back(code);
    if (!(d.second_word & VOICE)) codes.push_back(84);
    if (!(d.first_word & EVENTS)) codes.push_back(83);
    for (int code : codes) {
        SCOPED_TRACE(code);
        EXPECT_EQ(read_after_start(d, {"refused", static_cast<uint8_t>(code), filler(40, MSG_NOP)}).status, DEMO_CORRUPT);
    }
    for (uint8_t type : {14, 54, 57, 200}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(read_after_start(d, {"temporary", 23, bytes{type} + filler(40, MSG_NOP)}).status, DEMO_CORRUPT);
    }
    if (d.deltas()) {
        EXPECT_EQ(read_after_start(d, {"bit 31", 21, bytes{0x80, 0x80, 0x80, 0x80} + filler(40, 0)}).status,
                  DEMO_CORRUPT);
        for (uint8_t bones : {0x01, 0x20, 0xBF}) {
            SCOPED_TRACE(bones);
            EXPECT_EQ(read_after_start(d, {"bones", 21, bytes{0x80, 0x80, 0x04, bones} + filler(40, 0)}).status,
                      DEMO_CORRUPT);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, ExtendedDialect, testing::ValuesIn(DIALECTS),
                         [](const testing::TestParamInfo<dialect>& info) { return info.param.name; });

// Prefixes in any order and number, the last value of each word counting;
// the game folder only with 0x20; the protocol after the prefixes.
TEST(ExtendedServerInfo, PrefixesInAnyOrderSetTheWordsTheLastValueCounting) {
    const bytes lists = zero_ended("title") + zero_ended("maps/e2m3.bsp") + bytes{0} + zero_ended("a.wav") + bytes{0};
    struct head_case {
        std::string name;
        bytes head;
        bool deltas;      // code 86 reads after it
        bool prediction;  // with its acknowledgement short
        bool events;      // code 83 reads after it
    };
    const bytes second = le32(DEMO_EXTENSIONS_2_MAGIC);
    const bytes first = le32(DEMO_EXTENSIONS_MAGIC);
    const head_case cases[] = {
        {"second alone", second + le32(0x28) + le32(999) + le32(0x12) + zero_ended("") + bytes{8, 0}, true, true, false},
        {"first then second", first + le32(EVENTS) + second + le32(0x08) + le32(15) + bytes{1, 0}, true, false, true},
        {"second then first", second + le32(0x28) + first + le32(EVENTS) + le32(666) + zero_ended("id1") + bytes{16, 0},
         true, true, true},
        {"second twice, the last counting", second + le32(0x20) + second + le32(0x08) + le32(15) + bytes{4, 0}, true,
         false, false},
        {"first twice, the last counting", first + le32(EVENTS) + first + le32(0) + second + le32(0x28) + le32(15) +
                                               zero_ended("a folder") + bytes{4, 0},
         true, true, false},
        {"no bits", second + le32(0) + le32(999) + le32(0x82) + bytes{2, 3}, false, false, false},
    };
    for (const head_case& c : cases) {
        SCOPED_TRACE(c.name);
        const bytes info = message(MSG_SERVER_INFO, c.head + lists);
        const bytes frame = message(86, (c.prediction ? any(2) : bytes{}) + any(4) + le16(0));
        const bytes after = c.deltas ? frame : message(51, any(2));
        const bytes events = message(83, bytes{0x05, 0x86, MSG_NOP});
        const bytes file = demo_file({block(info), block(after + (c.events ? events : nop()))});
        int status = -1;
        const demo_ptr loaded = load_both_ways(file, &status);
        if (!c.deltas) {
            EXPECT_EQ(status, DEMO_CORRUPT);
            continue;
        }
        ASSERT_EQ(status, DEMO_OK) << demo_error(status);
        EXPECT_EQ(store(*loaded), file);
        const std::vector<demo_block*> blocks = blocks_of(loaded->blocks);
        ASSERT_EQ(blocks.size(), 2u);
        const std::vector<demo_message*> messages = messages_of(*blocks[1]);
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(payload_of(*messages[0]).size(), after.size() - 1);
        const demo_server_info_head_fields head = demo_server_info_head_of(c.head.data(), c.head.size());
        EXPECT_EQ(head.size, c.head.size());
        EXPECT_TRUE(head.extended);
        EXPECT_EQ(loaded->protocol, head.protocol);
    }
}

// Unknown extension bits and a protocol other than 15, 666 and 999 after the
// prefixes are an unknown protocol; a count of players outside 1 to 16, and
// a head that runs past its block, a corrupt demo.
TEST(ExtendedServerInfo, UnknownBitsAndProtocolsAreRefused) {
    const bytes lists = zero_ended("t") + zero_ended("maps/e1m1.bsp") + bytes{0} + bytes{0};
    const bytes second = le32(DEMO_EXTENSIONS_2_MAGIC);
    const bytes first = le32(DEMO_EXTENSIONS_MAGIC);
    struct refusal {
        std::string name;
        bytes head;
        int status;
    };
    const refusal refusals[] = {
        {"second word 0x04", second + le32(0x04) + le32(15) + bytes{1, 0}, DEMO_UNKNOWN_PROTOCOL},
        {"second word 0x10", second + le32(0x18) + le32(15) + bytes{1, 0}, DEMO_UNKNOWN_PROTOCOL},
        {"second word bit 31", second + le32(0x80000008) + le32(15) + bytes{1, 0}, DEMO_UNKNOWN_PROTOCOL},
        {"first word 0x01", first + le32(0x01) + le32(15) + bytes{1, 0}, DEMO_UNKNOWN_PROTOCOL},
        {"first word bit 31", first + le32(0x80000000) + le32(999) + le32(0x12) + bytes{1, 0}, DEMO_UNKNOWN_PROTOCOL},
        {"3504 after a prefix", second + le32(0x08) + le32(3504) + bytes{1, 0}, DEMO_UNKNOWN_PROTOCOL},
        {"16 after a prefix", second + le32(0x08) + le32(16) + bytes{1, 0}, DEMO_UNKNOWN_PROTOCOL},
        {"0 after a prefix", second + le32(0x08) + le32(0) + bytes{1, 0}, DEMO_UNKNOWN_PROTOCOL},
        {"no players", second + le32(0x08) + le32(15) + bytes{0, 0}, DEMO_CORRUPT},
        {"17 players", second + le32(0x08) + le32(666) + bytes{17, 0}, DEMO_CORRUPT},
    };
    for (const refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        int status = -1;
        load_both_ways(demo_file({block(message(MSG_SERVER_INFO, r.head + lists) + nop())}), &status);
        EXPECT_EQ(status, r.status);
        // A later server-info is refused alike.
        load_both_ways(demo_file({block(level_start(15, "e1m1")), block(message(MSG_SERVER_INFO, r.head + lists))}),
                       &status);
        EXPECT_EQ(status, r.status);
    }
    // Prefixes, or a folder string, that run to the end of the file.
    bytes endless;
    for (int i = 0; i < 10; ++i) endless = endless + second + le32(0x08);
    for (const bytes& head : {endless, second + le32(0x28) + le32(15) + of("abc")}) {
        int status = -1;
        load_both_ways(cdtrack() + block_with_length(200, message(MSG_SERVER_INFO, head)), &status);
        EXPECT_EQ(status, DEMO_UNEXPECTED_END);
    }
}

// The words hold from the message after the server-info on, in the same
// block and later, until the next server-info: one without a prefix turns
// them off, a version message keeps them.
TEST(ExtendedServerInfo, TheDialectHoldsUntilTheNextServerInfo) {
    const dialect on{"999", 999, 0x12, 0x28};
    const bytes frame = message(86, any(6) + le16(0x0001) + bytes{0x02} + any(8) + le16(0));  // origin x, y as floats
    int status = -1;
    // Same block.
    bytes file = demo_file({block(on.level_start("e1m1") + frame + nop())});
    demo_ptr loaded = load_both_ways(file, &status);
    ASSERT_EQ(status, DEMO_OK) << demo_error(status);
    EXPECT_EQ(store(*loaded), file);
    // A version message changes the protocol, not the words: under 15 the
    // delta's coordinates take 2 bytes.
    const bytes frame_15 = message(86, any(6) + le16(0x0001) + bytes{0x02} + any(4) + le16(0));
    file = demo_file({block(on.level_start("e1m1")), block(version(15) + frame_15 + nop())});
    loaded = load_both_ways(file, &status);
    ASSERT_EQ(status, DEMO_OK) << demo_error(status);
    EXPECT_EQ(store(*loaded), file);
    // Plain 999 after the dialect: code 86 is unknown again, and code 0 reads.
    load_both_ways(demo_file({block(on.level_start("e1m1")), block(level_start_999(0x12, "e1m2")), block(frame)}),
                   &status);
    EXPECT_EQ(status, DEMO_CORRUPT);
    file = demo_file({block(on.level_start("e1m1") + frame), block(level_start_999(0x12, "e1m2") + message(0)),
                      block(on.level_start("e1m3") + frame)});
    loaded = load_both_ways(file, &status);
    ASSERT_EQ(status, DEMO_OK) << demo_error(status);
    EXPECT_EQ(store(*loaded), file);
    EXPECT_EQ(loaded->protocol, 999);
    // Code 0 under the dialect is corrupt.
    load_both_ways(demo_file({block(on.level_start("e1m1") + message(0))}), &status);
    EXPECT_EQ(status, DEMO_CORRUPT);
}

// Prints that fill a block of `length` bytes.
bytes prints_of_length(size_t length) {
    bytes made;
    while (made.size() < length) {
        const size_t left = length - made.size();
        const size_t now = left > 2002 + 3 ? 2002 : left;  // 2000 characters at most, 1 at least
        made = made + print(std::string(now - 2, 'p'));
    }
    return made;
}

// The player refuses a block longer than 64000 bytes under the dialect; a
// plain level after it has the whole 65536 again.
TEST(ExtendedServerInfo, BlocksPast64000BytesAreCorruptUnderTheDialect) {
    const dialect on{"999", 999, 0x12, 0x28};
    for (const size_t length : {size_t{64000}, size_t{64001}, size_t{65536}}) {
        SCOPED_TRACE(length);
        const bytes long_block = block(prints_of_length(length));
        ASSERT_EQ(long_block.size(), 16 + length);
        int status = -1;
        const bytes extended = demo_file({block(on.level_start("e1m1")), long_block, block(nop())});
        const demo_ptr loaded = load_both_ways(extended, &status);
        EXPECT_EQ(status, length <= 64000 ? DEMO_OK : DEMO_CORRUPT);
        if (loaded) {
            EXPECT_EQ(store(*loaded), extended);
        }
        const bytes plain = demo_file({block(on.level_start("e1m1")), block(level_start_999(0x12, "e1m2")), long_block});
        load_both_ways(plain, &status);
        EXPECT_EQ(status, DEMO_OK);
    }
}

// Code 83 takes the rest of its block, whatever bytes stand there, and the
// next block reads under the same rules.
TEST(ExtendedServerInfo, CodeEightyThreeTakesTheRestOfItsBlock) {
    const uint32_t events = EVENTS;
    const bytes info = server_info_after(extended_server_info_head(15, 0x08, 0, "", &events), "t", {"maps/e1m1.bsp"}, {});
    const bytes rest = command("reconnect\n") + level_start(15, "e1m2") + nop();
    for (const bytes& after : {rest, bytes{}}) {
        const bytes file = demo_file({block(info), block(message(51, any(2)) + bytes{83} + after), block(message(51, any(2)))});
        int status = -1;
        const demo_ptr loaded = load_both_ways(file, &status);
        ASSERT_EQ(status, DEMO_OK) << demo_error(status);
        EXPECT_EQ(store(*loaded), file);
        const std::vector<demo_block*> blocks = blocks_of(loaded->blocks);
        ASSERT_EQ(blocks.size(), 3u);
        const std::vector<demo_message*> messages = messages_of(*blocks[1]);
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[1]->type, 83);
        EXPECT_EQ(payload_of(*messages[1]), after);
    }
}

// The head that every reading of a server-info takes: prefixes, protocol,
// flags, folder, the two carried bytes; 0 where the payload is cut.
TEST(ExtendedServerInfo, TheHeadReadsEveryForm) {
    const bytes plain_15 = server_info_head(15);
    EXPECT_EQ(demo_server_info_head_of(plain_15.data(), plain_15.size()).size, 6u);
    const bytes plain_999 = server_info_head(999, 0x82);
    demo_server_info_head_fields head = demo_server_info_head_of(plain_999.data(), plain_999.size());
    EXPECT_EQ(head.size, 10u);
    EXPECT_EQ(head.flags_999, 0x82u);
    EXPECT_FALSE(head.extended);
    const uint32_t events = EVENTS;
    const bytes extended = extended_server_info_head(999, 0x28, 0x12, "id1", &events);
    head = demo_server_info_head_of(extended.data(), extended.size());
    EXPECT_EQ(head.size, 8u + 8u + 4u + 4u + 4u + 2u);
    EXPECT_EQ(head.protocol, 999);
    EXPECT_EQ(head.flags_999, 0x12u);
    EXPECT_EQ(head.extensions[0], EVENTS);
    EXPECT_EQ(head.extensions[1], 0x28u);
    EXPECT_TRUE(head.extended);
    for (size_t cut = 0; cut < extended.size(); ++cut)
        EXPECT_EQ(demo_server_info_head_of(extended.data(), cut).size, 0u) << cut;
    EXPECT_EQ(demo_server_info_head_of(nullptr, 0).size, 0u);
}

}  // namespace
