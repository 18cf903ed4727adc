/*
 * Checks how a decoder gets built from a reader and what comes back when that goes wrong. Small
 * in-memory streams go through decoder_new, directly or by way of open_bytes, and must end as
 * exact samples, as a DecoderError of a given kind, or as a thrown DecoderBuildFailure. The
 * remaining tests pin down exact error texts and the number helpers in detail, where rounding, NaN
 * and the sign of zero matter.
 */
#include <gtest/gtest.h>

#include <random>

#include "audio/mixing/decoders/formats.hpp"
#include "audio/mixing/decoders/tests/fixtures.hpp"

namespace cadro::testing {
namespace {

TEST(DecoderError, DisplayAndDebugTexts) {
    using K = DecoderError::Kind;
    struct Case {
        DecoderError e;
        const char* display;
        const char* debug;
    };
    // Display gives the message as it is, while debug puts it in quotes and escapes the quotes
    // inside it; kinds without a message have a fixed sentence and a bare name.
    for (const auto& c : {Case{{K::UnrecognizedFormat, {}}, "Unrecognized format", "UnrecognizedFormat"},
                          Case{{K::IoError, "broken \"pipe\""}, "broken \"pipe\"", "IoError(\"broken \\\"pipe\\\"\")"},
                          Case{{K::DecodeError, "bad"}, "bad", "DecodeError(\"bad\")"},
                          Case{{K::LimitError, "too big"}, "too big", "LimitError(\"too big\")"},
                          Case{{K::ResetRequired, {}}, "Reset required", "ResetRequired"},
                          Case{{K::NoStreams, {}}, "No streams", "NoStreams"}}) {
        EXPECT_EQ(c.e.display(), c.display);
        EXPECT_EQ(c.e.debug(), c.debug);
    }
}

TEST(Mp3SeekError, TextsThroughSeekError) {
    using K = Mp3SeekError::Kind;
    auto accurate = Mp3SeekError{K::AccurateSeekNotSupported, {}}.to_seek_error();
    EXPECT_EQ(accurate.display(),
              "Error seeking: Accurate seeking is not supported on this file/byte stream that lacks time base "
              "information");
    EXPECT_EQ(accurate.debug(), "Mp3Decoder(AccurateSeekNotSupported)");
    auto random = Mp3SeekError{K::RandomAccessNotSupported, {}}.to_seek_error();
    EXPECT_EQ(random.display(),
              "Error seeking: The decoder needs to know the length of the file/byte stream to be able to seek "
              "backwards. You can set that by using the `DecoderBuilder` or creating a decoder using "
              "`Decoder::try_from(some_file)`.");
    EXPECT_EQ(random.debug(), "Mp3Decoder(RandomAccessNotSupported)");
    // The demuxer's message is itself a debug text, so it is nested as it stands: quoting it again
    // would escape the quotes around gone.
    auto demuxer = Mp3SeekError{K::Demuxer, "IoError(\"gone\")"}.to_seek_error();
    EXPECT_EQ(demuxer.display(), "Error seeking: Demuxer failed to seek: IoError(\"gone\")");
    EXPECT_EQ(demuxer.debug(), "Mp3Decoder(Demuxer(IoError(\"gone\")))");
}

TEST(DecoderBuilder, WithoutDataIsUnrecognized) {
    auto d = decoder_new(DecoderBuilder());
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind, DecoderError::Kind::UnrecognizedFormat);
}

TEST(DecoderBuilder, FormatsAreTriedInOrderWithMp3Last) {
    std::vector<std::string> names;
    // The whole list is compared, order included, so adding or moving a format has to be matched
    // here.
    for (const auto& f : detail::decoder_formats()) names.emplace_back(f.name);
    EXPECT_EQ(names, (std::vector<std::string>{"wav", "flac", "vorbis", "mp3"}));
    // Every format has a probe: data that none recognises is no song.
    for (const auto& f : detail::decoder_formats()) EXPECT_NE(f.recognizes, nullptr) << f.name;
}

TEST(DecoderBuilder, ProbesFromTheReadersCurrentPosition) {
    auto wav = make_wav16(1, 8000, {100, 200});
    // Seven filler bytes precede the song. A probe that rewound to 0 instead of to where the
    // reader stood would meet the filler and not the RIFF tag.
    std::vector<std::byte> bytes(7 + wav.size(), std::byte{0x55});
    std::copy(wav.begin(), wav.end(), bytes.begin() + 7);
    auto reader = std::make_unique<MemoryReader>(bytes);
    ASSERT_TRUE(reader->seek(7, SeekWhence::Start));
    auto d = decoder_new(std::move(DecoderBuilder().data(std::move(reader))));
    ASSERT_TRUE(d) << d.error().debug();
    EXPECT_EQ(drain(**d), (std::vector<float>{100 / 32768.0f, 200 / 32768.0f}));
}

// The C++ standard fixes the sequence mt19937 gives for a seed, so a seed names the same bytes on
// every platform.
std::vector<std::byte> random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::byte> out(n);
    for (auto& b : out) b = static_cast<std::byte>(rng() & 0xFF);
    return out;
}

std::vector<std::byte> text_bytes() {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "This is not a song, only a line of plain text. ";
    std::vector<std::byte> out(s.size());
    std::memcpy(out.data(), s.data(), s.size());
    return out;
}

TEST(DecoderBuilder, NotASongIsRefusedByTheMp3Path) {
    // Fixed seeds: these random bytes hold nothing that passes for a frame.
    const std::pair<const char*, std::vector<std::byte>> inputs[] = {
        {"random bytes, seed 1", random_bytes(40000, 1)},
        {"random bytes, seed 2", random_bytes(40000, 2)},
        {"plain text", text_bytes()},
        {"no bytes", {}},
    };
    for (const auto& [name, bytes] : inputs) {
        // open_bytes passes the "mp3" hint, so this also shows that a hint alone does not get data
        // accepted.
        auto d = open_bytes(bytes);
        // The streamed text is evaluated only when the assertion fails, that is when d holds a
        // decoder; otherwise *d would not be allowed.
        ASSERT_FALSE(d.has_value()) << name << " was taken for a " << static_cast<int>((*d)->kind()) << " stream";
        EXPECT_EQ(d.error().kind, DecoderError::Kind::UnrecognizedFormat) << name << ": " << d.error().debug();
        EXPECT_EQ(d.error().display(), "Unrecognized format") << name;
    }
}

TEST(DecoderBuilder, ReaderFailingAtTheStartIsAnIoError) {
    auto reader = std::make_unique<MemoryReader>(random_bytes(1000, 3));
    // The very first read fails. That must be told apart from data which was read and which no
    // format recognises.
    reader->fail_reads_after(0);
    auto d = decoder_new(std::move(DecoderBuilder().data(std::move(reader))));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind, DecoderError::Kind::IoError);
    EXPECT_EQ(d.error().display(), "read failed");
}

// A reader whose bytes change once the probe rewinds it: the format was
// recognised and then vanished.
class ShiftingReader : public MemoryReader {
public:
    using MemoryReader::MemoryReader;
    std::expected<std::size_t, IoError> read(std::span<std::byte> buf) override {
        // The position has to be taken before the read moves it. Calling the base class by name
        // keeps this query out of the override below.
        auto at = MemoryReader::seek(0, SeekWhence::Current);
        auto n = MemoryReader::read(buf);
        // Only a read that starts at offset 0 is changed, which turns RIFF into XIFF. A count
        // above zero also proves that buf[0] exists.
        if (rewound_ && n && *n > 0 && at && *at == 0) buf[0] = std::byte{'X'};
        return n;
    }
    std::expected<std::uint64_t, IoError> seek(std::int64_t o, SeekWhence w) override {
        // Any seek from the start sets the flag, whatever its offset, and nothing clears it: reads
        // before it show the true bytes, later ones the changed start.
        if (w == SeekWhence::Start) rewound_ = true;
        return MemoryReader::seek(o, w);
    }

private:
    bool rewound_ = false;
};

TEST(DecoderBuilder, RecognisedStreamThatFailsToReopenIsABrokenBuild) {
    auto reader = std::make_unique<ShiftingReader>(make_wav16(1, 8000, {1, 2}));
    // Recognition followed by a failed open is thrown, not returned as a DecoderError like the
    // refusals above.
    EXPECT_THROW((void)decoder_new(std::move(DecoderBuilder().data(std::move(reader)))), DecoderBuildFailure);
}

TEST(Mp3GapSamples, WholeFramesOfTheGap) {
    // 10 ms at 44100 Hz is 441 frames, so 882 samples in two channels; 1 ms at 48000 Hz is 48
    // frames, so 96. An odd count would split a frame and shift left into right.
    EXPECT_EQ(detail::mp3_gap_samples({0, 10'000'000}, 44100, 2), 882u);
    EXPECT_EQ(detail::mp3_gap_samples({0, 1'000'000}, 48000, 2), 96u);  // ceil gives 97
    EXPECT_EQ(detail::mp3_gap_samples({0, 0}, 48000, 2), 0u);
}

TEST(SaturatingFloatCast, ClampsNaNNegativeAndHuge) {
    // A plain cast of NaN or of an out-of-range float to an integer is undefined in C++, hence the
    // pinned results: 0 for NaN and negatives, the type's maximum for 1e20. Values in range drop
    // their fraction.
    EXPECT_EQ(detail::saturating_float_cast<std::uint32_t>(std::nanf("")), 0u);
    EXPECT_EQ(detail::saturating_float_cast<std::uint32_t>(-5.0f), 0u);
    EXPECT_EQ(detail::saturating_float_cast<std::uint32_t>(1e20f), 4294967295u);
    EXPECT_EQ(detail::saturating_float_cast<std::uint32_t>(66150.9f), 66150u);
}

}  // namespace
}  // namespace cadro::testing

namespace cadro::testing {
namespace {

TEST(SampleHelpers, BuildTheSameOptionalAsTheStandardWay) {
    for (float v : {0.0f, -0.0f, 1.0f, -1.0f, 0.999969482421875f, 1e-30f}) {
        const auto s = detail::sample(v);
        ASSERT_TRUE(s.has_value());
        // Bits are compared because 0.0f == -0.0f holds, so a lost sign would pass an ordinary
        // comparison.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(*s), std::bit_cast<std::uint32_t>(v));
    }
    EXPECT_FALSE(detail::no_sample().has_value());
    EXPECT_EQ(detail::sample(std::optional<float>{}), std::nullopt);
    EXPECT_EQ(detail::sample(std::optional<float>{0.25f}), 0.25f);
}

}  // namespace
}  // namespace cadro::testing
