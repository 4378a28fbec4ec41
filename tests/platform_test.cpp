// What differs by system, seen from the tool's side: the library's chunks of
// memory and the console window that the tool may have to itself.
#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include <cstdint>
#include <cstdio>
#include <string>

#include "demo_bytes.h"
#include "platform.h"

using namespace demo_bytes;

namespace {

constexpr std::size_t CHUNK = std::size_t{8} << 20;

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

}  // namespace
