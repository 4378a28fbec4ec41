// The walk ahead: helper threads that cut the window's whole blocks into
// batches and walk them under the grammar in force, for the reader to take.
//
// For the reader alone (demo_reader.cpp), whole and with internal linkage:
// its steps are taken for every block, and inlined into the reading loop
// they cost least (out of line, a 400 MiB recording read a tenth slower).
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "demo_internal.h"

namespace demo_impl {
namespace {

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
    // meanwhile. `walked` when walked_at_cursor has just said so.
    void next(demo_reader& reader, demo_block_view& view, bool& taken, bool& in_window, bool walked) {
        taken = false;
        in_window = false;
        if (helper_count_ == 0) return;
        if (!walked && !stands(reader)) {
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

}  // namespace

}  // namespace demo_impl
