/*
 * Simulates audio drivers in memory, with the test playing the hardware. Drivers added by the test
 * are listed and loaded by name; the calls made on the loaded one first go through enter(), which
 * can end them early with an error code. create_buffers() allocates the sample memory and keeps
 * the caller's callbacks, through which switch_buffers() then runs a switch on the calling thread.
 * mutex_ guards the state, while switch_mutex_ spans a whole switch and, where both are needed, is
 * taken first.
 */
#include <algorithm>
#include <cstring>

#include "platform/audio_driver/audio_driver.hpp"

namespace qv::audio_driver {

std::shared_ptr<VirtualDrivers> make_virtual_drivers() { return std::make_shared<VirtualDrivers>(); }

void VirtualDrivers::add_driver(VirtualDriverConfig config) {
    std::lock_guard lock(mutex_);
    drivers_.push_back(std::move(config));
}

void VirtualDrivers::inject(const std::string& call, std::optional<std::int32_t> code) {
    std::lock_guard lock(mutex_);
    // The code stays in force for repeated calls and across driver loads until it is erased here.
    if (code)
        injected_[call] = *code;
    else
        injected_.erase(call);
}

int VirtualDrivers::calls(const std::string& call) const {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(call);
    return it == calls_.end() ? 0 : it->second;
}

std::string VirtualDrivers::current() const {
    std::lock_guard lock(mutex_);
    return current_ ? drivers_[*current_].name : std::string();
}

double VirtualDrivers::sample_rate() const {
    std::lock_guard lock(mutex_);
    return rate_;
}

void VirtualDrivers::unplug() {
    std::lock_guard lock(mutex_);
    // current_ and the buffers stay, so current() still names the driver; load_driver() resets the
    // flag.
    unplugged_ = true;
}

std::optional<std::int32_t> VirtualDrivers::enter(const char* call) {
    // Comes before the count, so calls without a present driver are not counted. It also
    // guarantees callers a set current_ once they get nullopt, and drivers_ only grows, so that
    // index stays valid.
    if (!current_ || unplugged_) return kAseNotPresent;
    ++calls_[call];
    if (auto it = injected_.find(call); it != injected_.end()) return it->second;
    return std::nullopt;
}

bool VirtualDrivers::switch_buffers(std::int32_t index, std::optional<Split64> system_time) {
    // Held until the callback returns, so stop(), dispose_buffers() and remove_current_driver()
    // cannot finish during a switch. The mutex is not recursive: a callback must not call any of
    // these on the same thread.
    std::lock_guard switching(switch_mutex_);
    const Callbacks* callbacks = nullptr;
    {
        // Released before the callback runs, so that the callback can call methods such as
        // get_sample_position() or output_ready(), which lock mutex_ themselves.
        std::lock_guard lock(mutex_);
        // Buffers are enough for a switch; running_ is not consulted, so one can be made before
        // start().
        if (buffers_.empty() || !callbacks_) return false;
        callbacks = callbacks_;
    }
    if (system_time) {
        DriverTime time{};
        time.time_info.system_time = *system_time;
        time.time_info.flags = kSystemTimeValid;
        callbacks->buffer_switch_time_info(&time, index, 0);
    } else {
        callbacks->buffer_switch(index, 0);
    }
    return true;
}

void VirtualDrivers::change_sample_rate(double rate) {
    const Callbacks* callbacks = nullptr;
    {
        std::lock_guard lock(mutex_);
        // Stored before the callback, which therefore already reads the new rate through
        // get_sample_rate(). accepted_rates is not consulted.
        rate_ = rate;
        callbacks = callbacks_;
    }
    if (callbacks) callbacks->sample_rate_changed(rate);
}

std::int32_t VirtualDrivers::send_message(std::int32_t selector, std::int32_t value) {
    const Callbacks* callbacks = nullptr;
    {
        std::lock_guard lock(mutex_);
        callbacks = callbacks_;
    }
    // Without callbacks the answer is 0, the same as a callback answering 0.
    return callbacks ? callbacks->message(selector, value, nullptr, nullptr) : 0;
}

void VirtualDrivers::set_sample_position(Split64 position, Split64 system_time) {
    std::lock_guard lock(mutex_);
    position_ = position;
    system_time_ = system_time;
}

// The span points into the buffer itself and stays usable only until the buffers are cleared by
// disposing, removing or loading a driver.
std::span<std::byte> VirtualDrivers::output(std::int32_t channel, int half) {
    std::lock_guard lock(mutex_);
    for (auto& b : buffers_)
        if (b.channel == channel && half >= 0 && half < 2) return b.halves[half];
    return {};
}

std::int32_t VirtualDrivers::buffer_size() const {
    std::lock_guard lock(mutex_);
    // buffer_size_ keeps its last value after disposal, so the buffers decide whether it counts.
    return buffers_.empty() ? 0 : buffer_size_;
}

bool VirtualDrivers::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

std::int32_t VirtualDrivers::driver_names(char* const* slots, std::int32_t n) {
    std::lock_guard lock(mutex_);
    std::int32_t count = 0;
    for (const auto& d : drivers_) {
        // With three drivers and n = 2, two slots are filled and 2 is returned; n = 0 touches no
        // slot.
        if (count >= n) break;
        copy_driver_name(d.name, slots[count]);
        ++count;
    }
    return count;
}

bool VirtualDrivers::load_driver(const char* name) {
    std::lock_guard lock(mutex_);
    // The driver list holds the names as their slots show them.
    for (std::size_t i = 0; i < drivers_.size(); ++i) {
        char slot[kDriverNameSlot];
        copy_driver_name(drivers_[i].name, slot);
        // Compares the name in its slot form, so a name that copy_driver_name() alters is still
        // found by the text driver_names() gave out. The first match decides when names repeat.
        if (std::strcmp(slot, name) != 0) continue;
        // Returns before any state changes, so the driver loaded earlier stays current.
        if (!drivers_[i].creatable) return false;
        current_ = i;
        unplugged_ = false;
        // A load starts from the configured rate with no buffers or callbacks; call counts and
        // injected codes carry over.
        rate_ = drivers_[i].sample_rate;
        buffers_.clear();
        callbacks_ = nullptr;
        running_ = false;
        return true;
    }
    return false;
}

// Does not go through enter(), so it also works after unplug() and is neither counted nor open to
// injection.
void VirtualDrivers::remove_current_driver() {
    std::lock_guard switching(switch_mutex_);
    std::lock_guard lock(mutex_);
    current_.reset();
    buffers_.clear();
    callbacks_ = nullptr;
    running_ = false;
}

std::int32_t VirtualDrivers::init(DriverInfo* info) {
    std::lock_guard lock(mutex_);
    if (auto r = enter("init")) return *r;
    // An injected code takes precedence over the configured result; in both cases info is left
    // unwritten.
    if (drivers_[*current_].init_result != kAseOk) return drivers_[*current_].init_result;
    copy_driver_name(drivers_[*current_].name, info->name);
    return kAseOk;
}

std::int32_t VirtualDrivers::exit() {
    std::lock_guard lock(mutex_);
    if (auto r = enter("exit")) return *r;
    // Buffers, callbacks and the current driver are untouched; dispose_buffers() and
    // remove_current_driver() release those.
    return kAseOk;
}

std::int32_t VirtualDrivers::get_channels(std::int32_t* inputs, std::int32_t* outputs) {
    std::lock_guard lock(mutex_);
    if (auto r = enter("get_channels")) return *r;
    *inputs = drivers_[*current_].inputs;
    *outputs = drivers_[*current_].outputs;
    return kAseOk;
}

std::int32_t VirtualDrivers::get_buffer_size(std::int32_t* min, std::int32_t* max, std::int32_t* preferred,
                                             std::int32_t* granularity) {
    std::lock_guard lock(mutex_);
    if (auto r = enter("get_buffer_size")) return *r;
    const auto& d = drivers_[*current_];
    *min = d.min_buffer;
    *max = d.max_buffer;
    *preferred = d.preferred_buffer;
    *granularity = d.granularity;
    return kAseOk;
}

std::int32_t VirtualDrivers::can_sample_rate(double rate) {
    std::lock_guard lock(mutex_);
    if (auto r = enter("can_sample_rate")) return *r;
    const auto& accepted = drivers_[*current_].accepted_rates;
    // Rates are compared exactly. With an empty list and a current rate of 48000, 44100 gives
    // kAseNoClock.
    const bool ok = accepted.empty() ? rate == rate_ : std::find(accepted.begin(), accepted.end(), rate) != accepted.end();
    return ok ? kAseOk : kAseNoClock;
}

std::int32_t VirtualDrivers::get_sample_rate(double* rate) {
    std::lock_guard lock(mutex_);
    if (auto r = enter("get_sample_rate")) return *r;
    *rate = rate_;
    return kAseOk;
}

std::int32_t VirtualDrivers::set_sample_rate(double rate) {
    std::lock_guard lock(mutex_);
    if (auto r = enter("set_sample_rate")) return *r;
    const auto& accepted = drivers_[*current_].accepted_rates;
    // An empty list lets any rate through here, unlike in can_sample_rate().
    if (!accepted.empty() && std::find(accepted.begin(), accepted.end(), rate) == accepted.end()) return kAseNoClock;
    rate_ = rate;
    return kAseOk;
}

std::int32_t VirtualDrivers::get_channel_info(ChannelInfo* info) {
    std::lock_guard lock(mutex_);
    if (auto r = enter("get_channel_info")) return *r;
    const auto& d = drivers_[*current_];
    const std::int32_t count = info->is_input ? d.inputs : d.outputs;
    // Channels count from 0 per direction: with two outputs, 0 and 1 are valid and 2 is refused.
    if (info->channel < 0 || info->channel >= count) return kAseInvalidParameter;
    info->type = d.sample_type;
    info->is_active = 0;
    return kAseOk;
}

std::int32_t VirtualDrivers::create_buffers(BufferInfo* infos, std::int32_t count, std::int32_t buffer_size,
                                            const Callbacks* callbacks) {
    std::lock_guard lock(mutex_);
    if (auto r = enter("create_buffers")) return *r;
    const auto& d = drivers_[*current_];
    // One set of buffers at a time: dispose_buffers() has to come before another creation.
    if (!buffers_.empty()) return kAseInvalidMode;
    if (buffer_size < d.min_buffer || buffer_size > d.max_buffer) return kAseInvalidMode;
    // All entries are checked before anything is allocated, so a bad channel in the last one
    // leaves infos and the driver state unchanged.
    for (std::int32_t i = 0; i < count; ++i) {
        const std::int32_t limit = infos[i].is_input ? d.inputs : d.outputs;
        if (infos[i].channel_num < 0 || infos[i].channel_num >= limit) return kAseInvalidParameter;
    }
    std::size_t bytes = sample_type_size(d.sample_type);
    // A sample type without a known size still gets one byte per sample, so the halves are not
    // empty.
    if (bytes == 0) bytes = 1;
    buffers_.clear();
    buffers_.reserve(static_cast<std::size_t>(count));
    for (std::int32_t i = 0; i < count; ++i) {
        Buffers& b = buffers_.emplace_back();
        // Inputs are stored as negative numbers to keep them apart from outputs: input 0 becomes
        // -1 and input 1 becomes -2, while output 1 stays 1.
        b.channel = infos[i].is_input ? -1 - infos[i].channel_num : infos[i].channel_num;
        // Both halves start zeroed. With 4-byte samples and 256 frames, each takes 1024 bytes.
        for (auto& half : b.halves) half.assign(bytes * static_cast<std::size_t>(buffer_size), std::byte{0});
        // The caller gets pointers into memory owned by buffers_, which must not be used after
        // disposal.
        infos[i].buffers[0] = b.halves[0].data();
        infos[i].buffers[1] = b.halves[1].data();
    }
    buffer_size_ = buffer_size;
    // Only the pointer is kept, so the callbacks must outlive the buffers.
    callbacks_ = callbacks;
    return kAseOk;
}

std::int32_t VirtualDrivers::dispose_buffers() {
    // Waits for a switch in progress, whose callback may still be using the halves freed below.
    std::lock_guard switching(switch_mutex_);
    std::lock_guard lock(mutex_);
    if (auto r = enter("dispose_buffers")) return *r;
    if (buffers_.empty()) return kAseInvalidMode;
    buffers_.clear();
    callbacks_ = nullptr;
    running_ = false;
    return kAseOk;
}

std::int32_t VirtualDrivers::start() {
    std::lock_guard lock(mutex_);
    if (auto r = enter("start")) return *r;
    if (buffers_.empty()) return kAseInvalidMode;
    running_ = true;
    return kAseOk;
}

std::int32_t VirtualDrivers::stop() {
    std::lock_guard switching(switch_mutex_);
    std::lock_guard lock(mutex_);
    if (auto r = enter("stop")) return *r;
    // Succeeds even when not started; buffers and callbacks remain, so start() can follow
    // directly.
    running_ = false;
    return kAseOk;
}

std::int32_t VirtualDrivers::output_ready() {
    std::lock_guard lock(mutex_);
    if (auto r = enter("output_ready")) return *r;
    return kAseOk;
}

std::int32_t VirtualDrivers::get_sample_position(Split64* position, Split64* system_time) noexcept {
    std::lock_guard lock(mutex_);
    if (auto r = enter("get_sample_position")) return *r;
    *position = position_;
    *system_time = system_time_;
    return kAseOk;
}

}  // namespace qv::audio_driver
