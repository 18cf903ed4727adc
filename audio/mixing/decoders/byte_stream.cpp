/*
 * Serves small reads from a buffer filled by one larger reader call; once the buffer is used up, a
 * request at least as big as the buffer goes straight to the reader. A seek either moves the read
 * index within the buffer or moves the reader and empties the buffer. Reader failures are returned
 * and also kept in last_error_.
 */
#include "audio/mixing/decoders/byte_stream.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace cadro::detail {

ByteStream::ByteStream(SongReader& reader, std::size_t capacity) : reader_(&reader), buf_(capacity) {
    auto pos = reader.seek(0, SeekWhence::Current);
    reader_pos_ = pos ? *pos : 0;
}

std::expected<std::size_t, IoError> ByteStream::read(std::span<std::byte> dst) {
    if (dst.empty()) return 0;
    if (head_ == len_) {
        // Large reads bypass the buffer.
        if (dst.size() >= buf_.size()) {
            auto n = reader_->read(dst);
            if (!n) {
                last_error_ = n.error();
                return n;
            }
            const std::size_t got = std::min(*n, dst.size());
            reader_pos_ += got;
            return got;
        }
        auto n = reader_->read(buf_);
        // After a failure head_ still equals len_, so the next call asks the reader again.
        if (!n) {
            last_error_ = n.error();
            return n;
        }
        head_ = 0;
        len_ = std::min(*n, buf_.size());
        reader_pos_ += len_;
        if (len_ == 0) return 0;
    }
    // Gives what is buffered without a second reader call: with 3 bytes left, a request for 10
    // returns 3.
    const std::size_t take = std::min(dst.size(), len_ - head_);
    std::memcpy(dst.data(), buf_.data() + head_, take);
    head_ += take;
    return take;
}

std::expected<std::size_t, IoError> ByteStream::read_full(std::span<std::byte> dst) {
    std::size_t done = 0;
    while (done < dst.size()) {
        auto n = read(dst.subspan(done));
        // Bytes copied before the error stay consumed, and their count is not reported.
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        done += *n;
    }
    return done;
}

std::expected<void, IoError> ByteStream::seek_to(std::uint64_t position) {
    const std::uint64_t buf_start = reader_pos_ - len_;
    if (position >= buf_start && position <= reader_pos_) {
        head_ = static_cast<std::size_t>(position - buf_start);
        return {};
    }
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (position > kMax || reader_pos_ > kMax) {
        IoError e{"seek position out of range"};
        last_error_ = e;
        return std::unexpected(e);
    }
    // Both positions lie between 0 and kMax here, so the signed subtraction cannot overflow in
    // either direction.
    const std::int64_t delta = static_cast<std::int64_t>(position) - static_cast<std::int64_t>(reader_pos_);
    auto r = reader_->seek(delta, SeekWhence::Current);
    if (!r) {
        last_error_ = r.error();
        return std::unexpected(r.error());
    }
    reader_pos_ = *r;
    head_ = len_ = 0;
    return {};
}

}  // namespace cadro::detail
