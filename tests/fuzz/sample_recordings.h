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

// Every message kind of protocol 3503 or 3504 that tells its own end, in
// blocks as the server writes them: sounds, client data, temporary entities
// (one with a model name), entity frames with removals, size bits and an
// animation, this family's codes 35 to 37 and 50 to 62, and an entity update
// with extend bytes.
inline bytes every_kind_3504_messages(uint32_t protocol) {
    const size_t frame_head = protocol == 3504 ? 8 : 4;
    const bytes frame = filler(frame_head) + bytes{0x01, 0x00, 0x82, 0x08} + filler(12) + bytes{0x02, 0x80} +
                        bytes{0x02, 0x00, 0x80, 0x80, 0x80, 0x02, 0x01} + filler(10) + bytes{0x00, 0x80};
    return join({
        block(message(MSG_CODE_7, filler(4)) + message(MSG_FLAG_WORD, bytes{0x00, 0x00})),
        block(message(MSG_CODE_7, filler(4)) + message(MSG_CODE_19, filler(14)) + message(MSG_CODE_10, filler(6)) +
              message(MSG_FLAG_WORD, bytes{0x06, 0x80, 0x01} + filler(7)) + message(MSG_FLAGGED_6, bytes{0x3B} + filler(21)) +
              message(MSG_SUBTYPED, bytes{0} + filler(12)) + message(MSG_SUBTYPED, bytes{17} + of("progs/bolt.mdl") + bytes{0} + filler(26)) +
              message(MSG_SUBTYPED, bytes{54} + filler(44)) + message(MSG_CODE_3, filler(5)) + message(51, filler(2)) +
              message(MSG_ENTITY_FRAME, frame)),
        block(message(MSG_CODE_18, filler(17)) + message(MSG_CODE_20, filler(22)) + message(MSG_CODE_22, filler(24)) +
              message(MSG_CODE_29, filler(15)) + message(35, of("label") + bytes{0} + of("gfx/a") + bytes{0} + filler(4)) +
              text(36, "label") + text(37, "sky") + message(52, filler(16)) + message(53, filler(18)) +
              message(54, bytes{1, 0} + of("sound/a.wav") + bytes{0}) + message(55, filler(26)) + message(56, filler(24)) +
              message(59, filler(16)) + message(60, filler(28)) + message(61, filler(28)) + message(62, filler(14)) +
              message(0x81, bytes{0x80, 0x02} + filler(2))),
    });
}

// A recording of this family's engine: levels under 3504, 3503 and 15 (with
// extend bytes), each opened by the banner and the commands its servers send
// before a server-info, none ending in "reconnect\n". With `client_program`
// the game ships a client program: the recording opens with its download
// blocks, each server-info block names it, and frames carry the client
// program's entities and a temporary entity of the game's own type, each
// taking the rest of its block.
inline bytes family_3504_recording(bool client_program) {
    const auto level = [client_program](uint32_t protocol, const std::string& name, bool last) {
        bytes start = print("\nServer: vorlan 1.0\n");
        if (client_program)
            start = start + command("csqc_progname csprogs.dat\n") + command("csqc_progsize 20\n") +
                    command("csqc_progcrc 4660\n") + command("\n");
        start = start + command("cl_serverextension_download 2\n") + command("") + level_start(protocol, name) +
                message(MSG_CODE_32, filler(2)) + message(MSG_CODE_5, filler(2)) + message(MSG_CODE_25, bytes{1});
        bytes blocks = block(start) + block(message(MSG_CODE_25, bytes{2})) +
                       block(print("entering " + name + "\n") + message(MSG_CODE_25, bytes{3}));
        blocks = blocks + (protocol == 15 ? block(message(MSG_CODE_7, filler(4)) + message(0x81, bytes{0x80, 0x7E} + filler(7)))
                                          : every_kind_3504_messages(protocol));
        if (client_program && protocol != 15) {
            blocks = blocks + block(message(MSG_CODE_7, filler(4)) + message(MSG_CLIENT_ENTITIES, bytes{0x05, 0x00} + filler(9) +
                                                                                               bytes{0x00, 0x00}) +
                                    message(MSG_ENTITY_FRAME, filler(protocol == 3504 ? 8 : 4) + bytes{0x00, 0x80}));
            blocks = blocks + block(message(MSG_CODE_7, filler(4)) + message(MSG_SUBTYPED, bytes{200} + filler(5)) +
                                    command("reconnect\n"));
        }
        if (last) blocks = blocks + block(print("The recorded time was ") + print("2:05") + print("\n")) + block(message(MSG_CODE_2));
        return blocks;
    };
    bytes head;
    if (client_program)
        head = block(command("\ncl_downloadbegin 20 csprogs.dat\n")) +
               block(message(MSG_DOWNLOAD_DATA, le32(0) + bytes{20, 0} + filler(20, 0))) +
               block(command("\ncl_downloadfinished 20 4660\n"));
    return join({cdtrack("-1"), head, level(3504, "start", false), level(3503, "e1m1", false), level(15, "e1m2", false),
                 level(3504, "e1m3", true)});
}

// The extended dialect: the "cmd pext\n" block, levels over 999, 15 and 666
// with prefixed extension words, a plain 999 level between them, and in
// each the dialect's sign-on and frames: extended baselines and statics,
// entity updates with a forget-all entry, removals and the 3-byte form,
// deltas with size bits and the prediction, stats, sounds with a second
// mask byte, temporary entities of the dialect's own layouts, and code 83
// at the end of a block.
inline bytes extended_dialect_recording() {
    const auto level = [](const bytes& start, size_t c, size_t a, size_t a16, bool prediction, bool events) {
        const bytes acknowledged = prediction ? bytes{0x10, 0x00} : bytes{};
        const bytes frame_head = message(51, bytes{0, 100}) + bytes{86} + acknowledged + filler(4);
        const bytes model_only = message(66, bytes{0x01, 0x00, 0x80, 0x04, 0x02});
        const bytes baseline = message(66, bytes{0x02, 0x00, 0x07, 0x04} + filler(3 * c));
        const bytes statics = message(21, bytes{0x87, 0x04} + filler(1 + 3 * c) + bytes{4});
        // Forget all; entity 1 from its baseline with a model; entity 2 with
        // its angle and predicted velocity; entity 16387 in the 3-byte form.
        const bytes first_frame = frame_head + bytes{0x00, 0x80} + bytes{0x01, 0x00, 0x80, 0x05, 0x04} +
                                  bytes{0x02, 0x00, 0x50} + filler(prediction ? a : a16) + bytes{0x10} + filler(4) +
                                  bytes{0x03, 0x40, 0x01, 0x06} + filler(3 * c) + bytes{0x00, 0x00};
        const bytes later_frame = frame_head + bytes{0x05, 0x80} + bytes{0x02, 0x00, 0x01, 0x00} + bytes{0x00, 0x00} +
                                  message(6, bytes{0x1C, 0x01} + filler(6 + 3 + 2 + 3 * c)) +
                                  message(23, bytes{55} + filler(9 * c + 3)) +
                                  message(23, bytes{5, 0x01, 0x81, 0x02} + filler(6 * c));
        bytes blocks = block(start + message(32, bytes{2, 2}) + message(5, bytes{1, 0}) + message(25, bytes{1})) +
                       block(command("//ui 0 \"name\" \"player\"\n") + model_only + baseline + statics +
                             message(25, bytes{2})) +
                       block(message(7, filler(prediction ? 6 : 4)) + message(25, bytes{3})) + block(first_frame) +
                       block(later_frame) + block(print("entering\n") + message(79, bytes{21} + filler(4)));
        if (events) blocks = blocks + block(message(51, bytes{1, 1}) + bytes{83} + command("reconnect\n") + nop());
        return blocks + block(command("reconnect\n"));
    };
    const uint32_t events = 0x40000000;
    return join({
        cdtrack("-1"),
        block(command("cmd pext\n")),
        level(extended_level_start(999, 0x28, "start", 0x12, ""), 4, 2, 2, true, false),
        level(server_info_after(extended_server_info_head(15, 0x08, 0, "", &events), "e1m1",
                                {"maps/e1m1.bsp", "progs/player.mdl"}, {}),
              2, 1, 2, false, true),
        block(level_start_999(0x12, "e1m2") + message(0)) + block(command("reconnect\n")),
        level(extended_level_start(666, 0x2B, "e1m3", 0, "id1"), 2, 1, 2, true, false),
        block(print("The recorded time was ") + print("2:05") + print("\n")) + block(message(MSG_CODE_2)),
    });
}

}  // namespace sample_recordings
