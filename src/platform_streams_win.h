// The stream calls that skip the stream's lock on Windows, inline for the
// reader's runs of single bytes; platform.h includes it on this system.
#pragma once

#include <cstddef>
#include <cstdio>

namespace platform {

inline int stream_getc(FILE* file) { return _getc_nolock(file); }

// MinGW's default C runtime has no unlocked runs; those requests are few and
// large, so one lock each is no cost.
#if __MSVCRT_VERSION__ >= 0x800
inline std::size_t stream_read(void* bytes, std::size_t count, FILE* file) {
    return _fread_nolock(bytes, 1, count, file);
}

inline std::size_t stream_write(const void* bytes, std::size_t count, FILE* file) {
    return _fwrite_nolock(bytes, 1, count, file);
}
#else
inline std::size_t stream_read(void* bytes, std::size_t count, FILE* file) {
    return std::fread(bytes, 1, count, file);
}

inline std::size_t stream_write(const void* bytes, std::size_t count, FILE* file) {
    return std::fwrite(bytes, 1, count, file);
}
#endif

}  // namespace platform
