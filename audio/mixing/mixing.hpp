#pragma once
// The cadro package: the Source chain (sources, rate and channel
// conversion, the mixer and its output conversion).
#include "audio/mixing/mixer.hpp"
#include "audio/mixing/output_stream.hpp"
#include "audio/mixing/seek_error.hpp"
#include "audio/mixing/song_reader.hpp"
#include "audio/mixing/source.hpp"
#include "audio/mixing/uniform_source.hpp"
