#include "main.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "platform.h"

marathon_demo marathon[MARATHON_CAPACITY];

namespace {

constexpr const char* DEFAULT_PAK_NAME = "pak0.pak";
constexpr const char* SALVAGE_OPTION = "--salvage";

void print_usage() {
    std::puts("usage:");
    std::puts("vorlan <demo> [<pak>]");
    std::puts("vorlan --salvage <demo> [<pak>]");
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

// Converts the recording level by level; the console lines and the status
// are those of its stages run one after another on the whole recording.
// Salvaging, a recording torn inside a block by a crash is converted up to
// its last whole block.
int convert(const char* demo_path, const char* pak_path, bool salvage) {
    marathon_conversion run(pak_path, marathon, MARATHON_CAPACITY);
    uint32_t left_out = 0;
    if (const int status = run.read({DEMO_READ_PATH, demo_path}, salvage ? &left_out : nullptr); status != DEMO_OK) {
        std::printf("error: %s\n", demo_error(status));
        return status;
    }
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
    if (status != 0) {
        std::printf("error: %s\n", stage_error(status));
        return status;
    }
    if (left_out != 0) {
        std::printf("salvaged: the recording ends inside a block; the last %lu bytes were left out\n",
                    static_cast<unsigned long>(left_out));
        std::fflush(stdout);
    }
    std::printf("wrote %s\n", pak_path);
    std::fflush(stdout);
    return 0;
}

int run_tool(int argc, char** argv) {
    std::puts("vorlan version 0.4 by Ulvenor");
    std::fflush(stdout);
    std::fill(std::begin(marathon), std::end(marathon), marathon_demo{});

    // Only the whole first argument is an option; every later one is a name.
    const bool salvage = argc >= 2 && std::strcmp(argv[1], SALVAGE_OPTION) == 0;
    const int first = salvage ? 2 : 1;
    if (argc <= first || is_help(argv[1])) {
        print_usage();
        return -1;
    }
    const char* demo_path = argv[first];
    const char* pak_path = argc >= first + 2 ? argv[first + 1] : DEFAULT_PAK_NAME;
    return convert(demo_path, pak_path, salvage);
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
