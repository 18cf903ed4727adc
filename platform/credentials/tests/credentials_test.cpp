/*
 * Runs one set of contract tests against both the Secret Service store and the in-memory store,
 * then two tests of failures that only the keyring can have. The contract fixture captures the log
 * before it builds a store, and it skips the keyring leg when no private daemon can be started.
 * Keyring tests share one daemon per process, so they keep apart by using user ids that include
 * the test's name. The last two tests lock that keyring or need a bus without one, so they skip
 * themselves unless they are the sole test selected.
 */
#include "platform/credentials/credentials.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/credentials/tests/private_keyring.hpp"
#include "platform/log/log.hpp"

namespace qv::credentials {
namespace {

using testing::PrivateKeyring;

// One private keyring for the whole process (GLib keeps its first session
// bus connection for the life of the process).
bool shared_keyring_started = false;
// The flag is set before the attempt, so even a failed start counts as having touched the
// process's bus. Both statics are initialised once: a failure is not retried, and later calls get
// the same null and the same reason.
PrivateKeyring* shared_keyring(std::string& why) {
    shared_keyring_started = true;
    static std::string failure;
    static std::unique_ptr<PrivateKeyring> keyring = PrivateKeyring::start(true, failure);
    why = failure;
    return keyring.get();
}

// Every log record of the test, as the forwarder receives it.
class CapturedLog {
public:
    CapturedLog() {
        log::LogConfig config;
        config.console = log::Console::None;
        config.max_level = log::Level::Debug;
        // The callback holds a pointer to this object and may run while text() reads, hence the
        // lock on both sides.
        config.forward = [this](log::Level, std::string_view, const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        };
        (void)log::init(std::move(config));
    }
    // Installs a default configuration so that the logger lets go of the callback before the
    // members it writes to are destroyed.
    ~CapturedLog() { (void)log::init(log::LogConfig{}); }
    std::string text() const {
        std::lock_guard lock(mutex_);
        std::string all;
        for (const auto& l : lines_) all += l + "\n";
        return all;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

enum class Backend { SecretService, Memory };

// Each test body runs once per backend and sees only the CredentialStore interface, so both must
// give the same answers, down to the text of the error for a bad id.
class CredentialStoreContract : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        if (GetParam() == Backend::Memory) {
            store_ = std::make_unique<MemoryCredentialStore>();
            return;
        }
        std::string why;
        // A skip inside SetUp also keeps the test body from running, so store_ is not used while
        // null.
        if (!shared_keyring(why)) GTEST_SKIP() << "no private Secret Service: " << why;
        store_ = make_secret_service_store();
    }

    // Ids unique to the test, so that the legs never see each other's items.
    std::string user(std::string_view name) const {
        // For a parameterised test the name includes the backend, so user("alice") gives
        // "KeepsUsersApart/secret_service-alice" on one leg and "KeepsUsersApart/memory-alice" on
        // the other.
        return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + std::string(name);
    }

    // Declared before store_, so capturing starts before the store exists and ends after it is
    // destroyed.
    CapturedLog log_;
    std::unique_ptr<CredentialStore> store_;
};

// Tokens with characters that need escaping in JSON and D-Bus strings.
const Tokens kFirst{"eyJhbGciOi.\"quoted\"\\path\n-é-access-1", "refresh-1-ü-\t"};
// Differs from kFirst in both fields, so an overwrite that replaced one token and kept the other
// would fail the comparison.
const Tokens kSecond{"access-2", "refresh-2"};

TEST_P(CredentialStoreContract, SavesReadsOverwritesAndDeletes) {
    const auto id = user("a");
    auto empty = store_->read(id);
    // An unknown user must be a success holding an empty optional; an error here would fail the
    // test.
    ASSERT_TRUE(empty.has_value()) << empty.error().message;
    EXPECT_FALSE(empty->has_value());

    ASSERT_TRUE(store_->save(id, kFirst).has_value());
    auto first = store_->read(id);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_EQ(*first, kFirst);

    ASSERT_TRUE(store_->save(id, kSecond).has_value());
    EXPECT_EQ(store_->read(id).value(), kSecond);

    ASSERT_TRUE(store_->remove(id).has_value());
    EXPECT_EQ(store_->read(id).value(), std::nullopt);
    // Deleting what is not there succeeds.
    EXPECT_TRUE(store_->remove(id).has_value());
}

TEST_P(CredentialStoreContract, KeepsUsersApart) {
    const auto alice = user("alice");
    const auto bob = user("bob");
    ASSERT_TRUE(store_->save(alice, kFirst).has_value());
    ASSERT_TRUE(store_->save(bob, kSecond).has_value());
    EXPECT_EQ(store_->read(alice).value(), kFirst);
    EXPECT_EQ(store_->read(bob).value(), kSecond);

    ASSERT_TRUE(store_->remove(alice).has_value());
    EXPECT_EQ(store_->read(alice).value(), std::nullopt);
    EXPECT_EQ(store_->read(bob).value(), kSecond);
    ASSERT_TRUE(store_->remove(bob).has_value());
}

TEST_P(CredentialStoreContract, IdsWithNulOrControlCharactersAreRefusedAndTouchNobody) {
    const auto victim = user("victim");
    ASSERT_TRUE(store_->save(victim, kFirst).has_value());
    // The first id needs an explicit length of 2, since a plain literal would end at its NUL. Cut
    // at the NUL, the first two ids would equal the victim's, so a store that passed them on would
    // overwrite the victim's tokens.
    for (const std::string& id : {victim + std::string("\0x", 2), victim + std::string(1, '\0'), victim + "\n",
                                  "\x1b" + victim}) {
        auto saved = store_->save(id, kSecond);
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error().kind, CredentialErrorKind::Failed);
        EXPECT_EQ(saved.error().message, "the user id holds a control character");
        // The outer has_value() is checked, so read must give an error and not the empty optional
        // that means nothing is stored.
        EXPECT_FALSE(store_->read(id).has_value());
        EXPECT_FALSE(store_->remove(id).has_value());
    }
    // Shows that none of the refused saves and removes reached the victim's item.
    auto kept = store_->read(victim);
    ASSERT_TRUE(kept.has_value()) << kept.error().message;
    EXPECT_EQ(*kept, std::optional<Tokens>(kFirst));
    EXPECT_TRUE(store_->remove(victim).has_value());
}

TEST_P(CredentialStoreContract, NoTokenReachesTheLog) {
    const auto id = user("c");
    ASSERT_TRUE(store_->save(id, kFirst).has_value());
    ASSERT_TRUE(store_->read(id).has_value());
    ASSERT_TRUE(store_->remove(id).has_value());
    // Records still on their way to the forwarder have to arrive before the text is searched, or a
    // leak could be missed.
    log::flush();
    const auto text = log_.text();
    // The third string is the plain end of the first access token. It would still match if a log
    // line had escaped the quotes, backslash or newline before it.
    for (const auto& secret : {kFirst.access_token, kFirst.refresh_token, std::string("access-1")}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
}

// The lambda's names become part of the test names, where gtest accepts letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Backends, CredentialStoreContract,
                         ::testing::Values(Backend::SecretService, Backend::Memory),
                         [](const auto& info) { return info.param == Backend::Memory ? "memory" : "secret_service"; });

// The cases below change the process's Secret Service for good (a locked
// keyring, or a bus without a keyring), so they run only alone in their
// process, as ctest runs every test.
bool runs_alone() { return ::testing::UnitTest::GetInstance()->test_to_run_count() == 1; }

TEST(SecretServiceStore, LockedKeyringIsReportedWithoutAPrompt) {
    if (!runs_alone()) GTEST_SKIP() << "locks the process's keyring: run it alone";
    std::string why;
    PrivateKeyring* keyring = shared_keyring(why);
    if (!keyring) GTEST_SKIP() << "no private Secret Service: " << why;
    auto store = make_secret_service_store();
    // Saved while the keyring is still unlocked, so that read and remove later find a locked item.
    // Without it they would find nothing and succeed.
    ASSERT_TRUE(store->save("locked-user", kFirst).has_value());
    ASSERT_TRUE(keyring->lock_login_collection());

    auto saved = store->save("locked-user", kSecond);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind, CredentialErrorKind::Locked) << saved.error().message;
    auto read = store->read("locked-user");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, CredentialErrorKind::Locked) << read.error().message;
    auto removed = store->remove("locked-user");
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().kind, CredentialErrorKind::Locked) << removed.error().message;
}

TEST(SecretServiceStore, NoServiceOnTheBusIsUnavailable) {
    // A keyring started earlier in this process may already have fixed GLib's session bus
    // connection, and the bare bus would then not be used.
    if (!runs_alone() || shared_keyring_started) GTEST_SKIP() << "needs a process of its own: run it alone";
    std::string why;
    // Passing false starts a bus without a daemon. It must stay alive until the last call, so that
    // the failures come from the missing service and not from a missing bus.
    auto bare_bus = PrivateKeyring::start(false, why);
    if (!bare_bus) GTEST_SKIP() << why;
    auto store = make_secret_service_store();
    auto saved = store->save("someone", kFirst);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind, CredentialErrorKind::Unavailable);
    EXPECT_NE(saved.error().message.find("Secret Service"), std::string::npos) << saved.error().message;
    EXPECT_EQ(saved.error().message.find(kFirst.access_token), std::string::npos);
    auto read = store->read("someone");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, CredentialErrorKind::Unavailable);
    auto removed = store->remove("someone");
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().kind, CredentialErrorKind::Unavailable);
}

}  // namespace
}  // namespace qv::credentials
