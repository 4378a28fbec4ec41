// How a message is sized under a grammar, shared by the record reader and the
// block view, and the record reader's steps that the block view reads through.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "demo_internal.h"

namespace demo_impl {

// Subtype rule (code 23): the payload by subtype, the subtype byte included.
// A subtype above 13 has no rule.
constexpr payload_size ONE_POINT = {1, 3, 0};
constexpr payload_size TWO_POINTS = {3, 6, 0};
constexpr payload_size COLOURED_POINT = {3, 3, 0};
constexpr payload_size SUBTYPE_SIZES[] = {
    ONE_POINT, ONE_POINT, ONE_POINT,      ONE_POINT, ONE_POINT, TWO_POINTS,     TWO_POINTS,  // 0 to 6
    ONE_POINT, ONE_POINT, TWO_POINTS, ONE_POINT, ONE_POINT, COLOURED_POINT, TWO_POINTS,  // 7 to 13
};
constexpr size_t SUBTYPES = std::size(SUBTYPE_SIZES);
static_assert(SUBTYPES == std::tuple_size_v<decltype(message_grammar::subtype_sizes)>);

// Set bits per byte value: flag sizes are summed per message, and a table
// beats the portable popcount where the processor's instruction is not
// assumed.
constexpr std::array<uint8_t, 256> BYTE_BIT_COUNTS = [] {
    std::array<uint8_t, 256> counts{};
    for (unsigned value = 0; value < 256; ++value) counts[value] = static_cast<uint8_t>(std::popcount(value));
    return counts;
}();

constexpr uint8_t mask_byte(uint32_t mask, int byte) { return static_cast<uint8_t>(mask >> (8 * byte)); }

// Internal linkage in each file that sizes messages: the compiler weighs the
// sizing as a local function's, and keeps the rare rules out of the hot walk.
namespace {

// The most payload one message can have: a whole block, less its code byte.
constexpr size_t LARGEST_PAYLOAD = MAX_BLOCK_LENGTH - 1;

// Takes `count` bytes of a walked payload from `next_byte`.
template <class NextByte>
void pass_bytes(NextByte& next_byte, size_t count) {
    for (size_t i = 0; i < count; ++i) next_byte();
}

// Takes `count` zero-ended texts, adding their bytes to `size`; false when
// one has no zero before the payload would outgrow a block.
template <class NextByte>
bool pass_texts(NextByte& next_byte, size_t count, size_t& size) {
    for (size_t text = 0; text < count; ++text) {
        do {
            if (++size > LARGEST_PAYLOAD) return false;
        } while (next_byte() != 0);
    }
    return true;
}

// An entity frame (3503, 3504): its head, then entity numbers, each removed
// or followed by an update whose bits bytes say which fields follow, up to
// the end marker. DEMO_CORRUPT for an unknown animation type and for a
// frame that would outgrow a block.
template <class NextByte>
int entity_frame_size(const entity_frame_rules& rules, NextByte& next_byte, size_t& size) {
    size = rules.head;
    pass_bytes(next_byte, rules.head);
    for (;;) {
        if (size > LARGEST_PAYLOAD) return DEMO_CORRUPT;
        const uint8_t low = next_byte();
        const uint16_t entity = static_cast<uint16_t>(uint16_t{next_byte()} << 8 | low);
        size += 2;
        if (entity == rules.end_marker) return size > LARGEST_PAYLOAD ? DEMO_CORRUPT : DEMO_OK;
        if (entity & 0x8000u) continue;
        uint32_t bits = next_byte();
        size += 1;
        for (unsigned at = 1; at < 4 && (bits >> (8 * at - 1) & 1u); ++at) {
            bits |= uint32_t{next_byte()} << (8 * at);
            size += 1;
        }
        for (const entity_field& field : rules.fields) {
            if (!(bits & field.bit)) continue;
            size_t bytes = (bits & field.wider_bit) ? field.wider_size : (bits & field.wide_bit) ? field.wide_size : field.size;
            if (field.animation) {
                const uint8_t type = next_byte();
                size += 1;
                if (type < rules.animation_sizes.size()) {
                    bytes = rules.animation_sizes[type];
                } else if (type == rules.bone_type) {
                    pass_bytes(next_byte, 2);
                    bytes = size_t{next_byte()} * rules.bone_bytes;
                    size += 3;
                } else {
                    return DEMO_CORRUPT;
                }
            }
            pass_bytes(next_byte, bytes);
            size += bytes;
        }
    }
}

// An entity number of the extended dialect: 16 bits, and in the 3-byte form
// (bit 15 set, where the words allow it) one more byte. Returns the bytes
// taken.
template <class NextByte>
size_t pass_entity(const extended_rules& rules, NextByte& next_byte) {
    next_byte();
    const uint8_t high = next_byte();
    if (rules.three_byte_entities && (high & 0x80u)) {
        next_byte();
        return 3;
    }
    return 2;
}

// A delta of the extended dialect (codes 21, 66 and 86): one to four bits
// bytes (bit 7, 15 and 23 each bring the next), then the fields in table
// order. DEMO_CORRUPT for bit 31 and for bone flags the dialect does not
// have; `size` grows by the bytes taken.
template <class NextByte>
int delta_size(const extended_rules& rules, NextByte& next_byte, size_t& size) {
    uint32_t bits = next_byte();
    size += 1;
    for (unsigned at = 1; at < 4 && (bits >> (8 * at - 1) & 1u); ++at) {
        bits |= uint32_t{next_byte()} << (8 * at);
        size += 1;
    }
    if (bits & 0x80000000u) return DEMO_CORRUPT;
    for (const delta_field& field : rules.delta_fields) {
        if (!(bits & field.bits)) continue;
        size_t bytes = (bits & field.wide_bit) ? field.wide_size : field.size;
        switch (field.kind) {
        case delta_field_kind::plain:
            break;
        case delta_field_kind::effects:
            if ((bits & field.bits) == field.bits) bytes = 4;
            break;
        case delta_field_kind::prediction: {
            const uint8_t prediction = next_byte();
            size += 1;
            bytes = rules.prediction_sizes[prediction];
            if (prediction & 0x80u) {
                if (rules.angle_shorts) {
                    // A short per angle field present: two for bit 3, one for bit 4.
                    bytes += 2 * ((bits & 0x08u) ? 2 : 0) + 2 * ((bits & 0x10u) ? 1 : 0);
                } else {
                    pass_bytes(next_byte, bytes);
                    size += bytes + 1;
                    bytes = (next_byte() & 0x80u) ? 1 : 0;
                }
            }
            break;
        }
        case delta_field_kind::bones: {
            const uint8_t flags = next_byte();
            size += 1;
            if (flags & 0x3Fu) return DEMO_CORRUPT;
            bytes = 0;
            if (flags & 0x80u) {
                bytes = size_t{next_byte()} * 14;
                size += 1;
            }
            if (flags & 0x40u) bytes += 3;
            break;
        }
        case delta_field_kind::draw_flags:
            size += 1;
            bytes = (next_byte() & 7u) == 7u ? 1 : 0;
            break;
        case delta_field_kind::attachment:
            size += pass_entity(rules, next_byte);
            bytes = 1;
            break;
        case delta_field_kind::trail: {
            next_byte();
            const uint8_t high = next_byte();
            size += 2;
            bytes = (high & 0x80u) ? 2 : 0;
            break;
        }
        }
        pass_bytes(next_byte, bytes);
        size += bytes;
    }
    return DEMO_OK;
}

// Entity updates of the extended dialect (code 86): `head` bytes (the input
// acknowledgement with the second word's 0x20, the time), then entries up to
// entity 0 without removal: a 16-bit number n (with n & 0x4000 one more
// byte: the entity's high bits), a removal (n & 0x8000, entity 0 forgetting
// every entity) with nothing after it, or a delta. DEMO_CORRUPT for a delta
// that delta_size refuses, and for updates that would outgrow a block.
template <class NextByte>
int entity_updates_size(const extended_rules& rules, size_t head, NextByte& next_byte, size_t& size) {
    size = head;
    pass_bytes(next_byte, head);
    for (;;) {
        if (size > LARGEST_PAYLOAD) return DEMO_CORRUPT;
        const uint8_t low = next_byte();
        const uint8_t high = next_byte();
        size += 2;
        const uint32_t number = uint32_t{high} << 8 | low;
        uint32_t entity = number & 0x7FFFu;
        if (number & 0x4000u) {
            entity = (number & 0x3FFFu) | uint32_t{next_byte()} << 14;
            size += 1;
        }
        if (number & 0x8000u) continue;
        if (entity == 0) return size > LARGEST_PAYLOAD ? DEMO_CORRUPT : DEMO_OK;
        if (const int status = delta_size(rules, next_byte, size); status != DEMO_OK) return status;
    }
}

// The size of a flag-coded message (codes 128 to 255), whose further flag
// bytes `next_byte` gives as they are needed; they land in `lead`. Inlined:
// it sizes most messages of a recording.
template <class NextByte>
[[gnu::always_inline]] inline size_t flag_coded_size(uint8_t code, const message_grammar& grammar, NextByte&& next_byte, uint8_t (&lead)[4],
                       size_t& lead_count) {
    size_t size = grammar.coded_sizes[code];
    if (code & 0x01u) {
        const uint8_t b1 = lead[lead_count++] = next_byte();
        size += grammar.coded_second[b1];
        if (grammar.coded_more_flag_bytes && (b1 & 0x80u)) {
            const uint8_t b2 = lead[lead_count++] = next_byte();
            size += grammar.coded_third[b2];
            if (b2 & 0x80u) {
                const uint8_t b3 = lead[lead_count++] = next_byte();
                size += grammar.coded_fourth[b3];
            }
        }
    }
    return size;
}

// The size of a flag-coded message whose bytes the window surely holds
// (LARGEST_LEAD_SIZED_MESSAGE of them from its code byte): the second flag
// byte is looked at whether or not the code's bit 0 brings it, and counts
// only when it does, so that no branch depends on the flags but the rare
// third flag byte's. Its share is looked up before the code says whether it
// counts: a walk waits for each message's size before the next, and so
// waits for two lookups one after the other, not three. The same sizes as
// flag_coded_size.
[[gnu::always_inline]] inline size_t flag_coded_size_in_window(const message_grammar& grammar, const uint8_t* start) {
    const uint8_t code = start[0];
    const size_t counts = -size_t{code & 0x01u};
    const auto b1 = static_cast<uint8_t>(start[1] & counts);
    size_t size = size_t{grammar.coded_sizes[code]} + (grammar.coded_second[start[1]] & counts);
    if ((b1 & 0x80u) && grammar.coded_more_flag_bytes) [[unlikely]] {
        const uint8_t b2 = start[2];
        size += grammar.coded_third[b2];
        if (b2 & 0x80u) size += grammar.coded_fourth[start[3]];
    }
    return size;
}

// The size of a message whose bytes the window surely holds
// (LARGEST_LEAD_SIZED_MESSAGE of them from its code byte), of the rules
// that its first bytes size alone: fixed, flag byte and flag word (the
// time, the client data, sounds: after the flag-coded ones, most messages
// of a recording). False for the other rules and for a flag word that no
// rule can size, which size_from_lead sizes. The same sizes as
// size_from_lead.
[[gnu::always_inline]] inline bool lead_sized_in_window(const message_grammar& grammar, const uint8_t* start,
                                                        size_t& size) {
    const uint8_t code = start[0];
    const message_grammar::code_entry rule = grammar.codes[code];
    switch (rule.rule) {
    case payload_rule::fixed:
        size = rule.size;
        return true;
    case payload_rule::flag_byte: {
        const uint8_t flags = start[1 + rule.flag_at];
        size = rule.size + BYTE_BIT_COUNTS[flags & rule.counted_flags] +
               BYTE_BIT_COUNTS[flags & grammar.twice_counted_flags[code]];
        return true;
    }
    case payload_rule::flag_word: {
        const uint32_t mask = grammar.flag_word_bits;
        const uint8_t b1 = start[2];
        size = 14 + BYTE_BIT_COUNTS[start[1] & mask_byte(mask, 0)] + BYTE_BIT_COUNTS[b1 & mask_byte(mask, 1)];
        if (grammar.flag_word_more_bytes && (b1 & 0x80u)) {
            const uint8_t b2 = start[3];
            size += 1 + BYTE_BIT_COUNTS[b2 & mask_byte(mask, 2)];
            if (b2 & 0x80u) {
                const uint8_t b3 = start[4];
                if (b3 & 0x80u) return false;
                size += 1 + BYTE_BIT_COUNTS[b3 & mask_byte(mask, 3)];
            }
        }
        return true;
    }
    default:
        return false;
    }
}

// Sizes a message from its code and the payload bytes that `next_byte`
// gives one at a time, as far as its rule needs them: the flag, subtype and
// type bytes are kept in `lead`; a fixed rule takes its size. A walked rule
// takes every byte up to the end of its texts or entity frame. The size is
// REST_OF_BLOCK for a message that takes the rest of its block. DEMO_CORRUPT
// for a message that no rule can size.
template <class NextByte>
int size_from_lead(message_grammar::code_entry rule, uint8_t code, const message_grammar& grammar,
                   NextByte&& next_byte, uint8_t (&lead)[4], size_t& lead_count, size_t& size) {
    switch (rule.rule) {
    case payload_rule::fixed:
        size = rule.size;
        return DEMO_OK;
    case payload_rule::flag_byte: {
        // The bytes before the flags (code 42's entity number) are lead too.
        for (size_t at = 0; at <= rule.flag_at; ++at) lead[lead_count++] = next_byte();
        const uint8_t flags = lead[rule.flag_at];
        size = rule.size + BYTE_BIT_COUNTS[flags & rule.counted_flags] +
               BYTE_BIT_COUNTS[flags & grammar.twice_counted_flags[code]];
        return DEMO_OK;
    }
    case payload_rule::subtyped: {
        const uint8_t subtype = next_byte();
        lead[lead_count++] = subtype;
        if (subtype >= SUBTYPES) return DEMO_CORRUPT;
        size = grammar.subtype_sizes[subtype];
        return DEMO_OK;
    }
    // The flag words are summed a flag byte at a time, each through its own
    // byte of the rule's mask, as each byte arrives.
    case payload_rule::flag_word: {
        const uint32_t mask = grammar.flag_word_bits;
        const uint8_t b0 = lead[lead_count++] = next_byte();
        const uint8_t b1 = lead[lead_count++] = next_byte();
        size = 14 + BYTE_BIT_COUNTS[b0 & mask_byte(mask, 0)] + BYTE_BIT_COUNTS[b1 & mask_byte(mask, 1)];
        if (grammar.flag_word_more_bytes && (b1 & 0x80u)) {
            const uint8_t b2 = lead[lead_count++] = next_byte();
            size += 1 + BYTE_BIT_COUNTS[b2 & mask_byte(mask, 2)];
            if (b2 & 0x80u) {
                const uint8_t b3 = lead[lead_count++] = next_byte();
                if (b3 & 0x80u) return DEMO_CORRUPT;
                size += 1 + BYTE_BIT_COUNTS[b3 & mask_byte(mask, 3)];
            }
        }
        return DEMO_OK;
    }
    case payload_rule::flag_coded:
        size = flag_coded_size(code, grammar, next_byte, lead, lead_count);
        return DEMO_OK;
    case payload_rule::sound: {
        const uint8_t mask = lead[lead_count++] = next_byte();
        size = grammar.sound_sizes[mask];
        return DEMO_OK;
    }
    case payload_rule::client_data: {
        const auto& added = grammar.client_data_sizes;
        const uint8_t b0 = lead[lead_count++] = next_byte();
        const uint8_t b1 = lead[lead_count++] = next_byte();
        size = 2 + added[0][b0] + added[1][b1];
        if (b1 & 0x80u) {
            const uint8_t b2 = lead[lead_count++] = next_byte();
            size += 1 + added[2][b2];
            if (b2 & 0x80u) {
                const uint8_t b3 = lead[lead_count++] = next_byte();
                size += 1 + added[3][b3];
            }
        }
        return DEMO_OK;
    }
    // The walked rules keep no byte in `lead` but the type of a temporary
    // entity; the bytes they take are the caller's to keep.
    case payload_rule::temporary_entity: {
        const uint8_t type = lead[lead_count++] = next_byte();
        const temporary_entity_layout layout = grammar.temporary_entities[type];
        if (!layout.known) {
            size = REST_OF_BLOCK;
            return DEMO_OK;
        }
        size = 1;
        if (!pass_texts(next_byte, layout.texts, size)) return DEMO_CORRUPT;
        size += layout.size;
        return DEMO_OK;
    }
    case payload_rule::with_texts:
        pass_bytes(next_byte, rule.flag_at);
        size = rule.flag_at;
        if (!pass_texts(next_byte, rule.counted_flags, size)) return DEMO_CORRUPT;
        size += rule.size;
        return DEMO_OK;
    case payload_rule::download_data: {
        pass_bytes(next_byte, rule.flag_at);
        const uint8_t low = next_byte();
        const uint8_t high = next_byte();
        const size_t count = size_t{high} << 8 | low;
        // A signed count (the dialect's voice, code 84) brings no bytes when below 0.
        size = rule.size + (rule.counted_flags != 0 && (high & 0x80u) ? 0 : count);
        return DEMO_OK;
    }
    case payload_rule::entity_frame:
        return entity_frame_size(*grammar.entity_frame, next_byte, size);
    case payload_rule::extended_sound: {
        const extended_rules& rules = *grammar.extended;
        const uint8_t mask = lead[lead_count++] = next_byte();
        size = rules.sound_sizes[mask];
        if (mask & 0x04u) size += rules.sound_second_sizes[lead[lead_count++] = next_byte()];
        return DEMO_OK;
    }
    case payload_rule::extended_temporary_entity: {
        const extended_rules& rules = *grammar.extended;
        const uint8_t type = lead[lead_count++] = next_byte();
        size = rules.temporary_sizes[type];
        if (size == 0) return DEMO_CORRUPT;
        if (rules.entity_types[type] && rules.three_byte_entities) {
            lead[lead_count++] = next_byte();
            if ((lead[lead_count++] = next_byte()) & 0x80u) ++size;
        }
        return DEMO_OK;
    }
    case payload_rule::entity_delta: {
        const extended_rules& rules = *grammar.extended;
        size = rule.flag_at != 0 ? pass_entity(rules, next_byte) : 0;
        return delta_size(rules, next_byte, size);
    }
    case payload_rule::entity_updates:
        return entity_updates_size(*grammar.extended, rule.size, next_byte, size);
    case payload_rule::rest_of_block:
        size = REST_OF_BLOCK;
        return DEMO_OK;
    default:
        return DEMO_CORRUPT;
    }
}

// The payload of a message that takes the rest of its block, whose bytes
// from the message's code byte on are `block_left`, and of which sizing took
// `taken` bytes; DEMO_CORRUPT in `status` when those already pass the
// block's end.
inline size_t rest_of_block(size_t block_left, size_t taken, int& status) {
    const size_t rest = block_left != 0 ? block_left - 1 : 0;
    if (taken > rest) status = DEMO_CORRUPT;
    return rest;
}

// Returned by size_in_window for a message that may run past the window,
// and for a server-info: it is read through the byte source.
constexpr int USE_BYTE_SOURCE = -1;

// What the grammar says of the message whose code byte starts a run of the
// window: its payload's `size` in a record, of which `copied` bytes follow
// the code byte in the file (a text cut at its limit gets a zero the file
// does not hold), and where the next message starts.
struct sized_message {
    int status;  // DEMO_OK, DEMO_CORRUPT or USE_BYTE_SOURCE
    size_t size;
    size_t copied;
    const uint8_t* next;
};

// Sizes the message at `start` by the grammar, as far as the window up to
// `end` holds it, its block holding `block_left` bytes from its code byte on;
// the one sizing of messages in the window, for the record reader and the
// block walk alike. Texts are found in place. Server-info
// messages, and messages that may run past the window (at the end of a
// file, or of a block that overruns its length), are left to the byte
// source. Inlined: it sizes almost every message of a recording.
[[gnu::always_inline]] inline sized_message size_in_window(const message_grammar& grammar, const uint8_t* start,
                                                           const uint8_t* end, size_t block_left) {
    const uint8_t code = start[0];
    const size_t available = static_cast<size_t>(end - start);
    const uint8_t* lead_byte = start + 1;
    uint8_t lead[4];
    size_t lead_count = 0;

    // Most messages of a recording are flag-coded entity updates.
    if (code >= MSG_FLAG_CODED && available >= LARGEST_LEAD_SIZED_MESSAGE) {
        const size_t size = flag_coded_size_in_window(grammar, start);
        return {DEMO_OK, size, size, start + 1 + size};
    }

    const message_grammar::code_entry rule = grammar.codes[code];
    if (rule.rule == payload_rule::text || rule.rule == payload_rule::lead_byte_text) {
        const size_t text_lead = rule.rule == payload_rule::lead_byte_text ? 1 : 0;
        if (available < 1 + text_lead) return {USE_BYTE_SOURCE, 0, 0, nullptr};
        const uint8_t* const characters = start + 1 + text_lead;
        const size_t scanned = std::min(static_cast<size_t>(end - characters), MAX_TEXT_CHARACTERS);
        const auto* zero = static_cast<const uint8_t*>(std::memchr(characters, 0, scanned));
        if (!zero && scanned < MAX_TEXT_CHARACTERS) return {USE_BYTE_SOURCE, 0, 0, nullptr};
        // A text at the limit is cut there; its rest stays to be read.
        const size_t count = zero ? static_cast<size_t>(zero - characters) : MAX_TEXT_CHARACTERS;
        return {DEMO_OK, text_lead + count + 1, text_lead + count, characters + count + (zero ? 1 : 0)};
    }
    if (rule.rule == payload_rule::server_info) return {USE_BYTE_SOURCE, 0, 0, nullptr};

    size_t size = 0;
    if (!walks_payload(rule.rule) && available >= LARGEST_LEAD_SIZED_MESSAGE) {
        // All of the message is in the window, whatever its lead bytes say.
        const int sized = size_from_lead(rule, code, grammar, [&lead_byte] { return *lead_byte++; }, lead, lead_count, size);
        return {sized, size, size, start + 1 + size};
    }
    bool past_window = false;
    const auto next_byte = [&]() -> uint8_t {
        if (lead_byte == end) {
            past_window = true;
            return 0;
        }
        return *lead_byte++;
    };
    int sized = size_from_lead(rule, code, grammar, next_byte, lead, lead_count, size);
    if (past_window) return {USE_BYTE_SOURCE, 0, 0, nullptr};
    if (sized == DEMO_OK && size == REST_OF_BLOCK)
        size = rest_of_block(block_left, static_cast<size_t>(lead_byte - (start + 1)), sized);
    if (sized == DEMO_OK && available - 1 < size) return {USE_BYTE_SOURCE, 0, 0, nullptr};
    return {sized, size, size, start + 1 + size};
}

}  // namespace

// What sizing a message through the byte source read: its code, its
// payload's size, and the payload's bytes read so far, all of them gathered
// (texts, server-infos) or the first `taken`, in `scratch`.
struct sourced_message {
    uint8_t code;
    size_t size;
    size_t taken;
};

// Reads a message's code and as much of its payload as tells its size,
// through the byte source, its block holding `block_left` bytes from its code
// byte on; throws unexpected_end. DEMO_OK or DEMO_CORRUPT.
int size_from_source(demo_reader& reader, size_t block_left, sourced_message& sourced);

// Server-info payload: its head (take_server_info_head), then two lists of
// zero-ended entries, each list ended by an empty entry. Gathered in
// `scratch`, whose end no payload may pass.
int read_server_info(demo_reader& reader, size_t& size);

// The protocol in force after a version or server-info message. A
// server-info's own number holds for it and for what follows, and under 999
// its flags word sets the sizes; a version message sets the protocol, the
// flags staying those of the last server-info. The first of them is the
// demo's protocol, and its number must be known; a later version message of
// an unknown number changes nothing.
//
// Under the extended dialect a server-info's prefixes set the extension
// words, which a version message leaves as they are; the number after them
// must be 15, 666 or 999, the words may hold only the bits the dialect has
// (else DEMO_UNKNOWN_PROTOCOL), and the count of players must be 1 to 16
// (else DEMO_CORRUPT).
int take_protocol(demo_reader& reader, const demo_message& message);

// Reads a block's header into `block`: its kind, its length and its angles.
int read_block_header(demo_reader& reader, demo_block& block);

}  // namespace demo_impl
