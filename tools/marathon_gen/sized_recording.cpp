// The large recording of protocols 15, 666 and 999 (--size): frames of play
// up to about a size, a level start every few megabytes or --level-size bytes.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "marathon_gen.h"

namespace marathon_gen {

namespace {

// Frames of play and the fixed parts of a level of a large recording.
class sized_level_builder {
public:
    sized_level_builder(recording_writer& writer, int entity_low, int entity_high, bool banner)
        : writer_(writer), random_(writer.random()), entity_low_(entity_low), entity_high_(entity_high),
          banner_(banner) {}

    void leading_blocks() {
        writer_.connecting_blocks();
        writer_.begin_block();
        writer_.time(clock_);
        writer_.entity_update();
        writer_.nop();
        writer_.end_block();
    }

    // The level start block and the sign-on blocks after it.
    void level_start(std::string_view level) {
        writer_.begin_block();
        if (banner_) writer_.extension_banner();
        writer_.version();
        writer_.server_info(level);
        writer_.fixed(CODE_CD_TRACK, 2);
        writer_.fixed(CODE_SET_VIEW, 2);
        writer_.signon(1);
        writer_.end_block();

        writer_.begin_block();
        writer_.print("\n\nThe level " + std::string(level) + "\n\n");
        for (int style = 0; style < 12; ++style) writer_.light_style(style, "mmnmmommommnonmmonqnmmo");
        writer_.protocol_666_extra();
        writer_.signon(2);
        writer_.end_block();

        writer_.begin_block();
        writer_.set_angle();
        for (int i = 0; i < 8; ++i) writer_.fixed(CODE_STAT, 5);
        writer_.signon(3);
        writer_.end_block();
    }

    // One frame of play; `extra` adds one more message at a random place.
    template <typename Extra>
    void frame(Extra extra) {
        writer_.begin_block();
        clock_ += FRAME_SECONDS;
        writer_.time(clock_);
        writer_.client_data();
        const int entities = random_.between(entity_low_, entity_high_);
        const int extra_at = random_.between(0, entities);
        for (int i = 0; i <= entities; ++i) {
            if (i == extra_at) extra();
            if (i < entities) writer_.entity_update();
        }
        if (random_.chance(0.15)) writer_.sound();
        if (random_.chance(0.1)) writer_.temp_entity();
        writer_.end_block();
    }
    void frame() {
        frame([] {});
    }

    // A frame with the occasional print, screen text or protocol 666 message.
    void varied_frame() {
        const uint64_t roll = random_.next() % 1000;
        if (roll < 6) {
            frame([this] { writer_.print(ordinary_print(random_)); });
        } else if (roll < 10) {
            frame([this] { writer_.screen_text(grenade_counter(random_)); });
        } else if (roll < 12) {
            frame([this] { writer_.screen_text(kept_screen_text(random_)); });
        } else if (roll < 30) {
            frame([this] { writer_.protocol_666_extra(); });
        } else if (roll < 40 && writer_.extras().rerelease) {
            frame([this] {
                const bool large = random_.chance(0.5);
                writer_.local_sound(random_.between(1, 3), large);
            });
        } else {
            frame();
        }
    }

    // A block holding nothing but a grenade counter: it disappears from the
    // level demo.
    void lone_grenade_counter() {
        writer_.begin_block();
        writer_.screen_text(grenade_counter(random_));
        writer_.end_block();
    }

    // The intermission: the recorded time, then the server's reconnect.
    void level_end() {
        writer_.begin_block();
        writer_.time(clock_);
        recorded_time_prints(writer_, random_);
        writer_.fixed(CODE_STAT, 5);
        if (writer_.extras().rerelease) writer_.achievement("ACH_LEVEL_DONE");
        writer_.end_block();
        for (int i = 0; i < 3; ++i) frame();
        writer_.begin_block();
        writer_.time(clock_);
        writer_.reconnect();
        writer_.end_block();
        frame();
    }

private:
    recording_writer& writer_;
    random_source& random_;
    int entity_low_;
    int entity_high_;
    bool banner_;
    double clock_ = 0.5;
};

}  // namespace

// Frames of play up to about `size` bytes, a level start every few megabytes,
// or with a `level_size` every half to one and a half times it, within what
// a conversion holds.
void write_large(recording_writer& writer, const protocol_cycle& protocols, uint64_t size, uint64_t level_size,
                 bool banner) {
    random_source& random = writer.random();
    sized_level_builder builder(writer, 12, 28, banner);
    builder.leading_blocks();
    const uint64_t fewest_levels_bytes = size / (level_size != 0 ? MAX_LEVELS * 9 / 10 : MAX_LEVELS * 3 / 4);
    const int lowest_kib = level_size != 0 ? static_cast<int>(level_size / 2 / KIB) : 2 * 1024;
    const int highest_kib = level_size != 0 ? static_cast<int>(level_size * 3 / 2 / KIB) : 6 * 1024;
    constexpr uint64_t level_end_bytes = 2048;
    for (int level = 0; writer.bytes_so_far() + level_end_bytes < size && !writer.failed(); ++level) {
        const uint64_t level_bytes = std::max<uint64_t>(
            fewest_levels_bytes, static_cast<uint64_t>(random.between(lowest_kib, highest_kib)) * KIB);
        const uint64_t level_stop = std::min(writer.bytes_so_far() + level_bytes, size - level_end_bytes);
        switch_for_level(writer, protocols, level);
        builder.level_start(level_name(level));
        while (writer.bytes_so_far() < level_stop && !writer.failed()) builder.varied_frame();
        builder.level_end();
    }
}

}  // namespace marathon_gen
