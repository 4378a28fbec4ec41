#include <gtest/gtest.h>

#include "demo_bytes.h"

using namespace demo_bytes;

TEST(DemoReadSmoke, LoadsAndStoresBackByteForByte) {
    const bytes file = demo_file({
        block(version(15) + print("hello\n") + message(128 | 0x02, filler(3))),
        block(level_start(15, "start") + command("reconnect\n")),
    });
    int status = -1;
    demo_ptr loaded = load(file, &status);
    ASSERT_EQ(status, DEMO_OK);
    EXPECT_EQ(loaded->protocol, 15);
    EXPECT_EQ(store(*loaded, &status), file);
    EXPECT_EQ(status, DEMO_OK);
}
