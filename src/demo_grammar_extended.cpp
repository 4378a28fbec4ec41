// The grammar of the extended dialect of protocols 15, 666 and 999: a server
// with its protocol extensions on.
//
// Its grammar is the base protocol's, with the rows of the table below in
// place of the base's, the sound and temporary-entity tables, and the bit
// table of the delta that codes 21, 66 and 86 share. Coordinates (C), angles
// (A) and precise angles (A16) take the base protocol's sizes: 2, 1 and 2
// under 15 and 666; under 999 those its flags word sets.
#include <array>
#include <new>

#include "demo_internal.h"

namespace demo_impl {

namespace {

constexpr uint32_t field_bit(unsigned number) { return uint32_t{1} << number; }

// The bits of the extension words that change the rules, as a grammar
// class: any bit of the second word, its 0x02, 0x08 and 0x20, the first
// word's 0x40000000.
constexpr unsigned CLASS_ANY = 0x01;
constexpr unsigned CLASS_VOICE = 0x02;
constexpr unsigned CLASS_DELTAS = 0x04;
constexpr unsigned CLASS_PREDICTION = 0x08;
constexpr unsigned CLASS_EVENTS = 0x10;

constexpr uint32_t WORD_VOICE = 0x02;
constexpr uint32_t WORD_DELTAS = 0x08;
constexpr uint32_t WORD_PREDICTION = 0x20;
constexpr uint32_t WORD_EVENTS = 0x40000000;

// What a row needs of the class: nothing, or one of its bits.
enum class needs : uint8_t { nothing, any, voice, deltas, events };

struct extended_row {
    int code;
    payload_rule rule;
    payload_size size;  // fixed: the payload; with texts: bytes after them; download data, 86: the head
    uint8_t flag_at;    // flag-byte: the flags' byte; with texts: bytes before them; 66: an entity first
    uint8_t counted;    // flag-byte: the bits that add a byte each; with texts: how many; 84: a signed count
    needs needed;
};

// A fixed size counted in precise angles (code 85) is written as angles of
// 4 bytes here and set below; code 7 gains its short with 0x20, code 86 its
// acknowledgement.
constexpr extended_row EXTENDED_ROWS[] = {
    {MSG_CODE_0, payload_rule::rejected, {}, 0, 0, needs::nothing},
    {MSG_FLAGGED_6, payload_rule::extended_sound, {}, 0, 0, needs::nothing},
    {MSG_CODE_21, payload_rule::entity_delta, {}, 0, 0, needs::deltas},
    {MSG_SUBTYPED, payload_rule::extended_temporary_entity, {}, 0, 0, needs::nothing},
    // Read under every base protocol, 15 too.
    {MSG_TEXT_37, payload_rule::text, {}, 0, 0, needs::nothing},
    {MSG_CODE_40, payload_rule::fixed, {0, 0, 0}, 0, 0, needs::nothing},
    {MSG_CODE_41, payload_rule::fixed, {6, 0, 0}, 0, 0, needs::nothing},
    {MSG_FLAGGED_42, payload_rule::flag_byte, {7, 3, 3}, 2, 0x0F, needs::nothing},  // the scale bit 0x08 too
    {MSG_FLAGGED_43, payload_rule::flag_byte, {5, 3, 3}, 0, 0x0F, needs::nothing},
    {MSG_CODE_44, payload_rule::fixed, {4, 3, 0}, 0, 0, needs::nothing},
    {MSG_DOWNLOAD_DATA, payload_rule::rejected, {}, 0, 0, needs::nothing},
    {51, payload_rule::fixed, {2, 0, 0}, 0, 0, needs::deltas},                   // stat, byte value
    {54, payload_rule::with_texts, {0, 0, 0}, 2, 1, needs::any},                // late precache: index, name
    {60, payload_rule::fixed, {4, 6, 0}, 0, 0, needs::nothing},                 // trail particles
    {61, payload_rule::fixed, {4, 6, 0}, 0, 0, needs::nothing},                 // point particles
    {62, payload_rule::fixed, {2, 3, 0}, 0, 0, needs::nothing},                 // one point particle
    {66, payload_rule::entity_delta, {}, 1, 0, needs::deltas},                  // baseline: entity, delta
    {78, payload_rule::with_texts, {0, 0, 0}, 1, 1, needs::deltas},             // stat, text
    {79, payload_rule::fixed, {5, 0, 0}, 0, 0, needs::deltas},                  // stat, float
    {83, payload_rule::rest_of_block, {}, 0, 0, needs::events},                 // the game client program's
    {84, payload_rule::download_data, {5, 0, 0}, 3, 1, needs::voice},           // voice: 3 bytes, a count, the bytes
    {85, payload_rule::fixed, {0, 0, 0}, 0, 0, needs::nothing},                 // view angles, 3 A16 (below)
    {86, payload_rule::entity_updates, {4, 0, 0}, 0, 0, needs::deltas},         // entity updates
};

constexpr bool allowed(needs needed, unsigned grammar_class) {
    switch (needed) {
    case needs::nothing: return true;
    case needs::any: return grammar_class & CLASS_ANY;
    case needs::voice: return grammar_class & CLASS_VOICE;
    case needs::deltas: return grammar_class & CLASS_DELTAS;
    case needs::events: return grammar_class & CLASS_EVENTS;
    }
    return false;
}

// The delta's fields in the order they follow the bits bytes. Bit 9 widens
// the frame, the model, the skin and the second model; bits 7, 15 and 23
// bring the next bits byte; bit 8 (start from the baseline) has no data.
// Angles are set where the table is made: with the second word's 0x20 plain,
// else precise when bit 6 (prediction) is set.
constexpr std::array<delta_field, DELTA_FIELDS> delta_fields(unsigned c, unsigned a, unsigned a16, bool prediction_word) {
    const uint32_t precise = prediction_word ? 0 : field_bit(6);
    return {{
        {field_bit(0), delta_field_kind::plain, 1, field_bit(9), 2},                   // frame
        {field_bit(1), delta_field_kind::plain, static_cast<uint8_t>(2 * c)},   // origin x, y
        {field_bit(2), delta_field_kind::plain, static_cast<uint8_t>(c)},       // origin z
        {field_bit(3), delta_field_kind::plain, static_cast<uint8_t>(2 * a), precise, static_cast<uint8_t>(2 * a16)},  // angles x, z
        {field_bit(4), delta_field_kind::plain, static_cast<uint8_t>(a), precise, static_cast<uint8_t>(a16)},          // angle y
        {field_bit(5) | field_bit(29), delta_field_kind::effects, 1, field_bit(29), 2},     // effects
        {field_bit(6), delta_field_kind::prediction, 0},                        // prediction
        {field_bit(10), delta_field_kind::plain, 1, field_bit(9), 2},                 // model
        {field_bit(11), delta_field_kind::plain, 1, field_bit(9), 2},                 // skin
        {field_bit(12), delta_field_kind::plain, 1},                            // colormap
        {field_bit(13), delta_field_kind::plain, 2},                            // solid size
        {field_bit(14), delta_field_kind::plain, 1},                            // flags
        {field_bit(16), delta_field_kind::plain, 1},                            // alpha
        {field_bit(17), delta_field_kind::plain, 1},                            // scale
        {field_bit(18), delta_field_kind::bones, 0},                            // bones
        {field_bit(19), delta_field_kind::draw_flags, 0},                       // draw flags
        {field_bit(20), delta_field_kind::attachment, 0},                       // attachment
        {field_bit(21), delta_field_kind::plain, 10},                           // light
        {field_bit(22), delta_field_kind::trail, 0},                            // trail effect
        {field_bit(24), delta_field_kind::plain, 3},                            // colour tint
        {field_bit(25), delta_field_kind::plain, 5},                            // glow
        {field_bit(26), delta_field_kind::plain, 1},                            // fatness
        {field_bit(27), delta_field_kind::plain, 1, field_bit(9), 2},                 // second model
        {field_bit(28), delta_field_kind::plain, 2},                            // gravity direction
        {field_bit(30), delta_field_kind::plain, 2},                            // think interval
    }};
}

// A prediction byte's fields but its angle part (bit 0x80): three shorts,
// the movement type, the velocity (two shorts, then one), one more byte.
constexpr uint8_t PREDICTION_BIT_SIZES[8] = {2, 2, 2, 1, 4, 2, 1, 0};

// The sound's fields by mask bit: volume, attenuation, (the second mask
// byte), the wide entity and channel (one byte more), the 16-bit sound (one
// more), then with the second word's 0x08 speed, time offset and pitch; of
// the second mask byte, the velocity with 0x08. The entity, sound and origin
// are always there.
constexpr uint8_t EXTENDED_SOUND_BIT_SIZES[8] = {1, 1, 1, 1, 1, 2, 2, 1};
constexpr uint32_t SOUND_DELTA_BITS = 0xE0;  // bits that count with 0x08 only

// Temporary entities by type, the type byte included.
constexpr int EXTENDED_POINT_TYPES[] = {0, 1, 2, 3, 4, 7, 8, 10, 11};
constexpr int EXTENDED_BEAM_TYPES[] = {5, 6, 9, 13};  // an entity, a start and an end
constexpr int EXTENDED_PRECIPITATION_TYPES[] = {55, 56};

}  // namespace

unsigned extended_grammar_class(const uint32_t (&words)[2]) {
    return (words[1] != 0 ? CLASS_ANY : 0) | ((words[1] & WORD_VOICE) ? CLASS_VOICE : 0) |
           ((words[1] & WORD_DELTAS) ? CLASS_DELTAS : 0) | ((words[1] & WORD_PREDICTION) ? CLASS_PREDICTION : 0) |
           ((words[0] & WORD_EVENTS) ? CLASS_EVENTS : 0);
}
static_assert((CLASS_ANY | CLASS_VOICE | CLASS_DELTAS | CLASS_PREDICTION | CLASS_EVENTS) < EXTENDED_CLASSES);

// The grammar of the dialect over `base`, with coordinates of `c` bytes,
// angles of `a` and precise angles of `a16`, for a grammar class.
void make_extended_grammar(const message_grammar& base, unsigned c, unsigned a, unsigned a16, unsigned grammar_class,
                           extended_grammar& made) {
    extended_rules& rules = made.rules;
    const bool deltas = grammar_class & CLASS_DELTAS;
    const bool prediction = grammar_class & CLASS_PREDICTION;
    rules.words[0] = (grammar_class & CLASS_EVENTS) ? WORD_EVENTS : 0;
    rules.words[1] = ((grammar_class & CLASS_ANY) ? 0x01 : 0) | ((grammar_class & CLASS_VOICE) ? WORD_VOICE : 0) |
                     (deltas ? WORD_DELTAS : 0) | (prediction ? WORD_PREDICTION : 0);
    rules.three_byte_entities = deltas;
    rules.angle_shorts = prediction;
    rules.coordinate = static_cast<uint8_t>(c);
    for (unsigned mask = 0; mask < 256; ++mask) {
        unsigned size = 1 + 2 + 1 + 3 * c;  // the mask, the entity, the sound, the origin
        for (unsigned b = 0; b < 8; ++b)
            if ((mask & field_bit(b)) && (deltas || !(SOUND_DELTA_BITS & field_bit(b)))) size += EXTENDED_SOUND_BIT_SIZES[b];
        rules.sound_sizes[mask] = static_cast<uint8_t>(size);
        rules.sound_second_sizes[mask] = static_cast<uint8_t>(deltas && (mask & 0x01) ? 6 : 0);
    }
    rules.temporary_sizes = {};
    rules.entity_types = {};
    for (int type : EXTENDED_POINT_TYPES) rules.temporary_sizes[type] = static_cast<uint8_t>(1 + 3 * c);
    for (int type : EXTENDED_BEAM_TYPES) {
        rules.temporary_sizes[type] = static_cast<uint8_t>(1 + 2 + 6 * c);
        rules.entity_types[type] = true;
    }
    rules.temporary_sizes[12] = static_cast<uint8_t>(1 + 3 * c + 2);
    for (int type : EXTENDED_PRECIPITATION_TYPES) rules.temporary_sizes[type] = static_cast<uint8_t>(1 + 9 * c + 3);
    rules.delta_fields = delta_fields(c, a, a16, prediction);
    for (unsigned value = 0; value < 256; ++value) {
        unsigned size = 0;
        for (unsigned b = 0; b < 8; ++b)
            if (value & field_bit(b)) size += PREDICTION_BIT_SIZES[b];
        rules.prediction_sizes[value] = static_cast<uint8_t>(size);
    }

    message_grammar& grammar = made.grammar;
    grammar = base;
    for (const extended_row& row : EXTENDED_ROWS) {
        message_grammar::code_entry& entry = grammar.codes[row.code];
        if (!allowed(row.needed, grammar_class)) {
            entry = {payload_rule::rejected, 0, 0, 0};
            continue;
        }
        entry = {row.rule, in_bytes(row.size, c, a), row.flag_at, row.counted};
    }
    grammar.codes[MSG_CODE_7].size = prediction ? 6 : 4;                                // time, and a short
    grammar.codes[85].size = static_cast<uint8_t>(3 * a16);                             // view angles, relative
    if (deltas) grammar.codes[86].size = prediction ? 6 : 4;                            // acknowledgement, time
    grammar.extended = &rules;
}

}  // namespace demo_impl
