// What <vorlan/demo.h> offers besides reading and writing: the library's
// version, and the level name in a server-info under every protocol's head.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "demo_bytes.h"

using namespace demo_bytes;

namespace {

TEST(LibraryVersion, IsTheHeadersAndItsParts) {
    EXPECT_STREQ(demo_version(), "0.4");
    EXPECT_STREQ(demo_version(), VORLAN_DEMO_VERSION);
    EXPECT_EQ(std::to_string(VORLAN_DEMO_VERSION_MAJOR) + "." + std::to_string(VORLAN_DEMO_VERSION_MINOR),
              VORLAN_DEMO_VERSION);
}

// The payload of a server-info message made of `bytes` (its code byte
// first), as the reader keeps it.
demo_message message_of(bytes& encoded) {
    demo_message made{};
    made.type = encoded[0];
    made.size = static_cast<uint32_t>(encoded.size() - 1);
    made.data = encoded.data() + 1;
    return made;
}

std::string level_name(const bytes& message_bytes, int* status = nullptr) {
    bytes encoded = message_bytes;
    const demo_message message = message_of(encoded);
    const char* name = nullptr;
    size_t length = 99;
    const int result = demo_level_name(&message, &name, &length);
    if (status) *status = result;
    if (result != DEMO_OK) return "<none>";
    EXPECT_NE(name, nullptr);
    return std::string(name, length);
}

TEST(LevelName, IsTheMapFilesBaseNameUnderEveryProtocolsHead) {
    struct name_case {
        const char* what;
        bytes message;
        std::string name;
    };
    const name_case cases[] = {
        {"15", level_start(15, "start"), "start"},
        {"666", level_start(666, "e1m1"), "e1m1"},
        {"999, past its flags word", level_start_999(0x82, "e1m2"), "e1m2"},
        {"3503", level_start(3503, "dm3"), "dm3"},
        {"3504", level_start(3504, "base.x"), "base"},
        {"characters kept as they are", level_start(15, "e1 m1"), "e1 m1"},
        {"an empty title", server_info(666, "", {"maps/hall.bsp"}), "hall"},
        {"no dot", server_info(15, "t", {"maps/hall"}), "hall"},
        {"a model name of five characters", server_info(15, "t", {"maps/"}), ""},
        {"a model name too short", server_info(15, "t", {"map"}), ""},
        {"no model", server_info(15, "t", {}), ""},
    };
    for (const name_case& each : cases) {
        SCOPED_TRACE(each.what);
        int status = -1;
        EXPECT_EQ(level_name(each.message, &status), each.name);
        EXPECT_EQ(status, DEMO_OK);
    }
}

TEST(LevelName, PayloadCutShortGivesTheEmptyNameAndNothingPastItIsRead) {
    const bytes whole = level_start(999, "start");
    // Cut anywhere before the model name's end: the name is empty; the
    // copy ends where the payload does, so a read past it is the memory
    // checker's to see.
    const size_t model_end = whole.size() - std::strlen("progs/player.mdl") - std::strlen("weapons/r_exp3.wav") - 4;
    for (size_t size = 1; size < model_end; ++size) {
        SCOPED_TRACE(size);
        bytes cut(whole.begin(), whole.begin() + static_cast<long>(size));
        EXPECT_EQ(level_name(cut), "");
    }
    EXPECT_EQ(level_name(bytes(whole.begin(), whole.begin() + static_cast<long>(model_end))), "start");
}

TEST(LevelName, RefusesWhatIsNoServerInfo) {
    bytes encoded = print("maps/start.bsp");
    const demo_message print_message = message_of(encoded);
    const char* name = nullptr;
    size_t length = 0;
    EXPECT_EQ(demo_level_name(&print_message, &name, &length), DEMO_BAD_PARAMETERS);
    bytes info = level_start(15, "start");
    const demo_message server_info = message_of(info);
    EXPECT_EQ(demo_level_name(nullptr, &name, &length), DEMO_BAD_PARAMETERS);
    EXPECT_EQ(demo_level_name(&server_info, nullptr, &length), DEMO_BAD_PARAMETERS);
    EXPECT_EQ(demo_level_name(&server_info, &name, nullptr), DEMO_BAD_PARAMETERS);
    EXPECT_EQ(name, nullptr) << "nothing is written on a refusal";
}

}  // namespace
