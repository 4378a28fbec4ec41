// The platform unit on POSIX systems (Linux first): the processors and
// memory the process may use, names, pending files and the signals that
// remove them.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "platform_internal.h"

namespace platform {

using namespace internal;

// --- processors --------------------------------------------------------------

namespace {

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
// ones. A system without cgroups has no /proc/self/cgroup.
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

}  // namespace

unsigned usable_processors() {
    unsigned processors = std::max(std::thread::hardware_concurrency(), 1u);
    // The affinity mask, where the C library reads one (glibc, musl).
#if defined(CPU_COUNT)
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof mask, &mask) == 0 && CPU_COUNT(&mask) > 0)
        processors = std::min(processors, static_cast<unsigned>(CPU_COUNT(&mask)));
#endif
    return processors_within_cgroup_quota(processors);
}

// --- memory ------------------------------------------------------------------

void* map_aligned(std::size_t size, std::size_t alignment) {
    if (size > SIZE_MAX - alignment) return nullptr;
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
}

void unmap_aligned(void* memory, std::size_t size) { munmap(memory, size); }

// --- names -------------------------------------------------------------------

name_holds what_is_at(const char* path) {
    // A name that cannot be looked at is one that cannot be created either:
    // the create says so.
    struct stat status {};
    if (injected_lookup_error || lstat(path, &status) != 0) return name_holds::nothing;
    return S_ISREG(status.st_mode) ? name_holds::file : name_holds::something_else;
}

bool is_folder(const char* path) {
    struct stat status {};
    return stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

// --- files that appear whole or not at all ----------------------------------

namespace {

// Every signal whose default action ends the process and that can be
// caught, but SIGPIPE (a closed output makes a write fail instead) and
// SIGXFSZ (a file size limit does); the real-time signals come on top.
constexpr int ENDING_SIGNALS[] = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE, SIGUSR1,
    SIGSEGV, SIGUSR2, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS,
// Where the system has SIGSTKFLT (Linux), SIGIO and SIGPWR end the process
// by default too; elsewhere SIGIO is ignored by default.
#if defined(SIGSTKFLT)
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

// The empty file a publish claims the destination's name with, where the
// file system's renames cannot refuse to replace; a slot's, by its index.
struct name_claim {
    std::atomic<bool> armed;  // the handler removes the claim at the slot's destination while set
    dev_t device;             // the claim's, so that only the claim itself is removed
    ino_t inode;
};

name_claim claims[PENDING_SLOTS];

name_claim& claim_of(const pending_slot& slot) { return claims[&slot - slots]; }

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
void remove_claim(const pending_slot& slot) {
    name_claim& claim = claim_of(slot);
    struct stat status {};
    if (lstat(slot.destination, &status) == 0 && status.st_dev == claim.device && status.st_ino == claim.inode)
        unlink(slot.destination);
    claim.armed = false;
}

// Claims the name with an empty file of its own, created exclusively, and
// renames the finished file over it; on a failure the claim goes.
pending_file::result claim_and_rename(pending_slot& slot) {
    name_claim& claim = claim_of(slot);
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
            claim.device = status.st_dev;
            claim.inode = status.st_ino;
            claim.armed = true;
        }
    }
    if (descriptor < 0) return error == EEXIST ? pending_file::result::exists : pending_file::result::failed;
    close(descriptor);
    if (claim.armed && !step_fails(file_step::rename) && std::rename(slot.path, slot.destination) == 0) {
        claim.armed = false;
        return pending_file::result::done;
    }
    if (claim.armed)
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

// Whether a signal was sent (kill, raise, a timer's expiry) rather than
// raised by a fault of the code that runs. Where the system has SI_TKILL
// (Linux), it numbers every sender below 1.
bool was_sent(const siginfo_t* info) {
#if defined(SI_TKILL)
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
    for (const pending_slot& slot : slots) {
        if (slot.armed) unlink(slot.path);
        if (claim_of(slot).armed) remove_claim(slot);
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

}  // namespace

namespace internal {

bool is_separator(char c) { return c == '/'; }
unsigned long process_number() { return static_cast<unsigned long>(getpid()); }
void remove_file(const char* path) { unlink(path); }

// Bytes.
std::size_t name_length(std::string_view name) { return name.size(); }

std::size_t name_limit(const char* folder) {
    const long limit = pathconf(folder, _PC_NAME_MAX);
    return limit > 0 ? static_cast<std::size_t>(limit) : USUAL_NAME_LIMIT;
}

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

}  // namespace internal

void pending_file::start_writeback() {
#if defined(SYNC_FILE_RANGE_WRITE)
    if (stream_) sync_file_range(fileno(stream_), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

void remove_pending_files_on_signals() {
    signals_remove_pending_files = true;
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
}

// glibc's heaps and default stacks; the other C libraries have neither.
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
    const sigset_t waiting = signals_that_wait();
    pthread_sigmask(SIG_BLOCK, &waiting, nullptr);
}

// --- the console window -------------------------------------------------------

int internal::system_console_processes() {
    return 0;  // a terminal is always its shell's too
}

}  // namespace platform
