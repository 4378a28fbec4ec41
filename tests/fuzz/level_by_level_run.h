// The tool's level-by-level run (marathon_conversion) of one input, its
// steps in the tool's order, each only after the one before succeeded: read
// from a stream over the input, or by path from a file holding it, where the
// reader has its window, its helper threads and its read-ahead.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_checks.h"
#include "vorlan.h"

namespace level_by_level_run {

using demo_bytes::bytes;

// What a run made of an input. The tool's console lines follow from it:
// the statuses, the level count and the bytes left out.
struct result {
    int load_status = -1;
    int split_status = -1;
    int filter_status = -1;
    int pack_status = -1;
    int level_count = -1;
    std::vector<std::string> names;
    bool archive_made = false;
    bytes archive;
    uint32_t left_out = 0;

    bool operator==(const result&) const = default;
};

enum class source { stream, path };

// Salvaging, a torn input is read up to its last whole block.
inline result convert(const bytes& input, source from, bool salvage = false) {
    result made;
    const std::string pak_path = fuzz_checks::work_path("level_by_level.pak");
    const std::string demo_path = fuzz_checks::work_path("level_by_level.dem");
    std::vector<marathon_demo> levels(MARATHON_CAPACITY);
    {
        demo_bytes::file_ptr stream;
        if (from == source::stream) {
            stream = demo_bytes::memory_stream(input);
            FUZZ_REQUIRE(stream != nullptr);
        } else {
            demo_bytes::write_file(demo_path, input);
        }
        const demo_option option =
            stream ? demo_option{DEMO_READ_FILE, stream.get()} : demo_option{DEMO_READ_PATH, demo_path.c_str()};
        marathon_conversion run(pak_path.c_str(), levels.data(), MARATHON_CAPACITY);
        made.load_status = run.read(option, salvage ? &made.left_out : nullptr);
        if (made.load_status == DEMO_OK) {
            made.split_status = run.split_status();
            made.level_count = run.level_count();
            if (made.split_status == 0) made.filter_status = run.filter();
            if (made.filter_status == 0) made.pack_status = run.pack();
        }
    }
    if (from == source::path) std::remove(demo_path.c_str());
    for (int i = 0; i < made.level_count; ++i) made.names.push_back(levels[i].name ? levels[i].name : "<null>");
    for (marathon_demo& level : levels) {
        FUZZ_REQUIRE(level.blocks == nullptr);
        delete[] level.level_name;
        delete[] level.name;
        delete[] level.time_text;
    }
    // Read in runs: an archive may be megabytes long.
    if (FILE* archive = std::fopen(pak_path.c_str(), "rb")) {
        made.archive_made = true;
        uint8_t run[1 << 16];
        for (size_t got; (got = std::fread(run, 1, sizeof run, archive)) > 0;)
            made.archive.insert(made.archive.end(), run, run + got);
        FUZZ_REQUIRE(!std::ferror(archive));
        std::fclose(archive);
        std::remove(pak_path.c_str());
    }
    return made;
}

}  // namespace level_by_level_run
