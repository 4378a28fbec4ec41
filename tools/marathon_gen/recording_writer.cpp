// The recording writer's blocks, records and messages: what each writes, and
// how the protocol in force sizes its fields.
#include "recording_writer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

namespace marathon_gen {

namespace {
constexpr size_t FLUSH_THRESHOLD = 8 * MIB;
}

recording_writer::recording_writer(FILE* out, int protocol, uint32_t flags_999, uint64_t seed,
                                   const recording_extras& extras)
    : out_(out), protocol_(protocol), flags_999_(flags_999), random_(seed), extras_(extras) {
    buffer_.reserve(FLUSH_THRESHOLD + 2 * MAX_BLOCK_LENGTH);
}

void recording_writer::cdtrack_line(int track) {
    const std::string line = std::to_string(track) + "\n";
    append(line);
}

void recording_writer::end_block() {
    const size_t length = buffer_.size() - block_start_ - 16;
    const float pitch = static_cast<float>(random_.between(-30, 30));
    const float yaw = static_cast<float>(random_.between(0, 359)) + 0.5f;
    store_le32(block_start_, static_cast<uint32_t>(length));
    store_le32(block_start_ + 4, float_bits(pitch));
    store_le32(block_start_ + 8, float_bits(yaw));
    store_le32(block_start_ + 12, float_bits(0.0f));
    if (buffer_.size() >= FLUSH_THRESHOLD) flush();
}

// The blocks before the first level, as a client records while it connects.
void recording_writer::connecting_blocks() {
    begin_block();
    nop();
    end_block();
    begin_block();
    print("Connecting to the server...\n");
    end_block();
}

// A record of what the client sent: a move (the time, the view angles,
// three speeds, the buttons and an impulse) behind a length word with
// bit 31 set.
void recording_writer::client_record() {
    const size_t start = buffer_.size();
    buffer_.resize(start + 16);
    buffer_.push_back(3);  // a move
    le32(float_bits(static_cast<float>(random_.between(1, 1000)) / 8.0f));
    for (int i = 0; i < 3; ++i) buffer_.push_back(static_cast<uint8_t>(random_.between(0, 255)));
    for (int i = 0; i < 3; ++i) {
        const auto speed = static_cast<uint16_t>(random_.between(0, 400));
        buffer_.push_back(static_cast<uint8_t>(speed));
        buffer_.push_back(static_cast<uint8_t>(speed >> 8));
    }
    buffer_.push_back(static_cast<uint8_t>(random_.between(0, 3)));
    buffer_.push_back(0);
    store_le32(start, static_cast<uint32_t>(buffer_.size() - start - 16) | 0x80000000u);
    store_le32(start + 4, float_bits(static_cast<float>(random_.between(-30, 30))));
    store_le32(start + 8, float_bits(static_cast<float>(random_.between(0, 359))));
    store_le32(start + 12, float_bits(0.0f));
}

bool recording_writer::flush() {
    if (!buffer_.empty() && std::fwrite(buffer_.data(), 1, buffer_.size(), out_) != buffer_.size()) failed_ = true;
    flushed_ += buffer_.size();
    buffer_.clear();
    return !failed_;
}

// --- messages ----------------------------------------------------------------

void recording_writer::version() {
    buffer_.push_back(CODE_VERSION);
    le32(static_cast<uint32_t>(protocol_));
    use_rules(0);
}

// The head of a server-info: the protocol, under 999 the flags word, which
// holds for the messages after it, the player slots and the game type; its
// lists follow.
void recording_writer::server_info_head(uint8_t players, uint8_t game_type) {
    buffer_.push_back(CODE_SERVER_INFO);
    le32(static_cast<uint32_t>(protocol_));
    if (protocol_ == 999) le32(flags_999_);
    buffer_.push_back(players);
    buffer_.push_back(game_type);
    use_rules(flags_999_);
}

void recording_writer::server_info(std::string_view level, uint8_t players, uint8_t game_type) {
    server_info_head(players, game_type);
    server_info_lists(level);
}

// A server-info of the extended dialect: the prefix of the second extension
// word (and, when `first_word` is not 0, that of the first, before it or with
// `second_first` after it), the protocol, under 999 its flags word, with the
// second word's 0x20 the game folder, then the lists as server_info writes
// them.
void recording_writer::extended_server_info(std::string_view level, uint32_t second_word, uint32_t first_word,
                                            std::string_view folder, bool second_first) {
    buffer_.push_back(CODE_SERVER_INFO);
    if (second_first) {
        le32(EXTENSIONS_2_MAGIC);
        le32(second_word);
    }
    if (first_word != 0) {
        le32(EXTENSIONS_MAGIC);
        le32(first_word);
    }
    if (!second_first) {
        le32(EXTENSIONS_2_MAGIC);
        le32(second_word);
    }
    le32(static_cast<uint32_t>(protocol_));
    if (protocol_ == 999) le32(flags_999_);
    if (second_word & EXTENSION_GAME_FOLDER) text(folder);
    buffer_.push_back(16);
    buffer_.push_back(1);
    use_rules(flags_999_);
    server_info_lists(level);
}

// The level's title and map, then the models and the sounds it uses, each
// list ended by an empty text.
void recording_writer::server_info_lists(std::string_view level) {
    text("The level " + std::string(level));
    text("maps/" + std::string(level) + ".bsp");
    text("progs/player.mdl");
    text("progs/grenade.mdl");
    text("progs/ogre.mdl");
    buffer_.push_back(0);
    text("weapons/grenade.wav");
    text("weapons/r_exp3.wav");
    text("ogre/ogwake.wav");
    buffer_.push_back(0);
}

// The banner print and the two commands that servers of one engine family
// send before a level's server-info.
void recording_writer::extension_banner() {
    print("\nmarathon_gen server 1.0\n\n");
    command("cl_serverextension_download 2\n");
    command("");
}

void recording_writer::light_style(int style, std::string_view pattern) {
    buffer_.push_back(CODE_LIGHT_STYLE);
    buffer_.push_back(static_cast<uint8_t>(style));
    text(pattern);
}

// The player's state: a flag word saying which fields follow.
void recording_writer::client_data() {
    uint32_t flags = random_.bits(0xFF, 0.3) | random_.bits(0x0F00, 0.5) | random_.bits(0x7000, 0.4);
    uint32_t mask = CLIENT_DATA_BYTES_15;
    size_t flag_bytes = 2;
    if (rules_666_) {
        mask = CLIENT_DATA_BYTES_666;
        if (random_.chance(0.15)) {
            flags |= 0x8000 | random_.bits(0x7F0000, 0.3);
            ++flag_bytes;
            if (random_.chance(0.2)) {
                flags |= 0x800000 | random_.bits(0x03000000, 0.5);
                ++flag_bytes;
            }
        }
    }
    buffer_.push_back(CODE_CLIENT_DATA);
    for (size_t i = 0; i < flag_bytes; ++i) buffer_.push_back(static_cast<uint8_t>(flags >> (8 * i)));
    filler(14 - 2 + static_cast<size_t>(std::popcount(flags & mask)));
}

// One entity's change: the code carries the first seven flags.
void recording_writer::entity_update() {
    uint32_t flags = random_.bits(0x0E, 0.6) | random_.bits(0x50, 0.35) | random_.bits(0x20, 0.2);
    if (random_.chance(0.3)) flags |= 0x01 | random_.bits(0x7F00, 0.15);
    if (flags == 0) flags = 0x02;
    const uint32_t mask = rules_666_ ? ENTITY_BYTES_666 : ENTITY_BYTES_15;
    size_t flag_bytes = (flags & 0x01) ? 1 : 0;
    if (rules_666_ && (flags & 0x01) && random_.chance(0.1)) {
        flags |= 0x8000 | random_.bits(0x7F0000, 0.25);
        // A scale under 666 only when asked for; the random bits stay drawn
        // alike, so that the rest of the recording stays the same.
        if (!rules_999_ && !extras_.scaled) flags &= ~ENTITY_SCALE;
        ++flag_bytes;
        if (random_.chance(0.2)) {
            flags |= 0x800000 | random_.bits(0x7F000000, 0.2);
            ++flag_bytes;
        }
    }
    buffer_.push_back(static_cast<uint8_t>(CODE_ENTITY | (flags & 0x7F)));
    for (size_t i = 1; i <= flag_bytes; ++i) buffer_.push_back(static_cast<uint8_t>(flags >> (8 * i)));
    const size_t entity_number = 1;
    filler(entity_number + static_cast<size_t>(std::popcount(flags & mask)) +
           coordinate_size_ * static_cast<size_t>(std::popcount(flags & ENTITY_COORDINATES)) +
           angle_size_ * static_cast<size_t>(std::popcount(flags & ENTITY_ANGLES)));
}

void recording_writer::sound() {
    uint32_t flags = random_.bits(0x03, 0.3);
    if (rules_666_) flags |= random_.bits(0x18, 0.2);
    buffer_.push_back(CODE_SOUND);
    buffer_.push_back(static_cast<uint8_t>(flags));
    filler(4 - 1 + 3 * coordinate_size_ + static_cast<size_t>(std::popcount(flags & 0x1B)));
}

// An effect: a point, two points (a beam) or a point and two bytes (a
// coloured explosion), by subtype.
void recording_writer::temp_entity() {
    static constexpr uint8_t points_by_subtype[] = {1, 1, 1, 1, 1, 2, 2, 1, 1, 2, 1, 1, 1, 2};
    const int subtype = random_.between(0, 13);
    buffer_.push_back(CODE_TEMP_ENTITY);
    buffer_.push_back(static_cast<uint8_t>(subtype));
    const size_t points = points_by_subtype[subtype];
    filler(3 * coordinate_size_ * points + (points == 2 ? 2 : 0) + (subtype == 12 ? 2 : 0));
}

// What games written for the re-release send, under every protocol: a sound
// played to one player (its number in two bytes with flag 0x10, which a
// server uses for numbers past 255 and the game reads for any) and an
// achievement's name.
void recording_writer::local_sound(int sound_number, bool large) {
    buffer_.push_back(CODE_LOCAL_SOUND);
    buffer_.push_back(large ? 0x10 : 0x00);
    buffer_.push_back(static_cast<uint8_t>(sound_number));
    if (large) buffer_.push_back(static_cast<uint8_t>(sound_number >> 8));
}

// The reconnect that ends a level, in a block that the prints before it take
// to the length asked for.
void recording_writer::reconnect() {
    constexpr size_t reconnect_bytes = 1 + 10 + 1;
    if (extras_.last_block != 0) pad_block(extras_.last_block, reconnect_bytes);
    command("reconnect\n");
}

// Prints that take the open block to `length` bytes once `reserved` more are
// written; nothing when it is that long already.
void recording_writer::pad_block(size_t length, size_t reserved) {
    // A text of 2047 characters or more the reader cuts: 2046 at most.
    constexpr size_t longest_print = 1 + 2046 + 1;
    constexpr size_t shortest_print = 3;
    size_t missing = length - std::min(length, buffer_.size() - block_start_ - 16 + reserved);
    while (missing >= shortest_print) {
        size_t now = std::min(missing, longest_print);
        if (missing - now != 0 && missing - now < shortest_print) now -= shortest_print;
        print(std::string(now - 3, '=') + "\n");
        missing -= now;
    }
}

// One of the messages that exist only under protocols 666 and 999; nothing
// under protocol 15.
void recording_writer::protocol_666_extra() {
    if (!rules_666_) return;
    switch (random_.between(0, 5)) {
    case 0: text_message(CODE_TEXT_37, "fog 0.05 0.3 0.3 0.3"); break;
    case 1: buffer_.push_back(CODE_EMPTY_40); break;
    case 2: fixed(CODE_FIXED_41, 6); break;
    case 3: extended_baseline(); break;
    case 4: extended_static(); break;
    default: fixed(CODE_FIXED_44, 4 + 3 * coordinate_size_); break;
    }
}

// --- fields ------------------------------------------------------------------

// A map position: in eighths of a unit as a 16-bit word, or under 999 as its
// flags say: a float, sixteenths of a unit in 32 bits, or whole units in 16
// bits and 256ths in a byte.
void recording_writer::put_coord(double units) {
    if (flags_in_force_ & FLAGS_999_FLOAT_COORDINATES) {
        put_float(units);
    } else if (flags_in_force_ & FLAGS_999_INT32_COORDINATES) {
        le32(static_cast<uint32_t>(static_cast<int32_t>(units * 16.0)));
    } else if (flags_in_force_ & FLAGS_999_24BIT_COORDINATES) {
        const double whole = std::floor(units);
        put_short(static_cast<int>(whole));
        buffer_.push_back(static_cast<uint8_t>(static_cast<int>((units - whole) * 256.0)));
    } else {
        put_short(static_cast<int>(units * 8.0));
    }
}

// An angle: in 256ths of a turn, or under 999 as its flags say: a float of
// degrees or 65536ths of a turn.
void recording_writer::put_angle(double degrees) {
    if (flags_in_force_ & FLAGS_999_FLOAT_ANGLES)
        put_float(degrees);
    else if (flags_in_force_ & FLAGS_999_SHORT_ANGLES)
        put_short(static_cast<int>(degrees * 65536.0 / 360.0) & 0xFFFF);
    else
        buffer_.push_back(static_cast<uint8_t>(static_cast<int>(degrees * 256.0 / 360.0) & 0xFF));
}

// A precise angle of the extended dialect: a float where angles are floats,
// else 65536ths of a turn.
void recording_writer::put_precise_angle(double degrees) {
    if (flags_in_force_ & FLAGS_999_FLOAT_ANGLES)
        put_float(degrees);
    else
        put_short(static_cast<int>(degrees * 65536.0 / 360.0) & 0xFFFF);
}

// An update's bits in one to four bytes, the top bit of each saying that
// another follows: the bits given, with those top bits set.
uint32_t recording_writer::put_chained_bits(uint32_t bits) {
    if (bits >> 24) bits |= 0x808080;
    else if (bits >> 16) bits |= 0x8080;
    else if (bits >> 8) bits |= 0x80;
    buffer_.push_back(static_cast<uint8_t>(bits));
    for (unsigned at = 1; at < 4 && ((bits >> (8 * at - 1)) & 1u); ++at)
        buffer_.push_back(static_cast<uint8_t>(bits >> (8 * at)));
    return bits;
}

// The rules of the recording's protocol from here on, under 999 with the
// flags word `flags`.
void recording_writer::use_rules(uint32_t flags) {
    rules_666_ = protocol_ == 666 || protocol_ == 999;
    rules_999_ = protocol_ == 999;
    flags_in_force_ = rules_999_ ? flags : 0;
    coordinate_size_ = (flags_in_force_ & (FLAGS_999_FLOAT_COORDINATES | FLAGS_999_INT32_COORDINATES)) ? 4
                       : (flags_in_force_ & FLAGS_999_24BIT_COORDINATES)                                ? 3
                                                                                                        : 2;
    angle_size_ = (flags_in_force_ & FLAGS_999_FLOAT_ANGLES) ? 4 : (flags_in_force_ & FLAGS_999_SHORT_ANGLES) ? 2 : 1;
}

// The flags of an extended baseline or static: a two-byte model and frame
// and a translucency, and under 999 a scale, a byte each.
uint32_t recording_writer::extended_flags() { return random_.bits(rules_999_ ? 0x0F : 0x07, 0.5); }

// An extended baseline (code 42): the entity number, then its flags; a
// model, a frame, a colour map, a skin, the origin and the angles.
void recording_writer::extended_baseline() {
    const uint32_t flags = extended_flags();
    const int entity = random_.between(1, 599);
    buffer_.push_back(CODE_FLAGGED_42);
    buffer_.push_back(static_cast<uint8_t>(entity));
    buffer_.push_back(static_cast<uint8_t>(entity >> 8));
    buffer_.push_back(static_cast<uint8_t>(flags));
    filler(4 + 3 * coordinate_size_ + 3 * angle_size_ + static_cast<size_t>(std::popcount(flags)));
}

// An extended static entity (code 43): as a baseline, without the entity
// number.
void recording_writer::extended_static() {
    const uint32_t flags = extended_flags();
    buffer_.push_back(CODE_FLAGGED_43);
    buffer_.push_back(static_cast<uint8_t>(flags));
    filler(4 + 3 * coordinate_size_ + 3 * angle_size_ + static_cast<size_t>(std::popcount(flags)));
}

}  // namespace marathon_gen
