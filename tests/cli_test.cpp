// The built tool's command line up to the load: banner, usage text, help
// arguments, the archive name, and the error line and exit status of every
// failed load. Each run has a fresh working folder of its own, so that an
// archive made under the default name lands there.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <string>
#include <vector>

#include "demo_bytes.h"
#include "program_run.h"

using namespace demo_bytes;
using program_run::exit_status_of;

namespace {

const std::string BANNER = "vorlan version 0.4 by Ulvenor\n";
const std::string USAGE =
    "usage:\n"
    "vorlan <demo> [<pak>]\n"
    "vorlan --salvage <demo> [<pak>]\n"
    "vorlan --list <demo>|<pak>\n"
    "\n"
    " <demo>  file name of the demo file to convert\n"
    " <pak>   pak file name to create. If not specified,\n"
    "         pak0.pak is used\n";

struct tool_run {
    std::string output;
    std::string errors;
    int exit_status = -1000;  // stays so unless the tool exited normally
};

#ifdef _WIN32
// Runs the tool in `folder` with `arguments`; its console lines come back
// with line feeds for ends.
tool_run run_tool(const temp_folder& folder, const std::vector<std::string>& arguments) {
    const program_run::result ran = program_run::run(folder.path(), VORLAN_BINARY, arguments);
    return {program_run::console_lines(ran.output), program_run::console_lines(ran.errors), ran.exit_status};
}
#else
// Runs the tool in `folder` with `arguments`; standard output through a
// pipe, standard error into a file.
tool_run run_tool(const temp_folder& folder, const std::vector<std::string>& arguments) {
    tool_run result;
    const std::string error_path = (folder / ".stderr").string();
    int output[2];
    if (pipe(output) != 0) return result;
    const pid_t child = fork();
    if (child == 0) {
        const int error_file = open(error_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(output[1], STDOUT_FILENO);
        if (error_file >= 0) dup2(error_file, STDERR_FILENO);
        close(output[0]);
        close(output[1]);
        std::vector<char*> argv{const_cast<char*>(VORLAN_BINARY)};
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        if (chdir(folder.path().c_str()) == 0) execv(VORLAN_BINARY, argv.data());
        _exit(127);
    }
    close(output[1]);
    char chunk[4096];
    for (ssize_t got; (got = read(output[0], chunk, sizeof chunk)) > 0;)
        result.output.append(chunk, static_cast<size_t>(got));
    close(output[0]);
    int status = 0;
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    const bytes errors = read_file(error_path);
    result.errors.assign(errors.begin(), errors.end());
    std::filesystem::remove(error_path);
    return result;
}
#endif

// The names in the working folder, the captured standard error left out.
std::vector<std::string> folder_names(const temp_folder& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
        if (entry.path().filename() != ".stderr") names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A recording of one level that converts.
bytes one_level() { return demo_file({block(level_start(15, "start")), block(print("go") + command("reconnect\n"))}); }

TEST(CommandLine, UsageTextForNoArgumentsAndForHelpAsTheFirstArgument) {
    const std::vector<std::vector<std::string>> argument_lists = {
        {}, {"-h"}, {"--help"}, {"-h", "out.pak"}, {"--help", "demo.dem", "out.pak"}, {"--salvage"},
        {"--list"}, {"--salvage", "--list"}, {"--help", "--list", "demo.dem"},
    };
    for (const auto& arguments : argument_lists) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        temp_folder folder;
        write_file(folder / "demo.dem", one_level());
        const tool_run run = run_tool(folder, arguments);
        EXPECT_EQ(run.output, BANNER + USAGE);
        EXPECT_EQ(run.exit_status, exit_status_of(-1));
        EXPECT_EQ(run.errors, "");
        // Nothing was converted or created.
        EXPECT_EQ(folder_names(folder), std::vector<std::string>{"demo.dem"});
    }
}

TEST(CommandLine, FailedLoadPrintsOneErrorLineAndExitsWithItsStatus) {
    struct load_case {
        std::string name;
        std::vector<std::string> arguments;
        std::vector<std::pair<std::string, bytes>> files;  // made in the working folder first
        std::string error;
        int exit_status;
        std::string hint = {};  // the line after the error line, if any
    };
    const std::string salvage_hint = "the recording is cut short; vorlan --salvage cut.dem keeps the levels before the cut";
    const bytes header = le32(5) + le32(0) + le32(0) + le32(0);
    const std::vector<load_case> cases = {
        {"missing file", {"missing.dem"}, {}, "invalid parameters supplied", 8},
        {"missing file and an archive name", {"missing.dem", "out.pak"}, {}, "invalid parameters supplied", 8},
        {"empty path", {""}, {}, "invalid parameters supplied", 8},
        // Only the whole argument "-h" or "--help" asks for help; these are
        // demo paths.
        {"-H", {"-H"}, {}, "invalid parameters supplied", 8},
        {"-help", {"-help"}, {}, "invalid parameters supplied", 8},
        {"--h", {"--h"}, {}, "invalid parameters supplied", 8},
        {"-hx", {"-hx"}, {}, "invalid parameters supplied", 8},
        {"--HELP", {"--HELP"}, {}, "invalid parameters supplied", 8},
        {"--help with a suffix", {"--helpx"}, {}, "invalid parameters supplied", 8},
        {"-hx names a file", {"-hx"}, {{"-hx", {}}}, "demo file ended unexpectedly", 7},
        // A folder is no recording, though POSIX systems open it for reading.
        {"a folder", {"levels"}, {{"levels/inside.dem", one_level()}}, "invalid parameters supplied", 8},
        {"empty file", {"empty.dem"}, {{"empty.dem", {}}}, "demo file ended unexpectedly", 7},
        // Torn after a whole block: salvaging would read it, and the run
        // says how.
        {"file cut in a block header", {"cut.dem"}, {{"cut.dem", demo_file({block(version(15))}) + le32(5) + le32(0)}},
         "demo file ended unexpectedly", 7, salvage_hint},
        {"file cut in a message, an archive named", {"cut.dem", "out.pak"},
         {{"cut.dem", demo_file({block(version(15))}) + header + message(MSG_CODE_3, {1})}},
         "demo file ended unexpectedly", 7,
         "the recording is cut short; vorlan --salvage cut.dem out.pak keeps the levels before the cut"},
        {"file cut in a message", {"cut.dem"}, {{"cut.dem", demo_file({}) + header + message(MSG_CODE_3, {1})}},
         "demo file ended unexpectedly", 7},
        {"unknown protocol", {"old.dem", "out.pak"}, {{"old.dem", demo_file({block(version(14))})}},
         "demo has unknown protocol", 6},
        {"corrupt message", {"bad.dem"}, {{"bad.dem", demo_file({block(message(35))})}}, "corrupt demo", 3},
        {"corrupt cd-track line", {"bad.dem"}, {{"bad.dem", of("12345678\n")}}, "corrupt demo", 3},
        // The archive's name is not looked at before the load succeeds.
        {"archive name already taken", {"bad.dem", "taken.pak"},
         {{"bad.dem", demo_file({block(message(36))})}, {"taken.pak", of("kept")}}, "corrupt demo", 3},
        // Salvaging keeps whole blocks only, and a damaged one is no tear.
        {"salvaging, missing file", {"--salvage", "missing.dem"}, {}, "invalid parameters supplied", 8},
        {"salvaging, cut in the cd-track line", {"--salvage", "cut.dem"}, {{"cut.dem", of("12")}},
         "demo file ended unexpectedly", 7},
        {"salvaging, cut in the first block", {"--salvage", "cut.dem"},
         {{"cut.dem", demo_file({}) + header + message(MSG_CODE_3, {1})}}, "demo file ended unexpectedly", 7},
        {"salvaging, a damaged torn block", {"--salvage", "bad.dem"},
         {{"bad.dem", demo_file({block(version(15))}) + header + message(36)}}, "corrupt demo", 3},
        // The option wherever it stands: no hint to salvage.
        {"--salvage after the demo, cut in the first block", {"cut.dem", "--salvage"},
         {{"cut.dem", demo_file({}) + header + message(MSG_CODE_3, {1})}}, "demo file ended unexpectedly", 7},
        {"--salvage after both names, a damaged torn block", {"bad.dem", "out.pak", "--salvage"},
         {{"bad.dem", demo_file({block(version(15))}) + header + message(36)}}, "corrupt demo", 3},
        {"--SALVAGE", {"--SALVAGE", "one.dem"}, {{"one.dem", one_level()}}, "invalid parameters supplied", 8},
    };
    for (const load_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_folder folder;
        std::vector<std::string> names;
        for (const auto& [name, content] : c.files) {
            std::filesystem::create_directories((folder / name).parent_path());
            write_file(folder / name, content);
            names.push_back(name.substr(0, name.find('/')));
        }
        std::sort(names.begin(), names.end());
        const tool_run run = run_tool(folder, c.arguments);
        EXPECT_EQ(run.output, BANNER + "error: " + c.error + "\n" + (c.hint.empty() ? "" : "hint: " + c.hint + "\n"));
        EXPECT_EQ(run.exit_status, c.exit_status);
        EXPECT_EQ(run.errors, "");
        EXPECT_EQ(folder_names(folder), names) << "something was created";
        for (const auto& [name, content] : c.files) EXPECT_EQ(read_file(folder / name), content) << name;
    }
}

TEST(CommandLine, ArchiveNameIsTheSecondArgumentOrTheDefault) {
    struct name_case {
        std::vector<std::string> arguments;
        std::string archive;
    };
    const name_case cases[] = {
        {{"demo.dem"}, "pak0.pak"},
        {{"demo.dem", "levels.pak"}, "levels.pak"},
        {{"demo.dem", "-h"}, "-h"},
        {{"demo.dem", "--help"}, "--help"},
        {{"demo.dem", "levels.pak", "third.pak", "-h"}, "levels.pak"},
        {{"--salvage", "demo.dem"}, "pak0.pak"},
        {{"--salvage", "demo.dem", "levels.pak", "third.pak"}, "levels.pak"},
        // Options wherever they stand; a file of such a name is given with
        // its folder.
        {{"--salvage", "demo.dem", "--salvage"}, "pak0.pak"},
        {{"demo.dem", "--salvage", "levels.pak"}, "levels.pak"},
        {{"demo.dem", "levels.pak", "--salvage"}, "levels.pak"},
        {{"demo.dem", "./--salvage"}, "--salvage"},
        {{"demo.dem", "./--list"}, "--list"},
    };
    for (const name_case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        temp_folder folder;
        write_file(folder / "demo.dem", one_level());
        const tool_run run = run_tool(folder, c.arguments);
        EXPECT_EQ(run.exit_status, 0) << run.output;
        EXPECT_EQ(run.errors, "");
        // The banner comes first, and the load and the run went on.
        EXPECT_EQ(run.output.substr(0, BANNER.size()), BANNER);
        EXPECT_EQ(run.output.find("usage:"), std::string::npos);
        EXPECT_EQ(run.output.find("error:"), std::string::npos);
        std::vector<std::string> expected_names = {"demo.dem", c.archive};
        std::sort(expected_names.begin(), expected_names.end());
        EXPECT_EQ(folder_names(folder), expected_names);
        const bytes archive = read_file(folder / c.archive);
        ASSERT_GE(archive.size(), 12u);
        EXPECT_EQ(bytes(archive.begin(), archive.begin() + 4), of("PACK"));
    }
}

#ifdef _WIN32
TEST(CommandLine, ConsoleLinesEndInCarriageReturnAndLineFeed) {
    temp_folder folder;
    const program_run::result ran = program_run::run(folder.path(), VORLAN_BINARY, {"missing.dem"});
    EXPECT_EQ(ran.output, "vorlan version 0.4 by Ulvenor\r\nerror: invalid parameters supplied\r\n");
    EXPECT_EQ(ran.exit_status, 8);
}
#endif

}  // namespace
