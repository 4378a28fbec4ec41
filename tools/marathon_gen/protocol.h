// The message codes, stat indices, flag words and sizes that the generator's
// writers share.
#pragma once

#include <cstddef>
#include <cstdint>

namespace marathon_gen {

constexpr uint8_t CODE_NOP = 1;
constexpr uint8_t CODE_DISCONNECT = 2;
constexpr uint8_t CODE_STAT = 3;
constexpr uint8_t CODE_VERSION = 4;
constexpr uint8_t CODE_SET_VIEW = 5;
constexpr uint8_t CODE_SOUND = 6;
constexpr uint8_t CODE_TIME = 7;
constexpr uint8_t CODE_PRINT = 8;
constexpr uint8_t CODE_COMMAND = 9;
constexpr uint8_t CODE_SET_ANGLE = 10;
constexpr uint8_t CODE_SERVER_INFO = 11;
constexpr uint8_t CODE_LIGHT_STYLE = 12;
constexpr uint8_t CODE_PLAYER_NAME = 13;
constexpr uint8_t CODE_PLAYER_FRAGS = 14;
constexpr uint8_t CODE_CLIENT_DATA = 15;
constexpr uint8_t CODE_PLAYER_COLORS = 17;
constexpr uint8_t CODE_STATIC_ENTITY = 20;
constexpr uint8_t CODE_BASELINE = 22;
constexpr uint8_t CODE_TEMP_ENTITY = 23;
constexpr uint8_t CODE_SIGNON = 25;
constexpr uint8_t CODE_SCREEN_TEXT = 26;
constexpr uint8_t CODE_KILLED_MONSTER = 27;
constexpr uint8_t CODE_STATIC_SOUND = 29;
constexpr uint8_t CODE_STOP_SOUND = 16;
constexpr uint8_t CODE_PARTICLE = 18;
constexpr uint8_t CODE_DAMAGE = 19;
constexpr uint8_t CODE_PAUSE = 24;
constexpr uint8_t CODE_FOUND_SECRET = 28;
constexpr uint8_t CODE_FINALE = 31;
constexpr uint8_t CODE_SELL_SCREEN = 33;
constexpr uint8_t CODE_CUTSCENE = 34;
constexpr uint8_t CODE_INTERMISSION = 30;
constexpr uint8_t CODE_CD_TRACK = 32;
constexpr uint8_t CODE_TEXT_37 = 37;      // protocol 666 only
constexpr uint8_t CODE_EMPTY_40 = 40;     // protocol 666 only
constexpr uint8_t CODE_FIXED_41 = 41;     // protocol 666 only, 6 bytes
constexpr uint8_t CODE_FLAGGED_42 = 42;   // protocol 666 only
constexpr uint8_t CODE_FLAGGED_43 = 43;   // protocol 666 only
constexpr uint8_t CODE_FIXED_44 = 44;     // protocol 666 only, 10 bytes
constexpr uint8_t CODE_ACHIEVEMENT = 52;  // every protocol: a text
constexpr uint8_t CODE_LOCAL_SOUND = 56;  // every protocol: flags, then a sound of 1 byte, 2 with 0x10
constexpr uint8_t CODE_BASELINE_2 = CODE_FLAGGED_42;
constexpr uint8_t CODE_STATIC_ENTITY_2 = CODE_FLAGGED_43;
constexpr uint8_t CODE_STATIC_SOUND_2 = CODE_FIXED_44;
constexpr uint8_t CODE_ENTITY = 0x80;     // 128..255: flag-coded entity update

// Codes that 3503 and 3504 and the extended dialect give the same meaning.
constexpr uint8_t CODE_STAT_BYTE = 51;
constexpr uint8_t CODE_LATE_PRECACHE = 54;
constexpr uint8_t CODE_TRAIL = 60;
constexpr uint8_t CODE_POINT_PARTICLES = 61;
constexpr uint8_t CODE_POINT_PARTICLE = 62;

// Stat indices the game keeps, below 32.
constexpr uint8_t STAT_TOTAL_SECRETS = 11;
constexpr uint8_t STAT_TOTAL_MONSTERS = 12;
constexpr uint8_t STAT_SECRETS = 13;
constexpr uint8_t STAT_MONSTERS = 14;

constexpr uint32_t CLIENT_DATA_BYTES_15 = 0x70FF;
constexpr uint32_t CLIENT_DATA_BYTES_666 = 0x37F70FF;
// Entity update flags that stand for a byte each, and those that stand for a
// coordinate (the origin) and for an angle each.
constexpr uint32_t ENTITY_BYTES_15 = 0x7C40;
constexpr uint32_t ENTITY_BYTES_666 = 0x1F7C40;  // 666 and 999
constexpr uint32_t ENTITY_SCALE = 0x100000;      // bit 20: a byte, under 666 and 999
constexpr uint32_t ENTITY_COORDINATES = 0x0E;
constexpr uint32_t ENTITY_ANGLES = 0x310;

// Protocol 999's flags word: what sizes its coordinates and angles.
constexpr uint32_t FLAGS_999_FLOAT_COORDINATES = 0x10;
constexpr uint32_t FLAGS_999_INT32_COORDINATES = 0x80;
constexpr uint32_t FLAGS_999_24BIT_COORDINATES = 0x08;
constexpr uint32_t FLAGS_999_FLOAT_ANGLES = 0x04;
constexpr uint32_t FLAGS_999_SHORT_ANGLES = 0x02;
constexpr uint32_t FLAGS_999_UNKNOWN = 0x80000000u;
constexpr uint32_t DEFAULT_FLAGS_999 = FLAGS_999_INT32_COORDINATES | FLAGS_999_SHORT_ANGLES;
// The extended dialect: the magics before the extension words in a
// server-info, the second word's bits, the first word's one bit, and the
// flags word of 999 with the extensions on (float coordinates, 16-bit angles).
constexpr uint32_t EXTENSIONS_MAGIC = 0x58455446;
constexpr uint32_t EXTENSIONS_2_MAGIC = 0x32455446;
constexpr uint32_t EXTENSION_VOICE = 0x02;
constexpr uint32_t EXTENSION_DELTAS = 0x08;
constexpr uint32_t EXTENSION_GAME_FOLDER = 0x20;
constexpr uint32_t DEFAULT_EXTENSIONS = EXTENSION_DELTAS | EXTENSION_GAME_FOLDER;
constexpr uint32_t EXTENSION_EVENTS = 0x40000000;  // of the first word
constexpr uint32_t EXTENDED_FLAGS_999 = FLAGS_999_FLOAT_COORDINATES | FLAGS_999_SHORT_ANGLES;

constexpr uint64_t KIB = 1024;
constexpr uint64_t MIB = 1024 * KIB;
constexpr size_t MAX_BLOCK_LENGTH = 65536;
constexpr int MAX_LEVELS = 200;  // what one conversion can hold
constexpr double FRAME_SECONDS = 1.0 / 72.0;

}  // namespace marathon_gen
