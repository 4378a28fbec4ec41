// What the platform unit's shared part (platform_common.cpp) and each
// system's half (platform_unix.cpp, platform_win.cpp) give each other.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <string_view>

#include "platform.h"

namespace platform::internal {

// --- names -------------------------------------------------------------------

// Set by inject_name_lookup_error: what_is_at takes it for the system's
// answer.
extern int injected_lookup_error;

// --- files that appear whole or not at all ----------------------------------

// Longer than any path the system opens.
constexpr std::size_t PENDING_PATH_CAPACITY = 4096;
constexpr int PENDING_SLOTS = 4;
// The limit for a name where the file system does not tell it.
constexpr std::size_t USUAL_NAME_LIMIT = 255;

// A pending file's name, kept where a signal handler finds it.
struct pending_slot {
    std::atomic<bool> armed;  // the handler removes `path` while set
    bool taken;               // in use by a pending_file
    const char* destination;
    std::size_t folder_length;  // of `path`, its last separator included
    char path[PENDING_PATH_CAPACITY];
};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler reads the flags");

extern pending_slot slots[PENDING_SLOTS];

// Whether the tests' fault callback makes this step fail.
bool step_fails(file_step step);

// Set by remove_pending_files_on_signals: a publish then holds the ending
// signals.
extern bool signals_remove_pending_files;
// From the start of a publish: the ending signals wait, and the handler
// keeps one that reaches it meanwhile (on another thread, or on Windows)
// in `held_signal` instead of ending the process.
extern std::atomic<bool> publishing;
extern std::atomic<int> held_signal;
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler keeps a signal");

// Keeps the first signal that comes while a publish holds them.
void keep_held_signal(int signal_number);

// Each system's own steps of a pending file.
bool is_separator(char c);
unsigned long process_number();
void remove_file(const char* path);
// A name's length as the file system counts it.
std::size_t name_length(std::string_view name);
// The file system's limit for a name in `folder`.
std::size_t name_limit(const char* folder);
// Creates the file at the slot's path, armed once it exists, and opens it
// for binary writing; null when it cannot, with `name_taken` set when
// something was at the path already.
FILE* create_exclusively(pending_slot& slot, bool& name_taken);
bool file_to_disk(FILE* file);
pending_file::result move_without_replacing(pending_slot& slot);
pending_file::result move_replacing(const pending_slot& slot);
void flush_folder(const pending_slot& slot);
// The ending signals wait from the start of a publish; released, one that
// came meanwhile ends the process.
void hold_signals();
void release_signals();

// --- the console window -------------------------------------------------------

// The number of processes that share the tool's console, 0 when its input
// or output is no console (a pipe, a file) or there is none.
int system_console_processes();

}  // namespace platform::internal
