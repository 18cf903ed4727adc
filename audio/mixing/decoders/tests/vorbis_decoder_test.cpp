#include <gtest/gtest.h>
#include <vorbis/vorbisfile.h>

#include <cstdio>

#include "audio/mixing/decoders/tests/fixtures.hpp"

namespace cadro::testing {
namespace {

// The plain libvorbisfile loop the decoder must match sample for sample.
std::vector<float> ov_read_float_loop(const std::filesystem::path& file) {
    OggVorbis_File vf;
    std::vector<float> out;
    if (ov_fopen(file.c_str(), &vf) != 0) return out;
    const int channels = ov_info(&vf, -1)->channels;
    for (;;) {
        float** pcm = nullptr;
        int link = 0;
        const long n = ov_read_float(&vf, &pcm, 4096, &link);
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

}  // namespace
}  // namespace cadro::testing
