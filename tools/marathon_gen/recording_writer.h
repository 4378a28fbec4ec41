// The recording writer: blocks and messages, each under the rules of the
// protocol in force where it stands, handed to the stream in large chunks.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

#include "protocol.h"
#include "random_source.h"

namespace marathon_gen {

inline uint32_t float_bits(float value) { return std::bit_cast<uint32_t>(value); }

// What a recording holds beyond its levels of play.
struct recording_extras {
    bool scaled = false;      // entity updates with a scale under 666 too
    bool rerelease = false;   // codes 52 and 56, as games for the re-release send them
    size_t last_block = 0;    // when not 0, each level's last block (its reconnect) has this length
    bool empty_blocks = false;    // blocks of length 0 now and then, as one engine writes them
    bool client_records = false;  // records of what the client sent between blocks (bit 31 of the length word)
    bool engine_codes = false;    // sounds with wide fields and codes 37 and 40 to 44 under 15, scales under 666
    size_t zero_tail = 0;         // zero bytes after the last block, as a file system leaves a cut file
};

// Builds the file in memory and hands it to the stream in large chunks.
// Each message is written under the rules in force where it stands: the
// rules of protocol 15 until the first version or server-info message, then
// the protocol of the last one, which switch_protocol sets for the next.
class recording_writer {
public:
    recording_writer(FILE* out, int protocol, uint32_t flags_999, uint64_t seed, const recording_extras& extras);

    // The protocol (and its flags word) of the next version and server-info
    // messages, as a server switches it at a level start.
    void switch_protocol(int protocol, uint32_t flags_999) {
        protocol_ = protocol;
        flags_999_ = flags_999;
    }

    random_source& random() { return random_; }
    uint64_t bytes_so_far() const { return flushed_ + buffer_.size(); }
    bool failed() const { return failed_; }

    void cdtrack_line(int track);

    void begin_block() {
        block_start_ = buffer_.size();
        buffer_.resize(buffer_.size() + 16);
    }
    // Closes the block with its length and view angles; may flush.
    void end_block();
    // A block that holds what `messages` writes.
    template <class Messages>
    void block(Messages&& messages) {
        begin_block();
        messages();
        end_block();
    }
    // A block of length 0, its view angles as a frame's.
    void empty_block() {
        begin_block();
        end_block();
    }
    void connecting_blocks();
    void client_record();
    // Zeros after the last block, where a file system left the file's size
    // ahead of its data.
    void zero_tail(size_t count) { buffer_.resize(buffer_.size() + count, 0); }

    bool flush();

    // --- messages ----------------------------------------------------------

    void nop() { buffer_.push_back(CODE_NOP); }
    void version();
    void server_info_head(uint8_t players, uint8_t game_type);
    // A server-info with the level's lists; sixteen players and deathmatch
    // unless given.
    void server_info(std::string_view level, uint8_t players = 16, uint8_t game_type = 1);
    void extended_server_info(std::string_view level, uint32_t second_word, uint32_t first_word,
                              std::string_view folder, bool second_first = false);
    void extension_banner();

    void time(double seconds) {
        buffer_.push_back(CODE_TIME);
        le32(float_bits(static_cast<float>(seconds)));
    }
    void print(std::string_view characters) { text_message(CODE_PRINT, characters); }
    void command(std::string_view characters) { text_message(CODE_COMMAND, characters); }
    void screen_text(std::string_view characters) { text_message(CODE_SCREEN_TEXT, characters); }
    void fixed(uint8_t code, size_t payload) {
        buffer_.push_back(code);
        filler(payload);
    }
    void light_style(int style, std::string_view pattern);
    void signon(uint8_t stage) {
        buffer_.push_back(CODE_SIGNON);
        buffer_.push_back(stage);
    }

    void client_data();
    void entity_update();
    void sound();
    void temp_entity();
    void set_angle() {
        buffer_.push_back(CODE_SET_ANGLE);
        filler(3 * angle_size_);
    }
    void local_sound(int sound_number, bool large);
    void achievement(std::string_view name) { text_message(CODE_ACHIEVEMENT, name); }
    void reconnect();
    void pad_block(size_t length, size_t reserved);
    void protocol_666_extra();

    // --- fields, for messages whose values the game checks ------------------

    int protocol() const { return protocol_; }
    const recording_extras& extras() const { return extras_; }
    void put_byte(uint8_t value) { buffer_.push_back(value); }
    void put_short(int value) {
        buffer_.push_back(static_cast<uint8_t>(value));
        buffer_.push_back(static_cast<uint8_t>(value >> 8));
    }
    void put_long(uint32_t value) { le32(value); }
    void put_float(double value) { le32(float_bits(static_cast<float>(value))); }
    bool protocol_999() const { return protocol_ == 999; }
    void put_coord(double units);
    void put_angle(double degrees);
    void put_precise_angle(double degrees);
    uint32_t put_chained_bits(uint32_t bits);
    size_t coordinate_size() const { return coordinate_size_; }
    size_t angle_size() const { return angle_size_; }
    void put_text(std::string_view characters) { text(characters); }
    void put_filler(size_t count) { filler(count); }

private:
    void append(std::string_view characters) { buffer_.insert(buffer_.end(), characters.begin(), characters.end()); }

    // A zero-ended text; the caller keeps zero bytes out of it.
    void text(std::string_view characters) {
        append(characters);
        buffer_.push_back(0);
    }

    void text_message(uint8_t code, std::string_view characters) {
        buffer_.push_back(code);
        text(characters);
    }

    void server_info_lists(std::string_view level);
    void use_rules(uint32_t flags);
    uint32_t extended_flags();
    void extended_baseline();
    void extended_static();

    void le32(uint32_t value) {
        for (int i = 0; i < 4; ++i) buffer_.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }

    void store_le32(size_t offset, uint32_t value) {
        for (int i = 0; i < 4; ++i) buffer_[offset + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
    }

    // Payload bytes whose values nothing looks at.
    void filler(size_t count) {
        while (count > 0) {
            uint64_t word = random_.next();
            const size_t now = count < 8 ? count : 8;
            for (size_t i = 0; i < now; ++i, word >>= 8) buffer_.push_back(static_cast<uint8_t>(word));
            count -= now;
        }
    }

    FILE* out_;
    int protocol_;
    uint32_t flags_999_;
    random_source random_;
    std::vector<uint8_t> buffer_;
    size_t block_start_ = 0;
    uint64_t flushed_ = 0;
    recording_extras extras_;
    bool rules_666_ = false;  // under 666 and 999
    bool rules_999_ = false;
    uint32_t flags_in_force_ = 0;
    size_t coordinate_size_ = 2;
    size_t angle_size_ = 1;
    bool failed_ = false;
};

}  // namespace marathon_gen
