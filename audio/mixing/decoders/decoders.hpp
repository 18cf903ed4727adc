#pragma once
// Decoders: turn the bytes of one song, read through a SongReader, into
// interleaved 32-bit float samples offered as a Source. WAV, FLAC, Ogg
// Vorbis and MP3 are tried in that order (see decoder_new).
//
// Threads: a decoder is built on a blocking-pool thread (the build reads the
// song's first bytes and may wait on a streamed reader); afterwards it is
// used by one thread, the audio thread, and holds no lock.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "audio/mixing/mixing.hpp"

namespace cadro {

// The error of a failed build.
struct DecoderError {
    enum class Kind { UnrecognizedFormat, IoError, DecodeError, LimitError, ResetRequired, NoStreams };
    Kind kind = Kind::UnrecognizedFormat;
    std::string text;  // IoError, DecodeError and LimitError only

    // "Unrecognized format", the carried text, "Reset required", "No streams".
    std::string display() const;
    // UnrecognizedFormat, IoError("text"), ...
    std::string debug() const;
    friend bool operator==(const DecoderError&, const DecoderError&) = default;
};

// A build that stopped on a broken promise (a stream that was recognised and
// then failed to open on the second, identical read). It is thrown, like a
// failed assertion; the blocking pool turns it into a failed task.
struct DecoderBuildFailure : std::logic_error {
    using std::logic_error::logic_error;
};

// Settings read by the MP3 path only.
struct DecoderSettings {
    std::optional<std::uint64_t> stream_length;  // bytes
    bool coarse_seeking = false;
    bool gapless_playback = true;
    std::optional<std::string> format_hint;      // file extension, e.g. "mp3"
    std::optional<std::string> media_type_hint;
    bool seekable = false;  // false: the stream can only move forward
};

enum class DecoderKind { Wav, Flac, Vorbis, Mp3 };

// A decoder over one song. next() never reports an error: a read or decode
// failure gives no sample for that call and a later call tries again.
class Decoder : public Source {
public:
    virtual DecoderKind kind() const noexcept = 0;
};

class DecoderBuilder {
public:
    DecoderBuilder() = default;
    // Replaces (and destroys) a reader set before.
    DecoderBuilder& data(std::unique_ptr<SongReader> reader) {
        reader_ = std::move(reader);
        return *this;
    }
    DecoderBuilder& stream_length(std::optional<std::uint64_t> v) { settings_.stream_length = v; return *this; }
    DecoderBuilder& coarse_seeking(bool v) { settings_.coarse_seeking = v; return *this; }
    DecoderBuilder& gapless_playback(bool v) { settings_.gapless_playback = v; return *this; }
    DecoderBuilder& format_hint(std::string v) { settings_.format_hint = std::move(v); return *this; }
    DecoderBuilder& media_type_hint(std::string v) { settings_.media_type_hint = std::move(v); return *this; }
    DecoderBuilder& seekable(bool v) { settings_.seekable = v; return *this; }

    const DecoderSettings& settings() const { return settings_; }

    // Consumes the builder. Blocking-pool thread: reads the start of the
    // song (and for MP3 its first frame). Throws DecoderBuildFailure only on
    // the broken promises described above.
    std::expected<std::unique_ptr<Decoder>, DecoderError> build() &&;

private:
    std::unique_ptr<SongReader> reader_;
    DecoderSettings settings_;
};

inline std::expected<std::unique_ptr<Decoder>, DecoderError> decoder_new(DecoderBuilder builder) {
    return std::move(builder).build();
}

// The MP3 decoder's seek error; carried by SeekError::Kind::Mp3Decoder.
struct Mp3SeekError {
    enum class Kind { AccurateSeekNotSupported, RandomAccessNotSupported, Demuxer };
    Kind kind = Kind::Demuxer;
    std::string demuxer_error;  // Demuxer only: the package error's debug form

    std::string display() const;
    std::string debug() const;
    SeekError to_seek_error() const { return {SeekError::Kind::Mp3Decoder, display(), debug()}; }
};

// The names a refused seek reports.
inline constexpr const char* kFlacDecoderName =
    "cadro::decoder::flac::FlacDecoder<quorvalune_desktop_lib::song::song_reader::SongReader>";
inline constexpr const char* kVorbisDecoderName =
    "cadro::decoder::vorbis::VorbisDecoder<quorvalune_desktop_lib::song::song_reader::SongReader>";

}  // namespace cadro
