#pragma once

// Counts heap allocations through a replaced global operator new, so a benchmark can report how many its
// timed step makes. Include it in exactly one file of a benchmark program.

#include <atomic>
#include <cstdlib>
#include <new>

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
inline void* countedAllocation(std::size_t size) {
    allocationTally.fetch_add(1, std::memory_order_relaxed);
    if (threadCountsInGroup) groupAllocationTally.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}
} // namespace velto::bench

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
