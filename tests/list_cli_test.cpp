// vorlan --list: the entries a conversion would store, told without writing
// anything, and the entries of an archive; and the C program built on the
// library's header, which names the levels as the tool does.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "conversion_outcome.h"
#include "demo_bytes.h"
#include "program_run.h"

namespace {

using namespace demo_bytes;
namespace fs = std::filesystem;
using program_run::exit_status_of;

// Runs the command-line tool with --list and compares its whole output with a text built in the
// test. For recordings that convert, that text comes from an in-process conversion of the same
// bytes: the stored entries are loaded again for their protocols, and their sizes come from the
// archive. The archive is then listed as well and a second program names the entries, so three
// outputs are held to one conversion. Failing and odd inputs have their output and status spelled
// out in a table. The folder's names are read around the runs to show that nothing was added.
const std::string BANNER = "vorlan version 0.4 by Ulvenor\n";

// Only the output goes through console_lines; errors and exit_status stay as the run gave them.
program_run::result run_program(const fs::path& folder, const std::string& program,
                                const std::vector<std::string>& arguments) {
    program_run::result ran = program_run::run(folder, program, arguments);
    ran.output = program_run::console_lines(ran.output);
    return ran;
}

// A directory is read in no set order, so the names are sorted and two calls can be compared as
// lists. File contents are not looked at.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Three levels, the third named as the first, with recorded times.
bytes three_levels(uint32_t protocol) {
    // The first and third levels print a time and the hall level prints none, so a listing has to
    // cope with both. The opening print stands before the first level.
    return demo_file({
        block(print("connecting")),
        block(level_start(protocol, "start") + print("go")),
        block(print("The recorded time was ") + print("0:42") + print("\n")),
        block(command("reconnect\n")),
        block(level_start(protocol, "hall")),
        block(command("reconnect\n")),
        block(level_start(protocol, "start")),
        block(print("The recorded time was ") + print("1:02.5") + print("\n")),
    });
}

// gtest builds a new object for each test, so each starts with a folder of its own. An ASSERT in
// the helper leaves only the helper: the test goes on to its clean-up after a failed call.
class List : public ::testing::Test {
protected:
    // Lists the recording `name` in the folder and converts it; the listing
    // names the archive's entries, their sizes, each one's protocol and
    // recorded time, and the command that plays the first; listing the
    // archive names its entries and sizes; the C program names the entries
    // as the listing does. Listing writes nothing.
    void expect_listing_of_conversion(const std::string& name) {
        const bytes recording = read_file(folder_ / name);
        const std::vector<std::string> before = names_in(folder_.path());
        const program_run::result listed = run_program(folder_.path(), VORLAN_BINARY, {"--list", name});
        EXPECT_EQ(listed.exit_status, 0) << listed.output;
        EXPECT_EQ(names_in(folder_.path()), before) << "the listing wrote something";

        // The conversion gets a folder of its own, so that files it may write are not mixed with
        // what the listing is checked against.
        temp_folder scratch;
        const conversion_outcome::outcome converted = conversion_outcome::whole_file(recording, scratch.path());
        ASSERT_EQ(converted.failed, conversion_outcome::stage::none);
        const pak_archive archive = read_pak(converted.archive);
        ASSERT_EQ(archive.entries.size(), converted.names.size());
        ASSERT_FALSE(archive.entries.empty());
        std::string expected = BANNER + "read " + name + "\n";
        std::string expected_pak = BANNER + "read levels.pak\n";
        std::string entry_names;
        for (size_t i = 0; i < archive.entries.size(); ++i) {
            const pak_entry& entry = archive.entries[i];
            int status = -1;
            const demo_ptr stored = load(entry.content, &status);
            ASSERT_EQ(status, DEMO_OK) << entry.name;
            // The protocol is that of the stored entry, loaded from the archive, not that of the
            // recording as a whole: where levels mix protocols, the lines differ.
            expected += entry.name + ": protocol " + std::to_string(stored->protocol) + ", " +
                        std::to_string(entry.size) + " bytes";
            // The text "<null>" marks an entry without a recorded time; its line ends after the
            // size.
            if (converted.time_texts[i] != "<null>") expected += ", recorded time " + converted.time_texts[i];
            expected += "\n";
            expected_pak += entry.name + ": " + std::to_string(entry.size) + " bytes\n";
            entry_names += entry.name + "\n";
        }
        // The command takes the name without its ending: the entry start.dem is played with
        // playdemo start.
        const std::string play = "play from the start with: playdemo " + converted.names[0] + "\n";
        EXPECT_EQ(listed.output, expected + play);

        write_file(folder_ / "levels.pak", converted.archive);
        // The option stands after the file name here and before it above, so both orders are run.
        const program_run::result listed_pak = run_program(folder_.path(), VORLAN_BINARY, {"levels.pak", "--list"});
        EXPECT_EQ(listed_pak.output, expected_pak + play);
        EXPECT_EQ(listed_pak.exit_status, 0);
        EXPECT_EQ(read_file(folder_ / "levels.pak"), converted.archive);
        fs::remove(folder_ / "levels.pak");

        const program_run::result named = run_program(folder_.path(), LEVEL_NAMES_BINARY, {name});
        EXPECT_EQ(named.output, entry_names);
        EXPECT_EQ(named.exit_status, 0);
    }

    temp_folder folder_;
};

TEST_F(List, TellsTheEntriesAConversionWouldStore) {
    for (const uint32_t protocol : {15u, 666u, 999u, 3504u}) {
        SCOPED_TRACE(protocol);
        write_file(folder_ / "three.dem", three_levels(protocol));
        expect_listing_of_conversion("three.dem");
        fs::remove(folder_ / "three.dem");
    }
    SCOPED_TRACE("the sample");
    // Copied, since the tool is given a bare name in folder_ and the helper writes its archive
    // next to the recording.
    fs::copy_file(fs::path(VORLAN_SOURCE_DIR) / "examples" / "marathon.dem", folder_ / "marathon.dem");
    expect_listing_of_conversion("marathon.dem");
}

#ifdef MARATHON_GEN_BINARY
TEST_F(List, TellsTheEntriesOfGeneratedRecordingsOfEveryProtocol) {
    // With fewer protocols than levels the list starts over: seven levels of 666, 999 and 15 end
    // with a third level of 666.
    const std::vector<std::vector<std::string>> generated = {
        {"--protocols", "666,999:0x14,15", "--levels", "7", "--seed", "3"},
        {"--protocols", "15,3503,3504", "--levels", "5", "--seed", "4", "--client-program"},
        {"--protocol", "999", "--levels", "4", "--seed", "5", "--level-start", "banner"},
        // Empty blocks and client records count as they are stored.
        {"--protocol", "666", "--levels", "4", "--seed", "6", "--empty-blocks", "--client-records", "--engine-codes"},
        // The extended dialect's levels are named past their prefixes.
        {"--protocols", "999+,15+0x0A,666,999+:0x82", "--levels", "4", "--seed", "7", "--mid-level", "--events"},
    };
    for (const std::vector<std::string>& options : generated) {
        SCOPED_TRACE(testing::PrintToString(options));
        std::vector<std::string> arguments = options;
        arguments.push_back("generated.dem");
        const program_run::result made = run_program(folder_.path(), MARATHON_GEN_BINARY, arguments);
        ASSERT_EQ(made.exit_status, 0) << made.errors;
        expect_listing_of_conversion("generated.dem");
        // The generator refuses a name that exists, so without this the next round would stop at
        // its exit status.
        fs::remove(folder_ / "generated.dem");
    }
}
#endif

TEST_F(List, EndsAsAConversionWouldAndWritesNothing) {
    struct ending_case {
        const char* what;
        std::vector<std::string> arguments;
        bytes content;  // of "in.dem"
        std::string output;
        // Goes through exit_status_of before it is compared with what the process returned.
        int status;
    };
    const bytes levels = three_levels(666);
    // Sixteen bytes that announce a block of 5. With too few bytes after them, or none, the
    // recording is cut inside a block; the 16 in the salvage message is this header alone.
    const bytes header = le32(5) + le32(0) + le32(0) + le32(0);
    const std::string torn_hint =
        "hint: the recording is cut short; vorlan --salvage in.dem keeps the levels before the cut\n";
    // The line "read in.dem" comes before the error about missing levels, because that recording
    // loads; where loading itself fails it is absent. In the case of the entry past the directory,
    // the record is 5 + 51 bytes of name, then position 12 and size 1, 64 bytes in all. The entry
    // would cover byte 12, where the directory starts, so the archive counts as corrupt.
    const ending_case cases[] = {
        {"no such file", {"--list", "missing.dem"}, levels, "error: invalid parameters supplied\n", 8},
        {"no level", {"--list", "in.dem"}, demo_file({block(print("nothing"))}),
         "read in.dem\nerror: demo has no levels\n", MARATHON_NO_LEVELS},
        {"unknown protocol", {"--list", "in.dem"}, demo_file({block(version(14))}), "error: demo has unknown protocol\n",
         DEMO_UNKNOWN_PROTOCOL},
        {"torn", {"in.dem", "--list"}, levels + header + message(MSG_CODE_3, {1}),
         "error: demo file ended unexpectedly\n" + torn_hint, DEMO_UNEXPECTED_END},
        {"torn, salvaging", {"--list", "--salvage", "in.dem"}, demo_file({block(level_start(15, "start"))}) + header,
         "read in.dem\nstart.dem: protocol 15, 129 bytes\nsalvaged: the recording ends inside a block; the last 16 "
         "bytes were left out\nplay from the start with: playdemo start\n",
         0},
        // Only the names count: a third one is ignored, as in a conversion.
        {"an archive name and more", {"--list", "in.dem", "out.pak", "more"}, demo_file({block(level_start(15, "e1m1"))}),
         "read in.dem\ne1m1.dem: protocol 15, 127 bytes\nplay from the start with: playdemo e1m1\n", 0},
        // An archive: told by its first four bytes.
        {"an archive without entries", {"--list", "in.dem"}, pak_header_bytes(12, 0), "read in.dem\n", 0},
        {"an archive whose directory passes its end", {"--list", "in.dem"}, pak_header_bytes(12, 64),
         "error: corrupt pak file\n", PAK_CORRUPT_ARCHIVE},
        {"an archive's directory of a part of an entry", {"--list", "in.dem"}, pak_header_bytes(12, 32) + bytes(32),
         "error: corrupt pak file\n", PAK_CORRUPT_ARCHIVE},
        {"an archive's entry past the directory", {"--list", "in.dem"},
         pak_header_bytes(12, 64) + of("a.dem") + bytes(51) + le32(12) + le32(1), "error: corrupt pak file\n",
         PAK_CORRUPT_ARCHIVE},
        {"an archive's directory before its header's end", {"--list", "in.dem"}, pak_header_bytes(4, 0),
         "error: corrupt pak file\n", PAK_CORRUPT_ARCHIVE},
    };
    for (const ending_case& each : cases) {
        SCOPED_TRACE(each.what);
        // A fresh folder for each case, so that the check of the names below sees this case alone.
        temp_folder folder;
        write_file(folder / "in.dem", each.content);
        const program_run::result listed = run_program(folder.path(), VORLAN_BINARY, each.arguments);
        EXPECT_EQ(listed.output, BANNER + each.output);
        EXPECT_EQ(listed.exit_status, exit_status_of(each.status));
        // Covers the case that names out.pak too: a listing makes no archive.
        EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"in.dem"});
        EXPECT_EQ(read_file(folder / "in.dem"), each.content);
    }
}

TEST_F(List, LevelNamesOfTheCProgramAreTheToolsUnderEveryHead) {
    // Names that must be made safe, cut, numbered, and under 999 found past
    // the flags word; the program prints what the tool stores.
    const std::string long_name(60, 'x');
    // In pairs, each across two protocols: the blank becomes an underscore and the repeat gets a
    // 2, e1_m1 and e1_m12; sixty x are cut to 50, the second time to 49 so that the 2 still fits;
    // the empty name stays empty and its repeat is just 2.
    write_file(folder_ / "names.dem",
               demo_file({block(level_start(15, "e1 m1")), block(level_start_999(0x82, "e1 m1")),
                          block(level_start(3504, long_name)), block(level_start(666, long_name)),
                          block(level_start(3503, "")), block(level_start(15, ""))}));
    const program_run::result named = run_program(folder_.path(), LEVEL_NAMES_BINARY, {"names.dem"});
    EXPECT_EQ(named.output, "e1_m1.dem\ne1_m12.dem\n" + std::string(50, 'x') + ".dem\n" + std::string(49, 'x') +
                                "2.dem\n.dem\n2.dem\n");
    EXPECT_EQ(named.exit_status, 0);
    expect_listing_of_conversion("names.dem");
}

}  // namespace
