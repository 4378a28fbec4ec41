// What the demo library's layers share, not part of its public interface: the
// reader's state, its byte source and the owners that release on failure.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "demo.h"
#include "platform.h"

namespace demo_impl {

constexpr uint32_t MAX_BLOCK_LENGTH = 65536;
// Under the extended dialect the player refuses a longer block.
constexpr uint32_t MAX_EXTENDED_BLOCK_LENGTH = 64000;
// Bit 31 of a block's length word marks a record of what the client sent;
// the low bits are its size.
constexpr uint32_t CLIENT_RECORD_BIT = 0x80000000u;
constexpr size_t BLOCK_HEADER_SIZE = 16;
constexpr size_t SCRATCH_SIZE = 65536;
constexpr size_t STRING_BUFFER_SIZE = 2048;
constexpr size_t MAX_TEXT_CHARACTERS = STRING_BUFFER_SIZE - 1;
constexpr int CDTRACK_COUNTER_START = 7;  // six characters, the seventh fails
constexpr int PROGRESS_INTERVAL = 2160;  // a call after every 2162nd block

// A file the library opens itself is read in runs of this size into the
// reader's window: the walk ahead starts over at each run, so few of them;
// but each page of the window costs the system a fault and clearing at its
// first touch, and the first run is read before anything else begins, which
// a recording of small levels feels most: the window is one huge page
// where the system has them.
constexpr size_t WINDOW_SIZE = size_t{2} << 20;
// Before each block the window is topped up to hold at least this much when
// the file has it, so that a whole block's messages never need a refill.
constexpr size_t WINDOW_RESERVE = BLOCK_HEADER_SIZE + MAX_BLOCK_LENGTH;

// Thrown by the byte source when the file ends or cannot be read; caught by
// the innermost read operation, which is the recovery point and returns
// DEMO_UNEXPECTED_END after its owners have released what it built.
struct unexpected_end {};

// Releases a list of messages, or of blocks with their messages, with
// every payload.
void free_messages(demo_message* message);
void free_blocks(demo_block* block);

struct message_deleter {
    void operator()(demo_message* message) const { free_messages(message); }
};
struct block_deleter {
    void operator()(demo_block* block) const { free_blocks(block); }
};
struct demo_deleter {
    void operator()(demo* loaded) const { demo_free(loaded); }
};
struct file_closer {
    void operator()(FILE* file) const { std::fclose(file); }
};
using message_owner = std::unique_ptr<demo_message, message_deleter>;
using block_owner = std::unique_ptr<demo_block, block_deleter>;
using demo_owner = std::unique_ptr<demo, demo_deleter>;
using file_owner = std::unique_ptr<FILE, file_closer>;

// --- message grammar -------------------------------------------------------
//
// Each protocol's grammar is made at compile time from one table of rules,
// one per code: demo_grammar.cpp holds the table of protocols 15, 666 and
// 999, demo_grammar_3504.cpp that of 3503 and 3504. The sizing entry points
// (size_from_lead in demo_messages.h) take the payload's bytes one at a time
// from a `next_byte` source, so that any walk over a block's bytes sizes
// messages as the reader does.

enum class payload_rule : uint8_t {
    rejected,
    fixed,
    flag_byte,
    text,
    lead_byte_text,
    server_info,
    flag_word,
    subtyped,
    flag_coded,
    // Rules of protocols 3503 and 3504.
    sound,        // a mask byte whose bits add bytes by the grammar's table
    client_data,  // flag bytes (bits 15 and 23 extend them) whose bits add bytes by a table
    // Rules of the extended dialect of 15, 666 and 999 (extended_rules).
    extended_sound,              // one or two mask bytes whose bits add bytes by a table
    extended_temporary_entity,   // a type byte, then its type's layout; an unknown type is corrupt
    // The rules from here on walk their payload: no fixed number of lead
    // bytes tells its size.
    temporary_entity,  // a type byte, then its type's layout; an unknown type: the rest of the block
    with_texts,        // fixed bytes, zero-ended texts, fixed bytes
    download_data,     // an offset, a 16-bit count, then that many bytes
    entity_frame,      // entity_frame_rules
    rest_of_block,     // every byte the block holds after the code
    // The extended dialect: a delta (code 21), an entity and a delta (code
    // 66, flag_at 1), entity updates up to their end marker (code 86, `size`
    // bytes of head first); each delta sized field by field by its bits
    // (extended_rules).
    entity_delta,
    entity_updates,
};

constexpr bool walks_payload(payload_rule rule) { return rule >= payload_rule::temporary_entity; }

// A size that size_from_lead gives for a message that takes every byte left
// in its block (a block's length is known to whoever walks it): under 3503
// and 3504 the client program's entities (code 58), and a temporary entity
// of a type only a game's client program knows, hide where they end.
constexpr size_t REST_OF_BLOCK = SIZE_MAX;

// A number of bytes, written {bytes, coordinates, angles}: `bytes`, then
// `coordinates` coordinates and `angles` angles.
struct payload_size {
    uint8_t bytes;
    uint8_t coordinates;
    uint8_t angles;
};

constexpr uint8_t in_bytes(payload_size size, unsigned coordinate_size, unsigned angle_size) {
    return static_cast<uint8_t>(size.bytes + size.coordinates * coordinate_size + size.angles * angle_size);
}

// One field of an entity update in an entity frame: present when `bit` is
// set; `size` bytes, or `wide_size` with `wide_bit`, or `wider_size` with
// `wider_bit` whatever `wide_bit` says. An animation field's size comes
// from its own type byte instead.
struct entity_field {
    uint32_t bit;
    uint8_t size;
    uint32_t wide_bit = 0;
    uint8_t wide_size = 0;
    uint32_t wider_bit = 0;
    uint8_t wider_size = 0;
    bool animation = false;
};

// The entity frame (code 57 of 3503 and 3504): `head` bytes, then entity
// numbers (16-bit) up to `end_marker`; a number with the top bit is a
// removal, any other is followed by an update: one to four bits bytes (the
// top bit of each brings the next), then the fields in table order.
struct entity_frame_rules {
    uint8_t head;
    uint16_t end_marker;
    std::array<entity_field, 17> fields;
    // The animation field: by its type byte, the bytes after it; of
    // `bone_type`, a 16-bit model, a count B and B * `bone_bytes` bytes.
    std::array<uint8_t, 4> animation_sizes;
    uint8_t bone_type;
    uint8_t bone_bytes;
};

// A temporary entity's layout by type (3503 and 3504): after the type byte,
// `texts` zero-ended texts, then `size` bytes. An unknown type is a game's
// own, read by its client program alone.
struct temporary_entity_layout {
    bool known;
    uint8_t texts;
    uint8_t size;
};

// One field of a delta of the extended dialect: present when the update's
// bits hold any of `bits`; `size` bytes, or `wide_size` with `wide_bit`; the
// fields of a kind other than plain read bytes of their own that tell the
// rest.
enum class delta_field_kind : uint8_t {
    plain,
    effects,     // both bits: 4 bytes; `wide_bit` alone: `wide_size`; else `size`
    prediction,  // a byte p whose bits add bytes (extended_rules::prediction_sizes), then the angle part
    bones,       // a byte f: f & 0x80 a count n and 14n bytes, f & 0x40 3 bytes, f & 0x3F corrupt
    draw_flags,  // a byte d, one more when (d & 7) == 7
    attachment,  // an entity number (2 bytes, 3 in the 3-byte form), then a byte
    trail,       // a 16-bit value v, 2 more bytes when v & 0x8000
};

struct delta_field {
    uint32_t bits;
    delta_field_kind kind;
    uint8_t size;
    uint32_t wide_bit = 0;
    uint8_t wide_size = 0;
};

constexpr size_t DELTA_FIELDS = 25;

// What the extended dialect adds to a grammar, for the extension words of
// one server-info: the sound's sizes by its mask bytes, the temporary
// entities, and the delta that codes 21, 66 and 86 share.
struct extended_rules {
    uint32_t words[2];
    bool three_byte_entities;  // second word 0x08: an entity number with bit 15 set takes one more byte
    bool angle_shorts;         // second word 0x20: a prediction's angle part is a short per angle field
    uint8_t coordinate;
    std::array<uint8_t, 256> sound_sizes;         // by the first mask byte, the second mask byte included
    std::array<uint8_t, 256> sound_second_sizes;  // what the second mask byte's bits add
    // A temporary entity's payload by type, the type byte included, 0 for a
    // type without a layout; those of `entity_types` open with an entity
    // number, one byte longer in the 3-byte form.
    std::array<uint8_t, 256> temporary_sizes;
    std::array<bool, 256> entity_types;
    std::array<delta_field, DELTA_FIELDS> delta_fields;
    std::array<uint8_t, 256> prediction_sizes;  // without the part of bit 0x80
};

// What the reader looks up for a message under one set of rules and one pair
// of coordinate and angle sizes.
struct message_grammar {
    struct code_entry {
        payload_rule rule;
        uint8_t size;           // fixed: the payload; flag-byte, sound: its base; with texts: bytes after them;
                                // download data: the head
        uint8_t flag_at;        // flag-byte: the byte with the flags; with texts: bytes before them;
                                // download data: where the count stands
        uint8_t counted_flags;  // flag-byte: the bits that add a byte each; with texts: how many
    };
    std::array<code_entry, 256> codes;
    // Flag-byte rule, by code: those of the counted bits that add a second
    // byte (apart from the codes, which the walk reads for every message).
    std::array<uint8_t, 256> twice_counted_flags;
    std::array<uint8_t, 14> subtype_sizes;  // subtyped rule, the subtype byte included
    // Flag-coded rule: by code (128 to 255), the size that the code's own
    // seven flag bits give, the second flag byte and the byte always there
    // included (by the whole code, so that the walk looks it up straight
    // from the byte it reads); what each
    // value of the second flag byte adds; and what a third and a fourth flag
    // byte add, themselves included.
    std::array<uint8_t, 256> coded_sizes;
    std::array<uint8_t, 256> coded_second;
    std::array<uint8_t, 256> coded_third;
    std::array<uint8_t, 256> coded_fourth;
    bool coded_more_flag_bytes;  // bit 15 brings a third flag byte, bit 23 a fourth
    uint32_t flag_word_bits;
    bool flag_word_more_bytes;   // the same for the flag-word rule
    // Rules of 3503 and 3504: the sound's payload by its mask byte; what
    // each flag byte of the client data adds (the flag bytes not counted);
    // the temporary entities; the entity frame.
    std::array<uint8_t, 256> sound_sizes;
    std::array<std::array<uint8_t, 256>, 4> client_data_sizes;
    std::array<temporary_entity_layout, 256> temporary_entities;
    const entity_frame_rules* entity_frame;
    const extended_rules* extended;  // the extended dialect's, else null
};

// Flag-coded rule (codes 128 to 255): the code's low seven bits are the
// first flags, bit 0 brings a second flag byte, and (where the grammar says)
// bit 15 a third and bit 23 a fourth; one byte (the entity) is always there.
// Bits 1 to 3 stand for a coordinate each, bits 4, 8 and 9 for an angle each,
// and `byte_bits` for a byte each.
constexpr uint32_t CODED_COORDINATE_BITS = 0x0E;
constexpr uint32_t CODED_ANGLE_BITS = 0x310;

constexpr void set_flag_coded(message_grammar& grammar, uint32_t byte_bits, unsigned coordinate, unsigned angle,
                              bool more_flag_bytes) {
    const auto coded_bytes = [&](uint32_t flags) {
        return static_cast<uint8_t>(std::popcount(flags & byte_bits) +
                                    coordinate * std::popcount(flags & CODED_COORDINATE_BITS) +
                                    angle * std::popcount(flags & CODED_ANGLE_BITS));
    };
    for (uint32_t code = 128; code < 256; ++code)
        grammar.coded_sizes[code] = static_cast<uint8_t>(1 + (code & 0x01u) + coded_bytes(code & 0x7Fu));
    for (uint32_t value = 0; value < 256; ++value) {
        grammar.coded_second[value] = coded_bytes(value << 8);
        grammar.coded_third[value] = static_cast<uint8_t>(1 + coded_bytes(value << 16));
        grammar.coded_fourth[value] = static_cast<uint8_t>(1 + coded_bytes(value << 24));
    }
    grammar.coded_more_flag_bytes = more_flag_bytes;
}

// The largest message, its code byte included, of the rules that are not
// walked, under a grammar: the window's fast path needs no more bytes.
constexpr size_t largest_lead_sized_message(const message_grammar& grammar) {
    const auto largest_of = [](const std::array<uint8_t, 256>& sizes) {
        uint8_t largest = 0;
        for (uint8_t size : sizes) largest = std::max(largest, size);
        return size_t{largest};
    };
    size_t largest = 14 + std::popcount(grammar.flag_word_bits) + (grammar.flag_word_more_bytes ? 2 : 0);
    largest = std::max(largest, grammar.coded_sizes[0xFF] + largest_of(grammar.coded_second) +
                                    (grammar.coded_more_flag_bytes ? largest_of(grammar.coded_third) +
                                                                         largest_of(grammar.coded_fourth)
                                                                   : 0));
    for (uint8_t size : grammar.subtype_sizes) largest = std::max(largest, size_t{size});
    largest = std::max(largest, largest_of(grammar.sound_sizes));
    size_t client_data = 2 + 2;  // the flag word and the two bytes that extend it
    for (const auto& sizes : grammar.client_data_sizes) client_data += largest_of(sizes);
    for (size_t code = 0; code < grammar.codes.size(); ++code) {
        const message_grammar::code_entry& entry = grammar.codes[code];
        if (entry.rule == payload_rule::fixed || entry.rule == payload_rule::flag_byte)
            largest = std::max(largest, size_t{entry.size} + std::popcount(entry.counted_flags) +
                                            std::popcount(grammar.twice_counted_flags[code]));
        if (entry.rule == payload_rule::client_data) largest = std::max(largest, client_data);
    }
    return 1 + largest;
}

// What every grammar's largest lead-sized message stays within (each grammar
// file checks its own).
constexpr size_t LARGEST_LEAD_SIZED_MESSAGE = 1 + 42;

// The grammar in force under a protocol and, under 999, its flags word;
// protocol 0 (none known yet) reads as 15. Null for a protocol, or flags,
// that this reader does not know.
const message_grammar* grammar_for(int32_t protocol, uint32_t flags);
// The grammar of 3503 or 3504 (demo_grammar_3504.cpp).
const message_grammar* grammar_3504(int32_t protocol);

// A grammar of the extended dialect and the rules it points to, made when a
// server-info first asks for it and kept by the reader for the whole read,
// so that a pointer to it stays valid wherever it was handed.
struct extended_grammar {
    message_grammar grammar;
    extended_rules rules;
};
// The grammars of the dialect one reader may make: by base (15, 666, each
// pair of sizes of 999) and by the bits of the words that change the rules.
constexpr size_t EXTENDED_BASES = 11;
constexpr size_t EXTENDED_CLASSES = 32;
constexpr size_t EXTENDED_GRAMMARS = EXTENDED_BASES * EXTENDED_CLASSES;
// The class of extension bits that words of a server-info select, below
// EXTENDED_CLASSES (demo_grammar_extended.cpp).
unsigned extended_grammar_class(const uint32_t (&words)[2]);
// Makes into `made` the grammar of the dialect over `base`, whose
// coordinates take `c` bytes, angles `a` and precise angles `a16`, for the
// class of extension bits `grammar_class` (demo_grammar_extended.cpp).
void make_extended_grammar(const message_grammar& base, unsigned c, unsigned a, unsigned a16, unsigned grammar_class,
                           extended_grammar& made);

// The bytes of a file that the library opened itself pass through `window`;
// `cursor` to `window_end` is what has been read and not yet consumed. A
// caller's stream is read through stdio alone, never ahead of what is
// consumed, so that it stands just past the last byte taken.

struct demo_reader {
    FILE* file = nullptr;
    int32_t first_protocol = 0;  // the demo's: that of the first version or server-info message
    int32_t protocol = 0;        // the protocol in force
    uint32_t flags_999 = 0;      // the flags word of the last server-info, 0 unless it was of 999
    const message_grammar* grammar = grammar_for(0, 0);  // how read_message sizes payloads
    demo_progress_callback progress = nullptr;
    const demo_block_receiver* receiver = nullptr;
    const demo_block_view_receiver* view_receiver = nullptr;
    // Where a block view's messages start, and its bytes when it is read as
    // records; only for a view receiver.
    std::unique_ptr<uint32_t[]> view_starts;
    std::unique_ptr<uint8_t[]> view_bytes;
    std::unique_ptr<uint8_t[]> scratch;
    std::unique_ptr<uint8_t[]> string_buffer;
    platform::mapped_bytes<WINDOW_SIZE> window;  // only for a file opened by name
    const uint8_t* cursor = nullptr;
    const uint8_t* window_end = nullptr;
    int64_t window_offset = 0;  // file offset of window[0]; a long is 32 bits on Windows
    bool file_drained = false;  // the file's last byte is in the window
    bool read_failed = false;
    int64_t stream_taken = 0;      // bytes taken from a caller's stream
    uint32_t* left_out = nullptr;  // from DEMO_READ_TO_LAST_WHOLE_BLOCK: a torn last block is left out
    uint32_t block_length = 0;     // the length word of the block being read, once read
    // The extension words of the last server-info, and whether it opened
    // with a prefix (the extended dialect); with the protocol and the flags
    // they choose the grammar.
    uint32_t extensions[2] = {};
    bool extended = false;
    std::unique_ptr<std::unique_ptr<extended_grammar>[]> extended_grammars;  // made at the first prefix
};

// The longest block a reader accepts under the grammar in force.
inline uint32_t block_limit(const demo_reader& reader) {
    return reader.extended ? MAX_EXTENDED_BLOCK_LENGTH : MAX_BLOCK_LENGTH;
}

// What decides the grammar of the messages after a block: saved before a
// block that may change it, put back when the block is read again.
struct protocol_in_force {
    int32_t first_protocol;
    int32_t protocol;
    uint32_t flags_999;
    uint32_t extensions[2];
    bool extended;
    const message_grammar* grammar;
};

inline protocol_in_force protocol_of(const demo_reader& reader) {
    return {reader.first_protocol, reader.protocol, reader.flags_999, {reader.extensions[0], reader.extensions[1]},
            reader.extended, reader.grammar};
}

inline void set_protocol(demo_reader& reader, const protocol_in_force& state) {
    reader.first_protocol = state.first_protocol;
    reader.protocol = state.protocol;
    reader.flags_999 = state.flags_999;
    reader.extensions[0] = state.extensions[0];
    reader.extensions[1] = state.extensions[1];
    reader.extended = state.extended;
    reader.grammar = state.grammar;
}

inline uint32_t load_le32(const uint8_t* bytes) {
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
           uint32_t{bytes[3]} << 24;
}

inline void store_le32(uint32_t value, uint8_t* bytes) {
    bytes[0] = static_cast<uint8_t>(value);
    bytes[1] = static_cast<uint8_t>(value >> 8);
    bytes[2] = static_cast<uint8_t>(value >> 16);
    bytes[3] = static_cast<uint8_t>(value >> 24);
}

// Copies a run of bytes; the short runs that most payloads are take a few
// moves instead of a call.
inline void copy_bytes(uint8_t* destination, const uint8_t* source, size_t count) {
    if (count <= 3) {
        if (count != 0) {
            destination[0] = source[0];
            destination[count / 2] = source[count / 2];
            destination[count - 1] = source[count - 1];
        }
    } else if (count < 8) {
        std::memcpy(destination, source, 4);
        std::memcpy(destination + count - 4, source + count - 4, 4);
    } else if (count <= 16) {
        std::memcpy(destination, source, 8);
        std::memcpy(destination + count - 8, source + count - 8, 8);
    } else if (count <= 32) {
        std::memcpy(destination, source, 16);
        std::memcpy(destination + count - 16, source + count - 16, 16);
    } else {
        std::memcpy(destination, source, count);
    }
}

// --- byte source -----------------------------------------------------------

inline size_t window_left(const demo_reader& reader) { return static_cast<size_t>(reader.window_end - reader.cursor); }

// Moves what is left of the window to its start and reads the file on after
// it. Returns whether new bytes came.
bool refill_window(demo_reader& reader);

// The byte after the window, or the stream's next; throws unexpected_end.
uint8_t read_uint8_t_slow(demo_reader& reader);

inline uint8_t read_uint8_t(demo_reader& reader) {
    if (reader.cursor != reader.window_end) return *reader.cursor++;
    return read_uint8_t_slow(reader);
}

// `count` bytes into `destination`; throws unexpected_end.
void read_n_uint8_t(demo_reader& reader, size_t count, uint8_t* destination);
uint32_t read_le32(demo_reader& reader);

enum class more_blocks { yes, no, read_failed };

// Whether another block follows: only a true end of the file ends the demo;
// a failing read is no end.
more_blocks more_data(demo_reader& reader);

// The offset just past the bytes consumed so far.
int64_t consumed_offset(const demo_reader& reader);

// The bytes consumed so far, counted from where the read began.
int64_t bytes_taken(const demo_reader& reader);

// Whether a read of the file has failed (not merely met its end).
bool read_error(const demo_reader& reader);

// --- message grammar -------------------------------------------------------

// Reads one block and its messages, taking the protocol (and under 999 the
// flags word) from every version and server-info message.
int read_block(demo_reader& reader, demo_block** result);

// Reads one block as a view: its bytes where they stand in the window, with
// where each message starts, found by the grammar as read_block finds them;
// where the window cannot tell them (a caller's stream, a text cut at its
// limit), read as records and put into the reader's view buffers. The same
// statuses as read_block, on the same bytes; valid until the next read.
int read_block_view(demo_reader& reader, demo_block_view& view);

// Walks the `length` bytes of messages at `messages` of a block that lies
// whole in memory, with what follows up to `end`, under `grammar`, without a
// reader: true when the block is plain, its messages all sized in memory
// as read_block_view sizes them, none of them a server-info or version
// message, and ending at the block's end; `starts` and the counts are then
// those read_block_view gives. False for any other block (read_block_view
// reads it then). Safe on any thread: it touches only what it is given.
bool walk_plain_block(const message_grammar& grammar, const uint8_t* messages, uint32_t length, const uint8_t* end,
                      uint32_t* starts, uint32_t& count, uint32_t& texts);

}  // namespace demo_impl
