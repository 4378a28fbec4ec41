// Recordings composed with the shared byte helper, for the seed corpus and
// for the allocation and write failure tests: one that holds every kind of
// message the reader knows, and small marathons that give the splitter, the
// filters and the pack writer all of their work.
#pragma once

#include <cstdint>
#include <string>

#include "../demo_bytes.h"

namespace sample_recordings {

using namespace demo_bytes;

// A flag-coded entity update: code 128..255 and the bytes after it.
inline bytes entity(uint8_t code, const bytes& payload) { return message(code, payload); }

// The messages that read alike under protocols 15 and 666, in the variants
// of each rule: empty and fixed codes, the flag-byte, text, lead-byte text,
// flag-word, subtype and flag-coded rules.
inline bytes common_messages() {
    bytes all;
    for (uint8_t code : {0, 1, 2, 21, 27, 28, 30, 33}) all = all + message(code);
    const struct {
        uint8_t code;
        size_t size;
    } fixed[] = {{3, 5},   {5, 2},   {7, 4},  {10, 3}, {14, 3}, {16, 2}, {17, 2}, {18, 11},
                 {19, 8},  {20, 13}, {22, 15}, {24, 1}, {25, 1}, {29, 9}, {32, 2}};
    for (const auto& each : fixed) all = all + message(each.code, filler(each.size));
    all = all + message(MSG_FLAGGED_6, bytes{0x00} + filler(9));
    all = all + message(MSG_FLAGGED_6, bytes{0x03} + filler(11));
    for (uint8_t code : {MSG_PRINT, MSG_COMMAND, MSG_SCREEN_TEXT, MSG_TEXT_31, MSG_TEXT_34})
        all = all + text(code, "text of code " + std::to_string(code));
    all = all + text(MSG_PRINT, "");
    all = all + message(MSG_BYTE_TEXT_12, bytes{0} + of("light style") + bytes{0});
    all = all + message(MSG_BYTE_TEXT_13, bytes{7} + bytes{0});
    all = all + message(MSG_FLAG_WORD, bytes{0x00, 0x00} + filler(12));
    all = all + message(MSG_FLAG_WORD, bytes{0xFF, 0x7F} + filler(23));
    all = all + message(MSG_SUBTYPED, bytes{0} + filler(6));
    all = all + message(MSG_SUBTYPED, bytes{12} + filler(8));
    all = all + message(MSG_SUBTYPED, bytes{13} + filler(14));
    all = all + entity(128, filler(1));
    all = all + entity(0x8F, bytes{0x00} + filler(7));
    all = all + entity(0xFF, bytes{0x7F} + filler(16));
    return all;
}

// Every message kind that protocol 15 reads; its flag word's bit 15 adds no
// byte.
inline bytes every_kind_15_messages() {
    return common_messages() + message(MSG_FLAG_WORD, bytes{0xFF, 0xFF} + filler(23));
}

// What protocol 666 adds: its own codes, and the longer flag rules.
inline bytes every_kind_666_messages() {
    bytes all = common_messages();
    all = all + message(MSG_FLAGGED_6, bytes{0x1B} + filler(13));
    all = all + message(MSG_FLAG_WORD, bytes{0xFF, 0xFF, 0x00} + filler(23));
    all = all + message(MSG_FLAG_WORD, bytes{0xFF, 0xFF, 0xFF, 0x7F} + filler(32));
    all = all + text(MSG_TEXT_37, "text of code 37");
    all = all + message(MSG_CODE_40);
    all = all + message(MSG_CODE_41, filler(6));
    all = all + message(MSG_FLAGGED_42, bytes{0x07} + filler(18));
    all = all + message(MSG_FLAGGED_43, bytes{0x00} + filler(13));
    all = all + message(MSG_CODE_44, filler(10));
    all = all + entity(0xFF, bytes{0xFF, 0xFF, 0x00} + filler(20));
    return all;
}

// A recording of one level that holds every message kind of its protocol
// (15 or 666), spread over several blocks with distinct angles.
inline bytes every_kind_recording(uint32_t protocol) {
    const bytes kinds = protocol == 666 ? every_kind_666_messages() : every_kind_15_messages();
    return join({
        cdtrack("2"),
        block(version(protocol) + nop(), {1, 2, 3}),
        block(level_start(protocol, "start") + print("welcome\n")),
        block(kinds, {0xFFFFFFFF, 0x80000000, 7}),
        block(server_info(protocol, "", {}) + message(MSG_BYTE_TEXT_12, bytes{0} + bytes{0})),
    });
}

// A marathon of `protocol` through start, hall, start again and end, with
// what every filter looks for: leading blocks before the first level, a
// block that holds two level starts, grenade counters (one block of nothing
// else), "reconnect\n" commands, and recorded-time prints.
inline bytes marathon_recording(uint32_t protocol) {
    const auto level = [protocol](const std::string& name, bool last) {
        bytes level_blocks = block(level_start(protocol, name) + print("entering " + name + "\n"));
        level_blocks = level_blocks + block(screen_text("Grenade 3") + message(MSG_CODE_7, filler(4)));
        level_blocks = level_blocks + block(screen_text("Ogre-Grenade 2"));
        level_blocks = level_blocks + block(print("The recorded time was ") + print("1:23") + print("\n"));
        if (!last) level_blocks = level_blocks + block(command("reconnect\n") + command("reconnect\n"));
        return level_blocks;
    };
    return join({
        cdtrack("-1"),
        block(version(protocol) + print("recording\n")),
        block(message(MSG_CODE_3, filler(5))),
        level("start", false),
        level("hall", false),
        block(level_start(protocol, "start") + nop() + level_start(protocol, "twin")),
        block(command("reconnect\n")),
        level("end", true),
    });
}

}  // namespace sample_recordings
