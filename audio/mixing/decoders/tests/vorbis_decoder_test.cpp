#include <gtest/gtest.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "audio/mixing/decoders/tests/fixtures.hpp"

namespace cadro::testing {
namespace {

// The plain libvorbisfile loop the decoder must match sample for sample
// (opened by seeking, as oggdec opens a file; holes are passed over).
std::vector<float> ov_read_float_loop(const std::filesystem::path& file) {
    OggVorbis_File vf;
    std::vector<float> out;
    if (ov_fopen(file.c_str(), &vf) != 0) return out;
    const int channels = ov_info(&vf, -1)->channels;
    for (;;) {
        float** pcm = nullptr;
        int link = 0;
        const long n = ov_read_float(&vf, &pcm, 4096, &link);
        if (n == OV_HOLE) continue;
        if (n <= 0) break;
        for (long f = 0; f < n; ++f)
            for (int c = 0; c < channels; ++c) out.push_back(pcm[c][f]);
    }
    ov_clear(&vf);
    return out;
}

TEST(VorbisDecoder, EqualsAPlainOvReadFloatLoop) {
    TempDir dir;
    write_file(dir / "in.wav", make_wav16(2, 44100, stereo_tone(30000, 44100)));
    ASSERT_TRUE(run("oggenc -Q -q 3 -o " + (dir / "s.ogg").string() + " " + (dir / "in.wav").string()));
    const auto want = ov_read_float_loop(dir / "s.ogg");
    ASSERT_GT(want.size(), 50000u);

    auto d = open_bytes(read_file(dir / "s.ogg"));
    ASSERT_TRUE(d) << d.error().debug();
    EXPECT_EQ((*d)->kind(), DecoderKind::Vorbis);
    EXPECT_EQ((*d)->channels(), 2);
    EXPECT_EQ((*d)->sample_rate(), 44100u);
    EXPECT_EQ((*d)->total_duration(), std::nullopt);
    ASSERT_TRUE((*d)->current_span_len());
    EXPECT_EQ((*d)->size_hint().lower, *(*d)->current_span_len());
    EXPECT_EQ(drain(**d), want);
}

TEST(VorbisDecoder, RefusesToSeek) {
    auto ogg = encode(make_wav16(1, 8000, std::vector<std::int16_t>(8000, 100)), "oggenc -Q -o {out} {in}", "ogg");
    auto d = open_bytes(ogg);
    ASSERT_TRUE(d);
    auto r = (*d)->try_seek({0, 0});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "Seeking is not supported by source: "
              "cadro::decoder::vorbis::VorbisDecoder<quorvalune_desktop_lib::song::song_reader::SongReader>");
}

TEST(VorbisDecoder, DecodesWithoutSeekingTheReader) {
    auto ogg = encode(make_wav16(1, 8000, std::vector<std::int16_t>(8000, 100)), "oggenc -Q -o {out} {in}", "ogg");
    auto reader = std::make_unique<MemoryReader>(ogg);
    auto* raw = reader.get();
    auto d = decoder_new(std::move(DecoderBuilder().data(std::move(reader))));
    ASSERT_TRUE(d);
    raw->fail_seeks();
    EXPECT_EQ(drain(**d).size(), 8000u);
}

// Old encoders (libVorbis 1.1.0 among them) let the page of the last header
// packet carry the first audio packets; ogginfo warns that such a stream
// "does not have headers correctly framed". The fixture is an oggenc file
// whose pages are rebuilt that way by frame_headers_with_audio (packets and
// granule positions unchanged). oggdec opens local files by seeking and
// starts after the header pages, so the audio packets on them are never
// decoded; a decoder that reads straight on decodes them and plays extra
// frames at the start. The decoder must give what oggdec gives, whether the
// song is local or streamed (no seeking, no length).
class VorbisOldFraming : public ::testing::TestWithParam<std::size_t> {};

TEST_P(VorbisOldFraming, DecodesExactlyLikeOggdecLocalOrStreamed) {
    TempDir dir;
    write_file(dir / "in.wav", make_wav16(2, 44100, stereo_tone(3 * 44100, 44100)));
    ASSERT_TRUE(run("oggenc -Q -q 3 -o " + (dir / "s.ogg").string() + " " + (dir / "in.wav").string()));
    const auto old = frame_headers_with_audio(read_file(dir / "s.ogg"), GetParam());
    ASSERT_FALSE(old.empty());
    const auto file = dir / "old.ogg";
    write_file(file, old);
    ASSERT_TRUE(run("ogginfo " + file.string() + " | grep -q 'not have headers correctly framed'"));

    const auto want = ov_read_float_loop(file);
    ASSERT_TRUE(run("oggdec -Q -R -o " + (dir / "ref.raw").string() + " " + file.string()));
    ASSERT_EQ(std::filesystem::file_size(dir / "ref.raw") / 2, want.size());  // 16-bit samples

    for (bool streamed : {false, true}) {
        auto reader = std::make_unique<MemoryReader>(old, !streamed);
        auto* raw = reader.get();
        DecoderBuilder b;
        b.data(std::move(reader));
        if (!streamed) b.seekable(true).stream_length(old.size());
        auto d = decoder_new(std::move(b));
        ASSERT_TRUE(d) << d.error().debug();
        if (streamed) raw->fail_seeks();
        const auto got = drain(**d);
        ASSERT_EQ(got.size(), want.size()) << (streamed ? "streamed" : "local");
        EXPECT_EQ(got, want) << (streamed ? "streamed" : "local");
    }
}

INSTANTIATE_TEST_SUITE_P(AudioOnHeaderPage, VorbisOldFraming, ::testing::Values(2, 0),
                         [](const auto& info) { return info.param == 0 ? std::string("FullPage") : "TwoPackets"; });

TEST(VorbisDecoder, HoleInTheStreamIsSkippedAndTheSongPlaysToItsEnd) {
    TempDir dir;
    const std::size_t frames = 5 * 44100;
    auto ogg = encode(make_wav16(2, 44100, stereo_tone(frames, 44100)), "oggenc -Q -q 3 -o {out} {in}", "ogg");
    ASSERT_GT(ogg.size(), 15000u);
    // 1500 bytes in the middle overwritten: the pages there fail
    // their checksum and the decoder meets a hole.
    std::uint32_t x = 12345;
    for (std::size_t i = ogg.size() / 2; i < ogg.size() / 2 + 1500; ++i) {
        x = x * 1664525u + 1013904223u;
        ogg[i] = static_cast<std::byte>(x >> 24);
    }
    write_file(dir / "hole.ogg", ogg);
    const auto want = ov_read_float_loop(dir / "hole.ogg");
    ASSERT_LT(want.size(), frames * 2);
    ASSERT_GT(want.size(), frames * 2 / 4);

    auto d = open_bytes(ogg);
    ASSERT_TRUE(d) << d.error().debug();
    // The chain ends the song on the first call that gives no sample.
    EXPECT_EQ(drain(**d, 1), want);
    EXPECT_TRUE(drain(**d, 4).empty());
}

// Each Vorbis channel carries its own tone; every output channel must carry
// the tone of the speaker WAV order puts there. The names follow the order
// Vorbis streams give their channels in for each count, and the WAV order the
// channel converter and the devices expect.
struct ChannelOrder {
    std::vector<const char*> vorbis;
    std::vector<const char*> wav;
};
void PrintTo(const ChannelOrder& o, std::ostream* os) { *os << o.vorbis.size() << " channels"; }

class VorbisChannels : public ::testing::TestWithParam<ChannelOrder> {};

TEST_P(VorbisChannels, EverySpeakerGetsItsOwnTone) {
    const auto& order = GetParam();
    const auto n = static_cast<std::uint16_t>(order.vorbis.size());
    const std::uint32_t rate = 48000;
    // The encoder low-passes the LFE channel of 5.1 and 7.1: its tone is low.
    const auto tone = [&](std::uint16_t c) { return std::string(order.vorbis[c]) == "LFE" ? 80.0 : 300.0 + 200.0 * c; };
    const auto ogg = vorbis_song(n, rate, rate / 2, [&](std::size_t f, std::uint16_t c) {
        return static_cast<float>(0.3 * std::sin(2.0 * M_PI * tone(c) * static_cast<double>(f) / rate));
    });
    ASSERT_FALSE(ogg.empty());
    auto d = open_bytes(ogg);
    ASSERT_TRUE(d) << d.error().debug();
    ASSERT_EQ((*d)->channels(), n);
    const auto got = drain(**d);
    ASSERT_GT(got.size(), std::size_t{rate} / 4 * n);
    for (std::uint16_t out = 0; out < n; ++out) {
        const auto at = std::find_if(order.vorbis.begin(), order.vorbis.end(),
                                     [&](const char* name) { return std::string(name) == order.wav[out]; });
        ASSERT_NE(at, order.vorbis.end());
        const auto want = static_cast<std::uint16_t>(at - order.vorbis.begin());
        const double own = tone_power(got, n, out, tone(want), rate);
        EXPECT_GT(own, 0.01) << order.wav[out] << " is silent";
        for (std::uint16_t other = 0; other < n; ++other) {
            if (other == want) continue;
            EXPECT_GT(own, 100.0 * tone_power(got, n, out, tone(other), rate))
                << "output channel " << out << " (" << order.wav[out] << ") carries Vorbis channel " << other << " ("
                << order.vorbis[other] << ")";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    OneToEight, VorbisChannels,
    ::testing::Values(ChannelOrder{{"M"}, {"M"}}, ChannelOrder{{"L", "R"}, {"L", "R"}},
                      ChannelOrder{{"L", "C", "R"}, {"L", "R", "C"}},
                      ChannelOrder{{"FL", "FR", "RL", "RR"}, {"FL", "FR", "RL", "RR"}},
                      ChannelOrder{{"FL", "C", "FR", "RL", "RR"}, {"FL", "FR", "C", "RL", "RR"}},
                      ChannelOrder{{"FL", "C", "FR", "RL", "RR", "LFE"}, {"FL", "FR", "C", "LFE", "RL", "RR"}},
                      ChannelOrder{{"FL", "C", "FR", "SL", "SR", "RC", "LFE"}, {"FL", "FR", "C", "LFE", "RC", "SL", "SR"}},
                      ChannelOrder{{"FL", "C", "FR", "SL", "SR", "RL", "RR", "LFE"},
                                   {"FL", "FR", "C", "LFE", "RL", "RR", "SL", "SR"}}),
    [](const auto& info) { return std::to_string(info.param.vorbis.size()) + "Channels"; });

}  // namespace
}  // namespace cadro::testing
