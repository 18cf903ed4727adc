#include "audio/mixing/mixer.hpp"

#include "audio/mixing/fatal.hpp"
#include "audio/mixing/uniform_source.hpp"
#include "audio/output/numeric.hpp"

namespace cadro {

std::pair<MixerHandle, MixerOutput> mixer_create(std::uint16_t channels, std::uint32_t sample_rate) {
    auto shared = std::make_shared<detail::MixerShared>(channels, sample_rate);
    return {MixerHandle(shared), MixerOutput(shared)};
}

void MixerHandle::add(std::unique_ptr<Source> source) const {
    auto uniform = std::make_unique<UniformSource>(std::move(source), shared_->channels, shared_->sample_rate);
    {
        std::lock_guard lock(shared_->mutex);
        shared_->pending.push_back(std::move(uniform));
    }
    shared_->has_pending.store(true, std::memory_order_seq_cst);
}

MixerOutput::MixerOutput(std::shared_ptr<detail::MixerShared> s) : shared_(std::move(s)) { current_.reserve(16); }

// audio thread
std::optional<float> MixerOutput::next() noexcept {
    if (shared_->has_pending.load(std::memory_order_seq_cst)) start_pending();
    ++sample_count_;
    const float sum = sum_current();
    if (current_.empty()) return std::nullopt;
    return sum;
}

// audio thread. Starts the pending sources whose first sample falls on a
// frame boundary. When the adding side holds the lock, tries again at the
// next sample (has_pending stays set).
void MixerOutput::start_pending() noexcept {
    std::unique_lock lock(shared_->mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    auto& pending = shared_->pending;
    std::size_t waiting = 0;
    for (auto& source : pending) {
        if (sample_count_ % source->channels() == 0) {
            current_.push_back(std::move(source));
        } else {
            pending[waiting++] = std::move(source);
        }
    }
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(waiting), pending.end());
    shared_->has_pending.store(!pending.empty(), std::memory_order_seq_cst);
}

// audio thread
float MixerOutput::sum_current() noexcept {
    float sum = 0.0f;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < current_.size(); ++i) {
        if (const auto s = current_[i]->next()) {
            sum += *s;
            if (kept != i) current_[kept] = std::move(current_[i]);
            ++kept;
        } else {
            current_[i].reset();  // destroyed now, on the audio thread
        }
    }
    current_.erase(current_.begin() + static_cast<std::ptrdiff_t>(kept), current_.end());
    return sum;
}

std::int8_t to_i8(float s) noexcept { return vask::saturating_cast<std::int8_t>(s * 128.0f); }
std::int16_t to_i16(float s) noexcept { return vask::saturating_cast<std::int16_t>(s * 32768.0f); }
std::int32_t to_i32(float s) noexcept { return vask::saturating_cast<std::int32_t>(s * 2147483648.0f); }
std::int64_t to_i64(float s) noexcept {
    return vask::saturating_cast<std::int64_t>(s * 9223372036854775808.0f);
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
    return [out = std::move(output), format](vask::OutputData& data, const vask::OutputTimestamp&) mutable noexcept {
        // audio thread
        if (data.sample_format != format) fatal("host supplied incorrect sample type");
        for (T& slot : data.as<T>()) {
            const auto s = out.next();
            slot = s ? Convert(*s) : Silence;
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
