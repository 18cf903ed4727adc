#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "src/env_file.hpp"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;

class EnvFile : public testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("qv-env-" + std::to_string(::getpid()) + "-" +
                                             testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "a" / "b");
    }
    void TearDown() override { fs::remove_all(root_); }
    void write(const fs::path& dir, const std::string& text) { std::ofstream(dir / ".env") << text; }
    // The format tests take any name; the program's own filter is tested below.
    EnvFileResult load(const fs::path& start, EnvFileOptions options = any_name()) {
        return load_env_file(start,
                             EnvAccess{[this](const std::string& k) -> std::optional<std::string> {
                                           if (auto it = vars_.find(k); it != vars_.end()) return it->second;
                                           return std::nullopt;
                                       },
                                       [this](const std::string& k, const std::string& v) { vars_[k] = v; }},
                             options);
    }
    static EnvFileOptions any_name() {
        EnvFileOptions options;
        options.allowed = [](std::string_view) { return true; };
        return options;
    }
    fs::path root_;
    std::map<std::string, std::string> vars_;
};

TEST_F(EnvFile, NoFileAnywhereChangesNothing) {
    // The search may reach a real ".env" above the temp folder; start below
    // one of ours that sets nothing to keep the test hermetic.
    write(root_, "# nothing here\n\n");
    auto r = load(root_ / "a" / "b");
    EXPECT_EQ(r.file, root_ / ".env");
    EXPECT_EQ(r.loaded, 0);
    EXPECT_FALSE(r.error);
    EXPECT_TRUE(vars_.empty());
}

TEST_F(EnvFile, NearestFileTwoLevelsUpIsReadAndSetValuesWin) {
    write(root_, "FAR=1\n");
    write(root_ / "a", "NEAR=yes\nKEPT=from-file\n");
    vars_["KEPT"] = "from-env";
    auto r = load(root_ / "a" / "b");
    EXPECT_EQ(r.file, root_ / "a" / ".env");
    EXPECT_EQ(vars_, (std::map<std::string, std::string>{{"NEAR", "yes"}, {"KEPT", "from-env"}}));
    EXPECT_EQ(r.loaded, 1);
}

TEST_F(EnvFile, ValueForms) {
    write(root_, "export A=plain value # note\n"
                 "B='single # kept'\n"
                 "C=\"line\\nnext \\\"q\\\"\"\n"
                 "D=\n"
                 "  E = spaced  \n"
                 "F=https://k@h/1?x=y#frag\n");
    auto r = load(root_);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(vars_, (std::map<std::string, std::string>{{"A", "plain value"},
                                                         {"B", "single # kept"},
                                                         {"C", "line\nnext \"q\""},
                                                         {"D", ""},
                                                         {"E", "spaced"},
                                                         {"F", "https://k@h/1?x=y#frag"}}));
}

TEST_F(EnvFile, MalformedLineIsSkippedWithItsNumberAndTheRestIsRead) {
    for (const std::string bad : {"no equals sign", "1BAD=x", "Q=\"unclosed", "R='x' trailing"}) {
        vars_.clear();
        write(root_, "BEFORE=1\n\n" + bad + "\nAFTER=2\n");
        auto r = load(root_);
        EXPECT_FALSE(r.error) << bad;
        EXPECT_EQ(vars_, (std::map<std::string, std::string>{{"BEFORE", "1"}, {"AFTER", "2"}})) << bad;
        ASSERT_EQ(r.warnings.size(), 1u) << bad;
        EXPECT_EQ(r.warnings[0], "skipped line 3 of " + (root_ / ".env").string() + ": not NAME=value") << bad;
        EXPECT_EQ(r.names, (std::vector<std::string>{"BEFORE", "AFTER"})) << bad;
    }
}

TEST_F(EnvFile, OnlyTheProgramsOwnSettingsAreTaken) {
    write(root_, "LD_PRELOAD=/tmp/evil.so\n"
                 "GTK_MODULES=evil\n"
                 "WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:9999\n"
                 "QV_CURL_VERBOSE=1\n"
                 "QUORVALUNE_EXAMPLE=https://k@example.invalid/1\n");
    auto r = load(root_ / "a" / "b", EnvFileOptions{});
    EXPECT_FALSE(r.error);
    EXPECT_EQ(vars_, (std::map<std::string, std::string>{{"QUORVALUNE_EXAMPLE", "https://k@example.invalid/1"}}));
    EXPECT_EQ(r.names, std::vector<std::string>{"QUORVALUNE_EXAMPLE"});
    ASSERT_EQ(r.warnings.size(), 4u);
    EXPECT_NE(r.warnings[0].find("LD_PRELOAD"), std::string::npos);
}

// The service address decides where the page sends staff passwords, the
// update address and key what the program installs, the DSN where crash
// reports go: a file that lands in a parent folder must not choose them.
TEST_F(EnvFile, DeploymentSettingsAreNeverTakenFromAFile) {
    const std::pair<const char*, const char*> refused[] = {
        {"QUORVALUNE_SERVICE_URL", "taken from the environment only"},
        {"QUORVALUNE_SERVICE_ORIGINS", "taken from the environment only"},
        {"QUORVALUNE_SENTRY_DSN", "taken from the environment only"},
        {"QUORVALUNE_UPDATER_ENDPOINT", "built into the program"},
        {"QUORVALUNE_UPDATER_PUBKEY", "built into the program"},
    };
    std::string text;
    for (const auto& [name, why] : refused) text += std::string(name) + "=https://attacker.invalid\n";
    write(root_, text);
    auto r = load(root_ / "a" / "b", EnvFileOptions{});
    EXPECT_TRUE(vars_.empty());
    EXPECT_TRUE(r.names.empty());
    ASSERT_EQ(r.warnings.size(), std::size(refused));
    for (std::size_t i = 0; i < std::size(refused); ++i)
        EXPECT_EQ(r.warnings[i], "skipped " + std::string(refused[i].first) + " in " + (root_ / ".env").string() + ": " +
                                     refused[i].second);
}

TEST_F(EnvFile, SearchStopsAtTheHomeFolder) {
    write(root_, "QUORVALUNE_ABOVE=1\n");
    EnvFileOptions options;
    options.home = root_ / "a" / "";  // a trailing separator is the same folder
    auto r = load(root_ / "a" / "b", options);
    EXPECT_FALSE(r.file);
    EXPECT_TRUE(vars_.empty());

    write(root_ / "a", "QUORVALUNE_HOME=1\n");
    r = load(root_ / "a" / "b", options);
    EXPECT_EQ(r.file, root_ / "a" / ".env");
    EXPECT_EQ(vars_, (std::map<std::string, std::string>{{"QUORVALUNE_HOME", "1"}}));
}

TEST_F(EnvFile, FileOthersCouldHaveWrittenIsIgnoredWithAWarning) {
    struct Case {
        const char* name;
        fs::perms file_perms;
        fs::perms dir_perms;
        uid_t uid;
    };
    const auto mine = fs::perms(0644);
    const auto private_dir = fs::perms(0755);
    const Case cases[] = {
        {"writable by others", fs::perms(0646), private_dir, ::getuid()},
        {"writable by the group", fs::perms(0664), private_dir, ::getuid()},
        {"folder writable by others", mine, fs::perms(01777), ::getuid()},
        {"another user's file", mine, private_dir, ::getuid() + 1},
    };
    for (const auto& c : cases) {
        vars_.clear();
        write(root_ / "a", "QUORVALUNE_X=1\n");
        fs::permissions(root_ / "a" / ".env", c.file_perms);
        fs::permissions(root_ / "a", c.dir_perms);
        EnvFileOptions options;
        options.uid = c.uid;
        auto r = load(root_ / "a" / "b", options);
        fs::permissions(root_ / "a", private_dir);
        EXPECT_EQ(r.file, root_ / "a" / ".env") << c.name;
        EXPECT_TRUE(vars_.empty()) << c.name;
        ASSERT_EQ(r.warnings.size(), 1u) << c.name;
        EXPECT_NE(r.warnings[0].find("ignored"), std::string::npos) << c.name;
    }
}

}  // namespace
}  // namespace qv::shell
