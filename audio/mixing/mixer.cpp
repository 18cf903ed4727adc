#include "audio/mixing/mixer.hpp"

#include <algorithm>

#include "audio/mixing/fatal.hpp"
#include "audio/mixing/uniform_source.hpp"
#include "platform/runtime/runtime.hpp"

namespace cadro {

std::pair<MixerHandle, MixerOutput> mixer_create(std::uint16_t channels, std::uint32_t sample_rate) {
    auto shared = std::make_shared<detail::MixerShared>(channels, sample_rate);
    return {MixerHandle(shared), MixerOutput(shared)};
}

std::size_t MixerHandle::collect() const {
    std::lock_guard lock(shared_->collect_mutex);
    return shared_->retired.destroy_all();
}

void MixerHandle::add(std::unique_ptr<Source> source) const {
    collect();
    auto uniform = std::make_unique<UniformSource>(std::move(source), shared_->channels, shared_->sample_rate);
    {
        std::lock_guard lock(shared_->mutex);
        shared_->pending.push_back(std::move(uniform));
        // Room for all that may play once the pending sources start, so
        // that start_pending() never grows a list. The old spare (perhaps
        // the audio thread's last list) is freed here, off the audio thread.
        const std::size_t needed = shared_->playing + shared_->pending.size();
        if (shared_->spare.capacity() < needed) {
            std::vector<detail::MixEntry> bigger;
            bigger.reserve(std::max<std::size_t>(needed, 2 * shared_->spare.capacity()));
            shared_->spare = std::move(bigger);
        }
    }
    shared_->has_pending.store(true, std::memory_order_seq_cst);
}

namespace {
// Samples per block of the data callback: whole frames, about 256 samples.
std::size_t block_samples(std::uint16_t channels) {
    const std::size_t c = channels ? channels : 1;
    return std::max<std::size_t>(1, 256 / c) * c;
}
}  // namespace

MixerOutput::MixerOutput(std::shared_ptr<detail::MixerShared> s)
    : shared_(std::move(s)), scratch_(block_samples(shared_->channels)) {
    current_.reserve(16);
}

// audio thread
void MixerOutput::retire(detail::MixEntry& entry) noexcept {
    if (shared_->retired.push(entry.source)) {
        if (entry.finished) --parked_;
        entry.finished = false;
    } else if (!entry.finished) {
        entry.finished = true;
        ++parked_;
    }
}

// audio thread
void MixerOutput::compact() noexcept {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < current_.size(); ++i) {
        if (!current_[i].source) continue;
        if (kept != i) current_[kept] = std::move(current_[i]);
        ++kept;
    }
    // Only empty entries go: nothing is freed here.
    current_.erase(current_.begin() + static_cast<std::ptrdiff_t>(kept), current_.end());
}

// audio thread
std::size_t MixerOutput::mix_block(std::span<float> out) noexcept {
    if (shared_->has_pending.load(std::memory_order_seq_cst)) start_pending();
    const std::size_t k = out.size();
    std::fill(out.begin(), out.end(), 0.0f);
    std::size_t played = 0;
    bool emptied = false;
    for (auto& entry : current_) {
        if (entry.finished) {
            retire(entry);  // parked: try again
            emptied = emptied || !entry.source;
            continue;
        }
        const std::size_t n = entry.source->read(std::span(scratch_.data(), k));
        // Per slot, sources are added in list order, as next() does.
        for (std::size_t j = 0; j < n; ++j) out[j] += scratch_[j];
        played = std::max(played, n);
        if (n != k) {
            retire(entry);  // ran dry: to the control side to be destroyed
            emptied = emptied || !entry.source;
        }
    }
    if (emptied) compact();
    sample_count_ += k;
    return played;
}

// audio thread
std::optional<float> MixerOutput::next() noexcept {
    if (shared_->has_pending.load(std::memory_order_seq_cst)) start_pending();
    ++sample_count_;
    const float sum = sum_current();
    if (playing() == 0) return std::nullopt;
    return sum;
}

// audio thread. Starts the pending sources whose first sample falls on a
// frame boundary. When the adding side holds the lock, tries again at the
// next sample (has_pending stays set).
void MixerOutput::start_pending() noexcept {
    std::unique_lock lock(shared_->mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    auto& pending = shared_->pending;
    if (current_.size() + pending.size() > current_.capacity()) {
        // Take over the spare list, which the adding side sized for all of
        // them, and leave ours (emptied, not freed) as the next spare.
        auto& spare = shared_->spare;
        for (auto& entry : current_) spare.push_back(std::move(entry));
        current_.clear();
        std::swap(current_, spare);
    }
    std::size_t waiting = 0;
    for (auto& source : pending) {
        if (sample_count_ % source->channels() == 0) {
            current_.push_back(detail::MixEntry{std::move(source), false});
        } else {
            pending[waiting++] = std::move(source);
        }
    }
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(waiting), pending.end());
    shared_->playing = current_.size();
    shared_->has_pending.store(!pending.empty(), std::memory_order_seq_cst);
}

// audio thread
float MixerOutput::sum_current() noexcept {
    float sum = 0.0f;
    bool emptied = false;
    for (auto& entry : current_) {
        if (!entry.finished) {
            if (const auto s = entry.source->next()) {
                sum += *s;
                continue;
            }
        }
        retire(entry);  // finished now or parked before: to the control side
        emptied = emptied || !entry.source;
    }
    if (emptied) compact();
    return sum;
}

std::int8_t to_i8(float s) noexcept { return qv::runtime::saturating_cast<std::int8_t>(s * 128.0f); }
std::int16_t to_i16(float s) noexcept { return qv::runtime::saturating_cast<std::int16_t>(s * 32768.0f); }
std::int32_t to_i32(float s) noexcept { return qv::runtime::saturating_cast<std::int32_t>(s * 2147483648.0f); }
std::int64_t to_i64(float s) noexcept {
    return qv::runtime::saturating_cast<std::int64_t>(s * 9223372036854775808.0f);
}
std::uint8_t to_u8(float s) noexcept { return static_cast<std::uint8_t>(static_cast<std::uint8_t>(to_i8(s)) + 128u); }
std::uint16_t to_u16(float s) noexcept {
    return static_cast<std::uint16_t>(static_cast<std::uint16_t>(to_i16(s)) + 32768u);
}
std::uint32_t to_u32(float s) noexcept { return static_cast<std::uint32_t>(to_i32(s)) + 2147483648u; }
std::uint64_t to_u64(float s) noexcept {
    return static_cast<std::uint64_t>(to_i64(s)) + 9223372036854775808u;
}

namespace {

template <class T, T (*Convert)(float), T Silence>
vask::DataCallback make_callback(vask::SampleFormat format, MixerOutput output) {
    const std::size_t block = output.block_size();
    std::vector<float> sums(block);
    return [out = std::move(output), sums = std::move(sums), format](vask::OutputData& data,
                                                                      const vask::OutputTimestamp&) mutable noexcept {
        // audio thread
        if (data.sample_format != format) fatal("host supplied incorrect sample type");
        const std::span<T> slots = data.as<T>();
        const std::size_t channels = out.channels();
        std::size_t at = 0;
        while (at < slots.size()) {
            const std::size_t left = slots.size() - at;
            if (out.sample_count() % channels != 0 || left < channels) {
                // Off a frame boundary (a partial frame): one slot at a time.
                const auto s = out.next();
                slots[at++] = s ? Convert(*s) : Silence;
                continue;
            }
            const std::size_t k = std::min(sums.size(), left - left % channels);
            const std::size_t played = out.mix_block(std::span(sums.data(), k));
            for (std::size_t j = 0; j < played; ++j) slots[at + j] = Convert(sums[j]);
            for (std::size_t j = played; j < k; ++j) slots[at + j] = Silence;
            at += k;
        }
    };
}

float to_f32(float s) noexcept { return s; }
double to_f64(float s) noexcept { return static_cast<double>(s); }

}  // namespace

vask::DataCallback mixer_data_callback(vask::SampleFormat format, MixerOutput output) {
    using F = vask::SampleFormat;
    switch (format) {
    case F::I8: return make_callback<std::int8_t, to_i8, 0>(format, std::move(output));
    case F::I16: return make_callback<std::int16_t, to_i16, 0>(format, std::move(output));
    case F::I32: return make_callback<std::int32_t, to_i32, 0>(format, std::move(output));
    case F::I64: return make_callback<std::int64_t, to_i64, 0>(format, std::move(output));
    case F::U8: return make_callback<std::uint8_t, to_u8, 128>(format, std::move(output));
    case F::U16: return make_callback<std::uint16_t, to_u16, 32768>(format, std::move(output));
    case F::U32: return make_callback<std::uint32_t, to_u32, 2147483648u>(format, std::move(output));
    case F::U64: return make_callback<std::uint64_t, to_u64, 9223372036854775808u>(format, std::move(output));
    case F::F32: return make_callback<float, to_f32, 0.0f>(format, std::move(output));
    case F::F64: return make_callback<double, to_f64, 0.0>(format, std::move(output));
    case F::I24: break;
    }
    fatal("I24 output has no mixer data callback");
}

}  // namespace cadro
