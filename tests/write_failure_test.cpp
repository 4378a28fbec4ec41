// Writes that fail part way: the process's file size limit is set so that
// the nth byte of the output cannot be written (SIGXFSZ ignored, so the write
// fails with EFBIG), for n at every byte of small outputs and at every
// boundary of large ones: the cd-track line, block headers, messages, the
// stdio and batch buffer sizes, the archive's entries and directory. Every
// such write must report failure; with room for the whole output it must
// succeed with exactly the bytes of an unlimited run. A file by name, a
// demo's or an archive's, appears whole or not at all: a failure leaves the
// folder as it was, an old file that was to be replaced included.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "conversion_outcome.h"
#include "demo_bytes.h"
#include "fuzz/sample_recordings.h"
#include "vorlan.h"

namespace {

using namespace demo_bytes;
using namespace sample_recordings;

// Limits the size of files this process writes for the object's life.
class file_size_limit {
public:
    explicit file_size_limit(size_t limit) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved_;
        limited.rlim_cur = static_cast<rlim_t>(limit);
        applied_ = setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    ~file_size_limit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_handler_);
    }
    file_size_limit(const file_size_limit&) = delete;
    file_size_limit& operator=(const file_size_limit&) = delete;
    bool applied() const { return applied_; }

private:
    rlimit saved_{};
    void (*previous_handler_)(int) = SIG_DFL;
    bool applied_ = false;
};

// Every limit from 0 to `size`.
std::vector<size_t> every_limit(size_t size) {
    std::vector<size_t> limits;
    for (size_t n = 0; n <= size; ++n) limits.push_back(n);
    return limits;
}

// 0, `size`, one byte either side of each of `boundaries` and of each
// multiple of the stdio buffer (4 KiB) below `size`.
std::vector<size_t> limits_around(size_t size, const std::vector<size_t>& boundaries) {
    std::set<size_t> limits = {0, 1, size - 1, size};
    for (size_t at : boundaries)
        for (size_t n : {at - 1, at, at + 1})
            if (n < size) limits.insert(n);
    for (size_t at = 4096; at < size; at += 4096)
        for (size_t n : {at - 1, at, at + 1}) limits.insert(n);
    return {limits.begin(), limits.end()};
}

// The offsets where each block's header, first message code and first
// payload byte start in the stored form of `source`, and the end of its
// cd-track line.
std::vector<size_t> demo_boundaries(const demo& source) {
    size_t at = std::to_string(source.cdtrack).size() + 1;
    std::vector<size_t> boundaries = {at - 1, at};
    for (const demo_block* block = source.blocks; block; block = block->next) {
        for (size_t word = 0; word <= 4; ++word) boundaries.push_back(at + 4 * word);
        boundaries.push_back(at + 17);
        at += 16 + block->length;
    }
    return boundaries;
}

enum class destination { path, path_replacing, buffered_stream, unbuffered_stream };

const char* destination_name(destination where) {
    switch (where) {
    case destination::path: return "path";
    case destination::path_replacing: return "path_replacing";
    case destination::buffered_stream: return "buffered_stream";
    case destination::unbuffered_stream: return "unbuffered_stream";
    }
    return "";
}

void PrintTo(destination where, std::ostream* out) { *out << destination_name(where); }

// A caller's stream already holds this before demo_write adds the demo.
const bytes STREAM_PREFIX = of("head:");

// What a replacing write finds at its name.
const bytes OLD_FILE = of("the demo file that was there before");

// Writes `source` under a limit of `limit` bytes to a new file, or over
// OLD_FILE; `written` receives the file's contents and `folder_after` what
// its folder holds then.
int write_limited(const demo& source, destination where, size_t limit, const std::string& path, bytes* written,
                  std::vector<std::string>* folder_after) {
    int status = -1;
    if (where == destination::path || where == destination::path_replacing) {
        const bool replacing = where == destination::path_replacing;
        if (replacing) write_file(path, OLD_FILE);
        const demo_option options[] = {{DEMO_WRITE_PATH, path.c_str()},
                                       {replacing ? DEMO_WRITE_OVERWRITE : DEMO_OPTIONS_END, nullptr},
                                       {DEMO_OPTIONS_END, nullptr}};
        const file_size_limit limited(limit);
        EXPECT_TRUE(limited.applied());
        status = demo_write(options, &source);
    } else {
        FILE* stream = std::fopen(path.c_str(), "wb");
        EXPECT_NE(stream, nullptr);
        if (!stream) return -1;
        if (where == destination::unbuffered_stream) std::setvbuf(stream, nullptr, _IONBF, 0);
        std::fwrite(STREAM_PREFIX.data(), 1, STREAM_PREFIX.size(), stream);
        std::fflush(stream);
        const demo_option options[] = {{DEMO_WRITE_FILE, stream}, {DEMO_OPTIONS_END, nullptr}};
        {
            const file_size_limit limited(STREAM_PREFIX.size() + limit);
            EXPECT_TRUE(limited.applied());
            status = demo_write(options, &source);
            std::fclose(stream);
        }
    }
    *written = read_file(path);
    *folder_after = describe_folder(std::filesystem::path(path).parent_path());
    std::remove(path.c_str());
    return status;
}

void expect_write_fails_below_full_size(const demo& source, destination where, const std::vector<size_t>& limits) {
    const bytes expected = store(source);
    const temp_folder folder;
    const std::string path = (folder / "written.dem").string();
    const bool by_name = where == destination::path || where == destination::path_replacing;
    const bytes prefix = by_name ? bytes{} : STREAM_PREFIX;
    for (size_t limit : limits) {
        bytes written;
        std::vector<std::string> folder_after;
        const int status = write_limited(source, where, limit, path, &written, &folder_after);
        if (limit < expected.size()) {
            ASSERT_EQ(status, DEMO_WRITE_FAILED) << destination_name(where) << ", room for " << limit << " of "
                                                 << expected.size() << " bytes";
            if (where == destination::path) {
                EXPECT_TRUE(folder_after.empty()) << "no file, and nothing beside its name";
            } else if (where == destination::path_replacing) {
                EXPECT_EQ(written, OLD_FILE);
                EXPECT_EQ(folder_after.size(), 1u) << "nothing beside the old file";
            } else {
                EXPECT_LE(written.size(), prefix.size() + limit);
            }
        } else {
            ASSERT_EQ(status, DEMO_OK) << destination_name(where) << ", room for all " << limit << " bytes";
            EXPECT_EQ(written, prefix + expected);
            EXPECT_EQ(folder_after.size(), 1u);
        }
    }
}

// `count` blocks of about 1 KiB each.
bytes large_blocks(int count) {
    bytes blocks;
    for (int i = 0; i < count; ++i)
        blocks = blocks + block(print(std::string(1000, static_cast<char>('a' + i % 26))) + nop(),
                                {static_cast<uint32_t>(i), 2, 3});
    return blocks;
}

// A recording larger than the stdio buffer and the writer's own batches.
bytes large_recording(int blocks) { return cdtrack("-7") + block(level_start(15, "start")) + large_blocks(blocks); }

class DemoWriteFailure : public testing::TestWithParam<destination> {};

INSTANTIATE_TEST_SUITE_P(Destinations, DemoWriteFailure,
                         testing::Values(destination::path, destination::path_replacing,
                                         destination::buffered_stream, destination::unbuffered_stream),
                         [](const testing::TestParamInfo<destination>& info) { return destination_name(info.param); });

TEST_P(DemoWriteFailure, EveryByteOfASmallDemoThatCannotBeWrittenIsAFailure) {
    for (uint32_t protocol : {15u, 666u, 999u}) {
        const demo_ptr loaded = load(every_kind_recording(protocol));
        ASSERT_TRUE(loaded);
        expect_write_fails_below_full_size(*loaded, GetParam(), every_limit(store(*loaded).size()));
    }
}

TEST_P(DemoWriteFailure, EveryBoundaryOfALargeDemoThatCannotBeWrittenIsAFailure) {
    const demo_ptr loaded = load(large_recording(60));
    ASSERT_TRUE(loaded);
    const size_t size = store(*loaded).size();
    ASSERT_GT(size, 3 * 16384u);
    expect_write_fails_below_full_size(*loaded, GetParam(), limits_around(size, demo_boundaries(*loaded)));
}

TEST_P(DemoWriteFailure, ADemoOfOnlyItsCdTrackLineFailsWithNoRoomForIt) {
    const demo empty_demo{0, -12, nullptr};
    expect_write_fails_below_full_size(empty_demo, GetParam(), every_limit(4));
}

// The converted level demos of `recording`, ready for the pack writer.
struct converted {
    explicit converted(const bytes& recording) : levels(load(recording), MARATHON_CAPACITY) {
        EXPECT_EQ(make_marathon(levels.recording(), levels.levels(), levels.capacity(), &level_count), 0);
        EXPECT_EQ(filter_demos(levels.levels(), level_count), 0);
    }
    recording_split<marathon_demo> levels;
    int level_count = 0;
};

// The stored demos' starts and the directory's entries of an archive.
std::vector<size_t> pak_boundaries(const bytes& archive) {
    std::vector<size_t> boundaries = {12};
    const auto dir_offset = static_cast<size_t>(le32_at(archive, 4));
    const auto dir_length = static_cast<size_t>(le32_at(archive, 8));
    for (size_t entry = dir_offset; entry < dir_offset + dir_length; entry += 64) {
        boundaries.push_back(entry);
        boundaries.push_back(entry + 56);
        boundaries.push_back(static_cast<size_t>(le32_at(archive, entry + 56)));
    }
    return boundaries;
}

void expect_pak_fails_below_full_size(const bytes& recording, bool every_byte) {
    const temp_folder folder;
    const std::string path = (folder / "levels.pak").string();
    converted source(recording);
    ASSERT_GT(source.level_count, 1);
    ASSERT_EQ(make_pak(path.c_str(), source.levels.levels(), source.level_count), 0);
    const bytes expected = read_file(path);
    std::remove(path.c_str());

    const std::vector<size_t> limits =
        every_byte ? every_limit(expected.size()) : limits_around(expected.size(), pak_boundaries(expected));
    for (size_t limit : limits) {
        int status = -1;
        {
            const file_size_limit limited(limit);
            ASSERT_TRUE(limited.applied());
            status = make_pak(path.c_str(), source.levels.levels(), source.level_count);
        }
        const bytes written = read_file(path);
        const std::vector<std::string> folder_after = describe_folder(folder.path());
        std::remove(path.c_str());
        if (limit < expected.size()) {
            ASSERT_EQ(status, PAK_WRITE_FAILED) << "room for " << limit << " of " << expected.size() << " bytes";
            ASSERT_TRUE(folder_after.empty()) << "room for " << limit << ": no archive, and nothing beside its name";
        } else {
            ASSERT_EQ(status, 0) << "room for all " << limit << " bytes";
            EXPECT_EQ(written, expected);
            EXPECT_EQ(folder_after.size(), 1u);
        }
    }
}

TEST(PakWriteFailure, EveryByteOfASmallArchiveThatCannotBeWrittenIsAFailure) {
    expect_pak_fails_below_full_size(marathon_recording(15), true);
    expect_pak_fails_below_full_size(marathon_recording(666), true);
    expect_pak_fails_below_full_size(marathon_recording(999, true), true);
}

TEST(PakWriteFailure, EveryBoundaryOfALargeArchiveThatCannotBeWrittenIsAFailure) {
    bytes recording = large_recording(30);
    for (const char* level : {"hall", "end"})
        recording = recording + block(level_start(15, level)) + large_blocks(20);
    expect_pak_fails_below_full_size(recording, false);
}

// The level-by-level run writes the archive while it reads: under every
// limit it fails as the whole-file stages do, and leaves nothing. A load
// error after the last level comes first, whatever the limit.
size_t stage_file_limit = 0;
std::optional<file_size_limit> stage_limit;

const conversion_outcome::stage_bounds LIMITED_AROUND_THE_STAGES{[] { stage_limit.emplace(stage_file_limit); },
                                                                 [] { stage_limit.reset(); }};

TEST(ConversionWriteFailure, LevelByLevelFailsAsTheWholeFileStagesUnderEveryLimit) {
    const temp_folder folder;
    bytes recording = large_recording(30);
    for (const char* level : {"hall", "end"}) recording = recording + block(level_start(15, level)) + large_blocks(20);
    for (const bytes& each : {recording, marathon_recording(666), recording + bytes{5}}) {
        const conversion_outcome::outcome unlimited = conversion_outcome::whole_file(each, folder.path());
        const std::vector<size_t> limits = unlimited.archive_exists
                                               ? limits_around(unlimited.archive.size(), pak_boundaries(unlimited.archive))
                                               : every_limit(64);
        for (size_t limit : limits) {
            SCOPED_TRACE("room for " + std::to_string(limit) + " bytes");
            stage_file_limit = limit;
            const conversion_outcome::outcome expected =
                conversion_outcome::whole_file(each, folder.path(), {}, LIMITED_AROUND_THE_STAGES);
            ASSERT_EQ(conversion_outcome::level_by_level(each, folder.path(), {}, LIMITED_AROUND_THE_STAGES), expected);
            if (unlimited.archive_exists && limit < unlimited.archive.size()) {
                ASSERT_EQ(expected.status, PAK_WRITE_FAILED);
                ASSERT_FALSE(expected.archive_exists) << "the failed archive is removed";
            }
        }
    }
}

}  // namespace
