// The grammar of protocols 3503 and 3504: one table of rules, one per code,
// and the bit tables of the sound, client data, temporary entities and frame.
//
// Coordinates take 4 bytes and angles 2, but in the entity frame, whose own
// bits size its fields.
#include <array>

#include "demo_internal.h"

namespace demo_impl {

namespace {

constexpr unsigned COORDINATE = 4;
constexpr unsigned ANGLE = 2;

struct rule_3504 {
    payload_rule rule = payload_rule::rejected;
    payload_size size{};  // fixed: the payload; sound: its base; with texts: the bytes after the texts
    uint8_t before = 0;   // with texts: the bytes before them; download data: where the count stands
    uint8_t texts = 0;    // with texts: how many
};

constexpr std::array<rule_3504, 256> RULES_3504 = [] {
    std::array<rule_3504, 256> rules{};
    const auto fixed = [&rules](int code, payload_size size) { rules[code] = {payload_rule::fixed, size}; };
    for (int code : {MSG_NOP, MSG_CODE_2, MSG_CODE_27, MSG_CODE_28, MSG_CODE_30, MSG_CODE_33}) fixed(code, {0, 0, 0});
    fixed(MSG_CODE_3, {5, 0, 0});        // stat
    fixed(MSG_VERSION, {4, 0, 0});
    fixed(MSG_CODE_5, {2, 0, 0});        // view entity
    fixed(MSG_CODE_7, {4, 0, 0});        // time
    fixed(MSG_CODE_10, {0, 0, 3});       // view angles
    fixed(MSG_CODE_14, {3, 0, 0});       // frags
    fixed(MSG_CODE_16, {2, 0, 0});       // stop sound
    fixed(MSG_CODE_17, {2, 0, 0});       // colours
    fixed(MSG_CODE_18, {5, 3, 0});       // particle
    fixed(MSG_CODE_19, {2, 3, 0});       // damage
    fixed(MSG_CODE_20, {4, 3, 3});       // static entity
    fixed(MSG_CODE_22, {6, 3, 3});       // baseline
    fixed(MSG_CODE_24, {1, 0, 0});       // pause
    fixed(MSG_CODE_25, {1, 0, 0});       // sign-on stage
    fixed(MSG_CODE_29, {3, 3, 0});       // static sound
    fixed(MSG_CODE_32, {2, 0, 0});       // cd track
    fixed(51, {2, 0, 0});                // stat with a byte value
    fixed(52, {4, 3, 0});                // effect
    fixed(53, {6, 3, 0});                // effect with 16-bit model and frame
    fixed(55, {8, 3, 3});                // baseline with 16-bit model and frame
    fixed(56, {6, 3, 3});                // static entity with 16-bit model and frame
    fixed(59, {4, 3, 0});                // static sound with a 16-bit sound
    fixed(60, {4, 6, 0});                // trail particles
    fixed(61, {4, 6, 0});                // point particles
    fixed(62, {2, 3, 0});                // one point particle
    for (int code : {int{MSG_PRINT}, int{MSG_COMMAND}, int{MSG_SCREEN_TEXT}, int{MSG_TEXT_31}, int{MSG_TEXT_34}, 36,
                     int{MSG_TEXT_37}})
        rules[code].rule = payload_rule::text;
    rules[MSG_BYTE_TEXT_12].rule = payload_rule::lead_byte_text;
    rules[MSG_BYTE_TEXT_13].rule = payload_rule::lead_byte_text;
    rules[MSG_SERVER_INFO].rule = payload_rule::server_info;
    rules[MSG_FLAGGED_6] = {payload_rule::sound, {4, 3, 0}};
    rules[MSG_FLAG_WORD].rule = payload_rule::client_data;
    rules[MSG_SUBTYPED].rule = payload_rule::temporary_entity;
    rules[35] = {payload_rule::with_texts, {4, 0, 0}, 0, 2};  // show picture: label, picture, x, y
    rules[54] = {payload_rule::with_texts, {0, 0, 0}, 2, 1};  // late precache: index, name
    rules[MSG_DOWNLOAD_DATA] = {payload_rule::download_data, {6, 0, 0}, 4, 0};
    rules[MSG_ENTITY_FRAME].rule = payload_rule::entity_frame;
    rules[MSG_CLIENT_ENTITIES].rule = payload_rule::rest_of_block;
    for (int code = MSG_FLAG_CODED; code < 256; ++code) rules[code].rule = payload_rule::flag_coded;
    return rules;
}();

// Sound (code 6): a mask byte, then volume (bit 0), attenuation (bit 1),
// speed (bit 5, 2 bytes), entity and channel (2 bytes, 3 with bit 3), the
// sound (1 byte, 2 with bit 4) and the origin. What each mask bit adds:
constexpr uint8_t SOUND_BIT_SIZES[8] = {1, 1, 0, 1, 1, 2, 0, 0};

// Client data (code 15): a 16-bit flag word, bit 15 a third flag byte, bit
// 23 a fourth; what each flag bit adds (punch angles 2 bytes, punch vectors
// and velocities 4, the items 4, the zoom 2).
constexpr uint8_t CLIENT_DATA_BIT_SIZES[32] = {
    1, 1, 2, 2, 2, 4, 4, 4, 0, 4, 0, 0, 0, 0, 0, 0,  // 0 to 15
    4, 4, 4, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 16 to 31
};

// Temporary entities (code 23) by type: what follows the type byte.
struct temporary_entity_types {
    std::array<uint8_t, 16> types;
    size_t count;
    uint8_t texts;
    payload_size size;
};
constexpr payload_size ONE_POINT = {0, 3, 0};
constexpr temporary_entity_types TEMPORARY_ENTITY_TYPES[] = {
    {{0, 1, 2, 3, 4, 7, 8, 10, 11, 57, 58, 59, 70, 72, 75, 78}, 16, 0, ONE_POINT},
    {{5, 6, 9, 13}, 4, 0, {2, 6, 0}},  // entity, start, end
    {{12}, 1, 0, {2, 3, 0}},           // point, colour start and count
    {{16}, 1, 0, {0, 6, 0}},           // point, colour as 3 coordinates
    {{17}, 1, 1, {2, 6, 0}},           // model name, entity, start, end
    {{50, 51}, 2, 0, {4, 3, 0}},       // point, velocity, count
    {{52}, 1, 0, {2, 7, 0}},           // box, speed, count
    {{53}, 1, 0, {3, 3, 0}},           // point, colour
    {{54}, 1, 0, {4, 10, 0}},          // box, direction, count, colour, gravity, random velocity
    {{55, 56}, 2, 0, {3, 9, 0}},       // box, direction, count, colour
    {{73}, 1, 0, {5, 3, 0}},           // point, radius, lifetime, colour
    {{74, 77, 79}, 3, 0, {1, 6, 0}},   // two points, count
    {{76}, 1, 0, {0, 9, 0}},           // three points
};

// Entity frame (code 57). Size bits: 11 origin as floats, 12 angles as 16
// bits, 13 model as 16 bits, 19 effects as 16 bits, 20 as 32, 21 frame as 16
// bits. Bits 0 (a full update), 7, 15 and 23 (more bits bytes) and 27 to 31
// bring nothing.
constexpr uint32_t bit(unsigned number) { return uint32_t{1} << number; }
constexpr std::array<entity_field, 17> ENTITY_FIELDS = {{
    {bit(8), 1},                                    // render flags
    {bit(1), 6, bit(11), 12},                       // origin
    {bit(2), 3, bit(12), 6},                        // angles
    {bit(3), 1, bit(13), 2},                        // model
    {bit(4), 1, bit(21), 2},                        // frame
    {bit(5), 1},                                    // skin
    {bit(6), 1, bit(19), 2, bit(20), 4},            // effects
    {bit(9), 1},                                    // alpha
    {bit(10), 1},                                   // scale
    {bit(14), 1},                                   // colormap
    {bit(16), 3},                                   // attachment
    {bit(17), 10},                                  // light
    {bit(18), 2},                                   // glow
    {bit(22), 3},                                   // colour tint
    {bit(24), 3},                                   // glow tint
    {bit(25), 0, 0, 0, 0, 0, true},                 // extended animation
    {bit(26), 2},                                   // trail effect
}};

// The frame number, then under 3504 the movement sequence; animation types
// 0 to 3 blend 1 to 4 frames (a 16-bit frame, a 16-bit time, and from 2
// frames on a blend byte each), type 4 is a model's bones.
constexpr entity_frame_rules entity_frame(uint8_t head) { return {head, 0x8000, ENTITY_FIELDS, {4, 10, 15, 20}, 4, 14}; }
constexpr entity_frame_rules ENTITY_FRAME_3503 = entity_frame(4);
constexpr entity_frame_rules ENTITY_FRAME_3504 = entity_frame(8);

// Entity updates (codes 128 to 255), never sent under these protocols but
// read as under this family's 15, with these protocols' coordinates and
// angles.
constexpr uint32_t CODED_BYTE_BITS_3504 = 0x0C7E7C40;

constexpr message_grammar make_grammar_3504(const entity_frame_rules& frame) {
    message_grammar grammar{};
    for (size_t code = 0; code < 256; ++code) {
        const rule_3504& rule = RULES_3504[code];
        grammar.codes[code] = {rule.rule, in_bytes(rule.size, COORDINATE, ANGLE), rule.before, rule.texts};
    }
    set_flag_coded(grammar, CODED_BYTE_BITS_3504, COORDINATE, ANGLE, true);
    const uint8_t sound_base = grammar.codes[MSG_FLAGGED_6].size;
    for (unsigned mask = 0; mask < 256; ++mask) {
        unsigned size = sound_base;
        for (unsigned b = 0; b < 8; ++b)
            if (mask & bit(b)) size += SOUND_BIT_SIZES[b];
        grammar.sound_sizes[mask] = static_cast<uint8_t>(size);
    }
    for (unsigned byte = 0; byte < 4; ++byte)
        for (unsigned value = 0; value < 256; ++value) {
            unsigned size = 0;
            for (unsigned b = 0; b < 8; ++b)
                if (value & bit(b)) size += CLIENT_DATA_BIT_SIZES[8 * byte + b];
            grammar.client_data_sizes[byte][value] = static_cast<uint8_t>(size);
        }
    for (const temporary_entity_types& kind : TEMPORARY_ENTITY_TYPES)
        for (size_t i = 0; i < kind.count; ++i)
            grammar.temporary_entities[kind.types[i]] = {true, kind.texts, in_bytes(kind.size, COORDINATE, ANGLE)};
    grammar.entity_frame = &frame;
    return grammar;
}

constexpr message_grammar GRAMMAR_3503 = make_grammar_3504(ENTITY_FRAME_3503);
constexpr message_grammar GRAMMAR_3504 = make_grammar_3504(ENTITY_FRAME_3504);
static_assert(largest_lead_sized_message(GRAMMAR_3504) <= LARGEST_LEAD_SIZED_MESSAGE);

}  // namespace

const message_grammar* grammar_3504(int32_t protocol) {
    return protocol == DEMO_PROTOCOL_3503 ? &GRAMMAR_3503 : &GRAMMAR_3504;
}

}  // namespace demo_impl
