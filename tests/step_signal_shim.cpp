// The tool's test build that signals itself at a step of its archive's last
// moments (vorlan_step_signals; never installed), steered by its
// environment:
//   VORLAN_SIGNAL=N            the signal, by number;
//   VORLAN_SIGNAL_AT=STEP      when: just before a step of the pending file
//                              (flush, close, hard_link, link_answer,
//                              rename_flags, claim, rename, folder_flush),
//                              or "exit", once main has returned;
//   VORLAN_SIGNAL_TO=process   sent to the process (any thread may take it)
//                              rather than raised on the thread at the step
//                              (POSIX);
//   VORLAN_FAILING_STEPS=LIST  steps that fail as the system refusing them,
//                              comma-separated (hard_link for a file system
//                              without hard links, ...).
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "platform.h"

namespace {

using platform::file_step;

constexpr struct {
    const char* name;
    file_step step;
} STEPS[] = {
    {"flush", file_step::flush},
    {"close", file_step::close},
    {"hard_link", file_step::hard_link},
    {"link_answer", file_step::link_answer},
    {"rename_flags", file_step::rename_flags},
    {"claim", file_step::claim},
    {"rename", file_step::rename},
    {"folder_flush", file_step::folder_flush},
};

const char* setting(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

bool listed(const char* list, const char* name) {
    const std::string items = std::string(",") + list + ",";
    return items.find(std::string(",") + name + ",") != std::string::npos;
}

const char* step_name(file_step step) {
    for (const auto& each : STEPS)
        if (each.step == step) return each.name;
    return "";
}

void send_signal() {
    const int signal_number = std::atoi(setting("VORLAN_SIGNAL"));
    if (signal_number <= 0) return;
#ifndef _WIN32
    if (std::strcmp(setting("VORLAN_SIGNAL_TO"), "process") == 0) {
        kill(getpid(), signal_number);
        return;
    }
#endif
    std::raise(signal_number);
}

bool at_step(file_step step, void*) {
    if (std::strcmp(setting("VORLAN_SIGNAL_AT"), step_name(step)) == 0) send_signal();
    return listed(setting("VORLAN_FAILING_STEPS"), step_name(step));
}

const bool steps_watched = [] {
    platform::inject_file_faults(at_step, nullptr);
    return true;
}();

// Destroyed as the process ends, after main has returned.
struct at_exit {
    ~at_exit() {
        if (std::strcmp(setting("VORLAN_SIGNAL_AT"), "exit") == 0) send_signal();
    }
} signal_at_exit;

}  // namespace
