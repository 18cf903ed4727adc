// The ".env" reader: any file is read to its end without a crash; every
// variable it sets is a program setting a file may give, each set once, and
// each skipped line or name is one warning.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/host/host.hpp"
#include "src/env_file.hpp"

// The reader's access to the real environment is not used here.
qv::host::EnvLookup qv::host::process_env() {
    return [](const char*) -> std::optional<std::string> { return std::nullopt; };
}

namespace {

const std::filesystem::path& folder() {
    static const std::filesystem::path dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-env-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        return std::filesystem::path(pattern);
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qv::shell;
    const auto& dir = folder();
    {
        std::ofstream out(dir / ".env", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    ::chmod((dir / ".env").c_str(), 0600);
    std::map<std::string, std::string> vars;
    EnvFileOptions options;
    options.home = dir;
    const auto result = load_env_file(
        dir,
        EnvAccess{[&](const std::string& name) -> std::optional<std::string> {
                      auto it = vars.find(name);
                      return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
                  },
                  [&](const std::string& name, const std::string& value) {
                      if (vars.contains(name)) __builtin_trap();  // set twice
                      vars[name] = value;
                  }},
        options);
    if (result.error || !result.file) __builtin_trap();
    if (static_cast<std::size_t>(result.loaded) != vars.size() || result.names.size() != vars.size()) __builtin_trap();
    for (const auto& [name, value] : vars)
        if (!is_program_setting(name)) __builtin_trap();
    return 0;
}
