// The platform unit's part that every system shares: a cgroup quota's reading,
// the memory checker's requests, and the pending files' names and steps.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform_internal.h"

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define PLATFORM_TELLS_VALGRIND 1
#endif

namespace platform {

using namespace internal;

// --- processors --------------------------------------------------------------

unsigned processors_within_quota(std::string_view cpu_max, unsigned processors) {
    const auto number = [&](uint64_t& value) {
        const size_t digits = std::min(cpu_max.find_first_not_of("0123456789"), cpu_max.size());
        if (digits == 0 || digits > 18) return false;
        value = 0;
        for (char digit : cpu_max.substr(0, digits)) value = value * 10 + static_cast<uint64_t>(digit - '0');
        cpu_max.remove_prefix(digits);
        return true;
    };
    uint64_t quota = 0;
    uint64_t period = 0;
    if (!number(quota) || cpu_max.empty() || cpu_max.front() != ' ') return processors;
    cpu_max.remove_prefix(1);
    if (!number(period) || period == 0) return processors;
    const uint64_t paid = std::max<uint64_t>(quota / period, 1);
    return static_cast<unsigned>(std::min<uint64_t>(paid, processors));
}

// --- memory ------------------------------------------------------------------

#if defined(PLATFORM_TELLS_VALGRIND)
bool memory_checker_watches() { return RUNNING_ON_VALGRIND != 0; }
void checker_allocated(void* memory, std::size_t size) { VALGRIND_MALLOCLIKE_BLOCK(memory, size, 0, 0); }
void checker_released(void* memory) { VALGRIND_FREELIKE_BLOCK(memory, 0); }
void checker_no_access(void* memory, std::size_t size) { VALGRIND_MAKE_MEM_NOACCESS(memory, size); }
void checker_defined(void* memory, std::size_t size) { VALGRIND_MAKE_MEM_DEFINED(memory, size); }
void checker_undefined(void* memory, std::size_t size) { VALGRIND_MAKE_MEM_UNDEFINED(memory, size); }
#else
bool memory_checker_watches() { return false; }
void checker_allocated(void*, std::size_t) {}
void checker_released(void*) {}
void checker_no_access(void*, std::size_t) {}
void checker_defined(void*, std::size_t) {}
void checker_undefined(void*, std::size_t) {}
#endif

// --- names -------------------------------------------------------------------

int internal::injected_lookup_error = 0;

#ifdef VORLAN_TEST_HOOKS
void inject_name_lookup_error(int error) { injected_lookup_error = error; }
#endif

// --- files that appear whole or not at all ----------------------------------

namespace internal {

pending_slot slots[PENDING_SLOTS];
bool signals_remove_pending_files = false;
std::atomic<bool> publishing{false};
std::atomic<int> held_signal{0};

void keep_held_signal(int signal_number) {
    int none = 0;
    held_signal.compare_exchange_strong(none, signal_number);
}

namespace {

file_fault_callback fault_callback = nullptr;
void* fault_context = nullptr;

}  // namespace

bool step_fails(file_step step) { return fault_callback && fault_callback(step, fault_context); }

}  // namespace internal

namespace {

// Of the destination's name, the pending file's name keeps this many bytes
// at most (whole UTF-8 characters), fewer where the file system's limit for
// a name leaves less room beside the part that is the pending file's own.
constexpr std::size_t NAME_BYTES_KEPT = 100;
// A name of our own is taken only by a pending file of another run with the
// same process number and the same random part; another try settles it.
constexpr int CREATE_ATTEMPTS = 16;

uint32_t random_part() {
    static uint64_t counter = 0;
    uint64_t mixed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                     static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
                     (++counter << 48) ^ reinterpret_cast<std::uintptr_t>(&counter);
    // splitmix64's finish
    mixed = (mixed ^ (mixed >> 30)) * 0xBF58476D1CE4E5B9ull;
    mixed = (mixed ^ (mixed >> 27)) * 0x94D049BB133111EBull;
    return static_cast<uint32_t>((mixed ^ (mixed >> 31)) >> 32);
}

// Writes ".<name>.<pid>.<random>.part" beside `destination` into `slot`,
// <name> cut to the room that `name_room` leaves.
bool name_beside(const char* destination, std::size_t name_room, pending_slot& slot) {
    const std::string_view whole(destination);
    std::size_t name_start = whole.size();
    while (name_start > 0 && !is_separator(whole[name_start - 1])) --name_start;
    std::string_view name = whole.substr(name_start);
    char own_part[48];
    const int own_length = std::snprintf(own_part, sizeof own_part, ".%lu.%08x.part", process_number(),
                                         static_cast<unsigned>(random_part()));
    if (own_length <= 0 || static_cast<std::size_t>(own_length) >= sizeof own_part) return false;
    // The leading '.' and our own part take their room first.
    const std::size_t room = name_room > static_cast<std::size_t>(own_length) + 1
                                 ? std::min(NAME_BYTES_KEPT, name_room - static_cast<std::size_t>(own_length) - 1)
                                 : 0;
    if (name.size() > room) {
        std::size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name = name.substr(0, cut);
    }
    const int length = std::snprintf(slot.path, sizeof slot.path, "%.*s.%.*s%s", static_cast<int>(name_start),
                                     destination, static_cast<int>(name.size()), name.data(), own_part);
    slot.folder_length = name_start;
    return length > 0 && static_cast<std::size_t>(length) < sizeof slot.path;
}

// The file system's limit for a name in `destination`'s folder, 0 when the
// destination names no file or its own name is longer than that limit (a
// name that could never be published).
std::size_t name_room_for(const char* destination) {
    const std::string_view whole(destination);
    std::size_t name_start = whole.size();
    while (name_start > 0 && !is_separator(whole[name_start - 1])) --name_start;
    const std::string_view name = whole.substr(name_start);
    if (name.empty()) return 0;
    char folder[PENDING_PATH_CAPACITY] = ".";
    if (name_start > 0) {
        if (name_start >= sizeof folder) return 0;
        std::memcpy(folder, destination, name_start);
        folder[name_start] = '\0';
    }
    const std::size_t limit = name_limit(folder);
    return name_length(name) > limit ? 0 : limit;
}

}  // namespace

pending_file::result pending_file::create(const char* destination) {
    discard();
    const std::size_t name_room = name_room_for(destination);
    if (name_room == 0) return result::failed;
    int free_slot = 0;
    while (free_slot < PENDING_SLOTS && slots[free_slot].taken) ++free_slot;
    if (free_slot == PENDING_SLOTS) return result::failed;
    pending_slot& slot = slots[free_slot];
    for (int attempt = 0; attempt < CREATE_ATTEMPTS; ++attempt) {
        if (!name_beside(destination, name_room, slot)) return result::failed;
        bool name_taken = false;
        stream_ = create_exclusively(slot, name_taken);
        if (stream_) {
            slot.taken = true;
            slot.destination = destination;
            slot_ = free_slot;
            return result::done;
        }
        if (!name_taken) return result::failed;
    }
    return result::failed;
}

bool pending_file::close_to_disk() {
    if (!stream_) return false;
    bool flushed = std::fflush(stream_) == 0;
    if (flushed) flushed = !step_fails(file_step::flush) && file_to_disk(stream_);
    const bool closed = std::fclose(stream_) == 0;
    stream_ = nullptr;
    return flushed && closed && !step_fails(file_step::close);
}

pending_file::result pending_file::publish(bool replace) {
    if (slot_ < 0 || stream_) return result::failed;
    pending_slot& slot = slots[slot_];
    // Once the file has its name the run has succeeded: no signal may end
    // it between the name and its report.
    if (signals_remove_pending_files) hold_signals();
    const result moved = replace ? move_replacing(slot) : move_without_replacing(slot);
    if (moved != result::done) {
        if (signals_remove_pending_files) release_signals();
        return moved;
    }
    slot.armed = false;
    step_fails(file_step::folder_flush);
    flush_folder(slot);
    slot.taken = false;
    slot_ = -1;
    return result::done;
}

void pending_file::discard() {
    if (stream_) {
        std::fclose(stream_);
        stream_ = nullptr;
    }
    if (slot_ < 0) return;
    pending_slot& slot = slots[slot_];
    // Removed before it is disarmed, so that no interruption in between
    // leaves it.
    remove_file(slot.path);
    slot.armed = false;
    slot.taken = false;
    slot_ = -1;
}

#ifdef VORLAN_TEST_HOOKS
void inject_file_faults(file_fault_callback should_fail, void* context) {
    internal::fault_callback = should_fail;
    internal::fault_context = context;
}
#endif

// --- the console window -------------------------------------------------------

namespace {

int injected_console_processes = -1;

int console_processes() {
    if (injected_console_processes >= 0) return injected_console_processes;
    return system_console_processes();
}

}  // namespace

#ifdef VORLAN_TEST_HOOKS
void inject_console_processes(int count) { injected_console_processes = count; }
#endif

void hold_own_console_window(FILE* input, FILE* output) {
    if (console_processes() != 1) return;
    std::fputs("press Enter to close this window\n", output);
    std::fflush(output);
    for (int c = std::fgetc(input); c != '\n' && c != EOF; c = std::fgetc(input)) {
    }
}

}  // namespace platform
