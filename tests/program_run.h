// Running a program of the build from a test: the exit status a status
// becomes, and the run itself: on POSIX systems also a start that a test
// may signal or read from while the program runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "temporary_files.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#endif

namespace program_run {

// The exit status that a parent sees when `main` returns `status`: its low
// eight bits on POSIX systems, all 32 bits on Windows.
constexpr int exit_status_of(int status) {
#ifdef _WIN32
    return status;
#else
    return status & 0xFF;
#endif
}

#ifdef _WIN32

struct result {
    std::string output;  // as printed: console lines end in CR LF
    std::string errors;
    int exit_status = -1000;  // stays so unless the program ran and ended
};

inline std::wstring wide(const std::string& text) {
    if (text.empty()) return {};
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring converted(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), converted.data(), length);
    return converted;
}

// Appends `argument` to a command line so that the C runtime's parser gives
// it back as it is: quoted when empty or holding blanks or quotes, with the
// backslashes before a quote doubled.
inline void append_argument(std::wstring& line, const std::wstring& argument) {
    if (!line.empty()) line += L' ';
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    size_t backslashes = 0;
    for (const wchar_t character : argument) {
        if (character == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(character == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        line += character;
    }
    line.append(2 * backslashes, L'\\');
    line += L'"';
}

// A file of the test process's own that the child writes to and that goes
// when its last handle closes.
class capture_file {
public:
    capture_file() {
        const std::filesystem::path path = temporary_files::new_path("capture");
        if (path.empty()) return;
        SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        handle_ = CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherited, CREATE_NEW,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    }
    ~capture_file() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }
    capture_file(const capture_file&) = delete;
    capture_file& operator=(const capture_file&) = delete;

    HANDLE handle() const { return handle_; }

    std::string content() const {
        std::string text;
        if (SetFilePointer(handle_, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) return text;
        char chunk[4096];
        DWORD got = 0;
        while (ReadFile(handle_, chunk, sizeof chunk, &got, nullptr) && got > 0) text.append(chunk, got);
        return text;
    }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// Runs `program` with `arguments` in `folder` and waits for it; standard
// output and standard error are collected in files outside the folder. With
// a `limit_seconds`, a run that takes longer is ended and shows as not ended.
inline result run(const std::filesystem::path& folder, const std::string& program,
                  const std::vector<std::string>& arguments, unsigned limit_seconds = 0) {
    result ran;
    capture_file output;
    capture_file errors;
    if (output.handle() == INVALID_HANDLE_VALUE || errors.handle() == INVALID_HANDLE_VALUE) {
        ran.errors = "<no capture file: error " + std::to_string(GetLastError()) + ">";
        return ran;
    }
    std::wstring line;
    append_argument(line, wide(program));
    for (const std::string& argument : arguments) append_argument(line, wide(argument));

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = output.handle();
    startup.hStdError = errors.handle();
    PROCESS_INFORMATION process{};
    // Wine, with many processes starting at once, now and then refuses a
    // start with ERROR_INTERNAL_ERROR and takes the same start a moment
    // later; any other refusal is the test's answer.
    DWORD start_error = 0;
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (CreateProcessW(wide(program).c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                           folder.wstring().c_str(), &startup, &process)) {
            start_error = 0;
            break;
        }
        start_error = GetLastError();
        if (start_error != ERROR_INTERNAL_ERROR) break;
        Sleep(50 * (attempt + 1));
    }
    if (start_error != 0) {
        ran.errors = "<not started: error " + std::to_string(start_error) + ">";
        return ran;
    }
    const DWORD wait = limit_seconds > 0 ? static_cast<DWORD>(limit_seconds) * 1000 : INFINITE;
    DWORD code = 0;
    const DWORD waited = WaitForSingleObject(process.hProcess, wait);
    const DWORD wait_error = waited == WAIT_FAILED ? GetLastError() : 0;
    if (waited != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, INFINITE);
    } else if (GetExitCodeProcess(process.hProcess, &code)) {
        ran.exit_status = static_cast<int>(code);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    ran.output = output.content();
    ran.errors = errors.content();
    // Why a run shows as not ended, for the failure message.
    if (waited == WAIT_FAILED) ran.errors += "<wait failed: error " + std::to_string(wait_error) + ">";
    return ran;
}

// Console output with its CR LF line ends made line feeds, to compare with
// the texts as the tool prints them.
inline std::string console_lines(const std::string& printed) {
    std::string lines;
    for (size_t i = 0; i < printed.size(); ++i)
        if (!(printed[i] == '\r' && i + 1 < printed.size() && printed[i + 1] == '\n')) lines += printed[i];
    return lines;
}

#else

struct result {
    std::string output;
    std::string errors;
    int exit_status = -1;  // stays so unless the program ran and exited
    int signal = 0;        // the signal that ended it, if one did
};

// How a program is started: with a `limit_seconds`, a run that takes longer
// is ended and shows as not exited; with an `address_space_limit` in bytes,
// the program may map no more; a `file_size_limit` in bytes limits the size
// of the files it writes; `environment` entries ("NAME=value") come on top
// of this process's environment.
struct start_options {
    unsigned limit_seconds = 0;
    uint64_t address_space_limit = 0;
    long long file_size_limit = -1;
    std::vector<std::string> environment;
};

// A started program: its standard output comes through the pipe `output`,
// which a caller may read while it runs; its standard error goes to a
// temporary file of the test process's own.
struct started {
    pid_t pid = -1;
    int output = -1;
    FILE* errors = nullptr;
};

inline std::string content_of(FILE* file) {
    std::string text;
    std::rewind(file);
    char chunk[4096];
    for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, got);
    return text;
}

// Starts `program` with `arguments` in `folder`. The signals that end a run
// have their default actions there, none blocked, and it dumps no core.
inline started start(const std::filesystem::path& folder, const std::string& program,
                     const std::vector<std::string>& arguments, const start_options& options = {}) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** entry = environ; *entry; ++entry) envp.push_back(*entry);
    for (const std::string& entry : options.environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    FILE* errors = temporary_files::new_file();
    int output[2];
    if (!errors || pipe(output) != 0) {
        if (errors) std::fclose(errors);
        return {};
    }
    const pid_t child = fork();
    if (child == 0) {
        dup2(output[1], STDOUT_FILENO);
        dup2(fileno(errors), STDERR_FILENO);
        close(output[0]);
        close(output[1]);
        for (const int signal_number : {SIGALRM, SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ, SIGQUIT, SIGUSR1, SIGUSR2,
                                        SIGXCPU, SIGVTALRM, SIGPROF, SIGABRT, SIGTRAP, SIGSYS})
            std::signal(signal_number, SIG_DFL);
        // A signal that dumps core leaves no core file in the folder.
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (options.address_space_limit > 0) {
            const rlimit limit{options.address_space_limit, options.address_space_limit};
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
        }
        if (options.file_size_limit >= 0) {
            const rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                               static_cast<rlim_t>(options.file_size_limit)};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
        }
        // The alarm outlasts the exec and ends the program.
        if (options.limit_seconds > 0) alarm(options.limit_seconds);
        if (chdir(folder.c_str()) == 0) execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(output[1]);
    if (child < 0) {
        close(output[0]);
        std::fclose(errors);
        return {};
    }
    return {child, output[0], errors};
}

// Collects what a started program prints and waits for its end.
inline result finish(const started& program) {
    result ran;
    if (program.pid < 0) {
        ran.errors = "<not started>";
        return ran;
    }
    char chunk[4096];
    for (ssize_t got; (got = read(program.output, chunk, sizeof chunk)) > 0;)
        ran.output.append(chunk, static_cast<size_t>(got));
    close(program.output);
    int status = 0;
    if (waitpid(program.pid, &status, 0) == program.pid) {
        if (WIFEXITED(status)) ran.exit_status = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) ran.signal = WTERMSIG(status);
    }
    ran.errors = content_of(program.errors);
    std::fclose(program.errors);
    return ran;
}

// Runs `program` with `arguments` in `folder` and waits for it, as `start`
// starts it with these limits.
inline result run(const std::filesystem::path& folder, const std::string& program,
                  const std::vector<std::string>& arguments, unsigned limit_seconds = 0,
                  uint64_t address_space_limit = 0) {
    start_options options;
    options.limit_seconds = limit_seconds;
    options.address_space_limit = address_space_limit;
    return finish(start(folder, program, arguments, options));
}

// Console output as the tool prints it: POSIX lines end in line feeds.
inline std::string console_lines(const std::string& printed) { return printed; }

#endif

}  // namespace program_run
