// The artwork cache's hot paths: the key of a URL, and a lookup that hits
// (one metadata query, no lock, no request).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "platform/log/log.hpp"
#include "src/image_cache/image_cache.hpp"

namespace {

namespace fs = std::filesystem;
using qv::image_cache::image_cache_key;

const std::string kUrl =
    "https://cdn.example.com/artwork/2f/7a/2f7a9c1e-0b44-4d1e-9b52-5d1c0e6f9a10/cover-600x600.jpg?v=3";

void BM_Key(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(image_cache_key(kUrl));
    }
}
BENCHMARK(BM_Key);

void BM_LookupHit(benchmark::State& state) {
    qv::log::LogConfig quiet;  // no debug record per lookup
    quiet.max_level = qv::log::Level::Info;
    quiet.console = qv::log::Console::None;
    (void)qv::log::init(std::move(quiet));
    const fs::path dir = fs::temp_directory_path() / ("qv-bench-image-cache-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / image_cache_key(kUrl)) << std::string(50'000, 'x');
    auto cache = qv::image_cache::image_cache_with_max_size(dir);
    if (!cache) {
        state.SkipWithError(cache.error().display().c_str());
        return;
    }
    for (auto _ : state) {
        auto path = cache->get_image(kUrl);
        benchmark::DoNotOptimize(path);
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_LookupHit);

}  // namespace

BENCHMARK_MAIN();
