// What the vorlan unit's files share behind vorlan.h: the splitter's and the
// filter pass's steps, for the whole-file stages and the level-by-level run.
#pragma once

#include <cstddef>

#include "demfilter.h"
#include "vorlan.h"

inline constexpr size_t BLOCK_HEADER_BYTES = 16;  // a block's length and angles

// The splitter's step for one block: a level demo opened at `block` for
// each level start in it, at levels[found] on, `found` counting them; each
// takes its protocol and its level name from its own server-info.
// Statuses: 0, MARATHON_TOO_MANY_LEVELS, DEMO_NO_MEMORY.
int find_levels_in(demo_block* block, marathon_demo* levels, int capacity, int& found);

// Gives levels[index] a name unique among those before it, from its level
// name. Statuses: 0, MARATHON_NAME_CLASH, DEMO_NO_MEMORY.
int name_level(marathon_demo* levels, int index, int capacity);

// What the filter pass needs to know of the level after one: its name, null
// when there is none, and whether it starts in the same block.
struct level_successor {
    const char* name;
    bool shares_list;
};

// The filter pass's step for one level demo, whose recording's client
// program, if any, stands in `head`, and whose blocks `recorded`, when
// given, may stand in. Statuses: 0, DEMO_NO_MEMORY.
int filter_level(marathon_demo& level, level_successor next, const demo_block* head,
                 const stand_in_codes* recorded = nullptr);
