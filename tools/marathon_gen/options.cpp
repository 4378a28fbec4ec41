// The generator's options: --help, the numbers, flags words and protocol
// lists they take, and which of them go together.
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "marathon_gen.h"

namespace marathon_gen {

namespace {

// The limits below are repeated as plain text in the error messages of read_valued and in usage,
// so a change to one of them has to be made there by hand too.
constexpr int MAX_EXTRA_BASELINES = 500;
// Marks a word still to be chosen. A word given by the user cannot equal it: with every bit set it
// would hold the FLAGS_999_UNKNOWN bits, which parse_protocols and --flags refuse.
constexpr uint32_t UNSET_FLAGS = 0xFFFFFFFF;  // a 999 level without a flags word of its own
constexpr uint64_t MIN_LAST_BLOCK = 64;
constexpr uint64_t MAX_ZERO_TAIL = uint64_t{16} << 20;

// A whole decimal number with an optional K, M or G suffix.
bool parse_number(const char* text, uint64_t& value, bool suffix_allowed) {
    // Null arrives here when an option is the last argument. The first character must be a digit
    // because strtoull would also take leading spaces and a sign, and would turn "-1" into a huge
    // number.
    if (!text || *text < '0' || *text > '9') return false;
    // strtoull sets errno when the number overflows but does not clear it on success, so an old
    // value would look like a failure.
    errno = 0;
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(text, &end, 10);
    if (errno != 0) return false;
    uint64_t scale = 1;
    // The suffix has to be the last character. With "10KB" this test fails, end stays on the K and
    // the check for the end of the text below refuses it. end[1] is read only after *end is known
    // not to be the terminator.
    if (suffix_allowed && *end != '\0' && end[1] == '\0') {
        switch (*end) {
        case 'K': case 'k': scale = KIB; break;
        case 'M': case 'm': scale = MIB; break;
        case 'G': case 'g': scale = 1024 * MIB; break;
        default: return false;
        }
        ++end;
    }
    // Dividing instead of multiplying finds an overflow before it happens: with G the quotient is
    // 17179869183, so 17179869183G passes and 17179869184G is refused. On every failure value
    // keeps what it had.
    if (*end != '\0' || parsed > UINT64_MAX / scale) return false;
    value = parsed * scale;
    return true;
}

// A flags word: a whole decimal number, or hexadecimal after "0x".
bool parse_flags(const char* text, uint64_t& value) {
    // Null and everything without a lower-case "0x" go to parse_number, so "130" and "0x82" give
    // the same word, while "0X82" fails at its X.
    if (!text || std::strncmp(text, "0x", 2) != 0) return parse_number(text, value, false);
    const char* digits = text + 2;
    // Refuses "0x" with nothing after it, and a space or sign that strtoull would skip. The cast
    // is needed because isxdigit is undefined for negative char values.
    if (!std::isxdigit(static_cast<unsigned char>(*digits))) return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(digits, &end, 16);
    if (errno != 0 || *end != '\0') return false;
    // The result is a full 64-bit number; callers check its range before they narrow it to 32
    // bits.
    value = parsed;
    return true;
}

// The one gate for protocol numbers, shared by --protocol and --protocols. It takes the 64-bit
// number so that a huge value is refused before the cast to int.
bool known_protocol(uint64_t number) {
    return number == 15 || number == 666 || number == 999 || number == 3503 || number == 3504;
}

// A list of protocols separated by commas: 15, 666, 999, or 999:F for
// protocol 999 with the flags word F (a 999 without one takes --flags). A
// flags word of 999 left at 0xFFFFFFFF here is filled in later.
bool parse_protocols(const char* text, protocol_cycle& protocols) {
    if (!text || !*text) return false;
    // A second --protocols replaces the first list instead of adding to it.
    protocols.clear();
    const std::string list = text;
    // The <= gives a trailing comma an empty last entry, which parse_number then refuses: in "15,"
    // start becomes 3, equal to the size, and the entry is "". With < the list would pass as "15".
    // After the last entry start is size + 1, which ends the loop.
    for (size_t start = 0; start <= list.size();) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        const std::string entry = list.substr(start, end - start);
        const size_t colon = entry.find(':');
        // 15+, 666+ or 999+: the extended dialect, with the second
        // extension word after the '+' (default 0x28).
        const std::string number_part = entry.substr(0, colon);
        // The plus is looked for only before the colon, so both words can stand in one entry:
        // "999+0x8:0x14" gives protocol 999, extension word 0x8 and flags word 0x14. Where there
        // is no plus, npos makes the substr below take the whole part.
        const size_t plus = number_part.find('+');
        uint64_t number = 0;
        if (!parse_number(number_part.substr(0, plus).c_str(), number, false) || !known_protocol(number)) return false;
        // Levels of every protocol start with the unset mark; complete_protocols turns it into 0
        // for those that are not 999.
        level_protocol each{static_cast<int>(number), UNSET_FLAGS};
        if (plus != std::string::npos) {
            uint64_t word = DEFAULT_EXTENSIONS;
            const std::string word_text = number_part.substr(plus + 1);
            // Nothing after the plus keeps the default word. Otherwise only the bits of 0x2B
            // (0x20, 0x8, 0x2 and 0x1) may be set: 0x28 passes, 0x2C is refused for its 0x4. The
            // mask is 64 bits wide, so bits above the 32nd are refused too and the cast below
            // loses nothing.
            if ((number != 15 && number != 666 && number != 999) ||
                (!word_text.empty() && (!parse_flags(word_text.c_str(), word) || (word & ~uint64_t{0x2B}))))
                return false;
            each.extended = true;
            each.word = static_cast<uint32_t>(word);
        }
        if (colon != std::string::npos) {
            uint64_t flags = 0;
            // A colon with nothing after it fails in parse_flags, so "999:" does not fall back to
            // --flags.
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

// An option without a value; false when `option` is none of them.
bool read_switch(std::string_view option, arguments& parsed) {
    // Picks the field by name and sets it through the pointer, so a new switch needs just one more
    // line here. Giving a switch twice is the same as giving it once.
    bool* const set = option == "--mid-level"        ? &parsed.mid_level
                      : option == "--events"         ? &parsed.events
                      : option == "--extend-bytes"   ? &parsed.extend_bytes
                      : option == "--client-program" ? &parsed.client_program
                      : option == "--scaled"         ? &parsed.extras.scaled
                      : option == "--rerelease"      ? &parsed.extras.rerelease
                      : option == "--empty-blocks"   ? &parsed.extras.empty_blocks
                      : option == "--client-records" ? &parsed.extras.client_records
                      : option == "--engine-codes"   ? &parsed.extras.engine_codes
                                                     : nullptr;
    if (!set) return false;
    *set = true;
    return true;
}

// An option with a value (`value`, null past the last argument): nothing
// when `option` is none of them, else empty on success or the error text.
std::optional<std::string> read_valued(std::string_view option, const char* value, arguments& parsed) {
    // Shared by all the numeric options. Each condition below parses first and tests the range
    // after, so number is compared only once it has been read.
    uint64_t number = 0;
    if (option == "--protocol") {
        if (!parse_number(value, number, false) || !known_protocol(number))
            return "--protocol needs 15, 666, 999, 3503 or 3504";
        parsed.protocol = static_cast<int>(number);
        parsed.protocol_given = true;
    } else if (option == "--protocols") {
        if (!parse_protocols(value, parsed.protocols))
            return "--protocols needs a list of 15, 666, 999, 999:F, 3503 or 3504, separated by commas";
    } else if (option == "--zero-tail") {
        // Zero is refused because a zero_tail of 0 is how the later checks know that the option
        // was not given. The same holds for last_block, size and level_size, whose lower limits
        // are all above 0.
        if (!parse_number(value, number, true) || number < 1 || number > MAX_ZERO_TAIL)
            return "--zero-tail needs a number of bytes from 1 to 16M";
        parsed.extras.zero_tail = static_cast<size_t>(number);
    } else if (option == "--last-block") {
        if (!parse_number(value, number, false) || number < MIN_LAST_BLOCK || number > MAX_BLOCK_LENGTH)
            return "--last-block needs a number from 64 to 65536";
        parsed.extras.last_block = static_cast<size_t>(number);
    } else if (option == "--flags") {
        if (!parse_flags(value, number) || (number & FLAGS_999_UNKNOWN) || number > UINT32_MAX)
            return "--flags needs a number below 0x80000000";
        parsed.flags_999 = static_cast<uint32_t>(number);
        parsed.flags_given = true;
    } else if (option == "--baselines") {
        // Zero is allowed here, and means the same as leaving the option out.
        if (!parse_number(value, number, false) || number > MAX_EXTRA_BASELINES)
            return "--baselines needs a number from 0 to 500";
        parsed.extra_baselines = static_cast<int>(number);
    } else if (option == "--level-start") {
        // A string_view must not be built from null, so a missing value becomes an empty text,
        // which the next line refuses.
        const std::string_view layout = value ? value : "";
        if (layout != "plain" && layout != "banner") return "--level-start needs plain or banner";
        parsed.banner = layout == "banner";
    } else if (option == "--levels") {
        if (!parse_number(value, number, false) || number < 1 || number > MAX_LEVELS)
            return "--levels needs a number from 1 to 200";
        parsed.levels = static_cast<int>(number);
        parsed.levels_given = true;
    } else if (option == "--seed") {
        if (!parse_number(value, number, false)) return "--seed needs a whole number";
        parsed.seed = number;
    } else if (option == "--level-size") {
        if (!parse_number(value, number, true) || number < 8 * KIB || number > 64 * MIB)
            return "--level-size needs a number of bytes from 8K to 64M";
        parsed.level_size = number;
    } else if (option == "--size") {
        if (!parse_number(value, number, true) || number < 64 * KIB)
            return "--size needs a number of bytes of at least 64K";
        parsed.size = number;
    } else {
        // No value rather than an error text: parse goes on to test the argument as an unknown
        // option or the output name.
        return std::nullopt;
    }
    // An empty string inside the optional says that the option was known and its value was taken,
    // which makes parse step over that value.
    return std::string();
}

// Which protocols the list holds.
struct protocols_held {
    // Gathered in one pass over the list by complete_protocols, so that the checks after it need
    // not go through the levels again.
    bool any_999 = false;
    bool any_666 = false;  // 666 or 999
    bool any_3504 = false;  // 3503 or 3504
};

// The list of protocols, the one protocol when none was given, each 999 with
// its flags word: its own, else --flags, else under the extended dialect the
// dialect's.
protocols_held complete_protocols(arguments& parsed) {
    // From here on the list has at least one entry, which the later calls of front() and the
    // modulo in switch_for_level rely on.
    if (parsed.protocols.empty()) parsed.protocols.push_back({parsed.protocol, UNSET_FLAGS});
    protocols_held held;
    for (level_protocol& each : parsed.protocols) {
        held.any_999 = held.any_999 || each.protocol == 999;
        held.any_666 = held.any_666 || each.protocol == 666 || each.protocol == 999;
        held.any_3504 = held.any_3504 || each.protocol == 3503 || each.protocol == 3504;
        // With "--protocols 15,999,999:0x14 --flags 0x82" the words become 0, 0x82 and 0x14. This
        // has to wait until all arguments are read, since --flags may come after --protocols. A
        // 999+ level takes EXTENDED_FLAGS_999 only when --flags was not given; comparing values
        // could not tell that, so flags_given is kept.
        if (each.flags_999 == UNSET_FLAGS)
            each.flags_999 = each.protocol != 999                       ? 0
                             : each.extended && !parsed.flags_given ? EXTENDED_FLAGS_999
                                                                    : parsed.flags_999;
    }
    // One extended level is enough to send the whole recording to write_extended, plain levels
    // included.
    for (const level_protocol& each : parsed.protocols) parsed.extended = parsed.extended || each.extended;
    return held;
}

// What the extended dialect allows with it.
std::string check_extended(const arguments& parsed, const protocols_held& held) {
    // Tested before the early return below, which would otherwise let these two switches pass
    // unnoticed in a recording without extended levels.
    if ((parsed.mid_level || parsed.events) && !parsed.extended)
        return "--mid-level and --events need levels of the extended dialect (15+, 666+ or 999+)";
    if (!parsed.extended) return {};
    if (held.any_3504 || parsed.extend_bytes) return "the extended dialect goes with 15, 666 and 999 only";
    const bool other_options = parsed.size != 0 || parsed.banner || parsed.extras.scaled || parsed.extras.rerelease ||
                               parsed.extras.last_block != 0 || parsed.extra_baselines != 0;
    if (other_options) return "with the extended dialect, only --levels, --seed, --flags, --mid-level and --events";
    // It is the first level that starts in the middle, so an extended level further down the list
    // does not help: "15,999+" is refused and "999+,15" passes.
    if (parsed.mid_level && !parsed.protocols.front().extended)
        return "--mid-level needs a first level of the extended dialect";
    return {};
}

// What the other options, and the other engine family, need and allow.
std::string check_family_and_extras(arguments& parsed, const protocols_held& held) {
    if (parsed.flags_given && !held.any_999) return "--flags needs --protocol 999";
    if (parsed.extra_baselines != 0 && !held.any_666) return "--baselines needs protocol 666 or 999";
    if (parsed.extra_baselines != 0 && parsed.size != 0) return "--baselines and --size cannot be combined";
    // Besides checking, this sets the field main uses to choose write_family_3504, and the tests
    // below depend on it.
    parsed.family_3504 = held.any_3504 || parsed.extend_bytes;
    const bool small_only = parsed.extras.empty_blocks || parsed.extras.client_records || parsed.extras.engine_codes ||
                            parsed.extras.zero_tail != 0;
    if (small_only && parsed.size != 0)
        return "--empty-blocks, --client-records, --engine-codes and --zero-tail cannot be combined with --size";
    // --extend-bytes alone is not enough here, although it selects the same family of levels.
    if (parsed.client_program && !held.any_3504) return "--client-program needs protocol 3503 or 3504";
    if (!parsed.family_3504) return {};
    // This also catches --extend-bytes given without a protocol, because the default list then
    // holds 666.
    if (held.any_666) return "protocols 3503 and 3504, and --extend-bytes, go with 15 only, not 666 or 999";
    // --flags and --baselines need no mention: each was refused above unless the list holds 999 or
    // 666, and such a list has just been turned away.
    const bool other_options = parsed.size != 0 || parsed.banner || parsed.extras.scaled || parsed.extras.rerelease ||
                               parsed.extras.last_block != 0 || parsed.extras.engine_codes;
    if (other_options)
        return "with protocols 3503 and 3504 or --extend-bytes, only --levels, --seed, --client-program, "
               "--empty-blocks, --client-records and --zero-tail";
    return {};
}

}  // namespace

void usage(FILE* to) {
    // Written with fputs, not as a format, so a percent sign in the text would need no doubling.
    // The literals join into one string, so each line must carry its own newline.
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

// Stops at the first problem and returns its text, leaving parsed partly filled. main answers -h
// and --help before it calls this; here they would be unknown options.
std::string parse(int argc, char** argv, arguments& parsed) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (read_switch(option, parsed)) continue;
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        // Tests whether the optional holds a string, not whether that string is empty. In "--seed
        // 7 out" the optional holds an empty string, i moves past the 7, and "out" is looked at
        // next.
        if (const std::optional<std::string> problem = read_valued(option, value, parsed)) {
            if (!problem->empty()) return *problem;
            ++i;
        } else if (option.size() > 1 && option[0] == '-') {
            // A lone "-" is one character long and so counts as an output name. The output may
            // stand anywhere among the options.
            return "unknown option " + std::string(option);
        } else if (parsed.output) {
            return "more than one output file given";
        } else {
            // Keeps a pointer into argv, not a copy, so it is valid only as long as argv is.
            parsed.output = argv[i];
        }
    }
    if (!parsed.output) return "no output file given";
    // levels has a default of 5, so only levels_given can show that the user asked for a number.
    if (parsed.levels_given && parsed.size != 0) return "--levels and --size cannot be combined";
    if (parsed.level_size != 0 && parsed.size == 0) return "--level-size goes with --size";
    // Has to come before complete_protocols, which fills an empty list from --protocol and would
    // make every use of --protocol look like a conflict.
    if (parsed.protocol_given && !parsed.protocols.empty()) return "--protocol and --protocols cannot be combined";
    // The order matters: this completes the list and sets parsed.extended, which check_extended
    // reads.
    const protocols_held held = complete_protocols(parsed);
    if (std::string problem = check_extended(parsed, held); !problem.empty()) return problem;
    parsed.protocol = parsed.protocols.front().protocol;
    return check_family_and_extras(parsed, held);
}

}  // namespace marathon_gen
