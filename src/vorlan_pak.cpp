// The pack archive writer: a new archive's header, its stored level demos
// and its directory, written whole beside its name and then given the name.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "platform.h"
#include "vorlan_internal.h"

namespace {

constexpr size_t PAK_HEADER_SIZE = sizeof(pak_header);
constexpr size_t PAK_DIR_ENTRY_SIZE = sizeof(pak_dir_entry);
constexpr long PAK_MAX_OFFSET = std::numeric_limits<int32_t>::max();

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

void store_dir_entry(const pak_dir_entry& entry, uint8_t* bytes) {
    std::memcpy(bytes, entry.file_name, sizeof entry.file_name);
    store_le32(entry.file_offset, bytes + 56);
    store_le32(entry.file_size, bytes + 60);
}

// The directory in requests of up to 64 entries: the archive's stream may
// be unbuffered.
bool write_directory(FILE* file, const pak_dir_entry* entries, int entry_count) {
    constexpr int ENTRIES_PER_WRITE = 64;
    uint8_t bytes[ENTRIES_PER_WRITE * PAK_DIR_ENTRY_SIZE];
    for (int first = 0; first < entry_count; first += ENTRIES_PER_WRITE) {
        const int count = std::min(ENTRIES_PER_WRITE, entry_count - first);
        for (int i = 0; i < count; ++i) store_dir_entry(entries[first + i], bytes + i * PAK_DIR_ENTRY_SIZE);
        if (!write_all(file, bytes, count * PAK_DIR_ENTRY_SIZE)) return false;
    }
    return true;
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
    // The demo writer's flush leaves the C library without the position;
    // a seek to it gives it back, so that this ftell and the next level's
    // are answered without asking the system.
    if (std::fseek(archive, 0, SEEK_CUR) != 0) return PAK_WRITE_FAILED;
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
    if (!write_directory(archive, entries, entry_count)) return PAK_WRITE_FAILED;
    pak_header header{{'P', 'A', 'C', 'K'}, static_cast<int32_t>(dir_offset),
                      static_cast<int32_t>(entry_count * PAK_DIR_ENTRY_SIZE)};
    if (std::fseek(archive, 0, SEEK_SET) != 0) return PAK_WRITE_FAILED;
    if (!write_header(archive, header)) return PAK_WRITE_FAILED;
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
    // Unbuffered, each level goes to the file in the one request its demo
    // makes; once seeked, the C library knows the stream's position and
    // tells it without asking the system.
    FILE* const stream = file_.stream();
    if (std::setvbuf(stream, nullptr, _IONBF, 0) != 0 || std::fseek(stream, 0, SEEK_SET) != 0)
        return fail(PAK_WRITE_FAILED);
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
    // The stored demo is in the file (the demo writer flushes its stream):
    // the disk writes it while the next is made, a megabyte or more at a
    // time.
    unsent_bytes_ += static_cast<size_t>(entries_[entry_count_].file_size);
    ++entry_count_;
    if (unsent_bytes_ >= WRITEBACK_BYTES) {
        file_.start_writeback();
        unsent_bytes_ = 0;
    }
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
    unsent_bytes_ = 0;
    status_ = PAK_CANNOT_OPEN;
}

int pak_writer::fail(int status) {
    discard();
    status_ = status;
    return status;
}

long long stored_size(const marathon_demo& level) {
    long long size = std::snprintf(nullptr, 0, "%d\n", level.cdtrack);
    // As demo_write writes them: a block of length 0 that still has messages
    // is left out, an empty one is its header alone.
    for (const demo_block* block = level.blocks; block; block = block->next)
        if (block->length != 0 || !block->messages) size += static_cast<long long>(BLOCK_HEADER_BYTES) + block->length;
    return size;
}
