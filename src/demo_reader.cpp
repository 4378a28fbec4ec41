// Reading a demo: its cd-track line, then block after block, into a demo or
// to a caller's receiver; and releasing what was read.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <vector>

#include "demo_internal.h"
#include "demo_walk_ahead.h"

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

// Reads the next block, as a view for a view receiver (walked ahead where
// it can be: `walked` when walked_at_cursor has just said so), else as
// records into `block`.
int read_next_block(demo_reader& reader, walk_ahead& ahead, bool walked, demo_block_view& view, demo_block*& block) {
    if (!reader.view_receiver) return read_block(reader, &block);
    bool taken = false;
    bool in_window = false;
    if (reader.window) ahead.next(reader, view, taken, in_window, walked);
    if (taken) return DEMO_OK;
    if (!in_window) return read_block_view(reader, view);
    // A block that starts a level, or that the walk could not tell, is read
    // here while the helpers walk on: the walks ahead stay good unless it
    // changes the grammar. It is read without moving the window, which they
    // walk; only a block that needs what lies past the window (a message
    // running past its block's end) is read again once they have settled.
    const uint8_t* const cursor_before = reader.cursor;
    const protocol_in_force before = protocol_of(reader);
    const bool drained = reader.file_drained;
    reader.file_drained = true;
    const int status = read_block_view(reader, view);
    reader.file_drained = drained;
    if (status != DEMO_UNEXPECTED_END || drained) return status;
    ahead.settle();
    reader.cursor = cursor_before;
    set_protocol(reader, before);
    return read_block_view(reader, view);
}

// Hands a block just read to the receiver, with the protocol in force
// after it, or links it after `last` into the demo's list.
int hand_over(demo_reader& reader, const demo_block_view& view, demo_block* block, int32_t protocol,
              demo_block*& blocks, demo_block*& last) {
    if (reader.view_receiver) return reader.view_receiver->take(&view, protocol, reader.view_receiver->context);
    if (reader.receiver) {
        reader.receiver->take(block, protocol, reader.receiver->context);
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

// A file system may leave a file's size on the disk ahead of its data: the
// file then ends in zeros from some point on. Zeros that begin at a block's
// start are empty blocks, which the games play; zeros that begin in a
// block's header or where one of its messages begins (no server sends code
// 0) tear the recording at that block's start. Such a block, one whose
// last message has code 0 (zeros that begin in the header of a block with
// messages run on through them), is held back, with the empty blocks of
// zeros and the blocks of its kind after it, until a block of another kind
// follows (they are handed over then) or the file ends: the held blocks are
// then the torn end, also when a torn block ends the file after them (read
// as if the file ended before it, the file would end in their zeros, and
// so again before each of them). An empty block or a client record is
// whole by its length word, whatever zeros its angles or bytes end in: the
// games skip both in playback.
class zero_tail {
public:
    // Whether a block just read may be where a zero-filled tail begins.
    static bool may_begin_in(const demo_block_view& view) {
        return view.kind == DEMO_BLOCK_MESSAGES && view.count != 0 &&
               view.bytes[BLOCK_HEADER_SIZE + view.starts[view.count - 1]] == MSG_CODE_0;
    }
    static bool may_begin_in(const demo_block& block) {
        if (block.kind != DEMO_BLOCK_MESSAGES || !block.messages) return false;
        const demo_message* last = block.messages;
        while (last->next) last = last->next;
        return last->type == MSG_CODE_0;
    }
    // An empty block of 16 zeros.
    static bool zero_block(uint32_t kind, uint32_t length, const uint32_t (&angles)[3]) {
        return kind == DEMO_BLOCK_MESSAGES && length == 0 && angles[0] == 0 && angles[1] == 0 && angles[2] == 0;
    }
    static bool zero_block(const demo_block_view& view) { return zero_block(view.kind, view.length, view.angles); }
    static bool zero_block(const demo_block& block) { return zero_block(block.kind, block.length, block.angles); }

    ~zero_tail() { free_blocks(first_); }

    bool holding() const { return holding_; }
    int64_t start() const { return start_; }
    int32_t first_protocol() const { return first_protocol_; }

    // Holds back a block that may begin the tail, read from `start` on with
    // `protocol` in force after it; a view's bytes are copied. DEMO_OK or
    // DEMO_NO_MEMORY (nothing is held of the block then).
    int hold(const demo_block_view& view, demo_block* block, int64_t start, int32_t first_protocol,
             int32_t protocol) {
        if (!holding_) {
            start_ = start;
            first_protocol_ = first_protocol;
        }
        try {
            if (block) {
                protocols_.push_back(protocol);
                (last_ ? last_->next : first_) = block;
                last_ = block;
            } else {
                bytes_.reserve(bytes_.size() + BLOCK_HEADER_SIZE + view.length);
                starts_.reserve(starts_.size() + view.count);
                views_.push_back({view, bytes_.size(), starts_.size(), protocol, 0});
                bytes_.insert(bytes_.end(), view.bytes, view.bytes + BLOCK_HEADER_SIZE + view.length);
                starts_.insert(starts_.end(), view.starts, view.starts + view.count);
            }
        } catch (const std::bad_alloc&) {
            return DEMO_NO_MEMORY;
        }
        holding_ = true;
        return DEMO_OK;
    }

    // Holds back an empty block of zeros after the blocks held.
    void add_zero_block(demo_block* block) {
        if (block) {
            last_->next = block;
            last_ = block;
        } else {
            ++views_.back().zero_blocks_after;
        }
    }

    // Hands over what is held, in file order, through `hand`.
    template <class Hand>
    int hand_over(Hand&& hand) {
        holding_ = false;
        int status = DEMO_OK;
        demo_block* block = first_;
        first_ = last_ = nullptr;
        size_t held = 0;
        while (block) {
            // Each held block's records carry the protocol after it; the
            // zero blocks after it, that one too.
            demo_block* const next = block->next;
            block->next = nullptr;
            if (status == DEMO_OK && block->length != 0) ++held;
            const int32_t protocol = protocols_[held - 1];
            if (status == DEMO_OK) status = hand(demo_block_view{}, block, protocol);
            else free_blocks(block);
            block = next;
        }
        static constexpr uint8_t ZEROS[BLOCK_HEADER_SIZE] = {};
        for (const held_view& each : views_) {
            if (status != DEMO_OK) break;
            demo_block_view view = each.view;
            view.bytes = bytes_.data() + each.bytes_at;
            view.starts = starts_.data() + each.starts_at;
            status = hand(view, nullptr, each.protocol);
            demo_block_view zeros{};
            zeros.bytes = ZEROS;
            zeros.starts = starts_.data();
            for (uint32_t i = 0; i < each.zero_blocks_after && status == DEMO_OK; ++i)
                status = hand(zeros, nullptr, each.protocol);
        }
        protocols_.clear();
        views_.clear();
        bytes_.clear();
        starts_.clear();
        return status;
    }

private:
    struct held_view {
        demo_block_view view;
        size_t bytes_at;
        size_t starts_at;
        int32_t protocol;
        uint32_t zero_blocks_after;
    };
    bool holding_ = false;
    int64_t start_ = 0;
    int32_t first_protocol_ = 0;
    // A read of views: the views held and their bytes.
    std::vector<held_view> views_;
    std::vector<uint8_t> bytes_;
    std::vector<uint32_t> starts_;
    // A read of records: the records held, linked by next, and the protocol
    // after each block that may begin the tail.
    demo_block* first_ = nullptr;
    demo_block* last_ = nullptr;
    std::vector<int32_t> protocols_;
};

// Takes the read options into `reader`: the file named (opened into
// `opened`) or the caller's stream, the receivers, the progress callback,
// the torn end's count and the helper threads wanted (`helpers`).
int take_read_options(demo_reader& reader, const demo_option* options, file_owner& opened, uint32_t& helpers) {
    for (const demo_option* option = options; option->tag != DEMO_OPTIONS_END; ++option) {
        switch (option->tag) {
        case DEMO_READ_PATH: {
            if (reader.file || !option->value) return DEMO_BAD_PARAMETERS;
            // A folder opens for reading on POSIX systems and fails only at
            // its first read, which would make it a recording cut short.
            if (platform::is_folder(static_cast<const char*>(option->value))) return DEMO_BAD_PARAMETERS;
            opened.reset(std::fopen(static_cast<const char*>(option->value), "rb"));
            if (!opened) return DEMO_BAD_PARAMETERS;
            // Read in large runs straight into the window, past stdio's buffer.
            std::setvbuf(opened.get(), nullptr, _IONBF, 0);
            reader.window = platform::map_bytes<WINDOW_SIZE>();
            if (!reader.window) return DEMO_NO_MEMORY;
            reader.cursor = reader.window_end = reader.window.get();
            reader.file = opened.get();
            break;
        }
        case DEMO_READ_FILE:
            if (reader.file) return DEMO_BAD_PARAMETERS;
            reader.file = static_cast<FILE*>(const_cast<void*>(option->value));
            break;
        case DEMO_READ_PROGRESS:
            reader.progress = reinterpret_cast<demo_progress_callback>(const_cast<void*>(option->value));
            break;
        case DEMO_READ_BLOCKS:
            reader.receiver = static_cast<const demo_block_receiver*>(option->value);
            if (reader.receiver && !reader.receiver->take) reader.receiver = nullptr;
            break;
        case DEMO_READ_BLOCK_VIEWS:
            reader.view_receiver = static_cast<const demo_block_view_receiver*>(option->value);
            if (reader.view_receiver && !reader.view_receiver->take) reader.view_receiver = nullptr;
            break;
        case DEMO_READ_TO_LAST_WHOLE_BLOCK:
            reader.left_out = static_cast<uint32_t*>(const_cast<void*>(option->value));
            break;
        case DEMO_READ_HELPERS:
            helpers = option->value ? *static_cast<const uint32_t*>(option->value) : 0;
            break;
        default:
            return DEMO_BAD_PARAMETERS;
        }
    }
    return DEMO_OK;
}

}  // namespace

int demo_block_records(const demo_block_view* view, demo_block** result) {
    block_owner block(new (std::nothrow) demo_block{});
    if (!block) return DEMO_NO_MEMORY;
    block->length = view->length;
    block->kind = view->kind;
    std::copy(std::begin(view->angles), std::end(view->angles), block->angles);
    const uint8_t* const messages = view->bytes + BLOCK_HEADER_SIZE;
    if (view->kind == DEMO_BLOCK_CLIENT) {
        if (view->length != 0) {
            auto* record = new (std::nothrow) demo_message{};
            if (!record) return DEMO_NO_MEMORY;
            block->messages = record;
            record->type = MSG_CLIENT_RECORD;
            record->data = demo_allocate(view->length);
            if (!record->data) return DEMO_NO_MEMORY;
            std::memcpy(record->data, messages, view->length);
            record->size = view->length;
        }
        *result = block.release();
        return DEMO_OK;
    }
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
    uint32_t helpers = 0;
    if (const int status = take_read_options(*reader, options, opened, helpers); status != DEMO_OK) return status;
    if (!reader->file) return DEMO_CANNOT_OPEN;
    if (reader->receiver && reader->view_receiver) return DEMO_BAD_PARAMETERS;
    if (reader->view_receiver) {
        reader->view_starts.reset(new (std::nothrow) uint32_t[MAX_BLOCK_LENGTH]);
        reader->view_bytes.reset(new (std::nothrow) uint8_t[BLOCK_HEADER_SIZE + MAX_BLOCK_LENGTH]);
        if (!reader->view_starts || !reader->view_bytes) return DEMO_NO_MEMORY;
    }

    demo_owner loaded(new (std::nothrow) demo{});
    if (!loaded) return DEMO_NO_MEMORY;
    walk_ahead ahead;
    if (reader->view_receiver && reader->window && helpers != 0) {
        if (const int status = ahead.start(helpers); status != DEMO_OK) return status;
    }
    if (const int status = read_cdtrack(*reader, &loaded->cdtrack); status != DEMO_OK) return status;

    demo_block* last = nullptr;
    bool whole_block_read = false;
    uint32_t left_out = 0;
    int progress_counter = 0;
    zero_tail tail;
    const auto hand = [&](const demo_block_view& view, demo_block* block, int32_t protocol) -> int {
        whole_block_read = true;
        if (const int status = hand_over(*reader, view, block, protocol, loaded->blocks, last); status != DEMO_OK)
            return status;
        if (reader->progress) {
            if (progress_counter > PROGRESS_INTERVAL) {
                reader->progress(static_cast<int32_t>(std::min<int64_t>(consumed_offset(*reader), INT32_MAX)));
                progress_counter = 0;
            } else {
                ++progress_counter;
            }
        }
        return DEMO_OK;
    };
    // The torn end begins at `torn_at`: it is left out, with the demo's
    // protocol as it was before it; nothing is read after it.
    const auto tear = [&](int64_t torn_at, int32_t first_protocol_before) {
        left_out = static_cast<uint32_t>(bytes_taken(*reader) - torn_at);
        reader->first_protocol = first_protocol_before;
    };
    for (;;) {
        // A block walked ahead lies whole in the window; before any other the
        // window may be topped up, which moves what the helpers walk.
        const bool walked_ahead = ahead.walked_at_cursor(*reader);
        if (!walked_ahead && !reader->file_drained && window_left(*reader) < WINDOW_RESERVE) ahead.settle();
        const more_blocks more = walked_ahead ? more_blocks::yes : more_data(*reader);
        if (more == more_blocks::no) break;
        if (more == more_blocks::read_failed) return DEMO_UNEXPECTED_END;
        const int64_t block_start = bytes_taken(*reader);
        const int32_t first_protocol_before = reader->first_protocol;
        demo_block_view view{};
        demo_block* block = nullptr;
        if (const int status = read_next_block(*reader, ahead, walked_ahead, view, block); status != DEMO_OK) {
            // Read up to the last whole block, a true end of the file is a
            // tear or a block's messages running past its length.
            if (status != DEMO_UNEXPECTED_END || !reader->left_out || read_error(*reader)) return status;
            if (!torn_by_the_end(*reader, block_start)) return DEMO_CORRUPT;
            // Read as if the file ended before the torn block, the zeros of
            // a block held back would end it: the tear is at that block.
            if (tail.holding()) {
                if (!whole_block_read) return status;
                tear(tail.start(), tail.first_protocol());
                break;
            }
            if (!whole_block_read) return status;
            tear(block_start, first_protocol_before);
            break;
        }
        const bool may_begin_tail = view.bytes ? zero_tail::may_begin_in(view) : zero_tail::may_begin_in(*block);
        if (tail.holding()) {
            if (view.bytes ? zero_tail::zero_block(view) : zero_tail::zero_block(*block)) {
                tail.add_zero_block(block);
                continue;
            }
            if (!may_begin_tail)
                if (const int status = tail.hand_over(hand); status != DEMO_OK) {
                    free_blocks(block);
                    return status;
                }
        }
        if (may_begin_tail) {
            if (const int status = tail.hold(view, block, block_start, first_protocol_before, reader->protocol);
                status != DEMO_OK) {
                free_blocks(block);
                return status;
            }
            continue;
        }
        if (const int status = hand(view, block, reader->protocol); status != DEMO_OK) return status;
    }
    // A zero-filled tail that begins inside a block tears the recording there.
    if (tail.holding()) {
        if (!reader->left_out || !whole_block_read) return DEMO_UNEXPECTED_END;
        tear(tail.start(), tail.first_protocol());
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
