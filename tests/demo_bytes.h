// Composes demo file bytes for tests, so that every fixture reads as a few
// lines: a cd-track line, blocks, and messages of each kind. Also loads and
// stores demos in memory and keeps temporary folders.
#pragma once

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <dirent.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "demo.h"
#include "temporary_files.h"

namespace demo_bytes {

#ifdef _WIN32
inline constexpr bool is_windows = true;
#else
inline constexpr bool is_windows = false;
#endif

using bytes = std::vector<uint8_t>;

inline bytes of(std::string_view text) { return bytes(text.begin(), text.end()); }

// Joins byte runs in order.
inline bytes join(std::initializer_list<bytes> parts) {
    bytes joined;
    for (const bytes& part : parts) joined.insert(joined.end(), part.begin(), part.end());
    return joined;
}

inline bytes operator+(bytes left, const bytes& right) {
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

inline bytes le32(uint32_t value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

// The first line of a demo file: `line` followed by a line feed.
inline bytes cdtrack(std::string_view line = "0") { return of(line) + bytes{'\n'}; }

// One message: its code byte and its payload as it stands in the file.
inline bytes message(uint8_t code, const bytes& payload = {}) { return bytes{code} + payload; }

// A run of `count` filler bytes, for payloads whose content does not matter.
inline bytes filler(size_t count, uint8_t value = 0xAB) { return bytes(count, value); }

// A text message: code, the text and its zero.
inline bytes text(uint8_t code, std::string_view characters) {
    return message(code, of(characters) + bytes{0});
}
inline bytes print(std::string_view characters) { return text(MSG_PRINT, characters); }
inline bytes command(std::string_view characters) { return text(MSG_COMMAND, characters); }
inline bytes screen_text(std::string_view characters) { return text(MSG_SCREEN_TEXT, characters); }
inline bytes nop() { return message(MSG_NOP); }

inline bytes version(uint32_t protocol) { return message(MSG_VERSION, le32(protocol)); }

// The head of a server-info payload: the protocol number, under protocol
// 999 the flags word that sets the sizes of coordinates and angles, and two
// carried bytes.
inline bytes server_info_head(uint32_t protocol, uint32_t flags_999 = 0) {
    return le32(protocol) + (protocol == 999 ? le32(flags_999) : bytes{}) + bytes{16, 1};
}

// A server-info message after its head: the first list (level title, then
// model names) and the second list (sound names), each ended by an empty
// entry.
inline bytes server_info_after(const bytes& head, std::string_view title,
                               std::initializer_list<std::string_view> models,
                               std::initializer_list<std::string_view> sounds) {
    bytes payload = head + of(title) + bytes{0};
    for (std::string_view model : models) payload = payload + of(model) + bytes{0};
    payload.push_back(0);
    for (std::string_view sound : sounds) payload = payload + of(sound) + bytes{0};
    payload.push_back(0);
    return message(MSG_SERVER_INFO, payload);
}

// A server-info message of `protocol`; one of protocol 999 carries the flags
// word 0 (2-byte coordinates, 1-byte angles).
inline bytes server_info(uint32_t protocol, std::string_view title,
                         std::initializer_list<std::string_view> models,
                         std::initializer_list<std::string_view> sounds = {}) {
    return server_info_after(server_info_head(protocol), title, models, sounds);
}

// A server-info message of protocol 999 with the flags word `flags`.
inline bytes server_info_999(uint32_t flags, std::string_view title,
                             std::initializer_list<std::string_view> models,
                             std::initializer_list<std::string_view> sounds = {}) {
    return server_info_after(server_info_head(999, flags), title, models, sounds);
}

// A level start as the recorder writes it: its map model name is
// "maps/<level>.bsp".
inline bytes level_start(uint32_t protocol, std::string_view level) {
    const std::string map = "maps/" + std::string(level) + ".bsp";
    return server_info(protocol, "The level " + std::string(level), {map, "progs/player.mdl"},
                       {"weapons/r_exp3.wav"});
}

// A level start of protocol 999 with the flags word `flags`.
inline bytes level_start_999(uint32_t flags, std::string_view level) {
    const std::string map = "maps/" + std::string(level) + ".bsp";
    return server_info_999(flags, "The level " + std::string(level), {map, "progs/player.mdl"},
                           {"weapons/r_exp3.wav"});
}

// What servers of one engine family send before a level's server-info, in
// the same block: a banner print, a command, and an empty command.
inline bytes extension_prelude() {
    return print("\nServer banner 1.0\n") + command("cl_serverextension_download 2\n") + command("");
}

// The head of a server-info of the extended dialect: the prefix of the
// second extension word (and, when `first_word` is given, that of the
// first), the protocol, under 999 its flags word, with the second word's
// 0x20 the game folder `folder`, and two carried bytes.
inline bytes extended_server_info_head(uint32_t protocol, uint32_t second_word, uint32_t flags_999 = 0x12,
                                       std::string_view folder = "", const uint32_t* first_word = nullptr,
                                       uint8_t players = 16) {
    bytes head = le32(DEMO_EXTENSIONS_2_MAGIC) + le32(second_word);
    if (first_word) head = head + le32(DEMO_EXTENSIONS_MAGIC) + le32(*first_word);
    head = head + le32(protocol);
    if (protocol == 999) head = head + le32(flags_999);
    if (second_word & DEMO_EXTENSION_GAME_FOLDER) head = head + of(folder) + bytes{0};
    return head + bytes{players, 1};
}

// A level start of the extended dialect, its map model "maps/<level>.bsp".
inline bytes extended_level_start(uint32_t protocol, uint32_t second_word, std::string_view level,
                                  uint32_t flags_999 = 0x12, std::string_view folder = "") {
    const std::string map = "maps/" + std::string(level) + ".bsp";
    return server_info_after(extended_server_info_head(protocol, second_word, flags_999, folder),
                             "The level " + std::string(level), {map, "progs/player.mdl"}, {"weapons/r_exp3.wav"});
}

// A block whose header states `length` whatever its messages hold.
inline bytes block_with_length(uint32_t length, const bytes& messages,
                               std::initializer_list<uint32_t> angles = {0, 0, 0}) {
    bytes header = le32(length);
    for (uint32_t angle : angles) header = header + le32(angle);
    return header + messages;
}

// A block whose length is that of its messages.
inline bytes block(const bytes& messages, std::initializer_list<uint32_t> angles = {0, 0, 0}) {
    return block_with_length(static_cast<uint32_t>(messages.size()), messages, angles);
}

// A block of length 0: its header alone, no message.
inline bytes empty_block(std::initializer_list<uint32_t> angles = {0, 0, 0}) { return block_with_length(0, {}, angles); }

// A record of what the client sent: bit 31 of its length word set, then
// the angles and its bytes.
inline bytes client_record(const bytes& recorded, std::initializer_list<uint32_t> angles = {1, 2, 3}) {
    return block_with_length(static_cast<uint32_t>(recorded.size()) | 0x80000000u, recorded, angles);
}

// A whole file: the cd-track line "0" and the given blocks.
inline bytes demo_file(std::initializer_list<bytes> blocks) {
    bytes file = cdtrack();
    for (const bytes& each : blocks) file = file + each;
    return file;
}

struct demo_releaser {
    void operator()(demo* loaded) const { demo_free(loaded); }
};
using demo_ptr = std::unique_ptr<demo, demo_releaser>;

struct file_closer {
    void operator()(FILE* file) const { std::fclose(file); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

#ifdef _WIN32
// Windows has no streams over memory: a file of the test process's own
// stands in, removed when it is closed.
inline FILE* temporary_stream() { return temporary_files::new_file(); }

// A stream holding `content` from its start.
inline file_ptr memory_stream(const bytes& content) {
    FILE* stream = temporary_stream();
    if (stream && (std::fwrite(content.data(), 1, content.size(), stream) != content.size() ||
                   std::fseek(stream, 0, SEEK_SET) != 0)) {
        std::fclose(stream);
        stream = nullptr;
    }
    return file_ptr(stream);
}
#else
// A read-only stream over `content` (which must outlive it).
inline file_ptr memory_stream(const bytes& content) {
    static uint8_t empty = 0;
    void* data = content.empty() ? &empty : const_cast<uint8_t*>(content.data());
    return file_ptr(fmemopen(data, content.size(), "rb"));
}
#endif

// Reads `content` from a stream with demo_read; `status` receives the result.
inline demo_ptr load(const bytes& content, int* status = nullptr) {
    file_ptr stream = memory_stream(content);
    const demo_option options[] = {{DEMO_READ_FILE, stream.get()}, {DEMO_OPTIONS_END, nullptr}};
    demo* loaded = nullptr;
    const int result = demo_read(options, &loaded);
    if (status) *status = result;
    return demo_ptr(result == DEMO_OK ? loaded : nullptr);
}

// Writes `source` with demo_write into memory; `status` receives the result.
#ifdef _WIN32
inline bytes store(const demo& source, int* status = nullptr) {
    file_ptr stream(temporary_stream());
    const demo_option options[] = {{DEMO_WRITE_FILE, stream.get()}, {DEMO_OPTIONS_END, nullptr}};
    const int result = demo_write(options, &source);
    if (status) *status = result;
    bytes written;
    if (stream && std::fseek(stream.get(), 0, SEEK_SET) == 0) {
        uint8_t chunk[4096];
        for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, stream.get())) > 0;)
            written.insert(written.end(), chunk, chunk + got);
    }
    return written;
}
#else
inline bytes store(const demo& source, int* status = nullptr) {
    char* buffer = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&buffer, &size);
    const demo_option options[] = {{DEMO_WRITE_FILE, stream}, {DEMO_OPTIONS_END, nullptr}};
    const int result = demo_write(options, &source);
    std::fclose(stream);
    if (status) *status = result;
    bytes written(buffer, buffer + size);
    std::free(buffer);
    return written;
}
#endif

inline void write_file(const std::filesystem::path& path, const bytes& content) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

inline bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Open descriptors of this process: an operation must close what it opened.
#ifdef _WIN32
inline int open_descriptors() {
    int count = 0;
    for (int descriptor = 0; descriptor < 2048; ++descriptor)
        if (_get_osfhandle(descriptor) != -1) ++count;
    return count;
}
#else
inline int open_descriptors() {
    int count = 0;
    if (DIR* folder = opendir("/proc/self/fd")) {
        while (readdir(folder)) ++count;
        closedir(folder);
    }
    return count;
}
#endif

// A new empty folder of the test process's own, removed with everything in
// it when the object goes.
class temp_folder {
public:
    temp_folder() : path_(temporary_files::new_folder("folder")) {}
    ~temp_folder() {
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    temp_folder(const temp_folder&) = delete;
    temp_folder& operator=(const temp_folder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Reads `content` from a file of that content in `folder`, opened by
// demo_read itself; `status` receives the result.
inline demo_ptr load_by_path(const bytes& content, const temp_folder& folder, int* status = nullptr) {
    const std::string path = (folder / "load.dem").string();
    write_file(path, content);
    const demo_option options[] = {{DEMO_READ_PATH, path.c_str()}, {DEMO_OPTIONS_END, nullptr}};
    demo* loaded = nullptr;
    const int result = demo_read(options, &loaded);
    if (status) *status = result;
    std::filesystem::remove(path);
    return demo_ptr(result == DEMO_OK ? loaded : nullptr);
}

}  // namespace demo_bytes

// ---------------------------------------------------------------------------
// Records made by hand, lists shared between level demos, and pack archives.

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>

namespace demo_bytes {

// A message made in memory, for payloads that the reader never produces.
inline demo_message* new_message(int32_t type, const bytes& payload = {}) {
    auto* made = new demo_message{};
    made->type = type;
    made->size = static_cast<uint32_t>(payload.size());
    if (!payload.empty()) {
        made->data = demo_allocate(payload.size());
        std::copy(payload.begin(), payload.end(), made->data);
    }
    return made;
}

// A block made in memory holding `messages` in order, its length theirs.
inline demo_block* new_block(std::initializer_list<demo_message*> messages) {
    auto* made = new demo_block{};
    demo_message* last = nullptr;
    for (demo_message* each : messages) {
        each->prev = last;
        (last ? last->next : made->messages) = each;
        made->length += 1 + each->size;
        last = each;
    }
    return made;
}

// The blocks of a list, first to last, following `next`.
inline std::vector<demo_block*> blocks_of(demo_block* first) {
    std::vector<demo_block*> found;
    for (demo_block* block = first; block; block = block->next) found.push_back(block);
    return found;
}

inline std::vector<demo_message*> messages_of(const demo_block& block) {
    std::vector<demo_message*> found;
    for (demo_message* message = block.messages; message; message = message->next) found.push_back(message);
    return found;
}

// A message's payload as bytes, its zero included.
inline bytes payload_of(const demo_message& message) {
    return message.data ? bytes(message.data, message.data + message.size) : bytes{};
}

// Releases every block reachable from any of `firsts` exactly once, with its
// messages: the level demos cut from one recording share blocks.
inline void release_block_lists(const std::vector<demo_block*>& firsts) {
    std::set<demo_block*> reachable;
    for (demo_block* first : firsts)
        for (demo_block* block = first; block && reachable.insert(block).second; block = block->next) {
        }
    for (demo_block* block : reachable) {
        for (demo_message* message = block->messages; message;) {
            demo_message* const next = message->next;
            demo_release(message->data);
            delete message;
            message = next;
        }
        delete block;
    }
}

// A loaded recording and the array of level demos cut from it. Releases, at
// its end, every block once and each level's texts. `Level` is the level
// demo record (a demo with level_name, name and time_text).
template <class Level>
class recording_split {
public:
    recording_split(demo_ptr loaded, size_t capacity) : recording_(loaded.release()), levels_(capacity) {}
    explicit recording_split(demo* made, size_t capacity) : recording_(made), levels_(capacity) {}
    ~recording_split() {
        std::vector<demo_block*> firsts;
        if (recording_) firsts.push_back(recording_->blocks);
        for (Level& level : levels_) {
            firsts.push_back(level.blocks);
            delete[] level.level_name;
            delete[] level.name;
            delete[] level.time_text;
        }
        release_block_lists(firsts);
        delete recording_;
    }
    recording_split(const recording_split&) = delete;
    recording_split& operator=(const recording_split&) = delete;

    demo* recording() const { return recording_; }
    Level* levels() { return levels_.data(); }
    Level& operator[](size_t index) { return levels_.at(index); }
    int capacity() const { return static_cast<int>(levels_.size()); }

private:
    demo* recording_;
    std::vector<Level> levels_;
};

inline int32_t le32_at(const bytes& content, size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value |= uint32_t{content.at(at + i)} << (8 * i);
    return static_cast<int32_t>(value);
}

// The bytes of a pack archive header and of one directory entry.
inline bytes pak_header_bytes(int32_t dir_offset, int32_t dir_length) {
    return of("PACK") + le32(static_cast<uint32_t>(dir_offset)) + le32(static_cast<uint32_t>(dir_length));
}
inline bytes pak_dir_entry_bytes(std::string_view file_name, int32_t file_offset, int32_t file_size) {
    bytes field = of(file_name);
    field.resize(56, 0);
    return field + le32(static_cast<uint32_t>(file_offset)) + le32(static_cast<uint32_t>(file_size));
}

struct pak_entry {
    std::string name;  // the name field up to its first zero
    bytes name_field;  // all 56 bytes
    int32_t offset;
    int32_t size;
    bytes content;     // the stored file
};

struct pak_archive {
    bytes magic;
    int32_t dir_offset;
    int32_t dir_length;
    std::vector<pak_entry> entries;
};

// Reads a pack archive's header, directory and stored files; every offset is
// checked against the file (std::out_of_range when one points outside).
inline pak_archive read_pak(const bytes& file) {
    pak_archive archive{bytes(file.begin(), file.begin() + std::min<size_t>(4, file.size())),
                        le32_at(file, 4), le32_at(file, 8), {}};
    const auto dir_offset = static_cast<size_t>(archive.dir_offset);
    for (size_t at = dir_offset; at < dir_offset + static_cast<size_t>(archive.dir_length); at += 64) {
        pak_entry entry;
        entry.offset = le32_at(file, at + 56);  // checks that the whole entry is there
        entry.size = le32_at(file, at + 60);
        entry.name_field = bytes(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + 56));
        const auto* name = reinterpret_cast<const char*>(entry.name_field.data());
        entry.name = std::string(name, strnlen(name, entry.name_field.size()));
        const auto start = static_cast<size_t>(entry.offset);
        const auto end = start + static_cast<size_t>(entry.size);
        if (end > file.size()) throw std::out_of_range("stored file past the archive");
        entry.content = bytes(file.begin() + static_cast<long>(start), file.begin() + static_cast<long>(end));
        archive.entries.push_back(std::move(entry));
    }
    return archive;
}

}  // namespace demo_bytes

// ---------------------------------------------------------------------------
// Names taken by something other than a new file, and operations run with a
// bound, so that one that blocks fails its test instead of hanging the run.

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

#include <climits>

namespace demo_bytes {

// What may stand at a name that a writer is to create.
enum class occupant { fifo, socket, folder, link_to_file, link_to_fifo, dangling_link, device };

struct occupant_case {
    occupant kind;
    const char* name;
};

#ifdef _WIN32
// Windows has no FIFOs or named sockets, links need privileges there, and its
// devices take any name: a folder is what stands in the way.
inline constexpr occupant_case OCCUPANTS[] = {
    {occupant::folder, "folder"},
};
#else
inline constexpr occupant_case OCCUPANTS[] = {
    {occupant::fifo, "fifo"},
    {occupant::socket, "socket"},
    {occupant::folder, "folder"},
    {occupant::link_to_file, "link_to_file"},
    {occupant::link_to_fifo, "link_to_fifo"},
    {occupant::dangling_link, "dangling_link"},
    {occupant::device, "device"},
};
#endif

// Puts an occupant of `kind` at a name in `folder` and returns that name; a
// link's target is the name followed by ".target". The device is /dev/null.
inline std::filesystem::path occupy(const temp_folder& folder, occupant_case kind) {
    namespace fs = std::filesystem;
    const fs::path path = folder / kind.name;
    const fs::path target = folder / (std::string(kind.name) + ".target");
    switch (kind.kind) {
#ifdef _WIN32
    case occupant::folder: fs::create_directory(path); break;
    default: break;
#else
    case occupant::fifo: mkfifo(path.c_str(), 0600); break;
    case occupant::socket: {
        // A bound socket leaves its name behind when it is closed.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        const int socket_descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
        bind(socket_descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        close(socket_descriptor);
        break;
    }
    case occupant::folder: fs::create_directory(path); break;
    case occupant::link_to_file:
        write_file(target, of("kept as it is"));
        fs::create_symlink(target, path);
        break;
    case occupant::link_to_fifo:
        mkfifo(target.c_str(), 0600);
        fs::create_symlink(target, path);
        break;
    case occupant::dangling_link: fs::create_symlink(target, path); break;
    case occupant::device: return "/dev/null";
#endif
    }
    return path;
}

// What stands at `path`, links followed and described too, with a file's
// contents and a folder's entry count: equal before and after an operation
// when it left the name alone.
inline std::string describe_occupant(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    std::error_code error;
    switch (fs::symlink_status(path, error).type()) {
    case fs::file_type::not_found: return "nothing";
    case fs::file_type::regular: {
        const bytes content = read_file(path);
        return "file holding '" + std::string(content.begin(), content.end()) + "'";
    }
    case fs::file_type::directory: {
        const auto entries = std::distance(fs::directory_iterator(path, error), fs::directory_iterator());
        return "folder of " + std::to_string(entries) + " entries";
    }
    case fs::file_type::symlink: {
        const fs::path target = fs::read_symlink(path, error);
        return "link to " + target.string() + ", " + describe_occupant(target);
    }
    case fs::file_type::fifo: return "fifo";
    case fs::file_type::socket: return "socket";
    case fs::file_type::character: return "character device";
    case fs::file_type::block: return "block device";
    default: return "something else";
    }
}

// Every entry of `folder` with what it holds, in name order: equal before
// and after an operation that left the folder as it was.
inline std::vector<std::string> describe_folder(const std::filesystem::path& folder) {
    std::vector<std::string> entries;
    std::error_code error;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::u8string name = entry.path().filename().u8string();
        entries.push_back(std::string(name.begin(), name.end()) + ": " + describe_occupant(entry.path()));
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Whether `name` is that of a pending file beside `destination_name`:
// ".<destination_name>.<pid>.<random>.part".
inline bool is_pending_name(std::string_view name, std::string_view destination_name) {
    const std::string prefix = "." + std::string(destination_name) + ".";
    return name.size() > prefix.size() + 5 && name.starts_with(prefix) && name.ends_with(".part");
}

inline constexpr int NEVER_RETURNED = INT_MIN;
inline constexpr unsigned HANG_LIMIT_SECONDS = 30;

// Runs `operation`, which returns an int, in a child process that is ended
// once it has run for `limit_seconds`. Returns what the operation returned,
// or NEVER_RETURNED when it was ended or died.
#ifdef _WIN32
// Nothing a Windows test puts at a name can block an open, so the operation
// runs as it is.
template <class Operation>
int run_bounded(Operation operation, unsigned = HANG_LIMIT_SECONDS) {
    return operation();
}
#else
template <class Operation>
int run_bounded(Operation operation, unsigned limit_seconds = HANG_LIMIT_SECONDS) {
    int report[2];
    if (pipe(report) != 0) return NEVER_RETURNED;
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        std::signal(SIGALRM, SIG_DFL);
        alarm(limit_seconds);
        const int result = operation();
        const bool sent = write(report[1], &result, sizeof result) == static_cast<ssize_t>(sizeof result);
        _exit(sent ? 0 : 1);
    }
    close(report[1]);
    int result = NEVER_RETURNED;
    if (child < 0 || read(report[0], &result, sizeof result) != static_cast<ssize_t>(sizeof result))
        result = NEVER_RETURNED;
    close(report[0]);
    if (child > 0) waitpid(child, nullptr, 0);
    return result;
}
#endif

}  // namespace demo_bytes

// ---------------------------------------------------------------------------
// Pending files whose steps fail on request.

#include <functional>

#include "platform.h"

namespace demo_bytes {

// While it lives, the pending files' steps in `failing` fail
// (platform::inject_file_faults); `before_step`, when given, runs as each
// step is asked about, and `asked` records them in order.
class failing_file_steps {
public:
    explicit failing_file_steps(std::set<platform::file_step> failing,
                                std::function<void(platform::file_step)> before_step = {})
        : failing_(std::move(failing)), before_step_(std::move(before_step)) {
        platform::inject_file_faults(decide, this);
    }
    ~failing_file_steps() { platform::inject_file_faults(nullptr, nullptr); }
    failing_file_steps(const failing_file_steps&) = delete;
    failing_file_steps& operator=(const failing_file_steps&) = delete;

    const std::vector<platform::file_step>& asked() const { return asked_; }

private:
    static bool decide(platform::file_step step, void* context) {
        auto* self = static_cast<failing_file_steps*>(context);
        self->asked_.push_back(step);
        if (self->before_step_) self->before_step_(step);
        return self->failing_.count(step) != 0;
    }

    std::set<platform::file_step> failing_;
    std::function<void(platform::file_step)> before_step_;
    std::vector<platform::file_step> asked_;
};

inline const char* step_name(platform::file_step step) {
    switch (step) {
    case platform::file_step::flush: return "flush";
    case platform::file_step::close: return "close";
    case platform::file_step::hard_link: return "hard_link";
    case platform::file_step::link_answer: return "link_answer";
    case platform::file_step::rename_flags: return "rename_flags";
    case platform::file_step::claim: return "claim";
    case platform::file_step::rename: return "rename";
    case platform::file_step::folder_flush: return "folder_flush";
    }
    return "?";
}

}  // namespace demo_bytes
