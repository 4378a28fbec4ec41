// What differs by system, seen from the tool's side: the processors it may
// use, the library's chunks of memory, the console window that the tool may
// have to itself, and a pending file when a thread crashes.
#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sched.h>
#include <sys/mman.h>
#endif

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "demo_bytes.h"
#include "platform.h"

using namespace demo_bytes;

namespace {

constexpr std::size_t CHUNK = std::size_t{8} << 20;

TEST(PlatformProcessors, CgroupQuotaLeavesTheWholeProcessorsItPaysFor) {
    struct quota_case {
        const char* cpu_max;
        unsigned processors;
        unsigned usable;
    };
    const quota_case cases[] = {
        {"max 100000\n", 8, 8},
        {"400000 100000\n", 8, 4},
        {"150000 100000", 8, 1},       // a processor and a half: one whole
        {"50000 100000\n", 8, 1},      // less than one still runs on one
        {"1600000 100000\n", 8, 8},    // no more than the affinity gives
        {"250000 50000\n", 16, 5},
        {"", 8, 8},
        {"max", 8, 8},
        {"100000 0\n", 8, 8},
        {"100000\n", 8, 8},
        {"-1 100000\n", 8, 8},
    };
    for (const quota_case& each : cases) {
        SCOPED_TRACE(std::string("cpu.max \"") + each.cpu_max + "\"");
        EXPECT_EQ(platform::processors_within_quota(each.cpu_max, each.processors), each.usable);
    }
}

// Pinned to one processor, the process may use that one alone.
TEST(PlatformProcessors, AffinityToOneProcessorGivesOne) {
    const unsigned all = platform::usable_processors();
    ASSERT_GE(all, 1u);
#ifdef _WIN32
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask));
    const DWORD_PTR lowest = process_mask & (~process_mask + 1);
    if (!SetProcessAffinityMask(GetCurrentProcess(), lowest)) GTEST_SKIP() << "the system sets no affinity here";
    const unsigned pinned = platform::usable_processors();
    SetProcessAffinityMask(GetCurrentProcess(), process_mask);
#else
    cpu_set_t mask;
    ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &mask)) {
            CPU_SET(cpu, &one);
            break;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const unsigned pinned = platform::usable_processors();
    sched_setaffinity(0, sizeof mask, &mask);
#endif
    EXPECT_EQ(pinned, 1u);
    EXPECT_EQ(platform::usable_processors(), all);
}

TEST(PlatformMemory, ChunkIsAlignedWritableAndAllocatedAtItsOwnSize) {
    void* const memory = platform::map_aligned(CHUNK, CHUNK);
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(memory) % CHUNK, 0u);
    auto* const bytes_of_chunk = static_cast<unsigned char*>(memory);
    bytes_of_chunk[0] = 1;
    bytes_of_chunk[CHUNK - 1] = 2;
    EXPECT_EQ(bytes_of_chunk[0] + bytes_of_chunk[CHUNK - 1], 3);
#ifdef _WIN32
    // The system's own allocation, committed, of exactly the chunk: not a
    // heap block inside a larger one.
    MEMORY_BASIC_INFORMATION region{};
    ASSERT_NE(VirtualQuery(memory, &region, sizeof region), 0u);
    EXPECT_EQ(region.AllocationBase, memory);
    EXPECT_EQ(region.State, static_cast<DWORD>(MEM_COMMIT));
    EXPECT_EQ(region.RegionSize, CHUNK);
    MEMORY_BASIC_INFORMATION after{};
    ASSERT_NE(VirtualQuery(bytes_of_chunk + CHUNK, &after, sizeof after), 0u);
    EXPECT_NE(after.AllocationBase, memory) << "nothing is allocated past the chunk";
#endif
    platform::unmap_aligned(memory, CHUNK);
}

// The console's answer substituted: 1 is a window of the tool's alone, as
// Explorer opens for a double-click or a file dropped on the program.
class OwnConsoleWindow : public ::testing::Test {
protected:
    void TearDown() override { platform::inject_console_processes(-1); }

    // What holding the window printed, and what it left of `typed`.
    struct held {
        std::string printed;
        std::string left;
    };
    held hold(const std::string& typed) {
        file_ptr input(temporary_files::new_file());
        file_ptr output(temporary_files::new_file());
        EXPECT_TRUE(input && output);
        if (!input || !output) return {};
        std::fputs(typed.c_str(), input.get());
        std::rewind(input.get());
        platform::hold_own_console_window(input.get(), output.get());
        std::rewind(output.get());
        return {content(output.get()), content(input.get())};
    }

    static std::string content(FILE* file) {
        std::string text;
        for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) text += static_cast<char>(c);
        return text;
    }
};

TEST_F(OwnConsoleWindow, WindowOfTheToolAloneWaitsForEnterAfterSayingSo) {
    platform::inject_console_processes(1);
    held result = hold("\nlater\n");
    EXPECT_EQ(result.printed, "press Enter to close this window\n");
    EXPECT_EQ(result.left, "later\n") << "one line is taken, no more";
    result = hold("");
    EXPECT_EQ(result.printed, "press Enter to close this window\n") << "a closed input ends the wait";
}

TEST_F(OwnConsoleWindow, ConsoleOrScriptOfItsOwnIsNeverKeptWaiting) {
    // A console that the shell shares, no console at all, and the system's
    // own answer to these tests, which run without a console.
    for (const int processes : {2, 3, 0, -1}) {
        SCOPED_TRACE(processes);
        platform::inject_console_processes(processes);
        const held result = hold("\n");
        EXPECT_EQ(result.printed, "");
        EXPECT_EQ(result.left, "\n");
    }
}

// Brings about the fault whose signal is `signal_number`, in the code that
// runs, as a bug would.
[[gnu::noinline]] void fault(int signal_number) {
    volatile std::uintptr_t nowhere = 0;
    volatile int zero = 0;
    volatile int dividend = 7;
    switch (signal_number) {
    case SIGSEGV: *reinterpret_cast<volatile int*>(nowhere) = 1; break;
    case SIGFPE: zero = dividend / zero; break;
    case SIGILL: __builtin_trap();
#ifndef _WIN32
    case SIGBUS: {
        // A page of a file that has no bytes there.
        FILE* empty = std::tmpfile();
        if (!empty) break;
        void* const page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fileno(empty), 0);
        if (page != MAP_FAILED) zero = *static_cast<volatile char*>(page);
        break;
    }
#endif
    default: break;
    }
}

// A fault on a thread of the run, which holds the ending signals as the
// conversion's threads do: the pending file goes before the process ends.
TEST(PendingFileOnAFault, FaultOnAnotherThreadRemovesThePendingFile) {
    if (platform::PLAIN_HEAP_BUILD) GTEST_SKIP() << "the sanitizer keeps the faults for its reports";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each crash's process runs this test again from its start: it takes the
    // folder from its parent's environment.
    constexpr const char* FOLDER_SETTING = "VORLAN_FAULT_TEST_FOLDER";
    std::optional<temp_folder> own_folder;
    std::filesystem::path folder;
    if (const char* parents = std::getenv(FOLDER_SETTING)) {
        folder = parents;
    } else {
        own_folder.emplace();
        folder = own_folder->path();
#ifdef _WIN32
        _putenv((std::string(FOLDER_SETTING) + "=" + folder.string()).c_str());
#else
        setenv(FOLDER_SETTING, folder.c_str(), 1);
#endif
    }
    const std::string destination = (folder / "crashed.pak").string();
    // How a crash's process ends when it goes wrong before the fault, or
    // lives on after it.
    constexpr int NOT_CREATED = 70;
    constexpr int NOT_ENDED = 71;
#ifdef _WIN32
    const int faults[] = {SIGSEGV, SIGFPE, SIGILL};
#else
    const int faults[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
#endif
    for (const int signal_number : faults) {
        SCOPED_TRACE(signal_number);
        const auto crash = [&] {
#ifdef _WIN32
            // No crash report: the process just ends.
            SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
#endif
            platform::remove_pending_files_on_signals();
            platform::pending_file file;
            if (file.create(destination.c_str()) != platform::pending_file::result::done) std::_Exit(NOT_CREATED);
            std::fputs("pending", file.stream());
            std::fflush(file.stream());
            std::thread([signal_number] {
                platform::hold_ending_signals_in_this_thread();
                fault(signal_number);
            }).join();
            std::_Exit(NOT_ENDED);
        };
#ifdef _WIN32
        // Ended by the fault: by the runtime's default action for its signal
        // (3) or by the system, with the exception's code.
        EXPECT_EXIT(crash(), [](int status) { return status != 0 && status != NOT_CREATED && status != NOT_ENDED; }, "");
#else
        EXPECT_EXIT(crash(), testing::KilledBySignal(signal_number), "");
#endif
        EXPECT_TRUE(std::filesystem::is_empty(folder)) << "nothing pending left";
    }
#ifdef _WIN32
    _putenv((std::string(FOLDER_SETTING) + "=").c_str());
#else
    unsetenv(FOLDER_SETTING);
#endif
}

}  // namespace
