/*
 * Serves an owned byte vector through the SongReader interface, with read and seek sharing one
 * position. Failures can be switched on after construction, also through a raw pointer kept when a
 * decoder has taken the reader over, and they affect later calls only. The length can be withheld,
 * to act as a stream of unknown size.
 */
#pragma once
// Song readers for decoder tests and fuzzing: one over bytes in memory, and
// one that starts failing reads or seeks on request.
#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "audio/mixing/mixing.hpp"

namespace cadro::testing {

class MemoryReader : public SongReader {
public:
    explicit MemoryReader(std::vector<std::byte> bytes, bool report_length = true)
        : bytes_(std::move(bytes)), report_length_(report_length) {}
    MemoryReader(const std::uint8_t* data, std::size_t size, bool report_length = true)
        : bytes_(reinterpret_cast<const std::byte*>(data), reinterpret_cast<const std::byte*>(data) + size),
          report_length_(report_length) {}

    std::expected<std::size_t, IoError> read(std::span<std::byte> buf) override {
        // Checked before the end of the data and before the counter, so a failed read neither
        // moves the position nor adds to reads_.
        if (fail_reads_after_ && pos_ >= *fail_reads_after_) return std::unexpected(IoError{"read failed"});
        ++reads_;
        // A seek may have left the position beyond the end; returning here also keeps the
        // subtraction below from wrapping around.
        if (pos_ >= bytes_.size()) return 0;
        std::size_t n = std::min<std::size_t>(buf.size(), bytes_.size() - pos_);
        // Shortens a read that would cross the limit: at position 90 with a limit of 100, a
        // 64-byte request gets 10 bytes and the next call fails.
        if (fail_reads_after_) n = std::min<std::size_t>(n, *fail_reads_after_ - pos_);
        std::memcpy(buf.data(), bytes_.data() + pos_, n);
        pos_ += n;
        return n;
    }

    std::expected<std::uint64_t, IoError> seek(std::int64_t offset, SeekWhence whence) override {
        // Moving by 0 from the current position only asks where the reader is, so it still
        // succeeds.
        if (fail_seeks_ && !(whence == SeekWhence::Current && offset == 0)) {
            return std::unexpected(IoError{"seek failed"});
        }
        std::int64_t base = 0;
        if (whence == SeekWhence::Current) base = static_cast<std::int64_t>(pos_);
        if (whence == SeekWhence::End) base = static_cast<std::int64_t>(bytes_.size());
        // Signed overflow is undefined, so the sum is tested before it is made. A negative offset
        // needs no such test because base is not negative.
        if (offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset) {
            return std::unexpected(IoError{"seek out of range"});
        }
        const std::int64_t target = base + offset;
        if (target < 0) return std::unexpected(IoError{"invalid seek to a negative position"});
        // A target past the end is accepted, and reads there return 0 unless a read limit makes
        // them fail.
        pos_ = static_cast<std::uint64_t>(target);
        return pos_;
    }

    std::optional<std::uint64_t> byte_len() const override {
        if (!report_length_) return std::nullopt;
        return bytes_.size();
    }

    // Reads at or beyond `offset` fail from now on.
    void fail_reads_after(std::uint64_t offset) { fail_reads_after_ = offset; }
    // Every seek that moves fails from now on.
    void fail_seeks() { fail_seeks_ = true; }
    std::uint64_t reads() const { return reads_; }

private:
    std::vector<std::byte> bytes_;
    bool report_length_;
    std::uint64_t pos_ = 0;
    std::optional<std::uint64_t> fail_reads_after_;
    bool fail_seeks_ = false;
    std::uint64_t reads_ = 0;
};

}  // namespace cadro::testing
