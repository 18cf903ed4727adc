#pragma once
// The mixer of one output stream. MixerHandle, its adding side, is shared
// by every holder and adds sources from any thread; MixerOutput, its
// summing side, is owned by the stream's data callback and runs on the
// audio thread: each call gives the plain left-to-right f32 sum of one
// sample of every playing source.
//
// A source is converted to the mixer's channel count and rate when it is
// added, starts only where an output frame begins, and leaves the mix in the
// very step in which it runs dry. The audio thread never destroys it: it
// hands it to a fixed-size single-producer, single-consumer queue, and the
// adding side destroys what it finds there (at every add() and collect(),
// and when the mixer goes). When the queue is full, a finished source stays
// in the audio thread's list, silent, until there is room.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "audio/mixing/source.hpp"
#include "audio/output/output.hpp"

namespace cadro {

namespace detail {

// Finished sources on their way from the audio thread (the one producer) to
// the control side (one consumer at a time, under MixerShared::collect_mutex).
class RetiredSources {
public:
    static constexpr std::size_t kCapacity = 64;

    RetiredSources() = default;
    RetiredSources(const RetiredSources&) = delete;
    RetiredSources& operator=(const RetiredSources&) = delete;
    // Destroys what was never collected, on the thread dropping the mixer.
    ~RetiredSources() { destroy_all(); }

    // Audio thread. Takes ownership and returns true, or returns false and
    // leaves `source` with the caller when the queue is full.
    bool push(std::unique_ptr<Source>& source) noexcept {
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        if (tail - head_.load(std::memory_order_acquire) == kCapacity) return false;
        slots_[tail % kCapacity] = source.release();
        tail_.store(tail + 1, std::memory_order_release);
        return true;
    }

    // Control side. Destroys every source queued so far; how many.
    std::size_t destroy_all() noexcept {
        std::size_t head = head_.load(std::memory_order_relaxed);
        const std::size_t tail = tail_.load(std::memory_order_acquire);
        const std::size_t n = tail - head;
        for (; head != tail; ++head) {
            std::unique_ptr<Source> doomed(slots_[head % kCapacity]);
            slots_[head % kCapacity] = nullptr;
            doomed.reset();
            head_.store(head + 1, std::memory_order_release);
        }
        return n;
    }

    // Sources waiting to be destroyed.
    std::size_t size() const noexcept {
        return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire);
    }

private:
    Source* slots_[kCapacity] = {};
    alignas(64) std::atomic<std::size_t> head_{0};  // consumer
    alignas(64) std::atomic<std::size_t> tail_{0};  // producer
};

// One source of the audio thread's list: playing, or finished and waiting
// for room in the queue (parked), or empty once handed over.
struct MixEntry {
    std::unique_ptr<Source> source;
    bool finished = false;
};

// State shared by every MixerHandle and the MixerOutput.
struct MixerShared {
    MixerShared(std::uint16_t c, std::uint32_t r) : channels(c), sample_rate(r) {}
    // Guards `pending`: added sources not yet started, in the order added.
    // The adding side holds it for a push_back (and perhaps an allocation
    // of `spare`); the audio thread only try-locks it.
    std::mutex mutex;
    std::vector<std::unique_ptr<Source>> pending;
    // An empty list with room for every source that may play at once,
    // which the audio thread takes over when its own list is too short;
    // the adding side grows it, so the audio thread never allocates for
    // its list. Guarded by `mutex`, as is `playing`, the audio thread's
    // count of playing sources when it last started some (an upper bound,
    // since sources only end in between).
    std::vector<MixEntry> spare;
    std::size_t playing = 0;
    // True while `pending` may hold sources.
    std::atomic<bool> has_pending{false};
    // Sources the audio thread is done with; emptied under collect_mutex,
    // which the audio thread never touches.
    RetiredSources retired;
    std::mutex collect_mutex;
    const std::uint16_t channels;
    const std::uint32_t sample_rate;
};
}  // namespace detail

class MixerHandle {
public:
    // Wraps `source` in a UniformSource of the mixer's format (reading its
    // first frames on this thread when its rate differs) and queues it to
    // start at the next output frame. Any thread except the audio thread.
    void add(std::unique_ptr<Source> source) const;

    // Destroys the sources the audio thread has finished with; how many.
    // Any thread except the audio thread; add() does it too.
    std::size_t collect() const;
    // Finished sources not yet destroyed. For tests.
    std::size_t uncollected() const noexcept { return shared_->retired.size(); }

    std::uint16_t channels() const noexcept { return shared_->channels; }
    std::uint32_t sample_rate() const noexcept { return shared_->sample_rate; }

private:
    friend std::pair<MixerHandle, class MixerOutput> mixer_create(std::uint16_t, std::uint32_t);
    explicit MixerHandle(std::shared_ptr<detail::MixerShared> s) : shared_(std::move(s)) {}
    std::shared_ptr<detail::MixerShared> shared_;
};

class MixerOutput {
public:
    MixerOutput(MixerOutput&&) noexcept = default;
    MixerOutput& operator=(MixerOutput&&) noexcept = default;

    // The mixed sample for the next output slot; nullopt when no source is
    // playing. Audio thread; does not allocate (however many sources play)
    // and never waits for the adding side.
    std::optional<float> next() noexcept;

    // Mixes the next out.size() samples (a whole number of frames, at most
    // block_size(), starting on a frame boundary) into `out`, the same
    // values as that many next() calls, except that sources added meanwhile
    // start at the block's first frame or a later block's. Returns n: slots
    // [0, n) hold a sum, the rest had no playing source. Audio thread.
    std::size_t mix_block(std::span<float> out) noexcept;
    std::size_t block_size() const noexcept { return scratch_.size(); }

    // Output samples produced so far, all channels counted.
    std::uint64_t sample_count() const noexcept { return sample_count_; }
    // Sources in the mix (finished ones waiting for room in the queue not
    // counted).
    std::size_t playing() const noexcept { return current_.size() - parked_; }
    // Finished sources kept because the queue was full. For tests.
    std::size_t parked() const noexcept { return parked_; }
    std::uint16_t channels() const noexcept { return shared_->channels; }

private:
    friend std::pair<MixerHandle, MixerOutput> mixer_create(std::uint16_t, std::uint32_t);
    explicit MixerOutput(std::shared_ptr<detail::MixerShared> s);

    void start_pending() noexcept;
    float sum_current() noexcept;
    // Hands the finished source of `entry` to the control side, or marks it
    // finished (parked) when the queue is full. Audio thread.
    void retire(detail::MixEntry& entry) noexcept;
    // Drops the empty entries, keeping the order of the rest.
    void compact() noexcept;

    std::shared_ptr<detail::MixerShared> shared_;
    std::vector<detail::MixEntry> current_;  // in start order
    std::size_t parked_ = 0;                 // finished entries still in current_
    std::vector<float> scratch_;  // one source's samples of a block
    std::uint64_t sample_count_ = 0;
};

// A mixer of `channels` at `sample_rate`, both at least 1.
std::pair<MixerHandle, MixerOutput> mixer_create(std::uint16_t channels, std::uint32_t sample_rate);

// The data callback that fills buffers of `format` from `output`: each slot
// gets the converted mixed sample, or the format's silence when no source
// plays. A buffer of another format stops the program with "host supplied
// incorrect sample type". There is no callback for I24 (stops the program).
vask::DataCallback mixer_data_callback(vask::SampleFormat format, MixerOutput output);

// The value written for a mixed sample s in each output format: integers
// take s x 2^(bits-1) in f32, truncated toward zero and saturated (NaN
// gives 0); unsigned formats add 2^(bits-1) to the signed value.
std::int8_t to_i8(float s) noexcept;
std::int16_t to_i16(float s) noexcept;
std::int32_t to_i32(float s) noexcept;
std::int64_t to_i64(float s) noexcept;
std::uint8_t to_u8(float s) noexcept;
std::uint16_t to_u16(float s) noexcept;
std::uint32_t to_u32(float s) noexcept;
std::uint64_t to_u64(float s) noexcept;

}  // namespace cadro
