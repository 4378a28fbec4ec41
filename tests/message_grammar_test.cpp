// How many payload bytes the reader assigns to each message code, under the
// rules before any protocol is known (0), of protocol 15, of protocol 666 and
// of protocol 999 under several flags words.
//
// Every case is read as the second message of a block (after a version
// message that selects the protocol, or under 999 a server-info that also
// sets the sizes of coordinates and angles, or as the first one for protocol
// 0) and
// is followed by a nop in the same block, whose length counts exactly the
// bytes in the file: a rule that reads one byte too few or too many leaves
// the block misaligned and the load fails.
#include <gtest/gtest.h>

#include <bit>
#include <cctype>
#include <string>
#include <vector>

#include "load_both_ways.h"

using namespace demo_bytes;

namespace {

// Bytes 0x50, 0x51, ...: every one of them is a rejected code, so a rule
// that stops short makes the reader fail on the next byte.
bytes run(size_t count) {
    bytes made(count);
    for (size_t i = 0; i < count; ++i) made[i] = static_cast<uint8_t>(0x50 + i % 0x2F);
    return made;
}

bytes chars(size_t count, char character) { return bytes(count, static_cast<uint8_t>(character)); }

// A protocol 999 case read after the version message alone, before any
// server-info has set the flags.
constexpr uint32_t NO_SERVER_INFO = 0xFFFFFFFF;

// The message that selects the protocol of the case, none for protocol 0.
// Under 999 it is a server-info with the case's flags word.
bytes protocol_prefix(int32_t protocol, uint32_t flags) {
    if (protocol == 0) return {};
    if (protocol == 999 && flags != NO_SERVER_INFO) return server_info_999(flags, "", {});
    return version(static_cast<uint32_t>(protocol));
}

// The fixed bytes of a server-info payload: six, ten under 999; under
// protocol 0 they establish the protocol, so they carry 15 there.
bytes server_info_fixed(int32_t protocol, uint32_t flags = 0) {
    if (protocol == 999) return server_info_head(999, flags == NO_SERVER_INFO ? 0 : flags);
    return server_info_head(protocol == 666 ? 666 : 15);
}

struct grammar_case {
    std::string name;
    int32_t protocol;
    uint8_t code;
    bytes payload;  // the bytes after the code byte in the file
    int status;     // DEMO_OK, or the status of the load
    uint32_t size;  // the payload size when the load succeeds
    bool file_ends_in_message = false;  // no more bytes after `payload`
    uint32_t flags = NO_SERVER_INFO;    // protocol 999: the flags word in force
};

void PrintTo(const grammar_case& c, std::ostream* out) {
    *out << c.name << ", protocol " << c.protocol << ", code " << int{c.code} << ", " << c.payload.size()
         << " payload bytes";
    if (c.protocol == 999 && c.flags != NO_SERVER_INFO) *out << ", flags " << c.flags;
}

struct case_table {
    std::vector<grammar_case> cases;
    uint32_t flags = NO_SERVER_INFO;  // for the protocol 999 cases added

    void accepted(std::string name, std::initializer_list<int32_t> protocols, uint8_t code, const bytes& payload,
                  uint32_t size) {
        for (int32_t protocol : protocols) cases.push_back({name, protocol, code, payload, DEMO_OK, size, false, flags});
    }
    // Nops follow the rejected bytes: a reader that took the message for
    // any size up to 40 would load the block.
    void rejected(std::string name, std::initializer_list<int32_t> protocols, uint8_t code, const bytes& payload) {
        for (int32_t protocol : protocols)
            cases.push_back({name, protocol, code, payload + filler(40, MSG_NOP), DEMO_CORRUPT, 0, false, flags});
    }
    void truncated(std::string name, std::initializer_list<int32_t> protocols, uint8_t code, const bytes& payload) {
        for (int32_t protocol : protocols)
            cases.push_back({name, protocol, code, payload, DEMO_UNEXPECTED_END, 0, true, flags});
    }
    // The whole payload accepted, and the file ending after each of its bytes.
    void accepted_and_cut(const std::string& name, std::initializer_list<int32_t> protocols, uint8_t code,
                          const bytes& payload) {
        accepted(name, protocols, code, payload, static_cast<uint32_t>(payload.size()));
        for (size_t cut = 0; cut < payload.size(); ++cut)
            truncated(name + "_cut_" + std::to_string(cut), protocols, code,
                      bytes(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(cut)));
    }
};

// Protocol 999 reads every code as 666 does, with the sizes of coordinates
// and angles that the flags say; before its first server-info, and with
// flags 0, those are 666's.
constexpr std::initializer_list<int32_t> ALL = {0, 15, 666, 999};
constexpr std::initializer_list<int32_t> BEFORE_666 = {0, 15};
constexpr std::initializer_list<int32_t> ONLY_666 = {666, 999};

// The flags words of protocol 999 that the cases below are read under, with
// the size of a coordinate (c) and of an angle (a) that each gives.
struct flags_999 {
    uint32_t flags;
    uint32_t c;
    uint32_t a;
};
constexpr flags_999 FLAGS_999[] = {
    {NO_SERVER_INFO, 2, 1}, {0x00, 2, 1}, {0x02, 2, 2}, {0x82, 4, 2}, {0x88, 4, 1}, {0x92, 4, 2},
    {0x06, 2, 4},           {0x14, 4, 4}, {0x08, 3, 1}, {0x0A, 3, 2}, {0x7FFFFF00, 2, 1},
};

// Code 42: a 2-byte entity number, then the flag byte. Entity numbers whose
// low byte takes every pattern of bits 0x01 to 0x04, against every flag
// combination: a reader that took the entity number for the flags would size
// most of them wrongly.
void add_code_42_cases(case_table& table) {
    for (uint8_t low = 0; low < 8; ++low) {
        for (uint8_t flags = 0; flags < 16; ++flags) {
            const bytes lead = {static_cast<uint8_t>(0xA8 | low), 0x01, static_cast<uint8_t>(0x70 | flags)};
            const std::string name = "entity_" + std::to_string(low) + "_flags_" + std::to_string(flags);
            // Bit 0x08, the scale, counts under every protocol.
            const auto counted = static_cast<uint32_t>(std::popcount(flags & 0x0Fu));
            table.accepted(name, ALL, MSG_FLAGGED_42, lead + run(13 + counted), 16 + counted);
        }
    }
    // As a server of the 666 family sends it: entity 11, flags 0x04 (a
    // translucency, the last byte), 17 payload bytes.
    const bytes measured = {0x0b, 0x00, 0x04, 0x02, 0x00, 0x00, 0x00, 0x00, 0x03,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x80};
    table.accepted("measured", ALL, MSG_FLAGGED_42, measured, 17);
    table.truncated("entity_missing", ALL, MSG_FLAGGED_42, {});
    table.truncated("entity_half", ALL, MSG_FLAGGED_42, bytes{0x0b});
    table.truncated("flags_missing", ALL, MSG_FLAGGED_42, bytes{0x0b, 0x00});
    table.truncated("last_byte_missing", ALL, MSG_FLAGGED_42, bytes(measured.begin(), measured.end() - 1));
}

// Every code whose size depends on the sizes of coordinates (c) and angles
// (a), under one flags word of protocol 999.
void add_999_cases(case_table& table, const flags_999& under) {
    const uint32_t c = under.c;
    const uint32_t a = under.a;
    table.flags = under.flags;
    const auto sized = [&](std::string name, uint8_t code, const bytes& lead, uint32_t size) {
        table.accepted(name, {999}, code, lead + run(size - lead.size()), size);
    };
    sized("angles", MSG_CODE_10, {}, 3 * a);
    sized("point", MSG_CODE_18, {}, 5 + 3 * c);
    sized("point", MSG_CODE_19, {}, 2 + 3 * c);
    sized("point_angles", MSG_CODE_20, {}, 4 + 3 * c + 3 * a);
    sized("point_angles", MSG_CODE_22, {}, 6 + 3 * c + 3 * a);
    sized("point", MSG_CODE_29, {}, 3 + 3 * c);
    sized("point", MSG_CODE_44, {}, 4 + 3 * c);
    sized("flags_00", MSG_FLAGGED_6, {0x00}, 4 + 3 * c);
    sized("flags_1B", MSG_FLAGGED_6, {0x1B}, 4 + 3 * c + 4);
    sized("flags_E4_uncounted", MSG_FLAGGED_6, {0xE4}, 4 + 3 * c);
    for (uint8_t subtype : {0, 1, 2, 3, 4, 7, 8, 10, 11}) sized("subtype", MSG_SUBTYPED, {subtype}, 1 + 3 * c);
    for (uint8_t subtype : {5, 6, 9, 13}) sized("subtype", MSG_SUBTYPED, {subtype}, 3 + 6 * c);
    sized("subtype", MSG_SUBTYPED, {12}, 3 + 3 * c);
    table.rejected("subtype_14", {999}, MSG_SUBTYPED, bytes{14});
    sized("flags_00", MSG_FLAGGED_42, {0x34, 0x02, 0x00}, 7 + 3 * c + 3 * a);
    sized("flags_0F", MSG_FLAGGED_42, {0x34, 0x02, 0x0F}, 7 + 3 * c + 3 * a + 4);
    sized("flags_08_scale", MSG_FLAGGED_42, {0x00, 0x00, 0x08}, 7 + 3 * c + 3 * a + 1);
    sized("flags_F0_uncounted", MSG_FLAGGED_42, {0xFF, 0x01, 0xF0}, 7 + 3 * c + 3 * a);
    sized("flags_00", MSG_FLAGGED_43, {0x00}, 5 + 3 * c + 3 * a);
    sized("flags_08_scale", MSG_FLAGGED_43, {0x08}, 5 + 3 * c + 3 * a + 1);
    sized("flags_FF", MSG_FLAGGED_43, {0xFF}, 5 + 3 * c + 3 * a + 4);
    // Flag-coded: bits 1 to 3 a coordinate each, bits 4, 8 and 9 an angle
    // each, bit 20 one byte; the entity byte is always there.
    sized("coded_80", 0x80, {}, 1);
    sized("coded_82_x", 0x82, {}, 1 + c);
    sized("coded_8E_origin", 0x8E, {}, 1 + 3 * c);
    sized("coded_90_angle", 0x90, {}, 1 + a);
    sized("coded_C0", 0xC0, {}, 2);
    sized("coded_81_03_angles", 0x81, {0x03}, 2 + 2 * a);
    sized("coded_81_7C", 0x81, {0x7C}, 2 + 5);
    sized("coded_9F_03_all_angles", 0x9F, {0x03}, 2 + 3 * c + 3 * a);
    sized("coded_81_80_10_scale", 0x81, {0x80, 0x10}, 4);
    sized("coded_81_80_6F", 0x81, {0x80, 0x6F}, 3 + 4);
    sized("coded_FF_FF_FF_00_largest", 0xFF, {0xFF, 0xFF, 0x00}, 4 + 3 * c + 3 * a + 1 + 5 + 5);
    // Codes whose size holds no coordinate or angle keep it.
    sized("fixed", MSG_CODE_3, {}, 5);
    sized("fixed", MSG_CODE_41, {}, 6);
    sized("word_FFFF_FF_7F", MSG_FLAG_WORD, {0xFF, 0xFF, 0xFF, 0x7F}, 36);
    table.accepted("text", {999}, MSG_TEXT_37, of("hi") + bytes{0}, 3);
    // Ends inside a message whose size the flags set.
    table.truncated("angles_short", {999}, MSG_CODE_10, run(3 * a - 1));
    table.truncated("point_short", {999}, MSG_CODE_22, run(6 + 3 * c + 3 * a - 1));
    table.truncated("coded_8E_short", {999}, 0x8E, run(3 * c));
    table.flags = NO_SERVER_INFO;
}

std::vector<grammar_case> grammar_cases() {
    case_table table;

    // Fixed sizes, the same under every protocol.
    const std::pair<uint8_t, uint32_t> fixed_sizes[] = {
        {0, 0},   {1, 0},   {2, 0},  {3, 5},  {5, 2},  {7, 4},  {10, 3}, {14, 3},
        {16, 2},  {17, 2},  {18, 11}, {19, 8}, {20, 13}, {21, 0}, {22, 15}, {24, 1},
        {25, 1},  {27, 0},  {28, 0}, {29, 9}, {30, 0}, {32, 2}, {33, 0},
    };
    for (auto [code, size] : fixed_sizes) table.accepted("fixed", ALL, code, run(size), size);
    // The version message itself: it sets the protocol under protocol 0 and
    // is carried unexamined once the protocol is known.
    table.accepted("version_sets_protocol", {0}, MSG_VERSION, le32(15), 4);
    table.accepted("version_unexamined", {15, 666, 999}, MSG_VERSION, run(4), 4);

    // Flag-byte rule: code 6 counts bits 0x01, 0x02, 0x08 and 0x10 under
    // every protocol, and under 15 bit 0x20 twice; code 43 counts 0x01,
    // 0x02, 0x04 and 0x08 (code 42 has a table of its own below).
    table.accepted("flags_00", ALL, MSG_FLAGGED_6, bytes{0x00} + run(9), 10);
    table.accepted("flags_01", ALL, MSG_FLAGGED_6, bytes{0x01} + run(10), 11);
    table.accepted("flags_02", ALL, MSG_FLAGGED_6, bytes{0x02} + run(10), 11);
    table.accepted("flags_C4_uncounted", ALL, MSG_FLAGGED_6, bytes{0xC4} + run(9), 10);
    table.accepted("flags_E4_speed", BEFORE_666, MSG_FLAGGED_6, bytes{0xE4} + run(11), 12);
    table.accepted("flags_E4_uncounted", ONLY_666, MSG_FLAGGED_6, bytes{0xE4} + run(9), 10);
    table.accepted("flags_1B", ALL, MSG_FLAGGED_6, bytes{0x1B} + run(13), 14);
    table.accepted("flags_08", ALL, MSG_FLAGGED_6, bytes{0x08} + run(10), 11);
    table.accepted("flags_10", ALL, MSG_FLAGGED_6, bytes{0x10} + run(10), 11);
    table.accepted("flags_00", ALL, MSG_FLAGGED_43, bytes{0x00} + run(13), 14);
    table.accepted("flags_03", ALL, MSG_FLAGGED_43, bytes{0x03} + run(15), 16);
    table.accepted("flags_F7", ALL, MSG_FLAGGED_43, bytes{0xF7} + run(16), 17);
    table.accepted("flags_FF_scale", ALL, MSG_FLAGGED_43, bytes{0xFF} + run(17), 18);

    // Subtype rule: 7, 15 or 9 bytes by subtype; above 13 there is no rule.
    const uint32_t subtype_sizes[14] = {7, 7, 7, 7, 7, 15, 15, 7, 7, 15, 7, 7, 9, 15};
    for (uint8_t subtype = 0; subtype < 14; ++subtype)
        table.accepted("subtype_" + std::to_string(subtype), ALL, MSG_SUBTYPED,
                       bytes{subtype} + run(subtype_sizes[subtype] - 1), subtype_sizes[subtype]);
    for (uint8_t subtype : {14, 15, 200, 255})
        table.rejected("subtype_" + std::to_string(subtype), ALL, MSG_SUBTYPED, bytes{subtype});

    // Flag-word rule: 14 bytes and one per counted bit; under 666 bit 15 and
    // bit 23 each bring one more flag byte, and bit 31 is rejected.
    table.accepted("word_0000", ALL, MSG_FLAG_WORD, bytes{0x00, 0x00} + run(12), 14);
    table.accepted("word_0001", ALL, MSG_FLAG_WORD, bytes{0x01, 0x00} + run(13), 15);
    table.accepted("word_00FF", ALL, MSG_FLAG_WORD, bytes{0xFF, 0x00} + run(20), 22);
    table.accepted("word_0F00_uncounted", ALL, MSG_FLAG_WORD, bytes{0x00, 0x0F} + run(12), 14);
    table.accepted("word_7000", ALL, MSG_FLAG_WORD, bytes{0x00, 0x70} + run(15), 17);
    table.accepted("word_8000_no_third_byte", BEFORE_666, MSG_FLAG_WORD, bytes{0x00, 0x80} + run(12), 14);
    table.accepted("word_FFFF", BEFORE_666, MSG_FLAG_WORD, bytes{0xFF, 0xFF} + run(23), 25);
    table.accepted("word_FFFF_00", ONLY_666, MSG_FLAG_WORD, bytes{0xFF, 0xFF, 0x00} + run(23), 26);
    table.accepted("word_FFFF_FF_7F", ONLY_666, MSG_FLAG_WORD, bytes{0xFF, 0xFF, 0xFF, 0x7F} + run(32), 36);
    table.accepted("word_8000_7F", ONLY_666, MSG_FLAG_WORD, bytes{0x00, 0x80, 0x7F} + run(19), 22);
    table.accepted("word_8000_80_00", ONLY_666, MSG_FLAG_WORD, bytes{0x00, 0x80, 0x80, 0x00} + run(12), 16);
    table.accepted("word_8000_80_03", ONLY_666, MSG_FLAG_WORD, bytes{0x00, 0x80, 0x80, 0x03} + run(14), 18);
    table.accepted("word_8000_80_7C_uncounted", ONLY_666, MSG_FLAG_WORD, bytes{0x00, 0x80, 0x80, 0x7C} + run(12),
                   16);
    table.rejected("word_FFFF_80_80_bit31", ONLY_666, MSG_FLAG_WORD, bytes{0xFF, 0xFF, 0x80, 0x80});
    table.rejected("word_FFFF_FF_FF_bit31", ONLY_666, MSG_FLAG_WORD, bytes{0xFF, 0xFF, 0xFF, 0xFF});

    // Flag-coded rule: the code's low bits are the first flags; one byte is
    // always there.
    table.accepted("coded_80", ALL, 0x80, run(1), 1);
    table.accepted("coded_90", ALL, 0x90, run(2), 2);
    table.accepted("coded_C0", ALL, 0xC0, run(2), 2);
    table.accepted("coded_A0_uncounted", ALL, 0xA0, run(1), 1);
    table.accepted("coded_82_word", ALL, 0x82, run(3), 3);
    table.accepted("coded_8F_00", ALL, 0x8F, bytes{0x00} + run(7), 8);
    table.accepted("coded_FF_7F", ALL, 0xFF, bytes{0x7F} + run(16), 17);
    // Under 15 bit 15 brings a third flag byte and bit 23 a fourth too, as
    // one engine family's servers send them: bits 17 to 22, 26 and 27 are a
    // byte each there, where 666 and 999 count bits 16 to 19 (and 999 20).
    table.accepted("coded_81_80_00", BEFORE_666, 0x81, bytes{0x80, 0x00} + run(1), 3);
    table.accepted("coded_81_80_01_uncounted", BEFORE_666, 0x81, bytes{0x80, 0x01} + run(1), 3);
    table.accepted("coded_81_80_0E", BEFORE_666, 0x81, bytes{0x80, 0x0E} + run(4), 6);
    table.accepted("coded_81_80_70", BEFORE_666, 0x81, bytes{0x80, 0x70} + run(4), 6);
    table.accepted("coded_81_80_80_01_uncounted", BEFORE_666, 0x81, bytes{0x80, 0x80, 0x01} + run(1), 4);
    table.accepted("coded_81_80_80_0C", BEFORE_666, 0x81, bytes{0x80, 0x80, 0x0C} + run(3), 6);
    table.accepted("coded_81_80_80_F3_uncounted", BEFORE_666, 0x81, bytes{0x80, 0x80, 0xF3} + run(1), 4);
    table.accepted("coded_FF_FF_FF_FF_largest", BEFORE_666, 0xFF, bytes{0xFF, 0xFF, 0xFF} + run(24), 27);
    table.accepted("coded_81_80_00", ONLY_666, 0x81, bytes{0x80, 0x00} + run(1), 3);
    table.accepted("coded_81_80_0F", ONLY_666, 0x81, bytes{0x80, 0x0F} + run(5), 7);
    table.accepted("coded_81_80_60_uncounted", ONLY_666, 0x81, bytes{0x80, 0x60} + run(1), 3);
    // Bit 20 adds a byte under every protocol: the scale under 666 and 999,
    // under 15 a glow size that one engine family's servers send after the
    // third flag byte that bit 15 brings there.
    table.accepted("coded_81_80_10_scale", ALL, 0x81, bytes{0x80, 0x10} + run(2), 4);
    table.accepted("coded_FF_FF_10_scale", ONLY_666, 0xFF, bytes{0xFF, 0x10} + run(17), 19);
    table.accepted("coded_81_80_80_FF_never_rejected", ONLY_666, 0x81, bytes{0x80, 0x80, 0xFF} + run(1), 4);
    table.accepted("coded_FF_FF_FF_00_largest", {666}, 0xFF, bytes{0xFF, 0xFF, 0x00} + run(21), 24);

    // Text rule: the text and its zero.
    for (uint8_t code : {MSG_PRINT, MSG_COMMAND, MSG_SCREEN_TEXT, MSG_TEXT_31, MSG_TEXT_34}) {
        table.accepted("text_empty", ALL, code, bytes{0}, 1);
        table.accepted("text_hi", ALL, code, of("hi") + bytes{0}, 3);
        table.accepted("text_2046", ALL, code, chars(2046, 'x') + bytes{0}, 2047);
    }
    table.accepted("text_2046", ALL, MSG_TEXT_37, chars(2046, 'x') + bytes{0}, 2047);
    // Lead-byte texts: any lead byte, then a text.
    table.accepted("lead_07_empty", ALL, MSG_BYTE_TEXT_12, bytes{7, 0}, 2);
    table.accepted("lead_00_x", ALL, MSG_BYTE_TEXT_13, bytes{0, 'x', 0}, 3);
    table.accepted("lead_FF_2046", ALL, MSG_BYTE_TEXT_12, bytes{0xFF} + chars(2046, 'y') + bytes{0}, 2048);

    // Server-info rule: six fixed bytes and two lists ended by empty entries;
    // the first list opens with the level title, which never ends it, even
    // when it is empty.
    // Under 999 the head holds the flags word too: four bytes more.
    for (int32_t protocol : ALL) {
        const bytes fixed = server_info_fixed(protocol);
        const auto head = static_cast<uint32_t>(fixed.size());
        table.accepted("info_untitled_empty_lists", {protocol}, MSG_SERVER_INFO, fixed + bytes{0, 0, 0}, head + 3);
        table.accepted("info_titled_empty_lists", {protocol}, MSG_SERVER_INFO, fixed + of("t") + bytes{0, 0, 0},
                       head + 4);
        table.accepted("info_untitled", {protocol}, MSG_SERVER_INFO,
                       fixed + bytes{0} + of("maps/e1m1.bsp") + bytes{0, 0} + of("a.wav") + bytes{0, 0}, head + 23);
        table.accepted("info_untitled_no_models", {protocol}, MSG_SERVER_INFO,
                       fixed + bytes{0, 0} + of("a.wav") + bytes{0, 0}, head + 9);
        table.accepted("info_level", {protocol}, MSG_SERVER_INFO,
                       fixed + of(std::string_view("The level\0maps/e1m1.bsp\0progs/player.mdl\0\0a.wav\0b.wav\0\0", 55)),
                       head + 55);
        // The server-info that makes a demo's protocol 999 has the flags word.
        if (protocol == 0)
            table.accepted("info_sets_999", {0}, MSG_SERVER_INFO, server_info_head(999, 0x82) + bytes{0, 0, 0}, 13);
    }
    // A server-info's own number, not the protocol in force, says whether a
    // flags word follows it: under 15 and 666 one numbered 999 has one (and
    // sets 999 for what follows), under 999 one numbered 15 or 666 has none.
    table.accepted("info_999_number_after_another", {15, 666}, MSG_SERVER_INFO,
                   le32(999) + le32(0x82) + bytes{16, 1, 0, 0, 0}, 13);
    for (uint32_t number : {15u, 666u})
        table.accepted("info_" + std::to_string(number) + "_number_after_999", {999}, MSG_SERVER_INFO,
                       le32(number) + bytes{16, 1, 0, 0, 0}, 9);

    // Code 52, an achievement's name: a text. Code 56, a sound played to one
    // player: a flag byte, then the sound number, two bytes with flag 0x10,
    // else one; no other flag bit counts. Both under every protocol, and cut
    // at every byte.
    const struct {
        const char* name;
        uint8_t code;
        bytes payload;
    } late_codes[] = {
        {"achievement", MSG_TEXT_52, of("ACH_WIN") + bytes{0}},
        {"achievement_empty", MSG_TEXT_52, bytes{0}},
        {"sound_flags_00", MSG_FLAGGED_56, bytes{0x00} + run(1)},
        {"sound_flags_10_two_bytes", MSG_FLAGGED_56, bytes{0x10} + run(2)},
        {"sound_flags_EF_one_byte", MSG_FLAGGED_56, bytes{0xEF} + run(1)},
        {"sound_flags_FF_two_bytes", MSG_FLAGGED_56, bytes{0xFF} + run(2)},
    };
    for (const auto& each : late_codes) table.accepted_and_cut(each.name, ALL, each.code, each.payload);
    table.accepted("achievement_2046", ALL, MSG_TEXT_52, chars(2046, 'a') + bytes{0}, 2047);

    // Codes without a rule.
    for (int code : {35, 36, 38, 39}) table.rejected("unknown", ALL, static_cast<uint8_t>(code), {});
    for (int code = 45; code < 128; ++code)
        if (code != MSG_TEXT_52 && code != MSG_FLAGGED_56)
            table.rejected("unknown", code == MSG_DOWNLOAD_DATA ? ONLY_666 : ALL, static_cast<uint8_t>(code), {});
    table.rejected("unknown", {15}, MSG_DOWNLOAD_DATA, {});
    // Before any protocol is known a recording may bring a game's client
    // program in download data: an offset, a 16-bit count, that many bytes.
    table.accepted("download_empty", {0}, MSG_DOWNLOAD_DATA, le32(7) + bytes{0, 0}, 6);
    table.accepted("download_3", {0}, MSG_DOWNLOAD_DATA, le32(7) + bytes{3, 0} + bytes{0, 1, 0}, 9);
    table.truncated("download_cut", {0}, MSG_DOWNLOAD_DATA, le32(7) + bytes{3, 0} + bytes{0, 1});

    // The sound's wide entity, wide sound and speed, codes 37 and 40 to 44
    // and the scale of codes 42 and 43, under every protocol, each cut at
    // every byte: one family's servers send them under 15, a game's own
    // code under any.
    const struct {
        const char* name;
        std::initializer_list<int32_t> protocols;
        uint8_t code;
        bytes payload;
    } every_protocol[] = {
        {"sound_wide_entity", ALL, MSG_FLAGGED_6, bytes{0x08} + run(10)},
        {"sound_wide_sound", ALL, MSG_FLAGGED_6, bytes{0x10} + run(10)},
        {"sound_wide_both", ALL, MSG_FLAGGED_6, bytes{0x1B} + run(13)},
        {"sound_speed", BEFORE_666, MSG_FLAGGED_6, bytes{0x20} + run(11)},
        {"sound_all", BEFORE_666, MSG_FLAGGED_6, bytes{0x3B} + run(15)},
        {"sound_speed_uncounted", ONLY_666, MSG_FLAGGED_6, bytes{0x20} + run(9)},
        {"skybox", ALL, MSG_TEXT_37, of("sky1") + bytes{0}},
        {"skybox_empty", ALL, MSG_TEXT_37, bytes{0}},
        {"code_40", ALL, MSG_CODE_40, {}},
        {"code_41", ALL, MSG_CODE_41, run(6)},
        {"code_42_flags_07", ALL, MSG_FLAGGED_42, bytes{0x34, 0x02, 0x07} + run(16)},
        {"code_42_scale", ALL, MSG_FLAGGED_42, bytes{0x34, 0x02, 0x08} + run(14)},
        {"code_43_flags_07", ALL, MSG_FLAGGED_43, bytes{0x07} + run(16)},
        {"code_43_scale", ALL, MSG_FLAGGED_43, bytes{0x08} + run(14)},
        {"code_44", ALL, MSG_CODE_44, run(10)},
    };
    for (const auto& each : every_protocol) table.accepted_and_cut(each.name, each.protocols, each.code, each.payload);

    // The file ends inside the message, the code byte's payload missing.
    table.truncated("fixed_no_payload", ALL, MSG_CODE_3, {});
    table.truncated("fixed_short", ALL, MSG_CODE_3, run(4));
    table.truncated("flags_missing", ALL, MSG_FLAGGED_6, {});
    table.truncated("flags_03_short", ALL, MSG_FLAGGED_6, bytes{0x03} + run(10));
    table.truncated("subtype_missing", ALL, MSG_SUBTYPED, {});
    table.truncated("word_half", ALL, MSG_FLAG_WORD, bytes{0x00});
    table.truncated("word_FFFF_third_missing", ONLY_666, MSG_FLAG_WORD, bytes{0xFF, 0xFF});
    table.truncated("word_FFFF_80_fourth_missing", ONLY_666, MSG_FLAG_WORD, bytes{0xFF, 0xFF, 0x80});
    table.truncated("coded_second_missing", ALL, 0x8F, {});
    table.truncated("coded_81_80_third_missing", ONLY_666, 0x81, bytes{0x80});
    table.truncated("coded_last_byte_missing", ALL, 0x80, {});
    table.truncated("text_without_zero", ALL, MSG_PRINT, of("abc"));
    table.truncated("lead_byte_only", ALL, MSG_BYTE_TEXT_13, bytes{5});
    for (int32_t protocol : ALL) {
        const bytes fixed = server_info_fixed(protocol);
        table.truncated("info_fixed_short", {protocol}, MSG_SERVER_INFO, bytes(fixed.begin(), fixed.begin() + 4));
        table.truncated("info_fixed_short_by_one", {protocol}, MSG_SERVER_INFO, bytes(fixed.begin(), fixed.end() - 1));
        table.truncated("info_entry_open", {protocol}, MSG_SERVER_INFO, fixed + of("title"));
        table.truncated("info_second_list_missing", {protocol}, MSG_SERVER_INFO, fixed + of("t") + bytes{0, 0});
        table.truncated("info_untitled_first_list_open", {protocol}, MSG_SERVER_INFO, fixed + bytes{0});
        // What would be two empty lists after a title reads one list further
        // when the title is empty.
        table.truncated("info_untitled_second_list_missing", {protocol}, MSG_SERVER_INFO, fixed + bytes{0, 0});
    }
    // The fixed part of a server-info that makes the protocol 999, cut
    // inside its number, its flags word and its carried bytes; and a head
    // that would be whole under 666.
    const bytes head_999 = server_info_head(999, 0x82);
    for (size_t kept : {2, 4, 5, 7, 8, 9, 10})
        table.truncated("info_999_head_" + std::to_string(kept), {0}, MSG_SERVER_INFO,
                        bytes(head_999.begin(), head_999.begin() + static_cast<long>(kept)));
    table.truncated("info_666_head_in_999", {999}, MSG_SERVER_INFO, le32(666) + bytes{16, 1, 0, 0});

    add_code_42_cases(table);
    for (const flags_999& each : FLAGS_999) add_999_cases(table, each);
    return table.cases;
}

std::string case_name(const testing::TestParamInfo<grammar_case>& info) {
    std::string flags;
    if (info.param.protocol == 999 && info.param.flags != NO_SERVER_INFO)
        flags = "_f" + std::to_string(info.param.flags);
    std::string name = "p" + std::to_string(info.param.protocol) + flags + "_code" + std::to_string(info.param.code) +
                       "_" + info.param.name + "_" + std::to_string(info.index);
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

class MessageGrammar : public testing::TestWithParam<grammar_case> {};

TEST_P(MessageGrammar, ReadsExactlyTheBytesOfItsRule) {
    const grammar_case& c = GetParam();
    const bytes prefix = protocol_prefix(c.protocol, c.flags);
    const bytes under_test = message(c.code, c.payload);
    bytes file;
    if (c.file_ends_in_message)
        file = demo_file({block_with_length(static_cast<uint32_t>(prefix.size() + under_test.size() + 64),
                                            prefix + under_test)});
    else
        file = demo_file({block(prefix + under_test + nop())});

    int status = -1;
    demo_ptr loaded = load_both_ways(file, &status);
    ASSERT_EQ(status, c.status) << demo_error(status);
    if (c.status != DEMO_OK) return;

    const int32_t expected_protocol =
        c.protocol != 0 ? c.protocol
                        : (c.code == MSG_VERSION || c.code == MSG_SERVER_INFO) ? le32_at(c.payload, 0) : 0;
    EXPECT_EQ(loaded->protocol, expected_protocol);
    ASSERT_NE(loaded->blocks, nullptr);
    const std::vector<demo_message*> messages = messages_of(*loaded->blocks);
    const size_t at = c.protocol == 0 ? 0 : 1;
    ASSERT_EQ(messages.size(), at + 2);
    const demo_message& read = *messages[at];
    EXPECT_EQ(read.type, c.code);
    EXPECT_EQ(read.size, c.size);
    EXPECT_EQ(payload_of(read), c.payload);
    EXPECT_EQ(messages[at + 1]->type, MSG_NOP);

    EXPECT_EQ(store(*loaded, &status), file);
    EXPECT_EQ(status, DEMO_OK);
}

INSTANTIATE_TEST_SUITE_P(Codes, MessageGrammar, testing::ValuesIn(grammar_cases()), case_name);

// Texts and server-info entries that reach the 2047-character limit: the
// reader's payload holds zero bytes that were not in the file, and the rest
// of the text stays in the file as the next message.
struct expected_message {
    int32_t type;
    bytes data;
};

struct limit_case {
    std::string name;
    int32_t protocol;
    bytes in_file;  // message bytes as they stand in the file
    std::vector<expected_message> messages;
};

void PrintTo(const limit_case& c, std::ostream* out) {
    *out << c.name << ", protocol " << c.protocol << ", " << c.in_file.size() << " bytes in the file";
}

std::vector<limit_case> limit_cases() {
    std::vector<limit_case> cases;
    for (int32_t protocol : ALL) {
        const bytes fixed = server_info_fixed(protocol);
        cases.push_back({"text_2047_own_zero_is_code_0", protocol, print(std::string(2047, 't')),
                         {{MSG_PRINT, chars(2047, 't') + bytes{0}}, {MSG_CODE_0, {}}}});
        cases.push_back({"text_2047_then_nop", protocol, print(std::string(2047, 't')) + nop(),
                         {{MSG_PRINT, chars(2047, 't') + bytes{0}}, {MSG_CODE_0, {}}, {MSG_NOP, {}}}});
        cases.push_back({"text_2049_rest_read_as_codes", protocol,
                         command(std::string(2047, 'c') + "\x01\x01"),
                         {{MSG_COMMAND, chars(2047, 'c') + bytes{0}}, {MSG_NOP, {}}, {MSG_NOP, {}}, {MSG_CODE_0, {}}}});
        cases.push_back({"lead_byte_text_2047", protocol, message(MSG_BYTE_TEXT_13, bytes{9} + chars(2047, 'l') + bytes{0}),
                         {{MSG_BYTE_TEXT_13, bytes{9} + chars(2047, 'l') + bytes{0}}, {MSG_CODE_0, {}}}});
        // The entry's own zero arrives as an empty piece and ends the first
        // list; the first list's end then ends the second, and the second
        // list's end is left over.
        cases.push_back({"info_entry_2047", protocol, message(MSG_SERVER_INFO, fixed + chars(2047, 'm') + bytes{0, 0, 0}),
                         {{MSG_SERVER_INFO, fixed + chars(2047, 'm') + bytes{0, 0, 0}}, {MSG_CODE_0, {}}}});
        cases.push_back({"info_entry_2050_split", protocol,
                         message(MSG_SERVER_INFO, fixed + chars(2050, 'm') + bytes{0, 0, 0}),
                         {{MSG_SERVER_INFO, fixed + chars(2047, 'm') + bytes{0} + chars(3, 'm') + bytes{0, 0, 0}}}});
        cases.push_back({"info_entry_4094", protocol,
                         message(MSG_SERVER_INFO, fixed + chars(4094, 'm') + bytes{0, 0, 0}),
                         {{MSG_SERVER_INFO, fixed + chars(2047, 'm') + bytes{0} + chars(2047, 'm') + bytes{0, 0, 0}},
                          {MSG_CODE_0, {}}}});
        // An empty first entry is the title of a level without one: the model
        // names and the sound names stay in the payload, and nothing of it is
        // left in the file.
        cases.push_back({"info_first_entry_empty", protocol,
                         server_info(static_cast<uint32_t>(le32_at(fixed, 0)), "", {"m1"}, {"\x01"}),
                         {{MSG_SERVER_INFO, fixed + bytes{0} + of("m1") + bytes{0, 0} + bytes{1, 0, 0}}}});
        // Only the title's first piece is exempt: the zero of a title of 2047
        // characters is an empty second piece and ends the first list.
        cases.push_back({"info_title_2047", protocol,
                         server_info(static_cast<uint32_t>(le32_at(fixed, 0)), std::string(2047, 't'), {}, {"\x05"}),
                         {{MSG_SERVER_INFO, fixed + chars(2047, 't') + bytes{0, 0, 0}}, {MSG_CODE_5, bytes{0, 0}}}});
    }
    cases.push_back({"text_37_2047", 666, text(MSG_TEXT_37, std::string(2047, 'u')),
                     {{MSG_TEXT_37, chars(2047, 'u') + bytes{0}}, {MSG_CODE_0, {}}}});
    return cases;
}

class TextLimit : public testing::TestWithParam<limit_case> {};

TEST_P(TextLimit, CutsAtTheLimitAndLeavesTheRestInTheFile) {
    const limit_case& c = GetParam();
    const bytes prefix = protocol_prefix(c.protocol, NO_SERVER_INFO);
    // The block's length counts the payloads as the reader holds them.
    uint32_t length = static_cast<uint32_t>(prefix.size());
    bytes model_bytes = prefix;
    for (const expected_message& m : c.messages) {
        length += 1 + static_cast<uint32_t>(m.data.size());
        model_bytes = model_bytes + message(static_cast<uint8_t>(m.type), m.data);
    }
    const bytes file = demo_file({block_with_length(length, prefix + c.in_file), block(nop())});

    int status = -1;
    demo_ptr loaded = load_both_ways(file, &status);
    ASSERT_EQ(status, DEMO_OK) << demo_error(status);
    const std::vector<demo_block*> blocks = blocks_of(loaded->blocks);
    ASSERT_EQ(blocks.size(), 2u);
    std::vector<demo_message*> read = messages_of(*blocks[0]);
    const size_t at = c.protocol == 0 ? 0 : 1;
    ASSERT_EQ(read.size(), at + c.messages.size());
    for (size_t i = 0; i < c.messages.size(); ++i) {
        SCOPED_TRACE("message " + std::to_string(i));
        EXPECT_EQ(read[at + i]->type, c.messages[i].type);
        EXPECT_EQ(read[at + i]->size, c.messages[i].data.size());
        EXPECT_EQ(payload_of(*read[at + i]), c.messages[i].data);
    }
    // Writing stores the payloads as held, added zeros included.
    EXPECT_EQ(store(*loaded, &status), cdtrack() + block_with_length(length, model_bytes) + block(nop()));
    EXPECT_EQ(status, DEMO_OK);
}

std::string limit_case_name(const testing::TestParamInfo<limit_case>& info) {
    return "p" + std::to_string(info.param.protocol) + "_" + info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Texts, TextLimit, testing::ValuesIn(limit_cases()), limit_case_name);

TEST(TextLimitInFile, TextOf2047CharactersInABlockOfItsFileBytesLeavesItsZeroAsAStrayByte) {
    // The block is full once the cut text is counted, so the text's own zero
    // is the one byte after the last block.
    const bytes file = demo_file({block(version(15) + print(std::string(2047, 't')))});
    int status = -1;
    EXPECT_EQ(load_both_ways(file, &status), nullptr);
    EXPECT_EQ(status, DEMO_UNEXPECTED_END);
}

// The six fixed bytes, then `entries` of `characters` each, then the ends
// of both lists.
bytes server_info_with_entries(size_t entries, size_t characters, size_t last_characters) {
    bytes payload = server_info_fixed(15);
    for (size_t i = 0; i < entries; ++i) payload = payload + chars(characters, 'e') + bytes{0};
    payload = payload + chars(last_characters, 'f') + bytes{0, 0, 0};
    return message(MSG_SERVER_INFO, payload);
}

TEST(ServerInfoLimit, LargestPayloadFillsABlockOf65536Bytes) {
    // 6 + 32 * 2001 + 1495 + 2 = 65535 payload bytes and the code byte.
    const bytes info = server_info_with_entries(32, 2000, 1494);
    ASSERT_EQ(info.size(), 65536u);
    const bytes file = demo_file({block(info)});
    int status = -1;
    demo_ptr loaded = load_both_ways(file, &status);
    ASSERT_EQ(status, DEMO_OK) << demo_error(status);
    EXPECT_EQ(loaded->blocks->length, 65536u);
    EXPECT_EQ(loaded->blocks->messages->size, 65535u);
    EXPECT_EQ(store(*loaded), file);
}

TEST(ServerInfoLimit, PayloadPastTheScratchBufferIsCorrupt) {
    // Whatever the block's length says, the payload may not outgrow the
    // reader's 65536-byte buffer: just past it, and far past it.
    for (const bytes& info : {server_info_with_entries(32, 2000, 1496), server_info_with_entries(60, 2046, 10)}) {
        SCOPED_TRACE(info.size());
        const bytes file = demo_file({block_with_length(65536, info)});
        int status = -1;
        EXPECT_EQ(load_both_ways(file, &status), nullptr);
        EXPECT_EQ(status, DEMO_CORRUPT);
    }
}

}  // namespace
