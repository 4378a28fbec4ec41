// The reader takes a caller's stream byte by byte and a file that it opens
// itself from its own window: a fixture read both ways must give the same
// status and the same demo.
#pragma once

#include <gtest/gtest.h>

#include "demo_bytes.h"

namespace demo_bytes {

// Loads `content` from a stream and from a file by name; the stream's result
// is returned, and any difference between the two is a test failure.
inline demo_ptr load_both_ways(const bytes& content, int* status = nullptr) {
    int from_stream = -1;
    demo_ptr loaded = load(content, &from_stream);
    if (status) *status = from_stream;
    static const temp_folder folder;
    int from_path = -1;
    const demo_ptr also_loaded = load_by_path(content, folder, &from_path);
    EXPECT_EQ(from_path, from_stream) << "a file by name loads otherwise than a stream";
    if (loaded && also_loaded) {
        EXPECT_EQ(also_loaded->protocol, loaded->protocol);
        EXPECT_EQ(also_loaded->cdtrack, loaded->cdtrack);
        EXPECT_EQ(store(*also_loaded), store(*loaded)) << "a file by name loads another demo than a stream";
    }
    return loaded;
}

}  // namespace demo_bytes
