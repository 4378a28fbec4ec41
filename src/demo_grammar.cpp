// The message grammar: how every message of a block is sized under the
// protocol in force, and the reading of messages and blocks.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <iterator>
#include <new>

#include "demo_internal.h"

namespace demo_impl {

// --- message grammar -------------------------------------------------------
//
// The grammar of 15, 666 and 999 is one table of rules, one per code
// (MESSAGE_RULES); that of 3503 and 3504 is in demo_grammar_3504.cpp. Where
// a payload holds coordinates and angles, its size is written with their
// numbers: a coordinate takes C bytes and an angle A, which are 2 and 1 under
// protocols 15 and 666 and follow the flags word of the last server-info
// under 999. The reader looks sizes up in grammars made from that table at
// compile time: one for protocol 15, the same with download data before any
// protocol is known, one for 666, and one for 999 with each pair of C and A.

// The rules a protocol selects: 0 and 15 read alike; 666 adds flag bits
// and drops one of the sound's; 999 reads as 666, with sizes of its own.
enum rule_set : uint8_t { RULES_15, RULES_666, RULES_999, RULE_SETS };

struct message_rule {
    payload_rule rule = payload_rule::rejected;
    payload_size size{};         // fixed rule: the payload; flag-byte rule: its base
    bool from_666 = false;       // a code of protocols 666 and 999 only
    uint8_t flag_at = 0;         // flag-byte rule: the payload byte that holds the flags
    uint8_t counted_flags[RULE_SETS] = {};  // flag-byte rule: the flag bits that add a byte each
    uint8_t twice_counted_flags[RULE_SETS] = {};  // flag-byte rule: those of them that add a second byte
};

constexpr std::array<message_rule, 256> MESSAGE_RULES = [] {
    std::array<message_rule, 256> rules{};
    const auto fixed = [&rules](int code, payload_size size, bool from_666 = false) {
        rules[code] = {payload_rule::fixed, size, from_666, 0, {}, {}};
    };
    for (int code : {MSG_CODE_0, MSG_NOP, MSG_CODE_2, MSG_CODE_21, MSG_CODE_27, MSG_CODE_28, MSG_CODE_30, MSG_CODE_33})
        fixed(code, {0, 0, 0});
    fixed(MSG_CODE_3, {5, 0, 0});
    fixed(MSG_VERSION, {4, 0, 0});
    fixed(MSG_CODE_5, {2, 0, 0});
    fixed(MSG_CODE_7, {4, 0, 0});
    fixed(MSG_CODE_10, {0, 0, 3});
    fixed(MSG_CODE_14, {3, 0, 0});
    fixed(MSG_CODE_16, {2, 0, 0});
    fixed(MSG_CODE_17, {2, 0, 0});
    fixed(MSG_CODE_18, {5, 3, 0});
    fixed(MSG_CODE_19, {2, 3, 0});
    fixed(MSG_CODE_20, {4, 3, 3});
    fixed(MSG_CODE_22, {6, 3, 3});
    fixed(MSG_CODE_24, {1, 0, 0});
    fixed(MSG_CODE_25, {1, 0, 0});
    fixed(MSG_CODE_29, {3, 3, 0});
    fixed(MSG_CODE_32, {2, 0, 0});
    // Codes 37 and 40 to 44 read alike under every protocol: one family's
    // client reads them whatever the protocol, and a game's own code sends
    // them under 15 too.
    fixed(MSG_CODE_40, {0, 0, 0});
    fixed(MSG_CODE_41, {6, 0, 0});
    fixed(MSG_CODE_44, {4, 3, 0});
    for (int code : {MSG_PRINT, MSG_COMMAND, MSG_SCREEN_TEXT, MSG_TEXT_31, MSG_TEXT_34})
        rules[code].rule = payload_rule::text;
    rules[MSG_TEXT_37].rule = payload_rule::text;
    rules[MSG_TEXT_52].rule = payload_rule::text;
    rules[MSG_BYTE_TEXT_12].rule = payload_rule::lead_byte_text;
    rules[MSG_BYTE_TEXT_13].rule = payload_rule::lead_byte_text;
    rules[MSG_SERVER_INFO].rule = payload_rule::server_info;
    rules[MSG_FLAG_WORD].rule = payload_rule::flag_word;
    rules[MSG_SUBTYPED].rule = payload_rule::subtyped;
    // Flag-byte rules. The sound (code 6): bits 0x01 and 0x02 a byte each,
    // 0x08 (a wide entity and a byte of channel) and 0x10 (a wide sound) a
    // byte each, as both families' clients read them under every protocol;
    // under 15 also 0x20, the other family's speed, two bytes. Code 42 opens
    // with a 2-byte entity number, and its flags come after it; bit 0x08 of
    // codes 42 and 43 (a scale) counts under every protocol.
    rules[MSG_FLAGGED_6] = {payload_rule::flag_byte, {4, 3, 0}, false, 0, {0x3B, 0x1B, 0x1B}, {0x20, 0x00, 0x00}};
    rules[MSG_FLAGGED_42] = {payload_rule::flag_byte, {7, 3, 3}, false, 2, {0x0F, 0x0F, 0x0F}};
    rules[MSG_FLAGGED_43] = {payload_rule::flag_byte, {5, 3, 3}, false, 0, {0x0F, 0x0F, 0x0F}};
    // Code 56, a sound played to one player: the flags, then the sound
    // number, one byte or, with bit 0x10, two.
    rules[MSG_FLAGGED_56] = {payload_rule::flag_byte, {2, 0, 0}, false, 0, {0x10, 0x10, 0x10}};
    for (int code = MSG_FLAG_CODED; code < 256; ++code) rules[code].rule = payload_rule::flag_coded;
    return rules;
}();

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

// Flag-word rule (code 15): the flag bits that stand for a byte each. Under
// 666 and 999 bit 15 brings a third flag byte and bit 23 a fourth.
constexpr uint32_t FLAG_WORD_BYTE_BITS[RULE_SETS] = {0x70FF, 0x37F70FF, 0x37F70FF};

// Flag-coded rule (codes 128 to 255): the flag bits that stand for a byte
// each (bit 20, the scale, under 666 and 999). Bit 15 brings a third flag
// byte and bit 23 a fourth under every protocol: under 15 only one engine
// family's servers send them, with bits 17 to 22, 26 and 27 a byte each (the
// other family's 666 and 999 count bits 16 to 20).
constexpr uint32_t CODED_BYTE_BITS[RULE_SETS] = {0x0C7E7C40, 0x1F7C40, 0x1F7C40};

// Protocol 999's flags word: the sizes of coordinates and angles, and a bit
// that announces flags this reader does not know.
constexpr uint32_t FLAGS_999_FOUR_BYTE_COORDINATES = 0x10 | 0x80;
constexpr uint32_t FLAGS_999_THREE_BYTE_COORDINATES = 0x08;
constexpr uint32_t FLAGS_999_FOUR_BYTE_ANGLES = 0x04;
constexpr uint32_t FLAGS_999_TWO_BYTE_ANGLES = 0x02;
constexpr uint32_t FLAGS_999_UNKNOWN = 0x80000000u;

constexpr unsigned coordinate_size(uint32_t flags) {
    return (flags & FLAGS_999_FOUR_BYTE_COORDINATES) ? 4 : (flags & FLAGS_999_THREE_BYTE_COORDINATES) ? 3 : 2;
}
constexpr unsigned angle_size(uint32_t flags) {
    return (flags & FLAGS_999_FOUR_BYTE_ANGLES) ? 4 : (flags & FLAGS_999_TWO_BYTE_ANGLES) ? 2 : 1;
}

// Set bits per byte value: flag sizes are summed per message, and a table
// beats the portable popcount where the processor's instruction is not
// assumed.
constexpr std::array<uint8_t, 256> BYTE_BIT_COUNTS = [] {
    std::array<uint8_t, 256> counts{};
    for (unsigned value = 0; value < 256; ++value) counts[value] = static_cast<uint8_t>(std::popcount(value));
    return counts;
}();

constexpr uint8_t mask_byte(uint32_t mask, int byte) { return static_cast<uint8_t>(mask >> (8 * byte)); }

constexpr message_grammar make_grammar(rule_set rules, unsigned coordinate, unsigned angle) {
    message_grammar grammar{};
    for (size_t code = 0; code < 256; ++code) {
        const message_rule& rule = MESSAGE_RULES[code];
        if (rule.from_666 && rules == RULES_15) continue;
        grammar.codes[code] = {rule.rule, in_bytes(rule.size, coordinate, angle), rule.flag_at,
                               rule.counted_flags[rules]};
        grammar.twice_counted_flags[code] = rule.twice_counted_flags[rules];
    }
    for (size_t subtype = 0; subtype < SUBTYPES; ++subtype)
        grammar.subtype_sizes[subtype] = in_bytes(SUBTYPE_SIZES[subtype], coordinate, angle);
    set_flag_coded(grammar, CODED_BYTE_BITS[rules], coordinate, angle, true);
    grammar.flag_word_bits = FLAG_WORD_BYTE_BITS[rules];
    grammar.flag_word_more_bytes = rules != RULES_15;
    return grammar;
}

constexpr unsigned COORDINATE_SIZES[] = {2, 3, 4};
constexpr unsigned ANGLE_SIZES[] = {1, 2, 4};

constexpr message_grammar GRAMMAR_15 = make_grammar(RULES_15, 2, 1);
// Before the first server-info or version message, read as under 15 but for
// the download data in which a recording of a game with a client program
// brings it along ahead of everything (its layout is the same under every
// protocol that has it).
constexpr message_grammar GRAMMAR_BEFORE_PROTOCOL = [] {
    message_grammar grammar = GRAMMAR_15;
    grammar.codes[MSG_DOWNLOAD_DATA] = {payload_rule::download_data, 6, 4, 0};
    return grammar;
}();
constexpr message_grammar GRAMMAR_666 = make_grammar(RULES_666, 2, 1);
constexpr std::array<message_grammar, 9> GRAMMARS_999 = [] {
    std::array<message_grammar, 9> grammars{};
    for (size_t c = 0; c < 3; ++c)
        for (size_t a = 0; a < 3; ++a) grammars[3 * c + a] = make_grammar(RULES_999, COORDINATE_SIZES[c], ANGLE_SIZES[a]);
    return grammars;
}();

static_assert(largest_lead_sized_message(GRAMMAR_15) <= LARGEST_LEAD_SIZED_MESSAGE);
static_assert(largest_lead_sized_message(GRAMMAR_666) <= LARGEST_LEAD_SIZED_MESSAGE);
static_assert(std::ranges::all_of(GRAMMARS_999, [](const message_grammar& grammar) {
    return largest_lead_sized_message(grammar) <= LARGEST_LEAD_SIZED_MESSAGE;
}));

const message_grammar* grammar_for(int32_t protocol, uint32_t flags) {
    if (protocol == 0) return &GRAMMAR_BEFORE_PROTOCOL;
    if (protocol == DEMO_PROTOCOL_15) return &GRAMMAR_15;
    if (protocol == DEMO_PROTOCOL_3503 || protocol == DEMO_PROTOCOL_3504) return grammar_3504(protocol);
    if (protocol == DEMO_PROTOCOL_666) return &GRAMMAR_666;
    if (protocol != DEMO_PROTOCOL_999 || (flags & FLAGS_999_UNKNOWN)) return nullptr;
    const unsigned c = coordinate_size(flags) - 2;
    const unsigned a = angle_size(flags) == 4 ? 2 : angle_size(flags) - 1;
    return &GRAMMARS_999[3 * c + a];
}

// The grammar of the extended dialect over `protocol` (15, 666 or 999) with
// `flags` and the extension words `words`, made the first time the reader
// asks for it; null for flags this reader does not know (`status` then
// DEMO_UNKNOWN_PROTOCOL) and when memory ran out (DEMO_NO_MEMORY).
const message_grammar* extended_grammar_for(demo_reader& reader, int32_t protocol, uint32_t flags,
                                            const uint32_t (&words)[2], int& status) {
    status = DEMO_UNKNOWN_PROTOCOL;
    const message_grammar* const base = grammar_for(protocol, flags);
    if (!base || (protocol != DEMO_PROTOCOL_15 && protocol != DEMO_PROTOCOL_666 && protocol != DEMO_PROTOCOL_999))
        return nullptr;
    const bool wide = protocol == DEMO_PROTOCOL_999;
    const unsigned c = wide ? coordinate_size(flags) : 2;
    const unsigned a = wide ? angle_size(flags) : 1;
    const unsigned a16 = a == 4 ? 4 : 2;
    const size_t base_index = !wide ? (protocol == DEMO_PROTOCOL_15 ? 0 : 1) : 2 + 3 * (c - 2) + (a == 4 ? 2 : a - 1);
    const unsigned grammar_class = extended_grammar_class(words);
    status = DEMO_NO_MEMORY;
    if (!reader.extended_grammars) {
        reader.extended_grammars.reset(new (std::nothrow) std::unique_ptr<extended_grammar>[EXTENDED_GRAMMARS]);
        if (!reader.extended_grammars) return nullptr;
    }
    std::unique_ptr<extended_grammar>& slot = reader.extended_grammars[base_index * EXTENDED_CLASSES + grammar_class];
    if (!slot) {
        slot.reset(new (std::nothrow) extended_grammar{});
        if (!slot) return nullptr;
        make_extended_grammar(*base, c, a, a16, grammar_class, *slot);
    }
    status = DEMO_OK;
    return &slot->grammar;
}

// What the dialect's lead-sized rules take at most with the widest sizes:
// the window's fast path counts on LARGEST_LEAD_SIZED_MESSAGE.
static_assert(1 + 2 + 1 + 1 + 1 + 2 + 2 + 1 + 6 + 3 + 2 + 3 * 4 <= LARGEST_LEAD_SIZED_MESSAGE);  // a sound
static_assert(1 + 1 + 9 * 4 + 3 <= LARGEST_LEAD_SIZED_MESSAGE);                                 // rain, snow
static_assert(1 + 1 + 3 + 6 * 4 <= LARGEST_LEAD_SIZED_MESSAGE);                                 // a beam

namespace {

// Reads a zero-ended text into `buffer`, stopping after the zero or after
// MAX_TEXT_CHARACTERS characters, whichever comes first (a longer text's rest
// stays in the file). Puts a zero after the characters; returns their count.
size_t read_text(demo_reader& reader, uint8_t* buffer) {
    size_t count = 0;
    while (count < MAX_TEXT_CHARACTERS) {
        const uint8_t byte = read_uint8_t(reader);
        if (byte == 0) break;
        buffer[count++] = byte;
    }
    buffer[count] = 0;
    return count;
}

}  // namespace

// The head of a server-info payload, whose bytes `take(count)` gives in
// order (a pointer to `count` bytes, or null where there are no more): the
// prefixes of the extended dialect, each a magic and a word, then the
// protocol number, under 999 the flags word, with the second word's bit 0x20
// the game folder string, then the two carried bytes. The server-info's own
// words and number, not those in force, tell what follows. False where the
// bytes end first.
template <class Take>
bool take_server_info_head(Take&& take, demo_server_info_head_fields& fields) {
    fields = {};
    size_t size = 0;
    for (;;) {
        const uint8_t* const number = take(4);
        if (!number) return false;
        size += 4;
        const uint32_t value = load_le32(number);
        if (value != DEMO_EXTENSIONS_MAGIC && value != DEMO_EXTENSIONS_2_MAGIC) {
            fields.protocol = static_cast<int32_t>(value);
            break;
        }
        const uint8_t* const word = take(4);
        if (!word) return false;
        size += 4;
        fields.extensions[value == DEMO_EXTENSIONS_MAGIC ? 0 : 1] = load_le32(word);
        fields.extended = true;
    }
    if (fields.protocol == DEMO_PROTOCOL_999) {
        const uint8_t* const flags = take(4);
        if (!flags) return false;
        size += 4;
        fields.flags_999 = load_le32(flags);
    }
    if (fields.extensions[1] & DEMO_EXTENSION_GAME_FOLDER) {
        for (;;) {
            const uint8_t* const character = take(1);
            if (!character) return false;
            ++size;
            if (*character == 0) break;
        }
    }
    if (!take(2)) return false;
    fields.size = size + 2;
    return true;
}

namespace {

// Server-info payload: its head (take_server_info_head), then two lists of
// zero-ended entries, each list ended by an empty entry. Gathered in
// `scratch`, whose end no payload may pass.
int read_server_info(demo_reader& reader, size_t& size) {
    uint8_t* scratch = reader.scratch.get();
    uint8_t* piece = reader.string_buffer.get();
    size = 0;
    demo_server_info_head_fields head{};
    const auto take = [&](size_t count) -> const uint8_t* {
        if (size + count > SCRATCH_SIZE) return nullptr;
        uint8_t* const at = scratch + size;
        read_n_uint8_t(reader, count, at);
        size += count;
        return at;
    };
    if (!take_server_info_head(take, head)) return DEMO_CORRUPT;
    size = head.size;
    for (int list = 0; list < 2; ++list) {
        // The first list opens with the level title, which a level without
        // one sends empty: that first piece never ends the list.
        for (bool title = list == 0;; title = false) {
            const size_t count = read_text(reader, piece);
            if (size + count + 1 > SCRATCH_SIZE) return DEMO_CORRUPT;
            std::memcpy(scratch + size, piece, count + 1);
            size += count + 1;
            if (count == 0 && !title) break;
        }
    }
    return DEMO_OK;
}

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
    const uint8_t low = code & 0x7Fu;
    size_t size = grammar.coded_sizes[low];
    if (low & 0x01u) {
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
// third flag byte's. The same sizes as flag_coded_size.
[[gnu::always_inline]] inline size_t flag_coded_size_in_window(const message_grammar& grammar, const uint8_t* start) {
    const uint8_t low = start[0] & 0x7Fu;
    const auto b1 = static_cast<uint8_t>(start[1] & -(low & 0x01u));
    size_t size = size_t{grammar.coded_sizes[low]} + grammar.coded_second[b1];
    if ((b1 & 0x80u) && grammar.coded_more_flag_bytes) [[unlikely]] {
        const uint8_t b2 = start[2];
        size += grammar.coded_third[b2];
        if (b2 & 0x80u) size += grammar.coded_fourth[start[3]];
    }
    return size;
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
size_t rest_of_block(size_t block_left, size_t taken, int& status) {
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

// Reads one message straight from the window, as long as the window holds
// all of it; else USE_BYTE_SOURCE, with nothing consumed and nothing kept.
// The payload is copied once. The message is released when its payload
// cannot be.
int read_message_in_window(demo_reader& reader, size_t block_left, demo_message** result) {
    const sized_message sized = size_in_window(*reader.grammar, reader.cursor, reader.window_end, block_left);
    if (sized.status == USE_BYTE_SOURCE) return USE_BYTE_SOURCE;
    demo_message* message = new (std::nothrow) demo_message{};
    if (!message) return DEMO_NO_MEMORY;
    if (sized.status != DEMO_OK) {
        delete message;
        return sized.status;
    }
    if (sized.size != 0) {
        message->data = demo_allocate(sized.size);
        if (!message->data) {
            delete message;
            return DEMO_NO_MEMORY;
        }
        copy_bytes(message->data, reader.cursor + 1, sized.copied);
        if (sized.copied < sized.size) message->data[sized.copied] = 0;
    }
    message->type = reader.cursor[0];
    message->size = static_cast<uint32_t>(sized.size);
    reader.cursor = sized.next;
    *result = message;
    return DEMO_OK;
}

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
int size_from_source(demo_reader& reader, size_t block_left, sourced_message& sourced) {
    const uint8_t code = read_uint8_t(reader);
    sourced.code = code;
    const message_grammar& grammar = *reader.grammar;
    const message_grammar::code_entry rule = grammar.codes[code];
    uint8_t* const kept = reader.scratch.get();
    switch (rule.rule) {
    case payload_rule::text:
        sourced.size = sourced.taken = read_text(reader, kept) + 1;
        return DEMO_OK;
    case payload_rule::lead_byte_text:
        kept[0] = read_uint8_t(reader);
        sourced.size = sourced.taken = 1 + read_text(reader, kept + 1) + 1;
        return DEMO_OK;
    case payload_rule::server_info: {
        const int status = read_server_info(reader, sourced.size);
        sourced.taken = sourced.size;
        return status;
    }
    default: {
        uint8_t lead[4];
        size_t lead_count = 0;
        size_t taken = 0;
        const auto next_byte = [&] {
            const uint8_t byte = read_uint8_t(reader);
            // A walk stops before its payload outgrows a block.
            if (taken < SCRATCH_SIZE) kept[taken] = byte;
            ++taken;
            return byte;
        };
        int status = size_from_lead(rule, code, grammar, next_byte, lead, lead_count, sourced.size);
        if (status == DEMO_OK && sourced.size == REST_OF_BLOCK)
            sourced.size = rest_of_block(block_left, taken, status);
        sourced.taken = taken;
        return status;
    }
    }
}

// Reads one message through the byte source: a caller's stream, or the end
// of a file whose window is nearly used up.
int read_message_from_source(demo_reader& reader, size_t block_left, demo_message** result) {
    message_owner message(new (std::nothrow) demo_message{});
    if (!message) return DEMO_NO_MEMORY;
    try {
        sourced_message sourced{};
        if (const int status = size_from_source(reader, block_left, sourced); status != DEMO_OK) return status;
        message->type = sourced.code;
        if (sourced.size != 0) {
            message->data = demo_allocate(sourced.size);
            if (!message->data) return DEMO_NO_MEMORY;
        }
        message->size = static_cast<uint32_t>(sourced.size);
        if (sourced.taken) std::memcpy(message->data, reader.scratch.get(), sourced.taken);
        read_n_uint8_t(reader, sourced.size - sourced.taken, message->data + sourced.taken);
        *result = message.release();
        return DEMO_OK;
    } catch (const unexpected_end&) {
        return DEMO_UNEXPECTED_END;
    }
}

// Reads one message of a block that holds `block_left` bytes from its code
// byte on (what a message that takes the rest of its block takes).
int read_message(demo_reader& reader, size_t block_left, demo_message** result) {
    if (window_left(reader) != 0) {
        if (const int status = read_message_in_window(reader, block_left, result); status != USE_BYTE_SOURCE)
            return status;
    }
    return read_message_from_source(reader, block_left, result);
}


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
int take_protocol(demo_reader& reader, const demo_message& message) {
    const bool server_info = message.type == MSG_SERVER_INFO;
    int32_t protocol = 0;
    uint32_t flags = reader.flags_999;
    uint32_t words[2] = {reader.extensions[0], reader.extensions[1]};
    bool extended = reader.extended;
    if (server_info) {
        const demo_server_info_head_fields head = demo_server_info_head_of(message.data, message.size);
        protocol = head.protocol;
        flags = head.flags_999;
        words[0] = head.extensions[0];
        words[1] = head.extensions[1];
        extended = head.extended;
        if (extended) {
            if (head.size == 0) return DEMO_CORRUPT;
            if ((protocol != DEMO_PROTOCOL_15 && protocol != DEMO_PROTOCOL_666 && protocol != DEMO_PROTOCOL_999) ||
                (words[0] & ~DEMO_EXTENSIONS_KNOWN) || (words[1] & ~DEMO_EXTENSIONS_2_KNOWN))
                return DEMO_UNKNOWN_PROTOCOL;
            const uint8_t players = message.data[head.size - 2];
            if (players < 1 || players > 16) return DEMO_CORRUPT;
        }
    } else {
        protocol = static_cast<int32_t>(load_le32(message.data));
    }
    const message_grammar* grammar = nullptr;
    if (extended) {
        int status = DEMO_OK;
        grammar = extended_grammar_for(reader, protocol, flags, words, status);
        if (status == DEMO_NO_MEMORY) return status;
    } else if (protocol != 0) {
        grammar = grammar_for(protocol, flags);
    }
    if (!grammar) return server_info || reader.first_protocol == 0 ? DEMO_UNKNOWN_PROTOCOL : DEMO_OK;
    if (server_info) {
        reader.flags_999 = flags;
        reader.extensions[0] = words[0];
        reader.extensions[1] = words[1];
        reader.extended = extended;
    }
    if (reader.first_protocol == 0) reader.first_protocol = protocol;
    reader.protocol = protocol;
    reader.grammar = grammar;
    return DEMO_OK;
}

// Reads the messages of `block`, whose header has been read, until they fill
// its length. They are linked into the block as they come, so the block's
// owner releases them on every failure.
int read_block_messages(demo_reader& reader, demo_block& block) {
    // A block of length 0 holds no message.
    if (block.length == 0) return DEMO_OK;
    demo_message* last = nullptr;
    uint64_t sum = 0;
    for (;;) {
        demo_message* message = nullptr;
        const size_t left = sum < block.length ? static_cast<size_t>(block.length - sum) : 0;
        if (const int status = read_message(reader, left, &message); status != DEMO_OK) return status;
        message->prev = last;
        (last ? last->next : block.messages) = message;
        last = message;
        sum += 1 + uint64_t{message->size};

        if (message->type == MSG_SERVER_INFO || message->type == MSG_VERSION)
            if (const int status = take_protocol(reader, *message); status != DEMO_OK) return status;
        if (sum == block.length) return DEMO_OK;
        if (sum > block.length) return DEMO_CORRUPT;
    }
}

// Takes a block's length word into `block`: its kind and its length, which
// a reader accepts up to MAX_BLOCK_LENGTH (a client record's too; a block of
// messages under the extended dialect up to MAX_EXTENDED_BLOCK_LENGTH).
int take_length_word(demo_reader& reader, uint32_t word, demo_block& block) {
    block.kind = (word & CLIENT_RECORD_BIT) ? DEMO_BLOCK_CLIENT : DEMO_BLOCK_MESSAGES;
    block.length = word & ~CLIENT_RECORD_BIT;
    reader.block_length = block.length;
    const uint32_t limit = block.kind == DEMO_BLOCK_CLIENT ? MAX_BLOCK_LENGTH : block_limit(reader);
    return block.length > limit ? DEMO_CORRUPT : DEMO_OK;
}

// Reads a block's header into `block`: its kind, its length and its angles.
int read_block_header(demo_reader& reader, demo_block& block) {
    if (window_left(reader) >= BLOCK_HEADER_SIZE) {
        const uint8_t* const header = reader.cursor;
        reader.cursor += 4;
        if (const int status = take_length_word(reader, load_le32(header), block); status != DEMO_OK) return status;
        for (size_t i = 0; i < 3; ++i) block.angles[i] = load_le32(header + 4 + 4 * i);
        reader.cursor += sizeof block.angles;
        return DEMO_OK;
    }
    if (const int status = take_length_word(reader, read_le32(reader), block); status != DEMO_OK) return status;
    uint8_t angles[sizeof block.angles];
    read_n_uint8_t(reader, sizeof angles, angles);
    for (size_t i = 0; i < 3; ++i) block.angles[i] = load_le32(angles + 4 * i);
    return DEMO_OK;
}

// What the messages of a block may change of the reader, set back when a
// walked block is read again as records.
// Returned by walk_messages when the window alone cannot tell the block's
// messages as the record reader reads them: the block is read as records.
constexpr int USE_RECORDS = -2;

// The byte source reads no further than the window holds while this lives,
// so that a walk that asks it for a server-info never moves the window.
class window_bound {
public:
    explicit window_bound(demo_reader& reader) : reader_(reader), drained_(reader.file_drained) {
        reader.file_drained = true;
    }
    ~window_bound() { reader_.file_drained = drained_; }
    window_bound(const window_bound&) = delete;
    window_bound& operator=(const window_bound&) = delete;
    bool file_drained() const { return drained_; }

private:
    demo_reader& reader_;
    const bool drained_;
};

// A block's messages as a walk in memory found them.
struct walked_messages {
    const uint8_t* next = nullptr;  // just past the last message
    uint32_t count = 0;
    uint32_t texts = 0;
};

// Walks the `length` bytes of messages from `first`, all of them and what
// follows up to `end` in memory, sizing each by `grammar`, as
// read_block_messages reads them, without making records: `starts` gets
// where each message starts, `walked` how many there are and how many are
// texts or server-infos. A server-info or version message, and a message
// the memory alone cannot size, go to `protocol_message(at, sized, grammar)`,
// which sizes it (a server-info through the byte source) and may change the
// grammar; DEMO_OK or its status. The statuses of read_block_messages;
// `past_memory` where a message would start at `end`, or runs past it;
// USE_RECORDS where the records would not be the file's bytes (a text or a
// server-info entry cut at its limit). The one walk, for the reader and its
// helper threads alike.
template <class ProtocolMessage>
[[gnu::always_inline]] inline int walk_in_memory(const message_grammar* grammar, const uint8_t* first,
                                                 const uint8_t* end, uint32_t length, uint32_t* starts,
                                                 int past_memory, ProtocolMessage&& protocol_message,
                                                 walked_messages& walked) {
    const size_t in_memory = static_cast<size_t>(end - first);
    const uint8_t* at = first;
    uint32_t count = 0;
    uint32_t texts = 0;
    const uint8_t* const block_end = first + length;
    // Where a flag-coded message surely lies within memory.
    const uint8_t* const coded_end = in_memory >= LARGEST_LEAD_SIZED_MESSAGE ? end - LARGEST_LEAD_SIZED_MESSAGE + 1 : first;
    // A block of length 0 holds no message.
    if (length == 0) {
        walked = {first, 0, 0};
        return DEMO_OK;
    }
    for (;;) {
        // Runs of flag-coded messages, most of a recording, in a loop of
        // their own: they are neither texts nor protocol messages.
        while (at < coded_end && *at >= MSG_FLAG_CODED) {
            starts[count++] = static_cast<uint32_t>(at - first);
            at += 1 + flag_coded_size_in_window(*grammar, at);
            if (at >= block_end) break;
        }
        if (at > block_end) return DEMO_CORRUPT;
        if (at == block_end) break;
        const auto offset = static_cast<uint32_t>(at - first);
        starts[count++] = offset;
        // Memory holds the whole block but where the file ends first.
        if (offset == in_memory) return past_memory;
        sized_message sized = size_in_window(*grammar, at, end, offset < length ? length - offset : 0);
        const uint8_t code = *at;
        // Flag-coded messages, most of a recording, are sized in memory
        // and are neither texts nor protocol messages.
        if (code < MSG_FLAG_CODED || sized.status != DEMO_OK) {
            const payload_rule rule = grammar->codes[code].rule;
            if (sized.status == USE_BYTE_SOURCE && rule != payload_rule::server_info) return past_memory;
            if (code == MSG_SERVER_INFO || code == MSG_VERSION || sized.status == USE_BYTE_SOURCE) {
                if (const int status = protocol_message(at, sized, grammar); status != DEMO_OK) return status;
            } else {
                if (sized.status != DEMO_OK) return sized.status;
                // A text holds its zero in the file but where it was cut.
                if (static_cast<size_t>(sized.next - at - 1) != sized.size) return USE_RECORDS;
            }
            if (rule == payload_rule::text || rule == payload_rule::lead_byte_text || rule == payload_rule::server_info)
                ++texts;
        }
        at = sized.next;
        const auto walked_bytes = static_cast<size_t>(at - first);
        if (walked_bytes == length) break;
        if (walked_bytes > length) return DEMO_CORRUPT;
    }
    walked.next = at;
    walked.count = count;
    walked.texts = texts;
    return DEMO_OK;
}

// Walks the `length` bytes of messages at the cursor in the window, taking
// the protocol from the messages that set it: walk_in_memory's statuses,
// USE_RECORDS (with the cursor, protocol and grammar to be set back) where
// a message may run past the window of a file not yet drained.
int walk_messages(demo_reader& reader, uint32_t length, demo_block_view& view) {
    const int past_window = reader.file_drained ? DEMO_UNEXPECTED_END : USE_RECORDS;
    const auto protocol_message = [&reader](const uint8_t* at, sized_message& sized,
                                            const message_grammar*& grammar) -> int {
        if (sized.status == USE_BYTE_SOURCE) {
            // A server-info through the byte source, as the record reader
            // reads it, but within the window.
            const window_bound bound(reader);
            reader.cursor = at + 1;
            try {
                sized.status = read_server_info(reader, sized.size);
            } catch (const unexpected_end&) {
                return bound.file_drained() ? DEMO_UNEXPECTED_END : USE_RECORDS;
            }
            sized.next = reader.cursor;
            sized.copied = static_cast<size_t>(sized.next - at - 1);
        }
        if (sized.status != DEMO_OK) return sized.status;
        if (sized.copied != sized.size) return USE_RECORDS;
        demo_message message{};
        message.type = *at;
        message.size = static_cast<uint32_t>(sized.size);
        message.data = const_cast<uint8_t*>(at + 1);
        if (const int status = take_protocol(reader, message); status != DEMO_OK) return status;
        grammar = reader.grammar;
        return DEMO_OK;
    };
    walked_messages walked;
    const int status = walk_in_memory(reader.grammar, reader.cursor, reader.window_end, length, reader.view_starts.get(),
                                      past_window, protocol_message, walked);
    if (status != DEMO_OK) return status;
    reader.cursor = walked.next;
    view.starts = reader.view_starts.get();
    view.count = walked.count;
    view.texts = walked.texts;
    return DEMO_OK;
}

// A block read through the byte source, message by message as
// read_block_messages reads them, into `view` as the bytes demo_write makes
// of the records it would read: the same statuses, on the same bytes, but
// no record is made (and so no allocation, whatever thread reads). A
// message that runs past the room of a block is read to its end and not
// kept: its block is corrupt.
int view_from_source(demo_reader& reader, const demo_block& header, demo_block_view& view) {
    uint8_t* const bytes = reader.view_bytes.get();
    uint32_t* const starts = reader.view_starts.get();
    store_le32(header.length, bytes);
    for (size_t i = 0; i < 3; ++i) store_le32(header.angles[i], bytes + 4 + 4 * i);
    uint8_t* const messages = bytes + BLOCK_HEADER_SIZE;
    uint64_t sum = 0;
    uint32_t count = 0;
    while (sum != header.length) {
        const size_t left = sum < header.length ? static_cast<size_t>(header.length - sum) : 0;
        sourced_message sourced{};
        if (const int status = size_from_source(reader, left, sourced); status != DEMO_OK) return status;
        const uint8_t* payload = reader.scratch.get();
        uint8_t version[4] = {};
        if (sum + 1 + sourced.size <= MAX_BLOCK_LENGTH) {
            uint8_t* const at = messages + sum;
            at[0] = sourced.code;
            std::memcpy(at + 1, reader.scratch.get(), sourced.taken);
            read_n_uint8_t(reader, sourced.size - sourced.taken, at + 1 + sourced.taken);
            payload = at + 1;
        } else {
            // Past the block's room: read to the message's end, for the end
            // of the file comes first; a version message keeps its number
            // (it has no lead bytes), a server-info is whole in `scratch`.
            bool first_part = true;
            for (size_t left = sourced.size - sourced.taken; left != 0; first_part = false) {
                const size_t part = std::min(left, STRING_BUFFER_SIZE);
                read_n_uint8_t(reader, part, reader.string_buffer.get());
                if (first_part) std::memcpy(version, reader.string_buffer.get(), std::min(part, sizeof version));
                left -= part;
            }
            if (sourced.code == MSG_VERSION) payload = version;
        }
        starts[count++] = static_cast<uint32_t>(sum);
        sum += 1 + uint64_t{sourced.size};
        if (sourced.code == MSG_SERVER_INFO || sourced.code == MSG_VERSION) {
            demo_message message{};
            message.type = sourced.code;
            message.size = static_cast<uint32_t>(sourced.size);
            message.data = const_cast<uint8_t*>(payload);
            if (const int status = take_protocol(reader, message); status != DEMO_OK) return status;
        }
        if (sum > header.length) return DEMO_CORRUPT;
    }
    view.bytes = bytes;
    view.starts = starts;
    view.count = count;
    view.texts = count;  // every message may be one
    return DEMO_OK;
}

// A client record's bytes, never read for messages, in the reader's view
// buffer (the helper threads hand over those the window holds in place).
int client_record_view(demo_reader& reader, const demo_block& header, demo_block_view& view) {
    view.starts = reader.view_starts.get();
    view.count = view.texts = 0;
    uint8_t* const bytes = reader.view_bytes.get();
    store_le32(header.length | CLIENT_RECORD_BIT, bytes);
    for (size_t i = 0; i < 3; ++i) store_le32(header.angles[i], bytes + 4 + 4 * i);
    read_n_uint8_t(reader, header.length, bytes + BLOCK_HEADER_SIZE);
    view.bytes = bytes;
    return DEMO_OK;
}

// A client record's bytes as the data of one message (none for no bytes).
int read_client_record(demo_reader& reader, demo_block& block) {
    if (block.length == 0) return DEMO_OK;
    message_owner message(new (std::nothrow) demo_message{});
    if (!message) return DEMO_NO_MEMORY;
    message->type = MSG_CLIENT_RECORD;
    message->data = demo_allocate(block.length);
    if (!message->data) return DEMO_NO_MEMORY;
    read_n_uint8_t(reader, block.length, message->data);
    message->size = block.length;
    block.messages = message.release();
    return DEMO_OK;
}

}  // namespace

bool walk_plain_block(const message_grammar& grammar, const uint8_t* messages, uint32_t length, const uint8_t* end,
                      uint32_t* starts, uint32_t& count, uint32_t& texts) {
    constexpr int NOT_PLAIN = USE_RECORDS;
    const auto protocol_message = [](const uint8_t*, sized_message&, const message_grammar*&) { return NOT_PLAIN; };
    walked_messages walked;
    if (walk_in_memory(&grammar, messages, end, length, starts, NOT_PLAIN, protocol_message, walked) != DEMO_OK)
        return false;
    count = walked.count;
    texts = walked.texts;
    return true;
}

int read_block(demo_reader& reader, demo_block** result) {
    try {
        demo_block header{};
        if (const int status = read_block_header(reader, header); status != DEMO_OK) return status;
        block_owner block(new (std::nothrow) demo_block{header});
        if (!block) return DEMO_NO_MEMORY;
        const int status = block->kind == DEMO_BLOCK_CLIENT ? read_client_record(reader, *block)
                                                            : read_block_messages(reader, *block);
        if (status != DEMO_OK) return status;
        *result = block.release();
        return DEMO_OK;
    } catch (const unexpected_end&) {
        return DEMO_UNEXPECTED_END;
    }
}

int read_block_view(demo_reader& reader, demo_block_view& view) {
    try {
        demo_block header{};
        if (const int status = read_block_header(reader, header); status != DEMO_OK) return status;
        view.length = header.length;
        std::copy(std::begin(header.angles), std::end(header.angles), view.angles);
        view.kind = header.kind;
        if (header.kind == DEMO_BLOCK_CLIENT) return client_record_view(reader, header, view);
        if (reader.window) {
            const uint8_t* const first = reader.cursor;
            const protocol_in_force protocol = protocol_of(reader);
            const int walked = walk_messages(reader, header.length, view);
            if (walked != USE_RECORDS) {
                view.bytes = first - BLOCK_HEADER_SIZE;
                // The file ends within the window: taken to its end, as the
                // byte source takes it, so that its bytes count as read.
                if (walked == DEMO_UNEXPECTED_END) reader.cursor = reader.window_end;
                return walked;
            }
            reader.cursor = first;
            set_protocol(reader, protocol);
        }
        return view_from_source(reader, header, view);
    } catch (const unexpected_end&) {
        return DEMO_UNEXPECTED_END;
    }
}

}  // namespace demo_impl

demo_server_info_head_fields demo_server_info_head_of(const uint8_t* payload, std::size_t size) {
    demo_server_info_head_fields fields{};
    std::size_t at = 0;
    const auto take = [&](std::size_t count) -> const uint8_t* {
        if (!payload || size - at < count) return nullptr;
        const uint8_t* const bytes = payload + at;
        at += count;
        return bytes;
    };
    if (!demo_impl::take_server_info_head(take, fields)) fields.size = 0;
    return fields;
}
