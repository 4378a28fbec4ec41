// Edits of one loaded demo, used on every level demo of a conversion. Each
// keeps the block invariant (a block's length is the sum of 1 + size over its
// messages) and releases what it drops. None prints anything.
#pragma once

#include "demo.h"

// Returned by add_nop_block, replace_reconnect and append_closing_block when
// a record or payload could not be allocated; the demo is then left as it
// was.
inline constexpr int FILTER_NO_MEMORY = -1;

// Puts a block of length 1 holding one MSG_NOP in front of the demo.
// Returns 1 when the block was added, 0 when the first block already begins
// with a nop message, FILTER_NO_MEMORY when nothing could be allocated.
int add_nop_block(demo* target);

// Removes every MSG_SCREEN_TEXT whose text begins with "Grenade " or
// "Ogre-Grenade", and every block that this empties. Returns how many
// messages were removed.
int remove_grenade_counter(demo* target);

// Replaces the payload of the first MSG_COMMAND whose text is exactly
// "reconnect\n" by `command`, a zero and the byte 2 (which the game reads as
// an empty MSG_CODE_2 message). When that takes its block past both its
// length before the edit and 8,000 bytes (the game stops on a block longer
// than its message limit, 8,000 bytes in engines that keep the original
// one), the block is split in order: the replaced message and those after
// it move to a new block with the same angles right after it, and the
// messages after the replaced one to a third block when that one would
// still be too long. So no block grows past the larger of the two. A replaced first message stays in its
// block. Returns 1, replaced or not, and sets `*replaced`, if given, to
// whether it replaced; FILTER_NO_MEMORY when the new payload or a block could
// not be allocated (the demo is then unchanged and `*replaced` false).
int replace_reconnect(demo* target, const char* command, bool* replaced = nullptr);

// remove_grenade_counter, then, unless `command` is null, replace_reconnect
// with `command`, then demo_time, in one walk over the blocks: the same edits
// and text as the three one after another, each block visited once.
// `*replaced` tells whether a reconnect was replaced, `*time_text` receives
// the text (null when no print holds the phrase). Returns 1;
// FILTER_NO_MEMORY when the new payload, a block or the text could not be
// allocated (the demo may then be filtered part of the way, and `*time_text`
// is null).
int filter_in_one_walk(demo* target, const char* command, bool* replaced, char** time_text);

// Whether one of the filters above reads or edits `message`: a grenade
// counter, a "reconnect\n" command, a print that holds the recorded-time
// phrase (whose block's later prints it collects). Blocks without such a
// message are passed over by every filter.
bool filters_read(const demo_message& message);

// Appends to the demo's list a block holding one message: a MSG_COMMAND whose
// payload is `command`, a zero and the byte 2 (as replace_reconnect writes
// it), or, when `command` is null, an empty MSG_CODE_2. Its length is 1 + the
// payload's size, its angles those of the list's last block (0 without one).
// Returns 1; FILTER_NO_MEMORY when nothing could be allocated (the demo is
// then unchanged).
int append_closing_block(demo* target, const char* command);

// Whether a block carries a game's client program: it holds only the
// download commands and data in which a recording takes the program along.
bool carries_client_program(const demo_block& block);

// Blocks kept as the bytes they were recorded as stand in a demo's list as
// blocks of length 0 without messages, which no filter reads. `last_code`
// gives the code of the last message of the blocks that `stand_in` stands
// in for; -1 when they hold none (empty blocks and client records alone) or
// the block stands in for nothing.
struct stand_in_codes {
    int (*last_code)(const demo_block* stand_in, const void* context);
    const void* context;
};

// What makes a demo one of a chain that plays one after another.
struct chain_filter {
    // Replaces the first "reconnect\n", or null (the last of the chain, and
    // one that plays on into the next in the same list).
    const char* command;
    // Whether the demo is to end where the game stops; not one that shares
    // its list with the next, which ends it.
    bool closed;
    // Blocks of the recording before the demo, or null: copies of those
    // that carry the client program follow the leading nop block.
    const demo_block* client_program;
    // The demo's stand-ins, or null when it has none.
    const stand_in_codes* recorded;
};

// The filters of one demo of a chain in one visit: add_nop_block, then
// filter_in_one_walk with `chain.command` (`*time_text` receives the
// recorded-time text), then the client program copied in, then, for a
// closed demo, a closing block: `chain.command` in one (append_closing_block)
// when there was no reconnect to replace it with, or, without a command, an
// empty MSG_CODE_2 when the demo does not already end in one (its last block
// with messages, or standing in for recorded ones, ending in a MSG_CODE_2).
// Returns 1; FILTER_NO_MEMORY when a record, payload, copy or the text could
// not be allocated (the demo may then be filtered part of the way).
int filter_chained_demo(demo* target, const chain_filter& chain, char** time_text);

// Whether the last message of the last block that has messages is a
// MSG_CODE_2, which the game takes for the end of the demo. A command whose
// payload ends in the byte 2 does not count.
bool ends_in_disconnect(const demo* source);

// The text that the recording printed after "The recorded time was ": the
// MSG_PRINT texts that follow the phrase's message in its block, up to the
// first message that is no print or is a print of "\n". Several such places
// add up, at most 127 characters in all (more are dropped). Returns a new
// heap text that the caller releases with delete[], or null when no print
// holds the phrase. When the copy cannot be allocated the result is null and
// `*out_of_memory`, if given, is set to true.
char* demo_time(const demo* source, bool* out_of_memory = nullptr);
