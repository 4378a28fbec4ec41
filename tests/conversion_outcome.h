// A whole conversion's result, from the whole-file stages (make_marathon,
// filter_demos, make_pak on a loaded recording) and from the level-by-level
// run (marathon_conversion), so that tests can compare the two: which stage
// failed and with what status, the level demos' names and texts, what is at
// the archive's name afterwards, and the console lines the tool prints.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "demo_bytes.h"
#include "vorlan.h"

namespace conversion_outcome {

using namespace demo_bytes;

// no_levels: the tool's own end for a recording in which no level starts.
enum class stage { none, load, split, no_levels, filter, pack };

struct outcome {
    stage failed = stage::none;
    int status = 0;
    int level_count = 0;                  // once the split succeeded
    std::vector<std::string> level_names;  // once the split succeeded
    std::vector<std::string> names;
    std::vector<std::string> time_texts;  // once the filter pass succeeded; "<null>" for none
    bool archive_exists = false;
    bytes archive;  // what is at the archive's name afterwards
    uint32_t left_out = 0;  // the bytes after the last whole block, once salvaged
    // A load that ended unexpectedly, without salvaging, in a recording that
    // salvaging reads: the tool points to --salvage.
    bool salvageable = false;

    bool operator==(const outcome&) const = default;
};

inline const char* stage_name(stage which) {
    switch (which) {
    case stage::none: return "none";
    case stage::load: return "load";
    case stage::split: return "split";
    case stage::no_levels: return "no levels";
    case stage::filter: return "filter";
    case stage::pack: return "pack";
    }
    return "?";
}

inline void PrintTo(const outcome& result, std::ostream* out) {
    *out << "{failed " << stage_name(result.failed) << ", status " << result.status << ", " << result.level_count
         << " levels:";
    for (const std::string& name : result.names) *out << " " << name;
    *out << ", archive " << (result.archive_exists ? std::to_string(result.archive.size()) + " bytes" : "none")
         << ", " << result.left_out << " bytes left out}";
}

// The tool's console lines for `result`, as it prints them.
inline std::string console_lines(const outcome& result, const std::string& demo_path, const std::string& pak_path) {
    std::string lines = "vorlan version 0.4 by Ulvenor\n";
    const auto error_line = [&] {
        const char* text = result.failed == stage::load || result.status == DEMO_NO_MEMORY ? demo_error(result.status)
                                                                                           : vorlan_error(result.status);
        return "error: " + std::string(text) + "\n";
    };
    if (result.failed == stage::load && result.salvageable)
        return lines + error_line() + "hint: the recording is cut short; vorlan --salvage " + demo_path + " " +
               pak_path + " keeps the levels before the cut\n";
    if (result.failed == stage::load || result.failed == stage::split) return lines + error_line();
    lines += "read " + demo_path + "\n";
    if (result.failed == stage::no_levels || result.failed == stage::filter) return lines + error_line();
    lines += "processed " + std::to_string(result.level_count) + " demos\n";
    if (result.failed == stage::pack && result.status == PAK_EXISTS)
        return lines + error_line() + "hint: " + pak_path + " is already there; give another archive name or remove it\n";
    if (result.failed == stage::pack) return lines + error_line();
    if (result.left_out != 0)
        lines += "salvaged: the recording ends inside a block; the last " + std::to_string(result.left_out) +
                 " bytes were left out\n";
    return lines + "wrote " + pak_path + "\n";
}

// What the tool makes of the stages' `result`: a split that found no level
// ends the run there, after the read line, with MARATHON_NO_LEVELS and
// nothing written.
inline outcome as_the_tool_ends(outcome result) {
    if (result.level_count == 0 && (result.failed == stage::none || result.failed == stage::pack)) {
        result.failed = stage::no_levels;
        result.status = MARATHON_NO_LEVELS;
        result.archive_exists = false;
        result.archive.clear();
    }
    return result;
}

enum class source_kind { path, stream };

// Whether salvaging reads `content` to its last whole block, leaving bytes
// out.
inline bool salvage_keeps_whole_blocks(const bytes& content) {
    uint32_t left_out = 0;
    file_ptr stream = memory_stream(content);
    const demo_option options[] = {
        {DEMO_READ_FILE, stream.get()}, {DEMO_READ_TO_LAST_WHOLE_BLOCK, &left_out}, {DEMO_OPTIONS_END, nullptr}};
    demo* loaded = nullptr;
    if (demo_read(options, &loaded) != DEMO_OK) return false;
    demo_free(loaded);
    return left_out != 0;
}

inline std::string text_or_null(const char* text) { return text ? text : "<null>"; }

// Takes the level demos' texts into `result` and releases them.
inline void take_texts(marathon_demo* levels, int capacity, outcome& result) {
    for (int i = 0; i < capacity; ++i) {
        marathon_demo& level = levels[i];
        if (result.failed != stage::load && result.failed != stage::split && i < result.level_count) {
            result.level_names.push_back(text_or_null(level.level_name));
            result.names.push_back(text_or_null(level.name));
            if (result.failed != stage::filter) result.time_texts.push_back(text_or_null(level.time_text));
        }
        delete[] level.level_name;
        delete[] level.name;
        delete[] level.time_text;
        level.level_name = level.name = level.time_text = nullptr;
    }
}

// What is at `pak_path` now, into `result`; then it is removed.
inline void take_archive(const std::filesystem::path& pak_path, outcome& result) {
    std::error_code error;
    result.archive_exists = std::filesystem::exists(std::filesystem::symlink_status(pak_path, error));
    if (result.archive_exists) result.archive = read_file(pak_path);
    std::filesystem::remove(pak_path, error);
}

struct run_setting {
    source_kind source = source_kind::path;
    // Put at the archive's name before the run, when set.
    std::optional<bytes> occupant;
    // The archive's name, in `folder`, or a name of its own.
    std::string pak_name = "out.pak";
    // A recording torn inside a block is read up to its last whole block
    // (DEMO_READ_TO_LAST_WHOLE_BLOCK, the tool's --salvage).
    bool salvage = false;
};

// A folder with the recording in it and the archive's name, for one run.
struct run_place {
    std::filesystem::path recording;
    std::filesystem::path pak_path;
    FILE* stream = nullptr;  // for source_kind::stream

    run_place(const bytes& content, const std::filesystem::path& folder, const run_setting& setting)
        : recording(folder / "in.dem"), pak_path(folder / setting.pak_name) {
        write_file(recording, content);
        if (setting.occupant) write_file(pak_path, *setting.occupant);
        if (setting.source == source_kind::stream) stream = std::fopen(recording.string().c_str(), "rb");
    }
    ~run_place() {
        if (stream) std::fclose(stream);
        std::error_code error;
        std::filesystem::remove(recording, error);
    }
    run_place(const run_place&) = delete;
    run_place& operator=(const run_place&) = delete;

    demo_option source() const {
        return stream ? demo_option{DEMO_READ_FILE, stream} : demo_option{DEMO_READ_PATH, path_text.c_str()};
    }

    const std::string path_text = recording.string();
};

// Called right before the first stage and right after the last, so that a
// test can fail allocations of the stages alone: nothing else allocates in
// between.
struct stage_bounds {
    void (*begin)() = nullptr;
    void (*end)() = nullptr;
};

inline void call(void (*bound)()) {
    if (bound) bound();
}

// The stages one after another on the whole loaded recording.
inline outcome whole_file(const bytes& content, const std::filesystem::path& folder, const run_setting& setting = {},
                          stage_bounds bounds = {}) {
    const run_place place(content, folder, setting);
    const std::string pak = place.pak_path.string();
    std::vector<marathon_demo> levels(MARATHON_CAPACITY);
    outcome result;
    const demo_option options[] = {place.source(), {DEMO_READ_TO_LAST_WHOLE_BLOCK, setting.salvage ? &result.left_out : nullptr},
                                   {DEMO_OPTIONS_END, nullptr}};
    demo* loaded = nullptr;
    int level_count = 0;
    call(bounds.begin);
    if (const int status = demo_read(options, &loaded); status != DEMO_OK) {
        result.failed = stage::load;
        result.status = status;
    } else if (const int split = make_marathon(loaded, levels.data(), MARATHON_CAPACITY, &level_count)) {
        result.failed = stage::split;
        result.status = split;
    } else if (const int filtered = filter_demos(levels.data(), level_count, loaded->blocks)) {
        result.failed = stage::filter;
        result.status = filtered;
    } else if (const int packed = make_pak(pak.c_str(), levels.data(), level_count)) {
        result.failed = stage::pack;
        result.status = packed;
    }
    call(bounds.end);
    if (loaded) {
        // The level demos share the loaded blocks: each is released once.
        std::vector<demo_block*> firsts{loaded->blocks};
        for (const marathon_demo& level : levels) firsts.push_back(level.blocks);
        release_block_lists(firsts);
        delete loaded;
    }
    result.level_count = result.failed == stage::split ? 0 : level_count;
    take_texts(levels.data(), MARATHON_CAPACITY, result);
    take_archive(place.pak_path, result);
    if (result.failed == stage::load && result.status == DEMO_UNEXPECTED_END && !setting.salvage)
        result.salvageable = salvage_keeps_whole_blocks(content);
    return result;
}

// The tool's run: marathon_conversion's steps in the tool's order.
inline outcome level_by_level(const bytes& content, const std::filesystem::path& folder,
                              const run_setting& setting = {}, stage_bounds bounds = {}) {
    const run_place place(content, folder, setting);
    const std::string pak = place.pak_path.string();
    std::vector<marathon_demo> levels(MARATHON_CAPACITY);
    const demo_option source = place.source();
    outcome result;
    {
        marathon_conversion run(pak.c_str(), levels.data(), MARATHON_CAPACITY);
        call(bounds.begin);
        if (const int status = run.read(source, setting.salvage ? &result.left_out : nullptr); status != DEMO_OK) {
            result.failed = stage::load;
            result.status = status;
        } else if (const int split = run.split_status()) {
            result.failed = stage::split;
            result.status = split;
        } else if (const int filtered = run.filter()) {
            result.failed = stage::filter;
            result.status = filtered;
        } else if (const int packed = run.pack()) {
            result.failed = stage::pack;
            result.status = packed;
        }
        if (result.failed != stage::load) result.level_count = run.level_count();
        call(bounds.end);
    }
    for (const marathon_demo& level : levels)
        if (level.blocks) ADD_FAILURE() << "a level demo keeps its blocks after the run";
    take_texts(levels.data(), MARATHON_CAPACITY, result);
    take_archive(place.pak_path, result);
    if (result.failed == stage::load && result.status == DEMO_UNEXPECTED_END && !setting.salvage)
        result.salvageable = salvage_keeps_whole_blocks(content);
    return result;
}

}  // namespace conversion_outcome
