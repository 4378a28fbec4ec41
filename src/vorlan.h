// The conversion stages: split a loaded marathon recording into level demos,
// filter and chain them, and store them as the entries of a new pack archive.
// Each stage returns a conversion status: 0 on success, 100 to 199 from the
// splitter, 200 to 299 from the filter pass, 300 and above from the pack
// writer; DEMO_NO_MEMORY (9) from any stage that ran out of memory.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "demfilter.h"
#include "demo.h"
#include "platform.h"

inline constexpr int MARATHON_CAPACITY = 200;
inline constexpr int MARATHON_NAME_LIMIT = 50;  // characters of a name

// One level demo. It is a demo (its first fields are a demo's), so it is
// passed wherever a demo is expected. Its blocks are those cut from the
// recording (by make_marathon, or by marathon_conversion as they are read);
// level demos that start in one block share that block and those after it.
// Its protocol is its own server-info's, which a recording may change from
// level to level.
struct marathon_demo : demo {
    char* level_name;  // from the level's server-info message, made safe
    char* name;        // unique among the entries, at most 50 characters
    char* time_text;   // the recorded-time text, or null
};

enum marathon_status : int {
    MARATHON_NAME_CLASH = 100,       // "couldn't make unique file name for a demo"
    MARATHON_TOO_MANY_LEVELS = 101,  // "demo has too many levels"
    // The run's, not make_marathon's: a recording in which no level starts
    // holds nothing to play, and no archive is written for it.
    MARATHON_NO_LEVELS = 102,  // "demo has no levels"
};

enum pak_status : int {
    PAK_EXISTS = 300,        // "pak file exists"
    PAK_CANNOT_OPEN = 301,   // "cannot open pak file"
    PAK_NO_MEMORY = 302,     // "ran out of memory"
    PAK_WRITE_FAILED = 303,  // "file write error"
    PAK_CORRUPT_DEMO = 304,  // "corrupt demo data"
    // Reading an archive (vorlan --list): its directory or an entry lies
    // outside the file. 305 stays unknown, as before.
    PAK_CORRUPT_ARCHIVE = 306,  // "corrupt pak file"
};

// Byte layout of a pack archive: this header, the stored files back to back,
// then the directory of `dir_length` / 64 entries. Integers are signed 32-bit
// little-endian; offsets count from the start of the archive.
struct pak_header {
    char magic[4];  // "PACK", no terminating zero
    int32_t dir_offset;
    int32_t dir_length;
};

struct pak_dir_entry {
    char file_name[56];  // "<name>.dem", zero-filled to the end
    int32_t file_offset;
    int32_t file_size;
};

static_assert(sizeof(pak_header) == 12);
static_assert(sizeof(pak_dir_entry) == 64);

// Whether a message starts a level: every server-info does, wherever it
// stands in its block (a server may send prints and commands before it).
bool is_level_start(const demo_message& message);

// Whether a block holds a level start, and so begins a level demo.
bool block_starts_level(const demo_block& block);

// Cuts `recording`'s block list in place in front of every block that holds a
// level start, and fills levels[0..] (zero on entry) with one level demo per
// level start: its protocol (its server-info's own), cdtrack -1, its blocks,
// its level name (from the lists after the server-info's head, whose size
// that protocol gives) and a unique name. `recording` keeps only the blocks before the first level.
// `*level_count` is set to 0 at once and to the number of levels on
// success. Statuses: 0, MARATHON_NAME_CLASH, MARATHON_TOO_MANY_LEVELS (more
// level starts than `capacity`; no entry beyond it is touched), DEMO_NO_MEMORY.
int make_marathon(demo* recording, marathon_demo* levels, int capacity, int* level_count);

// Filters every level demo in place: a leading nop block, no grenade
// counters, the first "reconnect\n" of each but the last replaced by
// "playdemo <next level's name>\n", and the recorded-time text taken into
// time_text. Every level demo then ends where the game stops: each but the
// last that had no reconnect to replace gets a closing block holding that
// playdemo command, and the last, when its last message is no MSG_CODE_2, a
// closing block holding one. Level demos that share a list (level starts in
// one block) play as one: only the last of them chains, to the level after
// them, and is closed. `head` is the list of blocks before the first level
// (make_marathon leaves it in the recording), or null: those of its blocks
// that carry a game's client program (its download commands and data) are
// copied, right after the leading nop block, into every level demo, which
// the game would not play without them. Statuses: 0, DEMO_NO_MEMORY.
int filter_demos(marathon_demo* levels, int level_count, const demo_block* head = nullptr);

// A new pack archive, written level demo by level demo. It is a pending
// file beside the archive's name (platform::pending_file) until finish
// gives it the name, whole and on the disk; every failure, and the writer's
// end before finish, removes it, so that the folder is left as it was.
// Anything at the archive's name is never replaced or changed. After a
// failure every later step returns that failure's status.
class pak_writer {
public:
    pak_writer() = default;
    ~pak_writer() { discard(); }
    pak_writer(const pak_writer&) = delete;
    pak_writer& operator=(const pak_writer&) = delete;

    // Starts the archive, its placeholder header written, beside `pak_path`,
    // which must outlive the writer. Statuses: 0, PAK_EXISTS (anything at
    // the name), PAK_CANNOT_OPEN (also a name that the system will not let
    // us look at, or one longer than its file system takes), PAK_WRITE_FAILED.
    int open(const char* pak_path);

    // Stores one level demo as the entry "<name>.dem", after those stored
    // before it; the blocks `recorded` stands in for as their bytes.
    // Statuses: 0, PAK_NO_MEMORY, PAK_WRITE_FAILED (a write, or an archive
    // that would pass 2 GiB), PAK_CORRUPT_DEMO.
    int store(const marathon_demo& level, const demo_recorded_blocks* recorded = nullptr);

    // Makes the directory's room for `more` entries beyond those stored, so
    // that storing them allocates nothing. Statuses: 0, PAK_NO_MEMORY, or
    // the status of an earlier failure.
    int reserve(int more);

    // Writes the directory and the real header, flushes the archive to the
    // disk and gives it its name. Statuses: 0, PAK_EXISTS (something took
    // the name meanwhile, and is left as it was), PAK_WRITE_FAILED (a write,
    // the seek, the close, the flush to the disk, the publish, or a
    // directory that would pass 2 GiB).
    int finish();

    // Removes the unfinished archive; no step after it stores anything.
    void discard();

private:
    int fail(int status);

    platform::pending_file file_;
    std::unique_ptr<pak_dir_entry[]> entries_;
    int entry_count_ = 0;
    int entry_capacity_ = 0;
    // Stored since the disk was last asked to write what the file holds.
    static constexpr size_t WRITEBACK_BYTES = size_t{1} << 20;
    size_t unsent_bytes_ = 0;
    int status_ = PAK_CANNOT_OPEN;  // 0 while open and nothing has failed
};

// Writes a new pack archive at `pak_path` holding each level demo as
// "<name>.dem": a pak_writer opened, given every level demo, and finished.
// The archive appears whole at its name or not at all.
// Statuses: 0, PAK_EXISTS (anything at the name, left untouched),
// PAK_CANNOT_OPEN, PAK_NO_MEMORY, PAK_WRITE_FAILED (any write, the seek, the
// close, the flush to the disk, the publish, or an archive that would pass
// 2 GiB), PAK_CORRUPT_DEMO.
int make_pak(const char* pak_path, const marathon_demo* levels, int level_count);

// The bytes of a level demo's entry in the archive: its cd-track line and
// every block of its list but those of length 0, as demo_write writes them.
long long stored_size(const marathon_demo& level);

// The pack writer's step after the create, for a stream of the caller's own
// (the tests reach the 2 GiB limit this way on a sparse file): the
// placeholder header at the stream's position, each level demo after it, the
// directory, then the real header at the start of the file; the caller
// closes the stream. Offsets are positions in the stream, so an archive just
// created starts its first demo at 12. Statuses: 0, PAK_NO_MEMORY,
// PAK_CORRUPT_DEMO, PAK_WRITE_FAILED (any write, the seek, or an archive
// whose end, directory included, would pass 2^31 - 1 bytes).
int write_pak(FILE* archive, const marathon_demo* levels, int level_count);

// --- the conversion, level by level -----------------------------------------

// Blocks that neither the splitter nor a filter reads, kept as the bytes
// they were read as. Each run of them stands in a level demo's list as one
// stand-in: a block of length 0 without messages, which every filter leaves
// as it is (it has nothing to look at) and demo_write, given for_writer(),
// replaces by the run's bytes. Its angles are those of the run's last block.
class recorded_blocks {
public:
    recorded_blocks();
    recorded_blocks(const recorded_blocks&) = delete;
    recorded_blocks& operator=(const recorded_blocks&) = delete;

    // Adds a viewed block after `last`, the last block of a list: to the run
    // that `last` stands in for, or to a new stand-in linked after it.
    // Returns the list's last block then; null when out of memory (nothing
    // changed).
    demo_block* keep(const demo_block_view& view, demo_block* last);
    // The bytes of every run.
    size_t kept_bytes() const;
    // Forgets every run; the stand-ins are the lists' owners' to release.
    void clear();
    const demo_recorded_blocks* for_writer() const { return &hook_; }
    // The code of the last message of each run, which the filters judge a
    // level's end by.
    const stand_in_codes* for_filters() const { return &codes_; }

private:
    struct run {
        const demo_block* stand_in;
        const uint8_t* bytes;  // in one of chunks_
        size_t size;
        int last_code;  // -1 while the run holds no message
    };
    // The bytes go into chunks that are kept from level to level: memory
    // new to the process costs the system a page fault and a page of zeros
    // each (a chunk is one huge page where the system has them), and a
    // growing array would copy what it holds at every growth. A run lies in
    // one chunk; a block that does not fit in what is left of one starts a
    // new run in the next.
    static constexpr size_t CHUNK_BYTES = size_t{2} << 20;
    // Room for `size` bytes in the last chunk in use, or at the start of the
    // next; null when out of memory.
    uint8_t* room_for(size_t size) {
        if (chunks_in_use_ != 0 && CHUNK_BYTES - chunk_used_ >= size) return chunks_[chunks_in_use_ - 1].get() + chunk_used_;
        return room_in_next_chunk();
    }
    // The start of the next chunk, mapped when there is none yet.
    uint8_t* room_in_next_chunk();
    const run* find(const demo_block* block) const;
    static const uint8_t* bytes_for(const demo_block* block, size_t* size, void* self);
    static int last_code(const demo_block* stand_in, const void* self);

    std::vector<run> runs_;
    std::vector<platform::mapped_bytes<CHUNK_BYTES>> chunks_;
    size_t chunks_in_use_ = 0;
    size_t chunk_used_ = 0;  // bytes of the last chunk in use
    mutable size_t next_ = 0;  // where find looks first: the writer asks in list order
    demo_recorded_blocks hook_;
    stand_in_codes codes_;
};

// The tool's conversion run: the recording is read block by block, and each
// level is split off, named, filtered and stored into a new archive as soon
// as its end is known (the next level's start or the end of the file); its
// blocks then go back to the library's memory for the next level. The result
// is exactly that of make_marathon, filter_demos and make_pak on the whole
// loaded recording: the same archive and, stage by stage, the same status,
// with the same precedence (a load error anywhere before the splitter's
// status, the splitter's before the filter pass's before the pack writer's),
// the archive appearing only when pack() succeeds.
//
// Call read, then split_status, filter and pack, each only when the one
// before succeeded (as the tool's stages); `levels` (zero on entry, at least
// `capacity` entries) receives the level demos' names and texts as
// make_marathon and filter_demos give them, their blocks null once stored.
class marathon_conversion {
public:
    // `pak_path` must outlive the conversion.
    marathon_conversion(const char* pak_path, marathon_demo* levels, int capacity);
    ~marathon_conversion();
    marathon_conversion(const marathon_conversion&) = delete;
    marathon_conversion& operator=(const marathon_conversion&) = delete;

    // Reads the whole recording named by `source` (a DEMO_READ_PATH or
    // DEMO_READ_FILE option), storing every level but the last ones into
    // the archive as it goes; returns demo_read's status. With `left_out`,
    // a recording torn inside a block is read up to its last whole block,
    // where its last level ends, and *left_out receives the bytes after it
    // (DEMO_READ_TO_LAST_WHOLE_BLOCK).
    int read(demo_option source, uint32_t* left_out = nullptr);
    // make_marathon's status for the whole recording.
    int split_status() const;
    // Filters the last levels; filter_demos's status for the whole recording.
    int filter();
    // Stores the last levels and finishes the archive; make_pak's status.
    int pack();
    // make_marathon's level count: the levels found, 0 when the split failed.
    int level_count() const;

private:
    static int take(const demo_block_view* view, int32_t protocol, void* conversion);
    int take_view(const demo_block_view& view);
    void take_block(demo_block* block);
    bool split_failed() const { return finding_status_ != 0 || naming_status_ != 0; }
    void filter_group(int end, const char* next_name);
    // Whether a group may be stored: no stage has failed and the archive is
    // open, opened here the first time.
    bool archive_ready();
    void store_group(int end);
    void release_group(int end);
    // The levels from `first` to `end`, whose list starts at `block`, go
    // back with the runs `recorded` kept for them.
    void release_levels(int first, int end, demo_block* block, recorded_blocks& recorded);
    // Stores the group ending at `end` on the storing thread, which takes
    // it with its recorded blocks while the next group is read; the group
    // stored before is waited for and released first. Stored here where no
    // such thread can be had.
    void hand_over_group(int end);
    // Whether the storing thread takes a group whose kept blocks are
    // `recorded`, started here for the first group it takes.
    bool storer_takes(const recorded_blocks& recorded);
    // Waits for the storing thread's group and releases it: after it, the
    // pack writer and the statuses are this thread's alone.
    void finish_stored_group();
    void store_in_background();
    void stop_all_but_reading(demo_block* block);
    void keep_client_program(demo_block* block);

    const char* pak_path_;
    marathon_demo* levels_;
    int capacity_;
    int found_ = 0;                       // level starts found so far
    int group_first_ = 0;                 // the first level of the blocks being read
    demo_block* group_block_ = nullptr;   // the block where they start, null before the first
    demo_block* group_last_ = nullptr;    // the last block of their list
    demo_block* client_program_ = nullptr;  // the head's blocks that carry the client program
    demo_block* client_program_last_ = nullptr;
    int finding_status_ = 0;              // the first failure of each stage
    int naming_status_ = 0;
    int filter_status_ = 0;
    int pack_status_ = 0;
    recorded_blocks recorded_pair_[2];
    recorded_blocks* recorded_ = &recorded_pair_[0];  // the group's blocks that no stage reads
    pak_writer writer_;
    bool writer_open_ = false;
    // The group on the storing thread, and its runs.
    int stored_first_ = 0;
    int stored_end_ = 0;
    demo_block* stored_block_ = nullptr;
    recorded_blocks* stored_recorded_ = nullptr;
    // Groups of fewer bytes are stored on the reading thread.
    static constexpr size_t BACKGROUND_GROUP_BYTES = size_t{1} << 20;
    bool may_store_in_background_ = false;  // the processors allow a storing thread
    std::thread storer_;
    std::mutex store_mutex_;
    std::condition_variable store_posted_;  // the storing thread waits for a group
    std::condition_variable store_done_;    // this thread waits for the group's end
    bool storing_ = false;         // a group is posted and not yet stored, under the lock
    bool storer_stopping_ = false;  // under the lock
};

// Texts of the conversion statuses.
const char* pak_error(int status);
const char* marathon_error(int status);
const char* filter_error(int status);
// Any conversion status, by range. Below 100 the text is "unknown error %d\n"
// formatted into a buffer that the next such call overwrites.
const char* vorlan_error(int status);
