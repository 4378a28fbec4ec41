// The library's own memory: records and payloads handed out whole and apart,
// taken back in any order, counted, reused, and failed on request.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <random>
#include <type_traits>
#include <vector>

#ifdef __linux__
#include <malloc.h>
#include <unistd.h>

#include <fstream>
#endif
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

#include "demo.h"
#include "demo_testing.h"

namespace {

// More records than one chunk of the pools holds, so that chunks fill, are
// replaced and go back.
constexpr size_t MANY = 600000;

// Fails every allocation while set.
bool refuse_all(void*) { return true; }

class LibraryMemory : public testing::Test {
protected:
    void SetUp() override { baseline_ = demo_count_allocations(); }
    void TearDown() override {
        demo_inject_faults(nullptr, nullptr);
        EXPECT_EQ(demo_count_allocations(), baseline_) << "left allocated";
    }

    long long baseline_ = 0;
};

TEST_F(LibraryMemory, RecordsReleasedInAnyOrderAreCountedAndReused) {
    std::vector<demo_message*> messages;
    std::vector<demo_block*> blocks;
    for (size_t i = 0; i < MANY; ++i) {
        messages.push_back(new demo_message{});
        if (i % 8 == 0) blocks.push_back(new demo_block{});
        // Records come zero-filled and each one apart from the others.
        ASSERT_EQ(messages.back()->size, 0u);
        ASSERT_EQ(messages.back()->next, nullptr);
        messages.back()->type = static_cast<int32_t>(i);
    }
    EXPECT_EQ(demo_count_allocations(), baseline_ + static_cast<long long>(messages.size() + blocks.size()));
    for (size_t i = 0; i < messages.size(); ++i) ASSERT_EQ(messages[i]->type, static_cast<int32_t>(i));

    // Every other one goes back, then is taken again: the slots are reused
    // and the others keep their contents.
    for (size_t i = 0; i < messages.size(); i += 2) delete messages[i];
    for (size_t i = 0; i < messages.size(); i += 2) {
        messages[i] = new demo_message{};
        ASSERT_EQ(messages[i]->type, 0);
        messages[i]->type = -static_cast<int32_t>(i);
    }
    for (size_t i = 1; i < messages.size(); i += 2) ASSERT_EQ(messages[i]->type, static_cast<int32_t>(i));

    std::shuffle(messages.begin(), messages.end(), std::mt19937(7));
    for (demo_message* message : messages) delete message;
    for (demo_block* block : blocks) delete block;
    EXPECT_EQ(demo_count_allocations(), baseline_);

    // After everything went back, the pools hand out records as before.
    demo_message* again = new (std::nothrow) demo_message{};
    ASSERT_NE(again, nullptr);
    delete again;
}

TEST_F(LibraryMemory, PayloadsOfEverySizeKeepTheirBytes) {
    std::vector<std::pair<uint8_t*, size_t>> payloads;
    std::mt19937 sizes(3);
    size_t total = 0;
    // Small payloads past a chunk's worth, some large ones, and one larger
    // than a chunk.
    for (size_t i = 0; total < (size_t{20} << 20); ++i) {
        const size_t size = i % 1000 == 0 ? 65536 : 1 + sizes() % 40;
        payloads.emplace_back(demo_allocate(size), size);
        total += size;
    }
    payloads.emplace_back(demo_allocate(size_t{9} << 20), size_t{9} << 20);
    for (size_t i = 0; i < payloads.size(); ++i) {
        ASSERT_NE(payloads[i].first, nullptr) << "payload " << i;
        std::memset(payloads[i].first, static_cast<int>(i & 0xFF), payloads[i].second);
    }
    for (size_t i = 0; i < payloads.size(); ++i) {
        const auto [payload, size] = payloads[i];
        const auto expected = static_cast<uint8_t>(i & 0xFF);
        ASSERT_TRUE(payload[0] == expected && payload[size - 1] == expected) << "payload " << i << " overwritten";
    }
    std::shuffle(payloads.begin(), payloads.end(), std::mt19937(11));
    for (const auto& [payload, size] : payloads) demo_release(payload);
}

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
// Resident bytes of this process, from the kernel's account.
long long resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    long long pages = 0;
    long long resident = 0;
    statm >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}
#endif

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
// Payloads of `size` bytes, each touched, and as many messages, until
// `total` payload bytes are held.
struct held_memory {
    std::vector<uint8_t*> payloads;
    std::vector<demo_message*> messages;

    held_memory(long long total, size_t size) {
        for (long long held = 0; held < total; held += static_cast<long long>(size)) {
            payloads.push_back(demo_allocate(size));
            std::memset(payloads.back(), 1, size);
            messages.push_back(new demo_message{});
        }
    }
    ~held_memory() { release(); }
    held_memory(const held_memory&) = delete;
    held_memory& operator=(const held_memory&) = delete;

    // Released, the lists' own memory too.
    void release() {
        for (uint8_t* payload : payloads) demo_release(payload);
        for (demo_message* message : messages) delete message;
        std::vector<uint8_t*>().swap(payloads);
        std::vector<demo_message*>().swap(messages);
    }
};
#endif

// Reads the resident size of the library's own chunks, which only Linux
// builds without the sanitizers have.
#if !defined(__linux__) || defined(__SANITIZE_ADDRESS__)
#define SKIP_UNLESS_CHUNKS_ARE_SEEN()                                                                       \
    GTEST_SKIP() << "reads the resident size of the library's own chunks, which only Linux builds without " \
                    "the sanitizers have"
#elif defined(RUNNING_ON_VALGRIND)
#define SKIP_UNLESS_CHUNKS_ARE_SEEN() \
    if (RUNNING_ON_VALGRIND) GTEST_SKIP() << "valgrind keeps memory of its own for every byte the library maps"
#else
#define SKIP_UNLESS_CHUNKS_ARE_SEEN() static_cast<void>(0)
#endif

TEST_F(LibraryMemory, ChunksBeyondTheKeptOnesGoBackOnceAllTheyHeldIsReleased) {
    SKIP_UNLESS_CHUNKS_ARE_SEEN();
#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
    // Four times what is kept, so that most chunks must go back.
    constexpr long long HELD = 4 * static_cast<long long>(DEMO_KEPT_MEMORY);
    // The heap's free pages that earlier tests left resident would serve
    // the messages without growing the count: they go back first.
    malloc_trim(0);
    const long long before = resident_bytes();
    held_memory held(HELD, 1000);
    const long long filled = resident_bytes();
    // Chunks kept from before serve the first of it.
    ASSERT_GT(filled - before, HELD - static_cast<long long>(DEMO_KEPT_MEMORY));
    held.release();
    // All but the chunks being filled and the kept ones have gone back.
    EXPECT_LT(resident_bytes() - before, static_cast<long long>(DEMO_KEPT_MEMORY) + (filled - before) / 8);
#endif
}

TEST_F(LibraryMemory, KeptChunksServeTheNextRecordsAndPayloadsWithoutNewMemory) {
    SKIP_UNLESS_CHUNKS_ARE_SEEN();
#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
    // Less than is kept, records and payloads of several chunks.
    constexpr long long HELD = static_cast<long long>(DEMO_KEPT_MEMORY) * 3 / 4;
    held_memory first(HELD, 200);
    const long long filled = resident_bytes();
    first.release();
    const long long released = resident_bytes();
    EXPECT_LT(filled - released, HELD / 4) << "the emptied chunks are kept";

    // The same again takes the kept chunks: the resident size grows by no
    // more than the parts of the chunks being filled that the first helping
    // left untouched, nothing like a second helping.
    held_memory second(HELD, 200);
    EXPECT_LT(resident_bytes() - released, HELD / 2);
    second.release();
#endif
}

TEST_F(LibraryMemory, NothingIsAllocatedForAnEmptyPayloadOrReleasedForNull) {
    EXPECT_EQ(demo_allocate(0), nullptr);
    demo_release(nullptr);
    delete static_cast<demo_message*>(nullptr);
    EXPECT_EQ(demo_count_allocations(), baseline_);
}

// The pools hold slots of exactly the records' sizes: a record derived from
// either would get a slot too small.
static_assert(std::is_final_v<demo_message> && std::is_final_v<demo_block>);

TEST_F(LibraryMemory, PayloadsNearTheLargestSizeAreRefused) {
    for (const std::size_t size : {SIZE_MAX, SIZE_MAX - 62, SIZE_MAX - 1000,
                                   static_cast<std::size_t>(PTRDIFF_MAX) + 1}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(demo_allocate(size), nullptr);
        EXPECT_EQ(demo_count_allocations(), baseline_);
    }
    // The memory is as usable as before.
    uint8_t* const payload = demo_allocate(100);
    ASSERT_NE(payload, nullptr);
    std::memset(payload, 0x5A, 100);
    demo_release(payload);
}

TEST_F(LibraryMemory, InjectedFaultsFailEveryKindOfAllocation) {
    demo_inject_faults(refuse_all, nullptr);
    EXPECT_EQ(new (std::nothrow) demo_message{}, nullptr);
    EXPECT_EQ(new (std::nothrow) demo_block{}, nullptr);
    EXPECT_THROW(static_cast<void>(new demo_message{}), std::bad_alloc);
    EXPECT_EQ(demo_allocate(16), nullptr);
    EXPECT_EQ(demo_count_allocations(), baseline_);

    // The hook is asked each time, with its context, and only while set.
    demo_inject_faults(nullptr, nullptr);
    int asked = 0;
    demo_inject_faults(
        [](void* context) {
            ++*static_cast<int*>(context);
            return false;
        },
        &asked);
    demo_message* message = new demo_message{};
    uint8_t* payload = demo_allocate(3);
    EXPECT_EQ(asked, 2);
    demo_inject_faults(nullptr, nullptr);
    demo_release(payload);
    delete message;
    demo_release(demo_allocate(5));
    EXPECT_EQ(asked, 2);
}

}  // namespace
