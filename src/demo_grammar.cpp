// The message grammar of protocols 15, 666 and 999, made from one table of
// rules at compile time, and the grammar that the protocol in force selects.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <iterator>
#include <new>

#include "demo_internal.h"
#include "demo_messages.h"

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

}  // namespace demo_impl
