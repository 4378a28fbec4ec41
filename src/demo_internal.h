// What the demo library's layers share: the reader's state, the byte
// source it reads through, and the owners that release on every failure
// path. Not part of the public interface (demo.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "demo.h"
#include "platform.h"

namespace demo_impl {

constexpr uint32_t MAX_BLOCK_LENGTH = 65536;
constexpr size_t BLOCK_HEADER_SIZE = 16;
constexpr size_t SCRATCH_SIZE = 65536;
constexpr size_t STRING_BUFFER_SIZE = 2048;
constexpr size_t MAX_TEXT_CHARACTERS = STRING_BUFFER_SIZE - 1;
constexpr int CDTRACK_COUNTER_START = 7;  // six characters, the seventh fails
constexpr int PROGRESS_INTERVAL = 2160;  // a call after every 2162nd block

// A file the library opens itself is read in runs of this size into the
// reader's window.
constexpr size_t WINDOW_SIZE = size_t{1} << 20;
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

// The bytes of a file that the library opened itself pass through `window`;
// `cursor` to `window_end` is what has been read and not yet consumed. A
// caller's stream is read through stdio alone, never ahead of what is
// consumed, so that it stands just past the last byte taken.
struct message_grammar;
// The grammar in force under a protocol and, under 999, its flags word;
// protocol 0 (none known yet) reads as 15. Null for a protocol, or flags,
// that this reader does not know.
const message_grammar* grammar_for(int32_t protocol, uint32_t flags);

struct demo_reader {
    FILE* file = nullptr;
    int32_t first_protocol = 0;  // the demo's: that of the first version or server-info message
    int32_t protocol = 0;        // the protocol in force
    uint32_t flags_999 = 0;      // the flags word of the last server-info, 0 unless it was of 999
    const message_grammar* grammar = grammar_for(0, 0);  // how read_message sizes payloads
    demo_progress_callback progress = nullptr;
    const demo_block_receiver* receiver = nullptr;
    std::unique_ptr<uint8_t[]> scratch;
    std::unique_ptr<uint8_t[]> string_buffer;
    std::unique_ptr<uint8_t[]> window;  // only for a file opened by name
    const uint8_t* cursor = nullptr;
    const uint8_t* window_end = nullptr;
    int64_t window_offset = 0;  // file offset of window[0]; a long is 32 bits on Windows
    bool file_drained = false;  // the file's last byte is in the window
    bool read_failed = false;
    int64_t stream_taken = 0;      // bytes taken from a caller's stream
    uint32_t* left_out = nullptr;  // from DEMO_READ_TO_LAST_WHOLE_BLOCK: a torn last block is left out
    uint32_t block_length = 0;     // the length word of the block being read, once read
};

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

}  // namespace demo_impl
