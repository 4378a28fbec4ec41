// make_pak and pak_writer: the archive's layout byte for byte, and the
// folder after each of their failures, which is the folder before.
#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winioctl.h>
#include <io.h>
#else
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "demo_bytes.h"
#include "vorlan.h"

namespace {

using namespace demo_bytes;
namespace fs = std::filesystem;

// Three levels whose stored forms are known without the writer: the cd-track
// line of a level demo and its blocks as they stand in the recording.
const bytes start_blocks = block(level_start(15, "start") + print("s")) + block(print("t"), {1, 2, 3});
const bytes hall_blocks = block(level_start(15, "hall") + print("h"));
const bytes end_blocks = block(level_start(15, "end") + print("the end"));
const bytes start_stored = cdtrack("-1") + start_blocks;
const bytes hall_stored = cdtrack("-1") + hall_blocks;
const bytes end_stored = cdtrack("-1") + end_blocks;

class MakePak : public ::testing::Test {
protected:
    using split = recording_split<marathon_demo>;

    // Splits a recording of the first `count` of start, hall and end.
    void split_levels(int count) {
        bytes file = cdtrack() + block(print("before"));
        const bytes* all[] = {&start_blocks, &hall_blocks, &end_blocks};
        for (int i = 0; i < count; ++i) file = file + *all[i];
        int status = -1;
        demo_ptr recording = load(file, &status);
        ASSERT_EQ(status, DEMO_OK);
        levels_ = std::make_unique<split>(std::move(recording), 4);
        ASSERT_EQ(make_marathon(levels_->recording(), levels_->levels(), levels_->capacity(), &count_), 0);
        ASSERT_EQ(count_, count);
    }

    int make(const fs::path& path) { return make_pak(path.string().c_str(), levels_->levels(), count_); }

    temp_folder folder_;
    std::unique_ptr<split> levels_;
    int count_ = 0;
};

TEST_F(MakePak, LayoutOfZeroOneAndTwoEntries) {
    struct layout_case {
        int levels;
        bytes archive;
    };
    const int32_t start_size = static_cast<int32_t>(start_stored.size());
    const int32_t hall_size = static_cast<int32_t>(hall_stored.size());
    const layout_case cases[] = {
        {0, pak_header_bytes(12, 0)},
        {1, pak_header_bytes(12 + start_size, 64) + start_stored + pak_dir_entry_bytes("start.dem", 12, start_size)},
        {2, pak_header_bytes(12 + start_size + hall_size, 128) + start_stored + hall_stored +
                pak_dir_entry_bytes("start.dem", 12, start_size) +
                pak_dir_entry_bytes("hall.dem", 12 + start_size, hall_size)},
    };
    for (const layout_case& each : cases) {
        SCOPED_TRACE(each.levels);
        ASSERT_NO_FATAL_FAILURE(split_levels(each.levels));
        const fs::path path = folder_ / ("pak" + std::to_string(each.levels) + ".pak");
        ASSERT_EQ(make(path), 0);
        EXPECT_EQ(read_file(path), each.archive);
    }
}

TEST_F(MakePak, EntryNamesFillTheirFieldAndNoMore) {
    struct name_case {
        std::string name;
        std::string file_name;  // as the 56-byte field holds it, zeros after
    };
    const name_case cases[] = {
        {std::string(50, 'n'), std::string(50, 'n') + ".dem"},
        {std::string(51, 'n'), std::string(51, 'n') + ".dem"},
        // Longer than any name the splitter gives: cut, still zero-ended.
        {std::string(60, 'n'), std::string(55, 'n')},
    };
    ASSERT_NO_FATAL_FAILURE(split_levels(2));
    char* const given_name = (*levels_)[0].name;
    for (const name_case& each : cases) {
        SCOPED_TRACE(each.name.size());
        std::string name = each.name;
        (*levels_)[0].name = name.data();
        const fs::path path = folder_ / ("long" + std::to_string(each.name.size()) + ".pak");
        const int status = make(path);
        (*levels_)[0].name = given_name;
        ASSERT_EQ(status, 0);

        const pak_archive archive = read_pak(read_file(path));
        ASSERT_EQ(archive.entries.size(), 2u);
        const bytes field = pak_dir_entry_bytes(each.file_name, 0, 0);
        EXPECT_EQ(archive.entries[0].name_field, bytes(field.begin(), field.begin() + 56));
        EXPECT_EQ(archive.entries[0].content, start_stored);
        EXPECT_EQ(archive.entries[1].name, "hall.dem");
        EXPECT_EQ(archive.entries[1].content, hall_stored);
    }
}

TEST_F(MakePak, ExistingFileIsLeftAlone) {
    ASSERT_NO_FATAL_FAILURE(split_levels(2));
    struct existing_case {
        const char* what;
        bytes content;
    };
    const existing_case cases[] = {
        {"an earlier archive", pak_header_bytes(12, 0)},
        {"an empty file", {}},
        {"no archive at all", of("keep me")},
    };
    for (const existing_case& each : cases) {
        SCOPED_TRACE(each.what);
        const fs::path path = folder_ / "existing.pak";
        write_file(path, each.content);
        EXPECT_EQ(make(path), PAK_EXISTS);
        EXPECT_EQ(read_file(path), each.content);
        fs::remove(path);
    }
}

TEST_F(MakePak, DanglingLinkIsNotFollowed) {
    // The writer must not create the link's target through it.
    if (is_windows) GTEST_SKIP() << "making a link needs privileges on Windows";
    ASSERT_NO_FATAL_FAILURE(split_levels(2));
    const fs::path target = folder_ / "target.pak";
    const fs::path link = folder_ / "link.pak";
    fs::create_symlink(target, link);
    EXPECT_EQ(make(link), PAK_EXISTS);
    EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(MakePak, AnythingElseAtTheNameIsLeftAloneAtOnce) {
    ASSERT_NO_FATAL_FAILURE(split_levels(2));
    for (const occupant_case& each : OCCUPANTS) {
        SCOPED_TRACE(each.name);
        const fs::path path = occupy(folder_, each);
        const std::string before = describe_occupant(path);
        ASSERT_NE(before, "nothing");
        // A FIFO opened to test for it would block until another process
        // opened its other end; the bound ends such a wait.
        EXPECT_EQ(run_bounded([&] { return make(path); }), PAK_EXISTS);
        EXPECT_EQ(describe_occupant(path), before);
    }
}

TEST_F(MakePak, FolderThatDoesNotExistCannotBeOpened) {
    ASSERT_NO_FATAL_FAILURE(split_levels(1));
    EXPECT_EQ(make(folder_ / "missing" / "pak0.pak"), PAK_CANNOT_OPEN);
    EXPECT_FALSE(fs::exists(folder_ / "missing"));
    EXPECT_TRUE(fs::is_empty(folder_.path()));
}

TEST_F(MakePak, CorruptDemoInTheMiddleStopsBeforeTheDirectoryAndLeavesTheFolderAsItWas) {
    ASSERT_NO_FATAL_FAILURE(split_levels(3));
    write_file(folder_ / "bystander.dem", of("not the writer's"));
    const std::vector<std::string> before = describe_folder(folder_.path());
    // One byte more than its messages hold: the demo writer refuses the block.
    demo_block* const hall_first = (*levels_)[1].blocks;
    ++hall_first->length;
    EXPECT_EQ(make(folder_ / "corrupt.pak"), PAK_CORRUPT_DEMO);
    EXPECT_EQ(describe_folder(folder_.path()), before);

    // What the writer had written when it stopped, on a stream of this test's.
    const fs::path written_path = folder_ / "written.bin";
    FILE* stream = std::fopen(written_path.string().c_str(), "wb");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(write_pak(stream, levels_->levels(), count_), PAK_CORRUPT_DEMO);
    ASSERT_EQ(std::fclose(stream), 0);
    --hall_first->length;

    const bytes partial = read_file(written_path);
    const bytes expected_start = bytes(12, 0) + start_stored;
    ASSERT_GE(partial.size(), expected_start.size());
    EXPECT_EQ(bytes(partial.begin(), partial.begin() + static_cast<long>(expected_start.size())), expected_start);
    EXPECT_LE(partial.size(), expected_start.size() + hall_stored.size()) << "nothing after the corrupt demo";
    const std::string as_text(partial.begin(), partial.end());
    EXPECT_EQ(as_text.find("the end"), std::string::npos) << "the demo after it is not written";
    EXPECT_EQ(as_text.find(".dem"), std::string::npos) << "no directory";
}

// The steps of the archive's last moments failing one by one, and the name
// taken by another writer while this one wrote: the folder is left as it
// was, and what took the name as it came.
TEST_F(MakePak, FailingFinishLeavesTheFolderAsItWas) {
    using platform::file_step;
    ASSERT_NO_FATAL_FAILURE(split_levels(2));
    write_file(folder_ / "bystander.dem", of("not the writer's"));
    const fs::path path = folder_ / "levels.pak";
    const bytes other_archive = pak_header_bytes(12, 0);
    struct finish_case {
        const char* what;
        std::set<file_step> failing;
        bool name_taken_meanwhile;
        int status;
        bool posix_only;  // a step that only a POSIX publish takes
    };
    const std::set<file_step> no_links_no_flags = {file_step::hard_link, file_step::rename_flags};
    const auto with = [](std::set<file_step> steps, file_step step) {
        steps.insert(step);
        return steps;
    };
    const finish_case cases[] = {
        {"the flush to the disk", {file_step::flush}, false, PAK_WRITE_FAILED, false},
        {"the close", {file_step::close}, false, PAK_WRITE_FAILED, false},
        {"the publish", {file_step::hard_link, file_step::rename}, false, PAK_WRITE_FAILED, false},
        {"the name taken meanwhile", {}, true, PAK_EXISTS, false},
        {"the name taken meanwhile, no hard links", {file_step::hard_link}, true, PAK_EXISTS, false},
        // Where renames take no flags the name is claimed, and the claim
        // goes with the archive.
        {"the claim", with(no_links_no_flags, file_step::claim), false, PAK_WRITE_FAILED, true},
        {"the rename over the claim", with(no_links_no_flags, file_step::rename), false, PAK_WRITE_FAILED, true},
        {"the name taken meanwhile, no hard links, renames without flags", no_links_no_flags, true, PAK_EXISTS, true},
    };
    for (const finish_case& each : cases) {
        SCOPED_TRACE(each.what);
        if (is_windows && each.posix_only) continue;
        const std::vector<std::string> before = describe_folder(folder_.path());
        int status = -1;
        {
            // Another writer's archive appears just before the publish.
            const failing_file_steps faults(each.failing, [&](file_step step) {
                if (each.name_taken_meanwhile && (step == file_step::hard_link || step == file_step::rename) &&
                    !fs::exists(path))
                    write_file(path, other_archive);
            });
            status = make(path);
        }
        EXPECT_EQ(status, each.status);
        std::vector<std::string> expected = before;
        if (each.name_taken_meanwhile) {
            EXPECT_EQ(read_file(path), other_archive);
            expected.push_back("levels.pak: " + describe_occupant(path));
            std::sort(expected.begin(), expected.end());
        }
        EXPECT_EQ(describe_folder(folder_.path()), expected);
        fs::remove(path);
    }
}

// Without hard links the archive is published by a rename that replaces
// nothing. User-space file systems on the older interface answer EINVAL to
// a rename with any flag: there the name is claimed by an empty file created
// exclusively, and the archive renamed over it.
TEST_F(MakePak, WithoutHardLinksTheArchiveIsPublishedByARenameThatReplacesNothing) {
    if (is_windows) GTEST_SKIP() << "Windows publishes by a move, with no hard link to do without";
    using platform::file_step;
    ASSERT_NO_FATAL_FAILURE(split_levels(2));
    ASSERT_EQ(make(folder_ / "linked.pak"), 0);
    const bytes expected = read_file(folder_ / "linked.pak");
    fs::remove(folder_ / "linked.pak");
    struct publish_case {
        const char* what;
        std::set<file_step> failing;
        std::vector<file_step> asked;
        std::string at_the_rename;  // what stands at the name as the rename starts
    };
    const publish_case cases[] = {
        {"no hard links",
         {file_step::hard_link},
         {file_step::flush, file_step::close, file_step::hard_link, file_step::rename_flags, file_step::rename,
          file_step::folder_flush},
         "nothing"},
        {"no hard links, renames without flags",
         {file_step::hard_link, file_step::rename_flags},
         {file_step::flush, file_step::close, file_step::hard_link, file_step::rename_flags, file_step::claim,
          file_step::rename, file_step::folder_flush},
         "file holding ''"},
    };
    for (const publish_case& each : cases) {
        SCOPED_TRACE(each.what);
        const fs::path path = folder_ / "renamed.pak";
        int status = -1;
        std::vector<file_step> asked;
        std::string at_the_rename;
        {
            const failing_file_steps faults(each.failing, [&](file_step step) {
                if (step == file_step::rename) at_the_rename = describe_occupant(path);
            });
            status = make(path);
            asked = faults.asked();
        }
        EXPECT_EQ(status, 0);
        EXPECT_EQ(asked, each.asked);
        EXPECT_EQ(at_the_rename, each.at_the_rename);
        EXPECT_EQ(read_file(path), expected);
        EXPECT_EQ(describe_folder(folder_.path()).size(), 1u) << "nothing beside the archive";
        fs::remove(path);
    }
}

// NFS may answer a retransmitted link "exists" when the first request made
// the link and its answer was lost: the name is then the archive itself,
// and the publish succeeded. (With another file at the name the answer
// stays a taken name: FailingFinishLeavesTheFolderAsItWas.)
TEST_F(MakePak, LinkAnsweredExistsAfterItWasMadeIsThePublish) {
    if (is_windows) GTEST_SKIP() << "Windows publishes by a move, not a hard link";
    using platform::file_step;
    ASSERT_NO_FATAL_FAILURE(split_levels(2));
    ASSERT_EQ(make(folder_ / "reference.pak"), 0);
    const bytes expected = read_file(folder_ / "reference.pak");
    fs::remove(folder_ / "reference.pak");
    const fs::path path = folder_ / "linked.pak";
    std::vector<file_step> asked;
    int status = -1;
    {
        const failing_file_steps faults({file_step::link_answer});
        status = make(path);
        asked = faults.asked();
    }
    EXPECT_EQ(status, 0);
    EXPECT_EQ(asked, (std::vector<file_step>{file_step::flush, file_step::close, file_step::hard_link,
                                             file_step::link_answer, file_step::folder_flush}))
        << "no rename after the link";
    EXPECT_EQ(read_file(path), expected);
    EXPECT_EQ(describe_folder(folder_.path()), std::vector<std::string>{"linked.pak: " + describe_occupant(path)})
        << "nothing beside the archive";
    fs::remove(path);
}

// A name longer than its file system takes could never be given to the
// archive: the writer cannot open it, and writes nothing.
TEST_F(MakePak, NameLongerThanTheFileSystemTakesCannotBeOpened) {
    ASSERT_NO_FATAL_FAILURE(split_levels(1));
    const std::string path = (folder_ / std::string(256, 'n')).string();
    pak_writer archive;
    EXPECT_EQ(archive.open(path.c_str()), PAK_CANNOT_OPEN);
    EXPECT_TRUE(fs::is_empty(folder_.path()));
    EXPECT_EQ(make(path), PAK_CANNOT_OPEN);
    EXPECT_TRUE(fs::is_empty(folder_.path()));
}

// Windows answers "access denied" for a free name in a folder that may not
// be listed: that is no archive in the way but a name that cannot be used.
TEST_F(MakePak, NameTheSystemWillNotShowCannotBeOpened) {
#ifndef _WIN32
    GTEST_SKIP() << "on POSIX systems the create itself meets the refusal";
#else
    ASSERT_NO_FATAL_FAILURE(split_levels(1));
    platform::inject_name_lookup_error(ERROR_ACCESS_DENIED);
    const int status = make(folder_ / "pak0.pak");
    platform::inject_name_lookup_error(0);
    EXPECT_EQ(status, PAK_CANNOT_OPEN);
    EXPECT_TRUE(fs::is_empty(folder_.path()));
#endif
}

// The writer as a conversion that stores level demos as they come uses it.
TEST_F(MakePak, WriterStoresLevelByLevelBesideTheNameUntilFinished) {
    ASSERT_NO_FATAL_FAILURE(split_levels(2));
    ASSERT_EQ(make(folder_ / "whole.pak"), 0);
    const bytes expected = read_file(folder_ / "whole.pak");
    fs::remove(folder_ / "whole.pak");
    const std::string path = (folder_ / "levels.pak").string();

    // Only the pending file is there while the archive is written.
    const auto expect_only_pending = [&] {
        const std::vector<std::string> entries = describe_folder(folder_.path());
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_TRUE(is_pending_name(entries[0].substr(0, entries[0].find(':')), "levels.pak")) << entries[0];
    };
    {
        pak_writer archive;
        ASSERT_EQ(archive.open(path.c_str()), 0);
        ASSERT_NO_FATAL_FAILURE(expect_only_pending());
        ASSERT_EQ(archive.store((*levels_)[0]), 0);
        ASSERT_EQ(archive.store((*levels_)[1]), 0);
        ASSERT_NO_FATAL_FAILURE(expect_only_pending());
        ASSERT_EQ(archive.finish(), 0);
        EXPECT_EQ(archive.store((*levels_)[0]), PAK_CANNOT_OPEN) << "nothing is open after the finish";
    }
    EXPECT_EQ(read_file(path), expected);
    EXPECT_EQ(describe_folder(folder_.path()).size(), 1u);
    fs::remove(path);

    // Given up before the finish, the writer leaves nothing.
    {
        pak_writer archive;
        ASSERT_EQ(archive.open(path.c_str()), 0);
        ASSERT_EQ(archive.store((*levels_)[0]), 0);
    }
    EXPECT_TRUE(fs::is_empty(folder_.path()));

    // After a failure every step gives that failure.
    {
        pak_writer archive;
        ASSERT_EQ(archive.open(path.c_str()), 0);
        demo_block* const hall_first = (*levels_)[1].blocks;
        ++hall_first->length;
        EXPECT_EQ(archive.store((*levels_)[1]), PAK_CORRUPT_DEMO);
        --hall_first->length;
        EXPECT_TRUE(fs::is_empty(folder_.path())) << "removed at the failure";
        EXPECT_EQ(archive.store((*levels_)[0]), PAK_CORRUPT_DEMO);
        EXPECT_EQ(archive.finish(), PAK_CORRUPT_DEMO);
    }
    EXPECT_TRUE(fs::is_empty(folder_.path()));

    // A name that is taken is such a failure too.
    write_file(path, of("not the tool's"));
    {
        pak_writer archive;
        EXPECT_EQ(archive.open(path.c_str()), PAK_EXISTS);
        EXPECT_EQ(archive.store((*levels_)[0]), PAK_EXISTS);
        EXPECT_EQ(archive.finish(), PAK_EXISTS);
    }
    EXPECT_EQ(read_file(path), of("not the tool's"));
    EXPECT_EQ(describe_folder(folder_.path()).size(), 1u);
}

#ifndef _WIN32
// make_pak in a child whose files may grow to `limit` bytes only; the child
// reports the status through a pipe.
int make_pak_limited(const fs::path& path, const marathon_demo* levels, int count, rlim_t limit) {
    int report[2];
    if (pipe(report) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead of ending the child
        const rlimit file_size{limit, limit};
        int status = setrlimit(RLIMIT_FSIZE, &file_size) == 0 ? make_pak(path.c_str(), levels, count) : -2;
        const bool sent = write(report[1], &status, sizeof status) == static_cast<ssize_t>(sizeof status);
        _exit(sent ? 0 : 1);
    }
    close(report[1]);
    int status = -3;
    if (child < 0 || read(report[0], &status, sizeof status) != static_cast<ssize_t>(sizeof status)) status = -3;
    close(report[0]);
    int child_status = 0;
    if (child > 0) waitpid(child, &child_status, 0);
    return status;
}
#endif

TEST_F(MakePak, FailedWritesAreReported) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a file size limit, which Windows lacks";
#else
    ASSERT_NO_FATAL_FAILURE(split_levels(2));
    const rlim_t demos_end = 12 + start_stored.size() + hall_stored.size();
    const rlim_t archive_size = demos_end + 128;
    struct limit_case {
        const char* what;
        rlim_t limit;
        int status;
    };
    const limit_case cases[] = {
        {"not even the header", 0, PAK_WRITE_FAILED},
        {"header only", 12, PAK_WRITE_FAILED},
        {"inside the first demo", 12 + start_stored.size() / 2, PAK_WRITE_FAILED},
        {"inside the second demo", demos_end - 1, PAK_WRITE_FAILED},
        {"no room for the directory", demos_end, PAK_WRITE_FAILED},
        {"last directory byte missing", archive_size - 1, PAK_WRITE_FAILED},
        {"exactly enough", archive_size, 0},
    };
    for (const limit_case& each : cases) {
        SCOPED_TRACE(each.what);
        const fs::path path = folder_ / ("limited" + std::to_string(each.limit) + ".pak");
        const std::vector<std::string> before = describe_folder(folder_.path());
        EXPECT_EQ(make_pak_limited(path, levels_->levels(), count_, each.limit), each.status);
        if (each.status == 0) {
            EXPECT_EQ(read_file(path).size(), archive_size);
            fs::remove(path);
        }
        EXPECT_EQ(describe_folder(folder_.path()), before) << "nothing left beside the name either";
    }
#endif
}

// Opens `path` for reading and writing as a new sparse file, so that seeking
// far into it writes nothing. Linux files are sparse by themselves; a Windows
// file has to be made so, on a file system that knows them.
FILE* open_sparse(const fs::path& path) {
    FILE* file = std::fopen(path.string().c_str(), "w+b");
#ifdef _WIN32
    DWORD returned = 0;
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    if (file && !DeviceIoControl(handle, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr)) {
        std::fclose(file);
        return nullptr;
    }
#endif
    return file;
}

// `count` bytes of the file at `path` from `offset` on (fewer at its end).
bytes read_at(const fs::path& path, int64_t offset, size_t count) {
    file_ptr file(std::fopen(path.string().c_str(), "rb"));
    bytes content(count);
    if (!file || std::fseek(file.get(), static_cast<long>(offset), SEEK_SET) != 0) return {};
    content.resize(std::fread(content.data(), 1, count, file.get()));
    return content;
}

TEST_F(MakePak, TwoGibibyteLimitCoversTheDirectory) {
    // The pack writer starts on a stream already far into a sparse file, so
    // the archive's end comes near 2^31 - 1 bytes without writing them.
    constexpr int64_t LIMIT = std::numeric_limits<int32_t>::max();
    struct limit_case {
        const char* what;
        int levels;
        int64_t end_of_demos;  // where the last stored demo would end
        int status;
    };
    const int64_t demos = 12 + static_cast<int64_t>(start_stored.size() + hall_stored.size());
    const limit_case cases[] = {
        {"two entries, the directory ends at the limit", 2, LIMIT - 128, 0},
        {"two entries, the directory passes it by a byte", 2, LIMIT - 127, PAK_WRITE_FAILED},
        {"the demos end at the limit", 2, LIMIT, PAK_WRITE_FAILED},
        {"the last demo passes it", 2, LIMIT + 1, PAK_WRITE_FAILED},
        {"no entries, the placeholder ends at the limit", 0, LIMIT, 0},
        {"no entries, the placeholder passes it", 0, LIMIT + 1, PAK_WRITE_FAILED},
    };
    for (const limit_case& each : cases) {
        SCOPED_TRACE(each.what);
        ASSERT_NO_FATAL_FAILURE(split_levels(each.levels));
        const int64_t start = each.end_of_demos - (each.levels == 0 ? 12 : demos);
        const fs::path path = folder_ / "near_the_limit.pak";
        FILE* archive = open_sparse(path);
        ASSERT_NE(archive, nullptr) << "a new sparse file";
        ASSERT_EQ(std::fseek(archive, static_cast<long>(start), SEEK_SET), 0);
        const int status = write_pak(archive, levels_->levels(), count_);
        ASSERT_EQ(std::fclose(archive), 0);
        EXPECT_EQ(status, each.status);

        const auto size = static_cast<int64_t>(fs::file_size(path));
        const bytes header = read_at(path, 0, 12);
        if (each.status == 0) {
            const int32_t dir_length = 64 * count_;
            EXPECT_EQ(size, LIMIT);
            EXPECT_EQ(header, pak_header_bytes(static_cast<int32_t>(LIMIT) - dir_length, dir_length));
            if (count_ == 2) {
                const auto start_at = static_cast<int32_t>(start + 12);
                const auto hall_at = static_cast<int32_t>(start_at + start_stored.size());
                EXPECT_EQ(read_at(path, LIMIT - 128, 128),
                          pak_dir_entry_bytes("start.dem", start_at, static_cast<int32_t>(start_stored.size())) +
                              pak_dir_entry_bytes("hall.dem", hall_at, static_cast<int32_t>(hall_stored.size())));
                EXPECT_EQ(read_at(path, hall_at, hall_stored.size()), hall_stored);
            }
        } else {
            EXPECT_EQ(header, bytes(12, 0)) << "a failed archive never gets its real header";
            EXPECT_EQ(size, each.end_of_demos) << "no directory after the demos";
        }
        fs::remove(path);
    }
}

}  // namespace
