/*
 * Loads one ASIO driver at a time, prepares its double buffers and passes its buffer switches on
 * to registered callbacks. AsioBinding::load_driver makes a shared LoadedAsioDriver; the
 * AsioDriver handles share it, and when the last owner lets go, its destructor stops and unloads
 * the driver. The driver's callbacks carry no context pointer, so they reach the registered
 * callbacks and the driver system through process-wide state. Control threads edit the callback
 * list under a mutex, while the driver's thread reads a published snapshot. A caller loads a
 * driver, prepares buffers, then starts; preparing again stops a running driver, so start must
 * follow again.
 */
#include "audio/output/asio_binding.hpp"

#include <array>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

#include "platform/log/log.hpp"

namespace vask::asio {

namespace {

// --- process-wide state the driver's callbacks reach

struct CallbackEntry {
    std::uint64_t id = 0;
    SwitchCallback callback;
};

// What a switch reads: the callbacks in order. Made and freed on control
// threads; never changed once published.
struct Snapshot {
    // Borrowed pointers: CallbackList::entries owns the objects. Because they sit behind
    // unique_ptr, growing or erasing from that vector does not move the ones a snapshot points to.
    std::vector<CallbackEntry*> entries;
};

// The list the control threads edit under `mutex`, and the snapshot of it
// the driver's thread reads without a lock. A control thread that replaces
// the snapshot waits until no switch is inside (`readers`) before it frees
// the old one, so a callback removed is never called once the removal
// returned, and the driver's thread neither waits nor frees.
struct CallbackList {
    std::mutex mutex;
    std::vector<std::unique_ptr<CallbackEntry>> entries;  // guarded by mutex
    std::unique_ptr<Snapshot> current;                    // guarded by mutex; the published one
    std::atomic<Snapshot*> published{nullptr};
    // Number of switches between their first and last touch of a snapshot. It works with
    // `published` through the default sequentially consistent order; a weaker order on either
    // could let a control thread read 0 while a switch still picks up the old snapshot.
    std::atomic<int> readers{0};
    std::atomic<std::uint64_t> sequence{0};

    // Under mutex: publishes the entries as they are now. Answers the
    // snapshot replaced, for the caller to free once outside the lock.
    std::unique_ptr<Snapshot> republish() {
        // Everything that allocates comes before the store, so if memory runs out the published
        // snapshot and `current` are still the old pair.
        auto next = std::make_unique<Snapshot>();
        next->entries.reserve(entries.size());
        for (auto& e : entries) next->entries.push_back(e.get());
        // The store must come before the wait below. A switch that counts itself in after the wait
        // has seen 0 finds the new snapshot, so nobody can still hold the old one. Since the wait
        // runs until `readers` is 0, a callback must not itself add or remove callbacks: it would
        // wait for its own switch to end.
        published.store(next.get());
        std::unique_ptr<Snapshot> old = std::exchange(current, std::move(next));
        // A switch that read the old snapshot has counted itself in first.
        while (readers.load() != 0) std::this_thread::yield();
        return old;
    }
};

// Allocated and left undestroyed on purpose of lifetime: a plain static object would be destroyed
// at process exit, when a driver thread may still deliver a switch.
CallbackList& callback_list() {
    static CallbackList* list = new CallbackList();  // lives as long as the process
    return *list;
}

// Set by prepare_buffers from the driver's answer to a trial output_ready call; read at the end of
// each switch.
std::atomic<bool> g_call_output_ready{false};
// The kit of the driver loaded last; the driver's callbacks ask it for the
// sample position.
std::atomic<ad::DriverSystem*> g_system{nullptr};

// Driver's thread. Takes no lock: a control thread adding or removing a
// stream never holds up the switch.
ad::DriverTime* on_buffer_switch_time_info(ad::DriverTime* time, std::int32_t index, std::int32_t) noexcept {
    CallbackList& list = callback_list();
    // Counting in must come before `published` is loaded, and counting out after the last callback
    // returned; republish relies on both to know when the old snapshot can be freed.
    list.readers.fetch_add(1);
    // fetch_add gives the value before the addition, so the first switch of the process carries
    // sequence 1. The number goes on rising across streams and drivers, and also when no callback
    // is registered.
    const BufferSwitchInfo info{index, time->time_info.system_time, list.sequence.fetch_add(1) + 1};
    if (const Snapshot* snapshot = list.published.load()) {
        for (CallbackEntry* entry : snapshot->entries) entry->callback(info);
    }
    list.readers.fetch_sub(1);
    // Comes after the callbacks, since it tells the driver that the output half is filled. It also
    // comes after counting out, so a slow driver call here does not hold up a control thread
    // waiting in republish.
    if (g_call_output_ready.load()) {
        if (ad::DriverSystem* system = g_system.load()) (void)system->output_ready();
    }
    return time;
}

// Driver's thread.
void on_buffer_switch(std::int32_t index, std::int32_t direct_process) noexcept {
    // Entry for drivers that switch without time info: it builds the record itself and joins the
    // common path. The record starts zeroed, and the valid flags are set only when the position
    // query succeeds.
    ad::DriverTime time{};
    if (ad::DriverSystem* system = g_system.load()) {
        if (ad::succeeded(system->get_sample_position(&time.time_info.sample_position, &time.time_info.system_time)))
            time.time_info.flags = ad::kSystemTimeValid | ad::kSamplePositionValid;
    }
    (void)on_buffer_switch_time_info(&time, index, direct_process);
}

// The driver receives the address of this table in create_buffers and calls through it later, so
// it needs static lifetime rather than a place on prepare_buffers' stack.
const ad::Callbacks kCallbacks{&on_buffer_switch, &on_sample_rate_changed, &on_message, &on_buffer_switch_time_info};

// The codes have gaps: 5 to 7, 12 to 15, 21 to 23, 28 to 31 and 34 to 39 are refused, as are
// negative codes and those above 41.
bool known_sample_type(std::int32_t code) noexcept {
    switch (code) {
    case 0: case 1: case 2: case 3: case 4:
    case 8: case 9: case 10: case 11:
    case 16: case 17: case 18: case 19: case 20:
    case 24: case 25: case 26: case 27:
    case 32: case 33: case 40: case 41: return true;
    default: return false;
    }
}

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD (each
// maximal invalid subpart once).
std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    while (i < bytes.size()) {
        const unsigned char b = byte(i);
        std::size_t need = 0;
        // Bounds for the second byte, narrowed by some lead bytes: 0xE0 and 0xF0 raise `lo` to
        // shut out overlong forms, 0xED lowers `hi` to shut out surrogates, 0xF4 lowers it to stop
        // at U+10FFFF. Later bytes use the full 0x80 to 0xBF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        if (b >= 0xC2 && b <= 0xDF) need = 1;
        else if (b == 0xE0) { need = 2; lo = 0xA0; }
        else if (b >= 0xE1 && b <= 0xEC) need = 2;
        else if (b == 0xED) { need = 2; hi = 0x9F; }
        else if (b >= 0xEE && b <= 0xEF) need = 2;
        else if (b == 0xF0) { need = 3; lo = 0x90; }
        else if (b >= 0xF1 && b <= 0xF3) need = 3;
        else if (b == 0xF4) { need = 3; hi = 0x8F; }
        std::size_t j = i + 1;
        // A lead byte that matched no range leaves `need` at 0 and counts as invalid by itself:
        // stray continuation bytes, 0xC0, 0xC1 and 0xF5 upward.
        bool ok = need > 0;
        for (std::size_t k = 0; ok && k < need; ++k, ++j) {
            if (j >= bytes.size()) { ok = false; break; }
            const unsigned char c = byte(j);
            const unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
            if (c < l || c > h) { ok = false; break; }
        }
        if (ok) {
            out.append(bytes.substr(i, j - i));
        } else {
            // `j` stands on the byte that broke the sequence, which is then read again as a
            // possible lead. For E2 82 41 the loop fails at 41 with j = i + 2, so the output is
            // one U+FFFD followed by "A". For ED A0 80 the A0 is already out of bounds, and each
            // of the three bytes gives its own U+FFFD.
            out.append("\xEF\xBF\xBD");
            if (j == i) j = i + 1;
        }
        i = j;
    }
    return out;
}

// Turns a driver code into an expected, so callers can return early on error; both success codes
// give the empty value.
std::expected<void, AsioError> result(std::int32_t code) {
    if (auto e = asio_error_of(code)) return std::unexpected(*e);
    return {};
}

}  // namespace

std::string_view asio_error_display(AsioError error) noexcept {
    switch (error) {
    case AsioError::NotPresent: return "hardware input or output is not present or available";
    case AsioError::HwMalfunction: return "hardware is malfunctioning (can be returned by any ASIO function)";
    case AsioError::InvalidParameter: return "input parameter invalid";
    case AsioError::InvalidMode: return "hardware is in a bad mode or used in a bad mode";
    case AsioError::SpNotAdvancing: return "hardware is not running when sample position is inquired";
    case AsioError::NoClock: return "sample clock or rate cannot be determined or is not present";
    case AsioError::NoMemory: return "not enough memory for completing the request";
    case AsioError::BufferSizeOutOfRange: return "buffersize out of range for device";
    case AsioError::UnknownCode: return "Error not in SDK";
    }
    // Reached when `error` holds a value outside the enumerators, which the switch does not catch.
    return "Error not in SDK";
}

std::optional<AsioError> asio_error_of(std::int32_t code) noexcept {
    // Two different codes mean success, so comparing with kAseOk alone would report a good call as
    // failed. Codes not listed become UnknownCode, and their number is lost.
    switch (code) {
    case ad::kAseOk:
    case ad::kAseSuccess: return std::nullopt;
    case ad::kAseNotPresent: return AsioError::NotPresent;
    case ad::kAseHwMalfunction: return AsioError::HwMalfunction;
    case ad::kAseInvalidParameter: return AsioError::InvalidParameter;
    case ad::kAseInvalidMode: return AsioError::InvalidMode;
    case ad::kAseSpNotAdvancing: return AsioError::SpNotAdvancing;
    case ad::kAseNoClock: return AsioError::NoClock;
    case ad::kAseNoMemory: return AsioError::NoMemory;
    default: return AsioError::UnknownCode;
    }
}

// Answers from constants without touching shared state or taking a lock, so it does not matter
// which thread the driver calls from, or whether it calls from inside another driver call made
// under a lock.
std::int32_t on_message(std::int32_t selector, std::int32_t value, void*, double*) noexcept {
    switch (selector) {
    case ad::selector::SelectorSupported:
        // For this selector `value` is itself a selector number: the driver asks whether the host
        // knows it. The list is kept apart from the outer switch, so a selector added there must
        // be added here too.
        switch (value) {
        case 2: case 3: case 5: case 6: case 7: case 8: case 10: return 1;
        default: return 0;
        }
    case ad::selector::EngineVersion: return 2;
    case ad::selector::ResetRequest: return 1;
    case ad::selector::BufferSizeChange: return 0;
    case ad::selector::ResyncRequest: return 1;
    case ad::selector::LatenciesChanged: return 1;
    case ad::selector::SupportsTimeInfo: return 1;
    case ad::selector::SupportsTimeCode: return 1;
    default: return 0;
    }
}

void on_sample_rate_changed(double rate) noexcept {
    // Formatting or logging may throw, and an exception leaving a noexcept function would end the
    // process.
    try {
        qv::log::warn("quorvalune_desktop_lib::audio::asio", "unhandled sample rate change to {}", rate);
    } catch (...) {
    }
}

std::size_t registered_callback_count() {
    CallbackList& list = callback_list();
    std::lock_guard lock(list.mutex);
    return list.entries.size();
}

// Appends a callback that does nothing under the given id, so the next add_callback continues from
// it: after 7 it gives 8, and after the 64-bit maximum it reports the overflow.
void set_last_callback_id_for_test(std::uint64_t id) {
    CallbackList& list = callback_list();
    std::unique_ptr<Snapshot> old;
    std::lock_guard lock(list.mutex);
    list.entries.push_back(std::make_unique<CallbackEntry>(CallbackEntry{id, [](const BufferSwitchInfo&) noexcept {}}));
    old = list.republish();
}

// While the returned lock lives, adding and removing callbacks block, but switches go on, as they
// do not take this mutex.
std::unique_lock<std::mutex> hold_callback_list_for_test() { return std::unique_lock(callback_list().mutex); }

// --- the loaded driver

class LoadedAsioDriver {
public:
    LoadedAsioDriver(std::string name, std::shared_ptr<ad::DriverSystem> system)
        : name_(std::move(name)), system_(std::move(system)), streams_(std::make_shared<StreamState>()) {}

    ~LoadedAsioDriver() { destroy(); }

    const std::string& name() const { return name_; }
    ad::DriverSystem& system() const { return *system_; }
    const std::shared_ptr<StreamState>& streams() const { return streams_; }

    DriverState state() const {
        std::lock_guard lock(state_mutex_);
        return state_;
    }

    // Creates the buffers for `records`, whose buffer pointers the driver fills in place, and
    // answers the size in frames. The size comes first: with preferred 512 and max 2048, no
    // request gives 512 and a request for 4096 is refused while a running stream plays on.
    // Existing buffers are then torn down, as the driver holds one set at a time.
    std::expected<std::int32_t, AsioError> prepare_buffers(ad::BufferInfo* records, std::int32_t count,
                                                           std::optional<std::int32_t> requested) {
        std::lock_guard lock(state_mutex_);
        std::int32_t min = 0, max = 0, preferred = 0, granularity = 0;
        if (auto r = result(system_->get_buffer_size(&min, &max, &preferred, &granularity)); !r)
            return std::unexpected(r.error());
        // A preferred size below one frame makes no buffer; refused before
        // the driver's state is touched.
        if (preferred < 1) return std::unexpected(AsioError::InvalidMode);
        std::int32_t size = preferred;
        if (requested) {
            if (*requested > max) return std::unexpected(AsioError::BufferSizeOutOfRange);
            size = *requested;
        }
        g_call_output_ready.store(ad::succeeded(system_->output_ready()));
        // Stop, dispose, create is the order the driver demands. `state_` moves after each step
        // that worked, so if a later one fails it still tells what the driver holds and the next
        // call resumes from there.
        if (state_ == DriverState::Running) {
            if (auto r = result(system_->stop()); !r) return std::unexpected(r.error());
            state_ = DriverState::BuffersCreated;
        }
        if (state_ == DriverState::BuffersCreated) {
            if (auto r = result(system_->dispose_buffers()); !r) return std::unexpected(r.error());
            state_ = DriverState::Loaded;
        }
        if (auto r = result(system_->create_buffers(records, count, size, &kCallbacks)); !r)
            return std::unexpected(r.error());
        // Even if the driver was running before, it is now stopped with fresh buffers; sound
        // resumes once start() is called.
        state_ = DriverState::BuffersCreated;
        return size;
    }

    std::expected<void, AsioError> start() {
        std::lock_guard lock(state_mutex_);
        // Several streams may share the driver, so a second start is a success without another
        // driver call.
        if (state_ == DriverState::Running) return {};
        if (auto r = result(system_->start()); !r) return r;
        state_ = DriverState::Running;
        return {};
    }

private:
    // Undoes loading in reverse: stop, dispose, exit, remove. Each step needs the one before, so a
    // refusal ends the sequence with `state_` at the last step that worked.
    void destroy() noexcept {
        std::lock_guard lock(state_mutex_);
        if (state_ == DriverState::Running) {
            if (!ad::succeeded(system_->stop())) return;
            state_ = DriverState::BuffersCreated;
        }
        if (state_ == DriverState::BuffersCreated) {
            if (!ad::succeeded(system_->dispose_buffers())) return;
            state_ = DriverState::Loaded;
        }
        if (!ad::succeeded(system_->exit())) return;
        system_->remove_current_driver();
        CallbackList& list = callback_list();
        // Filled under the list lock but destroyed after it is released, so callbacks with costly
        // or locking destructors do not run inside it. With the list emptied, ids start from 0
        // again.
        std::vector<std::unique_ptr<CallbackEntry>> gone;
        std::unique_ptr<Snapshot> old;
        {
            std::lock_guard list_lock(list.mutex);
            gone.swap(list.entries);
            old = list.republish();
        }
    }

    std::string name_;
    std::shared_ptr<ad::DriverSystem> system_;
    std::shared_ptr<StreamState> streams_;
    mutable std::mutex state_mutex_;
    DriverState state_ = DriverState::Loaded;
};

// --- AsioDriver

const std::string& AsioDriver::name() const { return driver_->name(); }
DriverState AsioDriver::state() const { return driver_->state(); }
const std::shared_ptr<StreamState>& AsioDriver::stream_state() const { return driver_->streams(); }

std::expected<AsioChannels, AsioError> AsioDriver::channels() const {
    AsioChannels c;
    if (auto r = result(driver_->system().get_channels(&c.inputs, &c.outputs)); !r) return std::unexpected(r.error());
    return c;
}

std::expected<std::pair<std::int32_t, std::int32_t>, AsioError> AsioDriver::buffer_size_range() const {
    std::int32_t min = 0, max = 0, preferred = 0, granularity = 0;
    if (auto r = result(driver_->system().get_buffer_size(&min, &max, &preferred, &granularity)); !r)
        return std::unexpected(r.error());
    return std::pair{min, max};
}

std::expected<double, AsioError> AsioDriver::sample_rate() const {
    double rate = 0;
    if (auto r = result(driver_->system().get_sample_rate(&rate)); !r) return std::unexpected(r.error());
    return rate;
}

std::expected<bool, AsioError> AsioDriver::can_sample_rate(double rate) const {
    const std::int32_t code = driver_->system().can_sample_rate(rate);
    // The driver's way of saying it does not support the rate, which is an answer here and not an
    // error.
    if (code == ad::kAseNoClock) return false;
    if (auto r = result(code); !r) return std::unexpected(r.error());
    return true;
}

std::expected<void, AsioError> AsioDriver::set_sample_rate(double rate) const {
    return result(driver_->system().set_sample_rate(rate));
}

std::expected<std::int32_t, AsioError> AsioDriver::output_sample_type() const {
    ad::ChannelInfo info{};
    if (auto r = result(driver_->system().get_channel_info(&info)); !r) return std::unexpected(r.error());
    // A code outside the known ones is refused rather than passed on.
    if (!known_sample_type(info.type)) return std::unexpected(AsioError::UnknownCode);
    return info.type;
}

// The driver creates input and output buffers in a single call, so an existing input set has to be
// passed in again: its old pointers end with the old buffers. Both returned sets carry the same
// size.
std::expected<AsioBufferSets, AsioError> AsioDriver::prepare_output_stream(std::optional<AsioBufferSet> input,
                                                                          std::int32_t channels,
                                                                          std::optional<std::int32_t> buffer_size) const {
    std::vector<ad::BufferInfo> records;
    std::size_t inputs = 0;
    if (input) {
        // Inputs go first so the array can be split by position afterwards. With 2 inputs and 2
        // output channels, records 0 and 1 become the input set and 2 and 3 the output set.
        records = std::move(input->buffer_infos);
        inputs = records.size();
    }
    for (std::int32_t c = 0; c < channels; ++c) records.push_back(ad::BufferInfo{0, c, {nullptr, nullptr}});
    // Reached with no input records and `channels` of 0 or less; refused before a running stream
    // would be torn down for nothing.
    if (records.empty()) return std::unexpected(AsioError::InvalidParameter);
    auto size = driver_->prepare_buffers(records.data(), static_cast<std::int32_t>(records.size()), buffer_size);
    if (!size) return std::unexpected(size.error());
    AsioBufferSets sets;
    if (inputs > 0)
        sets.input = AsioBufferSet{{records.begin(), records.begin() + static_cast<std::ptrdiff_t>(inputs)}, *size};
    if (records.size() > inputs)
        sets.output = AsioBufferSet{{records.begin() + static_cast<std::ptrdiff_t>(inputs), records.end()}, *size};
    return sets;
}

std::expected<void, AsioError> AsioDriver::start() const { return driver_->start(); }

std::expected<std::uint64_t, std::string> AsioDriver::add_callback(SwitchCallback callback) const {
    CallbackList& list = callback_list();
    auto entry = std::make_unique<CallbackEntry>();
    entry->callback = std::move(callback);
    // Declared before the lock so that it is destroyed after the mutex is released; swapping the
    // two lines would free the old snapshot under the lock.
    std::unique_ptr<Snapshot> old;
    std::lock_guard lock(list.mutex);
    std::uint64_t id = 0;
    if (!list.entries.empty()) {
        // Checked before adding 1, which would wrap to 0 and could repeat the id of a live
        // callback.
        if (list.entries.back()->id == std::numeric_limits<std::uint64_t>::max())
            return std::unexpected(std::string("stream ID overflowed"));
        // Counts from the last entry still in the list. With ids 0, 1, 2, removing 1 makes the
        // next id 3, while removing 2 makes the next id 2 again.
        id = list.entries.back()->id + 1;
    }
    entry->id = id;
    list.entries.push_back(std::move(entry));
    old = list.republish();
    return id;
}

void AsioDriver::remove_callback(std::uint64_t id) const {
    CallbackList& list = callback_list();
    std::vector<std::unique_ptr<CallbackEntry>> gone;
    std::unique_ptr<Snapshot> old;
    {
        std::lock_guard lock(list.mutex);
        // Goes through the whole list, so entries sharing the id go together. An unknown id leaves
        // `gone` empty, and the call returns without publishing or waiting for a switch.
        for (auto it = list.entries.begin(); it != list.entries.end();) {
            if ((*it)->id == id) {
                gone.push_back(std::move(*it));
                it = list.entries.erase(it);
            } else {
                ++it;
            }
        }
        if (!gone.empty()) old = list.republish();
    }
    // The callbacks are released outside the lock: a switch never waits on
    // the destruction of a stream's buffers.
}

// --- AsioBinding

AsioBinding::AsioBinding(std::shared_ptr<ad::DriverSystem> system) : system_(std::move(system)) {}

std::vector<std::string> AsioBinding::driver_names() const {
    constexpr std::int32_t kMax = 100;
    // Sized once up front: `pointers` refers into these slots, and a reallocation would leave the
    // driver writing to freed memory.
    std::vector<std::array<char, ad::kDriverNameSlot>> slots(kMax);
    std::array<char*, kMax> pointers{};
    for (std::int32_t i = 0; i < kMax; ++i) {
        slots[static_cast<std::size_t>(i)].fill(0);
        pointers[static_cast<std::size_t>(i)] = slots[static_cast<std::size_t>(i)].data();
    }
    const std::int32_t count = system_->driver_names(pointers.data(), kMax);
    std::vector<std::string> names;
    // Bounded by kMax as well as `count`, in case the driver reports more names than there are
    // slots. strnlen does the same for a name that fills its slot without a terminator.
    for (std::int32_t i = 0; i < count && i < kMax; ++i) {
        const char* s = slots[static_cast<std::size_t>(i)].data();
        names.push_back(utf8_lossy(std::string_view(s, ::strnlen(s, ad::kDriverNameSlot))));
    }
    return names;
}

std::optional<AsioDriver> AsioBinding::loaded_driver() const {
    std::lock_guard lock(mutex_);
    // `loaded_` does not own the driver, so the binding by itself does not keep it loaded. Once
    // the last handle is gone, lock() gives null and another driver can be loaded.
    if (auto d = loaded_.lock()) return AsioDriver(std::move(d));
    return std::nullopt;
}

std::expected<AsioDriver, DriverLoadError> AsioBinding::load_driver(const std::string& name) {
    if (auto loaded = loaded_driver()) {
        if (loaded->name() == name) return *loaded;
        return std::unexpected(DriverLoadError{DriverLoadError::Kind::OtherDriverLoaded});
    }
    // c_str() would end at the embedded NUL, and the driver system would be asked for a shorter,
    // different name.
    if (name.find('\0') != std::string::npos) return std::unexpected(DriverLoadError{DriverLoadError::Kind::LoadFailed});
    if (!system_->load_driver(name.c_str())) return std::unexpected(DriverLoadError{DriverLoadError::Kind::LoadFailed});
    ad::DriverInfo info{};
    if (auto e = asio_error_of(system_->init(&info)))
        return std::unexpected(DriverLoadError{DriverLoadError::Kind::InitFailed, *e});
    // Set after init succeeded and before a handle exists through which buffers could be created,
    // so the first switch already finds the right system.
    g_system.store(system_.get());
    auto driver = std::make_shared<LoadedAsioDriver>(name, system_);
    {
        std::lock_guard lock(mutex_);
        loaded_ = driver;
    }
    return AsioDriver(std::move(driver));
}

}  // namespace vask::asio
