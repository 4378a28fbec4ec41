// Composes demo file bytes for tests, so that every fixture reads as a few
// lines: a cd-track line, blocks, and messages of each kind. Also loads and
// stores demos in memory and keeps temporary folders.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "demo.h"

namespace demo_bytes {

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

// A server-info message: protocol, two carried bytes, the first list (level
// title, then model names) and the second list (sound names), each ended by
// an empty entry.
inline bytes server_info(uint32_t protocol, std::string_view title,
                         std::initializer_list<std::string_view> models,
                         std::initializer_list<std::string_view> sounds = {}) {
    bytes payload = le32(protocol) + bytes{16, 1};
    payload = payload + of(title) + bytes{0};
    for (std::string_view model : models) payload = payload + of(model) + bytes{0};
    payload.push_back(0);
    for (std::string_view sound : sounds) payload = payload + of(sound) + bytes{0};
    payload.push_back(0);
    return message(MSG_SERVER_INFO, payload);
}

// A level start as the recorder writes it: its map model name is
// "maps/<level>.bsp".
inline bytes level_start(uint32_t protocol, std::string_view level) {
    const std::string map = "maps/" + std::string(level) + ".bsp";
    return server_info(protocol, "The level " + std::string(level), {map, "progs/player.mdl"},
                       {"weapons/r_exp3.wav"});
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

// A read-only stream over `content` (which must outlive it).
inline file_ptr memory_stream(const bytes& content) {
    static uint8_t empty = 0;
    void* data = content.empty() ? &empty : const_cast<uint8_t*>(content.data());
    return file_ptr(fmemopen(data, content.size(), "rb"));
}

// Reads `content` with demo_read; `status` receives the result.
inline demo_ptr load(const bytes& content, int* status = nullptr) {
    file_ptr stream = memory_stream(content);
    const demo_option options[] = {{DEMO_READ_FILE, stream.get()}, {DEMO_OPTIONS_END, nullptr}};
    demo* loaded = nullptr;
    const int result = demo_read(options, &loaded);
    if (status) *status = result;
    return demo_ptr(result == DEMO_OK ? loaded : nullptr);
}

// Writes `source` with demo_write into memory; `status` receives the result.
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

inline void write_file(const std::filesystem::path& path, const bytes& content) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

inline bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A new empty folder, removed with everything in it when the object goes.
class temp_folder {
public:
    temp_folder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vorlan-test-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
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

}  // namespace demo_bytes
