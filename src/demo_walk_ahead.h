// The walk ahead: helper threads that cut the window's whole blocks into
// batches and walk them under the grammar in force, for the reader to take.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "demo_internal.h"

namespace demo_impl {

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
    ~walk_ahead();

    // Up to `helpers` threads, as many as the system gives (with none the
    // reader reads every block itself). DEMO_OK or DEMO_NO_MEMORY.
    int start(uint32_t helpers);

    // The block at the cursor as a view, when it was walked ahead and is
    // plain (`taken` then true, the cursor past it); else the reader reads
    // it: `in_window` when it was walked ahead (it lies whole in the window,
    // and the helpers go on walking what follows), else with nothing walked
    // meanwhile.
    void next(demo_reader& reader, demo_block_view& view, bool& taken, bool& in_window);

    // Whether the block at the cursor is the next one walked ahead, on the
    // window and under the grammar that stand: it lies whole in the window.
    bool walked_at_cursor(const demo_reader& reader) const { return helper_count_ != 0 && stands(reader); }

    // Withdraws the batches not yet claimed and waits for the claimed ones:
    // nothing is walked after it until the next plan.
    void settle();

private:
    struct walked_block {
        uint32_t offset;  // of the header, in the window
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

        // A block's starts are kept from its header's offset in the batch on.
        uint32_t* starts_of(const walked_block& block) const { return starts.get() + (block.offset - first); }
    };

    // The batches planned and claimed, the low 32 bits of their counts, in
    // one word so that a claim and a withdrawal never cross.
    static constexpr uint64_t LOW = 0xFFFFFFFFu;
    static uint64_t pack(uint64_t planned, uint64_t claimed) { return (planned & LOW) << 32 | (claimed & LOW); }
    // The count of batches claimed, which trails planned_ by at most SLOTS.
    uint64_t claimed_of(uint64_t counts) const { return planned_ - ((planned_ - counts) & LOW); }

    // Whether the block at the cursor is the next one walked ahead, on the
    // window and under the grammar that stand.
    bool stands(const demo_reader& reader) const;

    // Cuts batches from the window past the last one planned, as long as
    // slots are free.
    void plan(const demo_reader& reader);

    // Claims the next batch planned: its number, or false when none waits.
    bool claim(uint64_t& number);

    // Walks a batch, each block's place and length as the reader found
    // them when it cut the batch: only the walking thread writes its blocks.
    void walk(uint32_t number);

    // Waits until batch `number` is walked, walking the batches that no
    // helper has claimed yet here; with none left to claim it sleeps until
    // the helper walking it is done.
    void await(uint64_t number);

    // A helper sleeps while no batch waits to be walked. It only reads: the
    // signals that end the process go to the caller's threads.
    void help();

    // A batch's bytes: the first, walked while the reader waits, costs
    // little; handing one over costs far less than walking it.
    static constexpr size_t BATCH_BYTES = size_t{64} << 10;
    // A block's starts are kept from its offset in the batch on, and there
    // are no more of them than its bytes.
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

}  // namespace demo_impl
