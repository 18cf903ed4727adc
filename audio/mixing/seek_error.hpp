#pragma once
// The error of every try_seek in a playback chain, with its display and
// debug texts. The decoders own the variants' payloads.
#include <string>

namespace cadro {

struct SeekError {
    enum class Kind {
        NotSupported,  // payload: the name of the source that cannot seek
        Mp3Decoder,    // payload: the MP3 seek error's display text (cadro::Mp3SeekError,
                       // audio/mixing/decoders/decoders.hpp, makes it and its debug text)
        WavDecoder,    // payload: the WAV reader's I/O error display text
        Other,         // payload: the error's debug text
    };
    Kind kind = Kind::Other;
    std::string payload;
    // Debug text of the payload where it differs from its display text
    // (MP3 and WAV errors); empty means "same as payload".
    std::string payload_debug;

    static SeekError not_supported(std::string source_name) {
        return {Kind::NotSupported, std::move(source_name), {}};
    }

    // "Seeking is not supported by source: <name>", "Error seeking: ...", ...
    std::string display() const {
        switch (kind) {
        case Kind::NotSupported: return "Seeking is not supported by source: " + payload;
        case Kind::Mp3Decoder: return "Error seeking: " + payload;
        case Kind::WavDecoder: return "Error seeking in wav source: " + payload;
        case Kind::Other: return "An error occurred";
        }
        return "An error occurred";
    }

    std::string debug() const {
        const std::string& d = payload_debug.empty() ? payload : payload_debug;
        switch (kind) {
        case Kind::NotSupported: return "NotSupported { underlying_source: \"" + payload + "\" }";
        case Kind::Mp3Decoder: return "Mp3Decoder(" + d + ")";
        case Kind::WavDecoder: return "WavDecoder(" + d + ")";
        case Kind::Other: return "Other(" + d + ")";
        }
        return "Other(" + d + ")";
    }
};

}  // namespace cadro
