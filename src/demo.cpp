#include "demo.h"
#include "demo_testing.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <new>

#include "platform.h"

namespace {

// --- the library's memory ----------------------------------------------------
//
// Records come from pools of fixed-size slots, payloads from a byte-granular
// arena; both carve large chunks taken from the system, aligned to their size
// so that any address inside finds its chunk's header. A chunk counts what it
// has handed out and not got back; when that count reaches zero it is kept
// for reuse or goes back to the system (retire_chunk), unless it is the one
// being filled.
//
// The sanitizer builds hand out plain heap memory instead, so that every use
// after release or overrun is caught; valgrind is told about each allocation
// through its client requests.

demo_fault_callback fault_callback = nullptr;
void* fault_context = nullptr;
long long live_allocations = 0;

bool allocation_refused() { return fault_callback && fault_callback(fault_context); }

// The sanitizer builds' memory.
void* take_heap_memory(std::size_t size) {
    if (allocation_refused()) return nullptr;
    void* memory = std::malloc(size);
    if (memory) ++live_allocations;
    return memory;
}

void give_back_heap_memory(void* memory) {
    if (!memory) return;
    --live_allocations;
    std::free(memory);
}

// Set while faults are injected or valgrind watches: every allocation then
// takes the slow way, which asks the fault hook and tells valgrind.
bool careful_allocation = false;

constexpr std::size_t CHUNK_SIZE = std::size_t{8} << 20;
constexpr std::size_t CHUNK_ALIGNMENT = CHUNK_SIZE;
// No object is larger than a pointer difference can tell, and below that a
// payload's chunk size is computed without overflowing.
constexpr std::size_t MAX_PAYLOAD_SIZE = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max());

struct chunk_header {
    std::size_t mapped;     // bytes taken from the system
    std::size_t live;       // allocations handed out and not given back
    uint8_t* start;         // the first byte after the header
    uint8_t* end;
    void* free_slots;       // pools: slots given back, linked through their first word
    chunk_header* next_partial;  // pools: chunks whose free_slots are not empty
    chunk_header* prev_partial;
    bool partial;
};

constexpr std::size_t CHUNK_HEADER_SIZE = (sizeof(chunk_header) + 63) / 64 * 64;

// Found out at the first allocation (notice_valgrind).
bool running_on_valgrind = false;

bool on_valgrind() { return running_on_valgrind; }

void refresh_limits();

void update_careful_allocation() {
    careful_allocation = fault_callback || running_on_valgrind;
    refresh_limits();
}

void tell_allocated(void* memory, std::size_t size) {
    if (on_valgrind()) platform::checker_allocated(memory, size);
}

void tell_released(void* memory) {
    if (on_valgrind()) platform::checker_released(memory);
}

// Asked by the slow way of every allocation; the first one finds out.
void notice_valgrind() {
    static bool asked = false;
    if (asked) return;
    asked = true;
    running_on_valgrind = platform::memory_checker_watches();
    update_careful_allocation();
}

// Chunks of the system's memory, aligned to CHUNK_ALIGNMENT; `size` is at
// most a payload's largest size (MAX_PAYLOAD_SIZE) and the header, so the
// rounding cannot overflow.
[[gnu::noinline]] chunk_header* map_chunk(std::size_t size) {
    size = (size + CHUNK_ALIGNMENT - 1) / CHUNK_ALIGNMENT * CHUNK_ALIGNMENT;
    void* memory = platform::map_aligned(size, CHUNK_ALIGNMENT);
    if (!memory) return nullptr;
    auto* chunk = new (memory) chunk_header{};
    chunk->mapped = size;
    chunk->start = static_cast<uint8_t*>(memory) + CHUNK_HEADER_SIZE;
    chunk->end = static_cast<uint8_t*>(memory) + size;
    if (on_valgrind()) platform::checker_no_access(chunk->start, chunk->end - chunk->start);
    return chunk;
}

void unmap_chunk(chunk_header* chunk) { platform::unmap_aligned(chunk, chunk->mapped); }

// Chunks that emptied, kept for the next ones needed instead of going back
// at once: a program that releases one demo and reads the next (the tool
// stores and releases each level once the next level's first block is
// read) then takes no new memory from the system, and the pages it reuses
// need no clearing.
// At most DEMO_KEPT_MEMORY bytes of them; chunks beyond, and the larger
// chunks of single payloads, go back.
constexpr std::size_t KEPT_CHUNKS_LIMIT = DEMO_KEPT_MEMORY / CHUNK_SIZE;
chunk_header* kept_chunks = nullptr;  // linked through next_partial
std::size_t kept_chunk_count = 0;

void retire_chunk(chunk_header* chunk) {
    if (chunk->mapped != CHUNK_SIZE || kept_chunk_count == KEPT_CHUNKS_LIMIT) {
        unmap_chunk(chunk);
        return;
    }
    chunk->next_partial = kept_chunks;
    kept_chunks = chunk;
    ++kept_chunk_count;
}

// A chunk of CHUNK_SIZE to fill, a kept one first; null when the system has
// no memory for a new one.
chunk_header* fresh_chunk() {
    chunk_header* const chunk = kept_chunks;
    if (!chunk) return map_chunk(CHUNK_SIZE);
    kept_chunks = chunk->next_partial;
    --kept_chunk_count;
    uint8_t* const start = chunk->start;
    uint8_t* const end = chunk->end;
    *chunk = chunk_header{};
    chunk->mapped = CHUNK_SIZE;
    chunk->start = start;
    chunk->end = end;
    if (on_valgrind()) platform::checker_no_access(start, end - start);
    return chunk;
}

chunk_header* chunk_of(const void* memory) {
    return reinterpret_cast<chunk_header*>(reinterpret_cast<std::uintptr_t>(memory) & ~(CHUNK_ALIGNMENT - 1));
}

// What the pools and the arena share: the chunk being filled, and the stretch
// of it that the inline way hands out. That way counts what it hands out in
// `pending_`, added to the chunk's and the library's counts whenever they are
// looked at; it is closed (limit_ == bump_) while faults are injected or
// valgrind watches, so that every allocation then asks and tells.
class chunk_filler {
public:
    // The allocations handed out the inline way and not yet counted.
    long long pending() const { return pending_; }

    // Opens or closes the inline way after a change of the library's state.
    void refresh_limit(bool open) { limit_ = open && filling_ ? filling_->end : bump_; }

protected:
    uint8_t* take_bumped(std::size_t size) {
        uint8_t* const taken = bump_;
        bump_ += size;
        ++pending_;
        return taken;
    }

    void count_pending() {
        if (filling_) filling_->live += static_cast<std::size_t>(pending_);
        live_allocations += pending_;
        pending_ = 0;
    }

    bool room_for(std::size_t size) const {
        return filling_ && static_cast<std::size_t>(filling_->end - bump_) >= size;
    }

    // The first steps of every allocation the slow way: valgrind is looked
    // for, the fault hook asked, and what the inline way handed out counted.
    bool may_take() {
        notice_valgrind();
        if (allocation_refused()) return false;
        count_pending();
        return true;
    }

    // `size` bytes from the chunk being filled, or a new one; null when the
    // system has no memory for one.
    uint8_t* take_from_filling(std::size_t size) {
        if (!room_for(size) && !start_chunk()) return nullptr;
        uint8_t* const taken = bump_;
        bump_ += size;
        ++filling_->live;
        return taken;
    }

    // The chunk that `memory`, given back now, belongs to, its count not yet
    // lowered.
    chunk_header* chunk_given_back(void* memory) {
        chunk_header* const chunk = chunk_of(memory);
        if (chunk == filling_) count_pending();
        --live_allocations;
        tell_released(memory);
        return chunk;
    }

    // The chunk being filled, emptied, is filled again from its start.
    void refill_from_start() {
        bump_ = filling_->start;
        if (on_valgrind()) platform::checker_no_access(bump_, filling_->end - bump_);
    }

    // A new chunk to fill; the one before goes back once empty (a chunk
    // with nothing handed out is on no pool's list of free slots).
    bool start_chunk() {
        chunk_header* const chunk = fresh_chunk();
        if (!chunk) return false;
        count_pending();
        if (filling_ && filling_->live == 0) retire_chunk(filling_);
        filling_ = chunk;
        bump_ = chunk->start;
        return true;
    }

    uint8_t* bump_ = nullptr;
    uint8_t* limit_ = nullptr;
    long long pending_ = 0;
    chunk_header* filling_ = nullptr;
};

// Fixed-size slots for one kind of record. Slots given back are reused
// first, from any chunk that has some.
template <std::size_t SLOT_SIZE>
class record_pool : public chunk_filler {
public:
    // The common case, a fresh slot of the chunk being filled, stays inline.
    void* take() {
        if (static_cast<std::size_t>(limit_ - bump_) >= SLOT_SIZE) return take_bumped(SLOT_SIZE);
        return take_slowly();
    }

    [[gnu::noinline]] void* take_slowly() {
        if (!may_take()) return nullptr;
        void* slot;
        if (chunk_header* chunk = partial_) {
            slot = chunk->free_slots;
            if (on_valgrind()) platform::checker_defined(slot, sizeof(void*));
            chunk->free_slots = *static_cast<void**>(slot);
            if (!chunk->free_slots) unlink_partial(chunk);
            ++chunk->live;
        } else {
            slot = take_from_filling(SLOT_SIZE);
            if (!slot) return nullptr;
        }
        ++live_allocations;
        tell_allocated(slot, SLOT_SIZE);
        refresh_limit(!careful_allocation);
        return slot;
    }

    void give_back(void* slot) {
        chunk_header* const chunk = chunk_given_back(slot);
        if (--chunk->live == 0) {
            emptied(chunk);
            refresh_limit(!careful_allocation);
            return;
        }
        if (on_valgrind()) platform::checker_undefined(slot, sizeof(void*));
        *static_cast<void**>(slot) = chunk->free_slots;
        if (on_valgrind()) platform::checker_no_access(slot, SLOT_SIZE);
        chunk->free_slots = slot;
        if (!chunk->partial) link_partial(chunk);
        refresh_limit(!careful_allocation);
    }

    // Gives back `count` slots of `chunk` at once, linked through their first
    // words from `first` to `last` (release_batch).
    void give_back_run(chunk_header* chunk, void* first, void* last, std::size_t count) {
        if (chunk == filling_) count_pending();
        live_allocations -= static_cast<long long>(count);
        chunk->live -= count;
        if (chunk->live == 0) {
            emptied(chunk);
        } else {
            *static_cast<void**>(last) = chunk->free_slots;
            chunk->free_slots = first;
            if (!chunk->partial) link_partial(chunk);
        }
        refresh_limit(!careful_allocation);
    }

    // Slots given back go first: the inline way stays closed while there are.
    void refresh_limit(bool open) { chunk_filler::refresh_limit(open && !partial_); }

private:
    // A chunk with nothing handed out: the one being filled is kept for the
    // next records, as if new; any other is retired.
    void emptied(chunk_header* chunk) {
        if (chunk->partial) unlink_partial(chunk);
        if (chunk == filling_) {
            chunk->free_slots = nullptr;
            refill_from_start();
        } else {
            retire_chunk(chunk);
        }
    }

    void link_partial(chunk_header* chunk) {
        chunk->partial = true;
        chunk->prev_partial = nullptr;
        chunk->next_partial = partial_;
        if (partial_) partial_->prev_partial = chunk;
        partial_ = chunk;
    }

    void unlink_partial(chunk_header* chunk) {
        chunk->partial = false;
        (chunk->prev_partial ? chunk->prev_partial->next_partial : partial_) = chunk->next_partial;
        if (chunk->next_partial) chunk->next_partial->prev_partial = chunk->prev_partial;
        chunk->next_partial = chunk->prev_partial = nullptr;
    }

    chunk_header* partial_ = nullptr;
};

// Payload bytes, handed out back to back. Released bytes are not reused one
// by one; their chunk goes when all of them are back.
class payload_arena : public chunk_filler {
public:
    uint8_t* take(std::size_t size) {
        if (static_cast<std::size_t>(limit_ - bump_) >= size) return take_bumped(size);
        return take_slowly(size);
    }

    [[gnu::noinline]] uint8_t* take_slowly(std::size_t size) {
        if (!may_take()) return nullptr;
        // Valgrind looks for pointers in whole words, so there each payload
        // starts on one.
        const std::size_t taken = on_valgrind() ? (size + 7) / 8 * 8 : size;
        uint8_t* payload;
        if (taken > CHUNK_SIZE - CHUNK_HEADER_SIZE) {
            // A payload larger than a chunk gets a chunk of its own.
            chunk_header* const own = map_chunk(CHUNK_HEADER_SIZE + taken);
            if (!own) return nullptr;
            payload = own->start;
            ++own->live;
        } else {
            payload = take_from_filling(taken);
            if (!payload) return nullptr;
        }
        ++live_allocations;
        tell_allocated(payload, size);
        refresh_limit(!careful_allocation);
        return payload;
    }

    void give_back(uint8_t* payload) {
        chunk_header* const chunk = chunk_given_back(payload);
        if (--chunk->live == 0) emptied(chunk);
    }

    // Gives back `count` payloads of `chunk` at once (release_batch).
    void give_back_run(chunk_header* chunk, std::size_t count) {
        if (chunk == filling_) count_pending();
        live_allocations -= static_cast<long long>(count);
        chunk->live -= count;
        if (chunk->live == 0) emptied(chunk);
    }

private:
    void emptied(chunk_header* chunk) {
        if (chunk == filling_) {
            refill_from_start();
            refresh_limit(!careful_allocation);
        } else {
            retire_chunk(chunk);
        }
    }
};

constinit record_pool<sizeof(demo_message)> message_pool;
constinit record_pool<sizeof(demo_block)> block_pool;
constinit payload_arena payloads;

void refresh_limits() {
    message_pool.refresh_limit(!careful_allocation);
    block_pool.refresh_limit(!careful_allocation);
    payloads.refresh_limit(!careful_allocation);
}

// The records are final, so `size` is that of one of the two.
void* take_record(std::size_t size) {
    if (platform::PLAIN_HEAP_BUILD) return take_heap_memory(size);
    return size == sizeof(demo_message) ? message_pool.take() : block_pool.take();
}
void give_back_record(void* record, std::size_t size) {
    if (platform::PLAIN_HEAP_BUILD)
        give_back_heap_memory(record);
    else if (size == sizeof(demo_message))
        message_pool.give_back(record);
    else
        block_pool.give_back(record);
}
uint8_t* take_payload(std::size_t size) {
    if (platform::PLAIN_HEAP_BUILD) return static_cast<uint8_t*>(take_heap_memory(size));
    return payloads.take(size);
}
void give_back_payload(uint8_t* payload) {
    if (platform::PLAIN_HEAP_BUILD)
        give_back_heap_memory(payload);
    else
        payloads.give_back(payload);
}

// Gives back the records and payloads of whole lists (a demo, or a level of
// one, released at once): records and payloads come from their chunks in
// the order they were read, so neighbours mostly share a chunk, and a run
// of them from one chunk lowers its counts once. While faults are injected
// or valgrind watches, each goes back on its own, as from anywhere else.
template <class Pool>
class record_run {
public:
    explicit record_run(Pool& pool) : pool_(pool) {}
    ~record_run() { flush(); }
    record_run(const record_run&) = delete;
    record_run& operator=(const record_run&) = delete;

    // `record` must not be read again: its first word links the run.
    void add(void* record) {
        chunk_header* const chunk = chunk_of(record);
        if (chunk != chunk_) {
            flush();
            chunk_ = chunk;
            last_ = record;
        }
        *static_cast<void**>(record) = first_;
        first_ = record;
        ++count_;
    }

    void flush() {
        if (count_ != 0) pool_.give_back_run(chunk_, first_, last_, count_);
        chunk_ = nullptr;
        first_ = last_ = nullptr;
        count_ = 0;
    }

private:
    Pool& pool_;
    chunk_header* chunk_ = nullptr;
    void* first_ = nullptr;
    void* last_ = nullptr;
    std::size_t count_ = 0;
};

class release_batch {
public:
    release_batch() : one_by_one_(platform::PLAIN_HEAP_BUILD || careful_allocation) {}
    release_batch(const release_batch&) = delete;
    release_batch& operator=(const release_batch&) = delete;
    // The runs are flushed by their own ends.

    void message(demo_message* record) {
        if (one_by_one_)
            delete record;
        else
            messages_.add(record);
    }
    void block(demo_block* record) {
        if (one_by_one_)
            delete record;
        else
            blocks_.add(record);
    }
    void payload(uint8_t* payload) {
        if (!payload) return;
        if (one_by_one_) {
            demo_release(payload);
            return;
        }
        chunk_header* const chunk = chunk_of(payload);
        if (chunk != payload_chunk_) {
            flush_payloads();
            payload_chunk_ = chunk;
        }
        ++payload_count_;
    }
    ~release_batch() { flush_payloads(); }

private:
    void flush_payloads() {
        if (payload_count_ != 0) payloads.give_back_run(payload_chunk_, payload_count_);
        payload_chunk_ = nullptr;
        payload_count_ = 0;
    }

    const bool one_by_one_;
    record_run<record_pool<sizeof(demo_message)>> messages_{message_pool};
    record_run<record_pool<sizeof(demo_block)>> blocks_{block_pool};
    chunk_header* payload_chunk_ = nullptr;
    std::size_t payload_count_ = 0;
};

}  // namespace

void* demo_message::operator new(std::size_t size) {
    if (void* record = take_record(size)) return record;
    throw std::bad_alloc();
}
void* demo_message::operator new(std::size_t size, const std::nothrow_t&) noexcept { return take_record(size); }
void demo_message::operator delete(void* record) noexcept {
    if (record) give_back_record(record, sizeof(demo_message));
}
void demo_message::operator delete(void* record, const std::nothrow_t&) noexcept {
    if (record) give_back_record(record, sizeof(demo_message));
}

void* demo_block::operator new(std::size_t size) {
    if (void* record = take_record(size)) return record;
    throw std::bad_alloc();
}
void* demo_block::operator new(std::size_t size, const std::nothrow_t&) noexcept { return take_record(size); }
void demo_block::operator delete(void* record) noexcept {
    if (record) give_back_record(record, sizeof(demo_block));
}
void demo_block::operator delete(void* record, const std::nothrow_t&) noexcept {
    if (record) give_back_record(record, sizeof(demo_block));
}

uint8_t* demo_allocate(std::size_t size) {
    return size == 0 || size > MAX_PAYLOAD_SIZE ? nullptr : take_payload(size);
}

void demo_release(uint8_t* payload) {
    if (payload) give_back_payload(payload);
}

void demo_inject_faults(demo_fault_callback should_fail, void* context) {
    fault_callback = should_fail;
    fault_context = context;
    update_careful_allocation();
}

long long demo_count_allocations() {
    return live_allocations + message_pool.pending() + block_pool.pending() + payloads.pending();
}

namespace {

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

void free_messages(demo_message* message, release_batch& batch) {
    while (message) {
        demo_message* next = message->next;
        batch.payload(message->data);
        batch.message(message);
        message = next;
    }
}

void free_messages(demo_message* message) {
    release_batch batch;
    free_messages(message, batch);
}

void free_blocks(demo_block* block) {
    release_batch batch;
    while (block) {
        demo_block* next = block->next;
        free_messages(block->messages, batch);
        batch.block(block);
        block = next;
    }
}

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
// The grammar in force under a protocol and, under 999, its flags word.
const message_grammar* grammar_for(int32_t protocol, uint32_t flags);

struct demo_reader {
    FILE* file = nullptr;
    int32_t protocol = 0;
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
};

std::unique_ptr<demo_reader> make_reader() {
    std::unique_ptr<demo_reader> reader(new (std::nothrow) demo_reader{});
    if (!reader) return nullptr;
    reader->scratch.reset(new (std::nothrow) uint8_t[SCRATCH_SIZE]);
    reader->string_buffer.reset(new (std::nothrow) uint8_t[STRING_BUFFER_SIZE]);
    if (!reader->scratch || !reader->string_buffer) return nullptr;
    return reader;
}

uint32_t load_le32(const uint8_t* bytes) {
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
           uint32_t{bytes[3]} << 24;
}

void store_le32(uint32_t value, uint8_t* bytes) {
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

// The stream calls that skip the stream's lock.
using platform::stream_getc;
using platform::stream_read;
using platform::stream_write;

size_t window_left(const demo_reader& reader) { return static_cast<size_t>(reader.window_end - reader.cursor); }

// Moves what is left of the window to its start and reads the file on after
// it. Returns whether new bytes came.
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
    return static_cast<uint8_t>(byte);
}

inline uint8_t read_uint8_t(demo_reader& reader) {
    if (reader.cursor != reader.window_end) return *reader.cursor++;
    return read_uint8_t_slow(reader);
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
        if (stream_read(destination, count, reader.file) != count) throw unexpected_end{};
        return;
    }
}

uint32_t read_le32(demo_reader& reader) {
    uint8_t bytes[4];
    read_n_uint8_t(reader, sizeof bytes, bytes);
    return load_le32(bytes);
}

enum class more_blocks { yes, no, read_failed };

// Whether another block follows: only a true end of the file ends the demo;
// a failing read is no end.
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

// The offset just past the bytes consumed so far.
int64_t consumed_offset(const demo_reader& reader) {
    if (reader.window) return reader.window_offset + (reader.cursor - reader.window.get());
    return std::ftell(reader.file);
}
// --- message grammar -------------------------------------------------------
//
// The grammar is one table of rules, one per code (MESSAGE_RULES). Where a
// payload holds coordinates and angles, its size is written with their
// numbers: a coordinate takes C bytes and an angle A, which are 2 and 1 under
// protocols 15 and 666 and follow the flags word of the last server-info
// under 999. The reader looks sizes up in grammars made from that table at
// compile time: one for protocols 0 and 15, one for 666, and one for 999 with
// each pair of C and A.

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
};

// The rules a protocol selects: 0 and 15 read alike; 666 adds codes and
// flag bits; 999 is 666 with two flag bits of its own.
enum rule_set : uint8_t { RULES_15, RULES_666, RULES_999, RULE_SETS };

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
    for (int code = MSG_FLAG_CODED; code < 256; ++code) rules[code].rule = payload_rule::flag_coded;
    return rules;
}();

// Subtype rule (code 23): the payload by subtype, the subtype byte included.
// A subtype above 13 has no rule.
constexpr payload_size POINT = {1, 3, 0};
constexpr payload_size TWO_POINTS = {3, 6, 0};
constexpr payload_size COLOURED_POINT = {3, 3, 0};
constexpr payload_size SUBTYPE_SIZES[] = {
    POINT, POINT, POINT,      POINT, POINT, TWO_POINTS,     TWO_POINTS,  // 0 to 6
    POINT, POINT, TWO_POINTS, POINT, POINT, COLOURED_POINT, TWO_POINTS,  // 7 to 13
};
constexpr size_t SUBTYPES = std::size(SUBTYPE_SIZES);

// Flag-word rule (code 15): the flag bits that stand for a byte each. Under
// 666 and 999 bit 15 brings a third flag byte and bit 23 a fourth.
constexpr uint32_t FLAG_WORD_BYTE_BITS[RULE_SETS] = {0x70FF, 0x37F70FF, 0x37F70FF};

// Flag-coded rule (codes 128 to 255): the code's low seven bits are the
// first flags, bit 0 brings a second flag byte, and under 666 and 999 bit 15
// a third and bit 23 a fourth; one byte (the entity) is always there. Bits 1
// to 3 stand for a coordinate each, bits 4, 8 and 9 for an angle each, and
// these for a byte each:
constexpr uint32_t CODED_COORDINATE_BITS = 0x0E;
constexpr uint32_t CODED_ANGLE_BITS = 0x310;
constexpr uint32_t CODED_BYTE_BITS[RULE_SETS] = {0x7C40, 0xF7C40, 0x1F7C40};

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

// What the reader looks up for a message under one set of rules and one pair
// of coordinate and angle sizes.
struct message_grammar {
    struct code_entry {
        payload_rule rule;
        uint8_t size;           // fixed rule: the payload; flag-byte rule: its base
        uint8_t flag_at;        // flag-byte rule
        uint8_t counted_flags;  // flag-byte rule
    };
    std::array<code_entry, 256> codes;
    std::array<uint8_t, SUBTYPES> subtype_sizes;
    // Flag-coded rule: the size that the code's own seven flag bits give,
    // the second flag byte and the byte always there included; what each
    // value of the second flag byte adds; and what a third and a fourth flag
    // byte add, themselves included.
    std::array<uint8_t, 128> coded_sizes;
    std::array<uint8_t, 256> coded_second;
    std::array<uint8_t, 256> coded_third;
    std::array<uint8_t, 256> coded_fourth;
    uint32_t flag_word_bits;
    bool more_flag_bytes;  // bit 15 brings a third flag byte, bit 23 a fourth
};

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
    const auto coded_bytes = [&](uint32_t flags) {
        return static_cast<uint8_t>(std::popcount(flags & CODED_BYTE_BITS[rules]) +
                                    coordinate * std::popcount(flags & CODED_COORDINATE_BITS) +
                                    angle * std::popcount(flags & CODED_ANGLE_BITS));
    };
    for (uint32_t low = 0; low < 128; ++low) grammar.coded_sizes[low] = 1 + (low & 0x01u) + coded_bytes(low);
    for (uint32_t value = 0; value < 256; ++value) {
        grammar.coded_second[value] = coded_bytes(value << 8);
        grammar.coded_third[value] = 1 + coded_bytes(value << 16);
        grammar.coded_fourth[value] = 1 + coded_bytes(value << 24);
    }
    grammar.flag_word_bits = FLAG_WORD_BYTE_BITS[rules];
    grammar.more_flag_bytes = rules != RULES_15;
    return grammar;
}

constexpr unsigned COORDINATE_SIZES[] = {2, 3, 4};
constexpr unsigned ANGLE_SIZES[] = {1, 2, 4};

constexpr message_grammar GRAMMAR_15 = make_grammar(RULES_15, 2, 1);
constexpr message_grammar GRAMMAR_666 = make_grammar(RULES_666, 2, 1);
constexpr std::array<message_grammar, 9> GRAMMARS_999 = [] {
    std::array<message_grammar, 9> grammars{};
    for (size_t c = 0; c < 3; ++c)
        for (size_t a = 0; a < 3; ++a) grammars[3 * c + a] = make_grammar(RULES_999, COORDINATE_SIZES[c], ANGLE_SIZES[a]);
    return grammars;
}();

const message_grammar* grammar_for(int32_t protocol, uint32_t flags) {
    if (protocol == DEMO_PROTOCOL_666) return &GRAMMAR_666;
    if (protocol != DEMO_PROTOCOL_999) return &GRAMMAR_15;
    const unsigned c = coordinate_size(flags) - 2;
    const unsigned a = angle_size(flags) == 4 ? 2 : angle_size(flags) - 1;
    return &GRAMMARS_999[3 * c + a];
}

// The largest message that size_from_lead sizes under a grammar, its code
// byte included.
constexpr size_t largest_lead_sized_message(const message_grammar& grammar) {
    const auto largest_of = [](const std::array<uint8_t, 256>& sizes) {
        uint8_t largest = 0;
        for (uint8_t size : sizes) largest = std::max(largest, size);
        return size_t{largest};
    };
    size_t largest = 14 + std::popcount(grammar.flag_word_bits) + (grammar.more_flag_bytes ? 2 : 0);
    largest = std::max(largest, grammar.coded_sizes[0x7F] + largest_of(grammar.coded_second) +
                                    (grammar.more_flag_bytes ? largest_of(grammar.coded_third) +
                                                                   largest_of(grammar.coded_fourth)
                                                             : 0));
    for (uint8_t size : grammar.subtype_sizes) largest = std::max(largest, size_t{size});
    for (const message_grammar::code_entry& entry : grammar.codes)
        if (entry.rule == payload_rule::fixed || entry.rule == payload_rule::flag_byte)
            largest = std::max(largest, size_t{entry.size} + std::popcount(entry.counted_flags));
    return 1 + largest;
}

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
    // Every server-info of a 999 demo has the flags word, the one that makes
    // the demo's protocol 999 included.
    const int32_t protocol = reader.protocol != 0 ? reader.protocol : static_cast<int32_t>(load_le32(scratch));
    const size_t head = protocol == DEMO_PROTOCOL_999 ? DEMO_SERVER_INFO_HEAD_999 : DEMO_SERVER_INFO_HEAD;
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
        if (grammar.more_flag_bytes && (b1 & 0x80u)) {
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

// Sizes a message of a flag-byte, subtype, flag-word or flag-coded rule from
// its lead bytes, which `next_byte` gives one at a time and which are kept in
// `lead`; a fixed rule takes its size. DEMO_CORRUPT for a message that no
// rule can size.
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
        if (grammar.more_flag_bytes && (b1 & 0x80u)) {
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
    default:
        return DEMO_CORRUPT;
    }
}

// The largest message that size_from_lead sizes under any grammar: under
// 999 with 4-byte coordinates and angles, a flag-coded message of 39 bytes
// after its code.
constexpr size_t LARGEST_LEAD_SIZED_MESSAGE = [] {
    size_t largest = std::max(largest_lead_sized_message(GRAMMAR_15), largest_lead_sized_message(GRAMMAR_666));
    for (const message_grammar& grammar : GRAMMARS_999) largest = std::max(largest, largest_lead_sized_message(grammar));
    return largest;
}();
static_assert(LARGEST_LEAD_SIZED_MESSAGE == 1 + 39);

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
int read_message_in_window(demo_reader& reader, demo_message** result) {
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
    if (static_cast<size_t>(end - start) >= LARGEST_LEAD_SIZED_MESSAGE) {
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
int read_message_from_source(demo_reader& reader, demo_message** result) {
    message_owner message(new (std::nothrow) demo_message{});
    if (!message) return DEMO_NO_MEMORY;
    try {
        const uint8_t code = read_uint8_t(reader);
        message->type = code;
        const message_grammar& grammar = *reader.grammar;
        const message_grammar::code_entry rule = grammar.codes[code];

        // Bytes read before the size is known, and where whole gathered
        // payloads (texts, server-info) stand.
        uint8_t lead[4];
        size_t lead_count = 0;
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
        default:
            if (const int status = size_from_lead(
                    rule, code, grammar, [&reader] { return read_uint8_t(reader); }, lead, lead_count, size);
                status != DEMO_OK)
                return status;
            break;
        }

        if (size != 0) {
            message->data = demo_allocate(size);
            if (!message->data) return DEMO_NO_MEMORY;
        }
        message->size = static_cast<uint32_t>(size);
        if (gathered) {
            std::memcpy(message->data, gathered, size);
        } else {
            if (lead_count) std::memcpy(message->data, lead, lead_count);
            read_n_uint8_t(reader, size - lead_count, message->data + lead_count);
        }
        *result = message.release();
        return DEMO_OK;
    } catch (const unexpected_end&) {
        return DEMO_UNEXPECTED_END;
    }
}

int read_message(demo_reader& reader, demo_message** result) {
    if (window_left(reader) != 0) {
        if (const int status = read_message_in_window(reader, result); status != USE_BYTE_SOURCE) return status;
    }
    return read_message_from_source(reader, result);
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

// The protocol from the first version or server-info message, and under
// 999 the flags word of every server-info, which sets the sizes of the
// messages after it.
int take_protocol(demo_reader& reader, const demo_message& message) {
    if (reader.protocol == 0) {
        const auto protocol = static_cast<int32_t>(load_le32(message.data));
        if (protocol != DEMO_PROTOCOL_15 && protocol != DEMO_PROTOCOL_666 && protocol != DEMO_PROTOCOL_999)
            return DEMO_UNKNOWN_PROTOCOL;
        reader.protocol = protocol;
        reader.grammar = grammar_for(protocol, 0);
    }
    if (reader.protocol == DEMO_PROTOCOL_999 && message.type == MSG_SERVER_INFO) {
        const uint32_t flags = load_le32(message.data + 4);
        if (flags & FLAGS_999_UNKNOWN) return DEMO_UNKNOWN_PROTOCOL;
        reader.grammar = grammar_for(DEMO_PROTOCOL_999, flags);
    }
    return DEMO_OK;
}

int read_block(demo_reader& reader, demo_block** result) {
    try {
        const uint32_t length = read_le32(reader);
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
        uint64_t sum = 0;
        for (;;) {
            demo_message* message = nullptr;
            if (const int status = read_message(reader, &message); status != DEMO_OK) return status;
            message->prev = last;
            (last ? last->next : block->messages) = message;
            last = message;
            sum += 1 + uint64_t{message->size};

            if (message->type == MSG_SERVER_INFO || (reader.protocol == 0 && message->type == MSG_VERSION))
                if (const int status = take_protocol(reader, *message); status != DEMO_OK) return status;
            if (sum == length) {
                *result = block.release();
                return DEMO_OK;
            }
            if (sum > length) return DEMO_CORRUPT;
        }
    } catch (const unexpected_end&) {
        return DEMO_UNEXPECTED_END;
    }
}

// --- writer ----------------------------------------------------------------

// Collects the bytes of headers and messages and hands them to the stream in
// requests of up to 1 MiB: a recording holds millions of messages of a few
// bytes each, and large requests cost the system least. The space is the
// library's own, taken by one demo_write at a time (the library is meant for
// one thread), so that writing never runs out of memory.
constexpr size_t OUTPUT_BATCH_SIZE = size_t{1} << 20;
alignas(64) uint8_t output_batch_space[OUTPUT_BATCH_SIZE];

class output_batch {
public:
    explicit output_batch(FILE* file) : file_(file) {}

    bool put(const void* bytes, size_t count) {
        if (count > capacity_ - used_) {
            if (!flush()) return false;
            if (count > capacity_) return stream_write(bytes, count, file_) == count;
        }
        copy_bytes(buffer_ + used_, static_cast<const uint8_t*>(bytes), count);
        used_ += count;
        return true;
    }

    // A message: its code byte, then its payload.
    bool put_message(uint8_t code, const uint8_t* payload, size_t size) {
        if (size < capacity_ - used_) {
            buffer_[used_] = code;
            copy_bytes(buffer_ + used_ + 1, payload, size);
            used_ += 1 + size;
            return true;
        }
        return put(&code, 1) && (size == 0 || put(payload, size));
    }

    bool put_le32(uint32_t value) {
        uint8_t bytes[4];
        store_le32(value, bytes);
        return put(bytes, sizeof bytes);
    }

    bool flush() {
        const size_t count = used_;
        used_ = 0;
        return count == 0 || stream_write(buffer_, count, file_) == count;
    }

private:
    FILE* file_;
    uint8_t* const buffer_ = output_batch_space;
    static constexpr size_t capacity_ = OUTPUT_BATCH_SIZE;
    size_t used_ = 0;
};

// Writes the cd-track line and the blocks. A failed check returns after the
// bytes before it have reached the stream.
int write_blocks(FILE* file, const demo& source) {
    if (std::fprintf(file, "%d\n", source.cdtrack) < 0) return DEMO_WRITE_FAILED;
    output_batch output(file);
    // A failed check still hands over what came before it; were that to
    // fail, the write failure is what an unbatched writer would have met first.
    const auto fail = [&output](int status) { return output.flush() ? status : DEMO_WRITE_FAILED; };
    for (const demo_block* block = source.blocks; block; block = block->next) {
        if (block->length == 0) continue;
        if (!output.put_le32(block->length)) return DEMO_WRITE_FAILED;
        for (uint32_t angle : block->angles)
            if (!output.put_le32(angle)) return DEMO_WRITE_FAILED;
        if (!block->messages) return fail(DEMO_CORRUPT);
        uint64_t sum = 0;
        for (const demo_message* message = block->messages; message; message = message->next) {
            if (message->type < 0 || message->type > 255) return fail(DEMO_CORRUPT);
            if (!output.put_message(static_cast<uint8_t>(message->type), message->data, message->size))
                return DEMO_WRITE_FAILED;
            sum += 1 + uint64_t{message->size};
            if (sum > block->length) return fail(DEMO_CORRUPT);
        }
        if (sum != block->length) return fail(DEMO_CORRUPT);
    }
    return output.flush() ? DEMO_OK : DEMO_WRITE_FAILED;
}

// A demo file written over what stands at its name, for a name that holds
// something other than a regular file (a device, a FIFO, a link), whose
// place a new file cannot take without replacing the thing itself.
int write_in_place(const char* path, const demo& source) {
    FILE* file = std::fopen(path, "wb");
    if (!file) return DEMO_CANNOT_OPEN;
    int status = write_blocks(file, source);
    // Buffered bytes reach the file only here; a failure is no success.
    if (std::fclose(file) != 0 && status == DEMO_OK) status = DEMO_WRITE_FAILED;
    return status;
}

// A demo file by name appears whole or not at all: it is written beside its
// name and takes the name once it is on the disk. Without `replace`,
// anything at the name (a file, a folder, a link, dangling or not, a FIFO, a
// socket, a device) gives DEMO_EXISTS, without being opened, followed or
// changed, whether it was there at the start or came while writing. With
// it, a regular file at the name is replaced in one step, so that a failure
// leaves it as it was.
int write_by_name(const char* path, bool replace, const demo& source) {
    using platform::name_holds;
    using platform::pending_file;
    const name_holds occupant = platform::what_is_at(path);
    if (!replace && occupant != name_holds::nothing) return DEMO_EXISTS;
    if (occupant == name_holds::something_else) return write_in_place(path, source);
    pending_file file;
    if (file.create(path) != pending_file::result::done) return DEMO_CANNOT_OPEN;
    int status = write_blocks(file.stream(), source);
    if (status == DEMO_OK && !file.close_to_disk()) status = DEMO_WRITE_FAILED;
    if (status == DEMO_OK) {
        const pending_file::result published = file.publish(replace);
        if (published == pending_file::result::exists) status = DEMO_EXISTS;
        if (published == pending_file::result::failed) status = DEMO_WRITE_FAILED;
    }
    // Unless published, the file goes with `file`.
    return status;
}

}  // namespace

int demo_read(const demo_option* options, demo** result) {
    std::unique_ptr<demo_reader> reader = make_reader();
    if (!reader) return DEMO_NO_MEMORY;
    if (!options || !result) return DEMO_BAD_PARAMETERS;

    file_owner opened;
    for (const demo_option* option = options; option->tag != DEMO_OPTIONS_END; ++option) {
        switch (option->tag) {
        case DEMO_READ_PATH: {
            if (reader->file || !option->value) return DEMO_BAD_PARAMETERS;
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
        default:
            return DEMO_BAD_PARAMETERS;
        }
    }
    if (!reader->file) return DEMO_CANNOT_OPEN;

    demo_owner loaded(new (std::nothrow) demo{});
    if (!loaded) return DEMO_NO_MEMORY;
    if (const int status = read_cdtrack(*reader, &loaded->cdtrack); status != DEMO_OK) return status;

    demo_block* last = nullptr;
    int progress_counter = 0;
    for (;;) {
        const more_blocks more = more_data(*reader);
        if (more == more_blocks::no) break;
        if (more == more_blocks::read_failed) return DEMO_UNEXPECTED_END;
        demo_block* block = nullptr;
        if (const int status = read_block(*reader, &block); status != DEMO_OK) return status;
        if (reader->receiver) {
            reader->receiver->take(block, reader->protocol, reader->receiver->context);
        } else {
            block->prev = last;
            (last ? last->next : loaded->blocks) = block;
            last = block;
        }
        if (reader->progress) {
            if (progress_counter > PROGRESS_INTERVAL) {
                reader->progress(static_cast<int32_t>(consumed_offset(*reader)));
                progress_counter = 0;
            } else {
                ++progress_counter;
            }
        }
    }
    loaded->protocol = reader->protocol;
    *result = loaded.release();
    return DEMO_OK;
}

int demo_write(const demo_option* options, const demo* source) {
    if (!options || options->tag == DEMO_OPTIONS_END) return DEMO_BAD_PARAMETERS;
    const char* path = nullptr;
    FILE* stream = nullptr;
    bool overwrite = false;
    for (const demo_option* option = options; option->tag != DEMO_OPTIONS_END; ++option) {
        switch (option->tag) {
        case DEMO_WRITE_PATH:
        case DEMO_WRITE_FILE:
            if (path || stream) return DEMO_BAD_PARAMETERS;
            if (option->tag == DEMO_WRITE_PATH)
                path = static_cast<const char*>(option->value);
            else
                stream = static_cast<FILE*>(const_cast<void*>(option->value));
            break;
        case DEMO_WRITE_OVERWRITE:
            overwrite = true;
            break;
        default:
            return DEMO_BAD_PARAMETERS;
        }
    }
    if ((!path && !stream) || !source) return DEMO_BAD_PARAMETERS;

    if (path) return write_by_name(path, overwrite, *source);
    int status = write_blocks(stream, *source);
    if (std::fflush(stream) != 0 && status == DEMO_OK) status = DEMO_WRITE_FAILED;
    return status;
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
