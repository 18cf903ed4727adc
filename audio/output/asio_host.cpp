// The low-latency driver host: devices from the driver list, their
// configurations, and output streams that write into the loaded driver's
// double buffers.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "audio/output/asio.hpp"
#include "audio/output/fatal.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace vask {

namespace ad = qv::audio_driver;

namespace asio {

namespace {
constexpr std::string_view kLog = "quorvalune_desktop_lib::audio::asio";
}  // namespace

// A missing or malfunctioning driver maps to DeviceNotAvailable, and NoClock to
// StreamTypeNotSupported. The remaining codes have no kind of their own here and carry the
// driver's error text, so an InvalidMode raised while reading the configuration arrives as a
// backend-specific error.
DefaultStreamConfigError asio_default_config_error(AsioError error) {
    switch (error) {
    case AsioError::NotPresent:
    case AsioError::HwMalfunction: return {DefaultStreamConfigErrorKind::DeviceNotAvailable, {}};
    case AsioError::NoClock: return {DefaultStreamConfigErrorKind::StreamTypeNotSupported, {}};
    default: return DefaultStreamConfigError::backend_specific(std::string(asio_error_display(error)));
    }
}

// Differs from the configuration mapping in two places: InvalidParameter and InvalidMode blame the
// caller's arguments, and NoClock falls through to a backend-specific error with its text.
BuildStreamError asio_build_stream_error(AsioError error) {
    switch (error) {
    case AsioError::NotPresent:
    case AsioError::HwMalfunction: return {BuildStreamErrorKind::DeviceNotAvailable, {}};
    case AsioError::InvalidParameter:
    case AsioError::InvalidMode: return {BuildStreamErrorKind::InvalidArgument, {}};
    default: return BuildStreamError::backend_specific(std::string(asio_error_display(error)));
    }
}

// Byte order is dropped here: the MSB and LSB variants of a type give the same format, and
// writer_for looks at the type code again to choose the byte order. A code outside these ten gives
// nullopt, which default_output_config turns into StreamTypeNotSupported.
std::optional<SampleFormat> sample_format_of_type(std::int32_t type) noexcept {
    switch (type) {
    case ad::sample_type::Int16MSB:
    case ad::sample_type::Int16LSB: return SampleFormat::I16;
    case ad::sample_type::Int24MSB:
    case ad::sample_type::Int24LSB: return SampleFormat::I24;
    case ad::sample_type::Int32MSB:
    case ad::sample_type::Int32LSB: return SampleFormat::I32;
    case ad::sample_type::Float32MSB:
    case ad::sample_type::Float32LSB: return SampleFormat::F32;
    case ad::sample_type::Float64MSB:
    case ad::sample_type::Float64LSB: return SampleFormat::F64;
    default: return std::nullopt;
    }
}

// Joins the two halves as hi * 2^32 + lo and splits the nanoseconds into seconds and a remainder.
// With hi = 1 and lo = 1205032704 the sum is 5,500,000,000 ns, giving 5 s and 500,000,000 ns. A
// double holds whole nanoseconds exactly up to 2^53, about 104 days; larger times are rounded.
StreamInstant callback_instant(ad::Split64 system_time) noexcept {
    const double ns = static_cast<double>(system_time.hi) * 4294967296.0 + static_cast<double>(system_time.lo);
    // Converting a double of 2^63 or more to int64 is undefined behaviour, so such a time is
    // clamped to the largest count first.
    const std::int64_t count =
        ns >= 9223372036854775808.0 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(ns);
    return StreamInstant{count / 1'000'000'000, static_cast<std::uint32_t>(count % 1'000'000'000)};
}

}  // namespace asio

namespace {

using namespace asio;

// --- sample writers: one per (stream format, driver type)

template <class T>
T load_swapped(const std::byte* p) noexcept {
    // Goes through memcpy because the pointer is to raw bytes: reading it as a T would break the
    // aliasing rules and assume alignment. std::byteswap takes integers only, so float callers
    // load the bits as uint32.
    T v;
    std::memcpy(&v, p, sizeof v);
    return std::byteswap(v);
}

template <class T>
void store_swapped(std::byte* p, T v) noexcept {
    v = std::byteswap(v);
    std::memcpy(p, &v, sizeof v);
}

template <class T>
T load_native(const std::byte* p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
void store_native(std::byte* p, T v) noexcept {
    std::memcpy(p, &v, sizeof v);
}

// Wide must hold the sum of two Int values without overflow, since the clamp happens after the
// addition. For 16-bit samples 30000 + 10000 = 40000 is clamped to 32767; for 32-bit ones the sum
// needs int64.
template <class Int, class Wide>
Int saturating_add(Int a, Int b) noexcept {
    const Wide s = static_cast<Wide>(a) + static_cast<Wide>(b);
    if (s > std::numeric_limits<Int>::max()) return std::numeric_limits<Int>::max();
    if (s < std::numeric_limits<Int>::min()) return std::numeric_limits<Int>::min();
    return static_cast<Int>(s);
}

// mix(old, new) of one driver sample, `new` in the stream's format.
template <class T, bool BigEndian>
struct Mix {
    // Adds to what the driver buffer already holds, which is how several streams share one device.
    // Integer sums saturate instead of wrapping round; float sums are not clamped, so 0.75 + 0.5
    // is stored as 1.25. The BigEndian = false branch uses the host's own byte order, which
    // matches the LSB types on a little-endian host.
    static void apply(std::byte* dest, T sample) noexcept {
        if constexpr (std::is_same_v<T, float>) {
            if constexpr (BigEndian) {
                // The swapped pattern is kept in an integer until it is back in host order, and is
                // turned into a float only for the addition.
                const auto old = std::bit_cast<float>(load_swapped<std::uint32_t>(dest));
                store_swapped<std::uint32_t>(dest, std::bit_cast<std::uint32_t>(old + sample));
            } else {
                store_native<float>(dest, load_native<float>(dest) + sample);
            }
        } else {
            using Wide = std::conditional_t<sizeof(T) == 2, std::int32_t, std::int64_t>;
            if constexpr (BigEndian) {
                store_swapped<T>(dest, saturating_add<T, Wide>(load_swapped<T>(dest), sample));
            } else {
                store_native<T>(dest, saturating_add<T, Wide>(load_native<T>(dest), sample));
            }
        }
    }
};

// Declared ahead because Writer takes a StreamCallback while StreamCallback itself stores a
// Writer.
struct StreamCallback;
using Writer = void (*)(StreamCallback& self, const AsioBufferSet& out, const BufferSwitchInfo& info,
                        bool silence) noexcept;

// The per-stream buffer-switch callback. Driver's thread; owns its
// interleaved buffer, made once at build.
struct StreamCallback {
    DataCallback data;
    // Sized at build for one half of the driver's buffer, so a switch allocates nothing here. Its
    // element type must be the one the writer was instantiated for.
    std::vector<std::byte> interleaved;
    // Shared with the AsioOutputStream on the control side; false until play() is called.
    std::shared_ptr<std::atomic<bool>> playing;
    std::shared_ptr<StreamState> state;
    std::uint32_t sample_rate = 0;
    SampleFormat format = SampleFormat::F32;
    Writer writer = nullptr;

    // audio thread
    void operator()(const BufferSwitchInfo& info) noexcept {
        // The callback is registered and the driver started before the stream is handed to its
        // caller, so switches may arrive before play(). They end here without asking for data or
        // touching the buffers.
        if (!playing->load()) return;
        // Never wait here: a build that holds this lock may be stopping the
        // driver and waiting for this very switch to end.
        std::unique_lock lock(state->mutex, std::try_to_lock);
        if (!lock.owns_lock()) return;
        // The index selects one of two buffer pointers, so only 0 and 1 may pass. Masking out bit
        // 0 leaves nonzero for anything else: 2 gives 2, and -1 gives -2.
        if (!state->sets.output || (info.buffer_index & ~1) != 0) return;
        // A sequence other than the stored one means no stream has written during this switch yet,
        // so this writer clears old samples before adding its own. Streams called later in the
        // same switch find their own number stored and mix on top. The state lock, held until the
        // writer returns, guards the stored number.
        const bool silence = state->last_sequence != info.sequence;
        state->last_sequence = info.sequence;
        writer(*this, *state->sets.output, info, silence);
    }
};

// audio thread
template <class T, bool BigEndian>
void write_output_channels(StreamCallback& self, const AsioBufferSet& out, const BufferSwitchInfo& info,
                           bool silence) noexcept {
    constexpr std::size_t kSize = sizeof(T);
    const std::size_t samples = self.interleaved.size() / kSize;
    const auto frames_per_half = static_cast<std::size_t>(out.buffer_size);

    const StreamInstant callback = callback_instant(info.system_time);
    // The half being filled is taken to be heard one half later: 480 frames at 48000 Hz put
    // playback 10 ms after the callback time.
    const auto playback = instant_add(callback, duration_of_frames(frames_per_half, self.sample_rate));
    if (!playback) fatal("`playback` occurs beyond representation supported by `StreamInstant`");
    OutputData data{self.interleaved.data(), samples, self.format};
    // Runs the stream's data callback with the state lock held. The interleaved buffer is not
    // cleared between switches, so samples the callback leaves unwritten keep their previous
    // values and are mixed again.
    self.data(data, OutputTimestamp{callback, *playback});

    // Recovers the stream's channel count from the buffer sizes: 1024 samples over 512 frames give
    // 2. With fewer samples than frames the result is 0, and returning then also avoids dividing
    // by zero on the next step.
    const std::size_t n = samples / frames_per_half;
    if (n == 0) return;
    const std::size_t frames = std::min(frames_per_half, (samples + n - 1) / n);
    // A stream never writes channels the prepared buffers do not hold.
    const std::size_t channels = std::min(n, out.buffer_infos.size());
    const T* src = reinterpret_cast<const T*>(self.interleaved.data());
    for (std::size_t c = 0; c < channels; ++c) {
        auto* dest = static_cast<std::byte*>(out.buffer_infos[c].buffers[info.buffer_index]);
        // A channel without a pointer for this half is skipped; the others are still written.
        if (!dest) continue;
        // All-zero bytes are silence for the integer and float types used here, in either byte
        // order. The whole half is cleared, even if fewer frames follow.
        if (silence) std::memset(dest, 0, frames_per_half * kSize);
        for (std::size_t f = 0; f < frames; ++f) {
            T sample;
            // The stride is n, the stream's own channel count, not the possibly smaller number of
            // channels written. With n = 2, frame 3 of channel 1 is sample 3 * 2 + 1 = 7.
            std::memcpy(&sample, src + f * n + c, kSize);
            Mix<T, BigEndian>::apply(dest + f * kSize, sample);
        }
    }
}

// The writer for (format, driver type), or nullptr when there is none.
Writer writer_for(SampleFormat format, std::int32_t type) noexcept {
    switch (type) {
    case ad::sample_type::Int16LSB: return format == SampleFormat::I16 ? &write_output_channels<std::int16_t, false> : nullptr;
    case ad::sample_type::Int16MSB: return format == SampleFormat::I16 ? &write_output_channels<std::int16_t, true> : nullptr;
    case ad::sample_type::Int32LSB: return format == SampleFormat::I32 ? &write_output_channels<std::int32_t, false> : nullptr;
    case ad::sample_type::Int32MSB: return format == SampleFormat::I32 ? &write_output_channels<std::int32_t, true> : nullptr;
    case ad::sample_type::Float32LSB: return format == SampleFormat::F32 ? &write_output_channels<float, false> : nullptr;
    case ad::sample_type::Float32MSB: return format == SampleFormat::F32 ? &write_output_channels<float, true> : nullptr;
    default: return nullptr;
    }
}

// The stream table: the ten driver types a build accepts, with their format.
bool stream_type_matches(std::int32_t type, SampleFormat format) noexcept {
    // Codes 0 to 4 and 16 to 20 pass, which makes the ten. An accepted code that has no format
    // compares as nullopt and so never equals the requested one.
    if (type < 0 || type >= 21 || (type > 4 && type < 16)) return false;
    return sample_format_of_type(type) == format;
}

// The control-side handle of a stream. It holds a driver handle, so the driver stays loaded while
// the stream lives, even if the device it came from is gone.
class AsioOutputStream final : public HostStream {
public:
    AsioOutputStream(std::shared_ptr<std::atomic<bool>> playing, AsioDriver driver, std::uint64_t id)
        : playing_(std::move(playing)), driver_(std::move(driver)), id_(id) {}

    // The body runs before the members are destroyed, so the callback is removed while the driver
    // handle still exists. Once remove_callback returns the callback no longer runs, and dropping
    // what may be the last handle can then unload the driver.
    ~AsioOutputStream() override { driver_.remove_callback(id_); }

    std::expected<void, PlayStreamError> play() override {
        // Only raises the flag: the driver has been running since the build. Calling it again
        // changes nothing, and the flag is not lowered by this class.
        playing_->exchange(true);
        return {};
    }

private:
    std::shared_ptr<std::atomic<bool>> playing_;
    AsioDriver driver_;
    std::uint64_t id_;
};

// Keeps its driver loaded through the handle it holds, and passes copies of that handle to the
// streams it builds.
class AsioDevice final : public AudioDevice {
public:
    explicit AsioDevice(AsioDriver driver) : driver_(std::move(driver)) {}

    AudioHostKind host_kind() const noexcept override { return AudioHostKind::Asio; }

    std::expected<std::string, HostQueryError> raw_name() const override { return driver_.name(); }

    // Asks the driver afresh on each call and stops at the first query that fails. The format is
    // that of output channel 0 and stands for the whole device.
    std::expected<SupportedStreamConfig, DefaultStreamConfigError> default_output_config() const override {
        auto channels = driver_.channels();
        if (!channels) return std::unexpected(asio_default_config_error(channels.error()));
        auto rate = driver_.sample_rate();
        if (!rate) return std::unexpected(asio_default_config_error(rate.error()));
        auto range = driver_.buffer_size_range();
        if (!range) return std::unexpected(asio_default_config_error(range.error()));
        auto type = driver_.output_sample_type();
        if (!type) return std::unexpected(asio_default_config_error(type.error()));
        const auto format = sample_format_of_type(*type);
        if (!format) return std::unexpected(DefaultStreamConfigError{DefaultStreamConfigErrorKind::StreamTypeNotSupported, {}});
        SupportedStreamConfig config;
        config.channels = static_cast<std::uint16_t>(static_cast<std::uint32_t>(channels->outputs) & 0xFFFFu);
        config.sample_rate = qv::runtime::saturating_cast<std::uint32_t>(*rate);
        config.buffer_size = BufferSizeRange{BufferSizeRange::Range{static_cast<std::uint32_t>(range->first),
                                                                    static_cast<std::uint32_t>(range->second)}};
        config.sample_format = *format;
        return config;
    }

    std::expected<std::vector<SupportedConfigRange>, SupportedStreamConfigsError>
    supported_output_configs() const override {
        // The default configuration supplies the channel limit, buffer range and format for all
        // entries; whatever its error was, it is reported as DeviceNotAvailable.
        auto def = default_output_config();
        if (!def) return std::unexpected(SupportedStreamConfigsError{SupportedStreamConfigsErrorKind::DeviceNotAvailable, {}});
        std::vector<SupportedConfigRange> ranges;
        for (std::uint32_t rate : kCommonSampleRates) {
            auto can = driver_.can_sample_rate(static_cast<double>(rate));
            // A rate whose query fails is left out just like one the driver refuses, so the list
            // can be empty without being an error.
            if (!can || !*can) continue;
            // Adds one entry per channel count, each with equal minimum and maximum rate: 8
            // channels and 3 accepted rates give 24 entries. The c != 0 test ends the loop at
            // 65535 channels, where ++c wraps to 0 and the first condition alone would stay true.
            for (std::uint16_t c = 1; c <= def->channels && c != 0; ++c)
                ranges.push_back({c, rate, rate, def->buffer_size, def->sample_format});
        }
        return ranges;
    }

    std::expected<std::unique_ptr<HostStream>, BuildStreamError> build_output_stream(const HostStreamConfig& config,
                                                                                     SampleFormat format,
                                                                                     DataCallback data,
                                                                                     ErrorCallback error) override {
        // This host never reports a runtime error: the error callback goes now.
        { ErrorCallback dropped = std::move(error); }
        // The type and writer are settled before any buffer work, because preparing buffers stops
        // the driver that other streams may be using. An unsupported format is refused before that
        // point.
        auto type = driver_.output_sample_type();
        if (!type) return std::unexpected(asio_build_stream_error(type.error()));
        if (!stream_type_matches(*type, format))
            return std::unexpected(BuildStreamError{BuildStreamErrorKind::StreamConfigNotSupported, {}});
        const Writer writer = writer_for(format, *type);
        // I24 passes the table but has no writer; refused like F64.
        if (!writer) return std::unexpected(BuildStreamError{BuildStreamErrorKind::StreamConfigNotSupported, {}});

        auto frames = build_output_buffers(config, format);
        if (!frames) return std::unexpected(frames.error());

        auto callback = std::make_unique<StreamCallback>();
        callback->data = std::move(data);
        // Uses the frames the driver actually prepared, not the requested size. Two channels of
        // 256 frames in a 4-byte format take 2048 bytes.
        callback->interleaved.assign(std::size_t{config.channels} * *frames * sample_format_size(format), std::byte{0});
        callback->playing = std::make_shared<std::atomic<bool>>(false);
        callback->state = driver_.stream_state();
        callback->sample_rate = config.sample_rate;
        callback->format = format;
        callback->writer = writer;
        // Copied before the callback is moved into the lambda below, since the pointer is null
        // afterwards.
        auto playing = callback->playing;
        auto id = driver_.add_callback([cb = std::move(callback)](const BufferSwitchInfo& info) noexcept { (*cb)(info); });
        if (!id) return std::unexpected(BuildStreamError{BuildStreamErrorKind::StreamIdOverflow, {}});
        // Preparing buffers leaves the driver not running, so the build starts it. If that fails
        // the callback must be taken off the list here, as no stream object exists yet whose
        // destructor would do it.
        if (auto started = driver_.start(); !started) {
            driver_.remove_callback(*id);
            return std::unexpected(asio_build_stream_error(started.error()));
        }
        return std::make_unique<AsioOutputStream>(std::move(playing), driver_, *id);
    }

private:
    std::expected<void, BuildStreamError> check_stream_config(const HostStreamConfig& config, SampleFormat format,
                                                              std::uint16_t device_channels) const {
        auto current = driver_.sample_rate();
        if (!current) return std::unexpected(asio_build_stream_error(current.error()));
        const double requested = static_cast<double>(config.sample_rate);
        // Sets the rate only when it differs from the driver's current one, after asking whether
        // the driver can run at it. The comparison is exact, so a driver reporting 44100.5 is
        // asked to change for a 44100 request.
        if (requested != *current) {
            auto can = driver_.can_sample_rate(requested);
            if (!can) return std::unexpected(asio_build_stream_error(can.error()));
            if (!*can) return std::unexpected(BuildStreamError{BuildStreamErrorKind::StreamConfigNotSupported, {}});
            if (auto set = driver_.set_sample_rate(requested); !set)
                return std::unexpected(asio_build_stream_error(set.error()));
        }
        if (format != SampleFormat::I16 && format != SampleFormat::I24 && format != SampleFormat::I32 &&
            format != SampleFormat::F32)
            return std::unexpected(BuildStreamError{BuildStreamErrorKind::StreamConfigNotSupported, {}});
        if (config.channels > device_channels)
            return std::unexpected(BuildStreamError{BuildStreamErrorKind::StreamConfigNotSupported, {}});
        return {};
    }

    // Prepares the driver's output buffers, or reuses those an earlier stream
    // prepared; the frames per half.
    std::expected<std::uint32_t, BuildStreamError> build_output_buffers(const HostStreamConfig& config,
                                                                        SampleFormat format) {
        auto def = default_output_config();
        if (!def) return std::unexpected(BuildStreamError{BuildStreamErrorKind::StreamConfigNotSupported, {}});
        if (auto ok = check_stream_config(config, format, def->channels); !ok) return std::unexpected(ok.error());
        StreamState& state = *driver_.stream_state();
        // Held over the check and the preparation, so two builds cannot both find no output and
        // prepare twice. Preparing may wait for a running switch to end; that works because the
        // switch only tries this lock and gives up.
        std::lock_guard lock(state.mutex);
        // With buffers already prepared, this stream's requested buffer size has no effect: the
        // size chosen for the earlier stream is returned, and the caller sizes its interleaved
        // buffer from it.
        if (state.sets.output) return static_cast<std::uint32_t>(state.sets.output->buffer_size);
        std::optional<AsioBufferSet> input = std::move(state.sets.input);
        // A moved-from optional still reports a value, so it is emptied explicitly. If the
        // preparation then fails, both sets are absent and a later build starts from nothing.
        state.sets.input.reset();
        std::optional<std::int32_t> requested;
        // Without a fixed size the request stays nullopt, leaving the size to
        // prepare_output_stream.
        if (auto* fixed = std::get_if<BufferSize::Fixed>(&config.buffer_size.value))
            requested = static_cast<std::int32_t>(fixed->frames);
        auto sets = driver_.prepare_output_stream(std::move(input), config.channels, requested);
        if (!sets) {
            qv::log::error(kLog, "Error preparing stream: {}", asio_error_display(sets.error()));
            return std::unexpected(BuildStreamError{BuildStreamErrorKind::DeviceNotAvailable, {}});
        }
        state.sets = std::move(*sets);
        // Back to the value that means no switch has written yet, so the first writer on the new
        // buffers clears them.
        state.last_sequence = 0;
        return static_cast<std::uint32_t>(state.sets.output->buffer_size);
    }

    AsioDriver driver_;
};

// A single pass over the names that loads each driver only when its turn comes. The shared binding
// lets the iterator outlive the host.
class AsioDevices final : public DeviceIter {
public:
    AsioDevices(std::shared_ptr<AsioBinding> binding, std::vector<std::string> names)
        : binding_(std::move(binding)), names_(names.begin(), names.end()) {}

    std::shared_ptr<AudioDevice> next() override {
        while (!names_.empty()) {
            std::string name = std::move(names_.front());
            names_.pop_front();
            // A driver that fails to load is skipped, and its name is already used up. The binding
            // loads one driver at a time, so a caller that keeps an earlier device alive can make
            // later names fail; nullptr means the list is exhausted.
            auto driver = binding_->load_driver(name);
            if (driver) return std::make_shared<AsioDevice>(std::move(*driver));
        }
        return nullptr;
    }

private:
    std::shared_ptr<AsioBinding> binding_;
    std::deque<std::string> names_;
};

class AsioHost final : public AudioHost {
public:
    explicit AsioHost(std::shared_ptr<ad::DriverSystem> drivers)
        : binding_(std::make_shared<AsioBinding>(std::move(drivers))) {}

    AudioHostKind kind() const noexcept override { return AudioHostKind::Asio; }

    std::expected<std::unique_ptr<DeviceIter>, HostQueryError> devices() override {
        return std::make_unique<AsioDevices>(binding_, binding_->driver_names());
    }

    std::shared_ptr<AudioDevice> default_output_device() override {
        AsioDevices devices(binding_, binding_->driver_names());
        // The device is declared in the loop condition, so a rejected one is destroyed before
        // next() runs again. That releases its driver handle and lets the next driver load.
        while (auto device = devices.next()) {
            auto ranges = device->supported_output_configs();
            // The first device, in list order, with at least one usable configuration wins.
            if (ranges && !ranges->empty()) return device;
        }
        return nullptr;
    }

private:
    std::shared_ptr<AsioBinding> binding_;
};

}  // namespace

// Devices, iterators and the default-device search all load through the one binding created here,
// which is what makes them share a loaded driver.
std::shared_ptr<AudioHost> make_asio_host(std::shared_ptr<ad::DriverSystem> drivers) {
    return std::make_shared<AsioHost>(std::move(drivers));
}

}  // namespace vask
