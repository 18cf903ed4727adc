#pragma once
// JSON key-value store files. One in-memory instance per file name for the
// whole process, shared by the page (through the "store" plug-in commands)
// and the back end. Files are written to a temporary file and renamed into
// place; with automatic saving on, a change is saved shortly after it is made
// (the delay runs on a runtime::TimerQueue, so tests drive it with a
// ManualClock).

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/host/plugins/store_file.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::host::plugins {

inline constexpr std::chrono::milliseconds kDefaultAutoSaveDelay{100};
// A longer automatic-save delay asked for is cut to this.
inline constexpr std::chrono::milliseconds kMaxAutoSaveDelay{24 * 60 * 60 * 1000};
// Store names are file names; the temporary file of a save adds 12 bytes.
inline constexpr std::size_t kMaxStoreNameBytes = 200;
// A value the page stores: nested at most this deep (kMaxJsonDepth - 2) and
// at most this long as compact JSON text.
inline constexpr std::size_t kMaxStoreValueBytes = 16 * 1024 * 1024;


class Store : public std::enable_shared_from_this<Store> {
public:
    // `timers`: where automatic saves wait and run (null: none); the caller
    // keeps it alive until close().
    Store(std::filesystem::path file, runtime::TimerQueue* timers, std::optional<std::chrono::milliseconds> auto_save);

    const std::filesystem::path& file() const { return file_; }

    // All operations are thread-safe.
    std::optional<StoreValue> get(std::string_view key) const;
    bool has(std::string_view key) const;
    void set(std::string_view key, StoreValue value);
    bool remove(std::string_view key);
    std::vector<std::string> keys() const;
    std::vector<StoreValue> values() const;
    std::vector<std::pair<std::string, StoreValue>> entries() const;
    std::size_t size() const;
    void clear();

    // Atomic read-modify-write of one entry under the store's lock: `fn` sees
    // the current value (nullopt when absent) and leaves the new one (nullopt
    // removes the entry). `fn` must not call back into the store.
    void update(std::string_view key, const std::function<void(std::optional<StoreValue>&)>& fn);

    // Sets (or removes, with nullopt) one member of the object under `key`
    // atomically; a missing or non-object value becomes an object first.
    void set_member(std::string_view key, std::string_view member, std::optional<StoreValue> value);

    // Writes the store to its file (temporary file, then rename) on the
    // calling thread. A pending automatic save is cancelled: this one writes
    // everything it would have.
    std::expected<void, std::string> save();
    // Replaces the in-memory content with the file's (empty when no file).
    // A file that is not a JSON object leaves the content as it was and
    // marks the store unparsable until a later reload succeeds.
    std::expected<void, std::string> reload();
    bool unparsable() const;

    void set_auto_save(std::optional<std::chrono::milliseconds> delay);

    // Detaches the store from its timer queue: a pending automatic save, or
    // any change not yet in the file (also with automatic saving off), is
    // written now, on the calling thread, and later changes are saved only
    // by save(). An automatic save already running on the queue's thread may
    // still be finishing; the queue's destructor waits for it.
    void close();

private:
    void changed();  // called after every change, without the lock
    void auto_save(std::uint64_t generation);  // the timer's callback
    std::expected<void, std::string> write();
    // Caller must lock mutex_. Cancels the pending automatic save, if any;
    // true when there was one.
    bool cancel_pending_save();

    const std::filesystem::path file_;
    mutable std::mutex mutex_;  // guards data_, timers_, auto_save_, pending_save_, generation_, unparsable_
    runtime::TimerQueue* timers_;
    StoreValue data_ = StoreValue::object();
    bool unparsable_ = false;
    std::optional<std::chrono::milliseconds> auto_save_;
    std::optional<runtime::TimerId> pending_save_;
    std::uint64_t generation_ = 0;  // tells a cancelled save's late callback from the current one
    std::uint64_t changes_ = 0;        // changes made so far
    std::uint64_t saved_changes_ = 0;  // of which the file holds this many
    std::mutex save_mutex_;  // serialises writes of the file
};

// A file name is one safe path component: letters, digits, '-', '_', '.',
// not "." or "..", at most kMaxStoreNameBytes long.
bool valid_store_name(std::string_view name);

// Whether the page may store `value` (depth and size limits).
std::expected<void, std::string> check_store_value(const StoreValue& value);

class StoreRegistry {
public:
    // `dir`: where store files live (the roaming application data directory).
    // `timers` runs the automatic saves; it must outlive close().
    StoreRegistry(std::filesystem::path dir, runtime::TimerQueue& timers);

    // What the first opening does with a file that is not a JSON object:
    // refuse (the default; the file is left for the user), or open empty with
    // one error logged, leaving the file untouched until a change is saved.
    enum class Unparsable { Refuse, StartEmpty };

    // The one instance for `name`, read from its file on first use. A later
    // open with another auto-save setting changes the shared instance's.
    std::expected<std::shared_ptr<Store>, std::string> open(
        std::string_view name, std::optional<std::chrono::milliseconds> auto_save = kDefaultAutoSaveDelay,
        Unparsable unparsable = Unparsable::Refuse);
    // The instance when it is open already.
    std::shared_ptr<Store> find(std::string_view name) const;

    // The page's "store" commands (args carry `path`, the store's file name).
    std::expected<StoreValue, std::string> handle(std::string_view command, const StoreValue& args);

    const std::filesystem::path& dir() const { return dir_; }

    // The owner's last word before its timer queue goes, and what happens
    // when the app exits: writes every store with unsaved changes and closes
    // every store (Store::close). Opening
    // a store afterwards gives one without automatic saving.
    void close();

private:
    const std::filesystem::path dir_;
    runtime::TimerQueue* timers_;  // guarded by mutex_; null once closed
    mutable std::mutex mutex_;  // guards stores_
    std::map<std::string, std::shared_ptr<Store>, std::less<>> stores_;
};

}  // namespace qv::host::plugins
