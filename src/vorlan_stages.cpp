// The stages on a whole loaded recording (make_marathon, filter_demos,
// make_pak), the filter pass's step for one level, and the status texts.
#include <cstdio>

#include "vorlan_internal.h"

namespace {

constexpr size_t COMMAND_BUFFER_SIZE = 100;

// The successor of levels[i] among `level_count`, taken before levels[i] is
// filtered (its nop block would hide a shared start).
level_successor successor_of(const marathon_demo* levels, int i, int level_count) {
    if (i + 1 >= level_count) return {nullptr, false};
    if (levels[i + 1].blocks == levels[i].blocks) return {nullptr, true};
    return {levels[i + 1].name, false};
}

}  // namespace

int filter_level(marathon_demo& level, level_successor next, const demo_block* head,
                 const stand_in_codes* recorded) {
    char command[COMMAND_BUFFER_SIZE];
    if (next.name) std::snprintf(command, sizeof command, "playdemo %s\n", next.name);
    // Level demos cut at one block share that block and all after it, so
    // they play as one: only the last of them chains and is closed, else
    // the earlier one would chain the list to the later one, itself.
    const chain_filter chain{next.name ? command : nullptr, !next.shares_list, head, recorded};
    return filter_chained_demo(&level, chain, &level.time_text) == FILTER_NO_MEMORY ? DEMO_NO_MEMORY : 0;
}

int make_marathon(demo* recording, marathon_demo* levels, int capacity, int* level_count) {
    *level_count = 0;
    int found = 0;
    for (demo_block* block = recording->blocks; block;) {
        demo_block* const following = block->next;
        const int before = found;
        const int status = find_levels_in(block, levels, capacity, found);
        // Cut in front of a block that starts a level.
        if (found > before && block->prev) {
            block->prev->next = nullptr;
            block->prev = nullptr;
        }
        if (status != 0) return status;
        block = following;
    }
    for (int i = 0; i < found; ++i)
        if (const int status = name_level(levels, i, capacity); status != 0) return status;
    *level_count = found;
    return 0;
}

int filter_demos(marathon_demo* levels, int level_count, const demo_block* head) {
    for (int first = 0; first < level_count;) {
        // Levels cut at one block share their list: the last of them, the
        // one that chains, is filtered first, so that it finds each block as
        // recorded (its grenade counters still in it) and judges the chain
        // command against the recorded length.
        int end = first + 1;
        while (end < level_count && successor_of(levels, end - 1, level_count).shares_list) ++end;
        const level_successor last = successor_of(levels, end - 1, level_count);
        for (int i = end - 1; i >= first; --i)
            if (const int status = filter_level(levels[i], i == end - 1 ? last : level_successor{nullptr, true}, head);
                status != 0)
                return status;
        first = end;
    }
    return 0;
}

int make_pak(const char* pak_path, const marathon_demo* levels, int level_count) {
    pak_writer archive;
    int status = archive.open(pak_path);
    for (int i = 0; status == 0 && i < level_count; ++i) status = archive.store(levels[i]);
    return status == 0 ? archive.finish() : status;
}

const char* pak_error(int status) {
    switch (status) {
    case 0: return "no error";
    case PAK_EXISTS: return "pak file exists";
    case PAK_CANNOT_OPEN: return "cannot open pak file";
    case PAK_NO_MEMORY: return "ran out of memory";
    case PAK_WRITE_FAILED: return "file write error";
    case PAK_CORRUPT_DEMO: return "corrupt demo data";
    case PAK_CORRUPT_ARCHIVE: return "corrupt pak file";
    default: return "unknown pak error";
    }
}

const char* marathon_error(int status) {
    switch (status) {
    case 0: return "no error";
    case MARATHON_NAME_CLASH: return "couldn't make unique file name for a demo";
    case MARATHON_TOO_MANY_LEVELS: return "demo has too many levels";
    case MARATHON_NO_LEVELS: return "demo has no levels";
    default: return "unknown marathon error";
    }
}

const char* filter_error(int status) { return status == 0 ? "no error" : "unknown filter error"; }

const char* vorlan_error(int status) {
    static char errbuf[64];
    if (status >= 300) return pak_error(status);
    if (status >= 200) return filter_error(status);
    if (status >= 100) return marathon_error(status);
    std::snprintf(errbuf, sizeof errbuf, "unknown error %d\n", status);
    return errbuf;
}
