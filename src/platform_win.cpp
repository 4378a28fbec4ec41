// The platform unit on Windows: the processors and memory the process may
// use, names, pending files, the signals and crashes that remove them, and
// the console window.
#include <algorithm>
#include <atomic>
#include <bit>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <thread>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include "platform_internal.h"

namespace platform {

using namespace internal;

// --- processors --------------------------------------------------------------

unsigned usable_processors() {
    unsigned processors = std::max(std::thread::hardware_concurrency(), 1u);
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0)
        processors = std::min(processors, static_cast<unsigned>(std::popcount(static_cast<uint64_t>(process_mask))));
    return processors;
}

// --- memory ------------------------------------------------------------------

void* map_aligned(std::size_t size, std::size_t alignment) {
    if (size > SIZE_MAX - alignment) return nullptr;
    // A stretch that holds an aligned run of `size` bytes is reserved to find
    // one, given back, and the aligned run reserved and committed alone, so
    // that a chunk commits its own size and no more. Another thread may take
    // the run in between, hence a few tries.
    for (int attempt = 0; attempt < 8; ++attempt) {
        void* const stretch = VirtualAlloc(nullptr, size + alignment, MEM_RESERVE, PAGE_NOACCESS);
        if (!stretch) return nullptr;
        const std::uintptr_t aligned = (reinterpret_cast<std::uintptr_t>(stretch) + alignment - 1) & ~(alignment - 1);
        VirtualFree(stretch, 0, MEM_RELEASE);
        if (void* const memory =
                VirtualAlloc(reinterpret_cast<void*>(aligned), size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE))
            return memory;
    }
    return nullptr;
}

void unmap_aligned(void* memory, std::size_t) { VirtualFree(memory, 0, MEM_RELEASE); }

// --- names -------------------------------------------------------------------

name_holds what_is_at(const char* path) {
    const DWORD attributes = injected_lookup_error ? INVALID_FILE_ATTRIBUTES : GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        switch (injected_lookup_error ? static_cast<DWORD>(injected_lookup_error) : GetLastError()) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_FILENAME_EXCED_RANGE: return name_holds::nothing;
        // A folder that may not be listed says this for a free name too.
        case ERROR_ACCESS_DENIED: return name_holds::cannot_tell;
        default: return name_holds::something_else;  // there, and in use or locked
        }
    }
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return name_holds::something_else;
    return name_holds::file;
}

bool is_folder(const char* path) {
    const DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// --- files that appear whole or not at all ----------------------------------

namespace {

// Ctrl-C, Ctrl-Break, SIGTERM, abort() and the faults: every signal the C
// runtime has, all of which end the process by default.
constexpr int ENDING_SIGNALS[] = {SIGINT, SIGBREAK, SIGTERM, SIGABRT, SIGSEGV, SIGILL, SIGFPE};

void remove_pending_files() {
    for (pending_slot& slot : slots)
        if (slot.armed) DeleteFileA(slot.path);
}

// The signals that may wait while a publish holds them; the others are
// crashes, which cannot.
bool may_wait(int signal_number) {
    return signal_number == SIGINT || signal_number == SIGBREAK || signal_number == SIGTERM;
}

void remove_pending_and_end(int signal_number) {
    if (publishing && may_wait(signal_number)) {
        keep_held_signal(signal_number);
        // The runtime set the signal back to its default for the call.
        std::signal(signal_number, remove_pending_and_end);
        return;
    }
    remove_pending_files();
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

// A crash on any thread. The C runtime keeps the handlers of the faults'
// signals for each thread apart, so that one set here covers this thread
// alone; a fault that none of them takes comes here, and then goes on to
// the filter that was there before.
LPTOP_LEVEL_EXCEPTION_FILTER previous_crash_filter = nullptr;

LONG WINAPI remove_pending_on_crash(EXCEPTION_POINTERS* exception) {
    remove_pending_files();
    return previous_crash_filter ? previous_crash_filter(exception) : EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

namespace internal {

bool is_separator(char c) { return c == '/' || c == '\\' || c == ':'; }
unsigned long process_number() { return GetCurrentProcessId(); }
void remove_file(const char* path) { DeleteFileA(path); }

// UTF-16 units.
std::size_t name_length(std::string_view name) {
    if (name.empty()) return 0;
    const int units = MultiByteToWideChar(CP_ACP, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
    return units > 0 ? static_cast<std::size_t>(units) : name.size();
}

std::size_t name_limit(const char* folder) {
    char root[PENDING_PATH_CAPACITY];
    DWORD limit = 0;
    if (GetVolumePathNameA(folder, root, sizeof root) &&
        GetVolumeInformationA(root, nullptr, 0, nullptr, &limit, nullptr, nullptr, 0) && limit > 0)
        return limit;
    return USUAL_NAME_LIMIT;
}

// Shared for deletion, so that an interruption can remove the file while it
// is open.
FILE* create_exclusively(pending_slot& slot, bool& name_taken) {
    const HANDLE handle = CreateFileA(slot.path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        name_taken = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
        return nullptr;
    }
    slot.armed = true;
    const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    FILE* file = descriptor < 0 ? nullptr : _fdopen(descriptor, "wb");
    if (!file) {
        if (descriptor < 0)
            CloseHandle(handle);
        else
            _close(descriptor);
        DeleteFileA(slot.path);
        slot.armed = false;
    }
    return file;
}

bool file_to_disk(FILE* file) { return _commit(_fileno(file)) == 0; }

pending_file::result move_without_replacing(pending_slot& slot) {
    if (!step_fails(file_step::rename) && MoveFileExA(slot.path, slot.destination, MOVEFILE_WRITE_THROUGH))
        return pending_file::result::done;
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return pending_file::result::exists;
    const name_holds occupant = what_is_at(slot.destination);
    if (occupant == name_holds::file || occupant == name_holds::something_else) return pending_file::result::exists;
    return pending_file::result::failed;
}

pending_file::result move_replacing(const pending_slot& slot) {
    if (!step_fails(file_step::rename) &&
        MoveFileExA(slot.path, slot.destination, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return pending_file::result::done;
    return pending_file::result::failed;
}

// The move was made with write-through: the folder holds the name already.
void flush_folder(const pending_slot&) {}

void hold_signals() { publishing = true; }

void release_signals() {
    publishing = false;
    if (const int signal_number = held_signal.exchange(0); signal_number != 0) remove_pending_and_end(signal_number);
}

}  // namespace internal

void pending_file::start_writeback() {}

void remove_pending_files_on_signals() {
    signals_remove_pending_files = true;
    for (int signal_number : ENDING_SIGNALS)
        if (std::signal(signal_number, remove_pending_and_end) == SIG_IGN) std::signal(signal_number, SIG_IGN);
    previous_crash_filter = SetUnhandledExceptionFilter(remove_pending_on_crash);
}

// The C runtime's heap is one for all threads already.
void one_heap_for_all_threads() {}

// New threads' stacks are the program's to set in its header, not at run
// time.
void thread_stacks_of(std::size_t) {}

// The C runtime's signals have no mask for each thread: Ctrl-C and
// Ctrl-Break come on a thread of their own.
void hold_ending_signals_in_this_thread() {}

// --- the console window -------------------------------------------------------

int internal::system_console_processes() {
    DWORD mode = 0;
    if (!GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) ||
        !GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode))
        return 0;
    DWORD processes[2];
    return static_cast<int>(GetConsoleProcessList(processes, 2));
}

}  // namespace platform
