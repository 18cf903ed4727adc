/*
 * Checks that write_file_atomically either puts the whole new content in place or leaves the
 * target as it was, with no temporary file behind in both cases. Each test works in a folder of
 * its own, and compares file contents through read() and the full set of entries through
 * listing().
 */
#include "platform/runtime/files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qv::runtime {
namespace {
namespace fs = std::filesystem;

class WriteFileAtomically : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep parallel runs apart; clearing the folder first removes
        // what an aborted run with the same id may have left.
        dir_ = fs::temp_directory_path() /
               ("qv-files-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Reads raw bytes, NULs included. A file that cannot be opened also gives an empty string, so
    // only listing() proves that an empty file exists.
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Every entry of the test folder, recursively, as paths relative to it.
    std::vector<std::string> listing() const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dir_)) out.push_back(fs::relative(e.path(), dir_).string());
        // Directory iteration has no defined order, so the names are sorted before they are
        // compared.
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path dir_;
};

TEST_F(WriteFileAtomically, CreatesFoldersThenReplacesWholeAndLeavesNoTemporary) {
    const auto target = dir_ / "a" / "b" / "store.json";
    ASSERT_TRUE(write_file_atomically(target, "first, longer content"));
    EXPECT_EQ(read(target), "first, longer content");
    // The explicit length keeps the NUL; without it the string would stop at "x". The contents
    // shrink from 21 bytes to 3 to 0, so a leftover tail of older content would show.
    ASSERT_TRUE(write_file_atomically(target, std::string("x\0y", 3)));
    EXPECT_EQ(read(target), std::string("x\0y", 3));
    ASSERT_TRUE(write_file_atomically(target, ""));
    EXPECT_EQ(read(target), "");
    // A forgotten temporary would appear here as an extra entry.
    EXPECT_EQ(listing(), (std::vector<std::string>{"a", "a/b", "a/b/store.json"}));
}

TEST_F(WriteFileAtomically, FailureLeavesTheTargetAndRemovesTheTemporary) {
    // A folder in the target's place cannot be replaced by a file.
    fs::create_directories(dir_ / "taken" / "inside");
    auto replaced = write_file_atomically(dir_ / "taken", "data");
    ASSERT_FALSE(replaced);
    EXPECT_NE(replaced.error().find("Failed to replace " + (dir_ / "taken").string()), std::string::npos)
        << replaced.error();
    EXPECT_EQ(listing(), (std::vector<std::string>{"taken", "taken/inside"}));

    // A file in the place of a parent folder.
    { std::ofstream(dir_ / "file") << "keep"; }
    auto created = write_file_atomically(dir_ / "file" / "x.json", "data");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().rfind("Failed to create " + (dir_ / "file").string(), 0), 0u) << created.error();
    EXPECT_EQ(read(dir_ / "file"), "keep");
}

}  // namespace
}  // namespace qv::runtime
