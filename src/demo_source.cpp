// The byte source: a file the library opened itself, read in large runs
// into the reader's window, or a caller's stream, read through stdio.
#include <algorithm>
#include <cstring>

#include "demo_internal.h"

namespace demo_impl {

// The stream calls that skip the stream's lock.
using platform::stream_getc;
using platform::stream_read;

bool refill_window(demo_reader& reader) {
    if (reader.file_drained) return false;
    uint8_t* const start = reader.window.get();
    const size_t left = window_left(reader);
    reader.window_offset += reader.cursor - start;
    std::memmove(start, reader.cursor, left);
    const size_t got = std::fread(start + left, 1, WINDOW_SIZE - left, reader.file);
    reader.cursor = start;
    reader.window_end = start + left + got;
    if (got < WINDOW_SIZE - left) {
        reader.file_drained = true;
        reader.read_failed = std::ferror(reader.file) != 0;
    }
    return got != 0;
}

[[gnu::noinline]] uint8_t read_uint8_t_slow(demo_reader& reader) {
    if (reader.window) {
        if (!refill_window(reader)) throw unexpected_end{};
        return *reader.cursor++;
    }
    const int byte = stream_getc(reader.file);
    if (byte == EOF) throw unexpected_end{};
    ++reader.stream_taken;
    return static_cast<uint8_t>(byte);
}

// Runs up to this length are taken byte by byte from a caller's stream,
// which costs less than a read request for the many short payloads.
constexpr size_t SHORT_RUN = 24;

void read_n_uint8_t(demo_reader& reader, size_t count, uint8_t* destination) {
    for (;;) {
        if (count == 0) return;
        if (const size_t taken = std::min(count, window_left(reader)); taken != 0) {
            std::memcpy(destination, reader.cursor, taken);
            reader.cursor += taken;
            destination += taken;
            count -= taken;
            if (count == 0) return;
        }
        if (reader.window) {
            if (!refill_window(reader)) throw unexpected_end{};
            continue;
        }
        if (count <= SHORT_RUN) {
            for (size_t i = 0; i < count; ++i) destination[i] = read_uint8_t_slow(reader);
            return;
        }
        const size_t got = stream_read(destination, count, reader.file);
        reader.stream_taken += static_cast<int64_t>(got);
        if (got != count) throw unexpected_end{};
        return;
    }
}

uint32_t read_le32(demo_reader& reader) {
    uint8_t bytes[4];
    read_n_uint8_t(reader, sizeof bytes, bytes);
    return load_le32(bytes);
}

more_blocks more_data(demo_reader& reader) {
    if (reader.window) {
        if (window_left(reader) < WINDOW_RESERVE) refill_window(reader);
        if (window_left(reader) != 0) return more_blocks::yes;
        return reader.read_failed ? more_blocks::read_failed : more_blocks::no;
    }
    FILE* file = reader.file;
    if (std::feof(file)) return more_blocks::no;
    const int byte = stream_getc(file);
    if (byte == EOF) return std::feof(file) ? more_blocks::no : more_blocks::read_failed;
    std::ungetc(byte, file);
    return more_blocks::yes;
}

int64_t consumed_offset(const demo_reader& reader) {
    if (reader.window) return bytes_taken(reader);
    return std::ftell(reader.file);
}

int64_t bytes_taken(const demo_reader& reader) {
    if (reader.window) return reader.window_offset + (reader.cursor - reader.window.get());
    return reader.stream_taken;
}

bool read_error(const demo_reader& reader) {
    return reader.window ? reader.read_failed : std::ferror(reader.file) != 0;
}

}  // namespace demo_impl
