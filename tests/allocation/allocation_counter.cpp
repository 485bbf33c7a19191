#include "allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define QVTEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QVTEST_UNDER_ASAN 1
#endif
#endif

#ifdef QVTEST_UNDER_ASAN
#include <sanitizer/allocator_interface.h>
#endif

extern "C" void* __real_malloc(std::size_t size);
extern "C" void* __real_calloc(std::size_t count, std::size_t size);
extern "C" void* __real_realloc(void* pointer, std::size_t size);

namespace {

std::atomic<bool> counting{false};
std::atomic<std::size_t> allocations{0};

void countOne() {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
}

#ifdef QVTEST_UNDER_ASAN
// AddressSanitizer brings its own allocator, and its operator new (nothrow) does not pass through
// the replacements below. Its allocation hook sees every allocation it serves, so under ASan the
// count comes from there alone, and ASan keeps its own operator new and delete.
void onSanitizerAllocation(const volatile void*, std::size_t) { countOne(); }
void onSanitizerFree(const volatile void*) {}
const int hooksInstalled =
    __sanitizer_install_malloc_and_free_hooks(onSanitizerAllocation, onSanitizerFree);
void note() {}
#else
void note() { countOne(); }
#endif

}  // namespace

extern "C" void* __wrap_malloc(std::size_t size) {
    note();
    return __real_malloc(size);
}

extern "C" void* __wrap_calloc(std::size_t count, std::size_t size) {
    note();
    return __real_calloc(count, size);
}

extern "C" void* __wrap_realloc(void* pointer, std::size_t size) {
    note();
    return __real_realloc(pointer, size);
}

#ifndef QVTEST_UNDER_ASAN
// Outside ASan, operator new is replaced so that allocations made through it are counted too.
void* operator new(std::size_t size) {
    note();
    if (void* memory = __real_malloc(size ? size : 1)) return memory;
    throw std::bad_alloc();
}

void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
#endif

namespace qvtest {

AllocationCounter::AllocationCounter() {
    allocations = 0;
    counting = true;
}

AllocationCounter::~AllocationCounter() { counting = false; }

std::size_t AllocationCounter::count() const { return allocations.load(); }

}  // namespace qvtest
