#pragma once
// Sample formats and the buffer a data callback fills.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vask {

enum class SampleFormat : std::uint8_t {
    I8 = 0,
    I16 = 1,
    I24 = 2,
    I32 = 3,
    I64 = 4,
    U8 = 5,
    U16 = 6,
    U32 = 7,
    U64 = 8,
    F32 = 9,
    F64 = 10,
};

// "I8", "I16", ... "F64": the diagnostic name of a format.
std::string_view sample_format_name(SampleFormat format) noexcept;

// Bytes per sample slot (I24 is stored in 4 bytes).
std::size_t sample_format_size(SampleFormat format) noexcept;

// One pass's output buffer: `len` interleaved sample slots (frames x
// channels, channel 0 first) of `sample_format`, starting at `data`.
struct OutputData {
    void* data = nullptr;
    std::size_t len = 0;
    SampleFormat sample_format = SampleFormat::F32;

    // The slots as T; the caller has checked sample_format.
    template <class T>
    std::span<T> as() const noexcept {
        return {static_cast<T*>(data), len};
    }
};

}  // namespace vask
