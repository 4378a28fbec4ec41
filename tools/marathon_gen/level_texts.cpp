// What every family's levels say: their names, the prints and screen texts of
// play, the recorded time; and the switch of protocol at a level start.
#include <string>
#include <vector>

#include "marathon_gen.h"

namespace marathon_gen {

namespace {

const std::vector<std::string> ORDINARY_PRINTS = {
    "You got the shells\n", "You receive 25 health\n", "You got the nails\n",
    "You got the rockets\n", "You got the Grenade Launcher\n", "Player was gibbed by an Ogre\n",
};

// Screen texts that are no grenade counters and stay in the level demos.
const std::vector<std::string> KEPT_SCREEN_TEXTS = {
    "Grenades are in the crate", "grenade 2", "GrenadeLauncher", "Ogre Grenade", "The Ogre wakes",
    "You need the silver key",
};

}  // namespace

void switch_for_level(recording_writer& writer, const protocol_cycle& protocols, int level) {
    const level_protocol& next = protocols[static_cast<size_t>(level) % protocols.size()];
    writer.switch_protocol(next.protocol, next.flags_999);
}

// Level names as a run gives them: the start map between the episode maps.
std::string level_name(int index) {
    if (index % 2 == 0) return "start";
    const int map = index / 2;
    return "e" + std::to_string(map / 8 % 4 + 1) + "m" + std::to_string(map % 8 + 1);
}

const std::string& ordinary_print(random_source& random) { return random.pick(ORDINARY_PRINTS); }

const std::string& kept_screen_text(random_source& random) { return random.pick(KEPT_SCREEN_TEXTS); }

std::string grenade_counter(random_source& random) {
    if (random.chance(0.5)) return "Grenade " + std::to_string(random.between(0, 9));
    return random.chance(0.5) ? "Ogre-Grenade " + std::to_string(random.between(0, 9))
                              : "Ogre-Grenades left: " + std::to_string(random.between(0, 3));
}

// The prints that end a level: the recorded time, in pieces as the server
// prints it, then a farewell.
void recorded_time_prints(recording_writer& writer, random_source& random) {
    writer.print("The recorded time was ");
    // Drawn one by one, hundredths first: compilers work out the parts of
    // one expression in orders of their own.
    const int hundredths = random.between(10, 99);
    const int seconds = random.between(10, 59);
    const int minutes = random.between(0, 9);
    writer.print(std::to_string(minutes) + ":" + std::to_string(seconds) + "." + std::to_string(hundredths));
    if (random.chance(0.5)) writer.print(" (new record)");
    writer.print("\n");
    writer.print("Exiting the level\n");
}

}  // namespace marathon_gen
