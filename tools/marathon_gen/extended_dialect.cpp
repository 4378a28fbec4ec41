// The levels of the extended dialect of 15, 666 and 999 (a server's protocol
// extensions on), plain levels between them, as a server serves them.
#include <cstdint>
#include <string>

#include "marathon_gen.h"
#include "served_levels.h"

namespace marathon_gen {

namespace {

// Levels as a server with its protocol extensions on sends them: a server-info
// with the prefix of the second extension word (and, with --events, of the
// first), its sign-on with extended baselines (code 66) and statics (code
// 21), frames of entity updates (code 86) whose deltas use every bit, stats
// as codes 3, 51, 78 and 79, and every other code the announced bits allow.
// A word without 0x08 gets the base protocol's baselines, statics, client
// data and entity updates instead. The first level of a recording started
// before connecting opens with the "cmd pext\n" block; one started mid-level
// opens with the server-info the recorder rebuilds, without it.
class extended_level_builder {
public:
    extended_level_builder(recording_writer& writer, bool events)
        : writer_(writer), random_(writer.random()), events_(events) {}

    void level(const std::string& name, uint32_t second_word, bool first, bool mid_level, bool last) {
        word_ = second_word | (events_ ? EXTENSION_VOICE : 0);
        deltas_ = word_ & EXTENSION_DELTAS;
        prediction_ = word_ & EXTENSION_GAME_FOLDER;
        const uint32_t first_word = events_ ? EXTENSION_EVENTS : 0;
        if (mid_level) {
            rebuilt_start(name, first_word);
        } else {
            if (first) writer_.block([&] { writer_.command("cmd pext\n"); });
            served_start(name, first_word);
        }
        // The first frame forgets every entity and sends each it shows.
        frame(true);
        for (int i = 1; i < FRAMES_PER_LEVEL; ++i) {
            frame(false);
            if (i == FRAMES_PER_LEVEL / 3) rare_messages();
            if (i == FRAMES_PER_LEVEL / 2) writer_.block([&] { writer_.screen_text(grenade_counter(random_)); });
        }
        writer_.block([&] {
            time();
            writer_.put_byte(CODE_INTERMISSION);
            recorded_time_prints(writer_, random_);
            writer_.put_byte(CODE_FINALE);
            writer_.put_text("");
            writer_.put_byte(CODE_CUTSCENE);
            writer_.put_text("");
            writer_.nop();
        });
        frame(false);
        // The reconnect comes as a message of its own; a stopped recording
        // ends with a disconnect.
        writer_.block([&] { writer_.command("reconnect\n"); });
        if (last) writer_.block([&] { writer_.put_byte(CODE_DISCONNECT); });
    }

private:
    static constexpr int FRAMES_PER_LEVEL = 40;
    static constexpr int ENTITIES = 24;
    static constexpr uint8_t CODE_BASELINE_EXTENDED = 66;
    static constexpr uint8_t CODE_STATIC_EXTENDED = 21;
    static constexpr uint8_t CODE_STAT_TEXT = 78;
    static constexpr uint8_t CODE_STAT_FLOAT = 79;
    static constexpr uint8_t CODE_CLIENT_EVENT = 83;
    static constexpr uint8_t CODE_VOICE = 84;
    static constexpr uint8_t CODE_RELATIVE_ANGLES = 85;
    static constexpr uint8_t CODE_ENTITY_UPDATES = 86;
    static constexpr uint32_t ALL_DELTA_BITS = 0x7FFFFFFF;

    void coords(int count) {
        for (int i = 0; i < count; ++i) writer_.put_coord(random_.between(-2000, 2000) + 0.5);
    }
    void angles(int count) {
        for (int i = 0; i < count; ++i) writer_.put_angle(random_.between(0, 359));
    }

    // Code 7: the time, and with 0x20 a short.
    void time() {
        time_ += FRAME_SECONDS;
        writer_.put_byte(CODE_TIME);
        writer_.put_float(time_);
        if (prediction_) writer_.put_short(random_.between(0, 999));
    }

    // An entity number as codes 66, 23 and a delta's attachment carry it:
    // 16 bits, or in the 3-byte form bit 15 and the high bits, then a byte.
    void entity_number(uint32_t entity, bool three_bytes) {
        if (three_bytes && deltas_) {
            writer_.put_short(static_cast<int>(0x8000 | (entity >> 8)));
            writer_.put_byte(static_cast<uint8_t>(entity));
        } else {
            writer_.put_short(static_cast<int>(entity & 0x7FFF));
        }
    }

    // A delta with `bits`, its fields in order; the bits bytes that the
    // higher bits need are added.
    void delta(uint32_t bits) {
        bits = writer_.put_chained_bits(bits);
        const auto has = [bits](unsigned b) { return ((bits >> b) & 1u) != 0; };
        const bool wide = has(9);
        const auto small_or_wide = [&](int value) {
            if (wide) writer_.put_short(value);
            else writer_.put_byte(static_cast<uint8_t>(value));
        };
        const bool precise = has(6) && !prediction_;
        const auto angle = [&] {
            if (precise) writer_.put_precise_angle(random_.between(0, 359));
            else angles(1);
        };
        if (has(0)) small_or_wide(random_.between(0, wide ? 300 : 20));
        if (has(1)) coords(2);
        if (has(2)) coords(1);
        if (has(3)) {
            angle();
            angle();
        }
        if (has(4)) angle();
        if (has(5) && has(29)) writer_.put_long(0x10);
        else if (has(29)) writer_.put_short(0x10);
        else if (has(5)) writer_.put_byte(0x08);
        if (has(6)) prediction_fields(bits);
        if (has(10)) small_or_wide(wide ? 260 : 2);
        if (has(11)) small_or_wide(0);
        if (has(12)) writer_.put_byte(1);
        if (has(13)) writer_.put_short(0x1010);
        if (has(14)) writer_.put_byte(0x80);
        if (has(16)) writer_.put_byte(127);
        if (has(17)) writer_.put_byte(16);
        if (has(18)) {
            // Two bones and an offset.
            writer_.put_byte(0xC0);
            writer_.put_byte(2);
            for (int i = 0; i < 14; ++i) writer_.put_short(i);
            writer_.put_byte(1);
            writer_.put_short(0);
        }
        if (has(19)) {
            writer_.put_byte(0x07);
            writer_.put_byte(1);
        }
        if (has(20)) {
            entity_number(0x12345, true);
            writer_.put_byte(1);
        }
        if (has(21)) writer_.put_filler(10);
        if (has(22)) {
            writer_.put_short(0x8001);
            writer_.put_short(2);
        }
        if (has(24)) writer_.put_filler(3);
        if (has(25)) writer_.put_filler(5);
        if (has(26)) writer_.put_byte(0);
        if (has(27)) small_or_wide(wide ? 261 : 3);
        if (has(28)) writer_.put_short(0);
        if (has(30)) writer_.put_short(101);
    }

    // Bit 6's prediction: a byte saying which fields follow (all of them with
    // every bit), then those fields: the movement type, the velocity and,
    // with 0x80, the angles.
    void prediction_fields(uint32_t bits) {
        const auto has = [bits](unsigned b) { return ((bits >> b) & 1u) != 0; };
        const uint8_t p = bits == ALL_DELTA_BITS ? 0xFF : static_cast<uint8_t>(0x10 | random_.bits(0x20, 0.5));
        writer_.put_byte(p);
        if (p & 0x01) writer_.put_short(1);
        if (p & 0x02) writer_.put_short(2);
        if (p & 0x04) writer_.put_short(3);
        if (p & 0x08) writer_.put_byte(0);
        if (p & 0x10) {
            writer_.put_short(random_.between(-320, 320) * 8);
            writer_.put_short(random_.between(-320, 320) * 8);
        }
        if (p & 0x20) writer_.put_short(random_.between(-270, 270) * 8);
        if (p & 0x40) writer_.put_byte(1);
        if (p & 0x80) {
            if (prediction_) {
                for (int i = 0; i < (has(3) ? 2 : 0) + (has(4) ? 1 : 0); ++i) writer_.put_short(i);
            } else {
                writer_.put_byte(0x81);
                writer_.put_byte(1);
            }
        }
    }

    // Entity updates (code 86): the input acknowledgement with 0x20, the
    // time, the entries, the end marker.
    template <class Entries>
    void entity_updates(Entries&& entries) {
        time_ += FRAME_SECONDS;
        writer_.put_byte(CODE_ENTITY_UPDATES);
        if (prediction_) writer_.put_short(random_.between(0, 999));
        writer_.put_float(time_);
        entries();
        writer_.put_short(0);
    }

    // An entry of code 86 for `entity`: in the 3-byte form from 0x4000 up.
    void update_entry(uint32_t entity, bool removal) {
        const int removed = removal ? 0x8000 : 0;
        if (entity >= 0x4000) {
            writer_.put_short(static_cast<int>(removed | 0x4000 | (entity & 0x3FFF)));
            writer_.put_byte(static_cast<uint8_t>(entity >> 14));
        } else {
            writer_.put_short(static_cast<int>(removed | entity));
        }
    }

    void stats() {
        if (!deltas_) {
            writer_.put_byte(CODE_STAT);
            writer_.put_byte(0);
            writer_.put_long(static_cast<uint32_t>(random_.between(1, 100)));
            return;
        }
        writer_.put_byte(CODE_STAT_BYTE);
        writer_.put_byte(0);
        writer_.put_byte(static_cast<uint8_t>(random_.between(1, 100)));
        if (random_.chance(0.1)) {
            writer_.put_byte(CODE_STAT);
            writer_.put_byte(6);
            writer_.put_long(300);
        }
        if (random_.chance(0.1)) {
            writer_.put_byte(CODE_STAT_FLOAT);
            writer_.put_byte(21);
            writer_.put_float(1.5);
        }
    }

    // A frame: now and then damage and view angles, the stats, the entity
    // updates (or the base protocol's client data and updates without
    // 0x08), then events.
    void frame(bool opening) {
        writer_.block([&] {
            if (random_.chance(0.05)) {
                writer_.put_byte(CODE_DAMAGE);
                writer_.put_byte(3);
                writer_.put_byte(0);
                coords(3);
            }
            if (random_.chance(0.05)) {
                writer_.put_byte(CODE_SET_ANGLE);
                angles(3);
            }
            stats();
            if (!deltas_) {
                time();
                if (!prediction_) writer_.client_data();
                for (int i = random_.between(4, 12); i > 0; --i) writer_.entity_update();
            } else if (opening) {
                entity_updates([&] {
                    update_entry(0, true);
                    for (uint32_t entity = 1; entity <= ENTITIES; ++entity) {
                        update_entry(entity, false);
                        delta(0x0100 | 0x0407 | (entity == 1 ? 0x40 : 0));
                    }
                    // Every bit at once, an entity past 0x4000, a removal.
                    update_entry(0x4005, false);
                    delta(ALL_DELTA_BITS);
                    update_entry(0x4006, true);
                });
            } else {
                entity_updates([&] {
                    for (uint32_t entity = 1; entity <= ENTITIES; ++entity) {
                        if (!random_.chance(0.4)) continue;
                        update_entry(entity, false);
                        uint32_t bits = random_.bits(0x1F, 0.4) | random_.bits(0x31400, 0.1);
                        if (entity == 1) bits |= 0x46;
                        if (random_.chance(0.02)) bits |= uint32_t{1} << random_.between(0, 30);
                        delta(bits & ALL_DELTA_BITS);
                    }
                });
            }
            if (random_.chance(0.15)) sound();
            if (random_.chance(0.1)) temporary_entity();
            if (random_.chance(0.03)) particles();
        });
    }

    // Code 6: the entity from 8192 or a channel above 7 with bit 3, a sound
    // past 255 with bit 4; with 0x08 also pitch, time offset, velocity and
    // speed (bits 7, 6, 8 through the second mask byte, 5).
    void sound() {
        uint32_t mask = random_.bits(0x1B, 0.3);
        if (deltas_) mask |= random_.bits(0x1E0, 0.1);
        if (mask & 0x100) mask |= 0x04;
        writer_.put_byte(CODE_SOUND);
        writer_.put_byte(static_cast<uint8_t>(mask));
        if (mask & 0x04) writer_.put_byte(static_cast<uint8_t>(mask >> 8));
        if (mask & 0x01) writer_.put_byte(200);
        if (mask & 0x02) writer_.put_byte(64);
        if (deltas_) {
            if (mask & 0x80) writer_.put_byte(100);
            if (mask & 0x40) writer_.put_short(10);
            if (mask & 0x100) {
                for (int i = 0; i < 3; ++i) writer_.put_short(8);
            }
            if (mask & 0x20) writer_.put_short(100);
        }
        if (mask & 0x08) {
            writer_.put_short(9000);
            writer_.put_byte(9);
        } else {
            writer_.put_short(1 * 8 + 1);
        }
        if (mask & 0x10) writer_.put_short(300);
        else writer_.put_byte(2);
        coords(3);
    }

    // Code 23: a point, a beam from an entity (in the 3-byte form past
    // 0x8000), a coloured explosion, or with 0x08 rain or snow.
    void temporary_entity() {
        static constexpr uint8_t types[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 55, 56};
        uint8_t type = types[random_.between(0, deltas_ ? 15 : 13)];
        writer_.put_byte(CODE_TEMP_ENTITY);
        writer_.put_byte(type);
        if (type == 5 || type == 6 || type == 9 || type == 13) {
            // Drawn one by one, the form first, as the recordings made so far
            // have them: compilers work out a call's arguments in orders of
            // their own.
            const bool three_bytes = random_.chance(0.5);
            const uint32_t entity = random_.chance(0.3) ? 0x9001 : 1;
            entity_number(entity, three_bytes);
            coords(6);
        } else if (type == 12) {
            coords(3);
            writer_.put_byte(1);
            writer_.put_byte(8);
        } else if (type == 55 || type == 56) {
            coords(9);
            writer_.put_short(40);
            writer_.put_byte(4);
        } else {
            coords(3);
        }
    }

    // Codes 18 and 60 to 62.
    void particles() {
        writer_.put_byte(CODE_PARTICLE);
        coords(3);
        writer_.put_filler(3);
        writer_.put_byte(20);
        writer_.put_byte(73);
        writer_.put_byte(CODE_TRAIL);
        writer_.put_short(1);
        writer_.put_short(1);
        coords(6);
        writer_.put_byte(CODE_POINT_PARTICLES);
        writer_.put_short(1);
        coords(6);
        writer_.put_short(10);
        writer_.put_byte(CODE_POINT_PARTICLE);
        writer_.put_short(1);
        coords(3);
    }

    // The origin and the angles, an axis at a time, as the base protocol's
    // baselines and statics carry them.
    void origin_and_angles() {
        for (int axis = 0; axis < 3; ++axis) {
            coords(1);
            angles(1);
        }
    }

    // Codes 42 and 43 from their flags on: 0x0F, then a 16-bit model and
    // frame, the colour map and skin, the origin and angles, an alpha and a
    // scale.
    void flagged_entity_fields() {
        writer_.put_byte(0x0F);
        writer_.put_short(2);
        writer_.put_short(0);
        writer_.put_filler(2);
        origin_and_angles();
        writer_.put_filler(2);
    }

    // Baselines and statics: extended with 0x08, else the base protocol's.
    void baselines() {
        for (uint32_t entity = 1; entity <= ENTITIES; ++entity) {
            if (deltas_) {
                writer_.put_byte(CODE_BASELINE_EXTENDED);
                if (entity == 1) {
                    // Only a model: 42 <short> 80 04 <byte>.
                    writer_.put_short(1);
                    writer_.put_byte(0x80);
                    writer_.put_byte(0x04);
                    writer_.put_byte(2);
                    continue;
                }
                entity_number(entity == ENTITIES ? 0x12345 : entity, entity == ENTITIES);
                delta(0x0407 | (entity % 3 == 0 ? 0x18 : 0) | (entity % 5 == 0 ? 0x200 : 0));
            } else if (entity == ENTITIES) {
                // Code 42 with a 16-bit model and frame, an alpha and a scale.
                writer_.put_byte(CODE_BASELINE_2);
                writer_.put_short(static_cast<int>(entity));
                flagged_entity_fields();
            } else {
                writer_.put_byte(CODE_BASELINE);
                writer_.put_short(static_cast<int>(entity));
                writer_.put_filler(4);
                origin_and_angles();
            }
        }
        for (int i = 0; i < 3; ++i) {
            if (deltas_) {
                writer_.put_byte(CODE_STATIC_EXTENDED);
                delta(0x0407 | (i == 2 ? 0x30000 : 0));
            } else {
                writer_.put_byte(CODE_STATIC_ENTITY);
                writer_.put_filler(4);
                origin_and_angles();
                // Code 43 with a 16-bit model, frame, an alpha and a scale.
                writer_.put_byte(CODE_STATIC_ENTITY_2);
                flagged_entity_fields();
            }
        }
        // Static sounds: 29, and 44 for a sound past 255.
        writer_.put_byte(CODE_STATIC_SOUND);
        coords(3);
        writer_.put_filler(3);
        writer_.put_byte(CODE_STATIC_SOUND_2);
        coords(3);
        writer_.put_short(300);
        writer_.put_filler(2);
    }

    void late_precaches() {
        if (word_ == 0) return;
        writer_.put_byte(CODE_LATE_PRECACHE);
        writer_.put_short(0x8000 | 4);
        writer_.put_text("misc/talk.wav");
        writer_.put_byte(CODE_LATE_PRECACHE);
        writer_.put_short(0x4000 | 1);
        writer_.put_text("te_explosion");
    }

    void player_state() {
        writer_.put_byte(CODE_PLAYER_NAME);
        writer_.put_byte(0);
        writer_.put_text("player");
        writer_.put_byte(CODE_PLAYER_COLORS);
        writer_.put_byte(0);
        writer_.put_byte(0x44);
        writer_.put_byte(CODE_PLAYER_FRAGS);
        writer_.put_byte(0);
        writer_.put_short(0);
        for (int style = 0; style < 64; ++style) writer_.light_style(style, style < 12 ? "mmnmmommommnonmmonqnmmo" : "m");
        for (uint8_t stat : {STAT_TOTAL_SECRETS, STAT_TOTAL_MONSTERS, STAT_SECRETS, STAT_MONSTERS}) {
            writer_.put_byte(CODE_STAT);
            writer_.put_byte(stat);
            writer_.put_long(static_cast<uint32_t>(random_.between(0, 40)));
        }
    }

    void served_start(const std::string& name, uint32_t first_word) {
        writer_.block([&] {
            writer_.print("\nmarathon_gen server 1.0\n\n");
            // With both prefixes, in either order from one level to the next.
            writer_.extended_server_info(name, word_, first_word, "", (++levels_ % 2) == 0);
            writer_.put_byte(CODE_CD_TRACK);
            writer_.put_byte(2);
            writer_.put_byte(2);
            writer_.put_byte(CODE_SET_VIEW);
            writer_.put_short(1);
            writer_.signon(1);
        });
        writer_.block([&] {
            writer_.command("//ui 0 \"name\" \"player\"\n");
            late_precaches();
            baselines();
            writer_.signon(2);
        });
        writer_.block([&] {
            time();
            player_state();
            writer_.put_byte(CODE_SET_ANGLE);
            angles(3);
            writer_.signon(3);
        });
    }

    // What the recorder writes when it starts while connected: the
    // server-info from the client's state, with the game folder's name, and
    // the sign-on rebuilt; no "cmd pext" block, banner, cd track or view
    // entity before it.
    void rebuilt_start(const std::string& name, uint32_t first_word) {
        writer_.block([&] {
            writer_.extended_server_info(name, word_, first_word, "id1");
            writer_.signon(1);
        });
        writer_.block([&] {
            baselines();
            if (word_ != 0) {
                writer_.put_byte(CODE_LATE_PRECACHE);
                writer_.put_short(0x4000 | 1);
                writer_.put_text("te_explosion");
            }
            writer_.signon(2);
        });
        writer_.block([&] {
            player_state();
            writer_.command("fog 0.05 0.3 0.3 0.3\n");
            stats();
            writer_.put_byte(CODE_SET_VIEW);
            writer_.put_short(1);
            writer_.signon(3);
        });
    }

    // Once a level, in reliable blocks: every other code the bits allow.
    void rare_messages() {
        writer_.block([&] {
            writer_.print("a print\n");
            writer_.screen_text("a centre print");
            writer_.light_style(3, "az");
            writer_.put_byte(CODE_PAUSE);
            writer_.put_byte(0);
            writer_.put_byte(CODE_KILLED_MONSTER);
            writer_.put_byte(CODE_FOUND_SECRET);
            writer_.put_byte(CODE_STOP_SOUND);
            writer_.put_short(9);
            writer_.put_byte(CODE_TEXT_37);
            writer_.put_text("sky1");
            writer_.put_byte(CODE_EMPTY_40);
            writer_.fixed(CODE_FIXED_41, 6);
            writer_.put_byte(CODE_VERSION);
            writer_.put_long(static_cast<uint32_t>(writer_.protocol()));
            writer_.put_byte(CODE_RELATIVE_ANGLES);
            for (int i = 0; i < 3; ++i) writer_.put_precise_angle(1.0);
            writer_.local_sound(300, true);
            writer_.achievement("ACH_ONE");
            late_precaches();
            if (deltas_) {
                writer_.put_byte(CODE_STAT_TEXT);
                writer_.put_byte(40);
                writer_.put_text("a text stat");
            }
        });
        if (events_) {
            writer_.block([&] {
                writer_.put_byte(CODE_VOICE);
                writer_.put_byte(0);
                writer_.put_byte(1);
                writer_.put_byte(0);
                writer_.put_short(12);
                writer_.put_filler(12);
                writer_.put_byte(CODE_VOICE);
                writer_.put_filler(3);
                writer_.put_short(-1);
            });
            // The game's client program reads it to its block's end.
            writer_.block([&] {
                time();
                writer_.put_byte(CODE_CLIENT_EVENT);
                writer_.put_filler(20);
            });
        }
        writer_.block([&] {
            writer_.put_byte(CODE_CD_TRACK);
            writer_.put_byte(3);
            writer_.put_byte(3);
            writer_.put_byte(CODE_SELL_SCREEN);
        });
    }

    recording_writer& writer_;
    random_source& random_;
    bool events_;
    uint32_t word_ = 0;
    bool deltas_ = false;
    bool prediction_ = false;
    double time_ = 1.0;
    int levels_ = 0;
};

}  // namespace

// Levels of which some or all are of the extended dialect, the others plain,
// as a server whose extensions are switched between levels serves them: the
// first level opens with the "cmd pext\n" block when it is of the dialect,
// or with the rebuilt server-info of a recording started mid-level.
void write_extended(recording_writer& writer, const protocol_cycle& protocols, int levels, bool mid_level,
                    bool events) {
    extended_level_builder extended(writer, events);
    served_level_builder plain(writer, 0, false);
    for (int level = 0; level < levels; ++level) {
        switch_for_level(writer, protocols, level);
        const level_protocol& now = protocols[static_cast<size_t>(level) % protocols.size()];
        const bool last = level + 1 == levels;
        if (now.extended) {
            extended.level(level_name(level), now.word, level == 0, mid_level && level == 0, last);
        } else {
            if (level == 0) writer.connecting_blocks();
            plain.level(level_name(level), last);
        }
    }
}

}  // namespace marathon_gen
