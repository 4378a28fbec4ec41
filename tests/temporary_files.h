// The temporary files and folders of a test process. Test programs run side
// by side (shards, and several runs at once), so nothing here may meet
// another process's files: every process keeps its own folder in the
// system's temporary folder, named by its process id and a random number,
// made by an exclusive create and removed with all it holds when the process
// ends; inside it, names come from a counter. The C runtime's tmpfile() is
// not used: on Windows it names its files in a folder that every process
// shares, from a count of its own, so that processes running at once open
// each other's files.
#pragma once

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

namespace temporary_files {

inline long process_id() {
#ifdef _WIN32
    return static_cast<long>(_getpid());
#else
    return static_cast<long>(getpid());
#endif
}

// This process's folder; removed at the end of the process that made it (a
// forked child leaves it to its parent).
class process_folder {
public:
    static const std::filesystem::path& path() {
        static const process_folder folder;
        return folder.path_;
    }

private:
    process_folder() : owner_(process_id()) {
        std::mt19937_64 numbers{std::random_device{}()};
        std::error_code ignored;
        const std::filesystem::path system_folder = std::filesystem::temp_directory_path(ignored);
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            const std::filesystem::path candidate =
                system_folder / ("vorlan-tests-" + std::to_string(owner_) + "-" + std::to_string(numbers()));
            std::error_code error;
            if (std::filesystem::create_directory(candidate, error) && !error) path_ = candidate;
        }
    }
    ~process_folder() {
        if (path_.empty() || process_id() != owner_) return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    long owner_;
    std::filesystem::path path_;
};

// A name in this process's folder that no call gave before, starting with
// `prefix`; empty when the folder could not be made.
inline std::filesystem::path new_path(std::string_view prefix) {
    static std::atomic<unsigned long long> count{0};
    const std::filesystem::path& folder = process_folder::path();
    if (folder.empty()) return {};
    return folder / (std::string(prefix) + "-" + std::to_string(++count));
}

// A new empty file, open for binary reading and writing, that goes when it
// is closed (on POSIX systems its name goes at once); null when it cannot be
// made.
inline FILE* new_file() {
    const std::filesystem::path path = new_path("file");
    if (path.empty()) return nullptr;
#ifdef _WIN32
    const int descriptor = _wopen(path.wstring().c_str(), _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY | _O_TEMPORARY,
                                  _S_IREAD | _S_IWRITE);
    if (descriptor < 0) return nullptr;
    FILE* file = _fdopen(descriptor, "w+b");
    if (!file) _close(descriptor);
    return file;
#else
    const int descriptor = open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (descriptor < 0) return nullptr;
    unlink(path.c_str());
    FILE* file = fdopen(descriptor, "w+b");
    if (!file) close(descriptor);
    return file;
#endif
}

// A new empty folder in this process's folder; empty when it cannot be made.
inline std::filesystem::path new_folder(std::string_view prefix) {
    const std::filesystem::path path = new_path(prefix);
    std::error_code error;
    if (path.empty() || !std::filesystem::create_directory(path, error) || error) return {};
    return path;
}

}  // namespace temporary_files
