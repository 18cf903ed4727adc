/*
 * Lists a host's output devices under stable ids and readable names, and later opens a stream on a
 * listed one. Listing runs in three steps: gather names and configs, count equal names, then build
 * entries, since a display name depends on the final counts. An entry does not keep the device
 * object, only its raw name and an index among equal names. Opening walks the host again to find
 * that pair, so both walks must skip and count devices alike. A successful open stores the rate,
 * mixer and stream in the entry.
 */
#include "src/device/device.hpp"

#include <cstring>
#include <mutex>
#include <regex>
#include <utility>

#include "platform/audio_endpoints/audio_endpoints.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::device {

namespace {

constexpr std::uint32_t kFirstRate = 48000;
// Caps the fixed buffer size asked for on the first try, unless the device's own minimum is
// higher.
constexpr std::uint32_t kMaxFixedFrames = 8192;

// Valid for b from 1 to 63; with 0 the right shift would be by 64 bits, which is undefined.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Working state of one hash computation. The starting values and the rotation counts in round()
// are part of the SipHash definition; changing any of them changes every hashed device id.
struct SipState {
    std::uint64_t v0 = 0x736f6d6570736575ULL;
    std::uint64_t v1 = 0x646f72616e646f6dULL;
    std::uint64_t v2 = 0x6c7967656e657261ULL;
    std::uint64_t v3 = 0x7465646279746573ULL;
    void round() {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
};

// Matches a number, dash and space right after an opening bracket. Compiled once, on first use,
// because building a std::regex is costly.
const std::regex& numbering_pattern() {
    static const std::regex pattern(R"(( \()[0-9]+- (.*)$)");
    return pattern;
}

// The device of `host` an entry names, or nullptr.
std::shared_ptr<vask::AudioDevice> find_device(const DeviceInfo& info, vask::AudioHost& host) {
    // The pseudo device follows whatever the host's default is at the moment of opening, so it
    // bypasses the search by name.
    if (info.id == kDefaultDeviceId) return host.default_output_device();
    auto devices = host.devices();
    if (!devices) return nullptr;
    NameCounts seen;
    // The listing counts the pseudo device as the default host's first
    // "Default Speaker"; the walk counts it too, so a real device of that
    // name is found under the index it was listed with.
    if (host.kind() == vask::default_host_kind()) seen[std::string(kDefaultDeviceName)] = 1;
    while (auto device = (*devices)->next()) {
        auto name = device->raw_name();
        if (!name) continue;
        // Skips the same devices as list_host_devices. If only one side skipped, the indexes of
        // later devices with the same name would shift and the wrong one could be opened.
        if (!device->default_output_config()) continue;
        // The post-increment gives the number of equal names seen earlier: the first "Speakers"
        // gets 0, the second 1, as in count_device_names.
        const std::int32_t count = seen[*name]++;
        if (*name == info.cadro_device_name && count == info.cadro_device_index) return device;
    }
    return nullptr;
}

// Error callback of a stream: logs the failure and sends an Unavailable message. It holds its own
// DeviceInfo, so it does not depend on the entry staying alive.
class DeviceLossReport {
public:
    DeviceLossReport(DeviceInfo info, AvailabilitySender tx) : info_(std::move(info)), tx_(std::move(tx)) {}

    void operator()(const vask::StreamRuntimeError& error) noexcept {
        // The operator is noexcept, so an exception from formatting, logging or copying the info
        // would end the process if it got out.
        try {
            log::error(log::target::device, "Failed to play on device {}: {}", debug_quote(info_.device_name),
                       error.display());
            // A closed channel drops the message.
            (void)tx_.try_send(DeviceAvailability{DeviceAvailability::Kind::Unavailable, info_});
        } catch (...) {
        }
    }

private:
    static std::string debug_quote(std::string_view s) { return runtime::debug_quote(s); }
    DeviceInfo info_;
    AvailabilitySender tx_;
};

}  // namespace

// SipHash-1-3: one round per 8-byte block and three to finish. Bytes are assembled lowest first,
// so the result is the same on any byte order.
std::uint64_t siphash13(std::string_view bytes) noexcept {
    SipState s;  // keys 0, 0
    const std::size_t n = bytes.size();
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t m = 0;
        for (int k = 0; k < 8; ++k) m |= std::uint64_t(p[i + k]) << (8 * k);
        s.v3 ^= m;
        s.round();
        s.v0 ^= m;
    }
    // The final block holds the length modulo 256 in its top byte and the 0 to 7 leftover bytes
    // below. For 10 bytes, one full block is mixed first, then bytes 8 and 9 with the length 10.
    std::uint64_t last = std::uint64_t(n & 0xFF) << 56;
    for (std::size_t k = 0; i + k < n; ++k) last |= std::uint64_t(p[i + k]) << (8 * k);
    s.v3 ^= last;
    s.round();
    s.v0 ^= last;
    s.v2 ^= 0xFF;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// The 0xFF bytes, which do not occur in valid UTF-8, keep host and name apart, so "ab" + "c" and
// "a" + "bc" hash different input. The id follows the display name and changes with it.
std::string hash_device_id(vask::AudioHostKind host_kind, std::string_view display_name) {
    std::string bytes(vask::host_name(host_kind));
    bytes.push_back('\xFF');
    bytes.append(display_name);
    bytes.push_back('\xFF');
    return std::to_string(siphash13(bytes));
}

// Turns "Speakers (2- USB)" into "Speakers (USB)"; a name without such a number comes back
// unchanged.
std::string clean_device_name(std::string_view raw_name) {
    const std::string raw(raw_name);
    return std::regex_replace(raw, numbering_pattern(), "$1$2", std::regex_constants::format_first_only);
}

// A device whose name or config cannot be read is left out, but a missing or unreadable default
// device fails the whole listing when is_default is set.
std::expected<std::vector<ListedDevice>, std::string> list_host_devices(vask::AudioHost& host, bool is_default) {
    auto devices = host.devices();
    if (!devices) return std::unexpected(devices.error().display());
    std::vector<ListedDevice> out;
    while (auto device = (*devices)->next()) {
        auto name = device->raw_name();
        if (!name) continue;
        auto config = device->default_output_config();
        if (!config) continue;
        out.push_back({std::move(*name), std::nullopt, *config});
    }
    if (is_default) {
        auto device = host.default_output_device();
        if (!device) return std::unexpected(std::string("Failed to get default output device"));
        auto config = device->default_output_config();
        if (!config) return std::unexpected(config.error().display());
        // Placed first so that it gets index 0 for its name; find_device starts its count on that
        // assumption.
        out.insert(out.begin(), ListedDevice{std::string(kDefaultDeviceName), std::string(kDefaultDeviceId), *config});
    }
    return out;
}

// Adds to both maps while assigning each device its zero-based index among equal raw names. The
// totals are final only after the loop.
std::vector<CountedDevice> count_device_names(std::vector<ListedDevice> devices, NameCounts& raw_counts,
                                              NameCounts& cleaned_counts) {
    std::vector<CountedDevice> out;
    out.reserve(devices.size());
    for (ListedDevice& d : devices) {
        std::string cleaned = clean_device_name(d.raw_name);
        const std::int32_t raw_count = ++raw_counts[d.raw_name];
        ++cleaned_counts[cleaned];
        out.push_back({std::move(d.raw_name), std::move(cleaned), std::move(d.fixed_id), d.config, raw_count - 1});
    }
    return out;
}

std::vector<DeviceEntry> make_device_entries(std::vector<CountedDevice> devices, const NameCounts& raw_counts,
                                             const NameCounts& cleaned_counts, vask::AudioHostKind host_kind,
                                             const AvailabilitySender& availability_tx) {
    auto count_of = [](const NameCounts& counts, const std::string& name) {
        auto it = counts.find(name);
        return it == counts.end() ? 0 : it->second;
    };
    std::vector<DeviceEntry> out;
    out.reserve(devices.size());
    for (CountedDevice& d : devices) {
        const std::int32_t r = count_of(raw_counts, d.raw_name);
        const std::int32_t c = count_of(cleaned_counts, d.cleaned_name);
        const std::int32_t i = d.cadro_device_index;
        std::string display;
        // Two devices called "Speakers" show as "Speakers" and "Speakers (2)". "Speakers (2- USB)"
        // and "Speakers (3- USB)" both clean to "Speakers (USB)", so c is 2 and both keep their
        // raw names. A cleaned name is shown only when no other device shares it.
        if (r >= 2 && i >= 1) {
            display = d.raw_name + " (" + std::to_string(i + 1) + ")";
        } else if (c < 2) {
            display = d.cleaned_name;
        } else {
            display = d.raw_name;
        }
        DeviceEntry e;
        e.info.id = d.fixed_id ? *d.fixed_id : hash_device_id(host_kind, display);
        e.info.host_id = std::string(vask::host_name(host_kind));
        e.info.cadro_device_index = i;
        e.info.cadro_device_name = std::move(d.raw_name);
        e.info.device_name = std::move(display);
        e.info.channels = d.config.channels;
        e.availability_tx = availability_tx;
        e.default_config = d.config;
        e.sample_rate = kFirstRate;
        e.host_kind = host_kind;
        out.push_back(std::move(e));
    }
    return out;
}

// A listing error is not passed on; the caller gets an empty list, the same as for a host without
// usable devices.
std::vector<DeviceEntry> list_devices(vask::AudioHost& host, bool is_default, const AvailabilitySender& availability_tx) {
    auto listed = list_host_devices(host, is_default);
    if (!listed) return {};
    NameCounts raw_counts;
    NameCounts cleaned_counts;
    auto counted = count_device_names(std::move(*listed), raw_counts, cleaned_counts);
    return make_device_entries(std::move(counted), raw_counts, cleaned_counts, host.kind(), availability_tx);
}

// Picks the largest supported size up to the cap: a range of 16 to 4096 gives 4096, 16 to 16384
// gives 8192, and 10000 to 20000 gives its minimum, 10000. With no range, or a maximum of 0, no
// fixed size is requested.
vask::BufferSize first_buffer_size(const vask::BufferSizeRange& range) noexcept {
    const auto* r = std::get_if<vask::BufferSizeRange::Range>(&range.value);
    if (r == nullptr || r->max == 0) return vask::BufferSize{};
    if (r->max <= kMaxFixedFrames) return vask::BufferSize{vask::BufferSize::Fixed{r->max}};
    if (r->min > kMaxFixedFrames) return vask::BufferSize{vask::BufferSize::Fixed{r->min}};
    return vask::BufferSize{vask::BufferSize::Fixed{kMaxFixedFrames}};
}

vask::ErrorCallback device_loss_callback(DeviceInfo info, AvailabilitySender availability_tx) {
    return DeviceLossReport(std::move(info), std::move(availability_tx));
}

// Tries the preferred config first, then the supported ones in their sorted order until one opens.
// On failure it returns nullptr and leaves the entry's rate, mixer and stream untouched. The
// returned pointer refers into entry.mixer, so it is good only while that entry stays in place and
// keeps its mixer.
const cadro::MixerHandle* open_output_stream(DeviceEntry& entry, vask::AudioHost& host, const ThreadPromoter& promote) {
    auto device = find_device(entry.info, host);
    if (!device) return nullptr;

    const cadro::StreamOpenConfig first{first_buffer_size(entry.default_config.buffer_size), kFirstRate,
                                        entry.default_config.channels, entry.default_config.sample_format};
    auto opened = cadro::output_stream_open(*device, first, device_loss_callback(entry.info, entry.availability_tx));
    if (!opened) {
        // Copied because the loop overwrites opened. The log then shows the first attempt's error,
        // or the error from listing the configs.
        cadro::StreamError failure = opened.error();
        auto configs = cadro::sorted_supported_output_configs(*device);
        if (!configs) {
            failure = configs.error();
        } else {
            for (const cadro::StreamOpenConfig& config : *configs) {
                opened = cadro::output_stream_open(*device, config,
                                                   device_loss_callback(entry.info, entry.availability_tx));
                if (opened) break;
            }
        }
        if (!opened) {
            log::error(log::target::device, "Failed to open stream: {}", failure.debug());
            return nullptr;
        }
    }

    const cadro::StreamOpenConfig& config = opened->config();
    const auto* fixed = std::get_if<vask::BufferSize::Fixed>(&config.buffer_size.value);
    // Zero tells the promoter that the stream has no fixed period.
    const std::uint32_t frames = fixed != nullptr ? fixed->frames : 0;
    // Only the stream's render thread runs real-time (the host raises it);
    // the opening thread, and every thread it starts later, keeps the
    // default policy. A caller's promoter is still told the stream's period.
    if (promote) {
        if (auto promoted = promote(frames, config.sample_rate); !promoted) {
            log::error(log::target::device, "Failed to promote thread to real time: {}", promoted.error());
        }
    }

    entry.sample_rate = config.sample_rate;
    // The rate and mixer are taken before opened is moved from below; config also refers into it
    // and must not be used after that.
    entry.mixer = opened->mixer();
    entry.stream = std::make_shared<cadro::OutputStream>(std::move(*opened));
    return &*entry.mixer;
}

}  // namespace qv::device
