/*
 * Keeps JSON objects in memory, one per file name, and writes them back on request, some time
 * after a change, or on closing. A page command enters through handle(), which finds or opens the
 * store in the registry and runs one operation on it. A mutation alters data_ under mutex_,
 * releases it and calls changed(), which counts the change and arms at most one timer; the timer
 * leads to auto_save() and then write(). Comparing changes_ with saved_changes_ tells close()
 * whether the file is behind. Where locks nest, save_mutex_ or the registry's mutex is taken
 * before a store's mutex_.
 */
#include "platform/host/plugins/store.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "platform/host/host.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::host::plugins {
namespace fs = std::filesystem;

Store::Store(fs::path file, runtime::TimerQueue* timers, std::optional<std::chrono::milliseconds> auto_save)
    : file_(std::move(file)), timers_(timers), auto_save_(auto_save) {}

// Hands out a copy, so the result stays valid once the lock is gone. An absent key gives nullopt,
// while a stored JSON null gives a value that holds null.
std::optional<StoreValue> Store::get(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const auto it = data_.find(key);
    if (it == data_.end()) return std::nullopt;
    return *it;
}

bool Store::unparsable() const {
    std::lock_guard lock(mutex_);
    return unparsable_;
}

bool Store::has(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return data_.contains(key);
}

void Store::set(std::string_view key, StoreValue value) {
    {
        std::lock_guard lock(mutex_);
        data_[std::string(key)] = std::move(value);
    }
    // Called after the block has released mutex_, because changed() takes that non-recursive mutex
    // itself. A write that falls between the two may already contain the change without counting
    // it, which costs at most an extra write later.
    changed();
}

bool Store::remove(std::string_view key) {
    bool removed = false;
    {
        std::lock_guard lock(mutex_);
        removed = data_.erase(std::string(key)) > 0;
    }
    // Removing an absent key is no change and arms no save. set(), clear() and update() count one
    // even when the content ends up the same.
    if (removed) changed();
    return removed;
}

// keys(), values() and entries() share one ascending key order, but each call locks on its own.
// Pairing keys() with values() can mismatch if another thread writes in between; entries() takes
// both under one lock.
std::vector<std::string> Store::keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [k, v] : data_.items()) out.push_back(k);
    return out;
}

std::vector<StoreValue> Store::values() const {
    std::lock_guard lock(mutex_);
    std::vector<StoreValue> out;
    for (const auto& [k, v] : data_.items()) out.push_back(v);
    return out;
}

std::vector<std::pair<std::string, StoreValue>> Store::entries() const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, StoreValue>> out;
    for (const auto& [k, v] : data_.items()) out.emplace_back(k, v);
    return out;
}

std::size_t Store::size() const {
    std::lock_guard lock(mutex_);
    return data_.size();
}

void Store::clear() {
    {
        std::lock_guard lock(mutex_);
        data_ = StoreValue::object();
    }
    changed();
}

void Store::update(std::string_view key, const std::function<void(std::optional<StoreValue>&)>& fn) {
    {
        std::lock_guard lock(mutex_);
        const std::string k(key);
        std::optional<StoreValue> value;
        // Moved out to spare a copy, so the entry is whole again only after the branch below has
        // stored the new value or erased the key.
        if (auto it = data_.find(k); it != data_.end()) value = std::move(*it);
        fn(value);
        if (value) {
            data_[k] = std::move(*value);
        } else {
            data_.erase(k);
        }
    }
    changed();
}

void Store::set_member(std::string_view key, std::string_view member, std::optional<StoreValue> value) {
    update(key, [&](std::optional<StoreValue>& current) {
        // If the key holds 5, setting member "x" to 1 leaves {"x":1} and removing "x" leaves {};
        // the 5 is dropped either way.
        if (!current || !current->is_object()) current = StoreValue::object();
        if (value) {
            (*current)[std::string(member)] = std::move(*value);
        } else {
            current->erase(std::string(member));
        }
    });
}

std::expected<void, std::string> Store::save() {
    {
        // The lock ends before write(), which takes save_mutex_ first and then mutex_; keeping it
        // would deadlock. With automatic saving on, a change that arrives after the cancel arms a
        // new timer, so it is saved even if this write misses it.
        std::lock_guard lock(mutex_);
        cancel_pending_save();
    }
    return write();
}

std::expected<void, std::string> Store::write() {
    // Held from the snapshot until the file is in place, so an older text cannot replace a newer
    // one. mutex_ is held just for the dump, which leaves the store usable during the disk work.
    std::lock_guard write_lock(save_mutex_);
    std::string text;
    std::uint64_t changes = 0;
    {
        std::lock_guard lock(mutex_);
        // Compact: indenting makes deep values grow with the square of their depth.
        text = data_.dump();
        changes = changes_;
    }
    auto written = runtime::write_file_atomically(file_, text);
    if (written) {
        std::lock_guard lock(mutex_);
        // Credits the snapshot's count, not the current one: with 4 changes at the dump and 5 by
        // now, one still counts as unsaved. A reload() in the meantime may have set a higher
        // count, which max keeps.
        saved_changes_ = std::max(saved_changes_, changes);
    }
    return written;
}

bool Store::cancel_pending_save() {
    if (!pending_save_) return false;
    if (timers_) timers_->cancel(*pending_save_);
    pending_save_.reset();
    // Makes a callback that has already started, and waits for mutex_, recognisably stale. Say it
    // was armed with generation 0: this raises the count to 1, the next change arms a timer with
    // 1, and the late callback's 0 no longer matches, so it leaves the new timer alone.
    ++generation_;
    return true;
}

std::expected<void, std::string> Store::reload() {
    std::error_code ec;
    StoreValue loaded = StoreValue::object();
    // A missing file is no error: loaded stays an empty object. Reading and parsing run without
    // mutex_, so other threads keep working on the old content until the swap at the end.
    if (fs::exists(file_, ec)) {
        if (!fs::is_regular_file(file_, ec)) return std::unexpected("Failed to read " + file_.string() + ": not a file");
        std::ifstream in(file_, std::ios::binary);
        if (!in) return std::unexpected("Failed to read " + file_.string());
        auto text = read_store_text(in);
        // This text must match the one read_store_text() returns. It separates a failing read from
        // content that is too large; only the latter goes on to set unparsable_, which open()
        // takes as leave to start empty.
        if (!text && text.error() == "read error") return std::unexpected("Failed to read " + file_.string());
        std::expected<StoreValue, std::string> parsed = std::unexpected(text ? std::string() : text.error());
        if (text) parsed = parse_store_text(*text);
        if (!parsed) {
            std::lock_guard lock(mutex_);
            unparsable_ = true;
            return std::unexpected("Failed to parse " + file_.string() + ": " + parsed.error());
        }
        loaded = std::move(*parsed);
    }
    std::lock_guard lock(mutex_);
    data_ = std::move(loaded);
    unparsable_ = false;
    saved_changes_ = changes_;  // the content is the file's
    return {};
}

// Takes effect when the next timer is armed. One already pending keeps its old delay and still
// writes, even if saving is switched off here.
void Store::set_auto_save(std::optional<std::chrono::milliseconds> delay) {
    std::lock_guard lock(mutex_);
    auto_save_ = delay;
}

void Store::close() {
    bool unsaved = false;
    {
        std::lock_guard lock(mutex_);
        // The cancel stands first so that || cannot skip it, and it needs timers_, which is
        // cleared after it. A timer may be pending although the counts agree, as after a reload().
        // The counts cover the rest: changes made with automatic saving off, and those whose write
        // failed.
        unsaved = cancel_pending_save() || changes_ != saved_changes_;
        timers_ = nullptr;
    }
    if (!unsaved) return;
    if (auto saved = write(); !saved) qv::log::error(qv::log::target::app, "Failed to save store: {}", saved.error());
}

void Store::changed() {
    std::lock_guard lock(mutex_);
    ++changes_;
    // A pending timer is not pushed back, so steady changes cannot postpone the save for ever.
    // With a delay of 100 ms and changes at 0, 30 and 90 ms, one save at about 100 ms covers all
    // three.
    if (!auto_save_ || !timers_ || pending_save_) return;
    // The callback cannot run before pending_save_ is set: it takes mutex_.
    pending_save_ = timers_->add_oneshot(*auto_save_, [weak = weak_from_this(), generation = generation_] {
        // The timer does not keep the store alive. weak_from_this() works only for a store owned
        // by a shared_ptr; for any other, this callback would do nothing.
        if (auto self = weak.lock()) self->auto_save(generation);
    });
}

void Store::auto_save(std::uint64_t generation) {
    {
        std::lock_guard lock(mutex_);
        // Cancelled (saved by hand, or closed) after this callback started.
        if (!pending_save_ || generation != generation_) return;
        // Cleared before the write, so that a change made while the file is being written arms a
        // timer of its own instead of relying on a snapshot that may lack it.
        pending_save_.reset();
        ++generation_;
    }
    // A failed automatic save is tried again with the next change.
    (void)runtime::run_thread_root(qv::log::target::app, "save store", [&] {
        if (auto saved = write(); !saved) qv::log::error(qv::log::target::app, "Failed to save store: {}", saved.error());
    });
}

bool valid_store_name(std::string_view name) {
    return name.size() <= kMaxStoreNameBytes && runtime::is_safe_file_name(name);
}

// A value stored by set_member sits inside the member's object and the root object. At depth
// kMaxJsonDepth - 2 it brings the file to kMaxJsonDepth, the deepest parse_store_text() accepts on
// the next load.
std::expected<void, std::string> check_store_value(const StoreValue& value) {
    // The member or key it is stored under adds one level.
    if (json_value_depth(value, kMaxJsonDepth - 2) > kMaxJsonDepth - 2)
        return std::unexpected("the value is " + too_deep_text(kMaxJsonDepth - 2));
    // Measures the compact form that write() produces. Replacing invalid UTF-8 keeps dump() from
    // throwing here, where just the length is wanted.
    const std::size_t bytes = value.dump(-1, ' ', false, StoreValue::error_handler_t::replace).size();
    if (bytes > kMaxStoreValueBytes)
        return std::unexpected("the value is larger than " + std::to_string(kMaxStoreValueBytes) + " bytes");
    return {};
}

StoreRegistry::StoreRegistry(fs::path dir, runtime::TimerQueue& timers) : dir_(std::move(dir)), timers_(&timers) {}

void StoreRegistry::close() {
    std::vector<std::shared_ptr<Store>> stores;
    {
        std::lock_guard lock(mutex_);
        timers_ = nullptr;
        for (const auto& [name, store] : stores_) stores.push_back(store);
    }
    // Runs on copied pointers after the registry's lock is released, so disk writes do not hold up
    // open() or find(). A second call writes only stores that changed since the first.
    for (const auto& store : stores) store->close();
}

std::expected<std::shared_ptr<Store>, std::string> StoreRegistry::open(
    std::string_view name, std::optional<std::chrono::milliseconds> auto_save, Unparsable unparsable) {
    // Must come before the path is built: joining dir_ with an absolute name would discard dir_.
    if (!valid_store_name(name)) return std::unexpected("invalid store name: " + std::string(name));
    // Held across the load as well, so two threads opening the same name cannot end up with two
    // instances of one file.
    std::lock_guard lock(mutex_);
    // An open store is returned without reading its file again, and the unparsable argument has no
    // effect on it.
    if (auto it = stores_.find(name); it != stores_.end()) {
        it->second->set_auto_save(auto_save);
        return it->second;
    }
    auto store = std::make_shared<Store>(dir_ / std::string(name), timers_, auto_save);
    if (auto loaded = store->reload(); !loaded) {
        // Asked to, a file that is there but not a JSON object opens empty.
        // It stays on disk as it is until the first change is saved over it.
        if (unparsable != Unparsable::StartEmpty || !store->unparsable()) return std::unexpected(loaded.error());
        qv::log::error(qv::log::target::app, "Failed to load store {}: {}; starting empty", name, loaded.error());
    }
    // Reached only by a store that loaded or was allowed to start empty. A refused one is not
    // kept, so the next open() reads the file afresh.
    stores_.emplace(std::string(name), store);
    return store;
}

std::shared_ptr<Store> StoreRegistry::find(std::string_view name) const {
    std::lock_guard lock(mutex_);
    const auto it = stores_.find(name);
    return it == stores_.end() ? nullptr : it->second;
}

namespace {

std::expected<std::string, std::string> string_arg(const StoreValue& args, const char* name, std::string_view command) {
    // The order matters: operator[] on a const value requires the key to exist, and
    // get<std::string>() throws for another type.
    if (!args.is_object() || !args.contains(name) || !args[name].is_string()) {
        return std::unexpected(invalid_args_text(name, command));
    }
    return args[name].get<std::string>();
}

// autoSave: true (default delay), false (off) or a delay in milliseconds.
// options.startEmptyIfUnparsable: open a file that is not a JSON object empty.
bool start_empty_arg(const StoreValue& args) {
    if (!args.contains("options") || !args["options"].is_object()) return false;
    const auto& options = args["options"];
    // A value that is not a boolean counts as false here, whereas a malformed autoSave is an
    // error.
    return options.contains("startEmptyIfUnparsable") && options["startEmptyIfUnparsable"].is_boolean() &&
           options["startEmptyIfUnparsable"].get<bool>();
}

// The outer expected carries a bad argument; an inner nullopt is a valid answer meaning off. An
// autoSave inside options wins over one at the top level, even when it is null.
std::expected<std::optional<std::chrono::milliseconds>, std::string> auto_save_arg(const StoreValue& args) {
    const StoreValue* value = nullptr;
    if (args.contains("options") && args["options"].is_object() && args["options"].contains("autoSave")) {
        value = &args["options"]["autoSave"];
    } else if (args.contains("autoSave")) {
        value = &args["autoSave"];
    }
    // Missing, null and true give 100 ms, false gives off, and 250 gives 250 ms. -5, 1.5 and "x"
    // are refused, and 100000000 is cut to 86400000. The cut happens on the unsigned number,
    // before it enters the signed millisecond type.
    if (!value || value->is_null() || (value->is_boolean() && value->get<bool>())) return kDefaultAutoSaveDelay;
    if (value->is_boolean()) return std::nullopt;
    if (value->is_number_unsigned())
        return std::chrono::milliseconds(std::min<std::uint64_t>(value->get<std::uint64_t>(),
                                                                 static_cast<std::uint64_t>(kMaxAutoSaveDelay.count())));
    return std::unexpected(invalid_args_text("autoSave", "load"));
}

}  // namespace

std::expected<StoreValue, std::string> StoreRegistry::handle(std::string_view command, const StoreValue& args) {
    auto path = string_arg(args, "path", command);
    if (!path) return std::unexpected(path.error());

    if (command == "load") {
        auto delay = auto_save_arg(args);
        if (!delay) return std::unexpected(delay.error());
        auto store = open(*path, *delay, start_empty_arg(args) ? Unparsable::StartEmpty : Unparsable::Refuse);
        if (!store) return std::unexpected(store.error());
        return StoreValue(nullptr);
    }
    // Answers whether the store is open already, and so must come before the code below, which
    // would open it.
    if (command == "get_store") return StoreValue(find(*path) != nullptr);

    // Looks before opening because open() also sets the automatic-save delay. For a store loaded
    // with autoSave false, going straight to open() would switch it back to the default delay.
    std::shared_ptr<Store> store = find(*path);
    if (!store) {
        auto opened = open(*path);
        if (!opened) return std::unexpected(opened.error());
        store = *opened;
    }

    if (command == "get") {
        auto key = string_arg(args, "key", command);
        if (!key) return std::unexpected(key.error());
        return store->get(*key).value_or(StoreValue(nullptr));
    }
    if (command == "has") {
        auto key = string_arg(args, "key", command);
        if (!key) return std::unexpected(key.error());
        return StoreValue(store->has(*key));
    }
    if (command == "set") {
        auto key = string_arg(args, "key", command);
        if (!key) return std::unexpected(key.error());
        // A missing value is stored as null. value() needs an object, which string_arg() has
        // established by now.
        StoreValue value = args.value("value", StoreValue(nullptr));
        if (auto ok = check_store_value(value); !ok) return std::unexpected(invalid_args_text("value", command, ok.error()));
        store->set(*key, std::move(value));
        return StoreValue(nullptr);
    }
    if (command == "delete") {
        auto key = string_arg(args, "key", command);
        if (!key) return std::unexpected(key.error());
        return StoreValue(store->remove(*key));
    }
    if (command == "set_member" || command == "delete_member") {
        auto key = string_arg(args, "key", command);
        if (!key) return std::unexpected(key.error());
        auto member = string_arg(args, "member", command);
        if (!member) return std::unexpected(member.error());
        if (command == "set_member") {
            StoreValue value = args.value("value", StoreValue(nullptr));
            if (auto ok = check_store_value(value); !ok)
                return std::unexpected(invalid_args_text("value", command, ok.error()));
            store->set_member(*key, *member, std::move(value));
        } else {
            store->set_member(*key, *member, std::nullopt);
        }
        return StoreValue(nullptr);
    }
    if (command == "keys") return StoreValue(store->keys());
    if (command == "values") return StoreValue(store->values());
    if (command == "entries") {
        StoreValue out = StoreValue::array();
        // {"a":1,"b":2} becomes [["a",1],["b",2]].
        for (auto& [k, v] : store->entries()) out.push_back(StoreValue::array({k, v}));
        return out;
    }
    if (command == "length") return StoreValue(store->size());
    if (command == "clear" || command == "reset") {
        store->clear();
        return StoreValue(nullptr);
    }
    if (command == "save" || command == "reload") {
        auto done = command == "save" ? store->save() : store->reload();
        if (!done) return std::unexpected(done.error());
        return StoreValue(nullptr);
    }
    return std::unexpected("command " + std::string(command) + " not found");
}

}  // namespace qv::host::plugins
