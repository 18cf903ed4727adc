#include "audio/mixing/testing/allocation_counter.hpp"

#include <cstdlib>
#include <new>

namespace {
thread_local bool t_counting = false;
thread_local std::size_t t_allocations = 0;

void* counted_alloc(std::size_t n) noexcept {
    if (t_counting) ++t_allocations;
    return std::malloc(n ? n : 1);
}
}  // namespace

void* operator new(std::size_t n) {
    if (void* p = counted_alloc(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    if (void* p = counted_alloc(n)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace cadro::testing {

AllocationCounter::AllocationCounter() {
    t_allocations = 0;
    t_counting = true;
}

AllocationCounter::~AllocationCounter() { t_counting = false; }

void AllocationCounter::stop() { t_counting = false; }

void AllocationCounter::resume() { t_counting = true; }

std::size_t AllocationCounter::count() const { return t_allocations; }

}  // namespace cadro::testing
