#include "platform.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string_view>

#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define PLATFORM_TELLS_VALGRIND 1
#endif

namespace platform {

// --- memory ------------------------------------------------------------------

void* map_aligned(std::size_t size, std::size_t alignment) {
#ifdef _WIN32
    return _aligned_malloc(size, alignment);
#else
    // Twice the alignment is mapped, and what lies outside the aligned
    // stretch is given back at once.
    if (size > SIZE_MAX - alignment) return nullptr;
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
    _aligned_free(memory);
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

name_holds what_is_at(const char* path) {
#ifdef _WIN32
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        switch (GetLastError()) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_FILENAME_EXCED_RANGE: return name_holds::nothing;
        default: return name_holds::something_else;  // there, and in use or locked
        }
    }
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return name_holds::something_else;
    return name_holds::file;
#else
    struct stat status {};
    if (lstat(path, &status) != 0) return name_holds::nothing;
    return S_ISREG(status.st_mode) ? name_holds::file : name_holds::something_else;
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
// at most (whole UTF-8 characters), so that it stays within a folder
// entry's limit.
constexpr std::size_t NAME_BYTES_KEPT = 100;
// A name of our own is taken only by a pending file of another run with the
// same process number and the same random part; another try settles it.
constexpr int CREATE_ATTEMPTS = 16;

// A pending file's name, kept where a signal handler finds it.
struct pending_slot {
    std::atomic<bool> armed;  // the handler removes `path` while set
    bool taken;               // in use by a pending_file
    std::size_t folder_length;  // of `path`, its last separator included
    char path[PENDING_PATH_CAPACITY];
};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler reads the flags");

pending_slot slots[PENDING_SLOTS];

#ifdef _WIN32
bool is_separator(char c) { return c == '/' || c == '\\' || c == ':'; }
unsigned long process_number() { return GetCurrentProcessId(); }
void remove_file(const char* path) { DeleteFileA(path); }
#else
bool is_separator(char c) { return c == '/'; }
unsigned long process_number() { return static_cast<unsigned long>(getpid()); }
void remove_file(const char* path) { unlink(path); }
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

// Writes ".<name>.<pid>.<random>.part" beside `destination` into `slot`.
// False when the destination names no file or the name does not fit.
bool name_beside(const char* destination, pending_slot& slot) {
    const std::string_view whole(destination);
    std::size_t name_start = whole.size();
    while (name_start > 0 && !is_separator(whole[name_start - 1])) --name_start;
    std::string_view name = whole.substr(name_start);
    if (name.empty()) return false;
    if (name.size() > NAME_BYTES_KEPT) {
        std::size_t cut = NAME_BYTES_KEPT;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name = name.substr(0, cut);
    }
    const int length = std::snprintf(slot.path, sizeof slot.path, "%.*s.%.*s.%lu.%08x.part",
                                     static_cast<int>(name_start), destination, static_cast<int>(name.size()),
                                     name.data(), process_number(), static_cast<unsigned>(random_part()));
    slot.folder_length = name_start;
    return length > 0 && static_cast<std::size_t>(length) < sizeof slot.path;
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

pending_file::result move_without_replacing(const char* from, const char* to) {
    if (!step_fails(file_step::rename) && MoveFileExA(from, to, MOVEFILE_WRITE_THROUGH))
        return pending_file::result::done;
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS || what_is_at(to) != name_holds::nothing)
        return pending_file::result::exists;
    return pending_file::result::failed;
}

pending_file::result move_replacing(const char* from, const char* to) {
    if (!step_fails(file_step::rename) && MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return pending_file::result::done;
    return pending_file::result::failed;
}

// The move was made with write-through: the folder holds the name already.
void flush_folder(const pending_slot&) {}

constexpr int INTERRUPTING_SIGNALS[] = {SIGINT, SIGTERM, SIGBREAK};

void remove_pending_and_end(int signal_number) {
    for (pending_slot& slot : slots)
        if (slot.armed) DeleteFileA(slot.path);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}
#else
// A closed output (the tool's lines piped into a reader that has quit)
// ends the run as an interruption does.
constexpr int INTERRUPTING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

sigset_t interrupting_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : INTERRUPTING_SIGNALS) sigaddset(&set, signal_number);
    return set;
}

FILE* create_exclusively(pending_slot& slot, bool& name_taken) {
    // No interruption comes between the create and the arming.
    const sigset_t interrupting = interrupting_signals();
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &interrupting, &previous);
    const int descriptor = open(slot.path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    const int error = errno;
    if (descriptor >= 0) slot.armed = true;
    sigprocmask(SIG_SETMASK, &previous, nullptr);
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

pending_file::result move_without_replacing(const char* from, const char* to) {
    int error = EPERM;
    if (!step_fails(file_step::hard_link)) {
        if (link(from, to) == 0) {
            unlink(from);
            return pending_file::result::done;
        }
        error = errno;
    }
    if (error == EEXIST) return pending_file::result::exists;
    if (!no_hard_links(error) || step_fails(file_step::rename)) return pending_file::result::failed;
#if defined(RENAME_NOREPLACE)
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return pending_file::result::done;
    return errno == EEXIST ? pending_file::result::exists : pending_file::result::failed;
#else
    return pending_file::result::failed;
#endif
}

pending_file::result move_replacing(const char* from, const char* to) {
    if (!step_fails(file_step::rename) && std::rename(from, to) == 0) return pending_file::result::done;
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

void remove_pending_and_end(int signal_number) {
    for (pending_slot& slot : slots)
        if (slot.armed) unlink(slot.path);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signal_number, &default_action, nullptr);
    // Delivered as soon as the handler returns and the signal is unblocked.
    raise(signal_number);
}
#endif

}  // namespace

pending_file::result pending_file::create(const char* destination) {
    discard();
    int free_slot = 0;
    while (free_slot < PENDING_SLOTS && slots[free_slot].taken) ++free_slot;
    if (free_slot == PENDING_SLOTS) return result::failed;
    pending_slot& slot = slots[free_slot];
    for (int attempt = 0; attempt < CREATE_ATTEMPTS; ++attempt) {
        if (!name_beside(destination, slot)) return result::failed;
        bool name_taken = false;
        stream_ = create_exclusively(slot, name_taken);
        if (stream_) {
            slot.taken = true;
            slot_ = free_slot;
            destination_ = destination;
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
    const result moved =
        replace ? move_replacing(slot.path, destination_) : move_without_replacing(slot.path, destination_);
    if (moved != result::done) return moved;
    slot.armed = false;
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
#ifdef _WIN32
    for (int signal_number : INTERRUPTING_SIGNALS)
        if (std::signal(signal_number, remove_pending_and_end) == SIG_IGN) std::signal(signal_number, SIG_IGN);
#else
    struct sigaction action {};
    action.sa_handler = remove_pending_and_end;
    action.sa_mask = interrupting_signals();
    for (int signal_number : INTERRUPTING_SIGNALS) {
        struct sigaction current {};
        if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
            sigaction(signal_number, &action, nullptr);
    }
    std::signal(SIGXFSZ, SIG_IGN);
#endif
}

void inject_file_faults(file_fault_callback should_fail, void* context) {
    fault_callback = should_fail;
    fault_context = context;
}

}  // namespace platform
