// Any bytes through demo_read, from a stream and from a file by name: both
// give the same status, a load either fails with a reader's status or gives
// a model whose invariants hold, and a failed load leaves its out-parameter
// untouched and nothing allocated.
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_checks.h"

using namespace demo_bytes;
using namespace fuzz_checks;

namespace {

int32_t last_progress_offset = 0;
size_t input_size = 0;

void check_progress(int32_t offset) {
    FUZZ_REQUIRE(offset > last_progress_offset);
    FUZZ_REQUIRE(static_cast<size_t>(offset) <= input_size);
    last_progress_offset = offset;
}

bool is_read_failure(int status) {
    return status == DEMO_CORRUPT || status == DEMO_UNKNOWN_PROTOCOL || status == DEMO_UNEXPECTED_END;
}

// Loads with `file_option` naming the source; a failed load must not store a
// demo.
demo_ptr load_with(demo_option file_option, int* status) {
    demo* const untouched = reinterpret_cast<demo*>(&last_progress_offset);
    demo* loaded = untouched;
    last_progress_offset = 0;
    const demo_option options[] = {
        file_option,
        {DEMO_READ_PROGRESS, demo_progress_option(check_progress)},
        {DEMO_OPTIONS_END, nullptr},
    };
    *status = demo_read(options, &loaded);
    if (*status != DEMO_OK) {
        FUZZ_REQUIRE(loaded == untouched);
        FUZZ_REQUIRE(is_read_failure(*status));
        return nullptr;
    }
    FUZZ_REQUIRE(loaded != nullptr && loaded != untouched);
    return demo_ptr(loaded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const bytes input(data, data + size);
    input_size = size;

    file_ptr stream = memory_stream(input);
    FUZZ_REQUIRE(stream != nullptr);
    int stream_status = -1;
    const demo_ptr from_stream = load_with({DEMO_READ_FILE, stream.get()}, &stream_status);
    if (from_stream) {
        check_loaded(*from_stream);
        // The whole input was read, and nothing past it.
        FUZZ_REQUIRE(std::ftell(stream.get()) == static_cast<long>(size));
    }

    const std::string path = work_path("input.dem");
    write_file(path, input);
    int path_status = -1;
    const demo_ptr from_path = load_with({DEMO_READ_PATH, path.c_str()}, &path_status);
    FUZZ_REQUIRE(path_status == stream_status);
    if (from_path) FUZZ_REQUIRE(same_model(*from_stream, *from_path));
    std::remove(path.c_str());
    return 0;
}
