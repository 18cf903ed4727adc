// decoder_new: the probe over the format table, and the error texts.
#include <array>

#include "audio/mixing/decoders/formats.hpp"
#include "platform/runtime/runtime.hpp"

namespace cadro {

std::string DecoderError::display() const {
    switch (kind) {
    case Kind::UnrecognizedFormat: return "Unrecognized format";
    case Kind::IoError:
    case Kind::DecodeError:
    case Kind::LimitError: return text;
    case Kind::ResetRequired: return "Reset required";
    case Kind::NoStreams: return "No streams";
    }
    // Reached only when kind holds a value outside the enum, since each enumerator returns above.
    return "Unrecognized format";
}

std::string DecoderError::debug() const {
    switch (kind) {
    case Kind::UnrecognizedFormat: return "UnrecognizedFormat";
    case Kind::IoError: return "IoError(" + qv::runtime::debug_quote(text) + ")";
    case Kind::DecodeError: return "DecodeError(" + qv::runtime::debug_quote(text) + ")";
    case Kind::LimitError: return "LimitError(" + qv::runtime::debug_quote(text) + ")";
    case Kind::ResetRequired: return "ResetRequired";
    case Kind::NoStreams: return "NoStreams";
    }
    return "UnrecognizedFormat";
}

std::string Mp3SeekError::display() const {
    switch (kind) {
    case Kind::AccurateSeekNotSupported:
        return "Accurate seeking is not supported on this file/byte stream that lacks time base information";
    case Kind::RandomAccessNotSupported:
        return "The decoder needs to know the length of the file/byte stream to be able to seek backwards. "
               "You can set that by using the `DecoderBuilder` or creating a decoder using "
               "`Decoder::try_from(some_file)`.";
    case Kind::Demuxer: return "Demuxer failed to seek: " + demuxer_error;
    }
    return {};
}

std::string Mp3SeekError::debug() const {
    switch (kind) {
    case Kind::AccurateSeekNotSupported: return "AccurateSeekNotSupported";
    case Kind::RandomAccessNotSupported: return "RandomAccessNotSupported";
    // demuxer_error is already in debug form, so it goes in without the quoting that
    // DecoderError::debug gives its text.
    case Kind::Demuxer: return "Demuxer(" + demuxer_error + ")";
    }
    return {};
}

namespace detail {

std::span<const DecoderFormat> decoder_formats() {
    // Static storage keeps the table alive after the call, as the returned span only points into
    // it. The row order decides which format wins when two would accept the same bytes.
    static constexpr std::array<DecoderFormat, 4> kFormats{{
        {"wav", &wav_recognizes, &wav_open},
        {"flac", &flac_recognizes, &flac_open},
        {"vorbis", &vorbis_recognizes, &vorbis_open},
        {"mp3", &mp3_recognizes, &mp3_open},
    }};
    return kFormats;
}

}  // namespace detail

std::expected<std::unique_ptr<Decoder>, DecoderError> DecoderBuilder::build() && {
    // Without a reader there is nothing to probe, and the caller gets the same error as for
    // unknown data.
    if (!reader_) return std::unexpected(DecoderError{DecoderError::Kind::UnrecognizedFormat, {}});
    for (const auto& format : detail::decoder_formats()) {
        // The position is noted before each probe because probing consumes bytes. A reader
        // standing at 100 is sent back to 100, not to the start; one that cannot tell its position
        // is sent to 0.
        auto here = reader_->seek(0, SeekWhence::Current);
        const std::uint64_t p = here ? *here : 0;
        const bool recognized = format.recognizes(*reader_);
        (void)reader_->seek(static_cast<std::int64_t>(p), SeekWhence::Start);
        if (!recognized) continue;
        // The first format to accept is final, as the reader is moved into it and the loop cannot
        // go on. An error from open is returned as it is: a FLAC song without samples gives its
        // DecodeError, and Vorbis and MP3 are not tried.
        return format.open(std::move(reader_), settings_);
    }
    return std::unexpected(DecoderError{DecoderError::Kind::UnrecognizedFormat, {}});
}

}  // namespace cadro
