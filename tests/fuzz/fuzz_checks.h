// What the fuzz targets check on every input: the invariants of a loaded
// model, the equality of two models, and where an input is read from. A
// broken check prints what broke and aborts, which libFuzzer and the replay
// driver both report as a crash.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "../demo_bytes.h"

namespace fuzz_checks {

[[noreturn]] inline void fail(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
    std::abort();
}

#define FUZZ_REQUIRE(condition) \
    ((condition) ? static_cast<void>(0) : ::fuzz_checks::fail(#condition, __FILE__, __LINE__))

inline bool is_3504(int32_t protocol) { return protocol == 3503 || protocol == 3504; }

// The text messages under the protocol in force.
inline bool is_text_code(int32_t type, int32_t protocol) {
    if (is_3504(protocol) && (type == MSG_TEXT_52 || type == 36)) return type == 36;
    return type == MSG_PRINT || type == MSG_COMMAND || type == MSG_SCREEN_TEXT || type == MSG_TEXT_31 ||
           type == MSG_TEXT_34 || type == MSG_TEXT_37 || type == MSG_TEXT_52;
}

// Codes that no message read under the protocol in force has; before any
// protocol only download data comes beside 15's codes.
inline bool is_rejected_code(int32_t type, int32_t protocol) {
    if (is_3504(protocol)) return type == 0 || type == 21 || (type >= 38 && type <= 49) || (type >= 63 && type <= 127);
    if (protocol == 0 && type == MSG_DOWNLOAD_DATA) return false;
    return type == 35 || type == 36 || type == 38 || type == 39 ||
           (type >= 45 && type <= 127 && type != MSG_TEXT_52 && type != MSG_FLAGGED_56);
}

// Codes that no message read under the extended dialect has, whatever its
// extension words allow.
inline bool is_rejected_extended_code(int32_t type) {
    return type == 0 || type == 35 || type == 36 || type == 38 || type == 39 || (type >= 45 && type <= 50) ||
           type == 53 || type == 55 || (type >= 57 && type <= 59) || (type >= 63 && type <= 65) ||
           (type >= 67 && type <= 77) || (type >= 80 && type <= 82) || (type >= 87 && type <= 127);
}

// A text of `size` bytes whose only zero is its last byte.
inline bool ends_in_one_zero(const uint8_t* data, size_t size) {
    return size >= 1 && data[size - 1] == 0 && std::memchr(data, 0, size - 1) == nullptr;
}

// The invariants of a demo that demo_read returned.
inline void check_loaded(const demo& loaded) {
    const auto known = [](int32_t protocol) { return protocol == 15 || protocol == 666 || protocol == 999 || protocol == 3503 ||
                                                 protocol == 3504; };
    FUZZ_REQUIRE(loaded.protocol == 0 || known(loaded.protocol));
    // The protocol in force, as each server-info and version message sets
    // it; the first of them is the demo's.
    int32_t in_force = 0;
    bool extended = false;  // the last server-info opened with prefixes
    FUZZ_REQUIRE(loaded.cdtrack >= -999999 && loaded.cdtrack <= 999999);
    const demo_block* previous_block = nullptr;
    for (const demo_block* block = loaded.blocks; block; block = block->next) {
        FUZZ_REQUIRE(block->prev == previous_block);
        FUZZ_REQUIRE(block->length <= 65536);
        // A record of the client's: its bytes in one message, none when it has none.
        if (block->kind == DEMO_BLOCK_CLIENT) {
            FUZZ_REQUIRE((block->messages != nullptr) == (block->length != 0));
            if (block->messages) {
                FUZZ_REQUIRE(block->messages->type == MSG_CLIENT_RECORD && block->messages->size == block->length);
                FUZZ_REQUIRE(block->messages->next == nullptr && block->messages->prev == nullptr);
            }
            previous_block = block;
            continue;
        }
        FUZZ_REQUIRE(block->kind == DEMO_BLOCK_MESSAGES);
        FUZZ_REQUIRE((block->messages != nullptr) == (block->length != 0));
        uint64_t sum = 0;
        const demo_message* previous_message = nullptr;
        for (const demo_message* message = block->messages; message; message = message->next) {
            FUZZ_REQUIRE(message->prev == previous_message);
            FUZZ_REQUIRE(message->type >= 0 && message->type <= 255);
            if (extended) {
                FUZZ_REQUIRE(!is_rejected_extended_code(message->type));
            } else {
                FUZZ_REQUIRE(!is_rejected_code(message->type, in_force));
            }
            FUZZ_REQUIRE(message->size == 0 || message->data != nullptr);
            if (is_text_code(message->type, in_force)) {
                FUZZ_REQUIRE(message->size <= 2048);
                FUZZ_REQUIRE(ends_in_one_zero(message->data, message->size));
            }
            if (message->type == MSG_BYTE_TEXT_12 || message->type == MSG_BYTE_TEXT_13) {
                FUZZ_REQUIRE(message->size >= 2 && message->size <= 2049);
                FUZZ_REQUIRE(ends_in_one_zero(message->data + 1, message->size - 1));
            }
            if (message->type == MSG_SERVER_INFO && message->size >= 4 &&
                demo_server_info_head_of(message->data, message->size).extended) {
                // The dialect: prefixes, then 15, 666 or 999 and a head that
                // the payload holds, with only the words' known bits.
                const demo_server_info_head_fields head = demo_server_info_head_of(message->data, message->size);
                FUZZ_REQUIRE(head.size != 0 && message->data[message->size - 1] == 0);
                FUZZ_REQUIRE(head.protocol == 15 || head.protocol == 666 || head.protocol == 999);
                FUZZ_REQUIRE((head.extensions[0] & ~DEMO_EXTENSIONS_KNOWN) == 0);
                FUZZ_REQUIRE((head.extensions[1] & ~DEMO_EXTENSIONS_2_KNOWN) == 0);
                FUZZ_REQUIRE(in_force != 0 || head.protocol == loaded.protocol);
                in_force = head.protocol;
                extended = true;
            } else if (message->type == MSG_SERVER_INFO || message->type == MSG_VERSION) {
                FUZZ_REQUIRE(message->size >= 4);
                const auto number = static_cast<int32_t>(message->data[0] | message->data[1] << 8 | message->data[2] << 16 |
                                                         uint32_t{message->data[3]} << 24);
                FUZZ_REQUIRE(in_force != 0 || number == loaded.protocol);
                if (message->type == MSG_SERVER_INFO) extended = false;
                if (message->type == MSG_SERVER_INFO) {
                    // Its own number gives its head, and its two list ends
                    // follow: under 999 the head holds the flags word too,
                    // whose bit 31 no loaded demo carries.
                    FUZZ_REQUIRE(known(number));
                    FUZZ_REQUIRE(message->size >= (number == 999 ? 13u : 9u) && message->data[message->size - 1] == 0);
                    FUZZ_REQUIRE(number != 999 || (message->data[7] & 0x80) == 0);
                }
                if (known(number) && (!extended || number == 15 || number == 666 || number == 999)) in_force = number;
            }
            sum += 1 + uint64_t{message->size};
            previous_message = message;
        }
        FUZZ_REQUIRE(sum == block->length);
        previous_block = block;
    }
}

inline bool same_message(const demo_message& left, const demo_message& right) {
    return left.type == right.type && left.size == right.size &&
           (left.size == 0 || std::memcmp(left.data, right.data, left.size) == 0);
}

// Equal protocol, cd-track, blocks (length, angles) and messages.
inline bool same_model(const demo& left, const demo& right) {
    if (left.protocol != right.protocol || left.cdtrack != right.cdtrack) return false;
    const demo_block* a = left.blocks;
    const demo_block* b = right.blocks;
    for (; a && b; a = a->next, b = b->next) {
        if (a->length != b->length || a->kind != b->kind || std::memcmp(a->angles, b->angles, sizeof a->angles) != 0)
            return false;
        const demo_message* x = a->messages;
        const demo_message* y = b->messages;
        for (; x && y; x = x->next, y = y->next)
            if (!same_message(*x, *y)) return false;
        if (x || y) return false;
    }
    return !a && !b;
}

// A path of this process's own in the temporary folder, for the files the
// targets write; each target removes its files before the input's run ends,
// so nothing is left behind however libFuzzer ends the process.
inline std::string work_path(const char* name) {
    return (std::filesystem::temp_directory_path() /
            ("vorlan-fuzz-" + std::to_string(getpid()) + "-" + name))
        .string();
}

}  // namespace fuzz_checks
