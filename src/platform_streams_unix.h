// The stream calls that skip the stream's lock on POSIX systems, inline for
// the reader's runs of single bytes; platform.h includes it on this system.
#pragma once

#include <cstddef>
#include <cstdio>

namespace platform {

inline int stream_getc(FILE* file) { return getc_unlocked(file); }

inline std::size_t stream_read(void* bytes, std::size_t count, FILE* file) {
    return fread_unlocked(bytes, 1, count, file);
}

inline std::size_t stream_write(const void* bytes, std::size_t count, FILE* file) {
    return fwrite_unlocked(bytes, 1, count, file);
}

}  // namespace platform
