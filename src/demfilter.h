// Edits of one loaded demo, used on every level demo of a conversion. Each
// keeps the block invariant (a block's length is the sum of 1 + size over its
// messages) and releases what it drops. None prints anything.
#pragma once

#include "demo.h"

// Returned by add_nop_block and replace_reconnect when a record or payload
// could not be allocated; the demo is then left as it was.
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
// an empty MSG_CODE_2 message). Returns 1, replaced or not; FILTER_NO_MEMORY
// when the new payload could not be allocated (the message is then unchanged).
int replace_reconnect(demo* target, const char* command);

// The text that the recording printed after "The recorded time was ": the
// MSG_PRINT texts that follow the phrase's message in its block, up to the
// first message that is no print or is a print of "\n". Several such places
// add up, at most 127 characters in all (more are dropped). Returns a new
// heap text that the caller releases with delete[], or null when no print
// holds the phrase. When the copy cannot be allocated the result is null and
// `*out_of_memory`, if given, is set to true.
char* demo_time(const demo* source, bool* out_of_memory = nullptr);
