// Reading a demo: its cd-track line, then block after block, into a demo or
// to a caller's receiver; and releasing what was read.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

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

// Blocks walked ahead by helper threads (DEMO_READ_HELPERS). The whole
// blocks that the window holds from the cursor on, as far as the reader
// reads without moving the window, are cut into batches of a few hundred;
// each batch is walked, under the grammar in force, by whichever thread
// claims it first: a helper, or the reader when it reaches a batch nobody
// has claimed. The reader takes each plain block's walk as its view, in file
// order, and reads every other block itself. A walk counts only while the
// window and the grammar it was made under stand; before anything may move
// the window or change the grammar (a refill, a block the reader reads
// itself) the batches not yet claimed are withdrawn and the claimed ones
// waited for.
class walk_ahead {
public:
    static constexpr unsigned MAX_HELPERS = 16;

    walk_ahead() = default;
    walk_ahead(const walk_ahead&) = delete;
    walk_ahead& operator=(const walk_ahead&) = delete;
    ~walk_ahead() {
        settle();
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        work_.notify_all();
        for (unsigned i = 0; i < helper_count_; ++i) helpers_[i].join();
    }

    // Up to `helpers` threads, as many as the system gives (with none the
    // reader reads every block itself). DEMO_OK or DEMO_NO_MEMORY.
    int start(uint32_t helpers) {
        helpers = std::min<uint32_t>(helpers, MAX_HELPERS);
        if (helpers == 0) return DEMO_OK;
        for (batch& slot : slots_) {
            slot.blocks.reset(new (std::nothrow) walked_block[BATCH_BYTES / BLOCK_HEADER_SIZE + 1]);
            slot.starts.reset(new (std::nothrow) uint32_t[STARTS_PER_BATCH]);
            if (!slot.blocks || !slot.starts) return DEMO_NO_MEMORY;
        }
        helpers_.reset(new (std::nothrow) std::thread[helpers]);
        if (!helpers_) return DEMO_NO_MEMORY;
        for (; helper_count_ < helpers; ++helper_count_) {
            try {
                helpers_[helper_count_] = std::thread([this] { help(); });
            } catch (const std::bad_alloc&) {
                return DEMO_NO_MEMORY;
            } catch (const std::system_error&) {
                break;
            }
        }
        return DEMO_OK;
    }

    // The block at the cursor as a view, when it was walked ahead and is
    // plain (`taken` then true, the cursor past it); else the reader reads
    // it: `in_window` when it was walked ahead (it lies whole in the window,
    // and the helpers go on walking what follows), else with nothing walked
    // meanwhile.
    void next(demo_reader& reader, demo_block_view& view, bool& taken, bool& in_window) {
        taken = false;
        in_window = false;
        if (helper_count_ == 0) return;
        if (!stands(reader)) {
            settle();
            planned_to_ = reader.cursor;
            plan(reader);
            if (!stands(reader)) return;
        }
        batch& now = slots_[delivered_ % SLOTS];
        if (now.next == 0) {
            await(delivered_);
            plan(reader);
        }
        const walked_block& block = now.blocks[now.next];
        // A helper's walk is in its own cache: the starts that a receiver
        // most often reads, the first and the last, are asked for a few
        // blocks ahead.
        if (now.next + PREFETCH_AHEAD < now.count) {
            const walked_block& ahead = now.blocks[now.next + PREFETCH_AHEAD];
            const uint32_t* const starts = now.starts_of(ahead);
            __builtin_prefetch(starts);
            if (ahead.count != 0) __builtin_prefetch(starts + ahead.count - 1);
        }
        if (++now.next == now.count) ++delivered_;
        if (!block.plain) {
            in_window = true;
            return;
        }
        const uint8_t* const bytes = reader.cursor;
        view.length = block.length;
        for (size_t i = 0; i < 3; ++i) view.angles[i] = load_le32(bytes + 4 + 4 * i);
        view.bytes = bytes;
        view.starts = now.starts_of(block);
        view.count = block.count;
        view.texts = block.texts;
        view.kind = block.kind;
        reader.block_length = block.length;
        reader.cursor = bytes + BLOCK_HEADER_SIZE + block.length;
        taken = true;
    }

    // Whether the block at the cursor is the next one walked ahead, on the
    // window and under the grammar that stand: it lies whole in the window.
    bool walked_at_cursor(const demo_reader& reader) const { return helper_count_ != 0 && stands(reader); }

    // Withdraws the batches not yet claimed and waits for the claimed ones:
    // nothing is walked after it until the next plan.
    void settle() {
        if (planned_ == delivered_) {
            planned_to_ = nullptr;
            return;
        }
        uint64_t counts = counts_.load();
        while (!counts_.compare_exchange_weak(counts, pack(claimed_of(counts), claimed_of(counts)))) {
        }
        const uint64_t claimed = claimed_of(counts);
        for (uint64_t number = delivered_; number < claimed; ++number) await(number);
        delivered_ = planned_ = claimed;
        slots_[delivered_ % SLOTS].next = 0;
        planned_to_ = nullptr;
    }

private:
    struct walked_block {
        uint32_t offset;  // of the header, in the window
        uint32_t starts_at;  // where its starts begin in the batch's
        uint32_t length;
        uint32_t count;
        uint32_t texts;
        uint32_t kind;
        bool plain;
    };
    struct batch {
        std::unique_ptr<walked_block[]> blocks;
        std::unique_ptr<uint32_t[]> starts;
        uint32_t first = 0;  // the offset of its first block's header in the window
        size_t count = 0;
        size_t next = 0;  // the reader's: the next block to hand over
        // What the blocks were walked on and under.
        const uint8_t* window = nullptr;
        const uint8_t* end = nullptr;
        int64_t window_offset = -1;
        const message_grammar* grammar = nullptr;
        std::atomic<uint64_t> walked{0};  // the batch's number + 1 once walked

        // The blocks' starts follow each other: only the words written are
        // touched, which keeps the memory that the system must first clear
        // to a few pages.
        uint32_t* starts_of(const walked_block& block) const { return starts.get() + block.starts_at; }
    };

    // The batches planned and claimed, the low 32 bits of their counts, in
    // one word so that a claim and a withdrawal never cross.
    static constexpr uint64_t LOW = 0xFFFFFFFFu;
    static uint64_t pack(uint64_t planned, uint64_t claimed) { return (planned & LOW) << 32 | (claimed & LOW); }
    // The count of batches claimed, which trails planned_ by at most SLOTS.
    uint64_t claimed_of(uint64_t counts) const { return planned_ - ((planned_ - counts) & LOW); }

    // Whether the block at the cursor is the next one walked ahead, on the
    // window and under the grammar that stand.
    bool stands(const demo_reader& reader) const {
        if (delivered_ == planned_) return false;
        const batch& now = slots_[delivered_ % SLOTS];
        return reader.window_offset == now.window_offset && reader.grammar == now.grammar &&
               reader.cursor == reader.window.get() + (now.next == 0 ? now.first : now.blocks[now.next].offset);
    }

    // Cuts batches from the window past the last one planned, as long as
    // slots are free.
    void plan(const demo_reader& reader) {
        if (!planned_to_) return;
        const uint8_t* const window = reader.window.get();
        const uint8_t* const end = reader.window_end;
        while (planned_ - delivered_ < SLOTS) {
            batch& slot = slots_[planned_ % SLOTS];
            slot.window = window;
            slot.end = end;
            slot.window_offset = reader.window_offset;
            slot.grammar = reader.grammar;
            slot.count = slot.next = 0;
            slot.first = static_cast<uint32_t>(planned_to_ - window);
            size_t bytes = 0;
            const uint8_t* at = planned_to_;
            // Each block's place follows from the length before it, so the
            // bytes are asked for ahead in a run of their own.
            const uint8_t* asked = at;
            for (;;) {
                for (const uint8_t* ahead = std::min(at + PLAN_PREFETCH, end); asked < ahead; asked += 64)
                    __builtin_prefetch(asked);
                // Whole blocks only: the reader tops the window up, which
                // moves what a walk stands on, only before a block that the
                // window does not hold whole.
                const auto left = static_cast<size_t>(end - at);
                if (left < BLOCK_HEADER_SIZE) break;
                // A client record longer than a block of the dialect may be is
                // left to the reading thread, as any block the walk cannot take.
                const uint32_t length = load_le32(at) & ~CLIENT_RECORD_BIT;
                if (length > block_limit(reader) || BLOCK_HEADER_SIZE + length > left) break;
                // A batch holds one block at least, and else no more than its bytes.
                if (slot.count != 0 && bytes + BLOCK_HEADER_SIZE + length > BATCH_BYTES) break;
                ++slot.count;
                at += BLOCK_HEADER_SIZE + length;
                bytes += BLOCK_HEADER_SIZE + length;
            }
            if (slot.count == 0) {
                planned_to_ = nullptr;
                return;
            }
            planned_to_ = at;
            ++planned_;
            counts_.fetch_add(uint64_t{1} << 32);
            if (sleeping_.load() != 0) {
                const std::lock_guard<std::mutex> lock(mutex_);
                work_.notify_one();
            }
        }
    }

    // Claims the next batch planned: its number, or false when none waits.
    bool claim(uint64_t& number) {
        uint64_t counts = counts_.load();
        for (;;) {
            if ((counts >> 32) == (counts & LOW)) return false;
            if (counts_.compare_exchange_weak(counts, (counts & ~LOW) | ((counts + 1) & LOW))) {
                number = counts & LOW;
                return true;
            }
        }
    }

    // Walks a batch, each block's place and length as the reader found
    // them when it cut the batch: only the walking thread writes its blocks.
    void walk(uint32_t number) {
        batch& slot = slots_[number % SLOTS];
        const uint8_t* at = slot.window + slot.first;
        uint32_t starts_at = 0;
        for (size_t i = 0; i < slot.count; ++i) {
            walked_block& block = slot.blocks[i];
            block.offset = static_cast<uint32_t>(at - slot.window);
            block.starts_at = starts_at;
            const uint32_t word = load_le32(at);
            block.length = word & ~CLIENT_RECORD_BIT;
            block.kind = (word & CLIENT_RECORD_BIT) ? DEMO_BLOCK_CLIENT : DEMO_BLOCK_MESSAGES;
            // A client record holds no message: it is plain as it stands.
            if (block.kind == DEMO_BLOCK_CLIENT) {
                block.count = block.texts = 0;
                block.plain = true;
            } else {
                block.plain = walk_plain_block(*slot.grammar, at + BLOCK_HEADER_SIZE, block.length, slot.end,
                                               slot.starts_of(block), block.count, block.texts);
                if (block.plain) starts_at += block.count;
            }
            at += BLOCK_HEADER_SIZE + block.length;
        }
        slot.walked.store(uint64_t{number} + 1);
    }

    // Waits until batch `number` is walked, walking the batches that no
    // helper has claimed yet here; with none left to claim it sleeps until
    // the helper walking it is done.
    void await(uint64_t number) {
        batch& slot = slots_[number % SLOTS];
        const uint64_t done = (number & LOW) + 1;
        while (slot.walked.load(std::memory_order_acquire) != done) {
            if (uint64_t claimed = 0; claim(claimed)) {
                walk(static_cast<uint32_t>(claimed));
                continue;
            }
            std::unique_lock<std::mutex> lock(mutex_);
            reader_waits_.store(true);
            walked_.wait(lock, [&] { return slot.walked.load() == done; });
            reader_waits_.store(false);
        }
    }

    // A helper sleeps while no batch waits to be walked. It only reads: the
    // signals that end the process go to the caller's threads.
    void help() {
        platform::hold_ending_signals_in_this_thread();
        for (;;) {
            uint64_t number = 0;
            while (!claim(number)) {
                std::unique_lock<std::mutex> lock(mutex_);
                sleeping_.fetch_add(1);
                work_.wait(lock, [&] {
                    const uint64_t counts = counts_.load();
                    return stopping_ || (counts >> 32) != (counts & LOW);
                });
                sleeping_.fetch_sub(1);
                if (stopping_) return;
            }
            walk(static_cast<uint32_t>(number));
            // Stored after the batch's count (both sequentially consistent):
            // a reader that waits is seen here, or sees the batch walked.
            if (reader_waits_.load()) {
                const std::lock_guard<std::mutex> lock(mutex_);
                walked_.notify_one();
            }
        }
    }

    // A batch's bytes: the first, walked while the reader waits, costs
    // little; handing one over costs far less than walking it.
    static constexpr size_t BATCH_BYTES = size_t{64} << 10;
    // A block has no more starts than bytes, and a batch no more bytes than
    // these, or one block.
    static constexpr size_t STARTS_PER_BATCH = std::max(BATCH_BYTES, BLOCK_HEADER_SIZE + MAX_BLOCK_LENGTH);
    // Batches walked ahead at most: about a window's.
    static constexpr size_t SLOTS = 16;
    // How far ahead of the block it reaches the cutting of batches asks for
    // the window's bytes.
    static constexpr size_t PLAN_PREFETCH = 4096;
    // How many blocks ahead of the one handed over a block's starts are asked for.
    static constexpr size_t PREFETCH_AHEAD = 8;

    batch slots_[SLOTS];
    // The reader's own: batches counted from the start.
    uint64_t planned_ = 0;
    uint64_t delivered_ = 0;
    const uint8_t* planned_to_ = nullptr;  // where the next batch starts, null when none is to be cut
    std::unique_ptr<std::thread[]> helpers_;
    unsigned helper_count_ = 0;
    std::atomic<uint64_t> counts_{0};    // pack(planned, claimed)
    std::atomic<unsigned> sleeping_{0};  // helpers asleep or falling asleep
    std::mutex mutex_;
    std::condition_variable work_;    // the helpers wait for a batch
    std::condition_variable walked_;  // the reader waits for a batch's walk
    std::atomic<bool> reader_waits_{false};
    bool stopping_ = false;         // under the lock
};

// Reads the next block, as a view for a view receiver (walked ahead where
// it can be), else as records into `block`.
int read_next_block(demo_reader& reader, walk_ahead& ahead, demo_block_view& view, demo_block*& block) {
    if (!reader.view_receiver) return read_block(reader, &block);
    bool taken = false;
    bool in_window = false;
    if (reader.window) ahead.next(reader, view, taken, in_window);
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
        case DEMO_READ_HELPERS:
            helpers = option->value ? *static_cast<const uint32_t*>(option->value) : 0;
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
        if (const int status = read_next_block(*reader, ahead, view, block); status != DEMO_OK) {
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
