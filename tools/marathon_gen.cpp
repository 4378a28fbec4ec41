// marathon_gen: writes a synthetic marathon recording, one demo file that
// runs through several levels, for trying out and measuring vorlan.
//
//   marathon_gen [--protocol 15|666] [--levels N] [--seed N] [--size BYTES] <output>
//
// Without --size it writes a small recording of N levels (default 5) that
// holds every kind of text the conversion looks at. With --size it writes a
// recording of about that many bytes made mostly of frames of play, with a
// level start every few megabytes. The same arguments always give the same
// bytes. The output is never written over.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
constexpr uint8_t CODE_CLIENT_DATA = 15;
constexpr uint8_t CODE_TEMP_ENTITY = 23;
constexpr uint8_t CODE_SIGNON = 25;
constexpr uint8_t CODE_SCREEN_TEXT = 26;
constexpr uint8_t CODE_CD_TRACK = 32;
constexpr uint8_t CODE_TEXT_37 = 37;      // protocol 666 only
constexpr uint8_t CODE_EMPTY_40 = 40;     // protocol 666 only
constexpr uint8_t CODE_FIXED_41 = 41;     // protocol 666 only, 6 bytes
constexpr uint8_t CODE_FLAGGED_42 = 42;   // protocol 666 only
constexpr uint8_t CODE_FLAGGED_43 = 43;   // protocol 666 only
constexpr uint8_t CODE_FIXED_44 = 44;     // protocol 666 only, 10 bytes
constexpr uint8_t CODE_ENTITY = 0x80;     // 128..255: flag-coded entity update

constexpr uint32_t CLIENT_DATA_BYTES_15 = 0x70FF;
constexpr uint32_t CLIENT_DATA_BYTES_666 = 0x37F70FF;
constexpr uint32_t ENTITY_BYTES_15 = 0x7F50;
constexpr uint32_t ENTITY_BYTES_666 = 0xF7F50;
constexpr uint32_t ENTITY_WORDS = 0x0E;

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

// Builds the file in memory and hands it to the stream in large chunks.
// Each message is written under the rules in force where it stands: the
// rules of protocol 15 until the first version message, then the
// recording's protocol.
class recording_writer {
public:
    recording_writer(FILE* out, int protocol, uint64_t seed)
        : out_(out), protocol_(protocol), random_(seed) {
        buffer_.reserve(FLUSH_THRESHOLD + 2 * MAX_BLOCK_LENGTH);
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
        rules_666_ = protocol_ == 666;
    }

    void server_info(std::string_view level) {
        buffer_.push_back(CODE_SERVER_INFO);
        le32(static_cast<uint32_t>(protocol_));
        buffer_.push_back(16);  // player slots
        buffer_.push_back(1);   // game type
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
        rules_666_ = protocol_ == 666;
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
               2 * static_cast<size_t>(std::popcount(flags & ENTITY_WORDS)));
    }

    void sound() {
        uint32_t flags = random_.bits(0x03, 0.3);
        if (rules_666_) flags |= random_.bits(0x18, 0.2);
        buffer_.push_back(CODE_SOUND);
        buffer_.push_back(static_cast<uint8_t>(flags));
        filler(10 - 1 + static_cast<size_t>(std::popcount(flags & 0x1B)));
    }

    void temp_entity() {
        static constexpr uint8_t payload_by_subtype[] = {7, 7, 7, 7, 7, 15, 15, 7, 7, 15, 7, 7, 9, 15};
        const int subtype = random_.between(0, 13);
        buffer_.push_back(CODE_TEMP_ENTITY);
        buffer_.push_back(static_cast<uint8_t>(subtype));
        filler(payload_by_subtype[subtype] - 1u);
    }

    // One of the messages that exist only under protocol 666; nothing under
    // protocol 15.
    void protocol_666_extra() {
        if (!rules_666_) return;
        switch (random_.between(0, 5)) {
        case 0: text_message(CODE_TEXT_37, "fog 0.05 0.3 0.3 0.3"); break;
        case 1: buffer_.push_back(CODE_EMPTY_40); break;
        case 2: fixed(CODE_FIXED_41, 6); break;
        case 3: flagged(CODE_FLAGGED_42, 16); break;
        case 4: flagged(CODE_FLAGGED_43, 14); break;
        default: fixed(CODE_FIXED_44, 10); break;
        }
    }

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

    void flagged(uint8_t code, size_t base) {
        const uint32_t flags = random_.bits(0x07, 0.5);
        buffer_.push_back(code);
        buffer_.push_back(static_cast<uint8_t>(flags));
        filler(base - 1 + static_cast<size_t>(std::popcount(flags)));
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
    random_source random_;
    std::vector<uint8_t> buffer_;
    size_t block_start_ = 0;
    uint64_t flushed_ = 0;
    bool rules_666_ = false;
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

// Frames of play and the fixed parts of a level, shared by both sizes.
class recording_builder {
public:
    recording_builder(recording_writer& writer, int entity_low, int entity_high)
        : writer_(writer), random_(writer.random()), entity_low_(entity_low), entity_high_(entity_high) {}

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
        writer_.fixed(CODE_SET_ANGLE, 3);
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
        writer_.print("The recorded time was ");
        writer_.print(std::to_string(random_.between(0, 9)) + ":" + std::to_string(random_.between(10, 59)) +
                      "." + std::to_string(random_.between(10, 99)));
        if (random_.chance(0.5)) writer_.print(" (new record)");
        writer_.print("\n");
        writer_.print("Exiting the level\n");
        writer_.fixed(CODE_STAT, 5);
        writer_.end_block();
        for (int i = 0; i < 3; ++i) frame();
        writer_.begin_block();
        writer_.time(clock_);
        writer_.command("reconnect\n");
        writer_.end_block();
        frame();
    }

private:
    recording_writer& writer_;
    random_source& random_;
    int entity_low_;
    int entity_high_;
    double clock_ = 0.5;
};

// A few dozen blocks per level, with every text the conversion edits.
void write_small(recording_writer& writer, int levels) {
    random_source& random = writer.random();
    recording_builder builder(writer, 3, 8);
    builder.leading_blocks();
    for (int level = 0; level < levels; ++level) {
        builder.level_start(level_name(level));
        const int frames = random.between(40, 70);
        for (int i = 0; i < frames; ++i) {
            if (i == frames / 2) {
                builder.lone_grenade_counter();
            } else if (i % 9 == 4) {
                builder.frame([&] { writer.screen_text(grenade_counter(random)); });
            } else if (i % 13 == 6) {
                builder.frame([&] { writer.screen_text(random.pick(KEPT_SCREEN_TEXTS)); });
            } else if (i % 11 == 2) {
                builder.frame([&] { writer.print(random.pick(ORDINARY_PRINTS)); });
            } else if (i % 17 == 8) {
                builder.frame([&] { writer.protocol_666_extra(); });
            } else {
                builder.frame();
            }
        }
        builder.level_end();
    }
}

// Frames of play up to about `size` bytes, a level start every few megabytes.
void write_large(recording_writer& writer, uint64_t size) {
    random_source& random = writer.random();
    recording_builder builder(writer, 12, 28);
    builder.leading_blocks();
    const uint64_t fewest_levels_bytes = size / (MAX_LEVELS * 3 / 4);
    constexpr uint64_t level_end_bytes = 2048;
    for (int level = 0; writer.bytes_so_far() + level_end_bytes < size && !writer.failed(); ++level) {
        const uint64_t level_bytes = std::max<uint64_t>(
            fewest_levels_bytes, static_cast<uint64_t>(random.between(2 * 1024, 6 * 1024)) * KIB);
        const uint64_t level_stop = std::min(writer.bytes_so_far() + level_bytes, size - level_end_bytes);
        builder.level_start(level_name(level));
        while (writer.bytes_so_far() < level_stop && !writer.failed()) builder.varied_frame();
        builder.level_end();
    }
}

struct arguments {
    int protocol = 666;
    int levels = DEFAULT_LEVELS;
    bool levels_given = false;
    uint64_t seed = 1;
    uint64_t size = 0;
    const char* output = nullptr;
};

void usage(FILE* to) {
    std::fputs(
        "usage: marathon_gen [--protocol 15|666] [--levels N] [--seed N] [--size BYTES] <output>\n"
        "  --protocol  protocol of the recording (default 666)\n"
        "  --levels    number of levels of a small recording, 1 to 200 (default 5)\n"
        "  --seed      seed of the content; the same seed gives the same file (default 1)\n"
        "  --size      write a large recording of about this size instead; BYTES may end\n"
        "              in K, M or G (1024, 1024^2, 1024^3), e.g. 100M\n"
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

// Empty on success, else the error text.
std::string parse(int argc, char** argv, arguments& parsed) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        uint64_t number = 0;
        if (option == "--protocol") {
            if (!parse_number(value, number, false) || (number != 15 && number != 666))
                return "--protocol needs 15 or 666";
            parsed.protocol = static_cast<int>(number);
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
        recording_writer writer(out, parsed.protocol, parsed.seed);
        writer.cdtrack_line(parsed.size != 0 ? 2 : 1);
        if (parsed.size != 0)
            write_large(writer, parsed.size);
        else
            write_small(writer, parsed.levels);
        written = writer.flush();
    }
    written = std::fclose(out) == 0 && written;
    if (!written) {
        std::remove(parsed.output);
        return fail(std::string("cannot write ") + parsed.output);
    }
    return 0;
}
