// The command line: the options, the run of a conversion or a listing, and
// the lines and exit status the user sees.
#include "main.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

marathon_demo marathon[MARATHON_CAPACITY];

namespace {
// The recording that --list holds whole; it lives, as the level demos do,
// until the process ends.
demo* listed_recording = nullptr;
}  // namespace

namespace {

constexpr const char* DEFAULT_PAK_NAME = "pak0.pak";
constexpr const char* SALVAGE_OPTION = "--salvage";
constexpr const char* LIST_OPTION = "--list";
constexpr uint8_t PAK_MAGIC[4] = {'P', 'A', 'C', 'K'};

void print_usage() {
    std::puts("usage:");
    std::puts("vorlan <demo> [<pak>]");
    std::puts("vorlan --salvage <demo> [<pak>]");
    std::puts("vorlan --list <demo>|<pak>");
    std::putchar('\n');
    std::puts(" <demo>  file name of the demo file to convert");
    std::puts(" <pak>   pak file name to create. If not specified,\n         pak0.pak is used");
}

bool is_help(const char* argument) {
    return std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "--help") == 0;
}

// A stage that ran out of memory reports the library's status for it; every
// other status is a conversion status.
const char* stage_error(int status) {
    return status == DEMO_NO_MEMORY ? demo_error(status) : vorlan_error(status);
}

// The arguments: the options wherever they stand, and the names, in order.
struct arguments {
    bool salvage = false;
    bool list = false;
    const char* demo_path = nullptr;
    const char* pak_path = nullptr;  // null: not given
};

arguments arguments_of(int argc, char** argv) {
    arguments taken;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], SALVAGE_OPTION) == 0) {
            taken.salvage = true;
        } else if (std::strcmp(argv[i], LIST_OPTION) == 0) {
            taken.list = true;
        } else if (!taken.demo_path) {
            taken.demo_path = argv[i];
        } else if (!taken.pak_path) {
            taken.pak_path = argv[i];
        }
    }
    return taken;
}

// Whether a failed read met the end of a recording torn after at least one
// whole block, which salvaging converts: read again, without records, up to
// its last whole block.
bool torn_after_whole_blocks(const char* demo_path) {
    const demo_block_view_receiver ignore{[](const demo_block_view*, int32_t, void*) { return int{DEMO_OK}; },
                                          nullptr};
    uint32_t left_out = 0;
    const demo_option options[] = {{DEMO_READ_PATH, demo_path},
                                   {DEMO_READ_BLOCK_VIEWS, &ignore},
                                   {DEMO_READ_TO_LAST_WHOLE_BLOCK, &left_out},
                                   {DEMO_OPTIONS_END, nullptr}};
    demo* head = nullptr;
    if (demo_read(options, &head) != DEMO_OK) return false;
    demo_free(head);
    return left_out != 0;
}

// The error line of a failed read, and what to do about a torn recording.
int read_failed(int status, const arguments& given) {
    std::printf("error: %s\n", demo_error(status));
    if (status == DEMO_UNEXPECTED_END && !given.salvage && torn_after_whole_blocks(given.demo_path))
        std::printf("hint: the recording is cut short; vorlan --salvage %s%s%s keeps the levels before the cut\n",
                    given.demo_path, given.pak_path ? " " : "", given.pak_path ? given.pak_path : "");
    return status;
}

// The error line of a failed stage, and what to do about an archive name
// that is taken.
int stage_failed(int status, const char* pak_path) {
    std::printf("error: %s\n", stage_error(status));
    if (status == PAK_EXISTS)
        std::printf("hint: %s is already there; give another archive name or remove it\n", pak_path);
    return status;
}

void print_salvaged(uint32_t left_out) {
    if (left_out == 0) return;
    std::printf("salvaged: the recording ends inside a block; the last %lu bytes were left out\n",
                static_cast<unsigned long>(left_out));
    std::fflush(stdout);
}

// The command that plays an archive from its first entry, "<name>.dem".
void print_play_command(const char* first_entry) {
    const std::string_view name = first_entry;
    if (!name.ends_with(".dem")) return;
    std::printf("play from the start with: playdemo %.*s\n", static_cast<int>(name.size() - 4), name.data());
}

// Lists the level demos that a conversion of the recording would store, as
// it would store them, and writes nothing. The recording is held whole.
int list_demo(const arguments& given) {
    uint32_t left_out = 0;
    // Without --salvage the list ends after the path.
    const demo_option options[] = {{DEMO_READ_PATH, given.demo_path},
                                   {given.salvage ? DEMO_READ_TO_LAST_WHOLE_BLOCK : DEMO_OPTIONS_END, &left_out},
                                   {DEMO_OPTIONS_END, nullptr}};
    if (const int status = demo_read(options, &listed_recording); status != DEMO_OK)
        return read_failed(status, given);
    demo* const recording = listed_recording;
    int level_count = 0;
    int status = make_marathon(recording, marathon, MARATHON_CAPACITY, &level_count);
    if (status == 0) {
        std::printf("read %s\n", given.demo_path);
        std::fflush(stdout);
        status = level_count == 0 ? MARATHON_NO_LEVELS : filter_demos(marathon, level_count, recording->blocks);
    }
    if (status != 0) return stage_failed(status, nullptr);
    for (int i = 0; i < level_count; ++i) {
        const marathon_demo& level = marathon[i];
        std::printf("%s.dem: protocol %d, %lld bytes", level.name, static_cast<int>(level.protocol),
                    stored_size(level));
        if (level.time_text) std::printf(", recorded time %s", level.time_text);
        std::putchar('\n');
    }
    print_salvaged(left_out);
    const std::string first_entry = std::string(marathon[0].name) + ".dem";
    print_play_command(first_entry.c_str());
    std::fflush(stdout);
    return 0;
}

uint32_t le32_at(const uint8_t* bytes) {
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

// Lists a pack archive's entries, names and sizes, from its directory; an
// archive whose directory or entries lie outside it is PAK_CORRUPT_ARCHIVE.
int list_pak(FILE* file, const char* pak_path) {
    uint8_t header[sizeof(pak_header)];
    long file_size = -1;
    if (std::fread(header, 1, sizeof header, file) == sizeof header && std::fseek(file, 0, SEEK_END) == 0)
        file_size = std::ftell(file);
    const uint32_t dir_offset = le32_at(header + 4);
    const uint32_t dir_length = le32_at(header + 8);
    if (file_size < 0 || dir_length % sizeof(pak_dir_entry) != 0 || dir_offset < sizeof header ||
        dir_offset > static_cast<unsigned long>(file_size) ||
        dir_length > static_cast<unsigned long>(file_size) - dir_offset)
        return stage_failed(PAK_CORRUPT_ARCHIVE, pak_path);
    std::vector<uint8_t> directory(dir_length);
    if (std::fseek(file, static_cast<long>(dir_offset), SEEK_SET) != 0 ||
        std::fread(directory.data(), 1, directory.size(), file) != directory.size())
        return stage_failed(PAK_CORRUPT_ARCHIVE, pak_path);
    std::vector<std::string> names;
    std::vector<uint32_t> sizes;
    for (size_t at = 0; at < directory.size(); at += sizeof(pak_dir_entry)) {
        const uint8_t* const entry = directory.data() + at;
        const auto* const name = reinterpret_cast<const char*>(entry);
        const size_t name_length = strnlen(name, sizeof pak_dir_entry::file_name);
        const uint32_t offset = le32_at(entry + 56);
        const uint32_t size = le32_at(entry + 60);
        if (name_length == sizeof pak_dir_entry::file_name || offset > dir_offset || size > dir_offset - offset)
            return stage_failed(PAK_CORRUPT_ARCHIVE, pak_path);
        names.emplace_back(name, name_length);
        sizes.push_back(size);
    }
    std::printf("read %s\n", pak_path);
    for (size_t i = 0; i < names.size(); ++i)
        std::printf("%s: %lu bytes\n", names[i].c_str(), static_cast<unsigned long>(sizes[i]));
    if (!names.empty()) print_play_command(names[0].c_str());
    std::fflush(stdout);
    return 0;
}

// Lists a pack archive, told by its first four bytes (no recording starts
// with them: its cd-track line is digits and '-'), or a recording.
int list(const arguments& given) {
    if (FILE* file = std::fopen(given.demo_path, "rb")) {
        uint8_t magic[sizeof PAK_MAGIC] = {};
        const bool is_pak = std::fread(magic, 1, sizeof magic, file) == sizeof magic &&
                            std::memcmp(magic, PAK_MAGIC, sizeof magic) == 0;
        int status = 0;
        if (is_pak) {
            std::rewind(file);
            status = list_pak(file, given.demo_path);
        }
        std::fclose(file);
        if (is_pak) return status;
    }
    return list_demo(given);
}

// Converts the recording level by level; the console lines and the status
// are those of its stages run one after another on the whole recording.
// Salvaging, a recording torn inside a block by a crash is converted up to
// its last whole block.
int convert(const arguments& given) {
    const char* const demo_path = given.demo_path;
    const char* const pak_path = given.pak_path ? given.pak_path : DEFAULT_PAK_NAME;
    marathon_conversion run(pak_path, marathon, MARATHON_CAPACITY);
    uint32_t left_out = 0;
    if (const int status = run.read({DEMO_READ_PATH, demo_path}, given.salvage ? &left_out : nullptr);
        status != DEMO_OK)
        return read_failed(status, given);
    int status = run.split_status();
    if (status == 0) {
        std::printf("read %s\n", demo_path);
        std::fflush(stdout);
        // A recording without a level holds nothing to play.
        status = run.level_count() == 0 ? MARATHON_NO_LEVELS : run.filter();
    }
    if (status == 0) {
        std::printf("processed %d demos\n", run.level_count());
        std::fflush(stdout);
        status = run.pack();
    }
    if (status != 0) return stage_failed(status, pak_path);
    print_salvaged(left_out);
    std::printf("wrote %s\n", pak_path);
    std::fflush(stdout);
    return 0;
}

int run_tool(int argc, char** argv) {
    std::puts("vorlan version 0.4 by Ulvenor");
    std::fflush(stdout);
    std::fill(std::begin(marathon), std::end(marathon), marathon_demo{});

    // Help is asked for by the whole first argument alone; --salvage and
    // --list are options wherever they stand (a file of such a name is
    // given as ./--list), and the first two other arguments are the names.
    const arguments given = arguments_of(argc, argv);
    if ((argc >= 2 && is_help(argv[1])) || !given.demo_path) {
        print_usage();
        return -1;
    }
    return given.list ? list(given) : convert(given);
}

}  // namespace

int main(int argc, char** argv) {
    // An interrupted or crashed run leaves no unfinished archive, and one
    // whose archive has its name goes on to say so and end with 0; a closed
    // output and a file size limit make writes fail, and end nothing.
    platform::remove_pending_files_on_signals();
    const int status = run_tool(argc, argv);
    // Started from Explorer, the window would close before its lines are read.
    platform::hold_own_console_window(stdin, stdout);
    return status;
}
