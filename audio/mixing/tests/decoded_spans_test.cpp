// Real decoders report one span per packet; converting their output must
// not depend on that packing. The fixtures are half a second of two sines
// at 44.1 kHz stereo, made with
//   sox -n -r 44100 -c 2 tone_44100_stereo.<mp3|ogg> synth 0.5 sine 440 sine 660
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "audio/mixing/decoders/decoders.hpp"
#include "audio/mixing/rate_converter.hpp"
#include "audio/mixing/tests/test_sources.hpp"
#include "audio/mixing/uniform_source.hpp"

namespace cadro {
namespace {

// Serves a byte vector as a SongReader. pos_ stays at or below bytes_.size(), which keeps the
// subtraction in read() from wrapping.
class BytesReader : public SongReader {
public:
    explicit BytesReader(std::vector<char> bytes) : bytes_(std::move(bytes)) {}
    std::expected<std::size_t, IoError> read(std::span<std::byte> buf) override {
        // At the end of the data n is 0, so the end shows as an empty read and not as an error.
        const std::size_t n = std::min(buf.size(), bytes_.size() - pos_);
        std::memcpy(buf.data(), bytes_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    std::expected<std::uint64_t, IoError> seek(std::int64_t offset, SeekWhence whence) override {
        const std::int64_t base = whence == SeekWhence::Start     ? 0
                                  : whence == SeekWhence::Current ? static_cast<std::int64_t>(pos_)
                                                                  : static_cast<std::int64_t>(bytes_.size());
        // The check comes before pos_ is changed, so a refused seek leaves the position alone:
        // from position 40, Current with -50 gives -10 and an error.
        if (base + offset < 0) return std::unexpected(IoError{"negative position"});
        // A target past the end is clamped: 20 beyond the end of 100 bytes lands on 100.
        pos_ = std::min<std::uint64_t>(static_cast<std::uint64_t>(base + offset), bytes_.size());
        return pos_;
    }
    std::optional<std::uint64_t> byte_len() const override { return bytes_.size(); }

private:
    std::vector<char> bytes_;
    std::size_t pos_ = 0;
};

// Each call builds a separate decoder from the start of the file. A failure is recorded without
// ending the test and null is returned, so callers must check the result.
std::unique_ptr<Decoder> open(const std::string& name) {
    std::ifstream f(std::string(QV_TEST_DATA_DIR) + "/" + name, std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(f), {}};
    auto reader = std::make_unique<BytesReader>(std::move(bytes));
    // Read now because the reader is moved into the builder below.
    const auto len = reader->byte_len();
    auto decoder = decoder_new(std::move(DecoderBuilder()
                                             .data(std::move(reader))
                                             .seekable(true)
                                             .format_hint("mp3")
                                             .stream_length(len)
                                             .gapless_playback(true)));
    EXPECT_TRUE(decoder) << name;
    return decoder ? std::move(*decoder) : nullptr;
}

class DecodedSpans : public ::testing::TestWithParam<const char*> {};

TEST_P(DecodedSpans, ResampleLikeTheWholeDecodedStream) {
    auto whole = open(GetParam());
    ASSERT_TRUE(whole);
    // Without spans the comparison would pass without testing how packets are joined.
    ASSERT_TRUE(whole->current_span_len()) << "packet decoders report spans";
    const std::uint16_t channels = whole->channels();
    const auto samples = testing::drain(*whole);
    // Half a second of stereo at 44.1 kHz is 22050 * 2 = 44100 samples, so this catches decoding
    // that stops early.
    ASSERT_GT(samples.size(), 40000u);

    // The reference converts all samples as one piece, with no span boundaries in it.
    const auto expected = testing::resample_whole(samples, 44100, 48000, channels);

    // Needs a fresh decoder, since the first one has been drained.
    UniformSource converted(open(GetParam()), channels, 48000);
    const auto got = testing::drain(converted);
    ASSERT_EQ(got.size(), expected.size());
    // Compares exactly, without a tolerance: a span boundary may not change even the last bit of a
    // sample.
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "sample " << i;
}

INSTANTIATE_TEST_SUITE_P(Formats, DecodedSpans, ::testing::Values("tone_44100_stereo.mp3", "tone_44100_stereo.ogg"),
                         [](const auto& info) {
                             // Names each test by the text after the last dot, giving mp3 and ogg,
                             // because a full file name holds characters that test names do not
                             // allow.
                             return std::string(info.param).substr(std::string(info.param).rfind('.') + 1);
                         });

}  // namespace
}  // namespace cadro
