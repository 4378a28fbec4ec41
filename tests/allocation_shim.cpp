// Counting operator new and delete for the tool's test build; see
// allocation_shim.h. Nothing here allocates through operator new itself, so
// the count is the tool's own, the library's records and payloads included.
#include "allocation_shim.h"

#include "demo.h"
#include "demo_testing.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

// The conversion allocates on more than one thread.
std::atomic<long long> allocations_made{0};

// Which allocation fails, 0 for none; read once, at the first allocation.
long long failing_allocation() {
    static const long long failing = [] {
        const char* text = std::getenv("VORLAN_FAIL_ALLOCATION");
        return text ? std::atoll(text) : 0;
    }();
    return failing;
}

// Writes the count when the process ends, after main has returned.
struct count_report {
    ~count_report() {
        const char* path = std::getenv("VORLAN_COUNT_ALLOCATIONS");
        if (!path) return;
        char text[32];
        const int length = std::snprintf(text, sizeof text, "%lld\n", allocations_made.load());
        const int file = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (file < 0) return;
        const bool written = length > 0 && write(file, text, static_cast<size_t>(length)) == length;
        close(file);
        if (!written) unlink(path);
    }
} report_at_exit;

void* allocate(std::size_t size, std::size_t alignment, bool may_throw) {
    void* memory = nullptr;
    if (!allocation_should_fail()) {
        if (size == 0) size = 1;
        memory = alignment <= alignof(std::max_align_t)
                     ? std::malloc(size)
                     : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
    }
    if (!memory && may_throw) throw std::bad_alloc();
    return memory;
}

constexpr std::size_t PLAIN = alignof(std::max_align_t);

// Records and payloads come from the library's own memory, which asks the
// same decision through its fault hook.
const bool library_asks = [] {
    demo_inject_faults([](void*) { return allocation_should_fail(); }, nullptr);
    return true;
}();

}  // namespace

bool allocation_should_fail() { return ++allocations_made == failing_allocation(); }

void* operator new(std::size_t size) { return allocate(size, PLAIN, true); }
void* operator new[](std::size_t size) { return allocate(size, PLAIN, true); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, PLAIN, false); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, PLAIN, false); }
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocate(size, static_cast<std::size_t>(alignment), true);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocate(size, static_cast<std::size_t>(alignment), true);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(alignment), false);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(alignment), false);
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept { std::free(memory); }
