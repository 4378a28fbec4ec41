// What differs by operating system, behind one interface for the demo library
// and the tool alike: the stream calls that skip the stream's lock, the
// library's chunks of memory, the memory checker's client requests, and files
// that appear whole or not at all. Each system's half (platform_unix.cpp with
// platform_streams_unix.h, platform_win.cpp with platform_streams_win.h) is
// chosen by the build, and
// platform_common.cpp holds what they share; no other unit asks which system
// or build it is on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>

// A stream is read or written from one thread, so its lock is skipped:
// stream_getc, stream_read and stream_write, inline, each system's own
// (platform_streams_unix.h or platform_streams_win.h, named by the build).
#include VORLAN_PLATFORM_STREAMS

namespace platform {

// --- processors --------------------------------------------------------------

// The processors this process may run on, at least one: those of its
// affinity mask (what `taskset` or a container's CPU set leaves it, on
// Windows the process's affinity), and on Linux no more than its cgroup's
// CPU quota (cpu.max) gives it time for.
unsigned usable_processors();

// What a cgroup's cpu.max text ("max 100000", or a quota and a period in
// microseconds: "150000 100000") leaves of `processors`: the whole
// processors its quota pays for, at least one; all of them for "max" or a
// text it cannot read.
unsigned processors_within_quota(std::string_view cpu_max, unsigned processors);

// --- memory ------------------------------------------------------------------

// Whether this build hands the library's records and payloads to the plain
// heap, so that the sanitizers catch every use after release or overrun.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool PLAIN_HEAP_BUILD = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool PLAIN_HEAP_BUILD = true;
#else
inline constexpr bool PLAIN_HEAP_BUILD = false;
#endif
#else
inline constexpr bool PLAIN_HEAP_BUILD = false;
#endif

// `size` bytes of the system's memory (a multiple of `alignment`, a power of
// two) starting at a multiple of `alignment`; null when there is none. On
// Linux they are advised for transparent huge pages.
void* map_aligned(std::size_t size, std::size_t alignment);
// Gives back what map_aligned handed out, all `size` bytes of it.
void unmap_aligned(void* memory, std::size_t size);

// `Size` bytes from map_aligned, aligned to their size (a power of two), or
// null; given back when the holder goes. Memory that a program fills once
// and keeps: where the system has huge pages of that size, it costs one
// fault instead of one per page.
template <std::size_t Size>
struct unmap_on_release {
    void operator()(std::uint8_t* memory) const { unmap_aligned(memory, Size); }
};
template <std::size_t Size>
using mapped_bytes = std::unique_ptr<std::uint8_t[], unmap_on_release<Size>>;
template <std::size_t Size>
mapped_bytes<Size> map_bytes() {
    return mapped_bytes<Size>(static_cast<std::uint8_t*>(map_aligned(Size, Size)));
}

// Valgrind's memcheck, where the build can talk to it: whether it watches
// this process, and what it is told about memory that the library hands out
// and takes back. Each call does nothing where memcheck is not watching.
bool memory_checker_watches();
void checker_allocated(void* memory, std::size_t size);
void checker_released(void* memory);
void checker_no_access(void* memory, std::size_t size);
void checker_defined(void* memory, std::size_t size);
void checker_undefined(void* memory, std::size_t size);

// --- names -------------------------------------------------------------------

// What stands at a name, a link itself and not its target: nothing (or a
// name that cannot be looked at), a regular file, anything else (a folder,
// a link, a FIFO, a socket, a device), or, where the system refuses to say
// (Windows: access denied), no telling.
enum class name_holds { nothing, file, something_else, cannot_tell };
name_holds what_is_at(const char* path);

// Whether `path`, a link followed, names a folder.
bool is_folder(const char* path);

// For tests: from now on what_is_at takes `error` for the system's answer,
// as if its look at the name had failed with it (an errno on POSIX, a
// GetLastError code on Windows); 0 turns this off.
void inject_name_lookup_error(int error);

// --- files that appear whole or not at all ----------------------------------

// A new file written under a name of its own beside its destination
// (".<name>.<pid>.<random>.part" in the destination's folder, created
// exclusively, <name> cut so that the whole stays within the file system's
// limit for a name) and given the destination's name only once it is whole:
// create, write to stream(), close_to_disk, publish. Until it is published,
// discard (and the destructor) removes it, and so does an interruption once
// remove_pending_files_on_signals is in force. A process killed outright
// leaves at most that file and, only where the publish has to claim the name
// (below) and is killed in its last step, an empty file at the destination's
// name; never a partly written file there.
class pending_file {
public:
    enum class result { done, exists, failed };

    pending_file() = default;
    ~pending_file() { discard(); }
    pending_file(const pending_file&) = delete;
    pending_file& operator=(const pending_file&) = delete;

    // Creates the file beside `destination`, which must outlive this
    // object, open for binary writing. `failed` when it cannot be made (no
    // such folder, no right to write there, a destination whose own name is
    // longer than its file system takes, or more files pending at once than
    // can be removed on an interruption).
    result create(const char* destination);

    FILE* stream() const { return stream_; }

    // Starts the disk's writing of what has reached the file so far, without
    // waiting for it (Linux; elsewhere nothing), so that close_to_disk has
    // little left to wait for.
    void start_writeback();

    // Hands what the stream holds to the file, the file's bytes to the disk,
    // and closes the stream. False when any of that fails.
    bool close_to_disk();

    // Gives the closed file the destination's name, then flushes the folder
    // so that the name survives a power cut. Without `replace` nothing at the
    // name is ever replaced: on POSIX a hard link to the name (a link that
    // answers "exists" although the name is the file itself, as a lost
    // answer over NFS does, was made), or where the file system has none a
    // rename that refuses to replace, or where its renames refuse that too a
    // claim of the name (an empty file created exclusively there, the last
    // step before the rename over it); on Windows a move that does not
    // replace. `exists` when anything is at the name, which is left as it
    // was. With `replace` the file takes the place of what is at the name in
    // one step. The file stays pending unless `done`; a claim goes again when
    // the rename over it fails. Once remove_pending_files_on_signals is in
    // force, a publish holds the ending signals from its start: one that
    // fails lets them through again, one that succeeds keeps them held until
    // the process ends.
    result publish(bool replace);

    // Closes the stream if open and removes the file unless it was published.
    void discard();

private:
    FILE* stream_ = nullptr;
    int slot_ = -1;  // the entry that holds its names for an interruption
};

// For the tool: every signal whose default action ends the process and that
// can be caught (Ctrl-C, Ctrl-\, SIGTERM, SIGHUP, SIGALRM, SIGUSR1, ...; on
// Windows Ctrl-C, Ctrl-Break, SIGTERM, SIGABRT and the faults) removes every
// pending file and claim, then ends the process as the signal does by
// default (a shell reports 128 + its number). A fault (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL; on Windows any crash) does so on whichever thread it
// happens. A signal that was ignored at the start stays ignored, and one
// that another handler took before (a sanitizer's) keeps it. A closed output
// (SIGPIPE) ends nothing: the write fails instead. A file size limit makes a
// write fail (EFBIG) instead of ending the process.
//
// A file that has its name is the run's success: from the start of a
// publish the ending signals wait (all but a fault of the running code
// itself). When the publish fails they are let through, and one that came
// meanwhile removes the file and ends the process as above; when it
// succeeds they stay held until the process ends, and one that came
// meanwhile is dropped, so that the tool reports its success and ends with
// it.
void remove_pending_files_on_signals();

// Threads started after this share the process's heap: the C library may
// otherwise reserve a heap's worth of address space (64 MiB) for each new
// thread that allocates, which a limit on the address space would feel.
void one_heap_for_all_threads();

// Threads started after this get stacks of `bytes` where the system lets a
// program choose: the conversion's threads read, walk and copy, and need far
// less than the default (8 MiB each on Linux), which a limit on the address
// space would feel too.
void thread_stacks_of(std::size_t bytes);

// A thread that only reads, walks, fills or stores, and every thread it
// starts: the signals that end the process go to the others, so that one
// never lands between a create and the arming of what it created, which
// holds them on its own thread only. A fault of the thread's own code is not
// held (the system would end the process without a handler): it removes the
// pending files there, as on any thread.
void hold_ending_signals_in_this_thread();

// --- the console window -------------------------------------------------------

// Where the console window is the tool's alone (Windows: started from
// Explorer, by a double-click or a file dropped on the program), it closes
// as the tool ends: then this prints "press Enter to close this window" on
// `output` and waits for a line on `input`. Started from a console or a
// script, and on other systems, it does nothing.
void hold_own_console_window(FILE* input, FILE* output);

// For tests: from now on the number of processes that share the console is
// taken to be `count` (the window is the tool's alone at 1); negative gives
// the system's own answer again (none on POSIX systems).
void inject_console_processes(int count);

// For tests: from now on `should_fail(step, context)` is asked before each
// of these steps of a pending file, and when it says true the step fails as
// if the system had refused it. A hard_link that fails acts as a file system
// without hard links: the publish goes on with a rename that refuses to
// replace. A link_answer that fails takes the answer to a hard link that was
// made for "exists", as when the answer was lost on the way. A rename_flags
// that fails acts as a file system whose renames take no flags: the publish
// claims the name instead. A folder_flush that fails changes nothing (the
// flush is best effort); it is asked once the file has its name. Null turns
// this off.
enum class file_step {
    flush,         // the file's bytes to the disk
    close,         // the stream's close
    hard_link,     // the publish's hard link (POSIX)
    link_answer,   // the answer to a hard link that was made (POSIX)
    rename_flags,  // whether the publish's rename may refuse to replace (POSIX)
    claim,         // the exclusive create of the empty claim at the name (POSIX)
    rename,        // the publish's rename or move, over a claim too
    folder_flush,  // the folder's flush after the publish
};
using file_fault_callback = bool (*)(file_step step, void* context);
void inject_file_faults(file_fault_callback should_fail, void* context);

}  // namespace platform
