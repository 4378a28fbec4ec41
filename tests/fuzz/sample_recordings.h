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
    // What games for the re-release send: an achievement, and sounds played
    // to one player, of one byte and, with flag 0x10, of two.
    all = all + text(MSG_TEXT_52, "ACH_WIN");
    all = all + message(MSG_FLAGGED_56, bytes{0x00, 3});
    all = all + message(MSG_FLAGGED_56, bytes{0x10, 0x2C, 0x01});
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
    // Code 42: the entity number, then the flags.
    all = all + message(MSG_FLAGGED_42, bytes{0x2F, 0x01, 0x07} + filler(16));
    all = all + message(MSG_FLAGGED_42, bytes{0x07, 0x00, 0x00} + filler(13));
    all = all + message(MSG_FLAGGED_43, bytes{0x00} + filler(13));
    all = all + message(MSG_CODE_44, filler(10));
    all = all + entity(0xFF, bytes{0xFF, 0xFF, 0x00} + filler(21));
    all = all + entity(0x81, bytes{0x80, 0x10} + filler(2));  // a scale
    return all;
}

// The messages whose sizes hold coordinates of `c` bytes and angles of `a`
// bytes, as protocol 999 reads them, with the flag bits that only 999 counts.
inline bytes position_messages(size_t c, size_t a) {
    bytes all;
    all = all + message(MSG_CODE_10, filler(3 * a));
    all = all + message(MSG_CODE_18, filler(5 + 3 * c));
    all = all + message(MSG_CODE_19, filler(2 + 3 * c));
    all = all + message(MSG_CODE_20, filler(4 + 3 * c + 3 * a));
    all = all + message(MSG_CODE_22, filler(6 + 3 * c + 3 * a));
    all = all + message(MSG_CODE_29, filler(3 + 3 * c));
    all = all + message(MSG_CODE_44, filler(4 + 3 * c));
    all = all + message(MSG_FLAGGED_6, bytes{0x1B} + filler(3 + 3 * c + 4));
    all = all + message(MSG_SUBTYPED, bytes{0} + filler(3 * c));
    all = all + message(MSG_SUBTYPED, bytes{5} + filler(2 + 6 * c));
    all = all + message(MSG_SUBTYPED, bytes{12} + filler(2 + 3 * c));
    all = all + message(MSG_FLAGGED_42, bytes{0x0B, 0x00, 0x0F} + filler(4 + 3 * c + 3 * a + 4));
    all = all + message(MSG_FLAGGED_43, bytes{0x08} + filler(4 + 3 * c + 3 * a + 1));
    all = all + entity(0x8E, filler(1 + 3 * c));
    all = all + entity(0x90, filler(1 + a));
    all = all + entity(0x81, bytes{0x03} + filler(1 + 2 * a));
    all = all + entity(0x81, bytes{0x80, 0x10} + filler(2));
    all = all + entity(0xFF, bytes{0xFF, 0xFF, 0x00} + filler(12 + 3 * c + 3 * a));
    return all;
}

// The protocol 999 flags words of the every-kind recording, with the sizes
// of a coordinate and an angle that each gives.
struct flags_999 {
    uint32_t flags;
    size_t c;
    size_t a;
};
inline constexpr flags_999 EVERY_KIND_FLAGS_999[] = {{0x82, 4, 2}, {0x14, 4, 4}, {0x08, 3, 1}, {0x06, 2, 4}, {0, 2, 1}};

// A recording of protocol 999 that holds every message kind, first under the
// sizes before any server-info, then after each of several flags words.
inline bytes every_kind_999_recording() {
    bytes recording = join({
        cdtrack("2"),
        block(version(999) + nop() + position_messages(2, 1), {1, 2, 3}),
        block(level_start_999(0, "start") + print("welcome\n")),
        block(common_messages() + text(MSG_TEXT_37, "text of code 37") + message(MSG_CODE_40) +
                  message(MSG_CODE_41, filler(6)) + message(MSG_FLAG_WORD, bytes{0xFF, 0xFF, 0xFF, 0x7F} + filler(32)),
              {0xFFFFFFFF, 0x80000000, 7}),
    });
    for (const flags_999& each : EVERY_KIND_FLAGS_999)
        recording = recording + block(server_info_999(each.flags, "", {"maps/e1m1.bsp"}) + position_messages(each.c, each.a));
    return recording;
}

// A recording of one level that holds every message kind of its protocol
// (15, 666 or 999), spread over several blocks with distinct angles.
inline bytes every_kind_recording(uint32_t protocol) {
    if (protocol == 999) return every_kind_999_recording();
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
// else), "reconnect\n" commands, and recorded-time prints. With `banner`,
// each level's first block opens with a banner print and two commands before
// the server-info, as servers of one engine family send it.
inline bytes marathon_recording(uint32_t protocol, bool banner = false) {
    const auto level = [protocol, banner](const std::string& name, bool last) {
        const bytes start = (banner ? extension_prelude() : bytes{}) + level_start(protocol, name);
        bytes level_blocks = block(start + print("entering " + name + "\n"));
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

// A marathon whose levels are recorded under different protocols, as a
// server switches at the next level: 666, 999 with 4-byte coordinates, 15,
// 999 with 4-byte angles, then 15 again until a version message sets 666 for
// the rest of the level, then a 999 level with flags 0. Each level holds
// every message kind of its own protocol and ends in "reconnect\n".
inline bytes switching_marathon_recording() {
    const auto level = [](const bytes& start, const bytes& kinds) {
        return block(start + print("entering\n")) + block(kinds, {5, 6, 7}) + block(command("reconnect\n"));
    };
    return join({
        cdtrack("0"),
        level(level_start(666, "first"), every_kind_666_messages()),
        level(level_start_999(0x82, "second"), position_messages(4, 2)),
        level(level_start(15, "third"), every_kind_15_messages()),
        level(level_start_999(0x06, "fourth"), position_messages(2, 4)),
        level(level_start(15, "fifth"), every_kind_15_messages() + version(666) + every_kind_666_messages()),
        level(level_start_999(0, "last"), every_kind_666_messages() + position_messages(2, 1)),
    });
}

}  // namespace sample_recordings
