// The conversion run level by level (marathon_conversion): its reading and
// storing threads, and the store of the blocks no stage reads (recorded_blocks).
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include "platform.h"
#include "vorlan_internal.h"

namespace {

// Releases a list of blocks, with their messages and payloads.
void release_blocks(demo_block* first) {
    demo list{0, 0, first};
    demo_free_data(&list);
}

}  // namespace

marathon_conversion::marathon_conversion(const char* pak_path, marathon_demo* levels, int capacity)
    : pak_path_(pak_path), levels_(levels), capacity_(capacity) {}

marathon_conversion::~marathon_conversion() {
    finish_stored_group();
    if (storer_.joinable()) {
        {
            const std::lock_guard<std::mutex> lock(store_mutex_);
            storer_stopping_ = true;
        }
        store_posted_.notify_one();
        storer_.join();
    }
    release_group(found_);
    release_blocks(client_program_);
}

namespace {

// The stack of each of the conversion's threads.
constexpr size_t THREAD_STACK_SIZE = size_t{1} << 20;

// The threads that run beside the reading one, from the processors the
// process may use; each pays its way only so. On one processor there is
// none: another thread would only take turns with the reading one. On two,
// one helper walks the recording ahead of the reading thread (the walk is
// most of the reading). From three on a storing thread stores each level
// while the next is read, and up to two helpers walk: more hardly pay, for
// the reading and the hand-over are the rest of the reading thread.
struct conversion_threads {
    bool storer;
    uint32_t walk_helpers;
};

constexpr conversion_threads threads_for(unsigned processors) {
    if (processors <= 1) return {false, 0};
    if (processors == 2) return {false, 1};
    return {true, std::min(processors - 2, 2u)};
}

// Reads the recording named by `source`, handing each block to `receiver`,
// with `helpers` threads walking ahead; demo_read's status. The demo record
// left, whose blocks went to the receiver, comes back in `recording`.
int read_views(demo_option source, const demo_block_view_receiver& receiver, uint32_t* left_out, uint32_t helpers,
               demo*& recording) {
    const demo_option options[] = {source,
                                   {DEMO_READ_BLOCK_VIEWS, &receiver},
                                   {DEMO_READ_TO_LAST_WHOLE_BLOCK, left_out},
                                   {DEMO_READ_HELPERS, &helpers},
                                   {DEMO_OPTIONS_END, nullptr}};
    return demo_read(options, &recording);
}

// Whether the splitter or a filter reads a message of a viewed block.
bool stages_read(const demo_block_view& view) {
    if (view.texts == 0) return false;
    const uint8_t* const messages = view.bytes + BLOCK_HEADER_BYTES;
    for (uint32_t i = 0; i < view.count; ++i) {
        const uint32_t start = view.starts[i];
        const uint32_t end = i + 1 < view.count ? view.starts[i + 1] : view.length;
        demo_message message{};
        message.type = messages[start];
        message.size = end - start - 1;
        message.data = const_cast<uint8_t*>(messages + start + 1);
        if (is_level_start(message) || filters_read(message)) return true;
    }
    return false;
}

// Whether a viewed block may carry a game's client program: it holds only
// download data and commands (carries_client_program tells which commands).
bool may_carry_client_program(const demo_block_view& view) {
    if (view.count == 0) return false;
    const uint8_t* const messages = view.bytes + BLOCK_HEADER_BYTES;
    // The first message starts the block's messages: most blocks are told
    // by it alone, without a look at their starts.
    if (messages[0] != MSG_DOWNLOAD_DATA && messages[0] != MSG_COMMAND) return false;
    for (uint32_t i = 0; i < view.count; ++i)
        if (const uint8_t code = messages[view.starts[i]]; code != MSG_DOWNLOAD_DATA && code != MSG_COMMAND) return false;
    return true;
}

}  // namespace

int marathon_conversion::read(demo_option source, uint32_t* left_out) {
    const conversion_threads threads = threads_for(platform::usable_processors());
    int status = DEMO_OK;
    if (threads.storer || threads.walk_helpers != 0) {
        platform::one_heap_for_all_threads();
        platform::thread_stacks_of(THREAD_STACK_SIZE);
    }
    may_store_in_background_ = threads.storer;
    demo* recording = nullptr;
    if (status == DEMO_OK) status = read_views(source, {take, this}, left_out, threads.walk_helpers, recording);
    demo_free(recording);
    if (status != DEMO_OK) {
        finish_stored_group();
        release_group(found_);
        writer_.discard();
    }
    return status;
}

int marathon_conversion::take(const demo_block_view* view, int32_t, void* conversion) {
    return static_cast<marathon_conversion*>(conversion)->take_view(*view);
}

// A block that no stage reads is kept as its bytes; the others become
// records, as the whole-file stages have them.
int marathon_conversion::take_view(const demo_block_view& view) {
    if (finding_status_ != 0) return DEMO_OK;
    // The recording's own head, before the first level, is stored nowhere
    // but for the client program, which every level takes.
    const bool head = !group_block_;
    if (!stages_read(view) && !(head && may_carry_client_program(view))) {
        if (head) return DEMO_OK;
        demo_block* const last = recorded_->keep(view, group_last_);
        if (!last) return DEMO_NO_MEMORY;
        group_last_ = last;
        return DEMO_OK;
    }
    demo_block* block = nullptr;
    if (demo_block_records(&view, &block) != DEMO_OK) return DEMO_NO_MEMORY;
    take_block(block);
    return DEMO_OK;
}

void marathon_conversion::take_block(demo_block* block) {
    // After the splitter has failed to find the levels, the rest is read
    // only for a load error, which comes first.
    if (finding_status_ != 0) {
        release_blocks(block);
        return;
    }
    const int first_new = found_;
    if (const int status = find_levels_in(block, levels_, capacity_, found_); status != 0) {
        finding_status_ = status;
        // The levels opened at this block go with it.
        for (int i = first_new; i < found_; ++i) levels_[i].blocks = nullptr;
        found_ = first_new;
        stop_all_but_reading(block);
        return;
    }
    if (found_ == first_new) {
        if (group_block_) {
            block->prev = group_last_;
            group_last_->next = block;
            group_last_ = block;
        } else {
            // The recording's own head, before the first level, is stored
            // nowhere but for the client program, which every level takes.
            keep_client_program(block);
        }
        return;
    }

    // A name depends only on the names before it, so each level is named as
    // it is found; after a naming failure, none after it is.
    for (int i = first_new; i < found_ && naming_status_ == 0; ++i) naming_status_ = name_level(levels_, i, capacity_);
    // The levels before are complete: their successor is the first level found here.
    if (group_block_) {
        filter_group(first_new, naming_status_ == 0 ? levels_[first_new].name : nullptr);
        hand_over_group(first_new);
    }
    if (split_failed()) {
        finish_stored_group();
        writer_.discard();
    }
    group_first_ = first_new;
    group_block_ = group_last_ = block;
}

// The splitter could not open a level (too many, or no memory): the blocks
// held, this one and the archive go; the rest of the file is only read.
void marathon_conversion::stop_all_but_reading(demo_block* block) {
    finish_stored_group();
    release_blocks(block);
    release_group(found_);
    writer_.discard();
}

void marathon_conversion::keep_client_program(demo_block* block) {
    if (!carries_client_program(*block)) {
        release_blocks(block);
        return;
    }
    block->prev = client_program_last_;
    (client_program_last_ ? client_program_last_->next : client_program_) = block;
    client_program_last_ = block;
}

void marathon_conversion::filter_group(int end, const char* next_name) {
    if (split_failed() || filter_status_ != 0) return;
    // The levels of a group share its list: the last, which chains, first
    // (as filter_demos does).
    for (int i = end - 1; i >= group_first_; --i) {
        const level_successor next = i + 1 < end ? level_successor{nullptr, true} : level_successor{next_name, false};
        if (const int status = filter_level(levels_[i], next, client_program_, recorded_->for_filters()); status != 0) {
            filter_status_ = status;
            finish_stored_group();
            writer_.discard();
            return;
        }
    }
}

bool marathon_conversion::archive_ready() {
    if (split_failed() || filter_status_ != 0 || pack_status_ != 0) return false;
    if (!writer_open_) {
        writer_open_ = true;
        pack_status_ = writer_.open(pak_path_);
    }
    return pack_status_ == 0;
}

void marathon_conversion::store_group(int end) {
    if (!archive_ready()) return;
    // A failing step removes the writer's archive itself.
    for (int i = group_first_; i < end && pack_status_ == 0; ++i)
        pack_status_ = writer_.store(levels_[i], recorded_->for_writer());
}

bool marathon_conversion::storer_takes(const recorded_blocks& recorded) {
    // Waking a thread for a group costs more than storing a small one here.
    if (!may_store_in_background_ || recorded.kept_bytes() < BACKGROUND_GROUP_BYTES) return false;
    if (storer_.joinable()) return true;
    try {
        storer_ = std::thread([this] { store_in_background(); });
    } catch (const std::exception&) {
        // The system gives no thread to store on: each group is stored here.
        may_store_in_background_ = false;
    }
    return storer_.joinable();
}

void marathon_conversion::hand_over_group(int end) {
    finish_stored_group();
    if (!storer_takes(*recorded_)) {
        store_group(end);
        release_group(end);
        return;
    }
    // The storing thread allocates nothing: the directory's room is made here.
    if (!archive_ready() || (pack_status_ = writer_.reserve(end - group_first_)) != 0) {
        release_group(end);
        return;
    }
    stored_first_ = group_first_;
    stored_end_ = end;
    stored_block_ = group_block_;
    stored_recorded_ = recorded_;
    recorded_ = recorded_ == &recorded_pair_[0] ? &recorded_pair_[1] : &recorded_pair_[0];
    group_block_ = group_last_ = nullptr;
    {
        const std::lock_guard<std::mutex> lock(store_mutex_);
        storing_ = true;
    }
    store_posted_.notify_one();
}

void marathon_conversion::store_in_background() {
    platform::hold_ending_signals_in_this_thread();
    std::unique_lock<std::mutex> lock(store_mutex_);
    for (;;) {
        store_posted_.wait(lock, [&] { return storing_ || storer_stopping_; });
        if (!storing_) return;
        lock.unlock();
        // A failing step removes the writer's archive itself.
        int status = 0;
        for (int i = stored_first_; i < stored_end_ && status == 0; ++i)
            status = writer_.store(levels_[i], stored_recorded_->for_writer());
        lock.lock();
        pack_status_ = status;
        storing_ = false;
        store_done_.notify_one();
    }
}

void marathon_conversion::finish_stored_group() {
    if (!stored_block_) return;
    {
        std::unique_lock<std::mutex> lock(store_mutex_);
        store_done_.wait(lock, [&] { return !storing_; });
    }
    release_levels(stored_first_, stored_end_, stored_block_, *stored_recorded_);
    stored_block_ = nullptr;
    stored_recorded_ = nullptr;
}

// The levels from group_first_ to `end` share the list that starts at
// group_block_, each behind a nop block of its own when filtered.
void marathon_conversion::release_group(int end) {
    if (!group_block_) return;
    release_levels(group_first_, end, group_block_, *recorded_);
    group_block_ = group_last_ = nullptr;
}

void marathon_conversion::release_levels(int first, int end, demo_block* group_block, recorded_blocks& recorded) {
    for (int i = first; i < end; ++i) {
        for (demo_block* block = levels_[i].blocks; block && block != group_block;) {
            demo_block* const next = block->next;
            block->next = nullptr;
            release_blocks(block);
            block = next;
        }
        levels_[i].blocks = nullptr;
    }
    release_blocks(group_block);
    recorded.clear();
}

recorded_blocks::recorded_blocks() : hook_{bytes_for, this}, codes_{last_code, this} {}

uint8_t* recorded_blocks::room_in_next_chunk() {
    if (chunks_in_use_ == chunks_.size()) {
        platform::mapped_bytes<CHUNK_BYTES> chunk = platform::map_bytes<CHUNK_BYTES>();
        if (!chunk) return nullptr;
        try {
            chunks_.push_back(std::move(chunk));
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    ++chunks_in_use_;
    chunk_used_ = 0;
    return chunks_[chunks_in_use_ - 1].get();
}

demo_block* recorded_blocks::keep(const demo_block_view& view, demo_block* last) {
    const size_t size = 16 + size_t{view.length};
    // Empty blocks and client records leave the run's last code as it was.
    const int last_code = view.count != 0 ? view.bytes[16 + view.starts[view.count - 1]] : -1;
    uint8_t* const room = room_for(size);
    if (!room) return nullptr;
    const bool new_run =
        runs_.empty() || runs_.back().stand_in != last || room != runs_.back().bytes + runs_.back().size;
    demo_block* stand_in = nullptr;
    if (new_run) {
        try {
            runs_.reserve(runs_.size() + 1);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        stand_in = new (std::nothrow) demo_block{};
        if (!stand_in) return nullptr;
        runs_.push_back({stand_in, room, 0, -1});
    }
    std::memcpy(room, view.bytes, size);
    chunk_used_ += size;
    run& kept = runs_.back();
    kept.size += size;
    if (last_code >= 0) kept.last_code = last_code;
    if (stand_in) {
        stand_in->prev = last;
        last->next = stand_in;
    }
    demo_block* const holder = const_cast<demo_block*>(kept.stand_in);
    std::copy(std::begin(view.angles), std::end(view.angles), holder->angles);
    return holder;
}

size_t recorded_blocks::kept_bytes() const {
    size_t bytes = 0;
    for (const run& kept : runs_) bytes += kept.size;
    return bytes;
}

const recorded_blocks::run* recorded_blocks::find(const demo_block* block) const {
    if (next_ < runs_.size() && runs_[next_].stand_in == block) return &runs_[next_++];
    for (size_t i = 0; i < runs_.size(); ++i)
        if (runs_[i].stand_in == block) {
            next_ = i + 1;
            return &runs_[i];
        }
    return nullptr;
}

int recorded_blocks::last_code(const demo_block* stand_in, const void* self) {
    const run* const kept = static_cast<const recorded_blocks*>(self)->find(stand_in);
    return kept ? kept->last_code : -1;
}

void recorded_blocks::clear() {
    runs_.clear();
    chunks_in_use_ = chunk_used_ = 0;
    next_ = 0;
}

const uint8_t* recorded_blocks::bytes_for(const demo_block* block, size_t* size, void* self) {
    const run* const kept = static_cast<const recorded_blocks*>(self)->find(block);
    if (!kept) return nullptr;
    *size = kept->size;
    return kept->bytes;
}

int marathon_conversion::split_status() const { return finding_status_ != 0 ? finding_status_ : naming_status_; }

int marathon_conversion::filter() {
    finish_stored_group();
    if (group_block_) filter_group(found_, nullptr);
    return filter_status_;
}

int marathon_conversion::pack() {
    finish_stored_group();
    if (group_block_) {
        store_group(found_);
        release_group(found_);
    }
    if (split_failed()) return split_status();
    if (filter_status_ != 0) return filter_status_;
    // A recording without levels still gets its archive, empty.
    if (!writer_open_) {
        writer_open_ = true;
        pack_status_ = writer_.open(pak_path_);
    }
    if (pack_status_ == 0) pack_status_ = writer_.finish();
    return pack_status_;
}

int marathon_conversion::level_count() const { return split_failed() ? 0 : found_; }
