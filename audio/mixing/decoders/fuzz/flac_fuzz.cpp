/*
 * Runs each libFuzzer input through the shared run_one as "flac".
 */
#include "audio/mixing/decoders/fuzz/fuzz_decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return cadro::fuzzing::run_one("flac", data, size);
}
