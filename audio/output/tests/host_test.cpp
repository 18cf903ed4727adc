/*
 * Pins the list of hosts, the codes, names and sizes of the sample formats, and what the host and
 * device base classes do when a backend overrides only the required methods. The two bare classes
 * below supply that minimum, so the optional calls made on them reach the base class defaults.
 * Those defaults answer with an error or a null device.
 */
#include "audio/output/host.hpp"

#include <gtest/gtest.h>

#include "audio/output/sample_format.hpp"

namespace vask {
namespace {

TEST(Hosts, DriverHostIsListedFirstAndSharedModeIsTheDefault) {
    const auto kinds = host_list();
    ASSERT_EQ(kinds.size(), 2u);
    EXPECT_EQ(kinds[0], AudioHostKind::Asio);
    EXPECT_EQ(kinds[1], AudioHostKind::Wasapi);
    EXPECT_EQ(static_cast<int>(AudioHostKind::Asio), 0);
    EXPECT_EQ(static_cast<int>(AudioHostKind::Wasapi), 1);
    EXPECT_EQ(host_name(AudioHostKind::Asio), "ASIO");
    EXPECT_EQ(host_name(AudioHostKind::Wasapi), "WASAPI");
    EXPECT_EQ(default_host_kind(), AudioHostKind::Wasapi);
}

TEST(SampleFormats, CodesAndNames) {
    const char* names[] = {"I8", "I16", "I24", "I32", "I64", "U8", "U16", "U32", "U64", "F32", "F64"};
    // Indexed by format code, like the names. I24 at code 2 takes 4 bytes, not 3, so buffer sizes
    // cannot be worked out from the bit count in the name.
    const std::size_t sizes[] = {1, 2, 4, 4, 8, 1, 2, 4, 8, 4, 8};
    for (int code = 0; code <= 10; ++code) {
        const auto f = static_cast<SampleFormat>(code);
        EXPECT_EQ(sample_format_name(f), names[code]);
        EXPECT_EQ(sample_format_size(f), sizes[code]);
    }
}

// A device that implements only what every host must.
class BareDevice : public AudioDevice {
public:
    AudioHostKind host_kind() const noexcept override { return AudioHostKind::Asio; }
    std::expected<std::string, HostQueryError> raw_name() const override { return "bare"; }
    std::expected<std::vector<SupportedConfigRange>, SupportedStreamConfigsError> supported_output_configs()
        const override {
        return std::vector<SupportedConfigRange>{};
    }
};

// Even a host whose listing fails must answer the default device query, which returns null here
// instead of an error.
class BareHost : public AudioHost {
public:
    AudioHostKind kind() const noexcept override { return AudioHostKind::Asio; }
    std::expected<std::unique_ptr<DeviceIter>, HostQueryError> devices() override {
        return std::unexpected(HostQueryError::backend_specific("no driver list"));
    }
};

TEST(HostSeam, OptionalOperationsSayNotSupported) {
    BareDevice device;
    const auto config = device.default_output_config();
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().kind, DefaultStreamConfigErrorKind::StreamTypeNotSupported);
    EXPECT_EQ(config.error().display(), "The requested stream type is not supported by the device.");

    bool data_dropped = false;
    // Sets the flag when the object that currently owns the pointer is destroyed. Moving hands the
    // pointer over and leaves null behind, so destroying a moved-from callback does not count as
    // dropping it. The move constructor also rules out copies, which makes the lambda move-only.
    struct Flag {
        bool* flag;
        ~Flag() {
            if (flag) *flag = true;
        }
        Flag(bool* f) : flag(f) {}
        Flag(Flag&& o) noexcept : flag(std::exchange(o.flag, nullptr)) {}
    };
    auto stream = device.build_output_stream({2, 48000, {}}, SampleFormat::F32,
                                             [f = Flag(&data_dropped)](OutputData&, const OutputTimestamp&) noexcept {},
                                             [](const StreamRuntimeError&) noexcept {});
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().kind, BuildStreamErrorKind::StreamConfigNotSupported);
    EXPECT_TRUE(data_dropped) << "a failed build destroys the data callback";

    BareHost host;
    EXPECT_EQ(host.default_output_device(), nullptr);
}

}  // namespace
}  // namespace vask
