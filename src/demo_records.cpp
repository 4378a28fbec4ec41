// Reading messages and blocks as records: texts and server-infos, a message
// from the window or through the byte source, a block's header and messages.
#include <cstdint>
#include <cstring>
#include <new>

#include "demo_internal.h"
#include "demo_messages.h"

namespace demo_impl {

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

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

namespace {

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
