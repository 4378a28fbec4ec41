// Finding the levels of a recording and naming them: where a level starts,
// its protocol and level name from its server-info, and a unique entry name.
#include <algorithm>
#include <bitset>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "vorlan_internal.h"

namespace {

constexpr size_t NAME_BUFFER_SIZE = MARATHON_NAME_LIMIT + 1;

// The protocol number of a server-info payload (after the prefixes of the
// extended dialect), 0 when it is too short to hold one.
int32_t protocol_of(const demo_message& server_info) {
    return demo_server_info_head_of(server_info.data, server_info.size).protocol;
}

// The level's own name inside a server-info payload, as the library finds
// it; empty when the payload holds none.
std::string_view level_name_of(const demo_message& server_info) {
    const char* name = nullptr;
    size_t length = 0;
    if (demo_level_name(&server_info, &name, &length) != DEMO_OK) return {};
    return {name, length};
}

// Level names become console commands and archive entry names, so anything
// but letters, digits, '_' and '-' is replaced by '_'.
char safe_name_character(char c) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
    return safe ? c : '_';
}

char* copy_safe_name(std::string_view name) {
    auto* copy = new (std::nothrow) char[name.size() + 1];
    if (!copy) return nullptr;
    std::transform(name.begin(), name.end(), copy, safe_name_character);
    copy[name.size()] = '\0';
    return copy;
}

bool name_taken(const marathon_demo* levels, int named, const char* candidate) {
    for (int i = 0; i < named; ++i)
        if (std::strcmp(levels[i].name, candidate) == 0) return true;
    return false;
}

// The candidate for number n: the level name followed by n, the level name
// cut so that the whole keeps to the name limit.
void numbered_candidate(std::string_view level_name, int n, char (&candidate)[NAME_BUFFER_SIZE]) {
    char number[16];
    const int digits = std::snprintf(number, sizeof number, "%d", n);
    const size_t kept = std::min(level_name.size(), MARATHON_NAME_LIMIT - static_cast<size_t>(digits));
    std::memcpy(candidate, level_name.data(), kept);
    std::memcpy(candidate + kept, number, static_cast<size_t>(digits) + 1);
}

// Numbers below this are told taken in one pass over the names before;
// those from it on, one pass each.
constexpr int NUMBERS_LOOKED_AT = 1024;

// Marks in `taken` the number n, from 2 to `last`, whose candidate `name`
// is, if any: each run of the digits that `name` ends in is tried.
void mark_numbers_taken(const char* name, std::string_view level_name, int last,
                        std::bitset<NUMBERS_LOOKED_AT>& taken) {
    const size_t length = std::strlen(name);
    int value = 0;
    int scale = 1;
    for (size_t digits = 1; digits <= length; ++digits) {
        const char c = name[length - digits];
        if (c < '0' || c > '9') return;
        // More digits only make the number larger; past `last`, the scale
        // stays where any digit but 0 passes it.
        if (c != '0') {
            if (scale > last) return;
            value += (c - '0') * scale;
            if (value > last) return;
        }
        if (scale <= last) scale *= 10;
        // A number's digits begin with no zero; before them, the level
        // name as numbered_candidate cuts it.
        if (c == '0' || value < 2) continue;
        const size_t kept = std::min(level_name.size(), MARATHON_NAME_LIMIT - digits);
        if (length - digits == kept && std::memcmp(name, level_name.data(), kept) == 0)
            taken.set(static_cast<size_t>(value));
    }
}

// Calls `start` with each message of `block` that starts a level, in order,
// while it returns true. Returns false when `start` stopped it.
template <class Start>
bool each_level_start(const demo_block& block, Start&& start) {
    for (const demo_message* message = block.messages; message; message = message->next)
        if (is_level_start(*message) && !start(*message)) return false;
    return true;
}

}  // namespace

int name_level(marathon_demo* levels, int index, int capacity) {
    const std::string_view level_name = levels[index].level_name;
    char candidate[NAME_BUFFER_SIZE] = {};
    const size_t base_length = std::min(level_name.size(), size_t{MARATHON_NAME_LIMIT});
    std::memcpy(candidate, level_name.data(), base_length);
    bool found = !name_taken(levels, index, candidate);
    int n = 2;
    if (!found) {
        // The numbers taken, in one pass over the names before, rather than
        // a pass for each number tried: many levels of one name are named
        // in a time that grows with the square of their count, not its cube.
        std::bitset<NUMBERS_LOOKED_AT> taken;
        const int last = std::min(capacity - 1, NUMBERS_LOOKED_AT - 1);
        for (int i = 0; i < index; ++i) mark_numbers_taken(levels[i].name, level_name, last, taken);
        while (n <= last && taken[static_cast<size_t>(n)]) ++n;
        if (n <= last) {
            numbered_candidate(level_name, n, candidate);
            found = true;
        }
    }
    for (; !found && n <= capacity - 1; ++n) {
        numbered_candidate(level_name, n, candidate);
        found = !name_taken(levels, index, candidate);
    }
    if (!found) return MARATHON_NAME_CLASH;
    levels[index].name = copy_safe_name(candidate);
    return levels[index].name ? 0 : DEMO_NO_MEMORY;
}

int find_levels_in(demo_block* block, marathon_demo* levels, int capacity, int& found) {
    int status = 0;
    each_level_start(*block, [&](const demo_message& server_info) {
        if (found >= capacity) {
            status = MARATHON_TOO_MANY_LEVELS;
            return false;
        }
        // A level that cannot be opened is left as it was, without a block.
        char* const level_name = copy_safe_name(level_name_of(server_info));
        if (!level_name) {
            status = DEMO_NO_MEMORY;
            return false;
        }
        marathon_demo& level = levels[found];
        level.protocol = protocol_of(server_info);
        level.cdtrack = -1;
        level.blocks = block;
        level.level_name = level_name;
        ++found;
        return true;
    });
    return status;
}

bool is_level_start(const demo_message& message) { return message.type == MSG_SERVER_INFO; }

bool block_starts_level(const demo_block& block) {
    for (const demo_message* message = block.messages; message; message = message->next)
        if (is_level_start(*message)) return true;
    return false;
}
