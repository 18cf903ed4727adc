#pragma once
// ByteStream: a read buffer over a SongReader, so that decoders that read a
// few bytes at a time do not make one reader call each.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "audio/mixing/mixing.hpp"

namespace cadro::detail {

class ByteStream {
public:
    static constexpr std::size_t kDefaultCapacity = 65536;

    // The stream starts at the reader's current position (0 when the reader
    // cannot tell). The reader must outlive the stream.
    explicit ByteStream(SongReader& reader, std::size_t capacity = kDefaultCapacity);

    // Up to dst.size() bytes; 0 at the end of the song.
    std::expected<std::size_t, IoError> read(std::span<std::byte> dst);
    // Copies exactly n bytes when that many are buffered (the common case
    // of small reads); false otherwise, with nothing consumed.
    bool read_buffered(std::byte* dst, std::size_t n) noexcept {
        if (len_ - head_ < n) return false;
        std::memcpy(dst, buf_.data() + head_, n);
        head_ += n;
        return true;
    }
    // The next n bytes in place when that many are buffered (consumed), else
    // nullptr with nothing consumed.
    const std::byte* take_buffered(std::size_t n) noexcept {
        if (len_ - head_ < n) return nullptr;
        const std::byte* p = buf_.data() + head_;
        head_ += n;
        return p;
    }
    // Bytes buffered and not yet consumed.
    std::size_t buffered() const noexcept { return len_ - head_; }
    // Reads until dst is full or the song ends; gives the bytes read.
    std::expected<std::size_t, IoError> read_full(std::span<std::byte> dst);

    // Moves to an absolute position. Within the buffered bytes no reader
    // call is made; otherwise the reader is moved relative to where it is.
    // On failure nothing changes.
    std::expected<void, IoError> seek_to(std::uint64_t position);

    // Logical position of the next byte.
    std::uint64_t position() const noexcept { return reader_pos_ - (len_ - head_); }
    SongReader& reader() noexcept { return *reader_; }
    // The last I/O error met by read or seek_to (cleared by clear_error).
    const std::optional<IoError>& last_error() const noexcept { return last_error_; }
    void clear_error() noexcept { last_error_.reset(); }

private:
    SongReader* reader_;
    std::vector<std::byte> buf_;
    std::size_t head_ = 0;
    std::size_t len_ = 0;
    std::uint64_t reader_pos_ = 0;  // position of the reader: end of buf_[0, len_)
    std::optional<IoError> last_error_;
};

}  // namespace cadro::detail
