#include "demo.h"

#include <array>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define DEMO_PLAIN_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DEMO_PLAIN_HEAP 1
#endif
#endif

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#endif

#if !defined(DEMO_PLAIN_HEAP)
#if defined(_WIN32)
#include <malloc.h>
#else
#include <sys/mman.h>
#endif
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define DEMO_TELL_VALGRIND 1
#endif
#endif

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

#if defined(DEMO_PLAIN_HEAP)

void* take_memory(std::size_t size) {
    if (allocation_refused()) return nullptr;
    void* memory = std::malloc(size);
    if (memory) ++live_allocations;
    return memory;
}

void give_back(void* memory) {
    if (!memory) return;
    --live_allocations;
    std::free(memory);
}

void* take_record(std::size_t size) { return take_memory(size); }
void give_back_record(void* record, std::size_t) { give_back(record); }
uint8_t* take_payload(std::size_t size) { return static_cast<uint8_t*>(take_memory(size)); }
void give_back_payload(uint8_t* payload) { give_back(payload); }

// Gives back the records and payloads of whole lists, each on its own here.
class release_batch {
public:
    void message(demo_message* record) { delete record; }
    void block(demo_block* record) { delete record; }
    void payload(uint8_t* payload) { demo_release(payload); }
};

#else

// Set while faults are injected or valgrind watches: every allocation then
// takes the slow way, which asks the fault hook and tells valgrind.
bool careful_allocation = false;

constexpr std::size_t CHUNK_SIZE = std::size_t{8} << 20;
constexpr std::size_t CHUNK_ALIGNMENT = CHUNK_SIZE;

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

void tell_allocated([[maybe_unused]] void* memory, [[maybe_unused]] std::size_t size) {
#if defined(DEMO_TELL_VALGRIND)
    if (on_valgrind()) VALGRIND_MALLOCLIKE_BLOCK(memory, size, 0, 0);
#endif
}

void tell_released([[maybe_unused]] void* memory) {
#if defined(DEMO_TELL_VALGRIND)
    if (on_valgrind()) VALGRIND_FREELIKE_BLOCK(memory, 0);
#endif
}

// Asked by the slow way of every allocation; the first one finds out.
void notice_valgrind() {
#if defined(DEMO_TELL_VALGRIND)
    static bool asked = false;
    if (asked) return;
    asked = true;
    running_on_valgrind = RUNNING_ON_VALGRIND != 0;
    update_careful_allocation();
#endif
}

// Chunks of the system's memory, aligned to CHUNK_ALIGNMENT. On Linux they
// are advised for transparent huge pages: a recording's model is hundreds of
// megabytes, written once.
[[gnu::noinline]] chunk_header* map_chunk(std::size_t size) {
    size = (size + CHUNK_ALIGNMENT - 1) / CHUNK_ALIGNMENT * CHUNK_ALIGNMENT;
#if defined(_WIN32)
    void* memory = _aligned_malloc(size, CHUNK_ALIGNMENT);
    if (!memory) return nullptr;
#else
    // Twice the alignment is mapped, and what lies outside the aligned
    // stretch is given back at once.
    const std::size_t reserved = size + CHUNK_ALIGNMENT;
    void* mapping = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(mapping);
    const std::uintptr_t aligned = (start + CHUNK_ALIGNMENT - 1) & ~(CHUNK_ALIGNMENT - 1);
    if (aligned > start) munmap(mapping, aligned - start);
    if (const std::size_t tail = start + reserved - (aligned + size); tail > 0)
        munmap(reinterpret_cast<void*>(aligned + size), tail);
    void* memory = reinterpret_cast<void*>(aligned);
#if defined(MADV_HUGEPAGE)
    madvise(memory, size, MADV_HUGEPAGE);
#endif
#endif
    auto* chunk = new (memory) chunk_header{};
    chunk->mapped = size;
    chunk->start = static_cast<uint8_t*>(memory) + CHUNK_HEADER_SIZE;
    chunk->end = static_cast<uint8_t*>(memory) + size;
#if defined(DEMO_TELL_VALGRIND)
    if (on_valgrind()) VALGRIND_MAKE_MEM_NOACCESS(chunk->start, chunk->end - chunk->start);
#endif
    return chunk;
}

void unmap_chunk(chunk_header* chunk) {
#if defined(_WIN32)
    _aligned_free(chunk);
#else
    munmap(chunk, chunk->mapped);
#endif
}

// Chunks that emptied, kept for the next ones needed instead of going back
// at once: a program that releases one demo and reads the next (the tool
// releases each level before it reads the one after the next) then takes
// no new memory from the system, and the pages it reuses need no clearing.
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
#if defined(DEMO_TELL_VALGRIND)
    if (on_valgrind()) VALGRIND_MAKE_MEM_NOACCESS(start, end - start);
#endif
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
#if defined(DEMO_TELL_VALGRIND)
        if (on_valgrind()) VALGRIND_MAKE_MEM_NOACCESS(bump_, filling_->end - bump_);
#endif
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
#if defined(DEMO_TELL_VALGRIND)
            if (on_valgrind()) VALGRIND_MAKE_MEM_DEFINED(slot, sizeof(void*));
#endif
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
            if (chunk->partial) unlink_partial(chunk);
            if (chunk == filling_) {
                // Kept for the next records, as if new.
                chunk->free_slots = nullptr;
                refill_from_start();
            } else {
                retire_chunk(chunk);
            }
            refresh_limit(!careful_allocation);
            return;
        }
#if defined(DEMO_TELL_VALGRIND)
        if (on_valgrind()) VALGRIND_MAKE_MEM_UNDEFINED(slot, sizeof(void*));
#endif
        *static_cast<void**>(slot) = chunk->free_slots;
#if defined(DEMO_TELL_VALGRIND)
        if (on_valgrind()) VALGRIND_MAKE_MEM_NOACCESS(slot, SLOT_SIZE);
#endif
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
            if (chunk->partial) unlink_partial(chunk);
            if (chunk == filling_) {
                chunk->free_slots = nullptr;
                refill_from_start();
            } else {
                retire_chunk(chunk);
            }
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

void* take_record(std::size_t size) {
    return size == sizeof(demo_message) ? message_pool.take() : block_pool.take();
}
void give_back_record(void* record, std::size_t size) {
    if (size == sizeof(demo_message))
        message_pool.give_back(record);
    else
        block_pool.give_back(record);
}
uint8_t* take_payload(std::size_t size) { return payloads.take(size); }
void give_back_payload(uint8_t* payload) { payloads.give_back(payload); }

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
    release_batch() : one_by_one_(careful_allocation) {}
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

#endif  // DEMO_PLAIN_HEAP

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

uint8_t* demo_allocate(std::size_t size) { return size == 0 ? nullptr : take_payload(size); }

void demo_release(uint8_t* payload) {
    if (payload) give_back_payload(payload);
}

void demo_inject_faults(demo_fault_callback should_fail, void* context) {
    fault_callback = should_fail;
    fault_context = context;
#if !defined(DEMO_PLAIN_HEAP)
    update_careful_allocation();
#endif
}

long long demo_count_allocations() {
#if defined(DEMO_PLAIN_HEAP)
    return live_allocations;
#else
    return live_allocations + message_pool.pending() + block_pool.pending() + payloads.pending();
#endif
}

namespace {

constexpr uint32_t MAX_BLOCK_LENGTH = 65536;
constexpr size_t BLOCK_HEADER_SIZE = 16;
constexpr size_t SCRATCH_SIZE = 65536;
constexpr size_t STRING_BUFFER_SIZE = 2048;
constexpr size_t MAX_TEXT_CHARACTERS = STRING_BUFFER_SIZE - 1;
constexpr size_t SERVER_INFO_FIXED_BYTES = 6;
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
struct demo_reader {
    FILE* file = nullptr;
    int32_t protocol = 0;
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

// The stream calls that skip the stream's lock (a stream is read or written
// from one thread), by each system's names. MinGW's default C runtime has no
// unlocked runs; those requests are few and large, so one lock each is no cost.
#ifdef _WIN32
inline int stream_getc(FILE* file) { return _getc_nolock(file); }
#if __MSVCRT_VERSION__ >= 0x800
inline size_t stream_read(void* bytes, size_t count, FILE* file) { return _fread_nolock(bytes, 1, count, file); }
inline size_t stream_write(const void* bytes, size_t count, FILE* file) { return _fwrite_nolock(bytes, 1, count, file); }
#else
inline size_t stream_read(void* bytes, size_t count, FILE* file) { return std::fread(bytes, 1, count, file); }
inline size_t stream_write(const void* bytes, size_t count, FILE* file) { return std::fwrite(bytes, 1, count, file); }
#endif
#else
inline int stream_getc(FILE* file) { return getc_unlocked(file); }
inline size_t stream_read(void* bytes, size_t count, FILE* file) { return fread_unlocked(bytes, 1, count, file); }
inline size_t stream_write(const void* bytes, size_t count, FILE* file) { return fwrite_unlocked(bytes, 1, count, file); }
#endif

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

struct code_rule {
    payload_rule rule = payload_rule::rejected;
    uint8_t fixed_size = 0;
};

constexpr std::array<code_rule, 256> make_rules(bool protocol_666) {
    std::array<code_rule, 256> rules{};
    constexpr int8_t fixed_sizes[35] = {0, 0,  0, 5, 4,  2,  -1, 4, -1, -1, 3,  -1,
                                        -1, -1, 3, -1, 2, 2, 11, 8, 13, 0,  15, -1,
                                        1, 1,  -1, 0, 0, 9,  0,  -1, 2, 0,  -1};
    for (int code = 0; code < 35; ++code)
        if (fixed_sizes[code] >= 0)
            rules[code] = {payload_rule::fixed, static_cast<uint8_t>(fixed_sizes[code])};
    for (int code : {MSG_PRINT, MSG_COMMAND, MSG_SCREEN_TEXT, MSG_TEXT_31, MSG_TEXT_34})
        rules[code] = {payload_rule::text};
    rules[MSG_FLAGGED_6] = {payload_rule::flag_byte};
    rules[MSG_SERVER_INFO] = {payload_rule::server_info};
    rules[MSG_BYTE_TEXT_12] = {payload_rule::lead_byte_text};
    rules[MSG_BYTE_TEXT_13] = {payload_rule::lead_byte_text};
    rules[MSG_FLAG_WORD] = {payload_rule::flag_word};
    rules[MSG_SUBTYPED] = {payload_rule::subtyped};
    if (protocol_666) {
        rules[MSG_TEXT_37] = {payload_rule::text};
        rules[MSG_CODE_40] = {payload_rule::fixed, 0};
        rules[MSG_CODE_41] = {payload_rule::fixed, 6};
        rules[MSG_FLAGGED_42] = {payload_rule::flag_byte};
        rules[MSG_FLAGGED_43] = {payload_rule::flag_byte};
        rules[MSG_CODE_44] = {payload_rule::fixed, 10};
    }
    for (int code = MSG_FLAG_CODED; code < 256; ++code) rules[code] = {payload_rule::flag_coded};
    return rules;
}

constexpr auto RULES_15 = make_rules(false);
constexpr auto RULES_666 = make_rules(true);

constexpr uint32_t FLAG_WORD_MASK_15 = 0x70FF;
constexpr uint32_t FLAG_WORD_MASK_666 = 0x37F70FF;
constexpr uint32_t FLAG_CODED_MASK_15 = 0x7F50;
constexpr uint32_t FLAG_CODED_MASK_666 = 0xF7F50;
constexpr uint32_t FLAG_CODED_WORD_BITS = 0x0E;  // each of these stands for two bytes
constexpr uint32_t SUBTYPES_OF_7_BYTES = 0x0D9F;
constexpr uint32_t SUBTYPES_OF_15_BYTES = 0x2260;
constexpr uint32_t SUBTYPES_OF_9_BYTES = 0x1000;

// Set bits per byte value: flag sizes are summed per message, and a table
// beats the portable popcount where the processor's instruction is not
// assumed.
constexpr std::array<uint8_t, 256> BYTE_BIT_COUNTS = [] {
    std::array<uint8_t, 256> counts{};
    for (unsigned value = 0; value < 256; ++value) counts[value] = static_cast<uint8_t>(std::popcount(value));
    return counts;
}();

constexpr uint8_t mask_byte(uint32_t mask, int byte) { return static_cast<uint8_t>(mask >> (8 * byte)); }

int bit_count(uint32_t bits) {
    return BYTE_BIT_COUNTS[bits & 0xFF] + BYTE_BIT_COUNTS[(bits >> 8) & 0xFF] +
           BYTE_BIT_COUNTS[(bits >> 16) & 0xFF] + BYTE_BIT_COUNTS[bits >> 24];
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

// Server-info payload: six fixed bytes, then two lists of zero-ended entries,
// each list ended by an empty entry. Gathered in `scratch`, whose end no
// payload may pass.
int read_server_info(demo_reader& reader, size_t& size) {
    uint8_t* scratch = reader.scratch.get();
    uint8_t* piece = reader.string_buffer.get();
    read_n_uint8_t(reader, SERVER_INFO_FIXED_BYTES, scratch);
    size = SERVER_INFO_FIXED_BYTES;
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

// The flag-coded size that the code's own seven flag bits give, the second
// flag byte that bit 0 announces included. The flag masks of both protocols
// agree in their low byte.
constexpr std::array<uint8_t, 128> FLAG_CODED_BASE_SIZES = [] {
    static_assert(mask_byte(FLAG_CODED_MASK_15, 0) == mask_byte(FLAG_CODED_MASK_666, 0));
    std::array<uint8_t, 128> sizes{};
    for (unsigned low = 0; low < 128; ++low)
        sizes[low] = static_cast<uint8_t>(1 + (low & 0x01u) + std::popcount(low & mask_byte(FLAG_CODED_MASK_15, 0)) +
                                          2 * std::popcount(low & FLAG_CODED_WORD_BITS));
    return sizes;
}();

// The size of a flag-coded message (codes 128 to 255), whose further flag
// bytes `next_byte` gives as they are needed; they land in `lead`.
template <class NextByte>
size_t flag_coded_size(uint8_t code, bool protocol_666, NextByte&& next_byte, uint8_t (&lead)[4],
                       size_t& lead_count) {
    const uint32_t mask = protocol_666 ? FLAG_CODED_MASK_666 : FLAG_CODED_MASK_15;
    const uint8_t low = code & 0x7Fu;
    size_t size = FLAG_CODED_BASE_SIZES[low];
    if (low & 0x01u) {
        const uint8_t b1 = lead[lead_count++] = next_byte();
        size += BYTE_BIT_COUNTS[b1 & mask_byte(mask, 1)];
        if (protocol_666 && (b1 & 0x80u)) {
            const uint8_t b2 = lead[lead_count++] = next_byte();
            size += 1 + BYTE_BIT_COUNTS[b2 & mask_byte(mask, 2)];
            if (b2 & 0x80u) {
                const uint8_t b3 = lead[lead_count++] = next_byte();
                size += 1 + BYTE_BIT_COUNTS[b3 & mask_byte(mask, 3)];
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
int size_from_lead(code_rule rule, uint8_t code, bool protocol_666, NextByte&& next_byte, uint8_t (&lead)[4],
                   size_t& lead_count, size_t& size) {
    switch (rule.rule) {
    case payload_rule::fixed:
        size = rule.fixed_size;
        return DEMO_OK;
    case payload_rule::flag_byte: {
        const uint8_t flags = next_byte();
        lead[lead_count++] = flags;
        if (code == MSG_FLAGGED_6) {
            size = 10 + bit_count(flags & 0x03u) + (protocol_666 ? bit_count(flags & 0x18u) : 0);
        } else {
            size = (code == MSG_FLAGGED_42 ? 16 : 14) + bit_count(flags & 0x07u);
        }
        return DEMO_OK;
    }
    case payload_rule::subtyped: {
        const uint8_t subtype = next_byte();
        lead[lead_count++] = subtype;
        if (subtype > 13) return DEMO_CORRUPT;
        const uint32_t bit = 1u << subtype;
        size = (bit & SUBTYPES_OF_7_BYTES) ? 7 : (bit & SUBTYPES_OF_15_BYTES) ? 15 : 9;
        static_assert((SUBTYPES_OF_7_BYTES | SUBTYPES_OF_15_BYTES | SUBTYPES_OF_9_BYTES) == 0x3FFF);
        return DEMO_OK;
    }
    // The flag words are summed a flag byte at a time, each through its own
    // byte of the rule's mask, as each byte arrives.
    case payload_rule::flag_word: {
        const uint32_t mask = protocol_666 ? FLAG_WORD_MASK_666 : FLAG_WORD_MASK_15;
        const uint8_t b0 = lead[lead_count++] = next_byte();
        const uint8_t b1 = lead[lead_count++] = next_byte();
        size = 14 + BYTE_BIT_COUNTS[b0 & mask_byte(mask, 0)] + BYTE_BIT_COUNTS[b1 & mask_byte(mask, 1)];
        if (protocol_666 && (b1 & 0x80u)) {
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
        size = flag_coded_size(code, protocol_666, next_byte, lead, lead_count);
        return DEMO_OK;
    default:
        return DEMO_CORRUPT;
    }
}

// The largest message that size_from_lead sizes: a flag word of 36 bytes
// after its code.
constexpr size_t LARGEST_LEAD_SIZED_MESSAGE = 1 + 36;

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
    const bool protocol_666 = reader.protocol == DEMO_PROTOCOL_666;
    const code_rule rule = (protocol_666 ? RULES_666 : RULES_15)[code];

    // Most messages of a recording are flag-coded entity updates.
    if (code >= MSG_FLAG_CODED && static_cast<size_t>(end - start) >= LARGEST_LEAD_SIZED_MESSAGE) {
        demo_message* message = new (std::nothrow) demo_message{};
        if (!message) return DEMO_NO_MEMORY;
        const uint8_t* lead_byte = start + 1;
        uint8_t lead[4];
        size_t lead_count = 0;
        const size_t size = flag_coded_size(code, protocol_666, [&lead_byte] { return *lead_byte++; }, lead, lead_count);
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
        sized = size_from_lead(rule, code, protocol_666, [&lead_byte] { return *lead_byte++; }, lead, lead_count, size);
    } else {
        bool past_window = false;
        const auto next_byte = [&]() -> uint8_t {
            if (lead_byte == end) {
                past_window = true;
                return 0;
            }
            return *lead_byte++;
        };
        sized = size_from_lead(rule, code, protocol_666, next_byte, lead, lead_count, size);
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
        const bool protocol_666 = reader.protocol == DEMO_PROTOCOL_666;
        const code_rule rule = (protocol_666 ? RULES_666 : RULES_15)[code];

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
                    rule, code, protocol_666, [&reader] { return read_uint8_t(reader); }, lead, lead_count, size);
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

            if (reader.protocol == 0 &&
                (message->type == MSG_VERSION || message->type == MSG_SERVER_INFO)) {
                const auto protocol = static_cast<int32_t>(load_le32(message->data));
                if (protocol != DEMO_PROTOCOL_15 && protocol != DEMO_PROTOCOL_666)
                    return DEMO_UNKNOWN_PROTOCOL;
                reader.protocol = protocol;
            }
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

// Opens a demo file for binary writing. Unless it may replace one, it is
// created exclusively: the create itself is the existence test, so anything
// at the name (a file, a folder, a link, dangling or not, a FIFO, a socket, a
// device) gives DEMO_EXISTS at once, without being opened, followed or
// changed. Null with the status when there is no file to write.
#ifdef _WIN32
// The C runtime's fopen ignores the "x" of "wbx", so there the create goes
// through _open with _O_EXCL. On failure `error` is EEXIST when something is
// at the name (a directory or a file that refuses writing included).
FILE* open_exclusive_binary(const char* path, int& error) {
    const int descriptor = _open(path, _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (descriptor < 0) {
        error = errno;
        if (error != EEXIST && _access(path, 0) == 0) error = EEXIST;
        return nullptr;
    }
    FILE* file = _fdopen(descriptor, "wb");
    if (!file) {
        error = errno;
        // The file was made by this call a moment ago and is empty.
        _close(descriptor);
        _unlink(path);
    }
    return file;
}
#else
FILE* open_exclusive_binary(const char* path, int& error) {
    errno = 0;
    FILE* file = std::fopen(path, "wbx");
    if (!file) error = errno;
    return file;
}
#endif

FILE* open_output_file(const char* path, bool replace, int* status) {
    if (replace) {
        FILE* file = std::fopen(path, "wb");
        if (!file) *status = DEMO_CANNOT_OPEN;
        return file;
    }
    int error = 0;
    FILE* file = open_exclusive_binary(path, error);
    if (!file) *status = error == EEXIST ? DEMO_EXISTS : DEMO_CANNOT_OPEN;
    return file;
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
            reader->receiver->take(block, reader->receiver->context);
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

    if (path) {
        int status = DEMO_OK;
        stream = open_output_file(path, overwrite, &status);
        if (!stream) return status;
        status = write_blocks(stream, *source);
        // Buffered bytes reach the file only here; a failure is no success.
        if (std::fclose(stream) != 0 && status == DEMO_OK) status = DEMO_WRITE_FAILED;
        return status;
    }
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
