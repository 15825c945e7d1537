#pragma once

// Counts heap allocations through a replaced global operator new, so a benchmark can report how many its
// timed step makes. Include it in exactly one file of a benchmark program.

#include <atomic>
#include <cstdlib>
#include <new>
#include <openssl/crypto.h>

namespace velto::bench {
inline std::atomic<long> allocationTally{0};
inline long allocationCount() {
    return allocationTally.load(std::memory_order_relaxed);
}
// A second tally of the allocations made on threads that opted in: one side of a program that runs both
// ends of a link.
inline std::atomic<long> groupAllocationTally{0};
inline thread_local bool threadCountsInGroup = false;
inline void countThisThreadInGroup() {
    threadCountsInGroup = true;
}
inline long groupAllocationCount() {
    return groupAllocationTally.load(std::memory_order_relaxed);
}
// Called on every allocation counted in the group, on the allocating thread (a benchmark may record where
// allocations come from). It must not allocate through operator new.
inline std::atomic<void (*)()> onGroupAllocation{nullptr};

inline void countAllocation() {
    allocationTally.fetch_add(1, std::memory_order_relaxed);
    if (threadCountsInGroup) {
        groupAllocationTally.fetch_add(1, std::memory_order_relaxed);
        if (auto hook = onGroupAllocation.load(std::memory_order_relaxed)) hook();
    }
}
inline void* countedAllocation(std::size_t size) {
    countAllocation();
    return std::malloc(size == 0 ? 1 : size);
}

// OpenSSL allocates through malloc, not operator new: route it through the same tallies. Must run before
// OpenSSL allocates anything (first thing in main); false when it was too late.
inline bool countOpenSslAllocations() {
    return CRYPTO_set_mem_functions(
               [](std::size_t size, const char*, int) { return countedAllocation(size); },
               [](void* p, std::size_t size, const char*, int) {
                   countAllocation(); // a realloc may move, so it counts as one
                   return std::realloc(p, size == 0 ? 1 : size);
               },
               [](void* p, const char*, int) { std::free(p); }) == 1;
}
} // namespace velto::bench

// Asio's recycling allocator takes its blocks (handler records, coroutine frames) from aligned_alloc, past
// operator new: count those as well.
extern "C" void* __libc_memalign(std::size_t alignment, std::size_t size);
extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    velto::bench::countAllocation();
    return __libc_memalign(alignment, size == 0 ? 1 : size);
}

void* operator new(std::size_t size) {
    if (void* p = velto::bench::countedAllocation(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = velto::bench::countedAllocation(size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return velto::bench::countedAllocation(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return velto::bench::countedAllocation(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
