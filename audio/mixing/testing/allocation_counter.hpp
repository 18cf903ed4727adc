#pragma once
// Test support: counts the heap allocations made on one thread, to show that
// a pull path allocates nothing. A test executable that links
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
    std::size_t count() const;
};

// True when malloc and its relatives are counted too.
bool counts_c_allocations();

}  // namespace cadro::testing
