// The library's memory: the pools that records come from and the arena of
// payloads, on chunks taken from the system.
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "demo_internal.h"
#include "demo_testing.h"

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

#ifdef VORLAN_TEST_HOOKS
void demo_inject_faults(demo_fault_callback should_fail, void* context) {
    fault_callback = should_fail;
    fault_context = context;
    update_careful_allocation();
}

long long demo_count_allocations() {
    return live_allocations + message_pool.pending() + block_pool.pending() + payloads.pending();
}
#endif

namespace {

void release_messages(demo_message* message, release_batch& batch) {
    while (message) {
        demo_message* next = message->next;
        batch.payload(message->data);
        batch.message(message);
        message = next;
    }
}

}  // namespace

namespace demo_impl {

void free_messages(demo_message* message) {
    release_batch batch;
    release_messages(message, batch);
}

void free_blocks(demo_block* block) {
    release_batch batch;
    while (block) {
        demo_block* next = block->next;
        release_messages(block->messages, batch);
        batch.block(block);
        block = next;
    }
}

}  // namespace demo_impl
