#pragma once
// SongReader: the readable, seekable byte source of one song, over a
// downloaded file or a streamed signed URL. The decoders read through it;
// the song sources implement it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace cadro {

struct IoError {
    std::string message;  // display text
};

enum class SeekWhence { Start, End, Current };

class SongReader {
public:
    virtual ~SongReader() = default;

    // Fills buf; gives the number of bytes read, 0 at the end of the song.
    // A streamed song may wait here until its bytes have arrived.
    virtual std::expected<std::size_t, IoError> read(std::span<std::byte> buf) = 0;

    // Start: offset from the start (must be >= 0); End: signed offset from
    // the end; Current: signed offset from the current position.
    // Gives the new position from the start.
    virtual std::expected<std::uint64_t, IoError> seek(std::int64_t offset, SeekWhence whence) = 0;

    // Byte length when known (file size at open, HTTP content length).
    virtual std::optional<std::uint64_t> byte_len() const = 0;
};

}  // namespace cadro
