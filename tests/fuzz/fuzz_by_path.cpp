// The tool's run on an input given by name against the same run on a
// stream: by path the reader has its window, its helper threads walking
// the blocks ahead and its read-ahead of the file's next run, the levels
// being stored on the storing thread meanwhile; from a stream it reads on
// one thread. Both give the same statuses, level names, bytes left out
// (and so the same console lines) and the same archive, byte for byte,
// salvaging or not. The input also goes through once more with its blocks
// repeated where the reader's window is refilled with the run read ahead
// while the helpers walk: blocks of long prints take the copy there.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "fuzz_checks.h"
#include "level_by_level_run.h"

using namespace demo_bytes;
using level_by_level_run::convert;
using level_by_level_run::source;

namespace {

// The reader's window, and what it keeps for a block at its end: it is
// refilled before a block with less than that behind it.
constexpr size_t WINDOW_SIZE = size_t{1} << 20;
constexpr size_t WINDOW_RESERVE = 16 + 65536;

// Blocks of long prints, about `size` bytes with their headers: few
// messages, quick to walk, and read under every protocol.
bytes print_blocks(size_t size) {
    bytes messages;
    for (int i = 0; i < 31; ++i) {
        const bytes one = print(std::string(2046, 'x'));
        messages.insert(messages.end(), one.begin(), one.end());
    }
    const bytes full = block(messages);
    bytes blocks;
    for (size_t made = 0; made + full.size() <= size; made += full.size()) blocks.insert(blocks.end(), full.begin(), full.end());
    return blocks;
}

void expect_same_both_ways(const bytes& input, bool salvage) {
    const level_by_level_run::result by_path = convert(input, source::path, salvage);
    const level_by_level_run::result from_stream = convert(input, source::stream, salvage);
    FUZZ_REQUIRE(by_path == from_stream);
}

// The input's cd-track line, then what follows it twice: the second copy
// across the window's refill, which takes the run read ahead meanwhile.
// Empty when nothing follows a cd-track line.
bytes repeated_across_refills(const bytes& input) {
    if (input.empty()) return {};
    const auto line_end = static_cast<const uint8_t*>(std::memchr(input.data(), '\n', input.size()));
    if (!line_end || line_end + 1 == input.data() + input.size()) return {};
    const bytes body(line_end + 1, input.data() + input.size());
    bytes longer(input.data(), line_end + 1);
    const auto append = [&](const bytes& more) { longer.insert(longer.end(), more.begin(), more.end()); };
    append(body);
    const size_t first_refill = WINDOW_SIZE - WINDOW_RESERVE - body.size() / 2;
    if (longer.size() < first_refill) append(print_blocks(first_refill - longer.size()));
    append(body);
    // The file goes on past the window, so that it is refilled.
    append(print_blocks(2 * WINDOW_RESERVE));
    return longer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const bytes input(data, data + size);
    expect_same_both_ways(input, false);
    expect_same_both_ways(input, true);
    if (const bytes longer = repeated_across_refills(input); !longer.empty()) expect_same_both_ways(longer, false);
    return 0;
}
