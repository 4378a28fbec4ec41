// marathon_gen: writes a synthetic marathon recording, one demo file that
// runs through several levels, for trying out and measuring vorlan.
//
//   marathon_gen [--protocol 15|666|999|3503|3504 | --protocols LIST] [--flags F]
//                [--levels N] [--seed N] [--size BYTES [--level-size BYTES]] [--baselines N]
//                [--level-start plain|banner] [--scaled] [--rerelease]
//                [--last-block BYTES] [--extend-bytes] [--client-program]
//                [--mid-level] [--events] [--empty-blocks] [--client-records]
//                [--engine-codes] [--zero-tail BYTES] <output>
//
// Without --size it writes a small recording of N levels (default 5) that
// holds every kind of text the conversion looks at, written as a game server
// sends it so that the game plays it to its end. With --size it writes a
// recording of about that many bytes made mostly of frames of play, with a
// level start every few megabytes, or with --level-size every half to one
// and a half times that many bytes. Under protocol 999 every server-info
// carries the flags word F (default 0x82), which sets the sizes of the
// coordinates and angles of the messages after it. --baselines adds that many
// entities announced by extended baselines (code 42) of varied entity numbers
// and flags to each level's sign-on (666 and 999). --level-start banner opens
// each level's first block with a banner print, the command
// "cl_serverextension_download 2\n" and an empty command before the
// server-info, as servers of one engine family write it. --protocols gives
// the protocol of each level in turn (e.g. 666,999,15, repeated as needed; a
// 999 may carry its own flags word, 999:0x14), as a server switches it at a
// level start. --scaled gives entity updates a scale under 666 too (as under
// 999), --rerelease adds what games for the re-release send under every
// protocol (code 56, a sound played to one player, and code 52, an
// achievement), and --last-block pads each level's last block, the one with
// its reconnect, to that many bytes. Protocols 3503 and 3504 (alone, or in a
// list with 15) give levels as the other engine family's servers send them,
// with every code and every entity-frame bit of its protocol and no
// "reconnect\n"; its 15 levels, and --extend-bytes with 15 alone, have
// entity updates with extend bytes; --client-program adds a game's client
// program: its download blocks first, its entities (code 58) and a temporary
// entity of the game's own type in frames. 15+, 666+ and 999+ in --protocols
// give levels of the extended dialect (a server's protocol extensions on):
// a server-info with prefixed extension words (the second word 0x28, or the
// one after the '+'), every code and delta bit the words allow, the "cmd
// pext\n" block before the first; plain levels may stand between them;
// --mid-level starts the recording with the server-info a recorder rebuilds
// mid-level, --events adds the first word and voice, codes 83 and 84.
// --empty-blocks, --client-records, --engine-codes and --zero-tail add what
// one engine writes and the games play (blocks of length 0, records of the
// client's own, sounds and codes of 666 under 15, scales under 666) and what
// a power cut leaves (zeros after the last block) to a small recording; all
// but --engine-codes to the other family's too. The same arguments always give the same bytes. The output is
// never written over.
#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#endif

namespace {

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

// Stat indices the game keeps, below 32.
constexpr uint8_t STAT_TOTAL_SECRETS = 11;
constexpr uint8_t STAT_TOTAL_MONSTERS = 12;
constexpr uint8_t STAT_SECRETS = 13;
constexpr uint8_t STAT_MONSTERS = 14;
constexpr uint8_t CODE_ENTITY = 0x80;     // 128..255: flag-coded entity update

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
constexpr int MAX_EXTRA_BASELINES = 500;
constexpr uint32_t UNSET_FLAGS = 0xFFFFFFFF;  // a 999 level without a flags word of its own
constexpr uint64_t MIN_LAST_BLOCK = 64;
constexpr uint64_t MAX_ZERO_TAIL = uint64_t{16} << 20;

constexpr uint64_t KIB = 1024;
constexpr uint64_t MIB = 1024 * KIB;
constexpr size_t FLUSH_THRESHOLD = 8 * MIB;
constexpr size_t MAX_BLOCK_LENGTH = 65536;
constexpr int MAX_LEVELS = 200;  // what one conversion can hold
constexpr int DEFAULT_LEVELS = 5;
constexpr double FRAME_SECONDS = 1.0 / 72.0;

// Small, fast and the same everywhere, unlike the standard distributions.
class random_source {
public:
    explicit random_source(uint64_t seed) : state_(seed) {}

    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // A number in [low, high].
    int between(int low, int high) {
        return low + static_cast<int>(next() % static_cast<uint64_t>(high - low + 1));
    }
    bool chance(double probability) {
        return static_cast<double>(next() >> 11) * 0x1.0p-53 < probability;
    }
    // Each of the bits in `candidates` set with the given probability.
    uint32_t bits(uint32_t candidates, double probability) {
        uint32_t chosen = 0;
        for (uint32_t bit = 1; bit != 0 && bit <= candidates; bit <<= 1)
            if ((candidates & bit) && chance(probability)) chosen |= bit;
        return chosen;
    }
    template <typename T>
    const T& pick(const std::vector<T>& choices) {
        return choices[next() % choices.size()];
    }

private:
    uint64_t state_;
};

uint32_t float_bits(float value) { return std::bit_cast<uint32_t>(value); }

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
    recording_writer(FILE* out, int protocol, uint32_t flags_999, uint64_t seed, const recording_extras& extras)
        : out_(out), protocol_(protocol), flags_999_(flags_999), random_(seed), extras_(extras) {
        buffer_.reserve(FLUSH_THRESHOLD + 2 * MAX_BLOCK_LENGTH);
    }

    // The protocol (and its flags word) of the next version and server-info
    // messages, as a server switches it at a level start.
    void switch_protocol(int protocol, uint32_t flags_999) {
        protocol_ = protocol;
        flags_999_ = flags_999;
    }

    random_source& random() { return random_; }
    uint64_t bytes_so_far() const { return flushed_ + buffer_.size(); }
    bool failed() const { return failed_; }

    void cdtrack_line(int track) {
        const std::string line = std::to_string(track) + "\n";
        append(line);
    }

    void begin_block() {
        block_start_ = buffer_.size();
        buffer_.resize(buffer_.size() + 16);
    }

    // Closes the block with its length and view angles; may flush.
    void end_block() {
        const size_t length = buffer_.size() - block_start_ - 16;
        const float pitch = static_cast<float>(random_.between(-30, 30));
        const float yaw = static_cast<float>(random_.between(0, 359)) + 0.5f;
        store_le32(block_start_, static_cast<uint32_t>(length));
        store_le32(block_start_ + 4, float_bits(pitch));
        store_le32(block_start_ + 8, float_bits(yaw));
        store_le32(block_start_ + 12, float_bits(0.0f));
        if (buffer_.size() >= FLUSH_THRESHOLD) flush();
    }

    // A block of length 0, its view angles as a frame's.
    void empty_block() {
        begin_block();
        end_block();
    }

    // A record of what the client sent: a move (the time, the view angles,
    // three speeds, the buttons and an impulse) behind a length word with
    // bit 31 set.
    void client_record() {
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

    // Zeros after the last block, where a file system left the file's size
    // ahead of its data.
    void zero_tail(size_t count) { buffer_.resize(buffer_.size() + count, 0); }

    bool flush() {
        if (!buffer_.empty() && std::fwrite(buffer_.data(), 1, buffer_.size(), out_) != buffer_.size())
            failed_ = true;
        flushed_ += buffer_.size();
        buffer_.clear();
        return !failed_;
    }

    // --- messages ----------------------------------------------------------

    void nop() { buffer_.push_back(CODE_NOP); }

    void version() {
        buffer_.push_back(CODE_VERSION);
        le32(static_cast<uint32_t>(protocol_));
        use_rules(0);
    }

    // The head of a server-info: the protocol, under 999 the flags word,
    // which holds for the messages after it, the player slots and the game
    // type; its lists follow.
    void server_info_head(uint8_t players, uint8_t game_type) {
        buffer_.push_back(CODE_SERVER_INFO);
        le32(static_cast<uint32_t>(protocol_));
        if (protocol_ == 999) le32(flags_999_);
        buffer_.push_back(players);
        buffer_.push_back(game_type);
        use_rules(flags_999_);
    }

    void server_info(std::string_view level) {
        server_info_head(16, 1);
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

    // A server-info of the extended dialect: the prefix of the second
    // extension word (and, when `first_word` is not 0, that of the first,
    // before it or with `second_first` after it), the protocol, under 999
    // its flags word, with the second word's 0x20 the game folder, then the
    // lists as server_info writes them.
    void extended_server_info(std::string_view level, uint32_t second_word, uint32_t first_word,
                              std::string_view folder, bool second_first = false) {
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

    // The banner print and the two commands that servers of one engine
    // family send before a level's server-info.
    void extension_banner() {
        print("\nmarathon_gen server 1.0\n\n");
        command("cl_serverextension_download 2\n");
        command("");
    }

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

    void light_style(int style, std::string_view pattern) {
        buffer_.push_back(CODE_LIGHT_STYLE);
        buffer_.push_back(static_cast<uint8_t>(style));
        text(pattern);
    }

    void signon(uint8_t stage) {
        buffer_.push_back(CODE_SIGNON);
        buffer_.push_back(stage);
    }

    // The player's state: a flag word saying which fields follow.
    void client_data() {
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
    void entity_update() {
        uint32_t flags = random_.bits(0x0E, 0.6) | random_.bits(0x50, 0.35) | random_.bits(0x20, 0.2);
        if (random_.chance(0.3)) flags |= 0x01 | random_.bits(0x7F00, 0.15);
        if (flags == 0) flags = 0x02;
        const uint32_t mask = rules_666_ ? ENTITY_BYTES_666 : ENTITY_BYTES_15;
        size_t flag_bytes = (flags & 0x01) ? 1 : 0;
        if (rules_666_ && (flags & 0x01) && random_.chance(0.1)) {
            flags |= 0x8000 | random_.bits(0x7F0000, 0.25);
            // A scale under 666 only when asked for; the random bits stay
            // drawn alike, so that the rest of the recording stays the same.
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

    void sound() {
        uint32_t flags = random_.bits(0x03, 0.3);
        if (rules_666_) flags |= random_.bits(0x18, 0.2);
        buffer_.push_back(CODE_SOUND);
        buffer_.push_back(static_cast<uint8_t>(flags));
        filler(4 - 1 + 3 * coordinate_size_ + static_cast<size_t>(std::popcount(flags & 0x1B)));
    }

    // An effect: a point, two points (a beam) or a point and two bytes (a
    // coloured explosion), by subtype.
    void temp_entity() {
        static constexpr uint8_t points_by_subtype[] = {1, 1, 1, 1, 1, 2, 2, 1, 1, 2, 1, 1, 1, 2};
        const int subtype = random_.between(0, 13);
        buffer_.push_back(CODE_TEMP_ENTITY);
        buffer_.push_back(static_cast<uint8_t>(subtype));
        const size_t points = points_by_subtype[subtype];
        filler(3 * coordinate_size_ * points + (points == 2 ? 2 : 0) + (subtype == 12 ? 2 : 0));
    }

    void set_angle() {
        buffer_.push_back(CODE_SET_ANGLE);
        filler(3 * angle_size_);
    }

    // What games written for the re-release send, under every protocol: a
    // sound played to one player (its number in two bytes with flag 0x10,
    // which a server uses for numbers past 255 and the game reads for any)
    // and an achievement's name.
    void local_sound(int sound_number, bool large) {
        buffer_.push_back(CODE_LOCAL_SOUND);
        buffer_.push_back(large ? 0x10 : 0x00);
        buffer_.push_back(static_cast<uint8_t>(sound_number));
        if (large) buffer_.push_back(static_cast<uint8_t>(sound_number >> 8));
    }
    void achievement(std::string_view name) { text_message(CODE_ACHIEVEMENT, name); }

    // The reconnect that ends a level, in a block that the prints before it
    // take to the length asked for.
    void reconnect() {
        constexpr size_t reconnect_bytes = 1 + 10 + 1;
        if (extras_.last_block != 0) pad_block(extras_.last_block, reconnect_bytes);
        command("reconnect\n");
    }

    // Prints that take the open block to `length` bytes once `reserved`
    // more are written; nothing when it is that long already.
    void pad_block(size_t length, size_t reserved) {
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

    // One of the messages that exist only under protocols 666 and 999;
    // nothing under protocol 15.
    void protocol_666_extra() {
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
    // A map position: in eighths of a unit as a 16-bit word, or under 999 as
    // its flags say: a float, sixteenths of a unit in 32 bits, or whole units
    // in 16 bits and 256ths in a byte.
    void put_coord(double units) {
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
    // An angle: in 256ths of a turn, or under 999 as its flags say: a float
    // of degrees or 65536ths of a turn.
    void put_angle(double degrees) {
        if (flags_in_force_ & FLAGS_999_FLOAT_ANGLES)
            put_float(degrees);
        else if (flags_in_force_ & FLAGS_999_SHORT_ANGLES)
            put_short(static_cast<int>(degrees * 65536.0 / 360.0) & 0xFFFF);
        else
            buffer_.push_back(static_cast<uint8_t>(static_cast<int>(degrees * 256.0 / 360.0) & 0xFF));
    }
    // A precise angle of the extended dialect: a float where angles are
    // floats, else 65536ths of a turn.
    void put_precise_angle(double degrees) {
        if (flags_in_force_ & FLAGS_999_FLOAT_ANGLES)
            put_float(degrees);
        else
            put_short(static_cast<int>(degrees * 65536.0 / 360.0) & 0xFFFF);
    }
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

    // The rules of the recording's protocol from here on, under 999 with the
    // flags word `flags`.
    void use_rules(uint32_t flags) {
        rules_666_ = protocol_ == 666 || protocol_ == 999;
        rules_999_ = protocol_ == 999;
        flags_in_force_ = rules_999_ ? flags : 0;
        coordinate_size_ = (flags_in_force_ & (FLAGS_999_FLOAT_COORDINATES | FLAGS_999_INT32_COORDINATES)) ? 4
                           : (flags_in_force_ & FLAGS_999_24BIT_COORDINATES)                                ? 3
                                                                                                            : 2;
        angle_size_ = (flags_in_force_ & FLAGS_999_FLOAT_ANGLES) ? 4 : (flags_in_force_ & FLAGS_999_SHORT_ANGLES) ? 2 : 1;
    }

    // The flags of an extended baseline or static: a two-byte model and
    // frame and a translucency, and under 999 a scale, a byte each.
    uint32_t extended_flags() { return random_.bits(rules_999_ ? 0x0F : 0x07, 0.5); }

    // An extended baseline (code 42): the entity number, then its flags;
    // a model, a frame, a colour map, a skin, the origin and the angles.
    void extended_baseline() {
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
    void extended_static() {
        const uint32_t flags = extended_flags();
        buffer_.push_back(CODE_FLAGGED_43);
        buffer_.push_back(static_cast<uint8_t>(flags));
        filler(4 + 3 * coordinate_size_ + 3 * angle_size_ + static_cast<size_t>(std::popcount(flags)));
    }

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
            const size_t now = std::min<size_t>(count, 8);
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

// Level names as a run gives them: the start map between the episode maps.
std::string level_name(int index) {
    if (index % 2 == 0) return "start";
    const int map = index / 2;
    return "e" + std::to_string(map / 8 % 4 + 1) + "m" + std::to_string(map % 8 + 1);
}

const std::vector<std::string> ORDINARY_PRINTS = {
    "You got the shells\n", "You receive 25 health\n", "You got the nails\n",
    "You got the rockets\n", "You got the Grenade Launcher\n", "Player was gibbed by an Ogre\n",
};

// Screen texts that are no grenade counters and stay in the level demos.
const std::vector<std::string> KEPT_SCREEN_TEXTS = {
    "Grenades are in the crate", "grenade 2", "GrenadeLauncher", "Ogre Grenade", "The Ogre wakes",
    "You need the silver key",
};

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

// Frames of play and the fixed parts of a level, shared by both sizes.
class recording_builder {
public:
    recording_builder(recording_writer& writer, int entity_low, int entity_high, bool banner)
        : writer_(writer), random_(writer.random()), entity_low_(entity_low), entity_high_(entity_high),
          banner_(banner) {}

    void leading_blocks() {
        writer_.begin_block();
        writer_.nop();
        writer_.end_block();
        writer_.begin_block();
        writer_.print("Connecting to the server...\n");
        writer_.end_block();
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
            frame([this] { writer_.print(random_.pick(ORDINARY_PRINTS)); });
        } else if (roll < 10) {
            frame([this] { writer_.screen_text(grenade_counter(random_)); });
        } else if (roll < 12) {
            frame([this] { writer_.screen_text(random_.pick(KEPT_SCREEN_TEXTS)); });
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
    served_level_builder(recording_writer& writer, int extra_baselines, bool banner)
        : writer_(writer), random_(writer.random()),
          protocol_666_(writer.protocol() == 666 || writer.protocol() == 999),
          protocol_999_(writer.protocol() == 999), extra_baselines_(extra_baselines), banner_(banner),
          engine_codes_(writer.extras().engine_codes) {}

    // Blocks before the first level, as a client records while it connects.
    void leading_blocks() {
        writer_.begin_block();
        writer_.nop();
        writer_.end_block();
        writer_.begin_block();
        writer_.print("Connecting to the server...\n");
        writer_.end_block();
    }

    void level(std::string_view name, bool last) {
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
                frame([&] { writer_.screen_text(random_.pick(KEPT_SCREEN_TEXTS)); });
            } else if (i % 11 == 2) {
                frame([&] { writer_.print(random_.pick(ORDINARY_PRINTS)); });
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

private:
    // Model and sound numbers count from 1 in the order of the server-info.
    static constexpr int MODEL_PLAYER = 2;
    static constexpr int MODEL_GRENADE = 3;
    static constexpr int MODEL_OGRE = 4;
    static constexpr int SOUND_COUNT = 3;
    static constexpr int PLAYER_ENTITY = 1;
    static constexpr int FIRST_OGRE = 2;
    static constexpr int OGRES = 4;
    static constexpr int SPARE_OGRE_ENTITY = 8;
    static constexpr int GRENADE_ENTITY = 300;  // numbered past 255: two bytes
    static constexpr int FIRST_EXTRA_ENTITY = 16;  // of the entities only a baseline announces
    static constexpr int LIGHT_STYLES = 12;

    // Entity update flags.
    static constexpr uint32_t U_MOREBITS = 0x0001;
    static constexpr uint32_t U_ORIGIN1 = 0x0002;
    static constexpr uint32_t U_ORIGIN2 = 0x0004;
    static constexpr uint32_t U_ORIGIN3 = 0x0008;
    static constexpr uint32_t U_ANGLE2 = 0x0010;
    static constexpr uint32_t U_FRAME = 0x0040;
    static constexpr uint32_t U_SIGNAL = 0x0080;
    static constexpr uint32_t U_MODEL = 0x0400;
    static constexpr uint32_t U_LONGENTITY = 0x4000;
    static constexpr uint32_t U_EXTEND1 = 0x8000;    // protocol 666
    static constexpr uint32_t U_ALPHA = 0x10000;     // protocol 666
    static constexpr uint32_t U_SCALE = 0x100000;    // protocols 666 and 999

    // Extended baseline and static flags (protocol 666).
    static constexpr uint8_t B_LARGEMODEL = 0x01;
    static constexpr uint8_t B_LARGEFRAME = 0x02;
    static constexpr uint8_t B_ALPHA = 0x04;
    static constexpr uint8_t B_SCALE = 0x08;  // protocol 999

    // Client data flags.
    static constexpr uint32_t SU_VIEWHEIGHT = 0x0001;
    static constexpr uint32_t SU_VELOCITY1 = 0x0020;
    static constexpr uint32_t SU_VELOCITY2 = 0x0040;
    static constexpr uint32_t SU_ITEMS = 0x0200;
    static constexpr uint32_t SU_ONGROUND = 0x0400;
    static constexpr uint32_t SU_ARMOR = 0x2000;
    static constexpr uint32_t SU_EXTEND1 = 0x8000;   // protocol 666
    static constexpr uint32_t SU_SHELLS2 = 0x80000;  // protocol 666

    static constexpr uint32_t ITEMS = 0x1009;  // shotgun, grenade launcher, axe
    static constexpr uint8_t ACTIVE_WEAPON = 0x08;

    void sign_on(std::string_view name) {
        writer_.begin_block();
        if (banner_) writer_.extension_banner();
        server_info(name);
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

    void server_info(std::string_view name) {
        writer_.server_info_head(1, 0);  // one player, cooperative or single
        writer_.put_text("The level " + std::string(name));
        writer_.put_text("maps/" + std::string(name) + ".bsp");
        writer_.put_text("progs/player.mdl");
        writer_.put_text("progs/grenade.mdl");
        writer_.put_text("progs/ogre.mdl");
        writer_.put_byte(0);
        writer_.put_text("weapons/grenade.wav");
        writer_.put_text("weapons/r_exp3.wav");
        writer_.put_text("ogre/ogwake.wav");
        writer_.put_byte(0);
    }

    void origin_and_angles(double x, double y, double z, double yaw) {
        writer_.put_coord(x);
        writer_.put_angle(0.0);
        writer_.put_coord(y);
        writer_.put_angle(yaw);
        writer_.put_coord(z);
        writer_.put_angle(0.0);
    }

    void baseline(int entity, int model, double x) {
        writer_.put_byte(CODE_BASELINE);
        writer_.put_short(entity);
        writer_.put_byte(static_cast<uint8_t>(model));
        writer_.put_byte(0);  // frame
        writer_.put_byte(0);  // colormap: the level's own colours
        writer_.put_byte(0);  // skin
        origin_and_angles(x, 128.0, 24.0, 90.0);
    }

    void static_entity() {
        writer_.put_byte(CODE_STATIC_ENTITY);
        writer_.put_byte(MODEL_GRENADE);
        writer_.put_byte(0);
        writer_.put_byte(0);
        writer_.put_byte(0);
        origin_and_angles(-64.0, 32.0, 8.0, 0.0);
    }

    void static_sound(uint8_t code) {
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
    void protocol_666_baselines() {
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
    void extra_baseline(int index) {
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

    void stat(uint8_t index, uint32_t value) {
        writer_.put_byte(CODE_STAT);
        writer_.put_byte(index);
        writer_.put_long(value);
    }

    // The player's state: always the items and the fixed fields, sometimes
    // speed and armour; under protocol 666 now and then a third flag byte.
    void client_data() {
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
    void entity_update(int entity, uint32_t flags, int model, int frame, double x, double y, double z) {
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

    void sound(int entity, int sound_number) {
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
    void temp_entity() {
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

    void protocol_666_effect() {
        if (!protocol_666_ && !engine_codes_) return;
        if (random_.chance(0.5)) {
            writer_.put_byte(CODE_EMPTY_40);  // a bonus flash
            return;
        }
        writer_.put_byte(CODE_FIXED_41);  // fog, of no density
        for (int i = 0; i < 4; ++i) writer_.put_byte(0);
        writer_.put_short(0);
    }

    void monster_killed() {
        writer_.put_byte(CODE_KILLED_MONSTER);
        stat(STAT_MONSTERS, static_cast<uint32_t>(++kills_ % (OGRES + 1)));
    }

    // One frame: the time, the player's state, the entities that moved, and
    // now and then a sound, an effect and `extra`.
    template <typename Extra>
    void frame(Extra extra) {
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
    void lone_grenade_counter() {
        grenades_ = std::max(grenades_ - 1, 0);
        writer_.begin_block();
        writer_.screen_text(grenade_counter(random_));
        writer_.end_block();
    }

    // The intermission: the recorded time, a few frames, then the server's
    // reconnect to the next level.
    void level_end() {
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
    void disconnect() {
        writer_.begin_block();
        writer_.put_byte(CODE_DISCONNECT);
        writer_.end_block();
    }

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

// --- the other engine family: protocols 3504 and 3503, its 15 -----------------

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
        block([&] { writer_.command("\ncl_downloadbegin " + std::to_string(PROGRAM_SIZE) + " csprogs.dat\n"); });
        block([&] {
            writer_.put_byte(CODE_DOWNLOAD_DATA);
            writer_.put_long(0);
            writer_.put_short(PROGRAM_SIZE);
            writer_.put_filler(PROGRAM_SIZE);
        });
        block([&] {
            writer_.command("\ncl_downloadfinished " + std::to_string(PROGRAM_SIZE) + " " + std::string(PROGRAM_CRC) + "\n");
        });
    }

    void level(const std::string& name, bool last) {
        own_ = writer_.protocol() != 15;
        c_ = own_ ? 4 : 2;
        a_ = own_ ? 2 : 1;
        frame_head_ = writer_.protocol() == 3504 ? 8 : 4;
        block([&] {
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
        block([&] { writer_.nop(); });
        block([&] {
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
        block([&] {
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
            if (i == FRAMES_PER_LEVEL / 2) block([&] { writer_.screen_text(grenade_counter(random_)); });
            if (extras.empty_blocks && i % 10 == 5) writer_.empty_block();
            if (extras.client_records && i % 4 == 1) writer_.client_record();
        }
        if (last) {
            block([&] { recorded_time_prints(writer_, random_); });
            block([&] { writer_.put_byte(CODE_DISCONNECT); });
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
    static constexpr uint8_t CODE_STAT_BYTE = 51;
    static constexpr uint8_t CODE_EFFECT = 52;
    static constexpr uint8_t CODE_EFFECT_LARGE = 53;
    static constexpr uint8_t CODE_LATE_PRECACHE = 54;
    static constexpr uint8_t CODE_BASELINE_LARGE = 55;
    static constexpr uint8_t CODE_STATIC_ENTITY_LARGE = 56;
    static constexpr uint8_t CODE_ENTITY_FRAME = 57;
    static constexpr uint8_t CODE_CLIENT_ENTITIES = 58;
    static constexpr uint8_t CODE_STATIC_SOUND_LARGE = 59;
    static constexpr uint8_t CODE_TRAIL = 60;
    static constexpr uint8_t CODE_POINT_PARTICLES = 61;
    static constexpr uint8_t CODE_POINT_PARTICLE = 62;
    static constexpr uint8_t GAME_OWN_TEMPORARY_ENTITY = 200;

    template <class Messages>
    void block(Messages&& messages) {
        writer_.begin_block();
        messages();
        writer_.end_block();
    }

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
        block([&] {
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
        block([&] {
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
        block([&] {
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
            if (bits >> 24) bits |= 0x808080;
            else if (bits >> 16) bits |= 0x8080;
            else if (bits >> 8) bits |= 0x80;
            writer_.put_byte(static_cast<uint8_t>(bits));
            for (unsigned at = 1; at < 4 && (bits >> (8 * at - 1) & 1u); ++at)
                writer_.put_byte(static_cast<uint8_t>(bits >> (8 * at)));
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

// --- the extended dialect of 15, 666 and 999 ------------------------------------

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
            if (first) block([&] { writer_.command("cmd pext\n"); });
            served_start(name, first_word);
        }
        // The first frame forgets every entity and sends each it shows.
        frame(true);
        for (int i = 1; i < FRAMES_PER_LEVEL; ++i) {
            frame(false);
            if (i == FRAMES_PER_LEVEL / 3) rare_messages();
            if (i == FRAMES_PER_LEVEL / 2) block([&] { writer_.screen_text(grenade_counter(random_)); });
        }
        block([&] {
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
        block([&] { writer_.command("reconnect\n"); });
        if (last) block([&] { writer_.put_byte(CODE_DISCONNECT); });
    }

private:
    static constexpr int FRAMES_PER_LEVEL = 40;
    static constexpr int ENTITIES = 24;
    static constexpr uint8_t CODE_STAT_BYTE = 51;
    static constexpr uint8_t CODE_LATE_PRECACHE = 54;
    static constexpr uint8_t CODE_TRAIL = 60;
    static constexpr uint8_t CODE_POINT_PARTICLES = 61;
    static constexpr uint8_t CODE_POINT_PARTICLE = 62;
    static constexpr uint8_t CODE_BASELINE_EXTENDED = 66;
    static constexpr uint8_t CODE_STATIC_EXTENDED = 21;
    static constexpr uint8_t CODE_STAT_TEXT = 78;
    static constexpr uint8_t CODE_STAT_FLOAT = 79;
    static constexpr uint8_t CODE_CLIENT_EVENT = 83;
    static constexpr uint8_t CODE_VOICE = 84;
    static constexpr uint8_t CODE_RELATIVE_ANGLES = 85;
    static constexpr uint8_t CODE_ENTITY_UPDATES = 86;
    static constexpr uint32_t ALL_DELTA_BITS = 0x7FFFFFFF;

    template <class Messages>
    void block(Messages&& messages) {
        writer_.begin_block();
        messages();
        writer_.end_block();
    }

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
        if (bits >> 24) bits |= 0x808080;
        else if (bits >> 16) bits |= 0x8080;
        else if (bits >> 8) bits |= 0x80;
        writer_.put_byte(static_cast<uint8_t>(bits));
        for (unsigned at = 1; at < 4 && ((bits >> (8 * at - 1)) & 1u); ++at)
            writer_.put_byte(static_cast<uint8_t>(bits >> (8 * at)));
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
        if (has(6)) {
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
        block([&] {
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
            entity_number(random_.chance(0.3) ? 0x9001 : 1, random_.chance(0.5));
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
                writer_.put_byte(0x0F);
                writer_.put_short(2);
                writer_.put_short(0);
                writer_.put_filler(2);
                for (int i = 0; i < 3; ++i) {
                    coords(1);
                    angles(1);
                }
                writer_.put_filler(2);
            } else {
                writer_.put_byte(CODE_BASELINE);
                writer_.put_short(static_cast<int>(entity));
                writer_.put_filler(4);
                for (int i = 0; i < 3; ++i) {
                    coords(1);
                    angles(1);
                }
            }
        }
        for (int i = 0; i < 3; ++i) {
            if (deltas_) {
                writer_.put_byte(CODE_STATIC_EXTENDED);
                delta(0x0407 | (i == 2 ? 0x30000 : 0));
            } else {
                writer_.put_byte(CODE_STATIC_ENTITY);
                writer_.put_filler(4);
                for (int axis = 0; axis < 3; ++axis) {
                    coords(1);
                    angles(1);
                }
                // Code 43 with a 16-bit model, frame, an alpha and a scale.
                writer_.put_byte(CODE_STATIC_ENTITY_2);
                writer_.put_byte(0x0F);
                writer_.put_short(2);
                writer_.put_short(0);
                writer_.put_filler(2);
                for (int axis = 0; axis < 3; ++axis) {
                    coords(1);
                    angles(1);
                }
                writer_.put_filler(2);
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
        block([&] {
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
        block([&] {
            writer_.command("//ui 0 \"name\" \"player\"\n");
            late_precaches();
            baselines();
            writer_.signon(2);
        });
        block([&] {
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
        block([&] {
            writer_.extended_server_info(name, word_, first_word, "id1");
            writer_.signon(1);
        });
        block([&] {
            baselines();
            if (word_ != 0) {
                writer_.put_byte(CODE_LATE_PRECACHE);
                writer_.put_short(0x4000 | 1);
                writer_.put_text("te_explosion");
            }
            writer_.signon(2);
        });
        block([&] {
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
        block([&] {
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
            block([&] {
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
            block([&] {
                time();
                writer_.put_byte(CODE_CLIENT_EVENT);
                writer_.put_filler(20);
            });
        }
        block([&] {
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

// A level's protocol and, under 999, its flags word; with `extended`, the
// level is of the extended dialect with the second extension word `word`.
struct level_protocol {
    int protocol;
    uint32_t flags_999;
    bool extended = false;
    uint32_t word = 0;
};

// The protocol of each level in turn, the list repeated as long as needed.
using protocol_cycle = std::vector<level_protocol>;

void switch_for_level(recording_writer& writer, const protocol_cycle& protocols, int level) {
    const level_protocol& next = protocols[static_cast<size_t>(level) % protocols.size()];
    writer.switch_protocol(next.protocol, next.flags_999);
}

// A few dozen blocks per level, with every text the conversion edits, as a
// game server sends them.
void write_small(recording_writer& writer, const protocol_cycle& protocols, int levels, int extra_baselines,
                 bool banner) {
    served_level_builder builder(writer, extra_baselines, banner);
    builder.leading_blocks();
    for (int level = 0; level < levels; ++level) {
        switch_for_level(writer, protocols, level);
        builder.level(level_name(level), level + 1 == levels);
    }
}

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
            if (level == 0) plain.leading_blocks();
            plain.level(level_name(level), last);
        }
    }
}

// Frames of play up to about `size` bytes, a level start every few megabytes,
// or with a `level_size` every half to one and a half times it, within what
// a conversion holds.
void write_large(recording_writer& writer, const protocol_cycle& protocols, uint64_t size, uint64_t level_size,
                 bool banner) {
    random_source& random = writer.random();
    recording_builder builder(writer, 12, 28, banner);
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

struct arguments {
    int protocol = 666;
    bool protocol_given = false;
    protocol_cycle protocols;  // from --protocols; else the one protocol
    recording_extras extras;
    uint32_t flags_999 = DEFAULT_FLAGS_999;
    bool flags_given = false;
    int extra_baselines = 0;
    bool banner = false;
    int levels = DEFAULT_LEVELS;
    bool levels_given = false;
    uint64_t seed = 1;
    uint64_t size = 0;
    uint64_t level_size = 0;  // with --size: about this many bytes a level
    bool extend_bytes = false;    // the other engine family's 15
    bool client_program = false;  // a game that ships a client program (3503, 3504)
    bool family_3504 = false;     // levels of the other engine family
    bool extended = false;        // levels of the extended dialect among them
    bool mid_level = false;       // the extended recording started mid-level
    bool events = false;          // the first extension word, codes 83 and 84
    const char* output = nullptr;
};

void usage(FILE* to) {
    std::fputs(
        "usage: marathon_gen [--protocol 15|666|999|3503|3504 | --protocols LIST] [--flags F]\n"
        "                    [--levels N] [--seed N] [--size BYTES [--level-size BYTES]] [--baselines N]\n"
        "                    [--level-start plain|banner] [--scaled] [--rerelease]\n"
        "                    [--last-block BYTES] [--extend-bytes] [--client-program]\n"
        "                    [--mid-level] [--events] [--empty-blocks] [--client-records]\n"
        "                    [--engine-codes] [--zero-tail BYTES] <output>\n"
        "  --protocol     protocol of the recording (default 666)\n"
        "  --protocols    the protocol of each level in turn, repeated as needed: 15, 666,\n"
        "                 999 or 999:F (with its own flags word), or 15, 3503 and 3504,\n"
        "                 separated by commas; 15+, 666+ and 999+ are levels of the extended\n"
        "                 dialect (second extension word 0x28, or the one after the '+')\n"
        "  --flags        protocol 999's flags word, which sets the sizes of coordinates\n"
        "                 and angles: decimal or 0x-hexadecimal, below 0x80000000\n"
        "                 (default 0x82: 4-byte coordinates, 2-byte angles)\n"
        "  --levels       number of levels of a small recording, 1 to 200 (default 5)\n"
        "  --seed         seed of the content; the same seed gives the same file (default 1)\n"
        "  --size         write a large recording of about this size instead; BYTES may end\n"
        "                 in K, M or G (1024, 1024^2, 1024^3), e.g. 100M\n"
        "  --level-size   with --size: levels of half to one and a half times this many\n"
        "                 bytes, at least 8K (default: 2 to 6 megabytes)\n"
        "  --baselines    entities announced by extended baselines in each level of a\n"
        "                 small recording, of varied entity numbers and flags, 0 to 500\n"
        "                 (protocols 666 and 999; default 0)\n"
        "  --level-start  banner: each level's first block opens with a banner print, the\n"
        "                 command \"cl_serverextension_download 2\\n\" and an empty command\n"
        "                 before the server-info; plain (the default): the server-info first\n"
        "  --scaled       entity updates with a scale under protocol 666 too\n"
        "  --rerelease    codes 52 (an achievement) and 56 (a sound played to one player)\n"
        "  --last-block   the length of each level's last block, the one with its\n"
        "                 reconnect, 64 to 65536 (padded with prints)\n"
        "  --extend-bytes levels of protocol 15 as the engine family of 3503 and 3504\n"
        "                 writes them, entity updates with extend bytes (with --protocol 15\n"
        "                 or in a --protocols list with 3503 and 3504)\n"
        "  --client-program  a game that ships a client program: its download blocks\n"
        "                 open the recording, its entities ride in frames (3503, 3504)\n"
        "  --mid-level    the first level of the extended dialect as a recording started\n"
        "                 mid-level has it: the server-info the recorder rebuilds\n"
        "  --events       levels of the extended dialect also announce the first extension\n"
        "                 word and voice, and carry codes 83 and 84\n"
        "  --empty-blocks blocks of length 0 now and then, one right before each later\n"
        "                 server-info (its level's last block) and one as the last block\n"
        "  --client-records  records of what the client sent, between frames\n"
        "  --engine-codes sounds with a wide entity, a wide sound number and (under 15) a\n"
        "                 speed, codes 37 and 40 to 44 under 15 too, and the scale of\n"
        "                 codes 42 and 43 under 666\n"
        "  --zero-tail    that many zero bytes after the last block, as a file system\n"
        "                 leaves a recording cut by a power cut, up to 16M\n"
        "The output file must not exist.\n",
        to);
}

int fail(const std::string& message) {
    std::fprintf(stderr, "marathon_gen: error: %s\n", message.c_str());
    return 1;
}

// A whole decimal number with an optional K, M or G suffix.
bool parse_number(const char* text, uint64_t& value, bool suffix_allowed) {
    if (!text || *text < '0' || *text > '9') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(text, &end, 10);
    if (errno != 0) return false;
    uint64_t scale = 1;
    if (suffix_allowed && *end != '\0' && end[1] == '\0') {
        switch (*end) {
        case 'K': case 'k': scale = KIB; break;
        case 'M': case 'm': scale = MIB; break;
        case 'G': case 'g': scale = 1024 * MIB; break;
        default: return false;
        }
        ++end;
    }
    if (*end != '\0' || parsed > UINT64_MAX / scale) return false;
    value = parsed * scale;
    return true;
}

// A flags word: a whole decimal number, or hexadecimal after "0x".
bool parse_flags(const char* text, uint64_t& value) {
    if (!text || std::strncmp(text, "0x", 2) != 0) return parse_number(text, value, false);
    const char* digits = text + 2;
    if (!std::isxdigit(static_cast<unsigned char>(*digits))) return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(digits, &end, 16);
    if (errno != 0 || *end != '\0') return false;
    value = parsed;
    return true;
}

// A list of protocols separated by commas: 15, 666, 999, or 999:F for
// protocol 999 with the flags word F (a 999 without one takes --flags). A
// flags word of 999 left at 0xFFFFFFFF here is filled in later.
bool known_protocol(uint64_t number) {
    return number == 15 || number == 666 || number == 999 || number == 3503 || number == 3504;
}

bool parse_protocols(const char* text, protocol_cycle& protocols) {
    if (!text || !*text) return false;
    protocols.clear();
    const std::string list = text;
    for (size_t start = 0; start <= list.size();) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        const std::string entry = list.substr(start, end - start);
        const size_t colon = entry.find(':');
        // 15+, 666+ or 999+: the extended dialect, with the second
        // extension word after the '+' (default 0x28).
        const std::string number_part = entry.substr(0, colon);
        const size_t plus = number_part.find('+');
        uint64_t number = 0;
        if (!parse_number(number_part.substr(0, plus).c_str(), number, false) || !known_protocol(number)) return false;
        level_protocol each{static_cast<int>(number), UNSET_FLAGS};
        if (plus != std::string::npos) {
            uint64_t word = DEFAULT_EXTENSIONS;
            const std::string word_text = number_part.substr(plus + 1);
            if ((number != 15 && number != 666 && number != 999) ||
                (!word_text.empty() && (!parse_flags(word_text.c_str(), word) || (word & ~uint64_t{0x2B}))))
                return false;
            each.extended = true;
            each.word = static_cast<uint32_t>(word);
        }
        if (colon != std::string::npos) {
            uint64_t flags = 0;
            if (number != 999 || !parse_flags(entry.substr(colon + 1).c_str(), flags) || (flags & FLAGS_999_UNKNOWN) ||
                flags > UINT32_MAX)
                return false;
            each.flags_999 = static_cast<uint32_t>(flags);
        }
        protocols.push_back(each);
        start = end + 1;
    }
    return true;
}

// Empty on success, else the error text.
std::string parse(int argc, char** argv, arguments& parsed) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        uint64_t number = 0;
        if (option == "--protocol") {
            if (!parse_number(value, number, false) || !known_protocol(number))
                return "--protocol needs 15, 666, 999, 3503 or 3504";
            parsed.protocol = static_cast<int>(number);
            parsed.protocol_given = true;
            ++i;
        } else if (option == "--protocols") {
            if (!parse_protocols(value, parsed.protocols))
                return "--protocols needs a list of 15, 666, 999, 999:F, 3503 or 3504, separated by commas";
            ++i;
        } else if (option == "--mid-level") {
            parsed.mid_level = true;
        } else if (option == "--events") {
            parsed.events = true;
        } else if (option == "--extend-bytes") {
            parsed.extend_bytes = true;
        } else if (option == "--client-program") {
            parsed.client_program = true;
        } else if (option == "--scaled") {
            parsed.extras.scaled = true;
        } else if (option == "--rerelease") {
            parsed.extras.rerelease = true;
        } else if (option == "--empty-blocks") {
            parsed.extras.empty_blocks = true;
        } else if (option == "--client-records") {
            parsed.extras.client_records = true;
        } else if (option == "--engine-codes") {
            parsed.extras.engine_codes = true;
        } else if (option == "--zero-tail") {
            if (!parse_number(value, number, true) || number < 1 || number > MAX_ZERO_TAIL)
                return "--zero-tail needs a number of bytes from 1 to 16M";
            parsed.extras.zero_tail = static_cast<size_t>(number);
            ++i;
        } else if (option == "--last-block") {
            if (!parse_number(value, number, false) || number < MIN_LAST_BLOCK || number > MAX_BLOCK_LENGTH)
                return "--last-block needs a number from 64 to 65536";
            parsed.extras.last_block = static_cast<size_t>(number);
            ++i;
        } else if (option == "--flags") {
            if (!parse_flags(value, number) || (number & FLAGS_999_UNKNOWN) || number > UINT32_MAX)
                return "--flags needs a number below 0x80000000";
            parsed.flags_999 = static_cast<uint32_t>(number);
            parsed.flags_given = true;
            ++i;
        } else if (option == "--baselines") {
            if (!parse_number(value, number, false) || number > MAX_EXTRA_BASELINES)
                return "--baselines needs a number from 0 to 500";
            parsed.extra_baselines = static_cast<int>(number);
            ++i;
        } else if (option == "--level-start") {
            const std::string_view layout = value ? value : "";
            if (layout != "plain" && layout != "banner") return "--level-start needs plain or banner";
            parsed.banner = layout == "banner";
            ++i;
        } else if (option == "--levels") {
            if (!parse_number(value, number, false) || number < 1 || number > MAX_LEVELS)
                return "--levels needs a number from 1 to 200";
            parsed.levels = static_cast<int>(number);
            parsed.levels_given = true;
            ++i;
        } else if (option == "--seed") {
            if (!parse_number(value, number, false)) return "--seed needs a whole number";
            parsed.seed = number;
            ++i;
        } else if (option == "--level-size") {
            if (!parse_number(value, number, true) || number < 8 * KIB || number > 64 * MIB)
                return "--level-size needs a number of bytes from 8K to 64M";
            parsed.level_size = number;
            ++i;
        } else if (option == "--size") {
            if (!parse_number(value, number, true) || number < 64 * KIB)
                return "--size needs a number of bytes of at least 64K";
            parsed.size = number;
            ++i;
        } else if (option.size() > 1 && option[0] == '-') {
            return "unknown option " + std::string(option);
        } else if (parsed.output) {
            return "more than one output file given";
        } else {
            parsed.output = argv[i];
        }
    }
    if (!parsed.output) return "no output file given";
    if (parsed.levels_given && parsed.size != 0) return "--levels and --size cannot be combined";
    if (parsed.level_size != 0 && parsed.size == 0) return "--level-size goes with --size";
    if (parsed.protocol_given && !parsed.protocols.empty()) return "--protocol and --protocols cannot be combined";
    if (parsed.protocols.empty()) parsed.protocols.push_back({parsed.protocol, UNSET_FLAGS});
    bool any_999 = false;
    bool any_666 = false;
    bool any_3504 = false;
    for (level_protocol& each : parsed.protocols) {
        any_999 = any_999 || each.protocol == 999;
        any_666 = any_666 || each.protocol == 666 || each.protocol == 999;
        any_3504 = any_3504 || each.protocol == 3503 || each.protocol == 3504;
        if (each.flags_999 == UNSET_FLAGS)
            each.flags_999 = each.protocol != 999                       ? 0
                             : each.extended && !parsed.flags_given ? EXTENDED_FLAGS_999
                                                                    : parsed.flags_999;
    }
    for (const level_protocol& each : parsed.protocols) parsed.extended = parsed.extended || each.extended;
    if ((parsed.mid_level || parsed.events) && !parsed.extended)
        return "--mid-level and --events need levels of the extended dialect (15+, 666+ or 999+)";
    if (parsed.extended) {
        if (any_3504 || parsed.extend_bytes) return "the extended dialect goes with 15, 666 and 999 only";
        const bool other_options = parsed.size != 0 || parsed.banner || parsed.extras.scaled || parsed.extras.rerelease ||
                                   parsed.extras.last_block != 0 || parsed.extra_baselines != 0;
        if (other_options) return "with the extended dialect, only --levels, --seed, --flags, --mid-level and --events";
        if (parsed.mid_level && !parsed.protocols.front().extended)
            return "--mid-level needs a first level of the extended dialect";
    }
    parsed.protocol = parsed.protocols.front().protocol;
    if (parsed.flags_given && !any_999) return "--flags needs --protocol 999";
    if (parsed.extra_baselines != 0 && !any_666) return "--baselines needs protocol 666 or 999";
    if (parsed.extra_baselines != 0 && parsed.size != 0) return "--baselines and --size cannot be combined";
    parsed.family_3504 = any_3504 || parsed.extend_bytes;
    const bool small_only = parsed.extras.empty_blocks || parsed.extras.client_records || parsed.extras.engine_codes ||
                            parsed.extras.zero_tail != 0;
    if (small_only && parsed.size != 0)
        return "--empty-blocks, --client-records, --engine-codes and --zero-tail cannot be combined with --size";
    if (parsed.client_program && !any_3504) return "--client-program needs protocol 3503 or 3504";
    if (parsed.family_3504) {
        if (any_666) return "protocols 3503 and 3504, and --extend-bytes, go with 15 only, not 666 or 999";
        const bool other_options = parsed.size != 0 || parsed.banner || parsed.extras.scaled || parsed.extras.rerelease ||
                                   parsed.extras.last_block != 0 || parsed.extras.engine_codes;
        if (other_options)
            return "with protocols 3503 and 3504 or --extend-bytes, only --levels, --seed, --client-program, "
                   "--empty-blocks, --client-records and --zero-tail";
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            usage(stdout);
            return 0;
        }
    }
    arguments parsed;
    if (const std::string problem = parse(argc, argv, parsed); !problem.empty()) return fail(problem);

    // Created exclusively: an existing file, or a link, is never written over.
    errno = 0;
#ifdef _WIN32
    // The Windows C runtime's fopen ignores the "x"; _O_EXCL does not.
    const int descriptor = _open(parsed.output, _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
    FILE* out = descriptor < 0 ? nullptr : _fdopen(descriptor, "wb");
#else
    FILE* out = std::fopen(parsed.output, "wbx");
#endif
    if (!out) {
        if (errno == EEXIST) return fail(std::string(parsed.output) + " exists");
        return fail(std::string("cannot create ") + parsed.output + ": " + std::strerror(errno));
    }
    bool written = false;
    {
        const level_protocol& first = parsed.protocols.front();
        recording_writer writer(out, first.protocol, first.flags_999, parsed.seed, parsed.extras);
        writer.cdtrack_line(parsed.size != 0 ? 2 : 1);
        if (parsed.extended)
            write_extended(writer, parsed.protocols, parsed.levels, parsed.mid_level, parsed.events);
        else if (parsed.family_3504)
            write_family_3504(writer, parsed.protocols, parsed.levels, parsed.client_program);
        else if (parsed.size != 0)
            write_large(writer, parsed.protocols, parsed.size, parsed.level_size, parsed.banner);
        else
            write_small(writer, parsed.protocols, parsed.levels, parsed.extra_baselines, parsed.banner);
        written = writer.flush();
    }
    written = std::fclose(out) == 0 && written;
    if (!written) {
        std::remove(parsed.output);
        return fail(std::string("cannot write ") + parsed.output);
    }
    return 0;
}
