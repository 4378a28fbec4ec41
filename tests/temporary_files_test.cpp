// The tests' temporary files and folders: each holds what this process put
// there and nothing else, also while other test processes make theirs at
// the same moment, as the shards of a test run do.
#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <cstdlib>
#endif

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "demo_bytes.h"
#include "program_run.h"
#include "temporary_files.h"

using namespace demo_bytes;
namespace fs = std::filesystem;

namespace {

// A text no other process writes.
std::string own_text(int index) {
    return "process " + std::to_string(temporary_files::process_id()) + ", file " + std::to_string(index) + "\n";
}

std::string content_of(FILE* file) {
    std::string text;
    std::rewind(file);
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) text += static_cast<char>(c);
    return text;
}

bool is_inside(const fs::path& path, const fs::path& folder) {
    const fs::path relative = path.lexically_relative(folder);
    return !relative.empty() && *relative.begin() != "..";
}

TEST(TemporaryFiles, EachFileHoldsWhatThisProcessWroteThere) {
    constexpr int FILE_COUNT = 8;
    std::vector<file_ptr> files;
    for (int i = 0; i < FILE_COUNT; ++i) {
        files.emplace_back(temporary_files::new_file());
        ASSERT_TRUE(files.back()) << "file " << i;
        for (int line = 0; line < 50; ++line) std::fputs(own_text(i).c_str(), files.back().get());
    }
    for (int i = 0; i < FILE_COUNT; ++i) {
        std::string expected;
        for (int line = 0; line < 50; ++line) expected += own_text(i);
        EXPECT_EQ(content_of(files[static_cast<size_t>(i)].get()), expected) << "file " << i;
    }
    // A stream over bytes (a file on Windows) reads back what it was given.
    const bytes recording = demo_file({block(level_start(15, "start")), block(command("reconnect\n"))});
    int status = -1;
    const demo_ptr loaded = load(recording, &status);
    EXPECT_EQ(status, DEMO_OK);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(store(*loaded), recording);
}

TEST(TemporaryFiles, FoldersAreNewEmptyAndThisProcesssOwn) {
    const fs::path& own = temporary_files::process_folder::path();
    ASSERT_FALSE(own.empty());
    EXPECT_NE(own.filename().string().find(std::to_string(temporary_files::process_id())), std::string::npos)
        << own;
    temp_folder first;
    temp_folder second;
    ASSERT_FALSE(first.path().empty());
    ASSERT_FALSE(second.path().empty());
    EXPECT_NE(first.path(), second.path());
    for (const temp_folder* folder : {&first, &second}) {
        EXPECT_TRUE(is_inside(folder->path(), own)) << folder->path();
        EXPECT_TRUE(fs::is_empty(folder->path())) << folder->path();
    }
    write_file(first / "one", of(own_text(1)));
    write_file(second / "one", of(own_text(2)));
    EXPECT_EQ(read_file(first / "one"), of(own_text(1)));
    EXPECT_EQ(read_file(second / "one"), of(own_text(2)));
}

TEST(TemporaryFiles, ProgramRunCapturesItsOwnProgramsLines) {
    temp_folder folder;
    write_file(folder / "demo.dem",
               demo_file({block(level_start(15, "start")), block(print("go") + command("reconnect\n"))}));
    const std::string archive = "levels-" + std::to_string(temporary_files::process_id()) + ".pak";
    const program_run::result ran = program_run::run(folder.path(), VORLAN_BINARY, {"demo.dem", archive});
    EXPECT_EQ(program_run::console_lines(ran.output),
              "vorlan version 0.4 by Ulvenor\nread demo.dem\nprocessed 1 demos\nwrote " + archive + "\n");
    EXPECT_EQ(ran.errors, "");
    EXPECT_EQ(ran.exit_status, 0);
}

// Sets an environment variable of this process for the programs it starts,
// or removes it (null); gives back what it was, or null.
class environment_variable {
public:
    environment_variable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old, had_ = true;
        set(value);
    }
    ~environment_variable() { set(had_ ? old_.c_str() : nullptr); }
    environment_variable(const environment_variable&) = delete;
    environment_variable& operator=(const environment_variable&) = delete;

private:
    void set(const char* value) {
#ifdef _WIN32
        _putenv_s(name_, value ? value : "");
        SetEnvironmentVariableA(name_, value);
#else
        if (value)
            setenv(name_, value, 1);
        else
            unsetenv(name_);
#endif
    }
    const char* name_;
    std::string old_;
    bool had_ = false;
};

// The fault CI met under Wine: test processes running at once opened each
// other's temporary files. Several copies of this program run the tests
// above and the console window's (whose streams are temporary files) over
// and over at the same time; each passes every time.
TEST(TemporaryFiles, SeveralProcessesAtOnceKeepTheirFilesApart) {
    constexpr int PROCESS_COUNT = 6;
    constexpr int REPEATS = 15;
    const std::string PASSED = "[  PASSED  ] 5 tests.";
    const std::vector<std::string> arguments = {
        "--gtest_filter=TemporaryFiles.EachFile*:TemporaryFiles.Folders*:TemporaryFiles.ProgramRun*:"
        "OwnConsoleWindow.*",
        "--gtest_repeat=" + std::to_string(REPEATS), "--gtest_brief=1"};
    // The copies run every test they are given, whatever shard this one is.
    const environment_variable total_shards("GTEST_TOTAL_SHARDS", nullptr);
    const environment_variable shard_index("GTEST_SHARD_INDEX", nullptr);
    temp_folder folder;
    std::vector<program_run::result> results(PROCESS_COUNT);
#ifdef _WIN32
    std::vector<std::thread> runs;
    for (size_t i = 0; i < results.size(); ++i)
        runs.emplace_back([&, i] { results[i] = program_run::run(folder.path(), LIBRARY_TESTS_BINARY, arguments); });
    for (std::thread& run : runs) run.join();
#else
    std::vector<program_run::started> started;
    for (size_t i = 0; i < results.size(); ++i)
        started.push_back(program_run::start(folder.path(), LIBRARY_TESTS_BINARY, arguments));
    for (size_t i = 0; i < results.size(); ++i) results[i] = program_run::finish(started[i]);
#endif
    for (int i = 0; i < PROCESS_COUNT; ++i) {
        const program_run::result& ran = results[static_cast<size_t>(i)];
        EXPECT_EQ(ran.exit_status, 0) << "copy " << i << ":\n" << ran.output << ran.errors;
        size_t passes = 0;
        for (size_t at = ran.output.find(PASSED); at != std::string::npos; at = ran.output.find(PASSED, at + 1))
            ++passes;
        EXPECT_EQ(passes, size_t{REPEATS}) << "copy " << i << ":\n" << ran.output;
    }
    EXPECT_TRUE(fs::is_empty(folder.path())) << "the copies left files in their working folder";
}

}  // namespace
