/*
 * Checks the display and debug texts of the output error types, and their equality. Each error is
 * turned into strings while the case table is built, and one parameterized test then compares
 * actual with expected text. That keeps errors of unrelated types in a single table.
 */
#include "audio/output/errors.hpp"

#include <gtest/gtest.h>

namespace vask {
namespace {

struct TextCase {
    std::string display;
    std::string debug;
    std::string expected_display;
    std::string expected_debug;
};

class ErrorTexts : public testing::TestWithParam<TextCase> {};

TEST_P(ErrorTexts, DisplayAndDebug) {
    const auto& c = GetParam();
    EXPECT_EQ(c.display, c.expected_display);
    EXPECT_EQ(c.debug, c.expected_debug);
}

// Accepts any type with display() and debug(). The actual texts go first and the expected ones
// last; all four fields are strings, so a swapped order would still compile.
template <class E>
TextCase texts(const E& e, std::string display, std::string debug) {
    return {e.display(), e.debug(), std::move(display), std::move(debug)};
}

const std::string kUnplugged = "The requested device is no longer available. For example, it has been unplugged.";
const std::string kBackend = "A backend-specific error has occurred: ";

// A kind with its own sentence displays that sentence, while a kind without one displays its bare
// name, as StreamIdOverflow does. Debug text is the kind's name, except that BackendSpecific also
// nests its description. A BackendSpecificError on its own has no such outer wrapper.
INSTANTIATE_TEST_SUITE_P(
    Table, ErrorTexts,
    testing::Values(
        texts(BackendSpecificError{"boom"}, kBackend + "boom", "BackendSpecificError { description: \"boom\" }"),
        texts(HostQueryError::backend_specific("no list"), kBackend + "no list",
              "BackendSpecific { err: BackendSpecificError { description: \"no list\" } }"),
        texts(DefaultStreamConfigError{DefaultStreamConfigErrorKind::DeviceNotAvailable, {}}, kUnplugged,
              "DeviceNotAvailable"),
        texts(StreamRuntimeError{StreamRuntimeErrorKind::DeviceNotAvailable, {}}, kUnplugged, "DeviceNotAvailable"),
        texts(DefaultStreamConfigError{DefaultStreamConfigErrorKind::StreamTypeNotSupported, {}},
              "The requested stream type is not supported by the device.", "StreamTypeNotSupported"),
        texts(StreamRuntimeError::backend_specific("Device lost (0x88890004)"), kBackend + "Device lost (0x88890004)",
              "BackendSpecific { err: BackendSpecificError { description: \"Device lost (0x88890004)\" } }"),
        texts(BuildStreamError{BuildStreamErrorKind::StreamIdOverflow, {}}, "StreamIdOverflow", "StreamIdOverflow"),
        texts(BuildStreamError{BuildStreamErrorKind::InvalidArgument, {}}, "InvalidArgument", "InvalidArgument"),
        texts(BuildStreamError{BuildStreamErrorKind::StreamConfigNotSupported, {}}, "StreamConfigNotSupported",
              "StreamConfigNotSupported"),
        texts(SupportedStreamConfigsError{SupportedStreamConfigsErrorKind::InvalidArgument, {}}, "InvalidArgument",
              "InvalidArgument"),
        texts(PlayStreamError{PlayStreamErrorKind::DeviceNotAvailable, {}}, kUnplugged, "DeviceNotAvailable"),
        // Quotes, backslashes and control characters are escaped in debug form only.
        texts(BuildStreamError::backend_specific("say \"hi\"\\\n\x01"), kBackend + "say \"hi\"\\\n\x01",
              "BackendSpecific { err: BackendSpecificError { description: \"say \\\"hi\\\"\\\\\\n\\u{1}\" } }")));

// The kind alone does not decide equality: two backend-specific errors are equal only if their
// descriptions match too.
TEST(ErrorEquality, BackendSpecificComparesItsDescription) {
    EXPECT_EQ(PlayStreamError::backend_specific("a"), PlayStreamError::backend_specific("a"));
    EXPECT_NE(PlayStreamError::backend_specific("a"), PlayStreamError::backend_specific("b"));
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_NE(PlayStreamError::backend_specific("a"), (PlayStreamError{PlayStreamErrorKind::DeviceNotAvailable, {}}));
}

}  // namespace
}  // namespace vask
