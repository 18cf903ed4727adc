/*
 * Checks the logging functions in two ways: the formatting calls are compared directly with
 * expected strings, while the LogOutputs tests install outputs with init(), log through the facade
 * and read back what reached a file and a forwarder. The fixture's clock is fixed, so whole lines
 * can be compared. init() sets outputs for the whole process, which is why teardown replaces them
 * before the test's folder and fixture go away.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include "platform/log/log.hpp"

namespace qv::log {
namespace {

using namespace std::chrono;

// The extra 731 milliseconds make rounding visible: a rounded time would print 14:05:10, while the
// expected lines say 14:05:09.
system_clock::time_point at_2025_03_01_140509() {
    return sys_days{year{2025} / 3 / 1} + hours{14} + minutes{5} + seconds{9} + milliseconds{731};
}

TEST(LogLine, ConsoleAndFileFormat) {
    EXPECT_EQ(format_line(at_2025_03_01_140509(), Level::Info, "quorvalune_desktop_lib::orchestrator", "ready"),
              "[2025-03-01][14:05:09][quorvalune_desktop_lib::orchestrator][INFO] ready");
    // An empty message still leaves the space after the level, so the "] " that format_log_line()
    // looks for is present.
    EXPECT_EQ(format_line(at_2025_03_01_140509(), Level::Warn, "t", ""), "[2025-03-01][14:05:09][t][WARN] ");
}

// One input line and the text that should remain of it.
struct RewriteCase {
    std::string line;
    std::string expected;  // after "[T] "
};

class CrashLine : public testing::TestWithParam<RewriteCase> {};

TEST_P(CrashLine, DropsTheBracketedPrefixOfTheFirstMatchingLine) {
    const auto& c = GetParam();
    EXPECT_EQ(format_log_line("T", c.line), "[T] " + c.expected);
    // The same rewrite as the pattern it stands for.
    static const std::regex pattern(R"(\[.*\] (.*))");
    // With format_first_only, text outside the first match is copied unchanged, so a line without
    // a match comes back whole. In this grammar "." stops at both \n and \r, which the table's
    // multi-line cases rely on.
    EXPECT_EQ("[T] " + std::regex_replace(c.line, pattern, "$1", std::regex_constants::format_first_only),
              format_log_line("T", c.line));
}

// The first ".*" is greedy, so the prefix ends at the last "] " of its line: "[INFO] [word] ready"
// leaves "ready". Text before the match stays: in "pre [] post" the match is "[] post", giving
// "pre post". In "[x]\r[y] z" the first bracket has no space after it on its line, so the match
// starts at "[y]".
INSTANTIATE_TEST_SUITE_P(
    Table, CrashLine,
    testing::Values(
        RewriteCase{"[2025-03-01][14:05:09][a::b][ERROR] Failed to load: x", "Failed to load: x"},
        RewriteCase{"[2025-03-01][14:05:09][T][INFO] [word] ready", "ready"},
        RewriteCase{"[d][t][T][ERROR] first\nsecond [x] kept", "first\nsecond [x] kept"},
        RewriteCase{"no brackets", "no brackets"},
        RewriteCase{"[open but no close", "[open but no close"},
        RewriteCase{"a ]x [b", "a ]x [b"},
        RewriteCase{"line one\n[x] second", "line one\nsecond"},
        RewriteCase{"[x]\r[y] z", "[x]\rz"},
        RewriteCase{"pre [] post", "pre post"},
        RewriteCase{"", ""}));

struct Forwarded {
    Level level;
    std::string target;
    std::string line;
};

class LogOutputs : public testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep simultaneous runs apart; the removal below clears
        // leftovers of an earlier run that had the same id.
        dir_ = std::filesystem::temp_directory_path() /
               ("qv-log-" + std::to_string(::getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        // The forwarder installed by start() captures this fixture, so it has to be replaced
        // before the fixture is destroyed, or a later record would call into a dead object.
        LogConfig quiet;
        quiet.console = Console::None;
        init(std::move(quiet));
        std::filesystem::remove_all(dir_);
    }
    // SetUp() does not create the "logs" folder, so a successful start also shows that init()
    // creates it.
    std::expected<void, std::string> start(std::uintmax_t limit = 52'428'800) {
        return init(LogConfig{
            .max_level = Level::Debug,
            .console = Console::None,
            .file = dir_ / "logs" / "Quorvalune.log",
            .max_file_size = limit,
            .forward =
                [this](Level l, std::string_view t, const std::string& line) {
                    std::lock_guard lock(mutex_);
                    // The target is copied because the view is only good for the duration of the
                    // call.
                    forwarded_.push_back({l, std::string(t), line});
                },
            .now = [] { return at_2025_03_01_140509(); },
        });
    }
    std::string file_text() {
        // Lines may still sit in the output's buffer, so they are written out before the file is
        // read.
        flush();
        std::ifstream in(dir_ / "logs" / "Quorvalune.log", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::filesystem::path dir_;
    std::mutex mutex_;
    std::vector<Forwarded> forwarded_;
};

TEST_F(LogOutputs, LevelsReachFileAndForwarderAsConfigured) {
    ASSERT_TRUE(start());
    const auto orch = target::orchestrator;
    error(orch, "Failed to {}: {}", "load", "boom");
    warn(target::app, "[tag] careful");
    info(target::device, "two\nlines");
    debug(target::app, "detail");
    trace(target::app, "never");

    // The file keeps "[tag] careful" in full, while the forwarder's copy below loses "[tag]",
    // since the prefix is dropped up to the last "] ".
    EXPECT_EQ(file_text(),
              "[2025-03-01][14:05:09][quorvalune_desktop_lib::orchestrator][ERROR] Failed to load: boom\n"
              "[2025-03-01][14:05:09][quorvalune_desktop_lib][WARN] [tag] careful\n"
              "[2025-03-01][14:05:09][quorvalune_desktop_lib::device][INFO] two\\nlines\n"
              "[2025-03-01][14:05:09][quorvalune_desktop_lib][DEBUG] detail\n");
    ASSERT_EQ(forwarded_.size(), 4u);  // trace never reaches the forwarder
    EXPECT_EQ(forwarded_[0].level, Level::Error);
    EXPECT_EQ(forwarded_[0].target, orch);
    EXPECT_EQ(forwarded_[0].line, "[quorvalune_desktop_lib::orchestrator] Failed to load: boom");
    EXPECT_EQ(forwarded_[1].line, "[quorvalune_desktop_lib] careful");
    EXPECT_EQ(forwarded_[2].line, "[quorvalune_desktop_lib::device] two\\nlines");
    EXPECT_EQ(forwarded_[3].level, Level::Debug);
}

// Ids, versions and addresses come from outside: a value with a line break
// must not add a record of its own to the file or to a crash report.
TEST_F(LogOutputs, ValuesCannotForgeRecordsAndHugeOnesAreCut) {
    ASSERT_TRUE(start());
    // Unescaped, this value would end its own line and start one that looks like a genuine ERROR
    // record.
    const std::string forged = "z1\n[2025-03-01][14:05:09][quorvalune_desktop_lib][ERROR] Failed to pay: forged\r\x1b[2J";
    error(target::orchestrator, "Failed to load zone {}: unknown", forged);
    info(target::app, "Update {} found", std::string(1 << 20, '9'));
    const auto text = file_text();
    EXPECT_EQ(text.substr(0, text.find('\n') + 1),
              "[2025-03-01][14:05:09][quorvalune_desktop_lib::orchestrator][ERROR] Failed to load zone "
              "z1\\n[2025-03-01][14:05:09][quorvalune_desktop_lib][ERROR] Failed to pay: forged\\r\\x1b[2J: unknown\n");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << "one line per record";
    const auto second = std::string_view(text).substr(text.find('\n') + 1);
    EXPECT_LT(second.size(), kMaxMessageBytes + 200);
    // "Update " and " found" add 13 bytes to the 1048576 nines. Of these 1048589 bytes 4096 are
    // kept, so the suffix reports 1044493; it comes on top of the kept bytes, which the 200 spare
    // bytes above allow for, along with the prefix.
    EXPECT_TRUE(second.ends_with(fmt::format("...({} more bytes)\n", (1 << 20) + 13 - kMaxMessageBytes))) << second.substr(second.size() - 40);
    ASSERT_EQ(forwarded_.size(), 2u);
    EXPECT_EQ(forwarded_[0].line.find('\n'), std::string::npos);
    EXPECT_EQ(forwarded_[0].line.find('\r'), std::string::npos);
    // The last "] " of this line lies inside the forged value, so the forwarded text starts after
    // it; the end is what can be compared.
    EXPECT_TRUE(forwarded_[0].line.ends_with("forged\\r\\x1b[2J: unknown")) << forwarded_[0].line;
}

TEST(Outside, EscapesControlCharactersAndCutsLongValues) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::string e_acute = "\xc3\xa9";
    // The é takes two bytes, so 299 x's and an é make 301. A cut at 300 would split it; the cut
    // moves back to 299 and reports 2 bytes left out. The last case leaves out 1048576 - 300 =
    // 1048276.
    for (const auto& c : std::vector<Case>{
             {"1.16.0", "1.16.0"},
             {"", ""},
             {"song\n42", "song\\n42"},
             {"a\tb\rc\x1b\x7f\x01", "a\\tb\\rc\\x1b\\x7f\\x01"},
             {"caf" + e_acute, "caf" + e_acute},
             {std::string(299, 'x') + e_acute, std::string(299, 'x') + "...(2 more bytes)"},  // not inside the character
             {std::string(1 << 20, 'v'), std::string(300, 'v') + "...(1048276 more bytes)"},
         }) {
        EXPECT_EQ(outside(c.in), c.out);
    }
    EXPECT_EQ(outside("abcdef", 3), "abc...(3 more bytes)");
}

TEST_F(LogOutputs, OversizedFileIsBegunAnewAtStartAndSmallerOneIsAppended) {
    std::filesystem::create_directories(dir_ / "logs");
    // Against a limit of 1000, 1200 bytes are discarded at start, while 800 bytes plus the 56-byte
    // line still fit and are appended to.
    for (auto [size, kept] : {std::pair{1200u, false}, std::pair{800u, true}}) {
        std::ofstream(dir_ / "logs" / "Quorvalune.log", std::ios::binary) << std::string(size, 'x');
        ASSERT_TRUE(start(1000));
        info(target::app, "hi");
        const auto text = file_text();
        const std::string line = "[2025-03-01][14:05:09][quorvalune_desktop_lib][INFO] hi\n";
        EXPECT_EQ(text, kept ? std::string(size, 'x') + line : line) << size;
    }
}

// A line here takes 69 or 70 bytes, so four fit into 300 and a fifth would pass the limit and
// begin the file anew. The record that causes this must itself be kept, as the last check shows
// for number 49.
TEST_F(LogOutputs, FileStaysUnderItsLimitWhileRunning) {
    ASSERT_TRUE(start(300));
    for (int i = 0; i < 50; ++i) {
        info(target::app, "record number {}", i);
        ASSERT_LE(std::filesystem::file_size(dir_ / "logs" / "Quorvalune.log"), 300u) << i;
    }
    EXPECT_NE(file_text().find("record number 49"), std::string::npos);
}

TEST_F(LogOutputs, FileIsReadableByItsOwnerOnlyAlsoAfterBeginningAnew) {
    const auto path = dir_ / "logs" / "Quorvalune.log";
    const auto owner_only = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
    // Under this mask an ordinarily created file would be 0644, so owner-only access has to come
    // from the log itself.
    const mode_t old_mask = ::umask(022);
    ASSERT_TRUE(start(300));
    info(target::app, "first");
    EXPECT_EQ(std::filesystem::status(path).permissions(), owner_only);
    for (int i = 0; i < 20; ++i) info(target::app, "record number {}", i);  // past the limit
    EXPECT_EQ(std::filesystem::status(path).permissions(), owner_only);
    // A file left readable by an older run is closed to others when opened.
    std::filesystem::permissions(path, std::filesystem::perms(0644));
    ASSERT_TRUE(start(300));
    ::umask(old_mask);
    EXPECT_EQ(std::filesystem::status(path).permissions(), owner_only);
}

TEST_F(LogOutputs, UnopenableFileIsReportedAndTheRestStillWorks) {
    // A regular file in the folder's place makes creating the folder fail, whatever rights the
    // test runs with.
    std::ofstream(dir_ / "logs") << "a file where the folder should be";
    auto result = start();
    ASSERT_FALSE(result);
    // init() returned an error, yet the forwarder from the same config is in place.
    error(target::app, "still forwarded");
    ASSERT_EQ(forwarded_.size(), 1u);
}

}  // namespace
}  // namespace qv::log
