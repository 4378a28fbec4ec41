// A loaded demo written back and read again: the writer accepts every model
// that the reader makes, to a stream and to a file alike; the written file
// reads back as the same model and writes as the same bytes; and an input
// whose cd-track line is the one the writer prints comes back byte for byte.
// Models where the reader reached its text limit are only written: there the
// reader added a zero that was not in the file.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_checks.h"

using namespace demo_bytes;
using namespace fuzz_checks;

namespace {

constexpr size_t TEXT_LIMIT = 2047;  // characters the reader keeps of one text

// A server-info entry of TEXT_LIMIT characters or more is held in pieces.
bool has_split_entry(const demo_message& server_info) {
    size_t run = 0;
    for (size_t at = 6; at < server_info.size; ++at) {
        if (server_info.data[at] != 0) {
            if (++run >= TEXT_LIMIT) return true;
        } else {
            run = 0;
        }
    }
    return false;
}

bool reached_text_limit(const demo& loaded) {
    for (const demo_block* block = loaded.blocks; block; block = block->next)
        for (const demo_message* message = block->messages; message; message = message->next) {
            // A text under any protocol: 36 is one under 3503 and 3504 only.
            if ((is_text_code(message->type, 0) || is_text_code(message->type, 3504)) && message->size == TEXT_LIMIT + 1)
                return true;
            if ((message->type == MSG_BYTE_TEXT_12 || message->type == MSG_BYTE_TEXT_13) &&
                message->size == TEXT_LIMIT + 2)
                return true;
            if (message->type == MSG_SERVER_INFO && has_split_entry(*message)) return true;
        }
    return false;
}

// The cd-track line and every block's header and messages.
size_t stored_size(const demo& loaded) {
    size_t size = std::to_string(loaded.cdtrack).size() + 1;
    for (const demo_block* block = loaded.blocks; block; block = block->next) size += 16 + block->length;
    return size;
}

bool starts_with_written_cdtrack(const bytes& input, int32_t cdtrack) {
    const bytes line = of(std::to_string(cdtrack) + "\n");
    return input.size() >= line.size() && std::equal(line.begin(), line.end(), input.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const bytes input(data, data + size);
    const demo_ptr loaded = load(input);
    if (!loaded) return 0;

    int status = -1;
    const bytes written = store(*loaded, &status);
    FUZZ_REQUIRE(status == DEMO_OK);
    FUZZ_REQUIRE(written.size() == stored_size(*loaded));

    const std::string path = work_path("written.dem");
    const demo_option to_path[] = {{DEMO_WRITE_PATH, path.c_str()}, {DEMO_OPTIONS_END, nullptr}};
    FUZZ_REQUIRE(demo_write(to_path, loaded.get()) == DEMO_OK);
    FUZZ_REQUIRE(read_file(path) == written);
    std::remove(path.c_str());

    if (reached_text_limit(*loaded)) return 0;
    const demo_ptr reloaded = load(written, &status);
    FUZZ_REQUIRE(status == DEMO_OK);
    FUZZ_REQUIRE(same_model(*loaded, *reloaded));
    FUZZ_REQUIRE(store(*reloaded, &status) == written);
    FUZZ_REQUIRE(status == DEMO_OK);
    if (starts_with_written_cdtrack(input, loaded->cdtrack)) FUZZ_REQUIRE(written == input);
    return 0;
}
