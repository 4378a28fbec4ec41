// The levels of the other engine family: protocols 3504 and 3503 and its 15,
// with every code and every entity-frame bit, and a game's client program.
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "marathon_gen.h"

namespace marathon_gen {

namespace {

// Levels as the servers of the engine family of protocols 3504 and 3503 send
// them, and its protocol 15 whose entity updates carry extend bytes: a
// banner, two commands and an empty command before each server-info, no
// "reconnect\n" at a level change, every code of the protocol and every bit
// of the entity frame. With a client program, its download blocks open the
// recording, its commands stand before each server-info, and frames carry
// its entities (code 58) and a temporary entity of the game's own type, each
// the last message of its block but for an entity frame the server sends
// after it.
class family_level_builder {
public:
    family_level_builder(recording_writer& writer, bool client_program)
        : writer_(writer), random_(writer.random()), client_program_(client_program) {}

    void leading_blocks() {
        if (!client_program_) return;
        writer_.block([&] {
            writer_.command("\ncl_downloadbegin " + std::to_string(PROGRAM_SIZE) + " csprogs.dat\n");
        });
        writer_.block([&] {
            writer_.put_byte(CODE_DOWNLOAD_DATA);
            writer_.put_long(0);
            writer_.put_short(PROGRAM_SIZE);
            writer_.put_filler(PROGRAM_SIZE);
        });
        writer_.block([&] {
            writer_.command("\ncl_downloadfinished " + std::to_string(PROGRAM_SIZE) + " " + std::string(PROGRAM_CRC) + "\n");
        });
    }

    void level(const std::string& name, bool last) {
        own_ = writer_.protocol() != 15;
        c_ = own_ ? 4 : 2;
        a_ = own_ ? 2 : 1;
        frame_head_ = writer_.protocol() == 3504 ? 8 : 4;
        writer_.block([&] {
            writer_.print("\nServer: marathon_gen 1.0\n");
            if (client_program_) {
                writer_.command("csqc_progname csprogs.dat\n");
                writer_.command("csqc_progsize " + std::to_string(PROGRAM_SIZE) + "\n");
                writer_.command("csqc_progcrc " + std::string(PROGRAM_CRC) + "\n");
                writer_.command("\n");
            }
            writer_.command("cl_serverextension_download 2\n");
            writer_.command("");
            writer_.server_info(name);
            writer_.put_byte(CODE_CD_TRACK);
            writer_.put_short(0x0202);
            writer_.put_byte(CODE_SET_VIEW);
            writer_.put_short(1);
            writer_.signon(1);
        });
        writer_.block([&] { writer_.nop(); });
        writer_.block([&] {
            for (int i = 0; i < 3; ++i) writer_.fixed(CODE_STATIC_ENTITY, 4 + 3 * c_ + 3 * a_);
            writer_.fixed(CODE_STATIC_SOUND, 3 + 3 * c_);
            writer_.fixed(CODE_BASELINE, 6 + 3 * c_ + 3 * a_);
            if (own_) {
                writer_.fixed(CODE_STATIC_ENTITY_LARGE, 6 + 3 * c_ + 3 * a_);
                writer_.fixed(CODE_STATIC_SOUND_LARGE, 4 + 3 * c_);
                writer_.fixed(CODE_BASELINE_LARGE, 8 + 3 * c_ + 3 * a_);
            }
            writer_.signon(2);
        });
        writer_.block([&] {
            writer_.print("player entered the game\n");
            writer_.time(time_);
            writer_.put_byte(CODE_PLAYER_NAME);
            writer_.put_byte(0);
            writer_.put_text("player");
            writer_.fixed(CODE_PLAYER_FRAGS, 3);
            writer_.fixed(CODE_PLAYER_COLORS, 2);
            for (int style = 0; style < 3; ++style) writer_.light_style(style, "mmnmmommommnonmmonqnmmo");
            for (uint8_t stat : {STAT_TOTAL_SECRETS, STAT_TOTAL_MONSTERS, STAT_SECRETS, STAT_MONSTERS}) stat_message(stat);
            for (int i = 0; i < 2; ++i) writer_.fixed(CODE_SET_ANGLE, 3 * a_);
            client_data(0);
            writer_.signon(3);
        });
        // Every bit of the entity frame at once, then in varied frames.
        frame(0, 0xFFFFFFFF);
        const recording_extras& extras = writer_.extras();
        for (int i = 1; i < FRAMES_PER_LEVEL; ++i) {
            frame(i, 0);
            if (i == FRAMES_PER_LEVEL / 3) rare_messages();
            if (i == FRAMES_PER_LEVEL / 2) writer_.block([&] { writer_.screen_text(grenade_counter(random_)); });
            if (extras.empty_blocks && i % 10 == 5) writer_.empty_block();
            if (extras.client_records && i % 4 == 1) writer_.client_record();
        }
        if (last) {
            writer_.block([&] { recorded_time_prints(writer_, random_); });
            writer_.block([&] { writer_.put_byte(CODE_DISCONNECT); });
        }
        if (extras.empty_blocks) writer_.empty_block();
        if (last && extras.zero_tail != 0) writer_.zero_tail(extras.zero_tail);
    }

private:
    static constexpr int PROGRAM_SIZE = 2152;
    static constexpr std::string_view PROGRAM_CRC = "36117";
    static constexpr int FRAMES_PER_LEVEL = 30;
    static constexpr uint8_t CODE_SHOW_PICTURE = 35;
    static constexpr uint8_t CODE_HIDE_PICTURE = 36;
    static constexpr uint8_t CODE_SKY_BOX = 37;
    static constexpr uint8_t CODE_DOWNLOAD_DATA = 50;
    static constexpr uint8_t CODE_EFFECT = 52;
    static constexpr uint8_t CODE_EFFECT_LARGE = 53;
    static constexpr uint8_t CODE_BASELINE_LARGE = 55;
    static constexpr uint8_t CODE_STATIC_ENTITY_LARGE = 56;
    static constexpr uint8_t CODE_ENTITY_FRAME = 57;
    static constexpr uint8_t CODE_CLIENT_ENTITIES = 58;
    static constexpr uint8_t CODE_STATIC_SOUND_LARGE = 59;
    static constexpr uint8_t GAME_OWN_TEMPORARY_ENTITY = 200;

    void stat_message(uint8_t stat) {
        writer_.put_byte(CODE_STAT);
        writer_.put_byte(stat);
        writer_.put_long(static_cast<uint32_t>(random_.between(0, 40)));
    }

    // A frame as the server writes it: the time, now and then damage and
    // angles, the player's state, the events, the client program's
    // entities, the stats, the entity frame.
    void frame(int index, uint32_t every_bit) {
        time_ += FRAME_SECONDS;
        writer_.block([&] {
            writer_.time(time_);
            if (index % 5 == 1) {
                writer_.fixed(CODE_DAMAGE, 2 + 3 * c_);
                writer_.fixed(CODE_SET_ANGLE, 3 * a_);
            }
            client_data(own_ ? random_.bits(0x700FE, 0.3) : random_.bits(0x70FF, 0.3));
            sound();
            if (index % 3 == 0) writer_.fixed(CODE_PARTICLE, 5 + 3 * c_);
            temporary_entity();
            if (own_) {
                writer_.fixed(index % 2 ? CODE_EFFECT : CODE_EFFECT_LARGE, (index % 2 ? 4 : 6) + 3 * c_);
                if (index % 4 == 0) writer_.fixed(CODE_TRAIL, 4 + 6 * c_);
                if (index % 4 == 1) writer_.fixed(CODE_POINT_PARTICLES, 4 + 6 * c_);
                if (index % 4 == 2) writer_.fixed(CODE_POINT_PARTICLE, 2 + 3 * c_);
            }
            const bool program_entities = own_ && client_program_ && index % 4 == 3;
            const bool own_temporary_entity = own_ && client_program_ && index % 7 == 5;
            if (program_entities) {
                // Their updates only the client program reads.
                writer_.put_byte(CODE_CLIENT_ENTITIES);
                for (int i = random_.between(1, 3); i > 0; --i) {
                    writer_.put_short(random_.between(1, 0x7FFF));
                    writer_.put_filler(static_cast<size_t>(random_.between(2, 12)));
                }
                if (random_.chance(0.3)) writer_.put_short(0x8000 | random_.between(1, 0x7FFF));
                writer_.put_short(0);
            } else if (own_temporary_entity) {
                writer_.put_byte(CODE_TEMP_ENTITY);
                writer_.put_byte(GAME_OWN_TEMPORARY_ENTITY);
                writer_.put_filler(static_cast<size_t>(random_.between(1, 16)));
            } else {
                stat_message(static_cast<uint8_t>(random_.between(0, 31)));
                if (own_) writer_.fixed(CODE_STAT_BYTE, 2);
            }
            if (own_)
                entity_frame(every_bit);
            else
                for (int i = random_.between(1, 4); i > 0; --i) extended_entity_update(every_bit);
        });
    }

    // Codes a game sends now and then.
    void rare_messages() {
        writer_.block([&] {
            writer_.version();  // a game's own, repeating the protocol in force
            writer_.fixed(CODE_PAUSE, 1);
            writer_.put_byte(CODE_STOP_SOUND);
            writer_.put_short(8 * 12 + 1);
            writer_.screen_text("You found a secret area!");
            writer_.put_byte(CODE_KILLED_MONSTER);
            writer_.put_byte(CODE_FOUND_SECRET);
            if (own_) {
                writer_.put_byte(CODE_SHOW_PICTURE);
                writer_.put_text("crosshair");
                writer_.put_text("gfx/cross");
                writer_.put_short(160);
                writer_.put_short(100);
                writer_.put_byte(CODE_HIDE_PICTURE);
                writer_.put_text("crosshair");
                writer_.put_byte(CODE_SKY_BOX);
                writer_.put_text("sky1");
                writer_.put_byte(CODE_LATE_PRECACHE);
                writer_.put_short(32768 + 9);
                writer_.put_text("misc/late.wav");
            }
        });
        writer_.block([&] {
            writer_.put_byte(CODE_INTERMISSION);
            writer_.put_byte(CODE_FINALE);
            writer_.put_text("The end is near");
            writer_.put_byte(CODE_SELL_SCREEN);
            writer_.put_byte(CODE_CUTSCENE);
            writer_.put_text("");
        });
    }

    // Client data: under 3503 and 3504 the fields of its bits in their
    // order (punch angles 2 bytes, punch vectors and velocities 4, items 4,
    // zoom 2), bits 15 and 23 bringing flag bytes; under 15 its own layout.
    void client_data(uint32_t bits) {
        writer_.put_byte(CODE_CLIENT_DATA);
        if (!own_) {
            writer_.put_short(static_cast<int>(bits));
            writer_.put_filler(12 + static_cast<size_t>(std::popcount(bits & 0x70FFu)));
            return;
        }
        if (bits >> 16) bits |= 0x8000;
        writer_.put_short(static_cast<int>(bits & 0xFFFF));
        if (bits & 0x8000) writer_.put_byte(static_cast<uint8_t>(bits >> 16));
        static constexpr uint8_t BIT_SIZES[20] = {1, 1, 2, 2, 2, 4, 4, 4, 0, 4, 0, 0, 0, 0, 0, 0, 4, 4, 4, 2};
        size_t size = 0;
        for (unsigned bit = 0; bit < 20; ++bit)
            if (bits & (1u << bit)) size += BIT_SIZES[bit];
        writer_.put_filler(size);
    }

    // A sound: under 3503 and 3504 volume, attenuation, speed, a wide
    // entity and channel or a wide sound number as its mask says.
    void sound() {
        writer_.put_byte(CODE_SOUND);
        if (!own_) {
            const auto mask = static_cast<uint8_t>(random_.bits(0x03, 0.5));
            writer_.put_byte(mask);
            writer_.put_filler(3 + 3 * c_ + static_cast<size_t>(std::popcount(mask)));
            return;
        }
        const auto mask = static_cast<uint8_t>(random_.bits(0x3B, 0.4));
        writer_.put_byte(mask);
        writer_.put_filler((mask & 0x01 ? 1 : 0) + (mask & 0x02 ? 1 : 0) + (mask & 0x20 ? 2 : 0) + (mask & 0x08 ? 3 : 2) +
                           (mask & 0x10 ? 2 : 1) + 3 * c_);
    }

    // A temporary entity of a type the game's player knows; under 15 of the
    // original fourteen.
    void temporary_entity() {
        static const std::vector<int> TYPES = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 16, 17, 50, 51,
                                               52, 53, 54, 55, 56, 57, 58, 59, 70, 72, 73, 74, 75, 76, 77, 78, 79};
        const int type = own_ ? random_.pick(TYPES) : random_.between(0, 13);
        writer_.put_byte(CODE_TEMP_ENTITY);
        writer_.put_byte(static_cast<uint8_t>(type));
        // Coordinates and other bytes after the type (a model name first).
        size_t coordinates = 3;
        size_t bytes = 0;
        switch (type) {
        case 5: case 6: case 9: case 13: coordinates = 6; bytes = 2; break;
        case 12: bytes = 2; break;
        case 16: coordinates = 6; break;
        case 17: writer_.put_text("progs/bolt.mdl"); coordinates = 6; bytes = 2; break;
        case 50: case 51: bytes = 4; break;
        case 52: coordinates = 7; bytes = 2; break;
        case 53: bytes = 3; break;
        case 54: coordinates = 10; bytes = 4; break;
        case 55: case 56: coordinates = 9; bytes = 3; break;
        case 73: bytes = 5; break;
        case 74: case 77: case 79: coordinates = 6; bytes = 1; break;
        case 76: coordinates = 9; break;
        default: break;
        }
        writer_.put_filler(c_ * coordinates + bytes);
    }

    // An entity frame: the frame number, under 3504 the movement sequence,
    // then updates and removals, each update's fields as its bits say.
    void entity_frame(uint32_t every_bit) {
        writer_.put_byte(CODE_ENTITY_FRAME);
        writer_.put_filler(frame_head_);
        for (int i = every_bit ? 1 : random_.between(0, 6); i > 0; --i) {
            const int entity = random_.between(1, 600);
            if (!every_bit && random_.chance(0.1)) {
                writer_.put_short(0x8000 | entity);
                continue;
            }
            writer_.put_short(entity);
            uint32_t bits = every_bit ? every_bit : random_.bits(0x07FF7F7F, 0.25) | random_.bits(0xF8000000, 0.05);
            bits = writer_.put_chained_bits(bits);
            const auto has = [bits](unsigned bit) { return (bits >> bit) & 1u; };
            size_t before_animation = (has(8) ? 1 : 0) + (has(1) ? (has(11) ? 12 : 6) : 0) + (has(2) ? (has(12) ? 6 : 3) : 0) +
                                      (has(3) ? (has(13) ? 2 : 1) : 0) + (has(4) ? (has(21) ? 2 : 1) : 0) + (has(5) ? 1 : 0) +
                                      (has(6) ? (has(20) ? 4 : has(19) ? 2 : 1) : 0) + (has(9) ? 1 : 0) + (has(10) ? 1 : 0) +
                                      (has(14) ? 1 : 0) + (has(16) ? 3 : 0) + (has(17) ? 10 : 0) + (has(18) ? 2 : 0) +
                                      (has(22) ? 3 : 0) + (has(24) ? 3 : 0);
            writer_.put_filler(before_animation);
            if (has(25)) {
                const auto type = static_cast<uint8_t>(every_bit ? 4 : random_.between(0, 4));
                writer_.put_byte(type);
                if (type < 4) {
                    const size_t frames = type + 1u;
                    writer_.put_filler(4 * frames + (frames > 1 ? frames : 0));
                } else {
                    const auto bones = static_cast<uint8_t>(random_.between(1, 3));
                    writer_.put_short(random_.between(1, 300));
                    writer_.put_byte(bones);
                    writer_.put_filler(14u * bones);
                }
            }
            if (has(26)) writer_.put_filler(2);
        }
        writer_.put_short(0x8000);
    }

    // An entity update of this family's 15: bit 15 brings a flag byte for
    // bits 16 to 23 (17 to 22 a byte each), bit 23 one for 24 to 31 (26 and
    // 27 a byte each).
    void extended_entity_update(uint32_t every_bit) {
        uint32_t bits = every_bit ? 0xFFFFFF7F : 0x01 | random_.bits(0x7E, 0.3) | random_.bits(0x7F00, 0.3);
        if (!every_bit && random_.chance(0.6)) bits |= 0x8000 | random_.bits(0x7E0000, 0.4);
        if (!every_bit && (bits & 0x8000) && random_.chance(0.3)) bits |= 0x800000 | random_.bits(0xFF000000, 0.3);
        writer_.put_byte(static_cast<uint8_t>(0x80 | (bits & 0x7F)));
        writer_.put_byte(static_cast<uint8_t>(bits >> 8));
        if (bits & 0x8000) writer_.put_byte(static_cast<uint8_t>(bits >> 16));
        if (bits & 0x800000) writer_.put_byte(static_cast<uint8_t>(bits >> 24));
        writer_.put_filler(1 + static_cast<size_t>(std::popcount(bits & 0x0C7E7C40u)) +
                           2 * static_cast<size_t>(std::popcount(bits & 0x0Eu)) +
                           static_cast<size_t>(std::popcount(bits & 0x310u)));
    }

    recording_writer& writer_;
    random_source& random_;
    bool client_program_;
    bool own_ = true;
    size_t c_ = 4;
    size_t a_ = 2;
    size_t frame_head_ = 8;
    double time_ = 1.0;
};

}  // namespace

// The levels of the other engine family, which sends no "reconnect\n" at a
// level change.
void write_family_3504(recording_writer& writer, const protocol_cycle& protocols, int levels, bool client_program) {
    family_level_builder builder(writer, client_program);
    builder.leading_blocks();
    for (int level = 0; level < levels; ++level) {
        switch_for_level(writer, protocols, level);
        builder.level(level_name(level), level + 1 == levels);
    }
}

}  // namespace marathon_gen
