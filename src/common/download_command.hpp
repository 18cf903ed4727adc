// The message of the download channel, from the download commands to the
// download manager.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "src/common/params.hpp"

namespace qv {

struct DownloadCommand {
    struct ClearStorage {};
    struct GetStorageUsage {
        runtime::OneshotSender<std::string> reply;  // the usage, worded for display
    };
    struct DownloadSongs {
        PlaylistData playlist;
        std::vector<SongData> songs;
    };
    struct DeleteSongs {
        PlaylistData playlist;
        std::vector<SongData> songs;
        bool is_partial_deletion = false;
        runtime::OneshotSender<std::string> reply;  // empty on success, else the error text
    };

    using Variant = std::variant<ClearStorage, GetStorageUsage, DownloadSongs, DeleteSongs>;
    Variant value;

    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    DownloadCommand(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit on purpose
};

std::string_view variant_name(const DownloadCommand& command);

using DownloadSender = runtime::Sender<DownloadCommand>;
using DownloadReceiver = runtime::Receiver<DownloadCommand>;

}  // namespace qv
