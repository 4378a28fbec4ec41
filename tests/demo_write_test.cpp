// Storing demos: the bytes written, the checks made while writing and what
// they leave behind, the option lists, files created by name and a caller's
// stream.
#include <gtest/gtest.h>

#include <cstring>

#include <unistd.h>

#include <climits>
#include <set>
#include <string>
#include <vector>

#include "demo_bytes.h"

using namespace demo_bytes;

namespace {

// A demo made in memory from blocks made with new_block.
demo_ptr demo_of(std::initializer_list<demo_block*> blocks, int32_t cdtrack_value = 0) {
    // Blocks are linked in the order given and from here on belong to the demo, so a block goes
    // into one list only. With no blocks the demo's head pointer stays null.
    demo_ptr made(new demo{});
    made->cdtrack = cdtrack_value;
    demo_block* last = nullptr;
    for (demo_block* each : blocks) {
        // The assignment after this picks its own target: the demo's head pointer for the first
        // block, the previous block's next for a later one. The last block's next is not touched
        // here, so it has to arrive null.
        each->prev = last;
        (last ? last->next : made->blocks) = each;
        last = each;
    }
    return made;
}

// A client record made in memory: `length`, and its bytes in `parts`.
demo_block* client_block(uint32_t length, std::initializer_list<demo_message*> parts) {
    // The length is taken as given and not counted from the parts, so a case can make the two
    // disagree, as with 10 against 9 bytes in CORRUPT_CASES.
    demo_block* const block = new_block(parts);
    block->kind = DEMO_BLOCK_CLIENT;
    block->length = length;
    return block;
}

// Replaces the length that new_block gave and hands back the same pointer, so the call can stand
// inside demo_of's list. It can make a length that does not match the messages, which the corrupt
// cases need.
demo_block* with_length(uint32_t length, demo_block* block) {
    block->length = length;
    return block;
}

std::string path_text(const std::filesystem::path& path) { return path.string(); }

// Runs demo_write with a path destination and returns its status. The option holds only the
// pointer from path.c_str(), so the path has to outlive the call, and the end mark has to be the
// last entry pushed.
int write_to_path(const std::string& path, const demo& source, bool overwrite = false) {
    std::vector<demo_option> options = {{DEMO_WRITE_PATH, path.c_str()}};
    if (overwrite) options.push_back({DEMO_WRITE_OVERWRITE, nullptr});
    options.push_back({DEMO_OPTIONS_END, nullptr});
    return demo_write(options.data(), &source);
}

// --- the bytes written -------------------------------------------------------

TEST(DemoWrite, DemoWithoutBlocksIsItsCdtrackLine) {
    // The two ends of the int32_t range are here because INT_MIN has no positive counterpart: code
    // that negated it to print the digits would overflow.
    const std::pair<int32_t, const char*> lines[] = {
        {0, "0\n"}, {-1, "-1\n"}, {7, "7\n"}, {123456, "123456\n"}, {INT_MIN, "-2147483648\n"}, {INT_MAX, "2147483647\n"},
    };
    for (auto [value, line] : lines) {
        SCOPED_TRACE(value);
        int status = -1;
        EXPECT_EQ(store(*demo_of({}, value), &status), of(line));
        EXPECT_EQ(status, DEMO_OK);
    }
}

TEST(DemoWrite, HeaderWordsLittleEndianThenCodesAndPayloads) {
    demo_block* made = new_block({new_message(MSG_CODE_3, {1, 2, 3, 4, 5}), new_message(MSG_NOP)});
    // Four different bytes show the order within a word: 0x04030201 has to come out as 1, 2, 3, 4.
    // The other two words have their top bit set and are expected unchanged.
    made->angles[0] = 0x04030201;
    made->angles[1] = 0xFFFFFFFF;
    made->angles[2] = 0x80000000;
    const demo_ptr source = demo_of({made}, 12);
    int status = -1;
    // The length word 7 counts code bytes and payloads, 1 + 5 for the first message and 1 for
    // MSG_NOP. The sixteen header bytes, the length itself and three angles, are not part of it.
    const bytes expected = of("12\n") + bytes{7, 0, 0, 0, 1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0x80,
                                             MSG_CODE_3, 1, 2, 3, 4, 5, MSG_NOP};
    EXPECT_EQ(store(*source, &status), expected);
    EXPECT_EQ(status, DEMO_OK);
}

TEST(DemoWrite, ReadDemoIsWrittenBackWithTheWritersCdtrackLine) {
    const bytes blocks = block(version(15) + print("x")) + block(nop());
    // The line is kept as a number, so its spelling is lost: leading zeros go and an empty line
    // becomes 0. A minus sign counts wherever it stands and two do not cancel, so "5-" gives -5
    // and "--3" gives -3.
    const std::pair<const char*, const char*> lines[] = {
        {"0", "0"}, {"-1", "-1"}, {"654321", "654321"}, {"", "0"}, {"007", "7"}, {"5-", "-5"}, {"--3", "-3"}, {"-", "0"},
    };
    for (auto [read_line, written_line] : lines) {
        SCOPED_TRACE(read_line);
        int status = -1;
        demo_ptr loaded = load(cdtrack(read_line) + blocks, &status);
        ASSERT_EQ(status, DEMO_OK);
        EXPECT_EQ(store(*loaded, &status), cdtrack(written_line) + blocks);
        EXPECT_EQ(status, DEMO_OK);
    }
}

// A block of length 0 that has messages is left out; one without messages
// is an empty block, written as it was read, its angles too.
TEST(DemoWrite, BlockOfLengthZeroIsLeftOutWithItsMessagesAndWrittenWithout) {
    // A nonzero angle in the empty block proves that its header is really written, with its own
    // values and not just sixteen zero bytes.
    demo_block* const empty = new_block({});
    empty->angles[1] = 0x01020304;
    // Four blocks go in and three are expected: the second has two messages but a length forced to
    // 0, so neither its header nor its messages appear. Its neighbours on both sides must still
    // come out.
    const demo_ptr source = demo_of({new_block({new_message(MSG_NOP)}),
                                     with_length(0, new_block({new_message(MSG_CODE_5, {9, 9}), new_message(MSG_NOP)})),
                                     empty, new_block({new_message(MSG_CODE_7, {1, 2, 3, 4})})});
    int status = -1;
    EXPECT_EQ(store(*source, &status),
              demo_file({block(nop()), empty_block({0, 0x01020304, 0}), block(message(MSG_CODE_7, {1, 2, 3, 4}))}));
    EXPECT_EQ(status, DEMO_OK);
}

// A client record is written as it was recorded: bit 31 of its length word
// set, its bytes without code bytes; one of no bytes is its header alone.
TEST(DemoWrite, ClientRecordIsWrittenAsRecorded) {
    // The record's 5 bytes are split over two messages of 2 and 3, yet one run of five bytes is
    // expected: where one message ends and the next begins leaves no trace in the output.
    const demo_ptr source = demo_of({client_block(5, {new_message(MSG_CLIENT_RECORD, {1, 2}), new_message(MSG_CLIENT_RECORD, {3, 4, 5})}),
                                     new_block({new_message(MSG_NOP)}), client_block(0, {})});
    // Set on the client record, the first block, to show that its angles are written like those of
    // any other block.
    source->blocks->angles[0] = 7;
    int status = -1;
    EXPECT_EQ(store(*source, &status),
              demo_file({client_record({1, 2, 3, 4, 5}, {7, 0, 0}), block(nop()), client_record({}, {0, 0, 0})}));
    EXPECT_EQ(status, DEMO_OK);
}

TEST(DemoWrite, BlockLongerThanTheReaderAcceptsIsWritten) {
    // With its code byte the block is 70001 bytes long. The output is compared with bytes built
    // here and not loaded back, so the reader's limit plays no part in the result.
    const bytes payload = filler(70000, 'w');
    const demo_ptr source = demo_of({new_block({new_message(MSG_PRINT, payload)})});
    int status = -1;
    EXPECT_EQ(store(*source, &status), demo_file({block(message(MSG_PRINT, payload))}));
    EXPECT_EQ(status, DEMO_OK);
}

TEST(DemoWrite, MessageOfSizeZeroWritesOnlyItsCode) {
    // Made without a payload, so its size is 0; the data pointer is then set by hand. The writer
    // has to go by the size and not by whether data is null.
    demo_message* with_data = new_message(MSG_CODE_2);
    with_data->data = demo_allocate(4);  // size 0: none of it is written
    std::memcpy(with_data->data, "\1\2\3\4", 4);
    const demo_ptr source = demo_of({new_block({new_message(MSG_NOP), with_data, new_message(MSG_CODE_0)})});
    // Makes sure that the demo holds both kinds of size 0, a message with null data and one with a
    // buffer. Without this the null case could drop out of the test unnoticed.
    ASSERT_EQ(source->blocks->messages->data, nullptr);
    int status = -1;
    EXPECT_EQ(store(*source, &status), demo_file({block(bytes{MSG_NOP, MSG_CODE_2, MSG_CODE_0})}));
    EXPECT_EQ(status, DEMO_OK);
}

// --- checks while writing ----------------------------------------------------

struct corrupt_case {
    const char* name;
    // A function and not a finished demo, so that each use of a row builds a new one. The lambdas
    // in the table capture nothing, which is what lets them convert to this pointer.
    demo_ptr (*make)();
    bytes written;  // everything before the failed check
};

// This and HEADER_10 have to stay above CORRUPT_CASES: objects at namespace scope are initialized
// in the order they are defined, and the table copies both when it is built.
const bytes FIRST_BLOCK = block(print("first"));
// Builds in memory what FIRST_BLOCK holds as bytes, the closing zero of the text included. If one
// changes the other has to follow, since each corrupt case expects this block to be written whole.
demo_block* first_block() { return new_block({new_message(MSG_PRINT, of("first") + bytes{0})}); }
// A server block's header goes out before its messages are checked, so the rows for such blocks
// expect these sixteen bytes even when the very first message is refused.
const bytes HEADER_10 = le32(10) + le32(0) + le32(0) + le32(0);

// Codes 256 and -1 lie just outside what one code byte holds. Server blocks are checked message by
// message, so part of the bad block is expected. Client records are checked before their header,
// so their rows end with FIRST_BLOCK. A client length of 0x80000000 would itself need bit 31, the
// mark of such a record.
const corrupt_case CORRUPT_CASES[] = {
    {"code 256 after a message",
     [] { return demo_of({first_block(), with_length(10, new_block({new_message(MSG_NOP), new_message(256)}))}); },
     cdtrack() + FIRST_BLOCK + HEADER_10 + nop()},
    {"code -1 first",
     [] { return demo_of({first_block(), with_length(10, new_block({new_message(-1), new_message(MSG_NOP)}))}); },
     cdtrack() + FIRST_BLOCK + HEADER_10},
    {"block without messages", [] { return demo_of({first_block(), with_length(10, new_block({})), first_block()}); },
     cdtrack() + FIRST_BLOCK + HEADER_10},
    {"messages short of the length",
     [] {
         // The messages make 1 + 3 = 4 of the 10 bytes. That they fall short is known only after
         // the last one, so both are expected in the output, but not the block that follows.
         return demo_of({first_block(),
                         with_length(10, new_block({new_message(MSG_NOP), new_message(MSG_CODE_5, {1, 2})})),
                         first_block()});
     },
     cdtrack() + FIRST_BLOCK + HEADER_10 + nop() + message(MSG_CODE_5, {1, 2})},
    {"messages past the length",
     [] {
         // The messages reach 1 + 10 = 11 bytes at the second one. That message is still expected
         // in full; the check stops the writer before the final MSG_NOP.
         return demo_of({first_block(),
                         with_length(10, new_block({new_message(MSG_NOP), new_message(MSG_PRINT, filler(9, 'p')),
                                                    new_message(MSG_NOP)})),
                         first_block()});
     },
      cdtrack() + FIRST_BLOCK + HEADER_10 + nop() + message(MSG_PRINT, filler(9, 'p'))},
    // A client record's bytes must be its length, in messages of its own type.
    {"client record short of its length",
     [] { return demo_of({first_block(), client_block(10, {new_message(MSG_CLIENT_RECORD, filler(9))}), first_block()}); },
     cdtrack() + FIRST_BLOCK},
    {"client record with a message of the server's",
     [] { return demo_of({first_block(), client_block(1, {new_message(MSG_NOP, {})}), first_block()}); },
     cdtrack() + FIRST_BLOCK},
    {"client record too long for its length word",
     [] { return demo_of({first_block(), client_block(0x80000000u, {})}); }, cdtrack() + FIRST_BLOCK},
};

TEST(DemoWriteChecks, CorruptDemoKeepsWhatWasWrittenBeforeTheCheck) {
    for (const corrupt_case& c : CORRUPT_CASES) {
        SCOPED_TRACE(c.name);
        const demo_ptr source = c.make();
        int status = -1;
        EXPECT_EQ(store(*source, &status), c.written);
        EXPECT_EQ(status, DEMO_CORRUPT);
    }
}

// A file by name appears whole or not at all: a corrupt demo leaves no new
// file, and an old one that it was to replace as it was.
TEST(DemoWriteChecks, CorruptDemoByNameLeavesTheNameAsItWas) {
    temp_folder folder;
    const std::string path = path_text(folder / "corrupt.dem");
    const bytes old_content = of("the file that was there");
    for (const bool replacing : {false, true}) {
        for (const corrupt_case& c : CORRUPT_CASES) {
            SCOPED_TRACE(std::string(c.name) + (replacing ? ", replacing a file" : ", a new file"));
            // Each row starts from a known state. Removing a name that is not there is no error,
            // so this also serves the first round.
            std::filesystem::remove(path);
            if (replacing) write_file(path, old_content);
            // Taken after the old file is in place and before the write. Comparing the whole
            // folder and not just the one name also catches a temporary file left beside it.
            const std::vector<std::string> before = describe_folder(folder.path());
            const demo_ptr source = c.make();
            // Counted after the demo is built, so that a difference can come only from the write:
            // a failed one has to close what it opened.
            const int descriptors = open_descriptors();
            EXPECT_EQ(write_to_path(path, *source, replacing), DEMO_CORRUPT);
            EXPECT_EQ(open_descriptors(), descriptors);
            EXPECT_EQ(describe_folder(folder.path()), before);
        }
    }
}

// --- option lists ------------------------------------------------------------

TEST(DemoWriteOptions, ListsWithoutExactlyOneDestination) {
    temp_folder folder;
    const std::string path = path_text(folder / "made.dem");
    char* buffer = nullptr;
    size_t size = 0;
#ifdef _WIN32
    FILE* stream = temporary_stream();
#else
    // open_memstream fills in buffer and size only when the stream is flushed or closed, so they
    // say nothing until the fclose near the end of the test.
    FILE* stream = open_memstream(&buffer, &size);
#endif
    const demo_ptr source = demo_of({new_block({new_message(MSG_NOP)})});

    // The lists are kept without their end mark, which the loop adds to a copy. The row "empty
    // list" therefore reaches demo_write as a lone DEMO_OPTIONS_END.
    struct list_case {
        const char* name;
        std::vector<demo_option> options;
    };
    // A destination that is null counts as not given, so the null rows have none at all. Two equal
    // destinations are refused just like two different ones, and a tag the writer does not know
    // spoils a list that already holds a good destination.
    const list_case cases[] = {
        {"empty list", {}},
        {"path and stream", {{DEMO_WRITE_PATH, path.c_str()}, {DEMO_WRITE_FILE, stream}}},
        {"stream and path", {{DEMO_WRITE_FILE, stream}, {DEMO_WRITE_PATH, path.c_str()}}},
        {"two streams", {{DEMO_WRITE_FILE, stream}, {DEMO_WRITE_FILE, stream}}},
        {"two paths", {{DEMO_WRITE_PATH, path.c_str()}, {DEMO_WRITE_PATH, path.c_str()}}},
        {"overwrite alone", {{DEMO_WRITE_OVERWRITE, nullptr}}},
        {"null path", {{DEMO_WRITE_PATH, nullptr}}},
        {"null stream", {{DEMO_WRITE_FILE, nullptr}, {DEMO_WRITE_OVERWRITE, nullptr}}},
        {"reader's path tag", {{DEMO_READ_PATH, path.c_str()}}},
        {"reader's tag after the stream", {{DEMO_WRITE_FILE, stream}, {DEMO_READ_FILE, stream}}},
        {"unknown tag after the path", {{DEMO_WRITE_PATH, path.c_str()}, {0, nullptr}}},
    };
    for (const list_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<demo_option> options = c.options;
        options.push_back({DEMO_OPTIONS_END, nullptr});
        EXPECT_EQ(demo_write(options.data(), source.get()), DEMO_BAD_PARAMETERS);
    }
    EXPECT_EQ(demo_write(nullptr, source.get()), DEMO_BAD_PARAMETERS);
    // A null demo is refused before anything is made.
    const demo_option to_path[] = {{DEMO_WRITE_PATH, path.c_str()}, {DEMO_OPTIONS_END, nullptr}};
    const demo_option to_stream[] = {{DEMO_WRITE_FILE, stream}, {DEMO_OPTIONS_END, nullptr}};
    EXPECT_EQ(demo_write(to_path, nullptr), DEMO_BAD_PARAMETERS);
    EXPECT_EQ(demo_write(to_stream, nullptr), DEMO_BAD_PARAMETERS);

    // Nothing was created or written by any refused list.
    EXPECT_FALSE(std::filesystem::exists(path));
#ifdef _WIN32
    EXPECT_EQ(std::ftell(stream), 0L);
#endif
    // Closing brings size up to date, so the check for 0 has to come after it. The buffer is the
    // caller's to free, and only once the stream is closed. On Windows both keep their first
    // values and the free of null does nothing.
    std::fclose(stream);
    EXPECT_EQ(size, 0u);
    std::free(buffer);
}

TEST(DemoWriteOptions, NullDestinationCountsAsNotGivenAndOverwriteMayRepeat) {
    temp_folder folder;
    const std::string path = path_text(folder / "made.dem");
    const demo_ptr source = demo_of({new_block({new_message(MSG_NOP)})});
    // The overwrite tag stands before, between and after the destinations to show that its place
    // does not matter. The null stream leaves the path as the one destination, so the list is
    // valid.
    const demo_option options[] = {{DEMO_WRITE_OVERWRITE, nullptr},
                                   {DEMO_WRITE_FILE, nullptr},
                                   {DEMO_WRITE_OVERWRITE, nullptr},
                                   {DEMO_WRITE_PATH, path.c_str()},
                                   {DEMO_WRITE_OVERWRITE, nullptr},
                                   {DEMO_OPTIONS_END, nullptr},
                                   {0, nullptr}};  // past the end: never looked at
    EXPECT_EQ(demo_write(options, source.get()), DEMO_OK);
    EXPECT_EQ(read_file(path), demo_file({block(nop())}));
}

// --- files created by name ---------------------------------------------------

TEST(DemoWritePath, CreatesTheFileAndClosesIt) {
    temp_folder folder;
    const std::string path = path_text(folder / "new.dem");
    const demo_ptr source = demo_of({new_block({new_message(MSG_NOP)})}, -1);
    const int before = open_descriptors();
    EXPECT_EQ(write_to_path(path, *source), DEMO_OK);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(read_file(path), of("-1\n") + block(nop()));
}

TEST(DemoWritePath, ExistingNameIsKeptUnlessOverwriteIsGiven) {
    temp_folder folder;
    const std::string path = path_text(folder / "old.dem");
    // At 37 bytes this is longer than the new demo, which takes 2 for the cdtrack line, 16 for the
    // header and 1 for the message. Old bytes left after the 19 new ones would show in the last
    // comparison of contents.
    const bytes old_content = of("an older and longer file at this name");
    write_file(path, old_content);
    const demo_ptr source = demo_of({new_block({new_message(MSG_NOP)})});

    const int before = open_descriptors();
    EXPECT_EQ(write_to_path(path, *source), DEMO_EXISTS);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(read_file(path), old_content);

    EXPECT_EQ(write_to_path(path, *source, true), DEMO_OK);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(read_file(path), demo_file({block(nop())}));
    EXPECT_EQ(describe_folder(folder.path()).size(), 1u) << "nothing left beside it";
}

TEST(DemoWritePath, DanglingLinkIsNotFollowed) {
#ifdef _WIN32
    GTEST_SKIP() << "making a link needs privileges on Windows";
#endif
    temp_folder folder;
    const auto link = folder / "link.dem";
    const auto target = folder / "target.dem";
    // The target is not created, so a check that follows links would find nothing at this name.
    // The link itself still takes the name, and that has to give DEMO_EXISTS.
    std::filesystem::create_symlink(target, link);
    const demo_ptr source = demo_of({new_block({new_message(MSG_NOP)})});
    EXPECT_EQ(write_to_path(path_text(link), *source), DEMO_EXISTS);
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
}

TEST(DemoWritePath, AnythingAtTheNameGivesExistsAtOnceAndIsLeftAlone) {
    temp_folder folder;
    const demo_ptr source = demo_of({new_block({new_message(MSG_NOP)})});
    for (const occupant_case& each : OCCUPANTS) {
        SCOPED_TRACE(each.name);
        const std::filesystem::path path = occupy(folder, each);
        const std::string before = describe_occupant(path);
        // Guards the test itself: if occupy had made nothing, the comparison after the write would
        // have no occupant to protect.
        ASSERT_NE(before, "nothing");
        // A writer that opened a FIFO to test for it would wait for the
        // other end for ever; the bound ends it.
        EXPECT_EQ(run_bounded([&] { return write_to_path(path_text(path), *source); }), DEMO_EXISTS);
        EXPECT_EQ(describe_occupant(path), before);
    }
}

// The last steps of a file by name failing, and the name taken by another
// writer meanwhile: a new file leaves nothing, a replacing one leaves the
// old file as it was, and what took the name stays as it came.
TEST(DemoWritePath, FailingLastStepsLeaveTheNameAsItWas) {
    using platform::file_step;
    temp_folder folder;
    const std::string path = path_text(folder / "made.dem");
    const bytes old_content = of("the file that was there");
    const bytes other_content = of("another writer's demo");
    const demo_ptr source = demo_of({new_block({new_message(MSG_NOP)})});
    struct step_case {
        const char* what;
        // The file steps that are made to fail during the write. An empty set lets them all work,
        // so that only the taken name is tested.
        std::set<file_step> failing;
        bool name_taken_meanwhile;
        int status;
    };
    // The publish row fails both steps, because a new file that cannot be hard linked is still
    // published without the link. The last row takes that second way too: it must not replace a
    // name that was taken in the meantime.
    const step_case cases[] = {
        {"the flush to the disk", {file_step::flush}, false, DEMO_WRITE_FAILED},
        {"the close", {file_step::close}, false, DEMO_WRITE_FAILED},
        {"the publish", {file_step::hard_link, file_step::rename}, false, DEMO_WRITE_FAILED},
        {"the name taken meanwhile", {}, true, DEMO_EXISTS},
        {"the name taken meanwhile, no hard links", {file_step::hard_link}, true, DEMO_EXISTS},
    };
    for (const bool replacing : {false, true}) {
        for (const step_case& each : cases) {
            // Replacing, whatever is at the name is replaced: no one else's
            // name to take.
            if (replacing && each.name_taken_meanwhile) continue;
            SCOPED_TRACE(std::string(each.what) + (replacing ? ", replacing a file" : ", a new file"));
            std::filesystem::remove(path);
            if (replacing) write_file(path, old_content);
            const std::vector<std::string> before = describe_folder(folder.path());
            int status = -1;
            {
                // The faults last as long as this object. The inner scope ends them before the
                // checks, so the cleanup and the reading of files below work normally.
                const failing_file_steps faults(each.failing, [&](file_step step) {
                    // The other writer's file is put there only when the publishing step is
                    // reached, after any earlier look at the name. One write can come to both
                    // steps, and the test for existence keeps the second from writing the file
                    // again.
                    if (each.name_taken_meanwhile && (step == file_step::hard_link || step == file_step::rename) &&
                        !std::filesystem::exists(path))
                        write_file(path, other_content);
                });
                status = write_to_path(path, *source, replacing);
            }
            EXPECT_EQ(status, each.status);
            if (each.name_taken_meanwhile) {
                EXPECT_EQ(read_file(path), other_content);
                // The other writer's file was not there when the folder was described, so it has
                // to go before the comparison. What would then remain is only what demo_write left
                // behind.
                std::filesystem::remove(path);
            }
            EXPECT_EQ(describe_folder(folder.path()), before);
        }
    }
}

TEST(DemoWritePath, WithoutHardLinksANewFileStillAppears) {
    if (is_windows) GTEST_SKIP() << "Windows publishes by a move, with no hard link to do without";
    temp_folder folder;
    const std::string path = path_text(folder / "made.dem");
    const demo_ptr source = demo_of({new_block({new_message(MSG_NOP)})});
    int status = -1;
    {
        const failing_file_steps faults({platform::file_step::hard_link});
        status = write_to_path(path, *source);
    }
    EXPECT_EQ(status, DEMO_OK);
    // Expects a list of exactly one entry, so the file under its final name is there and no
    // temporary file remains beside it.
    EXPECT_EQ(describe_folder(folder.path()), std::vector<std::string>{"made.dem: " + describe_occupant(path)});
    EXPECT_EQ(read_file(path), demo_file({block(nop())}));
}

TEST(DemoWritePath, MissingFolderCannotBeOpened) {
    temp_folder folder;
    const std::string path = path_text(folder / "no such folder" / "new.dem");
    const demo_ptr source = demo_of({});
    EXPECT_EQ(write_to_path(path, *source), DEMO_CANNOT_OPEN);
    // Permission to overwrite does not extend to making folders: the status is the same as without
    // it, and the folder is still missing afterwards.
    EXPECT_EQ(write_to_path(path, *source, true), DEMO_CANNOT_OPEN);
    EXPECT_FALSE(std::filesystem::exists(folder / "no such folder"));
}

TEST(DemoWritePath, FailedWriteOfACreatedFileIsReported) {
    // The device accepts the open and refuses every byte; small demos fail
    // only when the file is flushed at its close.
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no device that refuses every byte";
#endif
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const demo_ptr small = demo_of({new_block({new_message(MSG_NOP)})});
    // Overwrite has to be given because the device already exists; without it the name alone would
    // give DEMO_EXISTS and no byte would be tried.
    EXPECT_EQ(write_to_path("/dev/full", *small, true), DEMO_WRITE_FAILED);
    // 200000 bytes do not fit the usual stream buffer, so here the failure comes up while the demo
    // is still being written.
    const demo_ptr large = demo_of({new_block({new_message(MSG_PRINT, filler(200000, 'l'))})});
    EXPECT_EQ(write_to_path("/dev/full", *large, true), DEMO_WRITE_FAILED);
}

// --- a caller's stream -------------------------------------------------------

TEST(DemoWriteStream, WritesFromTheStreamsPositionAndLeavesItOpenPastTheDemo) {
    temp_folder folder;
    const auto path = folder / "archive.bin";
    const bytes before = of("header bytes of the caller");
    const bytes after = of("written after the demo");
    const demo_ptr source = demo_of({new_block({new_message(MSG_NOP)}), new_block({new_message(MSG_CODE_5, {4, 5})})});
    const bytes expected = demo_file({block(nop()), block(message(MSG_CODE_5, {4, 5}))});

    FILE* stream = std::fopen(path.string().c_str(), "wb");
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(std::fwrite(before.data(), 1, before.size(), stream), before.size());
    const demo_option options[] = {{DEMO_WRITE_FILE, stream}, {DEMO_OPTIONS_END, nullptr}};
    // Counted with the caller's stream already open. An equal count afterwards means both that the
    // writer left that stream open and that it kept nothing of its own.
    const int descriptors = open_descriptors();
    EXPECT_EQ(demo_write(options, source.get()), DEMO_OK);
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(std::ftell(stream), static_cast<long>(before.size() + expected.size()));
    // Flushed: the file already holds the demo while the stream is open.
    EXPECT_EQ(read_file(path), before + expected);
    // Writing on without a seek shows that the stream stands right behind the demo and can still
    // be used by its owner.
    ASSERT_EQ(std::fwrite(after.data(), 1, after.size(), stream), after.size());
    ASSERT_EQ(std::fclose(stream), 0);
    EXPECT_EQ(read_file(path), before + expected + after);
}

TEST(DemoWriteStream, FailedWritesAreReported) {
    const demo_ptr small = demo_of({new_block({new_message(MSG_NOP)})});
    const demo_ptr large = demo_of({new_block({new_message(MSG_PRINT, filler(200000, 'l'))})});
    for (const demo* source : {small.get(), large.get()}) {
        SCOPED_TRACE(source == small.get() ? "small" : "large");
        // Windows has no device that refuses every byte.
        if (!is_windows && std::filesystem::exists("/dev/full")) {
            FILE* full = std::fopen("/dev/full", "wb");
            ASSERT_NE(full, nullptr);
            const demo_option options[] = {{DEMO_WRITE_FILE, full}, {DEMO_OPTIONS_END, nullptr}};
            EXPECT_EQ(demo_write(options, source), DEMO_WRITE_FAILED);
            std::fclose(full);
        }
        // A stream open for reading takes no bytes at all.
        temp_folder folder;
        // The file has to exist for a stream to be opened for reading; it may be empty, as nothing
        // is read from it.
        write_file(folder / "read only", {});
        FILE* read_only = std::fopen((folder / "read only").string().c_str(), "rb");
        ASSERT_NE(read_only, nullptr);
        const demo_option options[] = {{DEMO_WRITE_FILE, read_only}, {DEMO_OPTIONS_END, nullptr}};
        EXPECT_EQ(demo_write(options, source), DEMO_WRITE_FAILED);
        std::fclose(read_only);
    }
}

// --- many blocks under each protocol -----------------------------------------

// Deterministic choices for the composed recording.
class choices {
public:
    // A linear congruential generator whose unsigned 64-bit state wraps around by the rules of the
    // language. The low bits of such a state repeat after short periods, so the top 31 are
    // returned, which keeps results below 0x80000000.
    uint32_t next() {
        state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(state_ >> 33);
    }
    // Gives 0 to bound - 1. The bound must not be 0, since the remainder would then be undefined.
    uint32_t below(uint32_t bound) { return next() % bound; }

private:
    // A fixed start, so each new object gives the same sequence and a failing recording can be
    // made again just by running the test.
    uint64_t state_ = 0x5EED;
};

// Used for message sizes, where a set flag bit stands for a field that is present: the number of
// set bits under a mask is the number of such fields.
int bits(uint32_t value) { return __builtin_popcount(value); }

std::string some_text(choices& pick, size_t most, size_t least = 0) {
    // The length lies between least and most, both included. most must not be smaller than least,
    // or the unsigned difference would wrap round to a huge one.
    std::string made(least + pick.below(static_cast<uint32_t>(most - least) + 1), ' ');
    // Picks from 1 to 255 and leaves out 0, which would end the text early and turn the rest of it
    // into stray message bytes.
    for (char& c : made) c = static_cast<char>(1 + pick.below(255));
    return made;
}

// The sizes of coordinates and angles in force: under 999 each server-info
// sets them from its flags word, and they start at 2 and 1 as under 15 and
// 666.
struct position_sizes {
    // Bytes taken by one coordinate; a server-info of protocol 999 can make it 2, 3 or 4.
    size_t c = 2;
    // Bytes taken by one angle; a server-info of protocol 999 can make it 1, 2 or 4.
    size_t a = 1;
};

// One well-formed message of `code` under `protocol`, with payload bytes
// and flags picked at random; a server-info of protocol 999 picks new flags
// and leaves their sizes in `sizes`.
bytes sample_message(int code, int32_t protocol, choices& pick, position_sizes& sizes) {
    // True for 999 as well, because the two protocols share most of the layouts below. Where only
    // 999 differs, p999 is asked.
    const bool p666 = protocol == 666 || protocol == 999;
    const bool p999 = protocol == 999;
    const size_t c = sizes.c;
    const size_t a = sizes.a;
    auto rest = [&pick](size_t count) {
        bytes made(count);
        for (uint8_t& byte : made) byte = static_cast<uint8_t>(pick.next());
        return made;
    };
    switch (code) {
    case 0: case 1: case 2: case 21: case 27: case 28: case 30: case 33: case 40:
        return message(static_cast<uint8_t>(code));
    // The sizes leave out the code byte. A position takes 3 * c bytes and a set of three angles 3
    // * a, so code 20 carries 4 + 6 + 3 = 13 bytes at the starting sizes and 4 + 12 + 12 = 28 when
    // both are 4.
    case 3: return message(3, rest(5));
    // Repeats the protocol of the whole recording, so that the value checked after loading stays
    // the same however often this message comes up.
    case 4: return version(static_cast<uint32_t>(protocol));
    case 5: case 16: case 17: case 32: return message(static_cast<uint8_t>(code), rest(2));
    case 7: return message(7, rest(4));
    case 10: return message(10, rest(3 * a));
    case 14: return message(14, rest(3));
    case 18: return message(18, rest(5 + 3 * c));
    case 19: return message(19, rest(2 + 3 * c));
    case 20: return message(20, rest(4 + 3 * c + 3 * a));
    case 22: return message(22, rest(6 + 3 * c + 3 * a));
    case 24: case 25: return message(static_cast<uint8_t>(code), rest(1));
    case 29: return message(29, rest(3 + 3 * c));
    case 41: return message(41, rest(6));
    case 44: return message(44, rest(4 + 3 * c));
    case 6: {
        const auto flags = static_cast<uint8_t>(pick.next());
        // Bits 0, 1, 3 and 4 add a byte each; bit 5 adds two, but only under 15. Flags 0x21 with c
        // at 2 give 4 + 6 + 1 + 2 = 13 bytes under 15 and 11 under 666. The flags byte is part of
        // the size, hence the size - 1 below.
        const size_t size = 4 + 3 * c + bits(flags & 0x1B) + (p666 ? 0 : 2 * bits(flags & 0x20));
        return message(6, bytes{flags} + rest(size - 1));
    }
    case 42: {
        // The entity number, then the flags.
        const bytes entity = rest(2);
        const auto flags = static_cast<uint8_t>(pick.next());
        // The size counts the two entity bytes and the flags byte, which are put in front by hand,
        // so 3 is taken off for the random rest. Code 43 has the same layout without the entity
        // number, hence its 5 in place of 7.
        const size_t size = 7 + 3 * c + 3 * a + bits(flags & 0x0F);
        return message(42, entity + bytes{flags} + rest(size - 3));
    }
    case 56: {
        const auto flags = static_cast<uint8_t>(pick.next());
        return message(56, bytes{flags} + rest((flags & 0x10) ? 2 : 1));
    }
    case 43: {
        const auto flags = static_cast<uint8_t>(pick.next());
        const size_t size = 5 + 3 * c + 3 * a + bits(flags & 0x0F);
        return message(43, bytes{flags} + rest(size - 1));
    }
    case 8: case 9: case 26: case 31: case 34: case 37: case 52:
        return text(static_cast<uint8_t>(code), some_text(pick, 60));
    case 12: case 13:
        return message(static_cast<uint8_t>(code), bytes{static_cast<uint8_t>(pick.next())} + of(some_text(pick, 30)) +
                                                       bytes{0});
    case 11: {
        // An empty entry would end its list early: all are non-empty.
        const std::string title = some_text(pick, 20, 1);
        const std::string model = some_text(pick, 20, 1);
        const std::string sound = some_text(pick, 10, 1);
        // Other protocols leave before sizes is touched, so under 15 and 666 the sizes 2 and 1
        // hold for the whole recording.
        if (!p999) return server_info(static_cast<uint32_t>(protocol), title, {model, "progs/a.mdl"}, {sound});
        const uint32_t flags = pick.next() & 0x7FFFFFFF;  // bit 31 is refused
        // The order of the tests matters when several bits are set: 0x90 wins over 0x08, and 0x04
        // over 0x02. Flags 0x0A give coordinates of 3 bytes and angles of 2. The result is kept
        // for the messages that follow, which have to be built with the sizes the reader has in
        // force by then.
        sizes.c = (flags & 0x90) ? 4 : (flags & 0x08) ? 3 : 2;
        sizes.a = (flags & 0x04) ? 4 : (flags & 0x02) ? 2 : 1;
        return server_info_999(flags, title, {model, "progs/a.mdl"}, {sound});
    }
    case 15: {
        bytes flag_bytes = {static_cast<uint8_t>(pick.next()), static_cast<uint8_t>(pick.next())};
        uint32_t flags = flag_bytes[0] | uint32_t{flag_bytes[1]} << 8;
        // Bit 15 announces a third flag byte and bit 23, which lies in that third byte, a fourth.
        // Under 15 neither is looked at, so the message keeps two flag bytes whatever was picked.
        if (p666 && (flags & 0x8000)) {
            flag_bytes.push_back(static_cast<uint8_t>(pick.next()));
            flags |= uint32_t{flag_bytes[2]} << 16;
            if (flags & 0x800000) {
                flag_bytes.push_back(static_cast<uint8_t>(pick.next() & 0x7F));  // bit 31 is refused
                flags |= uint32_t{flag_bytes[3]} << 24;
            }
        }
        // The 14 includes the first two flag bytes, and further ones are added by their count.
        // Each bit in the mask brings one byte; bits 15 and 23 are not in it, as the flag bytes
        // they announce are already counted. Flags 0x1003 under 15 make 14 + 3 = 17 bytes, 15 of
        // them random.
        const size_t size = 14 + (flag_bytes.size() - 2) + bits(flags & (p666 ? 0x37F70FFu : 0x70FFu));
        return message(15, flag_bytes + rest(size - flag_bytes.size()));
    }
    case 23: {
        const auto subtype = static_cast<uint8_t>(pick.below(14));
        // The size includes the subtype byte. With c at 2, subtype 12 takes 9 bytes, the four that
        // carry two positions take 15, and the others 7.
        const size_t size = subtype == 12 ? 3 + 3 * c
                            : (subtype == 5 || subtype == 6 || subtype == 9 || subtype == 13) ? 3 + 6 * c
                                                                                              : 1 + 3 * c;
        return message(23, bytes{subtype} + rest(size - 1));
    }
    default: {  // 128 to 255
        // For these codes the low seven bits of the code byte are themselves the first flags. Bit
        // 0 brings the next flag byte, and bits 15 and 23 can be set only by the bytes read in
        // before them, so the steps have to run in this order.
        uint32_t flags = static_cast<uint32_t>(code) & 0x7F;
        bytes flag_bytes;
        if (flags & 0x01) {
            flag_bytes.push_back(static_cast<uint8_t>(pick.next()));
            flags |= uint32_t{flag_bytes.back()} << 8;
        }
        if (flags & 0x8000) {
            flag_bytes.push_back(static_cast<uint8_t>(pick.next()));
            flags |= uint32_t{flag_bytes.back()} << 16;
            if (flags & 0x800000) {
                flag_bytes.push_back(static_cast<uint8_t>(pick.next()));
                flags |= uint32_t{flag_bytes.back()} << 24;
            }
        }
        // One byte is always there after the flag bytes; bits 1 to 3 are
        // coordinates, bits 4, 8 and 9 angles, and 666 and 999 count bit 20
        // (the scale) too; under 15 the extend bytes bring bits 17 to 22, 26
        // and 27.
        const uint32_t one_byte_bits = p666 ? 0x1F7C40u : 0x0C7E7C40u;
        // The size counts the flag bytes but not the code byte. Code 0x92 has flags 0x12, one
        // coordinate and one angle, so at the starting sizes it takes 1 + 2 + 1 = 4 bytes.
        const size_t size = 1 + flag_bytes.size() + bits(flags & one_byte_bits) + c * bits(flags & 0x0E) +
                            a * bits(flags & 0x310);
        return message(static_cast<uint8_t>(code), flag_bytes + rest(size - flag_bytes.size()));
    }
    }
}

// Gives 171 codes: 35, 36, 38 and 39 are left out, as are the gaps up to 128. A code added here
// needs a case of its own in sample_message, where the default branch treats what it gets as 128
// or more.
std::vector<int> accepted_codes() {
    std::vector<int> codes;
    for (int code = 0; code <= 34; ++code) codes.push_back(code);
    for (int code : {37, 40, 41, 42, 43, 44}) codes.push_back(code);
    for (int code : {52, 56}) codes.push_back(code);
    for (int code = 128; code < 256; ++code) codes.push_back(code);
    return codes;
}

class ManyBlocks : public testing::TestWithParam<int32_t> {};

TEST_P(ManyBlocks, EveryAcceptedCodeReadsAndWritesBackByteForByte) {
    const int32_t protocol = GetParam();
    const std::vector<int> codes = accepted_codes();
    choices pick;
    // One object for the whole recording, passed to each message in file order, so that a
    // server-info changes the layout of all that follow it until the next one.
    position_sizes sizes;
    // The version message stands in a block of its own at the start, so the protocol is known
    // before the first message whose layout depends on it.
    bytes file = cdtrack("-1") + block(version(static_cast<uint32_t>(protocol)));
    size_t next_code = 0;
    // Starts at 1 for the version block already in the file.
    size_t block_count = 1;
    // Every code several times over, in blocks of one to eight messages.
    while (next_code < codes.size() * 8) {
        bytes messages;
        // Only the number of messages in a block is random; the codes go round in order. The limit
        // of 171 * 8 = 1368 is tested between blocks, so each code comes up at least eight times
        // and the last block may run a little past it.
        for (uint32_t n = 1 + pick.below(8); n > 0; --n)
            messages = messages + sample_message(codes[next_code++ % codes.size()], protocol, pick, sizes);
        file = file + block(messages, {pick.next(), pick.next(), pick.next()});
        ++block_count;
    }
    int status = -1;
    demo_ptr loaded = load(file, &status);
    ASSERT_EQ(status, DEMO_OK) << demo_error(status);
    EXPECT_EQ(loaded->protocol, protocol);
    EXPECT_EQ(loaded->cdtrack, -1);
    EXPECT_EQ(blocks_of(loaded->blocks).size(), block_count);
    // One place for each value of a code byte. Blocks and messages are walked as loaded, so this
    // shows that the reader recognized each code, which the comparison of bytes alone would not.
    std::vector<bool> seen(256);
    for (demo_block* each : blocks_of(loaded->blocks))
        for (demo_message* m : messages_of(*each)) seen[static_cast<size_t>(m->type)] = true;
    for (int code : codes) EXPECT_TRUE(seen[static_cast<size_t>(code)]) << code;

    // An exact match is possible for the first line too, because "-1" is already spelled the way
    // the writer spells it.
    EXPECT_EQ(store(*loaded, &status), file);
    EXPECT_EQ(status, DEMO_OK);
}

INSTANTIATE_TEST_SUITE_P(Protocols, ManyBlocks, testing::Values(15, 666, 999),
                         [](const testing::TestParamInfo<int32_t>& info) {
                             // Becomes part of the test's name, where GoogleTest accepts only
                             // letters, digits and underscores.
                             return "protocol_" + std::to_string(info.param);
                         });

}  // namespace
