// The writer of plain levels of 15, 666 and 999 as a game server sends them,
// which the small recording and the extended dialect's plain levels share.
#pragma once

#include <cstdint>
#include <string_view>

#include "recording_writer.h"

namespace marathon_gen {

// What a game server sends for one level, so that the game plays the
// recording: the server-info and the three sign-on stages, then frames that
// each open with the time and the player's state. Every index the game looks
// up stays within what it holds: stats below 32, light styles below 64, the
// one player, entity numbers below 600, models and sounds among those the
// server-info lists. No code 0 (the game stops on it), and no command but
// "reconnect\n", since the game runs the commands it reads; with the banner
// layout, also the two commands that servers of one engine family send
// before a level's server-info, which their games expect.
class served_level_builder {
public:
    served_level_builder(recording_writer& writer, int extra_baselines, bool banner);
    // One level; the last also ends the recording.
    void level(std::string_view name, bool last);

private:
    void sign_on(std::string_view name);
    void origin_and_angles(double x, double y, double z, double yaw);
    void baseline(int entity, int model, double x);
    void static_entity();
    void static_sound(uint8_t code);
    void protocol_666_baselines();
    void extra_baseline(int index);
    void stat(uint8_t index, uint32_t value);
    void client_data();
    void entity_update(int entity, uint32_t flags, int model, int frame, double x, double y, double z);
    void sound(int entity, int sound_number);
    void temp_entity();
    void protocol_666_effect();
    void monster_killed();
    template <typename Extra>
    void frame(Extra extra);
    void lone_grenade_counter();
    void level_end();
    void disconnect();

    recording_writer& writer_;
    random_source& random_;
    bool protocol_666_;  // under 666 and 999
    bool protocol_999_;
    int extra_baselines_;
    bool banner_;
    bool engine_codes_;  // the codes and flags of 666 under 15 too, and scales under 666
    double clock_ = 1.0;
    double yaw_ = 90.0;
    double x_ = 0.0;
    double y_ = 0.0;
    int grenades_ = 5;
    int kills_ = 0;
};

}  // namespace marathon_gen
