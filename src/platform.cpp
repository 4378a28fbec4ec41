#include "platform.h"

#include <algorithm>
#include <bit>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>
#include <thread>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#endif

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define PLATFORM_TELLS_VALGRIND 1
#endif

namespace platform {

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

namespace {

#if defined(__linux__)
// The text of a small file, read without allocating (the tool's runs may
// have no memory to spare); empty when it cannot be read.
std::string_view read_small_file(const char* path, char (&text)[512]) {
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) return {};
    const ssize_t got = read(file, text, sizeof text - 1);
    close(file);
    return std::string_view(text, got > 0 ? static_cast<size_t>(got) : 0);
}

// The quota of the process's cgroup and of each above it (the tightest
// holds), under the unified hierarchy, mounted alone or beside the older
// ones.
unsigned processors_within_cgroup_quota(unsigned processors) {
    char text[512];
    std::string_view groups = read_small_file("/proc/self/cgroup", text);
    const size_t unified = groups.rfind("0::/");
    if (unified == std::string_view::npos || (unified != 0 && groups[unified - 1] != '\n')) return processors;
    std::string_view group = groups.substr(unified + 3);
    group = group.substr(0, group.find('\n'));
    for (const std::string_view root : {std::string_view("/sys/fs/cgroup"), std::string_view("/sys/fs/cgroup/unified")}) {
        char path[600];
        if (std::snprintf(path, sizeof path, "%.*s/cgroup.controllers", static_cast<int>(root.size()), root.data()) < 0 ||
            access(path, R_OK) != 0)
            continue;
        for (std::string_view at = group;;) {
            const std::string_view below = at == "/" ? std::string_view("") : at;
            const int length = std::snprintf(path, sizeof path, "%.*s%.*s/cpu.max", static_cast<int>(root.size()),
                                             root.data(), static_cast<int>(below.size()), below.data());
            if (length > 0 && static_cast<size_t>(length) < sizeof path) {
                char cpu_max[512];
                if (const std::string_view quota = read_small_file(path, cpu_max); !quota.empty())
                    processors = processors_within_quota(quota, processors);
            }
            if (at.size() <= 1) break;
            at = at.substr(0, std::max<size_t>(at.rfind('/'), 1));
        }
        break;
    }
    return processors;
}
#endif

}  // namespace

unsigned usable_processors() {
    unsigned processors = std::max(std::thread::hardware_concurrency(), 1u);
#ifdef _WIN32
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0)
        processors = std::min(processors, static_cast<unsigned>(std::popcount(static_cast<uint64_t>(process_mask))));
#elif defined(__linux__)
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof mask, &mask) == 0 && CPU_COUNT(&mask) > 0)
        processors = std::min(processors, static_cast<unsigned>(CPU_COUNT(&mask)));
    processors = processors_within_cgroup_quota(processors);
#endif
    return processors;
}

// --- memory ------------------------------------------------------------------

void* map_aligned(std::size_t size, std::size_t alignment) {
    if (size > SIZE_MAX - alignment) return nullptr;
#ifdef _WIN32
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
#else
    // Twice the alignment is mapped, and what lies outside the aligned
    // stretch is given back at once.
    const std::size_t reserved = size + alignment;
    void* mapping = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(mapping);
    const std::uintptr_t aligned = (start + alignment - 1) & ~(alignment - 1);
    if (aligned > start) munmap(mapping, aligned - start);
    if (const std::size_t tail = start + reserved - (aligned + size); tail > 0)
        munmap(reinterpret_cast<void*>(aligned + size), tail);
    void* memory = reinterpret_cast<void*>(aligned);
#if defined(MADV_HUGEPAGE)
    // A recording's model is hundreds of megabytes, written once.
    madvise(memory, size, MADV_HUGEPAGE);
#endif
    return memory;
#endif
}

void unmap_aligned(void* memory, [[maybe_unused]] std::size_t size) {
#ifdef _WIN32
    VirtualFree(memory, 0, MEM_RELEASE);
#else
    munmap(memory, size);
#endif
}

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

namespace {
int injected_lookup_error = 0;
}  // namespace

#ifdef VORLAN_TEST_HOOKS
void inject_name_lookup_error(int error) { injected_lookup_error = error; }
#endif

name_holds what_is_at(const char* path) {
#ifdef _WIN32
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
#else
    // A name that cannot be looked at is one that cannot be created either:
    // the create says so.
    struct stat status {};
    if (injected_lookup_error || lstat(path, &status) != 0) return name_holds::nothing;
    return S_ISREG(status.st_mode) ? name_holds::file : name_holds::something_else;
#endif
}

bool is_folder(const char* path) {
#ifdef _WIN32
    const DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
#else
    struct stat status {};
    return stat(path, &status) == 0 && S_ISDIR(status.st_mode);
#endif
}

// --- files that appear whole or not at all ----------------------------------

namespace {

file_fault_callback fault_callback = nullptr;
void* fault_context = nullptr;

bool step_fails(file_step step) { return fault_callback && fault_callback(step, fault_context); }

// Longer than any path the system opens.
constexpr std::size_t PENDING_PATH_CAPACITY = 4096;
constexpr int PENDING_SLOTS = 4;
// Of the destination's name, the pending file's name keeps this many bytes
// at most (whole UTF-8 characters), fewer where the file system's limit for
// a name leaves less room beside the part that is the pending file's own.
constexpr std::size_t NAME_BYTES_KEPT = 100;
// The limit for a name where the file system does not tell it.
constexpr std::size_t USUAL_NAME_LIMIT = 255;
// A name of our own is taken only by a pending file of another run with the
// same process number and the same random part; another try settles it.
constexpr int CREATE_ATTEMPTS = 16;

// A pending file's name, and its destination's while the publish claims it,
// kept where a signal handler finds them.
struct pending_slot {
    std::atomic<bool> armed;        // the handler removes `path` while set
    std::atomic<bool> claim_armed;  // the handler removes the claim at `destination` while set
    bool taken;                     // in use by a pending_file
    const char* destination;
    std::size_t folder_length;  // of `path`, its last separator included
    char path[PENDING_PATH_CAPACITY];
#ifndef _WIN32
    dev_t claim_device;  // the claim's, so that only the claim itself is removed
    ino_t claim_inode;
#endif
};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler reads the flags");

pending_slot slots[PENDING_SLOTS];

// Set by remove_pending_files_on_signals: a publish then holds the ending
// signals.
bool signals_remove_pending_files = false;
// From the start of a publish: the ending signals wait, and the handler
// keeps one that reaches it meanwhile (on another thread, or on Windows)
// in `held_signal` instead of ending the process.
std::atomic<bool> publishing{false};
std::atomic<int> held_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler keeps a signal");

// Keeps the first signal that comes while a publish holds them.
void keep_held_signal(int signal_number) {
    int none = 0;
    held_signal.compare_exchange_strong(none, signal_number);
}

#ifdef _WIN32
bool is_separator(char c) { return c == '/' || c == '\\' || c == ':'; }
unsigned long process_number() { return GetCurrentProcessId(); }
void remove_file(const char* path) { DeleteFileA(path); }

// A name's length as the file system counts it: UTF-16 units.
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
#else
bool is_separator(char c) { return c == '/'; }
unsigned long process_number() { return static_cast<unsigned long>(getpid()); }
void remove_file(const char* path) { unlink(path); }

// A name's length as the file system counts it: bytes.
std::size_t name_length(std::string_view name) { return name.size(); }

std::size_t name_limit(const char* folder) {
    const long limit = pathconf(folder, _PC_NAME_MAX);
    return limit > 0 ? static_cast<std::size_t>(limit) : USUAL_NAME_LIMIT;
}
#endif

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

#ifdef _WIN32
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

void hold_signals() { publishing = true; }

void release_signals() {
    publishing = false;
    if (const int signal_number = held_signal.exchange(0); signal_number != 0) remove_pending_and_end(signal_number);
}
#else
// Every signal whose default action ends the process and that can be
// caught, but SIGPIPE (a closed output makes a write fail instead) and
// SIGXFSZ (a file size limit does); the real-time signals come on top.
constexpr int ENDING_SIGNALS[] = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE, SIGUSR1,
    SIGSEGV, SIGUSR2, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS,
#if defined(__linux__)
    SIGSTKFLT, SIGIO, SIGPWR,
#endif
};

template <class Each>
void each_ending_signal(Each each) {
    for (const int signal_number : ENDING_SIGNALS) each(signal_number);
#if defined(SIGRTMIN) && defined(SIGRTMAX)
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) each(signal_number);
#endif
}

// The signals of a fault of the running code: a thread that holds them is
// ended by the system without a handler.
constexpr int FAULT_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

sigset_t ending_signals() {
    sigset_t set;
    sigemptyset(&set);
    each_ending_signal([&](int signal_number) { sigaddset(&set, signal_number); });
    return set;
}

// The ending signals but the faults.
sigset_t signals_that_wait() {
    sigset_t set = ending_signals();
    for (const int signal_number : FAULT_SIGNALS) sigdelset(&set, signal_number);
    return set;
}

// Sections of any thread between a create and the arming of what it
// created; a handler on another thread waits for them to end.
std::atomic<int> arming{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the count");

// No signal comes between a create and the arming of what it created: this
// thread holds them all, and a fault sent to another thread meanwhile waits
// in its handler for the section's end.
class signals_held {
public:
    signals_held() {
        const sigset_t ending = ending_signals();
        sigprocmask(SIG_BLOCK, &ending, &previous_);
        ++arming;
    }
    ~signals_held() {
        --arming;
        sigprocmask(SIG_SETMASK, &previous_, nullptr);
    }
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;

private:
    sigset_t previous_;
};

FILE* create_exclusively(pending_slot& slot, bool& name_taken) {
    int descriptor = -1;
    int error = 0;
    {
        const signals_held held;
        descriptor = open(slot.path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        error = errno;
        if (descriptor >= 0) slot.armed = true;
    }
    if (descriptor < 0) {
        name_taken = error == EEXIST;
        return nullptr;
    }
    FILE* file = fdopen(descriptor, "wb");
    if (!file) {
        unlink(slot.path);
        slot.armed = false;
        close(descriptor);
    }
    return file;
}

bool file_to_disk(FILE* file) {
    // A file system that cannot flush has nothing to flush to.
    return fsync(fileno(file)) == 0 || errno == EINVAL || errno == ENOSYS || errno == ENOTSUP;
}

// The errors of a hard link on a file system that has none.
bool no_hard_links(int error) {
    return error == EPERM || error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS;
}

// The errors of a rename with a flag on a file system (or a kernel) whose
// renames take none, user-space file systems on the older interface among
// them.
bool renames_take_no_flags(int error) {
    return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

// 0, or the errno of a rename that refuses to replace.
int rename_without_replacing(const char* from, const char* to) {
    if (step_fails(file_step::rename_flags)) return EINVAL;
    if (step_fails(file_step::rename)) return EIO;
#if defined(RENAME_NOREPLACE)
    return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
#else
    static_cast<void>(from);
    static_cast<void>(to);
    return ENOSYS;
#endif
}

// Removes the claim at the slot's destination, unless something else has
// taken its place. Safe in a signal handler.
void remove_claim(pending_slot& slot) {
    struct stat status {};
    if (lstat(slot.destination, &status) == 0 && status.st_dev == slot.claim_device &&
        status.st_ino == slot.claim_inode)
        unlink(slot.destination);
    slot.claim_armed = false;
}

// Claims the name with an empty file of its own, created exclusively, and
// renames the finished file over it; on a failure the claim goes.
pending_file::result claim_and_rename(pending_slot& slot) {
    int descriptor = -1;
    int error = EACCES;
    {
        const signals_held held;
        if (!step_fails(file_step::claim)) {
            descriptor = open(slot.destination, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            error = errno;
        }
        struct stat status {};
        if (descriptor >= 0 && fstat(descriptor, &status) == 0) {
            slot.claim_device = status.st_dev;
            slot.claim_inode = status.st_ino;
            slot.claim_armed = true;
        }
    }
    if (descriptor < 0) return error == EEXIST ? pending_file::result::exists : pending_file::result::failed;
    close(descriptor);
    if (slot.claim_armed && !step_fails(file_step::rename) && std::rename(slot.path, slot.destination) == 0) {
        slot.claim_armed = false;
        return pending_file::result::done;
    }
    if (slot.claim_armed)
        remove_claim(slot);
    else
        unlink(slot.destination);  // the claim that fstat could not tell
    return pending_file::result::failed;
}

// Whether the name is the pending file itself: a link whose answer was
// lost (NFS answers a retransmitted request "exists") was made.
bool is_the_pending_file(const pending_slot& slot) {
    struct stat pending {};
    struct stat named {};
    return lstat(slot.path, &pending) == 0 && lstat(slot.destination, &named) == 0 &&
           pending.st_dev == named.st_dev && pending.st_ino == named.st_ino;
}

pending_file::result move_without_replacing(pending_slot& slot) {
    int error = EPERM;
    if (!step_fails(file_step::hard_link)) {
        error = link(slot.path, slot.destination) == 0 ? 0 : errno;
        if (error == 0 && step_fails(file_step::link_answer)) error = EEXIST;
    }
    if (error == 0 || (error == EEXIST && is_the_pending_file(slot))) {
        unlink(slot.path);
        return pending_file::result::done;
    }
    if (error == EEXIST) return pending_file::result::exists;
    if (!no_hard_links(error)) return pending_file::result::failed;
    error = rename_without_replacing(slot.path, slot.destination);
    if (error == 0) return pending_file::result::done;
    if (error == EEXIST) return pending_file::result::exists;
    if (!renames_take_no_flags(error)) return pending_file::result::failed;
    return claim_and_rename(slot);
}

pending_file::result move_replacing(const pending_slot& slot) {
    if (!step_fails(file_step::rename) && std::rename(slot.path, slot.destination) == 0)
        return pending_file::result::done;
    return pending_file::result::failed;
}

// Best effort: the archive is whole at its name already, and a folder that
// cannot be flushed is no reason to take it away again.
void flush_folder(const pending_slot& slot) {
    char folder[PENDING_PATH_CAPACITY] = ".";
    if (slot.folder_length > 0) {
        std::memcpy(folder, slot.path, slot.folder_length);
        folder[slot.folder_length] = '\0';
    }
    const int descriptor = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return;
    fsync(descriptor);
    close(descriptor);
}

// Whether a signal was sent (kill, raise, a timer's expiry) rather than
// raised by a fault of the code that runs.
bool was_sent(const siginfo_t* info) {
#if defined(__linux__)
    return info->si_code <= 0;
#else
    return info->si_code == SI_USER || info->si_code == SI_QUEUE;
#endif
}

bool is_fault(int signal_number) {
    return std::find(std::begin(FAULT_SIGNALS), std::end(FAULT_SIGNALS), signal_number) != std::end(FAULT_SIGNALS);
}

void remove_pending_and_end(int signal_number, siginfo_t* info, void*) {
    // While a publish holds the signals, one that reaches a thread that does
    // not hold it waits all the same, unless it is a fault of the code that
    // runs there, which cannot.
    if (publishing && (!is_fault(signal_number) || was_sent(info))) {
        keep_held_signal(signal_number);
        return;
    }
    while (arming != 0) {
        const timespec pause{0, 100000};
        nanosleep(&pause, nullptr);
    }
    for (pending_slot& slot : slots) {
        if (slot.armed) unlink(slot.path);
        if (slot.claim_armed) remove_claim(slot);
    }
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signal_number, &default_action, nullptr);
    // Delivered as soon as the handler returns and the signal is unblocked;
    // a fault comes again as the code runs on.
    raise(signal_number);
}

sigset_t mask_before_publish;

void hold_signals() {
    const sigset_t waiting = signals_that_wait();
    pthread_sigmask(SIG_BLOCK, &waiting, &mask_before_publish);
    publishing = true;
}

// What came meanwhile is delivered as the mask returns, or raised here
// when it reached another thread's handler.
void release_signals() {
    publishing = false;
    pthread_sigmask(SIG_SETMASK, &mask_before_publish, nullptr);
    if (const int signal_number = held_signal.exchange(0); signal_number != 0) raise(signal_number);
}
#endif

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

void pending_file::start_writeback() {
#if defined(SYNC_FILE_RANGE_WRITE)
    if (stream_) sync_file_range(fileno(stream_), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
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

void remove_pending_files_on_signals() {
    signals_remove_pending_files = true;
#ifdef _WIN32
    for (int signal_number : ENDING_SIGNALS)
        if (std::signal(signal_number, remove_pending_and_end) == SIG_IGN) std::signal(signal_number, SIG_IGN);
    previous_crash_filter = SetUnhandledExceptionFilter(remove_pending_on_crash);
#else
    struct sigaction action {};
    action.sa_sigaction = remove_pending_and_end;
    // A handler that keeps a signal returns: what it interrupted goes on.
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    action.sa_mask = ending_signals();
    each_ending_signal([&](int signal_number) {
        struct sigaction current {};
        if (sigaction(signal_number, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
            current.sa_handler == SIG_DFL)
            sigaction(signal_number, &action, nullptr);
    });
    // The tool's lines piped into a reader that has quit are lost, not the
    // archive: the write fails (EPIPE) and the run goes on.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
#endif
}

void one_heap_for_all_threads() {
#ifdef __GLIBC__
    mallopt(M_ARENA_MAX, 1);
#endif
}

void thread_stacks_of(std::size_t bytes) {
#ifdef __GLIBC__
    pthread_attr_t attributes;
    if (pthread_getattr_default_np(&attributes) != 0) return;
    if (pthread_attr_setstacksize(&attributes, bytes) == 0) pthread_setattr_default_np(&attributes);
    pthread_attr_destroy(&attributes);
#else
    (void)bytes;
#endif
}

void hold_ending_signals_in_this_thread() {
#ifndef _WIN32
    const sigset_t waiting = signals_that_wait();
    pthread_sigmask(SIG_BLOCK, &waiting, nullptr);
#endif
}

#ifdef VORLAN_TEST_HOOKS
void inject_file_faults(file_fault_callback should_fail, void* context) {
    fault_callback = should_fail;
    fault_context = context;
}
#endif

// --- the console window -------------------------------------------------------

namespace {

int injected_console_processes = -1;

// The number of processes that share the tool's console, 0 when its input
// or output is no console (a pipe, a file) or there is none.
int console_processes() {
    if (injected_console_processes >= 0) return injected_console_processes;
#ifdef _WIN32
    DWORD mode = 0;
    if (!GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) ||
        !GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode))
        return 0;
    DWORD processes[2];
    return static_cast<int>(GetConsoleProcessList(processes, 2));
#else
    return 0;  // a terminal is always its shell's too
#endif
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
