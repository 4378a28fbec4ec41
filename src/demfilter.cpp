// The demo filters, each an edit of one loaded demo's block list, and the
// visit that runs them all on one demo of a chain (filter_chained_demo).
#include "demfilter.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string_view>

namespace {

constexpr std::string_view GRENADE_PREFIX = "Grenade ";
constexpr std::string_view OGRE_GRENADE_PREFIX = "Ogre-Grenade";
constexpr std::string_view RECONNECT_PAYLOAD{"reconnect\n", 11};  // with its zero
constexpr std::string_view RECORDED_TIME_PHRASE = "The recorded time was ";
constexpr size_t TIME_BUFFER_SIZE = 128;
// The game stops on a block longer than its message limit: 8,000 bytes in
// engines that keep the original limit, more in others. A block the chain
// command grows past both this and its recorded length is split.
constexpr uint64_t BLOCK_LENGTH_EVERY_ENGINE_PLAYS = 8000;

// The text of a text message: its payload up to the first zero, never past
// the payload.
std::string_view message_text(const demo_message& message) {
    if (!message.data) return {};
    const auto* text = reinterpret_cast<const char*>(message.data);
    return {text, strnlen(text, message.size)};
}

bool is_grenade_counter(const demo_message& message) {
    if (message.type != MSG_SCREEN_TEXT) return false;
    const std::string_view text = message_text(message);
    return text.starts_with(GRENADE_PREFIX) || text.starts_with(OGRE_GRENADE_PREFIX);
}

bool is_reconnect(const demo_message& message) {
    return message.type == MSG_COMMAND && message.size == RECONNECT_PAYLOAD.size() &&
           std::memcmp(message.data, RECONNECT_PAYLOAD.data(), RECONNECT_PAYLOAD.size()) == 0;
}

bool holds_recorded_time(const demo_message& message) {
    return message.type == MSG_PRINT && message_text(message).find(RECORDED_TIME_PHRASE) != std::string_view::npos;
}

// The payload that chains playback: the command's text, its zero and the
// byte 2, which the game reads as a disconnect and so stops the demo there.
// Null when it cannot be allocated.
uint8_t* new_chain_payload(const char* command, uint32_t& size) {
    const size_t length = std::strlen(command);
    uint8_t* const payload = demo_allocate(length + 2);
    if (!payload) return nullptr;
    std::memcpy(payload, command, length);
    payload[length] = 0;
    payload[length + 1] = MSG_CODE_2;
    size = static_cast<uint32_t>(length + 2);
    return payload;
}

// A block of length 1 holding one empty message of `type`; null when either
// record cannot be allocated.
demo_block* new_one_message_block(int32_t type) {
    auto* block = new (std::nothrow) demo_block{};
    auto* message = new (std::nothrow) demo_message{};
    if (!block || !message) {
        delete block;
        delete message;
        return nullptr;
    }
    message->type = type;
    block->length = 1;
    block->messages = message;
    return block;
}

uint64_t bytes_from(const demo_message* first) {
    uint64_t sum = 0;
    for (const demo_message* message = first; message; message = message->next) sum += 1 + uint64_t{message->size};
    return sum;
}

// Moves `first` and every message after it out of `block` into the empty
// `receiver`, which takes the block's angles and its place right after it.
void move_into_following_block(demo_block* block, demo_message* first, demo_block* receiver) {
    const auto moved = static_cast<uint32_t>(bytes_from(first));
    (first->prev ? first->prev->next : block->messages) = nullptr;
    first->prev = nullptr;
    receiver->messages = first;
    receiver->length = moved;
    block->length -= moved;
    std::copy(std::begin(block->angles), std::end(block->angles), receiver->angles);
    receiver->prev = block;
    receiver->next = block->next;
    if (block->next) block->next->prev = receiver;
    block->next = receiver;
}

}  // namespace

int add_nop_block(demo* target) {
    if (target->blocks && target->blocks->messages && target->blocks->messages->type == MSG_NOP)
        return 0;
    demo_block* const block = new_one_message_block(MSG_NOP);
    if (!block) return FILTER_NO_MEMORY;
    block->next = target->blocks;
    if (target->blocks) target->blocks->prev = block;
    target->blocks = block;
    return 1;
}

namespace {

// Removes the grenade counters of one block; returns how many.
int remove_counters_in(demo_block& block) {
    int removed = 0;
    for (demo_message* message = block.messages; message;) {
        demo_message* const next = message->next;
        if (is_grenade_counter(*message)) {
            (message->prev ? message->prev->next : block.messages) = next;
            if (next) next->prev = message->prev;
            block.length -= 1 + message->size;
            demo_release(message->data);
            delete message;
            ++removed;
        }
        message = next;
    }
    return removed;
}

// The walk of remove_grenade_counter, for each block in turn: its counters
// go, and a block that this emptied goes too (one that came without
// messages stays); `after_removal` is then called with each block that
// stays and its length before the removal, and may insert blocks after it,
// which the walk visits next.
// Returns how many messages were removed, or what `after_removal` returned
// when that was negative (the walk then stops).
template <class AfterRemoval>
int walk_removing_counters(demo* target, AfterRemoval after_removal) {
    int removed = 0;
    // The predecessor is tracked by the walk rather than read from `prev`:
    // level demos cut from one block share lists whose first `prev` links
    // point into another level's nop block.
    demo_block* previous = nullptr;
    for (demo_block* block = target->blocks; block;) {
        const uint32_t recorded_length = block->length;
        const int removed_here = remove_counters_in(*block);
        removed += removed_here;
        if (removed_here != 0 && !block->messages) {
            demo_block* const following = block->next;
            (previous ? previous->next : target->blocks) = following;
            if (following) following->prev = previous;
            delete block;
            block = following;
            continue;
        }
        if (const int status = after_removal(*block, recorded_length); status < 0) return status;
        previous = block;
        block = block->next;
    }
    return removed;
}

}  // namespace

int remove_grenade_counter(demo* target) {
    return walk_removing_counters(target, [](demo_block&, uint32_t) { return 0; });
}

namespace {

// Replaces the payload of `message`, a reconnect of `block`, by `command`,
// splitting the block when it outgrows what the game plays.
int replace_in(demo_block* block, demo_message* message, const char* command, uint32_t recorded_length) {
    // The longer command may take the block past what the game that played
    // the recording plays: past both its recorded length (which that game
    // played) and what every engine plays. Then the messages from the
    // replaced one on, and if need be those after it, go on into blocks of
    // their own, so that no block is longer than the larger of the two.
    const uint64_t playable = std::max<uint64_t>(recorded_length, BLOCK_LENGTH_EVERY_ENGINE_PLAYS);
    const size_t new_size = std::strlen(command) + 2;
    const uint64_t grown = uint64_t{block->length} - message->size + new_size;
    const bool outgrown = grown > playable;
    const bool split_before = outgrown && message->prev;
    const bool split_after = outgrown && message->next && 1 + new_size + bytes_from(message->next) > playable;
    std::unique_ptr<demo_block> from_replaced(split_before ? new (std::nothrow) demo_block{} : nullptr);
    std::unique_ptr<demo_block> after_replaced(split_after ? new (std::nothrow) demo_block{} : nullptr);
    if ((split_before && !from_replaced) || (split_after && !after_replaced)) return FILTER_NO_MEMORY;
    uint32_t payload_size = 0;
    uint8_t* const payload = new_chain_payload(command, payload_size);
    if (!payload) return FILTER_NO_MEMORY;

    block->length = static_cast<uint32_t>(grown);
    demo_release(message->data);
    message->data = payload;
    message->size = payload_size;
    demo_block* holder = block;
    if (split_before) {
        holder = from_replaced.release();
        move_into_following_block(block, message, holder);
    }
    if (split_after) move_into_following_block(holder, message->next, after_replaced.release());
    return 1;
}

// The first reconnect of `block`, or null.
demo_message* reconnect_in(const demo_block& block) {
    for (demo_message* message = block.messages; message; message = message->next)
        if (is_reconnect(*message)) return message;
    return nullptr;
}

// The recorded-time text of one block, added to `collected` (`used` of its
// bytes taken): the prints after the first print that holds the phrase, up
// to the first message that is no print or a print of "\n". Returns whether
// the block holds the phrase.
bool collect_time_in(const demo_block& block, char (&collected)[TIME_BUFFER_SIZE], size_t& used) {
    for (const demo_message* message = block.messages; message; message = message->next) {
        if (!holds_recorded_time(*message)) continue;
        for (const demo_message* part = message->next; part; part = part->next) {
            if (part->type != MSG_PRINT) break;
            const std::string_view text = message_text(*part);
            if (text == "\n") break;
            const size_t taken = std::min(text.size(), TIME_BUFFER_SIZE - 1 - used);
            std::memcpy(collected + used, text.data(), taken);
            used += taken;
        }
        return true;  // the rest of this block is not searched again
    }
    return false;
}

// The collected text as a new heap text; null, with `*out_of_memory` set,
// when it cannot be allocated.
char* copy_time_text(const char (&collected)[TIME_BUFFER_SIZE], size_t used, bool* out_of_memory) {
    auto* result = new (std::nothrow) char[used + 1];
    if (!result) {
        if (out_of_memory) *out_of_memory = true;
        return nullptr;
    }
    std::memcpy(result, collected, used);
    result[used] = '\0';
    return result;
}

}  // namespace

int replace_reconnect(demo* target, const char* command, bool* replaced) {
    if (replaced) *replaced = false;
    for (demo_block* block = target->blocks; block; block = block->next) {
        if (demo_message* const reconnect = reconnect_in(*block)) {
            const int status = replace_in(block, reconnect, command, block->length);
            if (replaced) *replaced = status == 1;
            return status;
        }
    }
    return 1;
}

int filter_in_one_walk(demo* target, const char* command, bool* replaced, char** time_text) {
    *replaced = false;
    *time_text = nullptr;
    char collected[TIME_BUFFER_SIZE] = {};
    size_t used = 0;
    bool found = false;
    const int walked = walk_removing_counters(target, [&](demo_block& block, uint32_t recorded_length) {
        // A split puts the replaced command and what follows it into the
        // blocks after this one, which the walk visits next.
        if (command && !*replaced) {
            if (demo_message* const reconnect = reconnect_in(block)) {
                if (replace_in(&block, reconnect, command, recorded_length) == FILTER_NO_MEMORY)
                    return FILTER_NO_MEMORY;
                *replaced = true;
            }
        }
        found = collect_time_in(block, collected, used) || found;
        return 0;
    });
    if (walked == FILTER_NO_MEMORY) return FILTER_NO_MEMORY;
    if (!found) return 1;
    bool out_of_memory = false;
    *time_text = copy_time_text(collected, used, &out_of_memory);
    return out_of_memory ? FILTER_NO_MEMORY : 1;
}

bool filters_read(const demo_message& message) {
    return is_grenade_counter(message) || is_reconnect(message) || holds_recorded_time(message);
}

int append_closing_block(demo* target, const char* command) {
    demo_block* const block = new_one_message_block(command ? MSG_COMMAND : MSG_CODE_2);
    if (!block) return FILTER_NO_MEMORY;
    if (command) {
        demo_message* const message = block->messages;
        message->data = new_chain_payload(command, message->size);
        if (!message->data) {
            delete message;
            delete block;
            return FILTER_NO_MEMORY;
        }
        block->length = 1 + message->size;
    }

    demo_block* last = target->blocks;
    while (last && last->next) last = last->next;
    if (last) {
        std::copy(std::begin(last->angles), std::end(last->angles), block->angles);
        last->next = block;
        block->prev = last;
    } else {
        target->blocks = block;
    }
    return 1;
}

bool ends_in_disconnect(const demo* source) {
    // Only the last block that has messages is walked message by message.
    const demo_block* last_with_messages = nullptr;
    for (const demo_block* block = source->blocks; block; block = block->next)
        if (block->messages && block->kind != DEMO_BLOCK_CLIENT) last_with_messages = block;
    if (!last_with_messages) return false;
    const demo_message* last = last_with_messages->messages;
    while (last->next) last = last->next;
    return last->type == MSG_CODE_2;
}

char* demo_time(const demo* source, bool* out_of_memory) {
    char collected[TIME_BUFFER_SIZE] = {};
    size_t used = 0;
    bool found = false;
    for (const demo_block* block = source->blocks; block; block = block->next)
        found = collect_time_in(*block, collected, used) || found;
    return found ? copy_time_text(collected, used, out_of_memory) : nullptr;
}

namespace {

// Releases a list of blocks, with their messages and payloads.
void release_blocks(demo_block* first) {
    demo list{0, 0, first};
    demo_free_data(&list);
}

// Whether a command's text begins, after its leading line feeds, with `word`.
bool command_begins_with(const demo_message& message, std::string_view word) {
    if (message.type != MSG_COMMAND || !message.data) return false;
    std::string_view text(reinterpret_cast<const char*>(message.data), strnlen(reinterpret_cast<const char*>(message.data), message.size));
    text.remove_prefix(std::min(text.find_first_not_of('\n'), text.size()));
    return text.starts_with(word);
}

// A copy of `block`, its messages and payloads; null when memory ran out.
demo_block* copy_block(const demo_block& block) {
    auto* copy = new (std::nothrow) demo_block{};
    if (!copy) return nullptr;
    copy->length = block.length;
    copy->kind = block.kind;
    std::copy(std::begin(block.angles), std::end(block.angles), copy->angles);
    demo_message* last = nullptr;
    for (const demo_message* message = block.messages; message; message = message->next) {
        auto* copied = new (std::nothrow) demo_message{};
        uint8_t* const data = message->size ? demo_allocate(message->size) : nullptr;
        if (!copied || (message->size && !data)) {
            delete copied;
            demo_release(data);
            release_blocks(copy);
            return nullptr;
        }
        if (data) std::memcpy(data, message->data, message->size);
        copied->type = message->type;
        copied->size = message->size;
        copied->data = data;
        copied->prev = last;
        (last ? last->next : copy->messages) = copied;
        last = copied;
    }
    return copy;
}

// Puts copies of the blocks of `head` that carry the client program right
// after the demo's first block, in their order. Returns 1; FILTER_NO_MEMORY
// (the demo is then left as it was).
int copy_client_program(demo& target, const demo_block* head) {
    demo_block* first = nullptr;
    demo_block* last = nullptr;
    for (const demo_block* block = head; block; block = block->next) {
        if (!carries_client_program(*block)) continue;
        demo_block* const copy = copy_block(*block);
        if (!copy) {
            release_blocks(first);
            return FILTER_NO_MEMORY;
        }
        copy->prev = last;
        (last ? last->next : first) = copy;
        last = copy;
    }
    if (!first) return 1;
    demo_block* const leading = target.blocks;
    last->next = leading->next;
    if (leading->next) leading->next->prev = last;
    leading->next = first;
    first->prev = leading;
    return 1;
}

// Whether a demo ends where the game stops: its last block with messages of
// the server's, or standing in for recorded ones, ends in a MSG_CODE_2
// (empty blocks and client records are skipped in playback).
bool ends_where_the_game_stops(const demo& target, const stand_in_codes* recorded) {
    const demo_block* last = nullptr;
    int last_code = -1;
    for (const demo_block* block = target.blocks; block; block = block->next) {
        if (block->kind == DEMO_BLOCK_CLIENT) continue;
        if (block->messages) {
            last = block;
        } else if (recorded) {
            if (const int code = recorded->last_code(block, recorded->context); code >= 0) {
                last = block;
                last_code = code;
            }
        }
    }
    if (last && !last->messages) return last_code == MSG_CODE_2;
    return ends_in_disconnect(&target);
}

}  // namespace

bool carries_client_program(const demo_block& block) {
    if (!block.messages) return false;
    for (const demo_message* message = block.messages; message; message = message->next)
        if (message->type != MSG_DOWNLOAD_DATA && !command_begins_with(*message, "cl_downloadbegin") &&
            !command_begins_with(*message, "cl_downloadfinished"))
            return false;
    return true;
}

int filter_chained_demo(demo* target, const chain_filter& chain, char** time_text) {
    if (add_nop_block(target) == FILTER_NO_MEMORY) return FILTER_NO_MEMORY;
    // The grenade counters, the chain command and the recorded time in one
    // walk, as remove_grenade_counter, replace_reconnect and demo_time.
    bool chained = false;
    if (filter_in_one_walk(target, chain.command, &chained, time_text) == FILTER_NO_MEMORY) return FILTER_NO_MEMORY;
    if (copy_client_program(*target, chain.client_program) == FILTER_NO_MEMORY) return FILTER_NO_MEMORY;

    // The game reads a stored demo on past its entry's end unless a
    // disconnect stops it: a demo without a reconnect to replace gets the
    // chain command in a block of its own, and the last of the chain that
    // does not end in a disconnect gets one.
    if (!chain.closed) return 1;
    const char* const closing = chain.command && !chained ? chain.command : nullptr;
    if ((closing || (!chain.command && !ends_where_the_game_stops(*target, chain.recorded))) &&
        append_closing_block(target, closing) == FILTER_NO_MEMORY)
        return FILTER_NO_MEMORY;
    return 1;
}
