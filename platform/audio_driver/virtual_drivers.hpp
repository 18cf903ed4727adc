// Virtual drivers for tests: every property configurable, every call
// counted, faults injected per call, and buffer switches made by the test.
// Included through audio_driver.hpp.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qv::audio_driver {

struct VirtualDriverConfig {
    std::string name = "Virtual Driver";
    std::int32_t inputs = 0;
    std::int32_t outputs = 2;
    std::int32_t sample_type = 19;  // sample_type::Float32LSB
    double sample_rate = 48000;
    // Rates can_sample_rate() accepts (answering kAseNoClock for others);
    // empty: only the current rate.
    std::vector<double> accepted_rates;
    std::int32_t min_buffer = 64;
    std::int32_t max_buffer = 2048;
    std::int32_t preferred_buffer = 256;
    std::int32_t granularity = -1;
    // load_driver() of this name answers false.
    bool creatable = true;
    // What init() answers.
    std::int32_t init_result = 0;
};

class VirtualDrivers : public DriverSystem {
public:
    // --- test side (any thread but the switch's)
    // Installs a driver at the end of the driver list.
    void add_driver(VirtualDriverConfig config);
    // Every driver call named `call` ("init", "exit", "get_channels",
    // "get_buffer_size", "can_sample_rate", "get_sample_rate",
    // "set_sample_rate", "get_channel_info", "create_buffers",
    // "dispose_buffers", "start", "stop", "output_ready",
    // "get_sample_position") answers `code` until cleared with nullopt.
    void inject(const std::string& call, std::optional<std::int32_t> code);
    // How often `call` reached the current driver (also when it failed).
    int calls(const std::string& call) const;
    // The name of the current driver ("" when none).
    std::string current() const;
    // The current driver's rate as the test set it or set_sample_rate().
    double sample_rate() const;
    // The current driver disappears: every call answers kAseNotPresent.
    void unplug();

    // Performs one buffer switch of half `index` through the callbacks of
    // the last create_buffers(): bufferSwitch, or bufferSwitchTimeInfo with
    // `system_time` when given. Calls nothing while no buffers exist.
    // Returns false when nothing was called.
    bool switch_buffers(std::int32_t index, std::optional<Split64> system_time = std::nullopt);
    // The driver reports a rate change; sends a message. Return the answer.
    void change_sample_rate(double rate);
    std::int32_t send_message(std::int32_t selector, std::int32_t value);
    // What get_sample_position() answers.
    void set_sample_position(Split64 position, Split64 system_time);
    // Half `half` of output channel `channel` as bytes; empty when no such
    // buffer exists.
    std::span<std::byte> output(std::int32_t channel, int half);
    // The frames per half of the buffers (0 when none).
    std::int32_t buffer_size() const;
    bool running() const;

    // --- DriverSystem
    std::int32_t driver_names(char* const* slots, std::int32_t n) override;
    bool load_driver(const char* name) override;
    void remove_current_driver() override;
    std::int32_t init(DriverInfo* info) override;
    std::int32_t exit() override;
    std::int32_t get_channels(std::int32_t* inputs, std::int32_t* outputs) override;
    std::int32_t get_buffer_size(std::int32_t* min, std::int32_t* max, std::int32_t* preferred,
                                 std::int32_t* granularity) override;
    std::int32_t can_sample_rate(double rate) override;
    std::int32_t get_sample_rate(double* rate) override;
    std::int32_t set_sample_rate(double rate) override;
    std::int32_t get_channel_info(ChannelInfo* info) override;
    std::int32_t create_buffers(BufferInfo* infos, std::int32_t count, std::int32_t buffer_size,
                                const Callbacks* callbacks) override;
    std::int32_t dispose_buffers() override;
    std::int32_t start() override;
    std::int32_t stop() override;
    std::int32_t output_ready() override;
    std::int32_t get_sample_position(Split64* position, Split64* system_time) noexcept override;

private:
    // Under mutex_: counts the call and answers its injected code, or
    // kAseNotPresent without a present driver; nullopt to go on.
    std::optional<std::int32_t> enter(const char* call);

    struct Buffers {
        std::int32_t channel = 0;
        std::vector<std::byte> halves[2];
    };

    mutable std::mutex mutex_;
    std::vector<VirtualDriverConfig> drivers_;
    std::optional<std::size_t> current_;
    bool unplugged_ = false;
    double rate_ = 0;
    std::map<std::string, std::int32_t> injected_;
    std::map<std::string, int> calls_;
    std::vector<Buffers> buffers_;
    std::int32_t buffer_size_ = 0;
    const Callbacks* callbacks_ = nullptr;
    bool running_ = false;
    Split64 position_;
    Split64 system_time_;
    // Held by a switch in progress; stop() and dispose_buffers() wait for it.
    std::mutex switch_mutex_;
};

}  // namespace qv::audio_driver
