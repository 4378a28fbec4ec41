#include "demfilter.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

namespace {

constexpr std::string_view GRENADE_PREFIX = "Grenade ";
constexpr std::string_view OGRE_GRENADE_PREFIX = "Ogre-Grenade";
constexpr std::string_view RECONNECT_PAYLOAD{"reconnect\n", 11};  // with its zero
constexpr std::string_view RECORDED_TIME_PHRASE = "The recorded time was ";
constexpr size_t TIME_BUFFER_SIZE = 128;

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

}  // namespace

int add_nop_block(demo* target) {
    if (target->blocks && target->blocks->messages && target->blocks->messages->type == MSG_NOP)
        return 0;
    auto* block = new (std::nothrow) demo_block{};
    auto* nop = new (std::nothrow) demo_message{};
    if (!block || !nop) {
        delete block;
        delete nop;
        return FILTER_NO_MEMORY;
    }
    nop->type = MSG_NOP;
    block->length = 1;
    block->messages = nop;
    block->next = target->blocks;
    if (target->blocks) target->blocks->prev = block;
    target->blocks = block;
    return 1;
}

int remove_grenade_counter(demo* target) {
    int removed = 0;
    // The predecessor is tracked by the walk rather than read from `prev`:
    // level demos cut from one block share lists whose first `prev` links
    // point into another level's nop block.
    demo_block* previous = nullptr;
    for (demo_block* block = target->blocks; block;) {
        demo_block* const following = block->next;
        bool removed_here = false;
        for (demo_message* message = block->messages; message;) {
            demo_message* const next = message->next;
            if (is_grenade_counter(*message)) {
                (message->prev ? message->prev->next : block->messages) = next;
                if (next) next->prev = message->prev;
                block->length -= 1 + message->size;
                demo_release(message->data);
                delete message;
                ++removed;
                removed_here = true;
            }
            message = next;
        }
        // Only a block that this walk emptied goes; one that came without
        // messages stays.
        if (removed_here && !block->messages) {
            (previous ? previous->next : target->blocks) = following;
            if (following) following->prev = previous;
            delete block;
        } else {
            previous = block;
        }
        block = following;
    }
    return removed;
}

int replace_reconnect(demo* target, const char* command) {
    for (demo_block* block = target->blocks; block; block = block->next) {
        for (demo_message* message = block->messages; message; message = message->next) {
            if (!is_reconnect(*message)) continue;
            const size_t length = std::strlen(command);
            uint8_t* payload = demo_allocate(length + 2);
            if (!payload) return FILTER_NO_MEMORY;
            std::memcpy(payload, command, length);
            payload[length] = 0;
            payload[length + 1] = MSG_CODE_2;
            const auto new_size = static_cast<uint32_t>(length + 2);
            block->length = block->length - message->size + new_size;
            demo_release(message->data);
            message->data = payload;
            message->size = new_size;
            return 1;
        }
    }
    return 1;
}

char* demo_time(const demo* source, bool* out_of_memory) {
    char collected[TIME_BUFFER_SIZE] = {};
    size_t used = 0;
    bool found = false;
    for (const demo_block* block = source->blocks; block; block = block->next) {
        for (const demo_message* message = block->messages; message; message = message->next) {
            if (message->type != MSG_PRINT ||
                message_text(*message).find(RECORDED_TIME_PHRASE) == std::string_view::npos)
                continue;
            found = true;
            for (const demo_message* part = message->next; part; part = part->next) {
                if (part->type != MSG_PRINT) break;
                const std::string_view text = message_text(*part);
                if (text == "\n") break;
                const size_t taken = std::min(text.size(), TIME_BUFFER_SIZE - 1 - used);
                std::memcpy(collected + used, text.data(), taken);
                used += taken;
            }
            break;  // the rest of this block is not searched again
        }
    }
    if (!found) return nullptr;
    auto* result = new (std::nothrow) char[used + 1];
    if (!result) {
        if (out_of_memory) *out_of_memory = true;
        return nullptr;
    }
    std::memcpy(result, collected, used + 1);
    return result;
}
