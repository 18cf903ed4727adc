/*
 * Replaces the global operator new and delete, and outside the address and thread sanitizer builds
 * the C allocation functions too, with versions that add to per-thread tallies and then do the
 * real work. AllocationCounter keeps no state of its own: its methods switch, clear and read the
 * same thread_local variables that the replacements update, so a result covers only the thread
 * that asks for it. Counting is off on a thread until a counter is constructed or resumed there,
 * or count_this_thread(true) is called.
 */
#include "audio/mixing/testing/allocation_counter.hpp"

#include <cerrno>
#include <cstdlib>
#include <new>

namespace {
// Constant initial values mean no constructor has to run on first use, which matters because these
// are touched from inside malloc.
thread_local bool t_counting = false;
thread_local std::size_t t_allocations = 0;
thread_local std::size_t t_frees = 0;

inline void count_one() noexcept {
    if (t_counting) ++t_allocations;
}
inline void count_free(void* p) noexcept {
    // Freeing null releases nothing, so it is left out of the tally.
    if (t_counting && p != nullptr) ++t_frees;
}

// Frees through the C allocator without counting twice.
void counted_delete(void* p) noexcept {
    count_free(p);
    const bool was = t_counting;
    t_counting = false;
    std::free(p);
    t_counting = was;
}

// Reports failure as null instead of throwing, so the throwing and the nothrow forms can share it.
// The attempt is counted even when it fails.
void* counted_new(std::size_t n) noexcept {
    count_one();
    // Through the C allocator without counting twice.
    const bool was = t_counting;
    // Outside sanitizer builds std::malloc reaches the counting malloc below, and one new would
    // show up as two allocations. The previous value is restored afterwards, so a thread that was
    // not counting stays that way.
    t_counting = false;
    // malloc(0) may return null, which operator new would take for lack of memory and throw.
    void* p = std::malloc(n ? n : 1);
    t_counting = was;
    return p;
}
}  // namespace

void* operator new(std::size_t n) {
    if (void* p = counted_new(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    if (void* p = counted_new(n)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_new(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_new(n); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The executable's definitions take the place of the C library's for every
// shared library too (libFLAC, libvorbis, libmpg123 allocate through them);
// each counts, then hands the call to glibc's own allocator.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t n) {
    count_one();
    return __libc_malloc(n);
}
void* calloc(std::size_t count, std::size_t n) {
    count_one();
    return __libc_calloc(count, n);
}
// Counts as one allocation whether the block moves, grows in place or is released, and does not
// add to the frees.
void* realloc(void* p, std::size_t n) {
    count_one();
    return __libc_realloc(p, n);
}
void free(void* p) {
    count_free(p);
    __libc_free(p);
}
void* memalign(std::size_t alignment, std::size_t n) {
    count_one();
    return __libc_memalign(alignment, n);
}
void* aligned_alloc(std::size_t alignment, std::size_t n) {
    count_one();
    return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
    // The alignment must be a multiple of the pointer size and a power of two: 24 passes the first
    // test with 8-byte pointers, but 24 & 23 is 16, so it is refused. A refused call is not
    // counted.
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    count_one();
    void* p = __libc_memalign(alignment, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
}
#endif

namespace cadro::testing {

// Clears tallies that belong to the thread, so a second counter on the same thread also wipes what
// the first one had counted.
AllocationCounter::AllocationCounter() {
    t_allocations = 0;
    t_frees = 0;
    t_counting = true;
}

AllocationCounter::~AllocationCounter() { t_counting = false; }

void AllocationCounter::stop() { t_counting = false; }

void AllocationCounter::resume() { t_counting = true; }

std::size_t AllocationCounter::count() const { return t_allocations + t_frees; }

std::size_t AllocationCounter::allocations() const { return t_allocations; }

std::size_t AllocationCounter::frees() const { return t_frees; }

void AllocationCounter::count_this_thread(bool on) noexcept { t_counting = on; }

std::size_t AllocationCounter::this_thread_count() noexcept { return t_allocations + t_frees; }

void AllocationCounter::reset_this_thread() noexcept {
    t_allocations = 0;
    t_frees = 0;
}

bool counts_c_allocations() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    return true;
#else
    return false;
#endif
}

}  // namespace cadro::testing
