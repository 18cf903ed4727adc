#pragma once
// Test support: counts the C++ heap allocations (operator new) made on one
// thread, to show that a pull path allocates nothing. A test executable that
// links cadro_allocation_counter gets counting replacements of the global
// operator new; allocations made by C libraries through malloc are not seen.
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

}  // namespace cadro::testing
