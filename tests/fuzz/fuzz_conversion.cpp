// A loaded demo through the whole conversion: split, filtered and packed
// into a new archive. The split finds every server-info of a block as a
// level start and names each level uniquely and safely; the archive's
// header and directory hold together; every stored entry is exactly what
// demo_write makes of its level demo; and the level-by-level run of the tool
// gives the same statuses, names and archive. Salvaging, the run gives what
// the input cut at its last whole block gives when the input is torn, and
// else what the input gives.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "demfilter.h"
#include "fuzz_checks.h"
#include "level_by_level_run.h"
#include "vorlan.h"

using namespace demo_bytes;
using namespace fuzz_checks;
using level_by_level_run::convert;
using level_by_level_run::source;

namespace {

constexpr size_t PAK_HEADER_SIZE = 12;
constexpr size_t PAK_DIR_ENTRY_SIZE = 64;
constexpr size_t PAK_NAME_FIELD = 56;
constexpr size_t MAX_TIME_TEXT = 127;  // what the recorded-time buffer holds
constexpr uint32_t MAX_BLOCK_LENGTH = 65536;

int level_starts(const demo& recording) {
    int starts = 0;
    for (const demo_block* block = recording.blocks; block; block = block->next)
        for (const demo_message* message = block->messages; message; message = message->next)
            starts += message->type == MSG_SERVER_INFO;
    return starts;
}

bool is_safe_name(std::string_view name) {
    for (char c : name) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '_' || c == '-';
        if (!safe) return false;
    }
    return true;
}

void check_split(const marathon_demo* levels, int level_count) {
    std::set<std::string_view> names;
    for (int i = 0; i < level_count; ++i) {
        const marathon_demo& level = levels[i];
        FUZZ_REQUIRE(level.cdtrack == -1);
        FUZZ_REQUIRE(level.blocks && !level.blocks->prev);
        FUZZ_REQUIRE(level.time_text == nullptr);
        FUZZ_REQUIRE(level.level_name && is_safe_name(level.level_name));
        FUZZ_REQUIRE(level.name && std::strlen(level.name) <= size_t{MARATHON_NAME_LIMIT});
        FUZZ_REQUIRE(is_safe_name(level.name));
        FUZZ_REQUIRE(names.insert(level.name).second);
    }
}

int32_t le32_at(const bytes& file, size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value |= uint32_t{file[at + i]} << (8 * i);
    return static_cast<int32_t>(value);
}

// The archive holds `stored[i]` under "<name>.dem" for every level, in order.
void check_archive(const bytes& archive, const marathon_demo* levels, const std::vector<bytes>& stored) {
    FUZZ_REQUIRE(archive.size() >= PAK_HEADER_SIZE);
    FUZZ_REQUIRE(std::memcmp(archive.data(), "PACK", 4) == 0);
    const auto dir_offset = static_cast<size_t>(le32_at(archive, 4));
    const auto dir_length = static_cast<size_t>(le32_at(archive, 8));
    FUZZ_REQUIRE(dir_length == stored.size() * PAK_DIR_ENTRY_SIZE);
    FUZZ_REQUIRE(archive.size() == dir_offset + dir_length);
    size_t expected_offset = PAK_HEADER_SIZE;
    for (size_t i = 0; i < stored.size(); ++i) {
        const uint8_t* entry = archive.data() + dir_offset + i * PAK_DIR_ENTRY_SIZE;
        const std::string file_name = std::string(levels[i].name) + ".dem";
        FUZZ_REQUIRE(file_name.size() < PAK_NAME_FIELD);
        FUZZ_REQUIRE(std::memcmp(entry, file_name.c_str(), file_name.size()) == 0);
        for (size_t at = file_name.size(); at < PAK_NAME_FIELD; ++at) FUZZ_REQUIRE(entry[at] == 0);
        const auto file_offset = static_cast<size_t>(le32_at(archive, dir_offset + i * PAK_DIR_ENTRY_SIZE + 56));
        const auto file_size = static_cast<size_t>(le32_at(archive, dir_offset + i * PAK_DIR_ENTRY_SIZE + 60));
        FUZZ_REQUIRE(file_offset == expected_offset);
        FUZZ_REQUIRE(file_size == stored[i].size());
        FUZZ_REQUIRE(std::memcmp(archive.data() + file_offset, stored[i].data(), file_size) == 0);
        expected_offset += file_size;
    }
    FUZZ_REQUIRE(expected_offset == dir_offset);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const bytes input(data, data + size);
    const level_by_level_run::result level_by_level = convert(input, source::stream);
    const level_by_level_run::result salvaged = convert(input, source::stream, true);
    const bool torn = level_by_level.load_status == DEMO_UNEXPECTED_END;
    if (salvaged.load_status == DEMO_OK && salvaged.left_out != 0) {
        FUZZ_REQUIRE(torn);
        FUZZ_REQUIRE(salvaged.left_out < input.size());
        level_by_level_run::result expected =
            convert(bytes(input.begin(), input.end() - salvaged.left_out), source::stream);
        expected.left_out = salvaged.left_out;
        FUZZ_REQUIRE(salvaged == expected);
    } else if (!torn) {
        FUZZ_REQUIRE(salvaged == level_by_level);
    } else {
        // Torn before a whole block, or damaged at the end.
        FUZZ_REQUIRE(salvaged.load_status == DEMO_UNEXPECTED_END || salvaged.load_status == DEMO_CORRUPT);
        FUZZ_REQUIRE(!salvaged.archive_made);
    }
    int load_status = -1;
    demo_ptr loaded = load(input, &load_status);
    FUZZ_REQUIRE(level_by_level.load_status == load_status);
    if (!loaded) {
        FUZZ_REQUIRE(!level_by_level.archive_made);
        return 0;
    }
    const int starts = level_starts(*loaded);

    // Releases every block reachable from the recording or a level once, and
    // the levels' texts, however far the conversion got.
    recording_split<marathon_demo> split(std::move(loaded), MARATHON_CAPACITY);
    int level_count = -1;
    const int split_status = make_marathon(split.recording(), split.levels(), split.capacity(), &level_count);
    if (starts > MARATHON_CAPACITY) {
        FUZZ_REQUIRE(split_status == MARATHON_TOO_MANY_LEVELS);
    } else {
        FUZZ_REQUIRE(split_status == 0 || split_status == MARATHON_NAME_CLASH);
    }
    FUZZ_REQUIRE(level_by_level.split_status == split_status);
    FUZZ_REQUIRE(level_by_level.level_count == level_count);
    if (split_status != 0) {
        FUZZ_REQUIRE(level_count == 0);
        FUZZ_REQUIRE(!level_by_level.archive_made);
        return 0;
    }
    for (int i = 0; i < level_count; ++i) FUZZ_REQUIRE(level_by_level.names[static_cast<size_t>(i)] == split[i].name);
    FUZZ_REQUIRE(level_count == starts);
    check_split(split.levels(), level_count);

    FUZZ_REQUIRE(filter_demos(split.levels(), level_count, split.recording()->blocks) == 0);
    for (int i = 0; i < level_count; ++i) {
        FUZZ_REQUIRE(!split[i].time_text || std::strlen(split[i].time_text) <= MAX_TIME_TEXT);
        // Chaining never takes a block past what a reader accepts.
        for (const demo_block* block = split[i].blocks; block; block = block->next)
            FUZZ_REQUIRE(block->length <= MAX_BLOCK_LENGTH);
    }
    // The game stops reading the last level demo at its disconnect.
    if (level_count > 0) FUZZ_REQUIRE(ends_in_disconnect(&split[level_count - 1]));
    std::vector<bytes> stored;
    for (int i = 0; i < level_count; ++i) {
        int status = -1;
        stored.push_back(store(split[i], &status));
        FUZZ_REQUIRE(status == DEMO_OK);
    }

    const std::string path = work_path("converted.pak");
    FUZZ_REQUIRE(make_pak(path.c_str(), split.levels(), level_count) == 0);
    const bytes archive = read_file(path);
    std::remove(path.c_str());
    check_archive(archive, split.levels(), stored);
    FUZZ_REQUIRE(level_by_level.filter_status == 0 && level_by_level.pack_status == 0);
    FUZZ_REQUIRE(level_by_level.archive_made && level_by_level.archive == archive);
    return 0;
}
