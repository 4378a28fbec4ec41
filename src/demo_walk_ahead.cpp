// The walk ahead's threads and batches: how batches are cut, claimed,
// walked and handed over, and withdrawn before the window moves.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "demo_walk_ahead.h"

namespace demo_impl {

walk_ahead::~walk_ahead() {
    settle();
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    for (unsigned i = 0; i < helper_count_; ++i) helpers_[i].join();
}

int walk_ahead::start(uint32_t helpers) {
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

void walk_ahead::next(demo_reader& reader, demo_block_view& view, bool& taken, bool& in_window) {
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

void walk_ahead::settle() {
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

bool walk_ahead::stands(const demo_reader& reader) const {
    if (delivered_ == planned_) return false;
    const batch& now = slots_[delivered_ % SLOTS];
    return reader.window_offset == now.window_offset && reader.grammar == now.grammar &&
           reader.cursor == reader.window.get() + (now.next == 0 ? now.first : now.blocks[now.next].offset);
}

void walk_ahead::plan(const demo_reader& reader) {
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

bool walk_ahead::claim(uint64_t& number) {
    uint64_t counts = counts_.load();
    for (;;) {
        if ((counts >> 32) == (counts & LOW)) return false;
        if (counts_.compare_exchange_weak(counts, (counts & ~LOW) | ((counts + 1) & LOW))) {
            number = counts & LOW;
            return true;
        }
    }
}

void walk_ahead::walk(uint32_t number) {
    batch& slot = slots_[number % SLOTS];
    const uint8_t* at = slot.window + slot.first;
    for (size_t i = 0; i < slot.count; ++i) {
        walked_block& block = slot.blocks[i];
        block.offset = static_cast<uint32_t>(at - slot.window);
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
        }
        at += BLOCK_HEADER_SIZE + block.length;
    }
    slot.walked.store(uint64_t{number} + 1);
}

void walk_ahead::await(uint64_t number) {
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

void walk_ahead::help() {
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

}  // namespace demo_impl
