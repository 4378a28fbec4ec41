// Running out of memory at every allocation in turn. This executable
// replaces the global operator new and delete (every form) with counting
// versions that can fail the nth allocation: a nothrow form then returns
// null, a throwing form throws std::bad_alloc. Records and payloads come from
// the library's own memory, which asks the same count through its fault
// hook, so the nth allocation of either kind fails. Each operation is run with
// allocation 1, 2, 3, ... failing until a run meets no failure; every run
// that met one must report the operation's out-of-memory status and leave as
// many allocations alive as it found, and the last run must succeed with the
// result of a run that never failed.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "conversion_outcome.h"
#include "demo_testing.h"
#include "demfilter.h"
#include "demo_bytes.h"
#include "fuzz/sample_recordings.h"
#include "vorlan.h"

namespace {

struct {
    bool armed = false;
    long long made = 0;     // allocations asked for since the arming
    long long fail_at = 0;  // which of them fails
    bool failed = false;    // whether that one was reached
    // Allocations made and not yet released; the reading thread of the
    // level-by-level run releases its own while the run goes on.
    std::atomic<long long> live = 0;
} allocations;

bool allocation_fails() {
    if (!allocations.armed || ++allocations.made != allocations.fail_at) return false;
    allocations.failed = true;
    return true;
}

// The library's memory asks before each record and payload.
const bool library_hooked = [] {
    demo_inject_faults([](void*) { return allocation_fails(); }, nullptr);
    return true;
}();

// The test process's folder of temporary files lives to the end of the run:
// it is made before any count starts, not inside the first operation that
// wants a temporary file.
const bool temporary_folder_made = !temporary_files::process_folder::path().empty();

// Allocations alive of both kinds.
long long live_allocations() { return allocations.live + demo_count_allocations(); }

void* counted_allocation(std::size_t size, std::size_t alignment, bool may_throw) {
    if (allocation_fails()) {
        if (may_throw) throw std::bad_alloc();
        return nullptr;
    }
    if (size == 0) size = 1;
#ifdef _WIN32
    // No aligned_alloc there; every allocation comes from the aligned heap,
    // so that one release fits all.
    void* memory = _aligned_malloc(size, std::max(alignment, alignof(std::max_align_t)));
#else
    void* memory = alignment <= alignof(std::max_align_t)
                       ? std::malloc(size)
                       : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
#endif
    if (!memory) {
        if (may_throw) throw std::bad_alloc();
        return nullptr;
    }
    ++allocations.live;
    return memory;
}

void counted_release(void* memory) {
    if (!memory) return;
    --allocations.live;
#ifdef _WIN32
    _aligned_free(memory);
#else
    std::free(memory);
#endif
}

constexpr std::size_t PLAIN = alignof(std::max_align_t);

}  // namespace

void* operator new(std::size_t size) { return counted_allocation(size, PLAIN, true); }
void* operator new[](std::size_t size) { return counted_allocation(size, PLAIN, true); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_allocation(size, PLAIN, false); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return counted_allocation(size, PLAIN, false);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return counted_allocation(size, static_cast<std::size_t>(alignment), true);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return counted_allocation(size, static_cast<std::size_t>(alignment), true);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return counted_allocation(size, static_cast<std::size_t>(alignment), false);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return counted_allocation(size, static_cast<std::size_t>(alignment), false);
}
void operator delete(void* memory) noexcept { counted_release(memory); }
void operator delete[](void* memory) noexcept { counted_release(memory); }
void operator delete(void* memory, std::size_t) noexcept { counted_release(memory); }
void operator delete[](void* memory, std::size_t) noexcept { counted_release(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { counted_release(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { counted_release(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { counted_release(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { counted_release(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { counted_release(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { counted_release(memory); }
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept { counted_release(memory); }
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
    counted_release(memory);
}

namespace {

using namespace demo_bytes;
using namespace sample_recordings;
using split = recording_split<marathon_demo>;

// Runs `operation` with its nth allocation failing; tells whether it was
// reached.
template <class Operation>
int with_failing_allocation(long long n, Operation operation, bool* failed) {
    allocations.made = 0;
    allocations.fail_at = n;
    allocations.failed = false;
    allocations.armed = true;
    const int status = operation();
    allocations.armed = false;
    *failed = allocations.failed;
    return status;
}

// `attempt(n, &failed)` sets up, runs the operation under
// with_failing_allocation, checks what it can and releases everything.
template <class Attempt>
void fail_each_allocation(Attempt attempt, int out_of_memory_status, int success_status = 0) {
    constexpr long long GIVE_UP = 1000000;
    for (long long n = 1; n < GIVE_UP; ++n) {
        ASSERT_TRUE(library_hooked);
        ASSERT_TRUE(temporary_folder_made);
        const long long live_before = live_allocations();
        bool failed = false;
        const int status = attempt(n, &failed);
        ASSERT_EQ(live_allocations(), live_before) << "left allocated with allocation " << n << " failing";
        if (!failed) {
            EXPECT_EQ(status, success_status) << "with all " << n - 1 << " allocations made";
            EXPECT_GT(n, 1) << "the operation allocates nothing";
            return;
        }
        ASSERT_EQ(status, out_of_memory_status) << "with allocation " << n << " failing";
    }
    FAIL() << "no run succeeded";
}

split load_split(const bytes& recording) {
    int status = -1;
    demo_ptr loaded = load(recording, &status);
    EXPECT_EQ(status, DEMO_OK);
    return split(std::move(loaded), MARATHON_CAPACITY);
}

// The stored form of every level demo, to compare a run that met no failure
// with one that was never armed.
std::vector<bytes> stored_levels(split& levels, int level_count) {
    std::vector<bytes> stored;
    for (int i = 0; i < level_count; ++i) stored.push_back(store(levels[i]));
    return stored;
}

struct recording_case {
    const char* name;
    bytes content;
};

void PrintTo(const recording_case& recording, std::ostream* out) { *out << recording.name; }

std::vector<recording_case> recordings() {
    return {{"every_kind_15", every_kind_recording(15)},
            {"every_kind_666", every_kind_recording(666)},
            {"marathon_15", marathon_recording(15)},
            {"marathon_666", marathon_recording(666)},
            {"every_kind_999", every_kind_recording(999)},
            {"banner_marathon_999", marathon_recording(999, true)},
            {"extended_dialect", extended_dialect_recording()}};
}

class AllocationFailure : public testing::TestWithParam<recording_case> {};

INSTANTIATE_TEST_SUITE_P(Recordings, AllocationFailure, testing::ValuesIn(recordings()),
                         [](const testing::TestParamInfo<recording_case>& info) { return info.param.name; });

TEST_P(AllocationFailure, ReadFromStreamReportsNoMemoryAndKeepsNothing) {
    const bytes& content = GetParam().content;
    fail_each_allocation(
        [&](long long n, bool* failed) {
            file_ptr stream = memory_stream(content);
            const demo_option options[] = {{DEMO_READ_FILE, stream.get()}, {DEMO_OPTIONS_END, nullptr}};
            demo* const untouched = reinterpret_cast<demo*>(&allocations);
            demo* loaded = untouched;
            const int status = with_failing_allocation(n, [&] { return demo_read(options, &loaded); }, failed);
            if (status != DEMO_OK) {
                EXPECT_EQ(loaded, untouched);
                return status;
            }
            EXPECT_EQ(store(*loaded), content);
            demo_free(loaded);
            return status;
        },
        DEMO_NO_MEMORY, DEMO_OK);
}

TEST_P(AllocationFailure, ReadFromPathReportsNoMemoryAndKeepsNothing) {
    const temp_folder folder;
    const std::string path = (folder / "recording.dem").string();
    write_file(path, GetParam().content);
    fail_each_allocation(
        [&](long long n, bool* failed) {
            const demo_option options[] = {{DEMO_READ_PATH, path.c_str()}, {DEMO_OPTIONS_END, nullptr}};
            demo* loaded = nullptr;
            const int status = with_failing_allocation(n, [&] { return demo_read(options, &loaded); }, failed);
            if (status == DEMO_OK) {
                EXPECT_EQ(store(*loaded), GetParam().content);
                demo_free(loaded);
            }
            return status;
        },
        DEMO_NO_MEMORY, DEMO_OK);
}

TEST_P(AllocationFailure, SplitReportsNoMemoryAndEveryPieceStaysReleasable) {
    const bytes& content = GetParam().content;
    int expected_count = -1;
    std::vector<std::string> expected_names;
    {
        split reference = load_split(content);
        ASSERT_EQ(make_marathon(reference.recording(), reference.levels(), reference.capacity(), &expected_count), 0);
        for (int i = 0; i < expected_count; ++i) expected_names.push_back(reference[i].name);
    }
    fail_each_allocation(
        [&](long long n, bool* failed) {
            split levels = load_split(content);
            int level_count = -1;
            const int status = with_failing_allocation(
                n, [&] { return make_marathon(levels.recording(), levels.levels(), levels.capacity(), &level_count); },
                failed);
            if (status != 0) {
                EXPECT_EQ(level_count, 0);
                for (int i = 0; i < levels.capacity(); ++i) {
                    if (!levels[i].level_name) {
                        EXPECT_EQ(levels[i].blocks, nullptr) << "level " << i << " not opened";
                    }
                }
                return status;
            }
            EXPECT_EQ(level_count, expected_count);
            for (int i = 0; i < level_count && i < expected_count; ++i) EXPECT_EQ(levels[i].name, expected_names[i]);
            return status;
        },
        DEMO_NO_MEMORY);
}

TEST_P(AllocationFailure, FilterPassReportsNoMemoryAndEveryPieceStaysReleasable) {
    const bytes& content = GetParam().content;
    std::vector<bytes> expected;
    {
        split reference = load_split(content);
        int level_count = 0;
        ASSERT_EQ(make_marathon(reference.recording(), reference.levels(), reference.capacity(), &level_count), 0);
        ASSERT_EQ(filter_demos(reference.levels(), level_count), 0);
        expected = stored_levels(reference, level_count);
    }
    fail_each_allocation(
        [&](long long n, bool* failed) {
            split levels = load_split(content);
            int level_count = 0;
            EXPECT_EQ(make_marathon(levels.recording(), levels.levels(), levels.capacity(), &level_count), 0);
            const int status =
                with_failing_allocation(n, [&] { return filter_demos(levels.levels(), level_count); }, failed);
            if (status == 0) {
                EXPECT_EQ(stored_levels(levels, level_count), expected);
            }
            return status;
        },
        DEMO_NO_MEMORY);
}

TEST_P(AllocationFailure, PackWriterReportsNoMemoryAndLeavesNoArraysAndNoFile) {
    const bytes& content = GetParam().content;
    const temp_folder folder;
    const std::string path = (folder / "levels.pak").string();
    bytes expected;
    {
        split reference = load_split(content);
        int level_count = 0;
        ASSERT_EQ(make_marathon(reference.recording(), reference.levels(), reference.capacity(), &level_count), 0);
        ASSERT_EQ(filter_demos(reference.levels(), level_count), 0);
        ASSERT_EQ(make_pak(path.c_str(), reference.levels(), level_count), 0);
        expected = read_file(path);
        std::filesystem::remove(path);
    }
    fail_each_allocation(
        [&](long long n, bool* failed) {
            split levels = load_split(content);
            int level_count = 0;
            EXPECT_EQ(make_marathon(levels.recording(), levels.levels(), levels.capacity(), &level_count), 0);
            EXPECT_EQ(filter_demos(levels.levels(), level_count), 0);
            const int status =
                with_failing_allocation(n, [&] { return make_pak(path.c_str(), levels.levels(), level_count); }, failed);
            if (status == 0) {
                EXPECT_EQ(read_file(path), expected);
            } else {
                EXPECT_TRUE(std::filesystem::is_empty(folder.path())) << "no archive, and nothing beside its name";
            }
            std::filesystem::remove(path);
            return status;
        },
        PAK_NO_MEMORY);
}

// --- the level-by-level run against the whole-file stages -----------------------

using conversion_outcome::outcome;
using conversion_outcome::stage_bounds;

const stage_bounds ARMED_AROUND_THE_STAGES{[] {
                                               allocations.made = 0;
                                               allocations.failed = false;
                                               allocations.armed = true;
                                           },
                                           [] { allocations.armed = false; }};

// An outcome told by its stage, status and counts and a digest of its
// texts and archive, so that noting it allocates nothing.
struct outcome_key {
    conversion_outcome::stage failed;
    int status;
    int level_count;
    bool archive_exists;
    size_t digest;

    bool operator==(const outcome_key&) const = default;
};

void PrintTo(const outcome_key& key, std::ostream* out) {
    *out << "{failed " << conversion_outcome::stage_name(key.failed) << ", status " << key.status << ", "
         << key.level_count << " levels, archive " << (key.archive_exists ? "left" : "none") << "}";
}

outcome_key key_of(const outcome& result) {
    size_t digest = 0;
    const auto mix = [&digest](std::string_view part) {
        digest = digest * 1000003 ^ std::hash<std::string_view>{}(part);
    };
    for (const auto* texts : {&result.level_names, &result.names, &result.time_texts})
        for (const std::string& text : *texts) mix(text);
    mix({reinterpret_cast<const char*>(result.archive.data()), result.archive.size()});
    return {result.failed, result.status, result.level_count, result.archive_exists, digest};
}

// How often each outcome came of a failing allocation.
using outcome_counts = std::vector<std::pair<outcome_key, int>>;

void count(outcome_counts& counts, const outcome_key& result) {
    for (auto& [seen, times] : counts)
        if (seen == result) {
            ++times;
            return;
        }
    counts.emplace_back(result, 1);
}

// Runs `convert` with its 1st, 2nd, ... allocation failing until one run
// meets no failure, which must give `unfailed`. Every run must leave as many
// allocations alive as it found. Returns the outcomes of the runs that met a
// failure, but for those that gave `unfailed` all the same.
template <class Convert>
outcome_counts failing_outcomes(Convert convert, const outcome& unfailed, const char* what) {
    SCOPED_TRACE(what);
    const outcome_key unfailed_key = key_of(unfailed);
    outcome_counts counts;
    for (long long n = 1; n < 1000000; ++n) {
        allocations.fail_at = n;
        const long long live_before = live_allocations();
        const outcome_key result = key_of(convert());
        EXPECT_EQ(live_allocations(), live_before) << "left allocated with allocation " << n << " failing";
        if (!allocations.failed) {
            EXPECT_EQ(result, unfailed_key) << "with all " << n - 1 << " allocations made";
            return counts;
        }
        if (result != unfailed_key) count(counts, result);
        if (testing::Test::HasFailure()) return counts;
    }
    ADD_FAILURE() << "no run succeeded";
    return counts;
}

bool same_counts(const outcome_counts& left, const outcome_counts& right) {
    if (left.size() != right.size()) return false;
    for (const auto& [seen, times] : left)
        if (std::find(right.begin(), right.end(), std::make_pair(seen, times)) == right.end()) return false;
    return true;
}

// The same outcomes, each as often but for load errors, which need only come
// of both: the level-by-level run holds the blocks that no stage reads as
// their bytes, not as records, and so allocates otherwise while it reads.
bool same_counts_but_for_loading(const outcome_counts& left, const outcome_counts& right) {
    const auto but_loading = [](const outcome_counts& counts) {
        outcome_counts kept;
        for (const auto& [seen, times] : counts)
            kept.emplace_back(seen, seen.failed == conversion_outcome::stage::load ? 0 : times);
        return kept;
    };
    return same_counts(but_loading(left), but_loading(right));
}

struct recording_for_sweep {
    const char* name;
    bytes content;
};

void PrintTo(const recording_for_sweep& recording, std::ostream* out) { *out << recording.name; }

std::vector<recording_for_sweep> recordings_for_sweep() {
    // More level starts than entries: the whole-file stages name none.
    bytes too_many = cdtrack();
    for (int i = 0; i < 201; ++i)
        too_many = too_many + block(level_start(15, "l" + std::to_string(i)) + command("reconnect\n"));
    const bytes shared = demo_file({block(print("head")), block(level_start(15, "a")), block(command("reconnect\n")),
                                    block(level_start(15, "b") + level_start(15, "c")),
                                    block(screen_text("Grenade 2") + print("The recorded time was ") + print("9")),
                                    block(command("reconnect\n")), block(level_start(15, "d"))});
    return {{"every_kind_15", every_kind_recording(15)},
            {"every_kind_666", every_kind_recording(666)},
            {"marathon_15", marathon_recording(15)},
            {"marathon_666", marathon_recording(666)},
            {"shared_list", shared},
            {"marathon_then_stray_bytes", marathon_recording(666) + bytes{3}},
            {"too_many_levels", too_many}};
}

class LevelByLevelAllocationFailure : public testing::TestWithParam<recording_for_sweep> {};

INSTANTIATE_TEST_SUITE_P(Recordings, LevelByLevelAllocationFailure, testing::ValuesIn(recordings_for_sweep()),
                         [](const testing::TestParamInfo<recording_for_sweep>& info) { return info.param.name; });

// Allocation n of one run is not allocation n of the other, since the
// level-by-level run interleaves the stages; but every allocation of the
// whole-file stages after the load is made by the level-by-level run too,
// for the same step, so each outcome of a failure comes as often of either,
// and a load error of both. Allocations
// that only the level-by-level run makes (a level filtered before a load
// error or the splitter's failure that the whole-file stages would stop at)
// must not change the result.
TEST_P(LevelByLevelAllocationFailure, EveryOutcomeComesAsOftenAsOfTheWholeFileStages) {
    const bytes& content = GetParam().content;
    const temp_folder folder;
    const outcome unfailed = conversion_outcome::whole_file(content, folder.path());
    ASSERT_EQ(conversion_outcome::level_by_level(content, folder.path()), unfailed);
    const outcome_counts whole = failing_outcomes(
        [&] { return conversion_outcome::whole_file(content, folder.path(), {}, ARMED_AROUND_THE_STAGES); }, unfailed,
        "whole-file stages");
    const outcome_counts level_by_level = failing_outcomes(
        [&] { return conversion_outcome::level_by_level(content, folder.path(), {}, ARMED_AROUND_THE_STAGES); },
        unfailed, "level by level");
    ASSERT_FALSE(whole.empty());
    EXPECT_TRUE(same_counts_but_for_loading(level_by_level, whole)) << testing::PrintToString(level_by_level) << "\nagainst\n"
                                                    << testing::PrintToString(whole);
    for (const auto& [result, times] : level_by_level) EXPECT_FALSE(result.archive_exists) << "an archive is left";
    // Failing allocations that only the level-by-level run makes left the
    // unfailed result: this recording has such allocations when its load or
    // split fails after a level was complete.
}

// The filters one by one: a failed allocation leaves the demo as it was.
TEST(FilterAllocationFailure, NopBlockAndReconnectLeaveTheDemoUnchanged) {
    const bytes content = demo_file({block(print("hello\n") + command("reconnect\n"))});
    fail_each_allocation(
        [&](long long n, bool* failed) {
            demo_ptr loaded = load(content);
            const int status = with_failing_allocation(n, [&] { return add_nop_block(loaded.get()); }, failed);
            if (status == FILTER_NO_MEMORY) {
                EXPECT_EQ(store(*loaded), content);
            }
            return status;
        },
        FILTER_NO_MEMORY, 1);
    fail_each_allocation(
        [&](long long n, bool* failed) {
            demo_ptr loaded = load(content);
            const int status =
                with_failing_allocation(n, [&] { return replace_reconnect(loaded.get(), "playdemo next\n"); }, failed);
            const bytes stored = store(*loaded);
            if (status == FILTER_NO_MEMORY) {
                EXPECT_EQ(stored, content);
            }
            if (status == 1) {
                EXPECT_NE(stored, content);
            }
            return status;
        },
        FILTER_NO_MEMORY, 1);
}

TEST(FilterAllocationFailure, SplitAndClosingBlocksLeaveTheDemoUnchanged) {
    // The reconnect after three bytes of a full block: the replacement
    // needs two more blocks.
    bytes full = print("q") + command("reconnect\n");
    while (full.size() + 2002 <= 65536) full = full + print(std::string(2000, 'p'));
    full = full + print(std::string(65536 - full.size() - 2, 'r'));
    const bytes content = demo_file({block(full, {1, 2, 3})});
    ASSERT_EQ(full.size(), 65536u);
    ASSERT_TRUE(load(content));
    fail_each_allocation(
        [&](long long n, bool* failed) {
            demo_ptr loaded = load(content);
            const int status =
                with_failing_allocation(n, [&] { return replace_reconnect(loaded.get(), "playdemo next\n"); }, failed);
            const size_t blocks = blocks_of(loaded->blocks).size();
            if (status == FILTER_NO_MEMORY) {
                EXPECT_EQ(store(*loaded), content);
            }
            if (status == 1) {
                EXPECT_EQ(blocks, 3u);
            }
            return status;
        },
        FILTER_NO_MEMORY, 1);
    for (const char* command : {"playdemo next\n", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(command ? command : "disconnect");
        const bytes small = demo_file({block(print("a"), {1, 2, 3})});
        fail_each_allocation(
            [&](long long n, bool* failed) {
                demo_ptr loaded = load(small);
                const int status =
                    with_failing_allocation(n, [&] { return append_closing_block(loaded.get(), command); }, failed);
                const bytes stored = store(*loaded);
                if (status == FILTER_NO_MEMORY) {
                    EXPECT_EQ(stored, small);
                }
                if (status == 1) {
                    EXPECT_EQ(blocks_of(loaded->blocks).size(), 2u);
                }
                return status;
            },
            FILTER_NO_MEMORY, 1);
    }
}

TEST(FilterAllocationFailure, OneWalkReportsNoMemoryAndKeepsNothingItMade) {
    // The reconnect after three bytes of a full block, and a recorded time.
    bytes full = print("q") + command("reconnect\n");
    while (full.size() + 2002 <= 65536) full = full + print(std::string(2000, 'p'));
    full = full + print(std::string(65536 - full.size() - 2, 'r'));
    const bytes content =
        demo_file({block(screen_text("Grenade 4") + print("The recorded time was ") + print("0:42")), block(full)});
    demo_ptr reference = load(content);
    ASSERT_TRUE(reference);
    bool replaced = false;
    char* expected_text = nullptr;
    ASSERT_EQ(filter_in_one_walk(reference.get(), "playdemo next\n", &replaced, &expected_text), 1);
    const bytes expected = store(*reference);
    delete[] expected_text;
    fail_each_allocation(
        [&](long long n, bool* failed) {
            demo_ptr loaded = load(content);
            char* text = nullptr;
            const int status = with_failing_allocation(
                n, [&] { return filter_in_one_walk(loaded.get(), "playdemo next\n", &replaced, &text); }, failed);
            if (status == FILTER_NO_MEMORY) {
                EXPECT_EQ(text, nullptr);
            } else {
                EXPECT_STREQ(text, "0:42");
                EXPECT_EQ(store(*loaded), expected);
            }
            delete[] text;
            return status;
        },
        FILTER_NO_MEMORY, 1);
}

TEST(FilterAllocationFailure, RecordedTimeWithoutMemoryIsNullAndFlagged) {
    const bytes content = demo_file({block(print("The recorded time was ") + print("0:42"))});
    demo_ptr loaded = load(content);
    fail_each_allocation(
        [&](long long n, bool* failed) {
            bool out_of_memory = false;
            char* text = nullptr;
            with_failing_allocation(
                n,
                [&] {
                    text = demo_time(loaded.get(), &out_of_memory);
                    return 0;
                },
                failed);
            const bool as_expected_when_failed = out_of_memory && text == nullptr;
            const bool as_expected_otherwise = !out_of_memory && text && std::string(text) == "0:42";
            delete[] text;
            return as_expected_when_failed ? DEMO_NO_MEMORY : as_expected_otherwise ? DEMO_OK : -1;
        },
        DEMO_NO_MEMORY, DEMO_OK);
}

}  // namespace
