/*
 * Checks the two text helpers with tables of cases, each pairing an input with the expected
 * result. One suite compares the quoted form byte for byte, the other compares a yes or no for a
 * file name.
 */
#include "platform/runtime/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace qv::runtime {
namespace {

struct QuoteCase {
    std::string in;
    std::string out;
};

class DebugQuote : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(DebugQuote, EscapesLikeTheDebugForm) { EXPECT_EQ(debug_quote(GetParam().in), GetParam().out); }

// Raw literals hold the expected backslashes as written. The control-character case gives its
// length, 4, because a plain C string would end at its leading NUL. The two UTF-8 bytes of the
// accented letter must come through unchanged.
INSTANTIATE_TEST_SUITE_P(Texts, DebugQuote,
                         ::testing::Values(QuoteCase{"", R"("")"},
                                           QuoteCase{R"(say "hi" \ there)", R"("say \"hi\" \\ there")"},
                                           QuoteCase{"a\nb\rc\td", R"("a\nb\rc\td")"},
                                           QuoteCase{std::string("\0\x01\x1f\x7f", 4), R"("\0\u{1}\u{1f}\u{7f}")"},
                                           QuoteCase{"caf\xc3\xa9", "\"caf\xc3\xa9\""}));

class SafeFileName : public ::testing::TestWithParam<std::pair<std::string, bool>> {};

TEST_P(SafeFileName, OnlyOneComponentOfTheSafeCharacters) {
    EXPECT_EQ(is_safe_file_name(GetParam().first), GetParam().second) << GetParam().first;
}

// Three dots pass, since just the one-dot and two-dot names are special. The last case gives its
// length so that the NUL inside it reaches the check.
INSTANTIATE_TEST_SUITE_P(Names, SafeFileName,
                         ::testing::Values(std::pair{std::string("abc-DEF_12.3"), true},
                                           std::pair{std::string("..."), true}, std::pair{std::string(""), false},
                                           std::pair{std::string("."), false}, std::pair{std::string(".."), false},
                                           std::pair{std::string("a/b"), false}, std::pair{std::string("a b"), false},
                                           std::pair{std::string("caf\xc3\xa9"), false},
                                           std::pair{std::string("a\0b", 3), false}));

}  // namespace
}  // namespace qv::runtime
