// How long a test may wait for something that is not the behaviour under
// test. Sanitizer builds run several times slower than the optimised one,
// and a loaded machine slows every build again, so each such limit is
// written for the optimised build and multiplied here:
//   QV_TEST_TIME_SCALE=<factor>   set by hand (e.g. 5 on a very busy machine)
//   otherwise the build's own factor: 10 under ThreadSanitizer, 3 under
//   AddressSanitizer, 1 in the optimised build.
// A limit that is itself under test (a time-out of the program) runs on a
// manual clock instead and is never scaled.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>

#ifndef QV_TEST_TIME_SCALE_DEFAULT
#define QV_TEST_TIME_SCALE_DEFAULT 1
#endif

namespace qv::test_time {

inline double time_scale() {
    static const double scale = [] {
        if (const char* text = std::getenv("QV_TEST_TIME_SCALE")) {
            char* end = nullptr;
            const double v = std::strtod(text, &end);
            if (end != text && *end == '\0' && v >= 1.0 && v <= 1000.0) return v;
        }
        return static_cast<double>(QV_TEST_TIME_SCALE_DEFAULT);
    }();
    return scale;
}

// `limit` scaled for this build, in milliseconds.
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> limit) {
    const auto ms = std::chrono::duration_cast<std::chrono::duration<double, std::milli>>(limit).count();
    return std::chrono::milliseconds(static_cast<long long>(ms * time_scale()));
}

}  // namespace qv::test_time
