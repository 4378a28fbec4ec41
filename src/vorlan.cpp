#include "vorlan.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string_view>
#include <exception>
#include <thread>

#include "demfilter.h"
#include "platform.h"

namespace {

constexpr size_t NAME_BUFFER_SIZE = MARATHON_NAME_LIMIT + 1;
constexpr size_t COMMAND_BUFFER_SIZE = 100;
constexpr size_t PAK_HEADER_SIZE = sizeof(pak_header);
constexpr size_t PAK_DIR_ENTRY_SIZE = sizeof(pak_dir_entry);
constexpr long PAK_MAX_OFFSET = std::numeric_limits<int32_t>::max();
constexpr size_t BLOCK_HEADER_BYTES = 16;  // a block's length and angles

// The protocol number of a server-info payload (after the prefixes of the
// extended dialect), 0 when it is too short to hold one.
int32_t protocol_of(const demo_message& server_info) {
    return demo_server_info_head_of(server_info.data, server_info.size).protocol;
}

// The level's own name inside a server-info payload, as the library finds
// it; empty when the payload holds none.
std::string_view level_name_of(const demo_message& server_info) {
    const char* name = nullptr;
    size_t length = 0;
    if (demo_level_name(&server_info, &name, &length) != DEMO_OK) return {};
    return {name, length};
}

// Level names become console commands and archive entry names, so anything
// but letters, digits, '_' and '-' is replaced by '_'.
char safe_name_character(char c) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
    return safe ? c : '_';
}

char* copy_safe_name(std::string_view name) {
    auto* copy = new (std::nothrow) char[name.size() + 1];
    if (!copy) return nullptr;
    std::transform(name.begin(), name.end(), copy, safe_name_character);
    copy[name.size()] = '\0';
    return copy;
}

bool name_taken(const marathon_demo* levels, int named, const char* candidate) {
    for (int i = 0; i < named; ++i)
        if (std::strcmp(levels[i].name, candidate) == 0) return true;
    return false;
}

// The candidate for number n: the level name followed by n, the level name
// cut so that the whole keeps to the name limit.
void numbered_candidate(std::string_view level_name, int n, char (&candidate)[NAME_BUFFER_SIZE]) {
    char number[16];
    const int digits = std::snprintf(number, sizeof number, "%d", n);
    const size_t kept = std::min(level_name.size(), MARATHON_NAME_LIMIT - static_cast<size_t>(digits));
    std::memcpy(candidate, level_name.data(), kept);
    std::memcpy(candidate + kept, number, static_cast<size_t>(digits) + 1);
}

int name_level(marathon_demo* levels, int index, int capacity) {
    const std::string_view level_name = levels[index].level_name;
    char candidate[NAME_BUFFER_SIZE] = {};
    const size_t base_length = std::min(level_name.size(), size_t{MARATHON_NAME_LIMIT});
    std::memcpy(candidate, level_name.data(), base_length);
    bool found = !name_taken(levels, index, candidate);
    for (int n = 2; !found && n <= capacity - 1; ++n) {
        numbered_candidate(level_name, n, candidate);
        found = !name_taken(levels, index, candidate);
    }
    if (!found) return MARATHON_NAME_CLASH;
    levels[index].name = copy_safe_name(candidate);
    return levels[index].name ? 0 : DEMO_NO_MEMORY;
}

void store_le32(int32_t value, uint8_t* bytes) {
    const auto bits = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(bits >> (8 * i));
}

bool write_all(FILE* file, const void* bytes, size_t count) {
    return std::fwrite(bytes, 1, count, file) == count;
}

bool write_header(FILE* file, const pak_header& header) {
    uint8_t bytes[PAK_HEADER_SIZE];
    std::memcpy(bytes, header.magic, sizeof header.magic);
    store_le32(header.dir_offset, bytes + 4);
    store_le32(header.dir_length, bytes + 8);
    return write_all(file, bytes, sizeof bytes);
}

bool write_dir_entry(FILE* file, const pak_dir_entry& entry) {
    uint8_t bytes[PAK_DIR_ENTRY_SIZE];
    std::memcpy(bytes, entry.file_name, sizeof entry.file_name);
    store_le32(entry.file_offset, bytes + 56);
    store_le32(entry.file_size, bytes + 60);
    return write_all(file, bytes, sizeof bytes);
}

// Offsets and sizes are signed 32-bit fields: the archive, its directory of
// `entry_count` entries included, must end at PAK_MAX_OFFSET at most.
bool directory_fits(long dir_offset, int entry_count) {
    return dir_offset >= 0 &&
           static_cast<int64_t>(dir_offset) + int64_t{entry_count} * int64_t{PAK_DIR_ENTRY_SIZE} <= PAK_MAX_OFFSET;
}

// Stores one level demo at the stream's position and describes it in
// `entry`.
int store_level(FILE* archive, const marathon_demo& level, pak_dir_entry& entry,
                const demo_recorded_blocks* recorded = nullptr) {
    const long start = std::ftell(archive);
    if (start < 0 || start > PAK_MAX_OFFSET) return PAK_WRITE_FAILED;
    const demo_option options[] = {
        {DEMO_WRITE_FILE, archive}, {DEMO_WRITE_RECORDED, recorded}, {DEMO_OPTIONS_END, nullptr}};
    const int status = demo_write(options, &level);
    if (status == DEMO_CORRUPT) return PAK_CORRUPT_DEMO;
    if (status != DEMO_OK) return PAK_WRITE_FAILED;
    const long end = std::ftell(archive);
    if (end < 0 || end > PAK_MAX_OFFSET) return PAK_WRITE_FAILED;
    entry = pak_dir_entry{};
    // Names keep to 50 characters; a longer one is cut, never written past
    // the field.
    std::snprintf(entry.file_name, sizeof entry.file_name, "%s.dem", level.name);
    entry.file_offset = static_cast<int32_t>(start);
    entry.file_size = static_cast<int32_t>(end - start);
    return 0;
}

// The directory after the stored demos, then the real header over the
// placeholder at the start of the file.
int write_directory_and_header(FILE* archive, const pak_dir_entry* entries, int entry_count) {
    // Checked before the directory is written, so an archive past the limit
    // never gets one.
    const long dir_offset = std::ftell(archive);
    if (!directory_fits(dir_offset, entry_count)) return PAK_WRITE_FAILED;
    for (int i = 0; i < entry_count; ++i)
        if (!write_dir_entry(archive, entries[i])) return PAK_WRITE_FAILED;
    pak_header header{{'P', 'A', 'C', 'K'}, static_cast<int32_t>(dir_offset),
                      static_cast<int32_t>(entry_count * PAK_DIR_ENTRY_SIZE)};
    if (std::fseek(archive, 0, SEEK_SET) != 0) return PAK_WRITE_FAILED;
    if (!write_header(archive, header)) return PAK_WRITE_FAILED;
    return 0;
}

// --- the steps of each stage, shared by the whole-file stages and the
// --- level-by-level run -------------------------------------------------------

// Calls `start` with each message of `block` that starts a level, in order,
// while it returns true. Returns false when `start` stopped it.
template <class Start>
bool each_level_start(const demo_block& block, Start&& start) {
    for (const demo_message* message = block.messages; message; message = message->next)
        if (is_level_start(*message) && !start(*message)) return false;
    return true;
}

// The splitter's step for one block: a level demo opened at `block` for
// each level start in it, at levels[found] on, `found` counting them; each
// takes its protocol and its level name from its own server-info.
// Statuses: 0, MARATHON_TOO_MANY_LEVELS, DEMO_NO_MEMORY.
int find_levels_in(demo_block* block, marathon_demo* levels, int capacity, int& found) {
    int status = 0;
    each_level_start(*block, [&](const demo_message& server_info) {
        if (found >= capacity) {
            status = MARATHON_TOO_MANY_LEVELS;
            return false;
        }
        // A level that cannot be opened is left as it was, without a block.
        char* const level_name = copy_safe_name(level_name_of(server_info));
        if (!level_name) {
            status = DEMO_NO_MEMORY;
            return false;
        }
        marathon_demo& level = levels[found];
        level.protocol = protocol_of(server_info);
        level.cdtrack = -1;
        level.blocks = block;
        level.level_name = level_name;
        ++found;
        return true;
    });
    return status;
}

// What the filter pass needs to know of the level after one: its name, null
// when there is none, and whether it starts in the same block.
struct level_successor {
    const char* name;
    bool shares_list;
};

// The successor of levels[i] among `level_count`, taken before levels[i] is
// filtered (its nop block would hide a shared start).
level_successor successor_of(const marathon_demo* levels, int i, int level_count) {
    if (i + 1 >= level_count) return {nullptr, false};
    if (levels[i + 1].blocks == levels[i].blocks) return {nullptr, true};
    return {levels[i + 1].name, false};
}

// Releases a list of blocks, with their messages and payloads.
void release_blocks(demo_block* first) {
    demo list{0, 0, first};
    demo_free_data(&list);
}

// Whether a command's text begins, after its leading line feeds, with `word`.
bool command_begins_with(const demo_message& message, std::string_view word) {
    if (message.type != MSG_COMMAND || !message.data) return false;
    std::string_view text(reinterpret_cast<const char*>(message.data), strnlen(reinterpret_cast<const char*>(message.data), message.size));
    text.remove_prefix(std::min(text.find_first_not_of('\n'), text.size()));
    return text.starts_with(word);
}

// A copy of `block`, its messages and payloads; null when memory ran out.
demo_block* copy_block(const demo_block& block) {
    auto* copy = new (std::nothrow) demo_block{};
    if (!copy) return nullptr;
    copy->length = block.length;
    copy->kind = block.kind;
    std::copy(std::begin(block.angles), std::end(block.angles), copy->angles);
    demo_message* last = nullptr;
    for (const demo_message* message = block.messages; message; message = message->next) {
        auto* copied = new (std::nothrow) demo_message{};
        uint8_t* const data = message->size ? demo_allocate(message->size) : nullptr;
        if (!copied || (message->size && !data)) {
            delete copied;
            demo_release(data);
            release_blocks(copy);
            return nullptr;
        }
        if (data) std::memcpy(data, message->data, message->size);
        copied->type = message->type;
        copied->size = message->size;
        copied->data = data;
        copied->prev = last;
        (last ? last->next : copy->messages) = copied;
        last = copied;
    }
    return copy;
}

// Puts copies of the blocks of `head` that carry the client program right
// after the level demo's first block, in their order. Statuses: 0,
// DEMO_NO_MEMORY (the level demo is then left as it was).
int copy_client_program(marathon_demo& level, const demo_block* head) {
    demo_block* first = nullptr;
    demo_block* last = nullptr;
    for (const demo_block* block = head; block; block = block->next) {
        if (!carries_client_program(*block)) continue;
        demo_block* const copy = copy_block(*block);
        if (!copy) {
            release_blocks(first);
            return DEMO_NO_MEMORY;
        }
        copy->prev = last;
        (last ? last->next : first) = copy;
        last = copy;
    }
    if (!first) return 0;
    demo_block* const leading = level.blocks;
    last->next = leading->next;
    if (leading->next) leading->next->prev = last;
    leading->next = first;
    first->prev = leading;
    return 0;
}

// Whether a level demo ends where the game stops: its last block with
// messages of the server's, or standing in for recorded ones, ends in a
// MSG_CODE_2 (empty blocks and client records are skipped in playback).
bool level_ends_in_disconnect(const marathon_demo& level, const recorded_blocks* recorded) {
    const demo_block* last = nullptr;
    int last_code = -1;
    for (const demo_block* block = level.blocks; block; block = block->next) {
        if (block->kind == DEMO_BLOCK_CLIENT) continue;
        if (block->messages) {
            last = block;
        } else if (recorded) {
            if (const int code = recorded->last_code(block); code >= 0) {
                last = block;
                last_code = code;
            }
        }
    }
    if (last && !last->messages) return last_code == MSG_CODE_2;
    return ends_in_disconnect(&level);
}

// The filter pass's step for one level demo, whose recording's client
// program, if any, stands in `head`, and whose blocks `recorded`, when
// given, may stand in. Statuses: 0, DEMO_NO_MEMORY.
int filter_level(marathon_demo& level, level_successor next, const demo_block* head,
                 const recorded_blocks* recorded = nullptr) {
    // Level demos cut at one block share that block and all after it, so
    // they play as one: only the last of them chains and is closed, else
    // the earlier one would chain the list to the later one, itself.
    const bool last = !next.name && !next.shares_list;
    if (add_nop_block(&level) == FILTER_NO_MEMORY) return DEMO_NO_MEMORY;
    // The grenade counters, the chain command and the recorded time in one
    // walk, as remove_grenade_counter, replace_reconnect and demo_time.
    char command[COMMAND_BUFFER_SIZE];
    if (next.name) std::snprintf(command, sizeof command, "playdemo %s\n", next.name);
    bool chained = false;
    if (filter_in_one_walk(&level, next.name ? command : nullptr, &chained, &level.time_text) == FILTER_NO_MEMORY)
        return DEMO_NO_MEMORY;
    if (copy_client_program(level, head) != 0) return DEMO_NO_MEMORY;

    // The game reads a stored demo on past its entry's end unless a
    // disconnect stops it: a level without a reconnect to replace gets the
    // chain command in a block of its own, and a last level that does not
    // end in a disconnect gets one.
    if (next.shares_list) return 0;
    const char* const closing = next.name && !chained ? command : nullptr;
    if ((closing || (last && !level_ends_in_disconnect(level, recorded))) &&
        append_closing_block(&level, closing) == FILTER_NO_MEMORY)
        return DEMO_NO_MEMORY;
    return 0;
}

}  // namespace

int write_pak(FILE* archive, const marathon_demo* levels, int level_count) {
    std::unique_ptr<pak_dir_entry[]> entries;
    if (level_count > 0) {
        entries.reset(new (std::nothrow) pak_dir_entry[level_count]);
        if (!entries) return PAK_NO_MEMORY;
    }
    // A placeholder keeps the first demo at offset 12 until the directory's
    // offset is known.
    if (!write_header(archive, pak_header{})) return PAK_WRITE_FAILED;
    for (int i = 0; i < level_count; ++i)
        if (const int status = store_level(archive, levels[i], entries[i]); status != 0) return status;
    return write_directory_and_header(archive, entries.get(), level_count);
}

int pak_writer::open(const char* pak_path) {
    discard();
    // Judged at once, so that a taken name costs no archive written in vain;
    // the publish judges it again.
    switch (platform::what_is_at(pak_path)) {
    case platform::name_holds::nothing: break;
    case platform::name_holds::cannot_tell: return fail(PAK_CANNOT_OPEN);
    default: return fail(PAK_EXISTS);
    }
    if (file_.create(pak_path) != platform::pending_file::result::done) return fail(PAK_CANNOT_OPEN);
    status_ = 0;
    if (!write_header(file_.stream(), pak_header{})) return fail(PAK_WRITE_FAILED);
    return 0;
}

int pak_writer::reserve(int more) {
    if (status_ != 0) return status_;
    if (entry_count_ + more <= entry_capacity_) return 0;
    const int capacity = std::max({16, 2 * entry_capacity_, entry_count_ + more});
    std::unique_ptr<pak_dir_entry[]> grown(new (std::nothrow) pak_dir_entry[capacity]);
    if (!grown) return fail(PAK_NO_MEMORY);
    std::copy(entries_.get(), entries_.get() + entry_count_, grown.get());
    entries_ = std::move(grown);
    entry_capacity_ = capacity;
    return 0;
}

int pak_writer::store(const marathon_demo& level, const demo_recorded_blocks* recorded) {
    if (const int status = reserve(1); status != 0) return status;
    if (const int status = store_level(file_.stream(), level, entries_[entry_count_], recorded); status != 0)
        return fail(status);
    ++entry_count_;
    // The stored demo is in the file (the demo writer flushes its stream):
    // the disk writes it while the next is made.
    file_.start_writeback();
    return 0;
}

int pak_writer::finish() {
    if (status_ != 0) return status_;
    int status = write_directory_and_header(file_.stream(), entries_.get(), entry_count_);
    if (status == 0 && !file_.close_to_disk()) status = PAK_WRITE_FAILED;
    if (status == 0) {
        const platform::pending_file::result published = file_.publish(false);
        if (published == platform::pending_file::result::exists) status = PAK_EXISTS;
        if (published == platform::pending_file::result::failed) status = PAK_WRITE_FAILED;
    }
    if (status != 0) return fail(status);
    discard();
    return 0;
}

void pak_writer::discard() {
    file_.discard();
    entries_.reset();
    entry_count_ = entry_capacity_ = 0;
    status_ = PAK_CANNOT_OPEN;
}

int pak_writer::fail(int status) {
    discard();
    status_ = status;
    return status;
}

bool carries_client_program(const demo_block& block) {
    if (!block.messages) return false;
    for (const demo_message* message = block.messages; message; message = message->next)
        if (message->type != MSG_DOWNLOAD_DATA && !command_begins_with(*message, "cl_downloadbegin") &&
            !command_begins_with(*message, "cl_downloadfinished"))
            return false;
    return true;
}

bool is_level_start(const demo_message& message) { return message.type == MSG_SERVER_INFO; }

bool block_starts_level(const demo_block& block) {
    for (const demo_message* message = block.messages; message; message = message->next)
        if (is_level_start(*message)) return true;
    return false;
}

int make_marathon(demo* recording, marathon_demo* levels, int capacity, int* level_count) {
    *level_count = 0;
    int found = 0;
    for (demo_block* block = recording->blocks; block;) {
        demo_block* const following = block->next;
        const int before = found;
        const int status = find_levels_in(block, levels, capacity, found);
        // Cut in front of a block that starts a level.
        if (found > before && block->prev) {
            block->prev->next = nullptr;
            block->prev = nullptr;
        }
        if (status != 0) return status;
        block = following;
    }
    for (int i = 0; i < found; ++i)
        if (const int status = name_level(levels, i, capacity); status != 0) return status;
    *level_count = found;
    return 0;
}

int filter_demos(marathon_demo* levels, int level_count, const demo_block* head) {
    for (int first = 0; first < level_count;) {
        // Levels cut at one block share their list: the last of them, the
        // one that chains, is filtered first, so that it finds each block as
        // recorded (its grenade counters still in it) and judges the chain
        // command against the recorded length.
        int end = first + 1;
        while (end < level_count && successor_of(levels, end - 1, level_count).shares_list) ++end;
        const level_successor last = successor_of(levels, end - 1, level_count);
        for (int i = end - 1; i >= first; --i)
            if (const int status = filter_level(levels[i], i == end - 1 ? last : level_successor{nullptr, true}, head);
                status != 0)
                return status;
        first = end;
    }
    return 0;
}

long long stored_size(const marathon_demo& level) {
    long long size = std::snprintf(nullptr, 0, "%d\n", level.cdtrack);
    // As demo_write writes them: a block of length 0 that still has messages
    // is left out, an empty one is its header alone.
    for (const demo_block* block = level.blocks; block; block = block->next)
        if (block->length != 0 || !block->messages) size += static_cast<long long>(BLOCK_HEADER_BYTES) + block->length;
    return size;
}

int make_pak(const char* pak_path, const marathon_demo* levels, int level_count) {
    pak_writer archive;
    int status = archive.open(pak_path);
    for (int i = 0; status == 0 && i < level_count; ++i) status = archive.store(levels[i]);
    return status == 0 ? archive.finish() : status;
}

// --- the conversion, level by level ------------------------------------------------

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
        if (const int status = filter_level(levels_[i], next, client_program_, recorded_); status != 0) {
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

recorded_blocks::recorded_blocks() : hook_{bytes_for, this} {}

uint8_t* recorded_blocks::room_for(size_t size) {
    if (chunks_in_use_ != 0 && CHUNK_BYTES - chunk_used_ >= size) return chunks_[chunks_in_use_ - 1].get() + chunk_used_;
    if (chunks_in_use_ == chunks_.size()) {
        std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[CHUNK_BYTES]);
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

const recorded_blocks::run* recorded_blocks::find(const demo_block* block) const {
    if (next_ < runs_.size() && runs_[next_].stand_in == block) return &runs_[next_++];
    for (size_t i = 0; i < runs_.size(); ++i)
        if (runs_[i].stand_in == block) {
            next_ = i + 1;
            return &runs_[i];
        }
    return nullptr;
}

size_t recorded_blocks::kept_bytes() const {
    size_t bytes = 0;
    for (const run& kept : runs_) bytes += kept.size;
    return bytes;
}

int recorded_blocks::last_code(const demo_block* stand_in) const {
    const run* const kept = find(stand_in);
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

const char* pak_error(int status) {
    switch (status) {
    case 0: return "no error";
    case PAK_EXISTS: return "pak file exists";
    case PAK_CANNOT_OPEN: return "cannot open pak file";
    case PAK_NO_MEMORY: return "ran out of memory";
    case PAK_WRITE_FAILED: return "file write error";
    case PAK_CORRUPT_DEMO: return "corrupt demo data";
    case PAK_CORRUPT_ARCHIVE: return "corrupt pak file";
    default: return "unknown pak error";
    }
}

const char* marathon_error(int status) {
    switch (status) {
    case 0: return "no error";
    case MARATHON_NAME_CLASH: return "couldn't make unique file name for a demo";
    case MARATHON_TOO_MANY_LEVELS: return "demo has too many levels";
    case MARATHON_NO_LEVELS: return "demo has no levels";
    default: return "unknown marathon error";
    }
}

const char* filter_error(int status) { return status == 0 ? "no error" : "unknown filter error"; }

const char* vorlan_error(int status) {
    static char errbuf[64];
    if (status >= 300) return pak_error(status);
    if (status >= 200) return filter_error(status);
    if (status >= 100) return marathon_error(status);
    std::snprintf(errbuf, sizeof errbuf, "unknown error %d\n", status);
    return errbuf;
}
