#pragma once
// JSON key-value store files. One in-memory instance per file name for the
// whole process, shared by the page (through the "store" plug-in commands)
// and the back end. Files are written to a temporary file and renamed into
// place; with automatic saving on, a change is saved shortly after it is made.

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

#include "platform/host/plugins/scheduler.hpp"

namespace qv::host::plugins {

// Store content: plain JSON, members in ascending order of their names.
using StoreValue = nlohmann::json;

inline constexpr std::chrono::milliseconds kDefaultAutoSaveDelay{100};

class Store : public std::enable_shared_from_this<Store> {
public:
    Store(std::filesystem::path file, Scheduler* scheduler, std::optional<std::chrono::milliseconds> auto_save);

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

    // Writes the store to its file (temporary file, then rename).
    std::expected<void, std::string> save();
    // Replaces the in-memory content with the file's (empty when no file).
    std::expected<void, std::string> reload();

    void set_auto_save(std::optional<std::chrono::milliseconds> delay);

private:
    void changed();  // called after every change, without the lock

    const std::filesystem::path file_;
    Scheduler* const scheduler_;
    mutable std::mutex mutex_;  // guards data_, auto_save_, save_pending_
    StoreValue data_ = StoreValue::object();
    std::optional<std::chrono::milliseconds> auto_save_;
    bool save_pending_ = false;
    std::mutex save_mutex_;  // serialises writes of the file
};

// A file name is one safe path component: letters, digits, '-', '_', '.',
// not "." or "..".
bool valid_store_name(std::string_view name);

class StoreRegistry {
public:
    // `dir`: where store files live (the roaming application data directory).
    StoreRegistry(std::filesystem::path dir, Scheduler& scheduler);

    // The one instance for `name`, read from its file on first use. A later
    // open with another auto-save setting changes the shared instance's.
    std::expected<std::shared_ptr<Store>, std::string> open(
        std::string_view name, std::optional<std::chrono::milliseconds> auto_save = kDefaultAutoSaveDelay);
    // The instance when it is open already.
    std::shared_ptr<Store> find(std::string_view name) const;

    // The page's "store" commands (args carry `path`, the store's file name).
    std::expected<StoreValue, std::string> handle(std::string_view command, const StoreValue& args);

    const std::filesystem::path& dir() const { return dir_; }

private:
    const std::filesystem::path dir_;
    Scheduler& scheduler_;
    mutable std::mutex mutex_;  // guards stores_
    std::map<std::string, std::shared_ptr<Store>, std::less<>> stores_;
};

}  // namespace qv::host::plugins
