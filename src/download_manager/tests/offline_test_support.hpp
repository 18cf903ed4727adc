#pragma once
// A fake app with the real store plug-in over a temporary folder, the pools
// downloads run on, and helpers to look at the store and the song files.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "platform/host/host.hpp"
#include "platform/host/plugins/plugins.hpp"
#include "src/download_manager/download_manager.hpp"
#include "src/song/tests/song_test_support.hpp"

namespace qv::download_manager::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using host::plugins::StoreValue;
using song::testing::LogCapture;
using song::testing::pattern_body;
using song::testing::sha256;

// Checks often; calls a song stalled after 300 ms without progress.
inline constexpr song::DownloadMonitorConfig kStallingMonitor{
    .check_interval = 10ms, .stall_timeout = 300ms, .min_progress = 50ms, .progress_threshold = 5ms};

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Every regular file below dir, as paths relative to it.
inline std::set<std::string> files_below(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    if (!fs::exists(dir, ec)) return out;
    // Files may come and go while a download runs: a listing taken meanwhile
    // skips what vanished instead of failing.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::error_code type_error;
        if (it->is_regular_file(type_error)) out.insert(it->path().lexically_relative(dir).string());
    }
    return out;
}

// A tmpfs mounted over `dir` for the test's life; skips the test where
// mounting is not allowed.
class Tmpfs {
public:
    Tmpfs(const fs::path& dir, std::size_t bytes) : dir_(dir) {
        fs::create_directories(dir);
        const auto options = "size=" + std::to_string(bytes);
        mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~Tmpfs() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    bool remount_read_only() {
        return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }
    bool remount_read_write() { return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT, nullptr) == 0; }

private:
    fs::path dir_;
    bool mounted_ = false;
};

// Runs a manager loop on its own thread over a channel the test sends on.
class Loop {
public:
    explicit Loop(DownloadManager manager) {
        auto [tx, rx] = runtime::bounded_channel<DownloadCommand>(100);
        tx_ = std::move(tx);
        thread_ = std::thread([m = std::move(manager), rx = std::move(rx)]() mutable {
            EXPECT_TRUE(download_manager_run(m, std::move(rx)));
        });
    }
    ~Loop() { close(); }
    std::string ask(auto make) {
        auto [reply, answer] = runtime::oneshot<std::string>();
        EXPECT_TRUE(tx_.blocking_send(make(std::move(reply))));
        return answer.blocking_recv().value_or("<no answer>");
    }
    std::string usage() {
        return ask([](auto reply) { return DownloadCommand::GetStorageUsage{std::move(reply)}; });
    }
    std::string remove(std::string playlist, std::vector<std::string> ids, bool partial) {
        std::vector<SongData> songs;
        for (auto& id : ids) songs.push_back(SongData{std::move(id), std::nullopt, std::nullopt});
        return ask([&](auto reply) {
            return DownloadCommand::DeleteSongs{PlaylistData{std::move(playlist)}, std::move(songs), partial,
                                                std::move(reply)};
        });
    }
    void send(DownloadCommand command) { EXPECT_TRUE(tx_.blocking_send(std::move(command))); }
    // Drops the only sender: the loop ends and its thread returns.
    void close() {
        tx_ = {};
        if (thread_.joinable()) thread_.join();
    }

private:
    runtime::Sender<DownloadCommand> tx_;
    std::thread thread_;
};

class OfflineTest : public ::testing::Test {
protected:
    OfflineTest() {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::ranges::replace(name, '/', '_');  // parameterised names
        root_ = fs::temp_directory_path() / fmt::format("qv-offline-{}-{}", ::getpid(), name);
        fs::remove_all(root_);
        fs::create_directories(root_);
        settings_.monitor = song::DownloadMonitorConfig{
            .check_interval = 10ms, .stall_timeout = 1h, .min_progress = 50ms, .progress_threshold = 5ms};
        settings_.stream.retry_delay = 50ms;
    }
    ~OfflineTest() override {
        // The store plug-in's pending automatic save goes with the app.
        handle_.reset();
        app_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);  // a failure must not hide the test's own
        if (ec) ADD_FAILURE() << "could not remove " << root_ << ": " << ec.message();
    }

    // The app; with_local_data false leaves the host without a local data folder.
    const host::AppHandle& app(bool with_local_data = true) {
        if (!app_) {
            host::Builder builder;
            const fs::path root = root_;
            builder.env([root, with_local_data](const char* name) -> std::optional<std::string> {
                if (std::string_view(name) == "XDG_DATA_HOME" && with_local_data) return (root / "data").string();
                if (std::string_view(name) == "XDG_CONFIG_HOME") return (root / "config").string();
                return std::nullopt;
            });
            builder.plugin(host::plugins::make_store_plugin(store_dir()));
            auto created = host::FakeApp::create(std::move(builder));
            EXPECT_TRUE(created.has_value());
            app_ = *created;
            handle_ = app_;
            // No automatic saving: what is on disk is what the operations
            // saved, and no late save outlives the test's folder. (Fails
            // quietly for the tests with an unreadable store.)
            (void)app_->state().try_get<host::plugins::StoreState>()->registry->open(kStoreName, std::nullopt);
        }
        return handle_;
    }

    DownloadManager manager(bool with_local_data = true) {
        return download_manager_new(app(with_local_data), Runtime{tasks_, blocking_}, settings_);
    }

    fs::path local_dir() const { return root_ / "data" / "com.quorvalune"; }
    fs::path songs() const { return local_dir() / "songs"; }
    fs::path song_file(std::string_view id) const { return songs() / (std::string(id) + ".tirv"); }
    fs::path store_dir() const { return root_ / "config"; }
    fs::path store_file() const { return store_dir() / std::string(kStoreName); }

    std::shared_ptr<host::plugins::Store> store() {
        auto* state = app()->state().try_get<host::plugins::StoreState>();
        auto opened = state->registry->open(kStoreName, std::nullopt);
        EXPECT_TRUE(opened.has_value());
        return opened ? *opened : nullptr;
    }
    StoreValue key(std::string_view name) { return store()->get(name).value_or(StoreValue()); }
    // The store as saved on disk.
    StoreValue on_disk() { return StoreValue::parse(read_file(store_file()), nullptr, false); }

    // A downloaded song: its file and its record.
    void seed_song(const std::string& id, const std::vector<std::string>& playlists, std::string_view body = "audio") {
        write_file(song_file(id), body);
        store()->set_member(kSongsKey, id, StoreValue(playlists));
    }
    void seed_playlist(const std::string& id, StoreValue entry) { store()->set_member(kPlaylistsKey, id, std::move(entry)); }

    fs::path root_;
    Settings settings_;
    runtime::ThreadPool tasks_{4, "dl-test"};
    runtime::BlockingPool blocking_{"dl-test-blocking"};
    std::shared_ptr<host::FakeApp> app_;
    host::AppHandle handle_;
};

}  // namespace qv::download_manager::testing
