#include "src/assembly.hpp"

#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "audio/output/output.hpp"
#include "platform/audio_driver/audio_driver.hpp"
#include "platform/audio_endpoints/audio_endpoints.hpp"
#include "platform/credentials/credentials.hpp"
#include "platform/host/gtk/gtk.hpp"
#include "platform/host/host.hpp"
#include "platform/host/plugins/plugins.hpp"
#include "platform/log/log.hpp"
#include "platform/media_session/media_session.hpp"
#include "platform/runtime/runtime.hpp"
#include "plugins/auth-tokens/auth_tokens.hpp"
#include "plugins/native-timers/native_timers.hpp"
#include "plugins/updater/updater.hpp"
#include "src/app.hpp"
#include "src/commands.hpp"
#include "src/download_manager/download_manager.hpp"
#include "src/orchestrator/orchestrator.hpp"
#include "src/os_media_controls/os_media_controls.hpp"

#ifndef QV_UPDATER_ENDPOINT
#define QV_UPDATER_ENDPOINT ""
#endif
#ifndef QV_UPDATER_PUBKEY
#define QV_UPDATER_PUBKEY ""
#endif

namespace qv::shell {
namespace {

// The long-lived workers the set-up step starts, owned here and ended in
// order once the host has returned (its Exit event closed both command
// channels).
struct RunningWorkers {
    std::thread orchestrator;
    std::optional<runtime::JoinHandle<void>> download_manager;
    // Closed again here: a host whose set-up failed ends without its Exit.
    std::optional<OrchestratorSender> orchestrator_tx;
    std::optional<DownloadSender> download_tx;

    // Main thread, after the host. The orchestrator's loop sees its channel
    // end and returns, dropping its players and streams; the song workers
    // end once the audio has let go of their songs; the download manager
    // sees its channel end. The exit deadline bounds all of it.
    void end() {
        if (orchestrator_tx) orchestrator_tx->close();
        if (download_tx) download_tx->close();
        if (orchestrator.joinable()) orchestrator.join();
        while (multi_channel_player::live_song_workers() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (download_manager) (void)download_manager->wait();
    }
};

}  // namespace

int run_app(const std::vector<std::string>& args, bool headless) {
    RunningWorkers running;
    AppParts parts;
    if (auto logging = init_logging(parts.config, host::process_env(),
                                    headless ? log::Console::Stderr : log::Console::Stdout);
        !logging)
        log::error(log::target::app, "Failed to open log file: {}", logging.error());

    // The application context (configuration, the embedded page with its
    // security policy and grants) is built on a thread with a large stack.
    host::gtk::GtkOptions window_options;
    if (auto failed = build_app_context([&] {
            parts.config = host::AppConfig{};
            if (!headless) window_options = host::gtk::options_from(args, host::process_env());
        }))
        return *failed;

    // The page's plug-ins (one running instance only for the window: headless
    // runs may be many) and the timers, which run on the command runtime.
    parts.plugins = host::plugins::page_plugins(args, !headless);
    parts.plugins.push_back(native_timers::native_timers_init(command_runtime()));
    // The signed-in user's tokens live in the user's keyring (Secret Service).
    parts.plugins.push_back(auth_tokens::make_auth_tokens_plugin(credentials::make_secret_service_store()));
    // Updates: the endpoint and the public key are built into the program
    // (a debug build takes QUORVALUNE_UPDATER_ENDPOINT and
    // QUORVALUNE_UPDATER_PUBKEY from the environment); either empty means no
    // update is ever offered.
    const auto update_settings = updater::deployment_settings(QV_UPDATER_ENDPOINT, QV_UPDATER_PUBKEY, host::process_env());
    parts.workers.updater = [update_settings](const host::AppHandle& app) -> std::expected<void, std::string> {
        if (auto ok = app->register_plugin(updater::make_updater_plugin(update_settings)); !ok)
            return std::unexpected(ok.error().message);
        return {};
    };

    // The download manager takes the download channel on a thread of the
    // blocking pool for the life of the process; its downloads run as tasks
    // on the command runtime and do their file and network work on the pool.
    parts.workers.download_manager = [&running](host::AppHandle app, DownloadReceiver receiver) {
        if (auto tx = app->state().get<DownloadSender>("sender")) running.download_tx = tx->get();
        static runtime::BlockingPool blocking("blocking");
        const download_manager::Runtime where{command_runtime(), blocking};
        running.download_manager = runtime::spawn_blocking(
            blocking, [app = std::move(app), receiver = std::move(receiver), where]() mutable {
                download_manager::download_manager_thread_main(std::move(app), std::move(receiver), where);
            });
    };

    // The orchestrator owns the output devices and the zone players on a
    // thread of its own until its command channel ends. Its devices are those
    // of the shared-mode host over PulseAudio (PipeWire serves the same
    // client API) and of the driver host over the running JACK servers.
    parts.workers.orchestrator = [&running](host::AppHandle app, OrchestratorReceiver commands) {
        if (auto tx = app->state().get<OrchestratorSender>("sender")) running.orchestrator_tx = tx->get();
        running.orchestrator = runtime::spawn_thread(
            {"orchestrator", std::string(log::target::orchestrator), "run the orchestrator"},
            [app, commands = std::move(commands)]() mutable {
                const vask::HostBackends backends{audio_endpoints::make_pulse_endpoints(),
                                                  audio_driver::make_jack_drivers()};
                orchestrator::Options options;
                options.devices = orchestrator::make_device_layer([backends](vask::AudioHostKind kind) {
                    auto host = vask::host_open(kind, backends);
                    return host ? *host : nullptr;
                });
                options.make_player = orchestrator::make_player_factory();
                options.emit = orchestrator::app_emitter(app);
                if (auto dir = app->path(host::PathKind::LocalData)) options.local_data_dir = *dir;
                orchestrator::orchestrator_thread_main(std::move(options), std::move(commands));
            });
    };

    // The artwork cache and the media controls (MPRIS on the session bus)
    // come up in set-up: a cache that cannot be created stops start-up,
    // controls that cannot be created end the process. A missing session
    // bus is one error line; the controls then stay inert.
    parts.workers.media_controls = [](const host::AppHandle& app) -> std::expected<void, std::string> {
        auto factory = [] {
            media_session::MprisOptions options;
            options.on_bus_unavailable = [](const media_session::PlatformMediaError& error) {
                log::error(log::target::os_media_controls,
                           "Failed to connect OS Media Controls to the D-Bus session bus: {}", error.debug());
            };
            return media_session::make_mpris_controls(std::move(options));
        };
        auto ready = os_media_controls::setup_media_controls(app, factory);
        if (ready) return {};
        if (!ready.error().fatal) return std::unexpected(ready.error().text);
        const std::string message = "OS Media Controls init error: " + runtime::debug_quote(ready.error().text);
        log::error(log::target::app, "{}", message);
        log::flush();
        std::fprintf(stderr, "%s\n", message.c_str());
        std::fflush(stderr);
        std::_Exit(1);
    };

    const int code = headless ? host::run_headless(assemble_app(std::move(parts)))
                              : host::gtk::run_gtk(assemble_app(std::move(parts)), std::move(window_options));
    exit_deadline().arm(code, kExitDeadline);
    log::info(log::target::app, "Ending the workers");
    running.end();
    return code;
}

}  // namespace qv::shell
