// The byte source: a file the library opened itself, read in large runs
// into the reader's window, or a caller's stream, read through stdio.
#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

#include "demo_internal.h"

namespace demo_impl {

// The stream calls that skip the stream's lock.
using platform::stream_getc;
using platform::stream_read;

namespace {

// With a filler, each window's run is read after the room for what is left
// of the window before it, less than the reserve.
constexpr size_t FILLED_RUN = WINDOW_SIZE - WINDOW_RESERVE;

// The window the cursor is not in.
uint8_t* other_window(const demo_reader& reader) {
    return reader.window_base == reader.window.get() ? reader.spare_window.get() : reader.window.get();
}

// Takes the run the filler read into the spare window: what is left of the
// window goes just before it, and the spare window becomes the window.
bool take_filled_run(demo_reader& reader) {
    bool failed = false;
    const size_t got = reader.filler->take(failed);
    uint8_t* const old_base = reader.window_base;
    uint8_t* const base = other_window(reader);
    uint8_t* const run = base + WINDOW_RESERVE;
    const size_t left = window_left(reader);
    const int64_t cursor_offset = bytes_taken(reader);
    std::memcpy(run - left, reader.cursor, left);
    reader.window_base = base;
    reader.window_offset = cursor_offset - static_cast<int64_t>(WINDOW_RESERVE - left);
    reader.cursor = run - left;
    reader.window_end = run + got;
    if (got < FILLED_RUN) {
        reader.file_drained = true;
        reader.read_failed = failed;
    } else {
        reader.filler->ask(old_base + WINDOW_RESERVE, FILLED_RUN);
    }
    return got != 0;
}

}  // namespace

bool refill_window(demo_reader& reader) {
    if (reader.file_drained) return false;
    // What is left is less than the reserve: a refill comes when the window
    // holds less, or nothing.
    if (reader.filler && reader.filler->asked() && window_left(reader) < WINDOW_RESERVE) return take_filled_run(reader);
    uint8_t* const start = reader.window_base;
    const size_t left = window_left(reader);
    reader.window_offset += reader.cursor - start;
    std::memmove(start, reader.cursor, left);
    const size_t got = std::fread(start + left, 1, WINDOW_SIZE - left, reader.file);
    reader.cursor = start;
    reader.window_end = start + left + got;
    if (got < WINDOW_SIZE - left) {
        reader.file_drained = true;
        reader.read_failed = std::ferror(reader.file) != 0;
    } else if (reader.filler) {
        reader.filler->ask(other_window(reader) + WINDOW_RESERVE, FILLED_RUN);
    }
    return got != 0;
}

window_filler::~window_filler() {
    if (!thread_.joinable()) return;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

int window_filler::start(demo_reader& reader) {
    reader.spare_window.reset(new (std::nothrow) uint8_t[WINDOW_SIZE]);
    if (!reader.spare_window) return DEMO_NO_MEMORY;
    file_ = reader.file;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::bad_alloc&) {
        return DEMO_NO_MEMORY;
    } catch (const std::system_error&) {
        return DEMO_OK;
    }
    reader.filler = this;
    return DEMO_OK;
}

void window_filler::ask(uint8_t* into, size_t count) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        into_ = into;
        count_ = count;
        wanted_ = true;
    }
    asked_ = true;
    changed_.notify_all();
}

size_t window_filler::take(bool& failed) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return done_; });
    done_ = false;
    asked_ = false;
    failed = failed_;
    return got_;
}

void window_filler::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return wanted_ || stopping_; });
        if (!wanted_) return;
        wanted_ = false;
        uint8_t* const into = into_;
        const size_t count = count_;
        lock.unlock();
        // The reader does not touch the stream until it takes the run.
        const size_t got = stream_read(into, count, file_);
        const bool failed = got < count && std::ferror(file_) != 0;
        lock.lock();
        got_ = got;
        failed_ = failed;
        done_ = true;
        changed_.notify_all();
    }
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
    if (reader.window) return reader.window_offset + (reader.cursor - reader.window_base);
    return reader.stream_taken;
}

bool read_error(const demo_reader& reader) {
    return reader.window ? reader.read_failed : std::ferror(reader.file) != 0;
}

}  // namespace demo_impl
