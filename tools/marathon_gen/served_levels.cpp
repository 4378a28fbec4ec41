// Levels of protocols 15, 666 and 999 as a game server sends them, with every
// text the conversion edits: the small recording, and the dialect's plain ones.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "marathon_gen.h"
#include "served_levels.h"

namespace marathon_gen {

namespace {

// Model and sound numbers count from 1 in the order of the server-info.
constexpr int MODEL_PLAYER = 2;
constexpr int MODEL_GRENADE = 3;
constexpr int MODEL_OGRE = 4;
constexpr int SOUND_COUNT = 3;
constexpr int PLAYER_ENTITY = 1;
constexpr int FIRST_OGRE = 2;
constexpr int OGRES = 4;
constexpr int SPARE_OGRE_ENTITY = 8;
constexpr int GRENADE_ENTITY = 300;  // numbered past 255: two bytes
constexpr int FIRST_EXTRA_ENTITY = 16;  // of the entities only a baseline announces
constexpr int LIGHT_STYLES = 12;

// Entity update flags.
constexpr uint32_t U_MOREBITS = 0x0001;
constexpr uint32_t U_ORIGIN1 = 0x0002;
constexpr uint32_t U_ORIGIN2 = 0x0004;
constexpr uint32_t U_ORIGIN3 = 0x0008;
constexpr uint32_t U_ANGLE2 = 0x0010;
constexpr uint32_t U_FRAME = 0x0040;
constexpr uint32_t U_SIGNAL = 0x0080;
constexpr uint32_t U_MODEL = 0x0400;
constexpr uint32_t U_LONGENTITY = 0x4000;
constexpr uint32_t U_EXTEND1 = 0x8000;    // protocol 666
constexpr uint32_t U_ALPHA = 0x10000;     // protocol 666
constexpr uint32_t U_SCALE = 0x100000;    // protocols 666 and 999

// Extended baseline and static flags (protocol 666).
constexpr uint8_t B_LARGEMODEL = 0x01;
constexpr uint8_t B_LARGEFRAME = 0x02;
constexpr uint8_t B_ALPHA = 0x04;
constexpr uint8_t B_SCALE = 0x08;  // protocol 999

// Client data flags.
constexpr uint32_t SU_VIEWHEIGHT = 0x0001;
constexpr uint32_t SU_VELOCITY1 = 0x0020;
constexpr uint32_t SU_VELOCITY2 = 0x0040;
constexpr uint32_t SU_ITEMS = 0x0200;
constexpr uint32_t SU_ONGROUND = 0x0400;
constexpr uint32_t SU_ARMOR = 0x2000;
constexpr uint32_t SU_EXTEND1 = 0x8000;   // protocol 666
constexpr uint32_t SU_SHELLS2 = 0x80000;  // protocol 666

constexpr uint32_t ITEMS = 0x1009;  // shotgun, grenade launcher, axe
constexpr uint8_t ACTIVE_WEAPON = 0x08;

}  // namespace

served_level_builder::served_level_builder(recording_writer& writer, int extra_baselines, bool banner)
    : writer_(writer), random_(writer.random()),
      protocol_666_(writer.protocol() == 666 || writer.protocol() == 999),
      protocol_999_(writer.protocol() == 999), extra_baselines_(extra_baselines), banner_(banner),
      engine_codes_(writer.extras().engine_codes) {}

void served_level_builder::level(std::string_view name, bool last) {
    // Each level is served under the protocol its server-info names.
    protocol_666_ = writer_.protocol() == 666 || writer_.protocol() == 999;
    protocol_999_ = writer_.protocol() == 999;
    clock_ = 1.0;  // each level's clock starts anew
    x_ = 0.0;
    y_ = 0.0;
    sign_on(name);
    const int frames = random_.between(40, 70);
    for (int i = 0; i < frames; ++i) {
        if (writer_.extras().rerelease && i % 7 == 3) {
            frame([&] {
                const bool large = random_.chance(0.5);
                writer_.local_sound(random_.between(1, SOUND_COUNT), large);
            });
        } else if (i == frames / 2) {
            lone_grenade_counter();
        } else if (i % 9 == 4) {
            frame([&] { writer_.screen_text(grenade_counter(random_)); });
        } else if (i % 13 == 6) {
            frame([&] { writer_.screen_text(kept_screen_text(random_)); });
        } else if (i % 11 == 2) {
            frame([&] { writer_.print(ordinary_print(random_)); });
        } else if (i % 17 == 8) {
            frame([&] { protocol_666_effect(); });
        } else if (i % 23 == 12) {
            frame([&] { monster_killed(); });
        } else {
            frame([] {});
        }
        if (writer_.extras().empty_blocks && i % 10 == 5) writer_.empty_block();
        if (writer_.extras().client_records && i % 4 == 1) writer_.client_record();
    }
    level_end();
    // One level ends in an empty block, which then stands right before
    // the next level's server-info.
    if (writer_.extras().empty_blocks) writer_.empty_block();
    if (last) disconnect();
    if (last && writer_.extras().empty_blocks) writer_.empty_block();
    if (last && writer_.extras().zero_tail != 0) writer_.zero_tail(writer_.extras().zero_tail);
}

void served_level_builder::sign_on(std::string_view name) {
    writer_.begin_block();
    if (banner_) writer_.extension_banner();
    writer_.server_info(name, 1, 0);  // one player, cooperative or single
    writer_.put_byte(CODE_CD_TRACK);
    writer_.put_byte(2);
    writer_.put_byte(2);
    writer_.put_byte(CODE_SET_VIEW);
    writer_.put_short(PLAYER_ENTITY);
    writer_.signon(1);
    writer_.end_block();

    // The reply to the client's prespawn: the entities' baselines.
    writer_.begin_block();
    baseline(PLAYER_ENTITY, MODEL_PLAYER, 0.0);
    for (int i = 0; i < OGRES; ++i) baseline(FIRST_OGRE + i, MODEL_OGRE, 64.0 * (i + 1));
    static_entity();
    static_sound(CODE_STATIC_SOUND);
    if (protocol_666_ || engine_codes_) protocol_666_baselines();
    if (protocol_666_)
        for (int i = 0; i < extra_baselines_; ++i) extra_baseline(i);
    writer_.signon(2);
    writer_.end_block();

    // The reply to the client's spawn: the player, the light styles, the
    // level's totals and the view.
    writer_.begin_block();
    writer_.put_byte(CODE_PLAYER_NAME);
    writer_.put_byte(0);
    writer_.put_text("player");
    writer_.put_byte(CODE_PLAYER_FRAGS);
    writer_.put_byte(0);
    writer_.put_short(0);
    writer_.put_byte(CODE_PLAYER_COLORS);
    writer_.put_byte(0);
    writer_.put_byte(0);
    for (int style = 0; style < LIGHT_STYLES; ++style) {
        writer_.put_byte(CODE_LIGHT_STYLE);
        writer_.put_byte(static_cast<uint8_t>(style));
        writer_.put_text(style == 0 ? "m" : "mmnmmommommnonmmonqnmmo");
    }
    stat(STAT_TOTAL_SECRETS, 2);
    stat(STAT_TOTAL_MONSTERS, OGRES);
    stat(STAT_SECRETS, 0);
    stat(STAT_MONSTERS, 0);
    writer_.put_byte(CODE_SET_ANGLE);
    writer_.put_angle(0.0);
    writer_.put_angle(yaw_);
    writer_.put_angle(0.0);
    client_data();
    writer_.signon(3);
    writer_.end_block();
}

void served_level_builder::origin_and_angles(double x, double y, double z, double yaw) {
    writer_.put_coord(x);
    writer_.put_angle(0.0);
    writer_.put_coord(y);
    writer_.put_angle(yaw);
    writer_.put_coord(z);
    writer_.put_angle(0.0);
}

void served_level_builder::baseline(int entity, int model, double x) {
    writer_.put_byte(CODE_BASELINE);
    writer_.put_short(entity);
    writer_.put_byte(static_cast<uint8_t>(model));
    writer_.put_byte(0);  // frame
    writer_.put_byte(0);  // colormap: the level's own colours
    writer_.put_byte(0);  // skin
    origin_and_angles(x, 128.0, 24.0, 90.0);
}

void served_level_builder::static_entity() {
    writer_.put_byte(CODE_STATIC_ENTITY);
    writer_.put_byte(MODEL_GRENADE);
    writer_.put_byte(0);
    writer_.put_byte(0);
    writer_.put_byte(0);
    origin_and_angles(-64.0, 32.0, 8.0, 0.0);
}

void served_level_builder::static_sound(uint8_t code) {
    writer_.put_byte(code);
    writer_.put_coord(16.0);
    writer_.put_coord(-48.0);
    writer_.put_coord(0.0);
    if (code == CODE_STATIC_SOUND_2)
        writer_.put_short(SOUND_COUNT);
    else
        writer_.put_byte(SOUND_COUNT);
    writer_.put_byte(128);  // volume
    writer_.put_byte(64);   // attenuation
}

// Baselines and statics in their protocol 666 forms, and an empty sky.
// A baseline's entity number comes before its flags.
void served_level_builder::protocol_666_baselines() {
    writer_.put_byte(CODE_BASELINE_2);
    writer_.put_short(SPARE_OGRE_ENTITY);
    writer_.put_byte(0);  // flags: one-byte model and frame, no alpha
    writer_.put_byte(MODEL_OGRE);
    writer_.put_byte(0);
    writer_.put_byte(0);
    writer_.put_byte(0);
    origin_and_angles(320.0, 128.0, 24.0, 180.0);
    // With every engine's codes, the static has a scale.
    writer_.put_byte(CODE_STATIC_ENTITY_2);
    writer_.put_byte(engine_codes_ ? B_SCALE : 0);
    writer_.put_byte(MODEL_GRENADE);
    writer_.put_byte(0);
    writer_.put_byte(0);
    writer_.put_byte(0);
    origin_and_angles(-96.0, 32.0, 8.0, 0.0);
    if (engine_codes_) writer_.put_byte(16);
    static_sound(CODE_STATIC_SOUND_2);
    writer_.put_byte(CODE_TEXT_37);
    writer_.put_text("");
}

// Entity FIRST_EXTRA_ENTITY + index, announced by an extended baseline
// alone. The low bits of the entity numbers run through every pattern
// while the flags run through every combination, eight entities each.
void served_level_builder::extra_baseline(int index) {
    const int combinations = protocol_999_ || engine_codes_ ? 16 : 8;
    const auto flags = static_cast<uint8_t>((index / 8) % combinations);
    const int frame = index % 8;
    writer_.put_byte(CODE_BASELINE_2);
    writer_.put_short(FIRST_EXTRA_ENTITY + index);
    writer_.put_byte(flags);
    if (flags & B_LARGEMODEL)
        writer_.put_short(MODEL_OGRE);
    else
        writer_.put_byte(MODEL_OGRE);
    if (flags & B_LARGEFRAME)
        writer_.put_short(frame);
    else
        writer_.put_byte(static_cast<uint8_t>(frame));
    writer_.put_byte(0);  // colormap
    writer_.put_byte(0);  // skin
    origin_and_angles(64.0 * (index % 16), 256.0 + 32.0 * (index / 16), 24.0, 45.0 * frame);
    if (flags & B_ALPHA) writer_.put_byte(static_cast<uint8_t>(64 + index % 128));
    if (flags & B_SCALE) writer_.put_byte(16);  // the model's own size
}

void served_level_builder::stat(uint8_t index, uint32_t value) {
    writer_.put_byte(CODE_STAT);
    writer_.put_byte(index);
    writer_.put_long(value);
}

// The player's state: always the items and the fixed fields, sometimes
// speed and armour; under protocol 666 now and then a third flag byte.
void served_level_builder::client_data() {
    uint32_t flags = SU_ITEMS | SU_ONGROUND | SU_VIEWHEIGHT;
    if (random_.chance(0.5)) flags |= SU_VELOCITY1 | SU_VELOCITY2;
    if (random_.chance(0.3)) flags |= SU_ARMOR;
    if (protocol_666_ && random_.chance(0.2)) flags |= SU_EXTEND1 | SU_SHELLS2;
    writer_.put_byte(CODE_CLIENT_DATA);
    writer_.put_short(static_cast<int>(flags & 0xFFFF));
    if (flags & SU_EXTEND1) writer_.put_byte(static_cast<uint8_t>(flags >> 16));
    if (flags & SU_VIEWHEIGHT) writer_.put_byte(22);
    if (flags & SU_VELOCITY1) writer_.put_byte(static_cast<uint8_t>(random_.between(-20, 20)));
    if (flags & SU_VELOCITY2) writer_.put_byte(static_cast<uint8_t>(random_.between(-20, 20)));
    writer_.put_long(ITEMS);
    if (flags & SU_ARMOR) writer_.put_byte(static_cast<uint8_t>(random_.between(0, 100)));
    writer_.put_short(random_.between(40, 100));  // health
    writer_.put_byte(static_cast<uint8_t>(grenades_));  // the active weapon's ammunition
    writer_.put_byte(25);                             // shells
    writer_.put_byte(0);                              // nails
    writer_.put_byte(static_cast<uint8_t>(grenades_));  // rockets and grenades
    writer_.put_byte(0);                              // cells
    writer_.put_byte(ACTIVE_WEAPON);
    if (flags & SU_SHELLS2) writer_.put_byte(0);
}

// One entity's change: the code carries the first seven flags (and the
// top bit), a second byte the next eight, under protocol 666 a third.
void served_level_builder::entity_update(int entity, uint32_t flags, int model, int frame, double x, double y,
                                         double z) {
    flags |= U_SIGNAL;
    if (entity > 255) flags |= U_LONGENTITY;
    if (flags & 0xFF0000) flags |= U_EXTEND1;
    if (flags & 0xFFFF00) flags |= U_MOREBITS;
    writer_.put_byte(static_cast<uint8_t>(flags & 0xFF));
    if (flags & U_MOREBITS) writer_.put_byte(static_cast<uint8_t>(flags >> 8));
    if (flags & U_EXTEND1) writer_.put_byte(static_cast<uint8_t>(flags >> 16));
    if (flags & U_LONGENTITY)
        writer_.put_short(entity);
    else
        writer_.put_byte(static_cast<uint8_t>(entity));
    if (flags & U_MODEL) writer_.put_byte(static_cast<uint8_t>(model));
    if (flags & U_FRAME) writer_.put_byte(static_cast<uint8_t>(frame));
    if (flags & U_ORIGIN1) writer_.put_coord(x);
    if (flags & U_ORIGIN2) writer_.put_coord(y);
    if (flags & U_ANGLE2) writer_.put_angle(yaw_);
    if (flags & U_ORIGIN3) writer_.put_coord(z);
    if (flags & U_ALPHA) writer_.put_byte(160);
    if (flags & U_SCALE) writer_.put_byte(16);
}

void served_level_builder::sound(int entity, int sound_number) {
    uint8_t flags = random_.chance(0.5) ? 0x01 : 0x00;  // with a volume
    if (random_.chance(0.3)) flags |= 0x02;             // with an attenuation
    if ((protocol_666_ || engine_codes_) && random_.chance(0.3)) flags |= 0x08;  // entity and channel apart
    // Under 15 as one family's servers send it: a wide sound number and
    // a speed.
    if (engine_codes_ && random_.chance(0.3)) flags |= 0x10;
    if (engine_codes_ && !protocol_666_ && random_.chance(0.3)) flags |= 0x20;
    writer_.put_byte(CODE_SOUND);
    writer_.put_byte(flags);
    if (flags & 0x01) writer_.put_byte(200);
    if (flags & 0x02) writer_.put_byte(64);
    if (flags & 0x20) writer_.put_short(256);  // the sound's speed, 1.0
    constexpr int channel = 1;
    if (flags & 0x08) {
        writer_.put_short(entity);
        writer_.put_byte(channel);
    } else {
        writer_.put_short(entity << 3 | channel);
    }
    if (flags & 0x10)
        writer_.put_short(sound_number);
    else
        writer_.put_byte(static_cast<uint8_t>(sound_number));
    writer_.put_coord(x_);
    writer_.put_coord(y_);
    writer_.put_coord(24.0);
}

// Effects whose kinds need nothing the game might lack.
void served_level_builder::temp_entity() {
    static constexpr uint8_t kinds[] = {0, 1, 2, 3, 4, 7, 8, 10, 11, 12};
    const uint8_t kind = kinds[random_.next() % std::size(kinds)];
    writer_.put_byte(CODE_TEMP_ENTITY);
    writer_.put_byte(kind);
    writer_.put_coord(x_ + random_.between(-64, 64));
    writer_.put_coord(y_ + random_.between(-64, 64));
    writer_.put_coord(16.0);
    if (kind == 12) {  // a coloured explosion: first colour and count
        writer_.put_byte(0x70);
        writer_.put_byte(8);
    }
}

void served_level_builder::protocol_666_effect() {
    if (!protocol_666_ && !engine_codes_) return;
    if (random_.chance(0.5)) {
        writer_.put_byte(CODE_EMPTY_40);  // a bonus flash
        return;
    }
    writer_.put_byte(CODE_FIXED_41);  // fog, of no density
    for (int i = 0; i < 4; ++i) writer_.put_byte(0);
    writer_.put_short(0);
}

void served_level_builder::monster_killed() {
    writer_.put_byte(CODE_KILLED_MONSTER);
    stat(STAT_MONSTERS, static_cast<uint32_t>(++kills_ % (OGRES + 1)));
}

// One frame: the time, the player's state, the entities that moved, and
// now and then a sound, an effect and `extra`.
template <typename Extra>
void served_level_builder::frame(Extra extra) {
    writer_.begin_block();
    clock_ += FRAME_SECONDS;
    writer_.time(clock_);
    client_data();
    yaw_ = std::fmod(yaw_ + random_.between(-5, 5) + 360.0, 360.0);
    x_ += random_.between(-8, 12);
    y_ += random_.between(-8, 8);
    entity_update(PLAYER_ENTITY, U_ORIGIN1 | U_ORIGIN2 | U_ORIGIN3 | U_ANGLE2, 0, 0, x_, y_, 24.0);
    for (int i = 0; i < OGRES; ++i) {
        if (!random_.chance(0.6)) continue;
        const uint32_t flags = U_ORIGIN1 | U_ORIGIN2 | (random_.chance(0.3) ? U_FRAME : 0);
        // Drawn one by one: the order in which a call's arguments are
        // worked out differs between compilers, the bytes may not.
        const double y = 128.0 + random_.between(-16, 16);
        const double x = 64.0 * (i + 1) + random_.between(-16, 16);
        const int frame = random_.between(0, 8);
        entity_update(FIRST_OGRE + i, flags, 0, frame, x, y, 24.0);
    }
    if (random_.chance(0.2)) {
        const uint32_t alpha = protocol_666_ && random_.chance(0.5) ? U_ALPHA : 0;
        const bool scaled = protocol_999_ || (protocol_666_ && writer_.extras().scaled);
        const uint32_t scale = scaled && random_.chance(0.3) ? U_SCALE : 0;
        entity_update(GRENADE_ENTITY, U_MODEL | U_ORIGIN1 | U_ORIGIN2 | U_ORIGIN3 | alpha | scale, MODEL_GRENADE, 0,
                      x_ + 32.0, y_, 40.0);
    }
    extra();
    if (random_.chance(0.15)) sound(PLAYER_ENTITY, random_.between(1, SOUND_COUNT));
    if (random_.chance(0.1)) temp_entity();
    writer_.end_block();
}

// A block holding nothing but a grenade counter: it disappears from the
// level demo.
void served_level_builder::lone_grenade_counter() {
    grenades_ = std::max(grenades_ - 1, 0);
    writer_.begin_block();
    writer_.screen_text(grenade_counter(random_));
    writer_.end_block();
}

// The intermission: the recorded time, a few frames, then the server's
// reconnect to the next level.
void served_level_builder::level_end() {
    writer_.begin_block();
    writer_.time(clock_);
    writer_.put_byte(CODE_INTERMISSION);
    recorded_time_prints(writer_, random_);
    stat(STAT_SECRETS, 1);
    writer_.end_block();
    for (int i = 0; i < 3; ++i) frame([] {});
    writer_.begin_block();
    writer_.time(clock_);
    if (writer_.extras().rerelease) writer_.achievement("ACH_LEVEL_DONE");
    writer_.reconnect();
    writer_.end_block();
}

// What the recording client writes when it stops: the game's end of a
// demo.
void served_level_builder::disconnect() {
    writer_.begin_block();
    writer_.put_byte(CODE_DISCONNECT);
    writer_.end_block();
}

// A few dozen blocks per level, with every text the conversion edits, as a
// game server sends them.
void write_small(recording_writer& writer, const protocol_cycle& protocols, int levels, int extra_baselines,
                 bool banner) {
    served_level_builder builder(writer, extra_baselines, banner);
    writer.connecting_blocks();
    for (int level = 0; level < levels; ++level) {
        switch_for_level(writer, protocols, level);
        builder.level(level_name(level), level + 1 == levels);
    }
}

}  // namespace marathon_gen
