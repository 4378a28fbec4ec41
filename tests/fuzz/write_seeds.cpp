// Writes the hand-made seeds of the fuzz corpus into the folder given as the
// only argument: recordings that reach each rule of the reader, each limit,
// each way a load fails, and each case of the splitter, the filters and the
// pack writer. Together with a few generated marathons they are the corpus
// that the fuzz targets start from and that the replay tests run.
#include <bit>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "sample_recordings.h"

using namespace demo_bytes;
using namespace sample_recordings;

namespace {

// Builds every seed in memory and returns it under a name that main turns into a file name, so two
// entries with the same name would end up in one file. Entries that fit in one expression stand in
// the first list; those that need a loop or a variable of their own are appended after it.
std::vector<std::pair<std::string, bytes>> seeds() {
    // 53 characters more than the 2047 that the reader keeps of one text, so something is left
    // over in the block after the reader has stopped.
    const std::string long_text(2100, 'x');
    // One character below the reader's limit: the longest text whose closing zero is still read
    // from the file.
    const std::string text_2046(2046, 't');
    // Exactly at the limit, where the reader adds a zero of its own. Its seed therefore declares 5
    // + 2049 + 1 bytes: the version message, the print with code and zero, and one byte for the
    // added zero.
    const std::string text_2047(2047, 't');
    // The same limit inside a server-info list: an entry of 2047 characters is held in pieces, so
    // the round trip only writes this model and does not compare it.
    const std::string entry_2047(2047, 'm');
    // One ordinary block, set beside odd cd-track lines, empty blocks, client records and trailing
    // bytes, so that the odd part is all that sets such a seed apart.
    const bytes whole_level = block(level_start(15, "start") + command("reconnect\n"));

    // Lambdas called on the spot build the entries that need a few statements, which keeps them in
    // place among the one-line ones.
    std::vector<std::pair<std::string, bytes>> made = {
        {"every_kind_15", every_kind_recording(15)},
        {"every_kind_666", every_kind_recording(666)},
        {"every_kind_999", every_kind_recording(999)},
        {"marathon_15", marathon_recording(15)},
        {"marathon_666", marathon_recording(666)},
        {"marathon_999", marathon_recording(999)},
        {"banner_marathon_15", marathon_recording(15, true)},
        {"banner_marathon_999", marathon_recording(999, true)},
        {"switching_marathon", switching_marathon_recording()},
        {"switch_999_to_666", demo_file({block(level_start_999(0x82, "a") + command("reconnect\n")),
                                         block(level_start(666, "b") + message(MSG_CODE_40))})},
        {"later_unknown_server_info", demo_file({block(level_start(666, "a")), block(level_start(16, "b"))})},
        {"version_between_levels", demo_file({block(level_start(15, "a") + command("reconnect\n")),
                                              block(version(666) + message(MSG_CODE_40)),
                                              block(level_start_999(0x14, "b") + message(MSG_CODE_10, filler(12)))})},
        {"scale_under_666", demo_file({block(level_start(666, "a") + entity(0x81, bytes{0x80, 0x10} + filler(2)))})},
        {"rerelease_codes", demo_file({block(level_start(15, "a") + text(MSG_TEXT_52, "ACH_WIN") +
                                             message(MSG_FLAGGED_56, bytes{0x00, 2}) +
                                             message(MSG_FLAGGED_56, bytes{0x10, 2, 0}) + command("reconnect\n")),
                                       block(level_start(666, "b"))})},
        {"code_56_cut", demo_file({block_with_length(9, version(15) + message(MSG_FLAGGED_56, bytes{0x10, 2}))})},
        {"chained_block_near_8000", [] {
             // Each long print takes 2002 bytes: code, 2000 letters and zero. From the one-byte
             // nop the size goes 1, 2003, 4005, 6007 and stops there, since 8009 would pass 7950.
             bytes ending = nop();
             while (ending.size() + 2002 <= 7950) ending = ending + print(std::string(2000, 'p'));
             // The 2 taken off is this print's code and zero, so 1941 letters bring the block to
             // exactly 7950 bytes. The command adds 12 more, which makes 7962.
             ending = ending + print(std::string(7950 - ending.size() - 2, 'q')) + command("reconnect\n");
             // Only 38 bytes remain between that block and 8000, fewer than the 50 letters of the
             // next level's name.
             return demo_file({block(level_start(15, "start")), block(ending),
                               block(level_start(15, std::string(50, 'n')))});
         }()},
        {"unknown_protocol_3502", demo_file({block(level_start(3502, "e1m1"))})},
        {"flags_999_bit_31", demo_file({block(level_start_999(0x80000082, "e1m1"))})},
        {"later_flags_999_bit_31", demo_file({block(level_start_999(0x82, "a")), block(level_start_999(0x80000000, "b"))})},
        {"server_info_999_head_cut", demo_file({block_with_length(20, message(MSG_SERVER_INFO, le32(999) + le32(0x82)))})},
        {"server_info_999_empty_lists", demo_file({block(server_info_999(0x92, "", {}))})},
        {"flagged_42_entity_numbers", demo_file({block(version(666) + [] {
             // All 64 pairs of a low entity byte and a flags byte, both from 0 to 7. With the high
             // byte 1 the entity numbers run from 256 to 263.
             bytes all;
             // Each flag set adds one byte to the 13 fixed ones. Low byte 7 with flags 0 has 13
             // bytes after the flags; a reader that took its flags from the entity number would
             // expect 16 and lose its place in the block.
             for (uint8_t low = 0; low < 8; ++low)
                 for (uint8_t flags = 0; flags < 8; ++flags)
                     all = all + message(MSG_FLAGGED_42, bytes{low, 0x01, flags} +
                                                             filler(13 + static_cast<size_t>(std::popcount(flags))));
             return all;
         }())})},
        {"flagged_42_cut_in_entity", demo_file({block_with_length(8, version(666) + message(MSG_FLAGGED_42, bytes{0x0B}))})},
        {"empty", {}},
        {"line_feed_only", cdtrack("")},
        {"cdtrack_minus_after", cdtrack("1-") + whole_level},
        {"cdtrack_leading_zeros", cdtrack("007") + whole_level},
        {"cdtrack_six_digits", cdtrack("123456") + whole_level},
        {"cdtrack_seven_bytes", cdtrack("1234567")},
        {"cdtrack_no_line_feed", of("12")},
        {"unknown_protocol", demo_file({block(version(16))})},
        {"later_version_unchecked", demo_file({block(version(666) + version(16))})},
        {"subtype_without_rule", demo_file({block(version(15) + message(MSG_SUBTYPED, bytes{14} + filler(6)))})},
        {"block_overrun", demo_file({block_with_length(3, version(15))})},
        {"block_length_zero", demo_file({block_with_length(0, nop())})},
        {"empty_blocks", demo_file({empty_block(), whole_level, empty_block({1, 2, 3})})},
        {"client_records", demo_file({client_record(filler(9, 3)), whole_level, client_record({})})},
        {"zero_tail_after_a_block", demo_file({whole_level}) + bytes(40, 0)},
        {"zero_tail_in_a_header", demo_file({whole_level}) + bytes{0x20, 0x01} + bytes(400, 0)},
        {"codes_of_666_under_15", demo_file({block(version(15) + text(MSG_TEXT_37, "sky") + message(MSG_CODE_40) +
                                                   message(MSG_FLAGGED_6, bytes{0x3B} + filler(15)))})},
        {"stray_bytes_after_block", demo_file({whole_level}) + bytes{1, 2, 3}},
        {"truncated_marathon", [] {
             bytes cut = marathon_recording(15);
             // The five bytes are the whole "\n" print (code, line feed, zero) and the "3" and
             // zero that end "1:23". The last block's header still counts them, so a plain load
             // meets a torn block, while a salvaging one can keep the blocks before it.
             cut.resize(cut.size() - 5);
             return cut;
         }()},
        {"text_2046", demo_file({block(version(15) + print(text_2046))})},
        {"text_2047", demo_file({block_with_length(5 + 2049 + 1, version(15) + print(text_2047))})},
        {"text_over_limit", demo_file({block(version(15) + print(long_text))})},
        {"lead_byte_text_over_limit", demo_file({block(version(15) + message(MSG_BYTE_TEXT_13, bytes{9} + of(long_text) + bytes{0}))})},
        {"server_info_entry_2047", demo_file({block(server_info(15, "title", {entry_2047, "maps/x.bsp"}))})},
        {"server_info_empty_lists", demo_file({block(server_info(666, "", {}))})},
        {"untitled_levels", demo_file({block(server_info(15, "", {"maps/e1m1.bsp"}, {"a.wav"}) + command("reconnect\n")),
                                       block(server_info(15, "", {"maps/e1m2.bsp"}, {"b.wav"}))})},
        {"reconnect_in_full_block", [] {
             // The command goes in ahead of the padding, so it has to be found at the front of a
             // very long block and not at its end.
             bytes full = nop() + command("reconnect\n");
             while (full.size() + 2002 <= 65536) full = full + print(std::string(2000, 'p'));
             // After 13 bytes and 32 prints of 2002 the size is 64077, so 1457 letters with their
             // code and zero make exactly 65536. Any byte added to this block would take it past
             // that size.
             full = full + print(std::string(65536 - full.size() - 2, 'q'));
             // The long block lies between two level starts, which makes it the last block of the
             // first level.
             return demo_file({block(level_start(15, "start")), block(full), block(level_start(15, "hall"))});
         }()},
        {"level_start_fourth", demo_file({block(version(15) + nop() + nop() + level_start(15, "late"))})},
        {"level_start_after_banner", demo_file({block(print("before")), block(extension_prelude() + level_start(15, "late")),
                                                block(extension_prelude() + version(15) + level_start(15, "later"))})},
        {"two_starts_one_block", demo_file({block(level_start(15, "left") + level_start(15, "right") + command("reconnect\n"))})},
        {"level_name_long", demo_file({block(level_start(15, std::string(60, 'L')) + nop()),
                                        block(level_start(15, std::string(60, 'L')))})},
        {"level_name_unsafe", demo_file({block(server_info(15, "t", {"maps/a b/c;d.bsp"}))})},
        {"level_name_short_model", demo_file({block(server_info(15, "t", {"map"}))})},
        {"level_name_no_model", demo_file({block(server_info(15, "t", {}))})},
        {"level_name_no_dot", demo_file({block(server_info(666, "t", {"maps/plain"}))})},
        {"recorded_time_long", demo_file({block(level_start(15, "start") + print("The recorded time was ") +
                                                print(std::string(100, '1')) + print(std::string(100, '2')))})},
        {"grenade_first_block", demo_file({block(screen_text("Grenade 9")),
                                            block(level_start(15, "start") + screen_text("Ogre-Grenade")),
                                            block(screen_text("Grenade 1") + screen_text("Grenade 2"))})},
    };

    // Twelve levels of one name, enough that counting them takes two digits.
    bytes same_names = cdtrack("3");
    // Here a level really is called "start2", the name that numbering a repeated "start" could
    // also arrive at.
    bytes numbered_clash = cdtrack("0");
    for (int i = 0; i < 12; ++i) same_names = same_names + block(level_start(15, "start") + command("reconnect\n"));
    for (const char* level : {"start", "start2", "start", "start"})
        numbered_clash = numbered_clash + block(level_start(666, level));
    made.push_back({"same_level_names", same_names});
    made.push_back({"numbered_name_clash", numbered_clash});

    // The first block holds only a version message, so it is a leading block and not a level.
    bytes too_many = cdtrack("0") + block(version(15));
    // The bound is inclusive, which gives 201 level starts. The count is written out and not taken
    // from the splitter's capacity, so it has to grow if that capacity does. The empty title and
    // single model keep the file small.
    for (int i = 0; i <= 200; ++i) too_many = too_many + block(server_info(15, "", {"maps/l.bsp"}));
    made.push_back({"too_many_levels", too_many});

    // The extended dialect: levels over 999, 15 and 666 and a plain 999
    // between them; refused words and protocols, a code whose bit was not
    // announced, code 83, a head cut short, a delta cut in its bits.
    const uint32_t events = 0x40000000;
    // Bits that are known in the second extension word, to be sent as the first. The head helper
    // takes the first word by address, so the value needs a variable.
    const uint32_t second_word_bits_as_first = DEMO_EXTENSIONS_2_KNOWN;
    made.push_back({"extended_dialect", extended_dialect_recording()});
    // 0x10 is a bit that none of the words in the dialect recording has: 0x08, 0x28 and 0x2B are
    // made of bits 0, 1, 3 and 5.
    made.push_back({"extended_unknown_word", demo_file({block(extended_level_start(15, 0x10, "a", 0, ""))})});
    made.push_back({"extended_unknown_first_word",
                    demo_file({block(server_info_after(extended_server_info_head(15, 0x08, 0, "", &second_word_bits_as_first),
                                                       "a", {"maps/a.bsp"}, {}))})});
    // The head is spelled out byte by byte. Word 0x08 also appears over 15 and 666 in other seeds,
    // so the base protocol 3504 is what is tested here.
    made.push_back({"extended_protocol_3504", demo_file({block(message(MSG_SERVER_INFO, le32(DEMO_EXTENSIONS_2_MAGIC) +
                                                                                        le32(0x08) + le32(3504) +
                                                                                        bytes{1, 0, 0, 0, 0}))})});
    // Wherever the dialect recording uses code 86, its word includes 0x08. Word 0x20 leaves that
    // bit out, so the code arrives unannounced.
    made.push_back({"extended_code_not_announced",
                    demo_file({block(extended_level_start(999, 0x20, "a", 0x12, "") + message(86, filler(6) + bytes{0, 0}))})});
    // The dialect recording sets the events bit only over protocol 15; this seed sets it over 666
    // and lets code 83 open a block with a command behind it.
    made.push_back({"extended_code_83", demo_file({block(server_info_after(extended_server_info_head(666, 0x08, 0, "", &events),
                                                                           "a", {"maps/a.bsp"}, {})),
                                                   block(bytes{83} + command("reconnect\n"))})});
    // The code and three words make 13 bytes of the 30 declared, so the file ends inside the
    // server-info.
    made.push_back({"extended_head_cut", demo_file({block_with_length(30, message(MSG_SERVER_INFO, le32(DEMO_EXTENSIONS_2_MAGIC) +
                                                                                                    le32(0x28) + le32(999)))})});
    // The top bit of each bits byte calls for another one. Both bytes here have it set, and the
    // file ends after 3 of the 20 declared bytes, while the bits are still being read.
    made.push_back({"extended_delta_cut", demo_file({block(extended_level_start(15, 0x08, "a", 0, "")),
                                                    block_with_length(20, message(21, bytes{0x80, 0x80}))})});
    // Four bits bytes, each with its top bit set; in the fourth that is bit 31 of the whole. The
    // nop behind them shows where the reader took the delta to end.
    made.push_back({"extended_delta_bit_31", demo_file({block(extended_level_start(15, 0x28, "a", 0, "")),
                                                       block(message(21, bytes{0x80, 0x80, 0x80, 0x80}) + nop())})});

    // The other engine family: 3504, 3503 and its 15 with extend bytes, a
    // client program's download blocks, the messages that take the rest of
    // their block, and the cuts and unknown layouts of its rules.
    made.push_back({"family_3504", family_3504_recording(false)});
    // In the 3504 and 3503 levels "reconnect\n" follows a temporary entity of type 200, which
    // takes the rest of its block, so the command is part of that message and not one of its own.
    made.push_back({"family_3504_client_program", family_3504_recording(true)});
    // The helper returns finished blocks, so its result stands beside block() and not inside it.
    // Under 3503 its entity frames have a head of 4 bytes where 3504 has 8.
    made.push_back({"every_kind_3503", demo_file({block(level_start(3503, "a")), every_kind_3504_messages(3503)})});
    // The two zeros look like the end of the entity list, but the message takes the rest of its
    // block, the "reconnect\n" command included. The next block must still start a level.
    made.push_back({"client_entities_rest_of_block",
                    demo_file({block(version(3504) + message(MSG_CLIENT_ENTITIES, bytes{1, 0, 9, 9, 0, 0} + command("reconnect\n"))),
                               block(level_start(3504, "b"))})});
    // The message code is the last byte of its block, so its type could only come from the header
    // of the next block.
    made.push_back({"temporary_entity_type_past_block", demo_file({block(version(3504) + bytes{MSG_SUBTYPED}), block(nop())})});
    // The same size bits as in the every-kind frame, but with 9 where that one has animation kind
    // 1. The 20 bytes after it leave ample room, so the load does not end for lack of data.
    made.push_back({"entity_frame_unknown_animation",
                    demo_file({block(version(3504) + message(MSG_ENTITY_FRAME, filler(8) + bytes{1, 0, 0x80, 0x80, 0x80, 0x02, 9} +
                                                                               filler(20)))})});
    // 14 bytes are present of the 40 declared: version 5, code 1, frame head 4, and an entity
    // number with its bits 4. The fields those bits call for are absent.
    made.push_back({"entity_frame_cut", demo_file({block_with_length(40, version(3503) + message(MSG_ENTITY_FRAME, filler(4) +
                                                                                                   bytes{1, 0, 0x82, 0x08}))})});
    // The download message has to be read before a version or server-info has set a protocol. It
    // holds position 0 in four bytes, size 3 in two, then the three bytes themselves.
    made.push_back({"download_before_protocol",
                    demo_file({block(command("\ncl_downloadbegin 3 csprogs.dat\n")),
                               block(message(MSG_DOWNLOAD_DATA, le32(0) + bytes{3, 0, 1, 2, 3})),
                               block(command("\ncl_downloadfinished 3 1\n")), block(level_start(3504, "a"))})});
    // Each level has a message whose length depends on its own protocol. Flags 0x3B take 15 bytes
    // under 15 but 21 under 3504, and a frame head is 8 bytes under 3504 but 4 under 3503, so a
    // protocol kept from the level before would misplace what follows.
    made.push_back({"switch_15_3504_3503", demo_file({block(level_start(15, "a") + message(0x81, bytes{0x80, 0x7E} + filler(7))),
                                                      block(level_start(3504, "b") + message(MSG_FLAGGED_6, bytes{0x3B} + filler(21))),
                                                      block(level_start(3503, "c") + message(MSG_ENTITY_FRAME, filler(4) + bytes{0, 0x80}))})});
    return made;
}

}  // namespace

int main(int argc, char** argv) {
    // Exactly one folder is expected; any other count ends with status 2 before anything is
    // created.
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_write_seeds <folder>\n");
        return 2;
    }
    const std::filesystem::path folder(argv[1]);
    // A folder that already exists is fine. One that cannot be made throws, and as nothing catches
    // it the program ends without writing a seed.
    std::filesystem::create_directories(folder);
    // All seeds are built before the first is written. Nothing is deleted here, so the file of a
    // renamed or dropped seed stays in the folder until it is removed by hand.
    for (const auto& [name, content] : seeds()) write_file(folder / ("seed_" + name), content);
    return 0;
}
