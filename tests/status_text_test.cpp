// The texts of the conversion statuses.
#include <gtest/gtest.h>

#include <climits>
#include <initializer_list>
#include <string>

#include "vorlan.h"

namespace {

struct text_case {
    int status;
    const char* text;
};

// Each text is compared right after its call. That order matters for vorlan_error, whose
// spelled-out texts share one buffer: collecting the pointers first and comparing later would see
// only the last text.
void expect_texts(const char* (*text_of)(int), std::initializer_list<text_case> cases) {
    for (const text_case& each : cases) EXPECT_STREQ(text_of(each.status), each.text) << each.status;
}

// Each stage's function answers 0 with "no error" and a number it has no text for with its own
// "unknown" text. That includes numbers of another stage, such as 100 given to pak_error or 300
// given to marathon_error, and negative ones.
TEST(StatusTexts, EachStageNamesItsOwnStatuses) {
    expect_texts(pak_error, {
                                {0, "no error"},
                                {PAK_EXISTS, "pak file exists"},
                                {PAK_CANNOT_OPEN, "cannot open pak file"},
                                {PAK_NO_MEMORY, "ran out of memory"},
                                {PAK_WRITE_FAILED, "file write error"},
                                {PAK_CORRUPT_DEMO, "corrupt demo data"},
                                {100, "unknown pak error"},
                                {299, "unknown pak error"},
                                {305, "unknown pak error"},
                                {-1, "unknown pak error"},
                            });
    expect_texts(marathon_error, {
                                     {0, "no error"},
                                     {MARATHON_NAME_CLASH, "couldn't make unique file name for a demo"},
                                     {MARATHON_TOO_MANY_LEVELS, "demo has too many levels"},
                                     {MARATHON_NO_LEVELS, "demo has no levels"},
                                     {103, "unknown marathon error"},
                                     {199, "unknown marathon error"},
                                     {300, "unknown marathon error"},
                                     {-100, "unknown marathon error"},
                                 });
    // No status but 0 has a text of its own in these cases; even 200, the first of the filter
    // range, is unknown.
    expect_texts(filter_error, {
                                   {0, "no error"},
                                   {1, "unknown filter error"},
                                   {200, "unknown filter error"},
                                   {299, "unknown filter error"},
                                   {-1, "unknown filter error"},
                               });
}

// The range picks the stage: 100 to 199 marathon, 200 to 299 filter, 300 and above pak, up to
// INT_MAX. Everything lower is spelled out, and that includes 0, which gives "unknown error 0" and
// not "no error", so a caller has to test for success first.
TEST(StatusTexts, AnyStatusByItsRange) {
    expect_texts(vorlan_error, {
                                   {100, "couldn't make unique file name for a demo"},
                                   {101, "demo has too many levels"},
                                   {102, "demo has no levels"},
                                   {103, "unknown marathon error"},
                                   {150, "unknown marathon error"},
                                   {199, "unknown marathon error"},
                                   {200, "unknown filter error"},
                                   {299, "unknown filter error"},
                                   {300, "pak file exists"},
                                   {301, "cannot open pak file"},
                                   {302, "ran out of memory"},
                                   {303, "file write error"},
                                   {304, "corrupt demo data"},
                                   {305, "unknown pak error"},
                                   {INT_MAX, "unknown pak error"},
                                   // Below 100 the status is spelled out, with a newline.
                                   {99, "unknown error 99\n"},
                                   {9, "unknown error 9\n"},
                                   {0, "unknown error 0\n"},
                                   {-5, "unknown error -5\n"},
                                   {INT_MIN, "unknown error -2147483648\n"},
                               });
}

// A caller that wants to keep a spelled-out text must copy it before asking for another.
TEST(StatusTexts, SpelledOutTextIsReplacedByTheNextOne) {
    const char* const stage_text = vorlan_error(PAK_EXISTS);
    const char* const first = vorlan_error(1);
    EXPECT_STREQ(first, "unknown error 1\n");
    const char* const second = vorlan_error(-2);
    // Compares addresses: both calls return the same buffer.
    EXPECT_EQ(first, second) << "one buffer for every such text";
    // The older pointer now reads the newer text, "-2" in place of "1".
    EXPECT_STREQ(first, "unknown error -2\n");
    // The stage texts are constants that no later call touches.
    EXPECT_STREQ(stage_text, "pak file exists");
    // Asking again gives the same address, so a stage text can be held across later calls.
    EXPECT_EQ(vorlan_error(PAK_EXISTS), stage_text);
}

}  // namespace
