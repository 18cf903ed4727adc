/*
 * Drives the plug-in through a fake host app, so that commands pass through the same invoke path
 * as a page's calls. The fixture shares one in-memory store with the plug-in, which lets a test
 * look at what was stored and switch failures on and off with fail_with. Log output is captured
 * line by line, so tests can count warnings and look for leaked tokens. Each call is waited for,
 * which makes the steps of a test run strictly one after another.
 */
#include "plugins/auth-tokens/auth_tokens.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/log/log.hpp"

namespace qv::auth_tokens {
namespace {

using host::Json;
using ::testing::HasSubstr;

// Each test gets a new store, app and list of lines. The name matches the plug-in's class, but
// both sit in unnamed namespaces of separate source files and do not clash.
class AuthTokensPlugin : public ::testing::Test {
protected:
    void SetUp() override {
        log::LogConfig config;
        config.console = log::Console::None;
        // The callback can run on a thread other than the test's, hence the mutex around lines_.
        config.forward = [this](log::Level level, std::string_view, const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back({level, line});
        };
        (void)log::init(std::move(config));
        host::Builder builder;
        // The plug-in gets the same store object the tests hold, so store_->fail_with and
        // store_->size act on what the commands use.
        builder.plugin(make_auth_tokens_plugin(store_));
        auto created = host::FakeApp::create(std::move(builder));
        ASSERT_TRUE(created.has_value());
        app_ = *created;
        ASSERT_TRUE(app_->start().has_value());
    }
    // A default config replaces the one whose callback captured this; otherwise a later log line
    // would write into a destroyed fixture.
    void TearDown() override { (void)log::init(log::LogConfig{}); }

    // Adds the plug-in prefix that invoke strips again, and blocks until the worker has answered.
    host::Answer call(const std::string& command, Json args) {
        return app_->invoke("auth-tokens:" + command, std::move(args))->wait();
    }
    std::vector<std::pair<log::Level, std::string>> log_lines() {
        // The flush comes before the lock because the callback takes the same mutex; flushing
        // while holding it could wait forever.
        log::flush();
        std::lock_guard lock(mutex_);
        return lines_;
    }

    std::shared_ptr<credentials::MemoryCredentialStore> store_ = std::make_shared<credentials::MemoryCredentialStore>();
    std::shared_ptr<host::FakeApp> app_;
    std::mutex mutex_;
    std::vector<std::pair<log::Level, std::string>> lines_;
};

TEST_F(AuthTokensPlugin, SavesReadsAndDeletesAUsersTokens) {
    // A user without tokens reads as null, not as an error.
    EXPECT_EQ(call("read", {{"userId", "u1"}}).value(), Json(nullptr));
    ASSERT_EQ(call("save", {{"userId", "u1"}, {"accessToken", "a-1"}, {"refreshToken", "r-1"}}).value(), Json(nullptr));
    ASSERT_EQ(call("save", {{"userId", "u2"}, {"accessToken", "a-2"}, {"refreshToken", "r-2"}}).value(), Json(nullptr));
    // Comparing the whole text also shows that "remembered" is absent when the tokens come from
    // the store.
    EXPECT_EQ(call("read", {{"userId", "u1"}}).value().dump(), R"({"accessToken":"a-1","refreshToken":"r-1"})");
    EXPECT_EQ(call("delete", {{"userId", "u1"}}).value(), Json(nullptr));
    EXPECT_EQ(call("read", {{"userId", "u1"}}).value(), Json(nullptr));
    // Deleting u1 must leave the tokens of u2 alone.
    EXPECT_EQ(call("read", {{"userId", "u2"}}).value()["accessToken"], "a-2");
}

TEST_F(AuthTokensPlugin, RefusesMissingOrWrongTypedArguments) {
    struct Case {
        std::string command;
        Json args;
        std::string expected;
    };
    // Each row spoils one argument. Arguments are checked in the order userId, accessToken,
    // refreshToken, and the null in the last row counts as missing. Some rows hold only part of
    // the message, so the check is for a substring.
    const std::vector<Case> cases{
        {"save", {{"accessToken", "a"}, {"refreshToken", "r"}}, "invalid args `userId` for command `save`: missing field"},
        {"save", {{"userId", 7}, {"accessToken", "a"}, {"refreshToken", "r"}}, "invalid args `userId` for command `save`"},
        {"save", {{"userId", ""}, {"accessToken", "a"}, {"refreshToken", "r"}}, "empty user id"},
        {"save", {{"userId", "u"}, {"refreshToken", "r"}}, "invalid args `accessToken` for command `save`: missing field"},
        {"save", {{"userId", "u"}, {"accessToken", "a"}, {"refreshToken", Json::array()}},
         "invalid args `refreshToken` for command `save`: invalid type: sequence"},
        {"read", Json::object(), "invalid args `userId` for command `read`: missing field"},
        {"delete", {{"userId", nullptr}}, "invalid args `userId` for command `delete`: missing field"},
    };
    for (const auto& c : cases) {
        auto answer = call(c.command, c.args);
        ASSERT_FALSE(answer.has_value()) << c.args.dump();
        EXPECT_THAT(answer.error(), HasSubstr(c.expected)) << c.args.dump();
    }
    // None of the refused saves above may have left anything in the store.
    EXPECT_EQ(store_->size(), 0u);
    // A raw byte body is turned down in invoke itself, before a job is posted to the worker.
    auto raw = app_->invoke_raw("auth-tokens:save", host::RawBody{'x'})->wait();
    ASSERT_FALSE(raw.has_value());
    EXPECT_THAT(raw.error(), HasSubstr("takes JSON arguments"));
}

// The keyring keeps ids as C strings: "victim\0x" would name victim's item.
TEST_F(AuthTokensPlugin, IdsWithNulOrControlCharactersAreRefused) {
    // Stored first, so there is a real item that a shortened id could hit.
    ASSERT_TRUE(call("save", {{"userId", "victim"}, {"accessToken", "a-v"}, {"refreshToken", "r-v"}}).has_value());
    // The explicit lengths 8 and 7 keep the NUL inside the string; built from the bare literal,
    // both would stop at it and become plain "victim". The other ids cover a newline, an escape
    // and DEL (0x7f), which lies above the printable characters.
    for (const auto& id : {std::string("victim\0x", 8), std::string("victim\0", 7), std::string("victim\n"),
                                 std::string("\x1bvictim"), std::string("a\x7f")}) {
        for (const char* command : {"save", "read", "delete"}) {
            Json args{{"userId", id}};
            // Save gets proper tokens, so the id is the only thing wrong with the call.
            if (std::string_view(command) == "save") {
                args["accessToken"] = "a-evil";
                args["refreshToken"] = "r-evil";
            }
            auto answer = call(command, args);
            ASSERT_FALSE(answer.has_value()) << command;
            EXPECT_EQ(answer.error(), std::string("invalid args `userId` for command `") + command +
                                          "`: the user id holds a control character")
                << command;
        }
    }
    // The unchanged tokens and the count of one show that no refused save overwrote or added an
    // item and no refused delete removed one.
    EXPECT_EQ(call("read", {{"userId", "victim"}}).value().dump(), R"({"accessToken":"a-v","refreshToken":"r-v"})");
    EXPECT_EQ(store_->size(), 1u);
}

TEST_F(AuthTokensPlugin, WithoutASecretServiceTokensAreKeptForThisRunOnlyAndOneWarningIsLogged) {
    store_->fail_with(credentials::CredentialError{credentials::CredentialErrorKind::Unavailable,
                                                   "No Secret Service is available: nothing on the bus"});
    EXPECT_EQ(call("read", {{"userId", "u1"}}).value(), Json(nullptr));
    // The second save must replace the first in memory, so the read below expects secret-access-2.
    for (const char* access : {"secret-access-1", "secret-access-2"}) {
        auto saved = call("save", {{"userId", "u1"}, {"accessToken", access}, {"refreshToken", "secret-refresh"}});
        ASSERT_TRUE(saved.has_value()) << saved.error();
        EXPECT_EQ(saved.value(), (Json{{"remembered", false}}));
    }
    EXPECT_EQ(call("read", {{"userId", "u1"}}).value(),
              (Json{{"accessToken", "secret-access-2"}, {"refreshToken", "secret-refresh"}, {"remembered", false}}));
    // Nothing is kept for u2, so this read goes on to the unavailable store and still answers
    // null.
    EXPECT_EQ(call("read", {{"userId", "u2"}}).value(), Json(nullptr));
    EXPECT_EQ(store_->size(), 0u);
    EXPECT_EQ(call("delete", {{"userId", "u1"}}).value(), Json(nullptr));
    EXPECT_EQ(call("read", {{"userId", "u1"}}).value(), Json(nullptr));

    const auto lines = log_lines();
    int warnings = 0;
    for (const auto& [level, line] : lines) {
        if (level == log::Level::Warn) {
            ++warnings;
            EXPECT_THAT(line, HasSubstr("kept for this run only"));
        }
        // All test tokens here start with "secret-", so one search over lines of every level finds
        // any that was logged.
        EXPECT_THAT(line, ::testing::Not(HasSubstr("secret-")));
    }
    // The store is found unavailable six times above: by the first read, two saves, the read of
    // u2, the delete and the last read. Only the first may warn.
    EXPECT_EQ(warnings, 1);
}

TEST_F(AuthTokensPlugin, TokensKeptForThisRunGiveWayToTheKeyringOnceItAnswers) {
    store_->fail_with(credentials::CredentialError{credentials::CredentialErrorKind::Unavailable, "no bus"});
    ASSERT_EQ(call("save", {{"userId", "u1"}, {"accessToken", "a-1"}, {"refreshToken", "r-1"}}).value(),
              (Json{{"remembered", false}}));
    // Clears the failure, so the store works again from here on.
    store_->fail_with(std::nullopt);
    ASSERT_EQ(call("save", {{"userId", "u1"}, {"accessToken", "a-2"}, {"refreshToken", "r-2"}}).value(), Json(nullptr));
    // The answer must be a-2 without "remembered". Had the save not erased the kept a-1, read
    // would find that first.
    EXPECT_EQ(call("read", {{"userId", "u1"}}).value(), (Json{{"accessToken", "a-2"}, {"refreshToken", "r-2"}}));
}

// Locked differs from Unavailable: the cause reaches the caller as an error, and the message about
// keeping tokens for this run must not appear.
TEST_F(AuthTokensPlugin, ALockedKeyringIsAnErrorWithoutAWarning) {
    store_->fail_with(credentials::CredentialError{credentials::CredentialErrorKind::Locked, "the keyring is locked"});
    auto read = call("read", {{"userId", "u1"}});
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), "Failed to read the sign-in tokens: the keyring is locked");
    for (const auto& [level, line] : log_lines()) EXPECT_NE(level, log::Level::Warn) << line;
}

}  // namespace
}  // namespace qv::auth_tokens
