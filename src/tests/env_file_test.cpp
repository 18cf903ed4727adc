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
    EnvFileResult load(const fs::path& start) {
        return load_env_file(start, EnvAccess{[this](const std::string& k) -> std::optional<std::string> {
                                                  if (auto it = vars_.find(k); it != vars_.end()) return it->second;
                                                  return std::nullopt;
                                              },
                                              [this](const std::string& k, const std::string& v) { vars_[k] = v; }});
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

TEST_F(EnvFile, MalformedLineKeepsWhatCameBefore) {
    for (const std::string bad : {"no equals sign", "1BAD=x", "Q=\"unclosed", "R='x' trailing"}) {
        vars_.clear();
        write(root_, "BEFORE=1\n" + bad + "\nAFTER=2\n");
        auto r = load(root_);
        ASSERT_TRUE(r.error) << bad;
        EXPECT_EQ(vars_, (std::map<std::string, std::string>{{"BEFORE", "1"}})) << bad;
    }
}

}  // namespace
}  // namespace qv::shell
