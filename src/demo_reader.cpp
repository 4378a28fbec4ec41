// Reading a demo: its cd-track line, then block after block, into a demo or
// to a caller's receiver; and releasing what was read.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

#include "demo_internal.h"

using namespace demo_impl;

namespace {

std::unique_ptr<demo_reader> make_reader() {
    std::unique_ptr<demo_reader> reader(new (std::nothrow) demo_reader{});
    if (!reader) return nullptr;
    reader->scratch.reset(new (std::nothrow) uint8_t[SCRATCH_SIZE]);
    reader->string_buffer.reset(new (std::nothrow) uint8_t[STRING_BUFFER_SIZE]);
    if (!reader->scratch || !reader->string_buffer) return nullptr;
    return reader;
}

// --- container -------------------------------------------------------------

int read_cdtrack(demo_reader& reader, int32_t* value) {
    try {
        int32_t number = 0;
        bool negative = false;
        for (int counter = CDTRACK_COUNTER_START;;) {
            const uint8_t byte = read_uint8_t(reader);
            if (byte == '\n') {
                *value = negative ? -number : number;
                return DEMO_OK;
            }
            if (byte == '-')
                negative = true;
            else if (byte >= '0' && byte <= '9')
                number = number * 10 + (byte - '0');
            else
                return DEMO_CORRUPT;
            if (--counter == 0) return DEMO_CORRUPT;
        }
    } catch (const unexpected_end&) {
        return DEMO_UNEXPECTED_END;
    }
}

// Reads the next block, as a view for a view receiver, else as records into
// `block`.
int read_next_block(demo_reader& reader, demo_block_view& view, demo_block*& block) {
    return reader.view_receiver ? read_block_view(reader, view) : read_block(reader, &block);
}

// Hands a block just read to the receiver, or links it after `last` into
// the demo's list.
int hand_over(demo_reader& reader, const demo_block_view& view, demo_block* block, demo_block*& blocks,
              demo_block*& last) {
    if (reader.view_receiver) return reader.view_receiver->take(&view, reader.protocol, reader.view_receiver->context);
    if (reader.receiver) {
        reader.receiver->take(block, reader.protocol, reader.receiver->context);
    } else {
        block->prev = last;
        (last ? last->next : blocks) = block;
        last = block;
    }
    return DEMO_OK;
}

// Whether a block read from `block_start` on until the file ended was torn
// by that end: the file ended before the end the block's length word sets
// (the length is read once the file holds it). Else its messages ran on
// past that end.
bool torn_by_the_end(const demo_reader& reader, int64_t block_start) {
    const int64_t held = bytes_taken(reader) - block_start;
    return held < static_cast<int64_t>(BLOCK_HEADER_SIZE + reader.block_length);
}
}  // namespace

int demo_block_records(const demo_block_view* view, demo_block** result) {
    block_owner block(new (std::nothrow) demo_block{});
    if (!block) return DEMO_NO_MEMORY;
    block->length = view->length;
    std::copy(std::begin(view->angles), std::end(view->angles), block->angles);
    const uint8_t* const messages = view->bytes + BLOCK_HEADER_SIZE;
    demo_message* last = nullptr;
    for (uint32_t i = 0; i < view->count; ++i) {
        const uint32_t start = view->starts[i];
        const uint32_t end = i + 1 < view->count ? view->starts[i + 1] : view->length;
        auto* message = new (std::nothrow) demo_message{};
        if (!message) return DEMO_NO_MEMORY;
        message->prev = last;
        (last ? last->next : block->messages) = message;
        last = message;
        message->type = messages[start];
        message->size = end - start - 1;
        if (message->size != 0) {
            message->data = demo_allocate(message->size);
            if (!message->data) return DEMO_NO_MEMORY;
            std::memcpy(message->data, messages + start + 1, message->size);
        }
    }
    *result = block.release();
    return DEMO_OK;
}

int demo_read(const demo_option* options, demo** result) {
    std::unique_ptr<demo_reader> reader = make_reader();
    if (!reader) return DEMO_NO_MEMORY;
    if (!options || !result) return DEMO_BAD_PARAMETERS;

    file_owner opened;
    for (const demo_option* option = options; option->tag != DEMO_OPTIONS_END; ++option) {
        switch (option->tag) {
        case DEMO_READ_PATH: {
            if (reader->file || !option->value) return DEMO_BAD_PARAMETERS;
            // A folder opens for reading on POSIX systems and fails only at
            // its first read, which would make it a recording cut short.
            if (platform::is_folder(static_cast<const char*>(option->value))) return DEMO_BAD_PARAMETERS;
            opened.reset(std::fopen(static_cast<const char*>(option->value), "rb"));
            if (!opened) return DEMO_BAD_PARAMETERS;
            // Read in large runs straight into the window, past stdio's buffer.
            std::setvbuf(opened.get(), nullptr, _IONBF, 0);
            reader->window.reset(new (std::nothrow) uint8_t[WINDOW_SIZE]);
            if (!reader->window) return DEMO_NO_MEMORY;
            reader->cursor = reader->window_end = reader->window.get();
            reader->file = opened.get();
            break;
        }
        case DEMO_READ_FILE:
            if (reader->file) return DEMO_BAD_PARAMETERS;
            reader->file = static_cast<FILE*>(const_cast<void*>(option->value));
            break;
        case DEMO_READ_PROGRESS:
            reader->progress = reinterpret_cast<demo_progress_callback>(const_cast<void*>(option->value));
            break;
        case DEMO_READ_BLOCKS:
            reader->receiver = static_cast<const demo_block_receiver*>(option->value);
            if (reader->receiver && !reader->receiver->take) reader->receiver = nullptr;
            break;
        case DEMO_READ_BLOCK_VIEWS:
            reader->view_receiver = static_cast<const demo_block_view_receiver*>(option->value);
            if (reader->view_receiver && !reader->view_receiver->take) reader->view_receiver = nullptr;
            break;
        case DEMO_READ_TO_LAST_WHOLE_BLOCK:
            reader->left_out = static_cast<uint32_t*>(const_cast<void*>(option->value));
            break;
        default:
            return DEMO_BAD_PARAMETERS;
        }
    }
    if (!reader->file) return DEMO_CANNOT_OPEN;
    if (reader->receiver && reader->view_receiver) return DEMO_BAD_PARAMETERS;
    if (reader->view_receiver) {
        reader->view_starts.reset(new (std::nothrow) uint32_t[MAX_BLOCK_LENGTH]);
        reader->view_bytes.reset(new (std::nothrow) uint8_t[BLOCK_HEADER_SIZE + MAX_BLOCK_LENGTH]);
        if (!reader->view_starts || !reader->view_bytes) return DEMO_NO_MEMORY;
    }

    demo_owner loaded(new (std::nothrow) demo{});
    if (!loaded) return DEMO_NO_MEMORY;
    if (const int status = read_cdtrack(*reader, &loaded->cdtrack); status != DEMO_OK) return status;

    demo_block* last = nullptr;
    bool whole_block_read = false;
    uint32_t left_out = 0;
    int progress_counter = 0;
    for (;;) {
        const more_blocks more = more_data(*reader);
        if (more == more_blocks::no) break;
        if (more == more_blocks::read_failed) return DEMO_UNEXPECTED_END;
        const int64_t block_start = bytes_taken(*reader);
        const int32_t first_protocol_before = reader->first_protocol;
        demo_block_view view{};
        demo_block* block = nullptr;
        if (const int status = read_next_block(*reader, view, block); status != DEMO_OK) {
            // Read up to the last whole block, a true end of the file is a
            // tear or a block's messages running past its length.
            if (status != DEMO_UNEXPECTED_END || !reader->left_out || read_error(*reader)) return status;
            if (!torn_by_the_end(*reader, block_start)) return DEMO_CORRUPT;
            if (!whole_block_read) return status;
            // The torn block is left out, with the demo's protocol if its
            // messages were the first to set one; nothing is read after it.
            left_out = static_cast<uint32_t>(bytes_taken(*reader) - block_start);
            reader->first_protocol = first_protocol_before;
            break;
        }
        whole_block_read = true;
        if (const int status = hand_over(*reader, view, block, loaded->blocks, last); status != DEMO_OK) return status;
        if (reader->progress) {
            if (progress_counter > PROGRESS_INTERVAL) {
                reader->progress(static_cast<int32_t>(std::min<int64_t>(consumed_offset(*reader), INT32_MAX)));
                progress_counter = 0;
            } else {
                ++progress_counter;
            }
        }
    }
    loaded->protocol = reader->first_protocol;
    if (reader->left_out) *reader->left_out = left_out;
    *result = loaded.release();
    return DEMO_OK;
}

int demo_free(demo* source) {
    if (source) {
        free_blocks(source->blocks);
        delete source;
    }
    return DEMO_OK;
}

int demo_free_data(demo* source) {
    if (source) {
        free_blocks(source->blocks);
        source->blocks = nullptr;
    }
    return DEMO_OK;
}

const char* demo_error(int status) {
    switch (status) {
    case DEMO_OK: return "no error";
    case DEMO_CANNOT_OPEN: return "cannot open file";
    case DEMO_CORRUPT: return "corrupt demo";
    case DEMO_EXISTS: return "demo file exists";
    case DEMO_WRITE_FAILED: return "cannot write demo data to file";
    case DEMO_UNKNOWN_PROTOCOL: return "demo has unknown protocol";
    case DEMO_UNEXPECTED_END: return "demo file ended unexpectedly";
    case DEMO_BAD_PARAMETERS: return "invalid parameters supplied";
    case DEMO_NO_MEMORY: return "memory allocation failed";
    default: return "unknown demo error";
    }
}
