#pragma once
// A private Secret Service for tests: a D-Bus session bus of its own and,
// optionally, a gnome-keyring-daemon on it with an unlocked login keyring
// (password kTestPassword), all under one temporary folder. start() points
// this process's DBUS_SESSION_BUS_ADDRESS at the bus; GLib reads it at the
// first connection, so start one before anything of the process uses the
// session bus (each ctest test is a process of its own).
#include <filesystem>
#include <memory>
#include <string>

namespace qv::credentials::testing {

inline constexpr const char* kTestPassword = "qv-test-keyring";

class PrivateKeyring {
public:
    // Null when dbus-daemon or gnome-keyring-daemon is missing or does not
    // come up; `why` then says what failed.
    static std::unique_ptr<PrivateKeyring> start(bool with_keyring, std::string& why);
    ~PrivateKeyring();
    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;

    const std::string& bus_address() const { return bus_address_; }
    // Locks the login collection (without a prompt); true when it worked.
    bool lock_login_collection() const;
    // Every file under the folder the daemons write to.
    const std::filesystem::path& dir() const { return dir_; }

private:
    PrivateKeyring() = default;
    std::filesystem::path dir_;
    std::string bus_address_;
    int bus_pid_ = 0;
    int keyring_pid_ = 0;
};

}  // namespace qv::credentials::testing
