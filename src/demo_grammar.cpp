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

// The rules a protocol selects: 0 and 15 read alike; 666 adds codes and
// flag bits; 999 is 666 with a flag bit of its own (bit 0x08 of codes 42
// and 43, a scale).
enum rule_set : uint8_t { RULES_15, RULES_666, RULES_999, RULE_SETS };

struct message_rule {
    payload_rule rule = payload_rule::rejected;
    payload_size size{};         // fixed rule: the payload; flag-byte rule: its base
    bool from_666 = false;       // a code of protocols 666 and 999 only
    uint8_t flag_at = 0;         // flag-byte rule: the payload byte that holds the flags
    uint8_t counted_flags[RULE_SETS] = {};  // flag-byte rule: the flag bits that add a byte each
};

constexpr std::array<message_rule, 256> MESSAGE_RULES = [] {
    std::array<message_rule, 256> rules{};
    const auto fixed = [&rules](int code, payload_size size, bool from_666 = false) {
        rules[code] = {payload_rule::fixed, size, from_666, 0, {}};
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
    fixed(MSG_CODE_40, {0, 0, 0}, true);
    fixed(MSG_CODE_41, {6, 0, 0}, true);
    fixed(MSG_CODE_44, {4, 3, 0}, true);
    for (int code : {MSG_PRINT, MSG_COMMAND, MSG_SCREEN_TEXT, MSG_TEXT_31, MSG_TEXT_34})
        rules[code].rule = payload_rule::text;
    rules[MSG_TEXT_37] = {payload_rule::text, {0, 0, 0}, true, 0, {}};
    rules[MSG_TEXT_52].rule = payload_rule::text;
    rules[MSG_BYTE_TEXT_12].rule = payload_rule::lead_byte_text;
    rules[MSG_BYTE_TEXT_13].rule = payload_rule::lead_byte_text;
    rules[MSG_SERVER_INFO].rule = payload_rule::server_info;
    rules[MSG_FLAG_WORD].rule = payload_rule::flag_word;
    rules[MSG_SUBTYPED].rule = payload_rule::subtyped;
    // Flag-byte rules. Code 42 opens with a 2-byte entity number, and its
    // flags come after it; bit 0x08 of codes 42 and 43 (a scale) counts
    // under 999 only.
    rules[MSG_FLAGGED_6] = {payload_rule::flag_byte, {4, 3, 0}, false, 0, {0x03, 0x1B, 0x1B}};
    rules[MSG_FLAGGED_42] = {payload_rule::flag_byte, {7, 3, 3}, true, 2, {0x00, 0x07, 0x0F}};
    rules[MSG_FLAGGED_43] = {payload_rule::flag_byte, {5, 3, 3}, true, 0, {0x00, 0x07, 0x0F}};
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

// Server-info payload: the protocol number, under 999 the flags word, two
// carried bytes, then two lists of zero-ended entries, each list ended by an
// empty entry. Gathered in `scratch`, whose end no payload may pass.
int read_server_info(demo_reader& reader, size_t& size) {
    uint8_t* scratch = reader.scratch.get();
    uint8_t* piece = reader.string_buffer.get();
    constexpr size_t number_bytes = 4;
    read_n_uint8_t(reader, number_bytes, scratch);
    // The server-info's own protocol number, not the one in force, tells
    // whether a flags word follows it.
    const size_t head = demo_server_info_head(static_cast<int32_t>(load_le32(scratch)));
    read_n_uint8_t(reader, head - number_bytes, scratch + number_bytes);
    size = head;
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

// The size of a flag-coded message (codes 128 to 255), whose further flag
// bytes `next_byte` gives as they are needed; they land in `lead`.
template <class NextByte>
size_t flag_coded_size(uint8_t code, const message_grammar& grammar, NextByte&& next_byte, uint8_t (&lead)[4],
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
        size = rule.size + BYTE_BIT_COUNTS[lead[rule.flag_at] & rule.counted_flags];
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
        size = rule.size + (size_t{high} << 8 | low);
        return DEMO_OK;
    }
    case payload_rule::entity_frame:
        return entity_frame_size(*grammar.entity_frame, next_byte, size);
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

// Returned by read_message_in_window for a message that may run past the
// window: it is read again through the byte source.
constexpr int USE_BYTE_SOURCE = -1;

// Completes a message read straight from the window, whose code byte is at
// the cursor: its payload is the `copied` bytes after the code byte and, for
// a text, the zero the reader adds (`size` is one more then); the cursor
// moves on to `next`. The message is released when its payload cannot be.
// Inlined: it finishes almost every message of a recording.
[[gnu::always_inline]] inline int complete_in_window(demo_reader& reader, demo_message* message, size_t size, size_t copied, const uint8_t* next,
                       demo_message** result) {
    if (size != 0) {
        message->data = demo_allocate(size);
        if (!message->data) {
            delete message;
            return DEMO_NO_MEMORY;
        }
        copy_bytes(message->data, reader.cursor + 1, copied);
        if (copied < size) message->data[copied] = 0;
    }
    message->type = reader.cursor[0];
    message->size = static_cast<uint32_t>(size);
    reader.cursor = next;
    *result = message;
    return DEMO_OK;
}

// Reads one message straight from the window, as long as the window holds
// all of it. Texts are found in place and copied once. Server-info messages,
// and messages that run past the window (at the end of a file, or of a block
// that overruns its length), are left to the byte source, with nothing
// consumed and nothing kept.
int read_message_in_window(demo_reader& reader, size_t block_left, demo_message** result) {
    const uint8_t* const start = reader.cursor;
    const uint8_t* const end = reader.window_end;
    const uint8_t code = start[0];
    const message_grammar& grammar = *reader.grammar;
    const message_grammar::code_entry rule = grammar.codes[code];

    // Most messages of a recording are flag-coded entity updates.
    if (code >= MSG_FLAG_CODED && static_cast<size_t>(end - start) >= LARGEST_LEAD_SIZED_MESSAGE) {
        demo_message* message = new (std::nothrow) demo_message{};
        if (!message) return DEMO_NO_MEMORY;
        const uint8_t* lead_byte = start + 1;
        uint8_t lead[4];
        size_t lead_count = 0;
        const size_t size = flag_coded_size(code, grammar, [&lead_byte] { return *lead_byte++; }, lead, lead_count);
        return complete_in_window(reader, message, size, size, start + 1 + size, result);
    }

    if (rule.rule == payload_rule::text || rule.rule == payload_rule::lead_byte_text) {
        const size_t lead_count = rule.rule == payload_rule::lead_byte_text ? 1 : 0;
        if (static_cast<size_t>(end - start) < 1 + lead_count) return USE_BYTE_SOURCE;
        const uint8_t* const characters = start + 1 + lead_count;
        const size_t scanned = std::min(static_cast<size_t>(end - characters), MAX_TEXT_CHARACTERS);
        const auto* zero = static_cast<const uint8_t*>(std::memchr(characters, 0, scanned));
        if (!zero && scanned < MAX_TEXT_CHARACTERS) return USE_BYTE_SOURCE;
        // A text at the limit is cut there; its rest stays to be read.
        const size_t count = zero ? static_cast<size_t>(zero - characters) : MAX_TEXT_CHARACTERS;
        demo_message* message = new (std::nothrow) demo_message{};
        if (!message) return DEMO_NO_MEMORY;
        return complete_in_window(reader, message, lead_count + count + 1, lead_count + count,
                                  characters + count + (zero ? 1 : 0), result);
    }
    if (rule.rule == payload_rule::server_info) return USE_BYTE_SOURCE;

    demo_message* message = new (std::nothrow) demo_message{};
    if (!message) return DEMO_NO_MEMORY;
    const uint8_t* lead_byte = start + 1;
    uint8_t lead[4];
    size_t lead_count = 0;
    size_t size = 0;
    int sized;
    if (!walks_payload(rule.rule) && static_cast<size_t>(end - start) >= LARGEST_LEAD_SIZED_MESSAGE) {
        // All of the message is in the window, whatever its lead bytes say.
        sized = size_from_lead(rule, code, grammar, [&lead_byte] { return *lead_byte++; }, lead, lead_count, size);
    } else {
        bool past_window = false;
        const auto next_byte = [&]() -> uint8_t {
            if (lead_byte == end) {
                past_window = true;
                return 0;
            }
            return *lead_byte++;
        };
        sized = size_from_lead(rule, code, grammar, next_byte, lead, lead_count, size);
        if (!past_window && sized == DEMO_OK && size == REST_OF_BLOCK)
            size = rest_of_block(block_left, lead_byte - (start + 1), sized);
        if (past_window || (sized == DEMO_OK && static_cast<size_t>(end - start) - 1 < size)) {
            delete message;
            return USE_BYTE_SOURCE;
        }
    }
    if (sized != DEMO_OK) {
        delete message;
        return sized;
    }
    return complete_in_window(reader, message, size, size, start + 1 + size, result);
}

// Reads one message through the byte source: a caller's stream, or the end
// of a file whose window is nearly used up.
int read_message_from_source(demo_reader& reader, size_t block_left, demo_message** result) {
    message_owner message(new (std::nothrow) demo_message{});
    if (!message) return DEMO_NO_MEMORY;
    try {
        const uint8_t code = read_uint8_t(reader);
        message->type = code;
        const message_grammar& grammar = *reader.grammar;
        const message_grammar::code_entry rule = grammar.codes[code];

        // Bytes read before the size is known, kept in `scratch` as they
        // come, and where whole gathered payloads (texts, server-info) stand.
        uint8_t lead[4];
        size_t lead_count = 0;
        size_t taken = 0;
        const uint8_t* gathered = nullptr;
        size_t size = 0;

        switch (rule.rule) {
        case payload_rule::text:
            size = read_text(reader, reader.scratch.get()) + 1;
            gathered = reader.scratch.get();
            break;
        case payload_rule::lead_byte_text:
            reader.scratch[0] = read_uint8_t(reader);
            size = 1 + read_text(reader, reader.scratch.get() + 1) + 1;
            gathered = reader.scratch.get();
            break;
        case payload_rule::server_info:
            if (const int status = read_server_info(reader, size); status != DEMO_OK) return status;
            gathered = reader.scratch.get();
            break;
        default: {
            uint8_t* const kept = reader.scratch.get();
            const auto next_byte = [&] {
                const uint8_t byte = read_uint8_t(reader);
                // A walk stops before its payload outgrows a block.
                if (taken < SCRATCH_SIZE) kept[taken] = byte;
                ++taken;
                return byte;
            };
            int status = size_from_lead(rule, code, grammar, next_byte, lead, lead_count, size);
            if (status == DEMO_OK && size == REST_OF_BLOCK) size = rest_of_block(block_left, taken, status);
            if (status != DEMO_OK) return status;
            break;
        }
        }

        if (size != 0) {
            message->data = demo_allocate(size);
            if (!message->data) return DEMO_NO_MEMORY;
        }
        message->size = static_cast<uint32_t>(size);
        if (gathered) {
            std::memcpy(message->data, gathered, size);
        } else {
            if (taken) std::memcpy(message->data, reader.scratch.get(), taken);
            read_n_uint8_t(reader, size - taken, message->data + taken);
        }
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
int take_protocol(demo_reader& reader, const demo_message& message) {
    const auto protocol = static_cast<int32_t>(load_le32(message.data));
    const bool server_info = message.type == MSG_SERVER_INFO;
    const uint32_t flags = !server_info ? reader.flags_999
                           : protocol == DEMO_PROTOCOL_999 ? load_le32(message.data + 4)
                                                           : 0;
    const message_grammar* const grammar = protocol != 0 ? grammar_for(protocol, flags) : nullptr;
    if (!grammar) return server_info || reader.first_protocol == 0 ? DEMO_UNKNOWN_PROTOCOL : DEMO_OK;
    if (server_info) reader.flags_999 = flags;
    if (reader.first_protocol == 0) reader.first_protocol = protocol;
    reader.protocol = protocol;
    reader.grammar = grammar;
    return DEMO_OK;
}

}  // namespace

int read_block(demo_reader& reader, demo_block** result) {
    try {
        const uint32_t length = read_le32(reader);
        reader.block_length = length;
        if (length > MAX_BLOCK_LENGTH) return DEMO_CORRUPT;
        block_owner block(new (std::nothrow) demo_block{});
        if (!block) return DEMO_NO_MEMORY;
        block->length = length;
        uint8_t angles[sizeof block->angles];
        read_n_uint8_t(reader, sizeof angles, angles);
        for (size_t i = 0; i < 3; ++i) block->angles[i] = load_le32(angles + 4 * i);

        // Messages are linked into the block as they come, so the block's
        // owner releases them on every failure.
        demo_message* last = nullptr;
        size_t left = length;  // the block's bytes from the next message on
        for (;;) {
            demo_message* message = nullptr;
            if (const int status = read_message(reader, left, &message); status != DEMO_OK) return status;
            message->prev = last;
            (last ? last->next : block->messages) = message;
            last = message;
            const size_t taken = 1 + size_t{message->size};

            if (message->type == MSG_SERVER_INFO || message->type == MSG_VERSION)
                if (const int status = take_protocol(reader, *message); status != DEMO_OK) return status;
            if (taken == left) {
                *result = block.release();
                return DEMO_OK;
            }
            if (taken > left) return DEMO_CORRUPT;
            left -= taken;
        }
    } catch (const unexpected_end&) {
        return DEMO_UNEXPECTED_END;
    }
}

}  // namespace demo_impl
