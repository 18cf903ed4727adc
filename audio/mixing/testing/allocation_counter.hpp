#pragma once
// Test support: counts the heap allocations and frees made on one thread, to
// show that a pull path neither allocates nor frees. A test executable that links
// cadro_allocation_counter gets counting replacements of the global operator
// new and, outside sanitizer builds, of the C allocation functions (malloc,
// calloc, realloc, aligned allocations), which the codec libraries use.
// Under a sanitizer its own allocator stays in place and only operator new is
// counted (counts_c_allocations() says which).
#include <cstddef>

namespace cadro::testing {

// Counts the calling thread's allocations from construction until stop() or
// destruction. Not shared between threads.
class AllocationCounter {
public:
    AllocationCounter();
    ~AllocationCounter();
    AllocationCounter(const AllocationCounter&) = delete;
    AllocationCounter& operator=(const AllocationCounter&) = delete;

    // Stops counting; count() keeps its value.
    void stop();
    // Counts again from where it stopped.
    void resume();
    // Allocations plus frees.
    std::size_t count() const;
    std::size_t allocations() const;
    std::size_t frees() const;

    // For a thread the test does not run itself (a host's audio thread):
    // turns its counting on or off from inside a callback on it, reads its
    // count, or sets it back to zero.
    static void count_this_thread(bool on) noexcept;
    static std::size_t this_thread_count() noexcept;
    static void reset_this_thread() noexcept;
};

// True when malloc and its relatives are counted too.
bool counts_c_allocations();

}  // namespace cadro::testing
