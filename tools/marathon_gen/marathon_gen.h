// What the generator's files share: the protocol of each level, the texts
// every family's levels say, each family's writer and the options main reads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "recording_writer.h"

namespace marathon_gen {

// A level's protocol and, under 999, its flags word; with `extended`, the
// level is of the extended dialect with the second extension word `word`.
struct level_protocol {
    int protocol;
    uint32_t flags_999;
    bool extended = false;
    uint32_t word = 0;
};

// The protocol of each level in turn, the list repeated as long as needed.
using protocol_cycle = std::vector<level_protocol>;

void switch_for_level(recording_writer& writer, const protocol_cycle& protocols, int level);

// --- what the levels say (level_texts.cpp) ------------------------------------

std::string level_name(int index);
const std::string& ordinary_print(random_source& random);
const std::string& kept_screen_text(random_source& random);
std::string grenade_counter(random_source& random);
void recorded_time_prints(recording_writer& writer, random_source& random);

// --- the writers, a file each -------------------------------------------------

// 15, 666 and 999 as a game server sends them (served_levels.cpp).
void write_small(recording_writer& writer, const protocol_cycle& protocols, int levels, int extra_baselines,
                 bool banner);
// 15, 666 and 999 in frames of play up to a size (sized_recording.cpp).
void write_large(recording_writer& writer, const protocol_cycle& protocols, uint64_t size, uint64_t level_size,
                 bool banner);
// 3503, 3504 and that family's 15 (family_3504.cpp).
void write_family_3504(recording_writer& writer, const protocol_cycle& protocols, int levels, bool client_program);
// The extended dialect of 15, 666 and 999, plain levels among them
// (extended_dialect.cpp).
void write_extended(recording_writer& writer, const protocol_cycle& protocols, int levels, bool mid_level,
                    bool events);

// --- the options (options.cpp) ------------------------------------------------

struct arguments {
    int protocol = 666;
    bool protocol_given = false;
    protocol_cycle protocols;  // from --protocols; else the one protocol
    recording_extras extras;
    uint32_t flags_999 = DEFAULT_FLAGS_999;
    bool flags_given = false;
    int extra_baselines = 0;
    bool banner = false;
    int levels = 5;  // of a small recording
    bool levels_given = false;
    uint64_t seed = 1;
    uint64_t size = 0;
    uint64_t level_size = 0;  // with --size: about this many bytes a level
    bool extend_bytes = false;    // the other engine family's 15
    bool client_program = false;  // a game that ships a client program (3503, 3504)
    bool family_3504 = false;     // levels of the other engine family
    bool extended = false;        // levels of the extended dialect among them
    bool mid_level = false;       // the extended recording started mid-level
    bool events = false;          // the first extension word, codes 83 and 84
    const char* output = nullptr;
};

void usage(FILE* to);
// Empty on success, else the error text.
std::string parse(int argc, char** argv, arguments& parsed);

}  // namespace marathon_gen
