/*
 * Answers the page's calls by name. A fixed table maps names to coroutine tasks, and
 * app_invoke_handler() starts the matching one on an executor. Most bodies read their parameters,
 * take a sender from managed state and queue a message for the orchestrator or the download
 * manager; some then wait for a one-shot reply. The now-playing commands instead await the media
 * controls found in managed state. Failures travel back as error strings, and run_call() turns
 * these, and exceptions too, into the call's answer.
 */
#include "src/commands.hpp"

#include <array>
#include <exception>
#include <thread>

#include "platform/runtime/runtime.hpp"

namespace qv::shell {
namespace {

using host::Answer;
using host::AppHandle;
using host::InvokeBody;
using host::Json;
using runtime::Task;
using Fail = std::unexpected<std::string>;

// With the error "channel closed" the page gets "Failed to send command: channel closed".
std::string send_failure(std::string_view error) {
    return "Failed to send command: " + std::string(error);
}

// The sender of type S from managed state, under the argument name "sender".
template <class S>
std::expected<S, std::string> sender_of(const AppHandle& app) {
    // Fails with the state's own message when no S is managed. On success the sender is returned
    // by value, so the calling coroutine holds its own across suspensions.
    auto sender = app->state().get<S>("sender");
    if (!sender) return Fail(sender.error().message);
    return sender->get();
}

// Sends a message that expects no reply and answers null once it is queued.
template <class S, class M>
Task<Answer> send_only(S sender, M message) {
    // The channel is bounded, so this waits while the queue is full. Success means the message was
    // queued, not that the worker has acted on it; what goes wrong later is not part of this
    // answer.
    auto sent = co_await sender.send(std::move(message));
    if (!sent) co_return Fail(send_failure(sent.error().message()));
    co_return Json(nullptr);
}

// g++ 12 mishandles temporaries with destructors inside a co_await
// expression (and structured bindings in coroutine bodies): the bodies below
// build every argument into a named local first and await only names.

// Reads the record R for `name`, then takes the orchestrator sender, and
// sends what make(record) builds.
template <class R, class Make>
Task<Answer> orchestrator_command(std::string_view name, InvokeBody args, AppHandle app, Make make) {
    // Parameters are checked before the sender, so a malformed call is reported as such even when
    // the channel is missing from state. `name` is a view kept in the coroutine frame, so callers
    // must pass text that outlives the task; they all pass literals.
    auto params = from_command<R>(name, args);
    if (!params) co_return Fail(params.error());
    auto sender = sender_of<OrchestratorSender>(app);
    if (!sender) co_return Fail(sender.error());
    // The record is used up here; `params` must not be read afterwards.
    OrchestratorCommand message = make(std::move(*params));
    auto sending = send_only(std::move(*sender), std::move(message));
    co_return co_await sending;
}

// Not a coroutine itself: it moves its arguments on and returns the task of
// orchestrator_command(), as the other callers of that helper do. The lambda captures nothing, so
// it cannot refer to locals that are gone by the time the task runs.
Task<Answer> init_player(InvokeBody args, AppHandle app) {
    return orchestrator_command<InitPlayerParameters>("init_player", std::move(args), std::move(app),
                                                      [](InitPlayerParameters p) {
                                                          // The values are matched by position, so their order
                                                          // must follow the fields of InitPlayer. The same
                                                          // holds for the other messages built here.
                                                          return OrchestratorCommand::InitPlayer{
                                                              std::move(p.base.zone_id), std::move(p.base.device_id),
                                                              std::move(p.channels), p.is_advanced_mode};
                                                      });
}

Task<Answer> enable_channel(InvokeBody args, AppHandle app) {
    return orchestrator_command<EnableChannelParameters>(
        "enable_channel", std::move(args), std::move(app), [](EnableChannelParameters p) {
            return OrchestratorCommand::EnableChannel{std::move(p.base.zone_id), std::move(p.base.device_id), p.channel};
        });
}

Task<Answer> disable_channel(InvokeBody args, AppHandle app) {
    return orchestrator_command<DisableChannelParameters>(
        "disable_channel", std::move(args), std::move(app), [](DisableChannelParameters p) {
            return OrchestratorCommand::DisableChannel{std::move(p.base.zone_id), std::move(p.base.device_id),
                                                       p.channel};
        });
}

Task<Answer> load(InvokeBody args, AppHandle app) {
    return orchestrator_command<LoadParameters>("load", std::move(args), std::move(app), [](LoadParameters p) {
        std::optional<Seconds> duration;
        // A missing duration stays empty instead of becoming zero, which lets the receiver tell
        // "not given" from a length of 0.
        if (p.song_duration) duration = Seconds(*p.song_duration);
        return OrchestratorCommand::Load{std::move(p.base.zone_id), std::move(p.base.device_id), std::move(p.song_id),
                                         std::move(p.song_signed_url), duration, p.position_ms, p.autoplay};
    });
}

// The record is BaseParameters itself, so the ids sit directly in it; the commands with more
// parameters reach them through `base`.
Task<Answer> play(InvokeBody args, AppHandle app) {
    return orchestrator_command<BaseParameters>("play", std::move(args), std::move(app), [](BaseParameters p) {
        return OrchestratorCommand::Play{std::move(p.zone_id), std::move(p.device_id)};
    });
}

Task<Answer> stop(InvokeBody args, AppHandle app) {
    return orchestrator_command<BaseParameters>("stop", std::move(args), std::move(app), [](BaseParameters p) {
        return OrchestratorCommand::Stop{std::move(p.zone_id), std::move(p.device_id)};
    });
}

Task<Answer> seek(InvokeBody args, AppHandle app) {
    return orchestrator_command<SeekParameters>("seek", std::move(args), std::move(app), [](SeekParameters p) {
        return OrchestratorCommand::Seek{std::move(p.base.zone_id), std::move(p.base.device_id), p.position_ms};
    });
}

Task<Answer> set_volume(InvokeBody args, AppHandle app) {
    return orchestrator_command<SetVolumeParameters>(
        "set_volume", std::move(args), std::move(app), [](SetVolumeParameters p) {
            return OrchestratorCommand::SetVolume{std::move(p.base.zone_id), std::move(p.base.device_id), p.volume};
        });
}

Task<Answer> set_channel_volume(InvokeBody args, AppHandle app) {
    return orchestrator_command<SetChannelVolumeParameters>(
        "set_channel_volume", std::move(args), std::move(app), [](SetChannelVolumeParameters p) {
            return OrchestratorCommand::SetChannelVolume{std::move(p.base.zone_id), std::move(p.base.device_id),
                                                         p.channel, p.volume};
        });
}

// Takes no parameters and ignores the body, so it repeats the sender and send steps of
// orchestrator_command() without reading a record.
Task<Answer> clear_zone_players(InvokeBody, AppHandle app) {
    auto sender = sender_of<OrchestratorSender>(app);
    if (!sender) co_return Fail(sender.error());
    OrchestratorCommand message = OrchestratorCommand::ClearZonePlayers{};
    auto sending = send_only(std::move(*sender), std::move(message));
    co_return co_await sending;
}

// Queued on the orchestrator's channel like the player commands, so the null answer can arrive
// before the new user has taken effect.
Task<Answer> set_sentry_user(InvokeBody args, AppHandle app) {
    return orchestrator_command<SetSentryUserParameters>(
        "set_sentry_user", std::move(args), std::move(app), [](SetSentryUserParameters p) {
            return OrchestratorCommand::SetSentryUser{std::move(p.id), std::move(p.email), std::move(p.account_id)};
        });
}

// Sends the message that make(reply sender) builds and answers with
// to_json(reply), or `fallback` when the reply channel closes unanswered.
template <class Reply, class S, class Make, class ToJson>
Task<Answer> query(S sender, Make make, ToJson to_json_fn, Json fallback) {
    // One reply channel is made per call. Its sending half travels inside the message and the
    // receiving half stays here, so replies to concurrent calls cannot be mixed up.
    auto reply_channel = runtime::oneshot<Reply>();
    auto reply_rx = std::move(reply_channel.second);
    // The reply sender must be moved, not kept: if the worker drops the message, the channel then
    // closes and the wait below ends.
    auto message = make(std::move(reply_channel.first));
    auto sent = co_await sender.send(std::move(message));
    if (!sent) co_return Fail(send_failure(sent.error().message()));
    // There is no time limit: the call stays open for as long as the worker holds the reply
    // sender.
    auto reply = co_await reply_rx;
    // An unanswered reply counts as success with the fallback, unlike a failed send, which is an
    // error. If the orchestrator drops a Pause message, the page gets 0.
    if (!reply) co_return fallback;
    co_return to_json_fn(std::move(*reply));
}

// Has to be a coroutine, unlike play(): the lambda below captures `params` by reference, and that
// record lives in this frame, which stays alive while the query is awaited. Returning the query's
// task directly would leave the reference dangling.
Task<Answer> pause(InvokeBody args, AppHandle app) {
    auto params = from_command<BaseParameters>("pause", args);
    if (!params) co_return Fail(params.error());
    auto sender = sender_of<OrchestratorSender>(app);
    if (!sender) co_return Fail(sender.error());
    auto querying = query<std::uint64_t>(
        std::move(*sender),
        [&](runtime::OneshotSender<std::uint64_t> reply) {
            // Moves out of `params`, so the query may call this just once, as it does.
            return OrchestratorCommand(
                OrchestratorCommand::Pause{std::move(params->zone_id), std::move(params->device_id), std::move(reply)});
        },
        [](std::uint64_t ms) { return Json(ms); }, Json(0));
    co_return co_await querying;
}

// Follows pause(), with a float reply. Both the reply and the fallback go through json_float(), so
// the page gets a number made the same way in either case.
Task<Answer> get_volume(InvokeBody args, AppHandle app) {
    auto params = from_command<BaseParameters>("get_volume", args);
    if (!params) co_return Fail(params.error());
    auto sender = sender_of<OrchestratorSender>(app);
    if (!sender) co_return Fail(sender.error());
    auto querying = query<float>(
        std::move(*sender),
        [&](runtime::OneshotSender<float> reply) {
            return OrchestratorCommand(OrchestratorCommand::GetVolume{std::move(params->zone_id),
                                                                      std::move(params->device_id), std::move(reply)});
        },
        [](float volume) { return json_float(volume); }, json_float(0.0f));
    co_return co_await querying;
}

// The fallback is an empty array, so the page can go through the answer as a list whether or not
// the orchestrator replied.
Task<Answer> get_speakers(InvokeBody, AppHandle app) {
    auto sender = sender_of<OrchestratorSender>(app);
    if (!sender) co_return Fail(sender.error());
    auto querying = query<std::vector<SpeakerResponse>>(
        std::move(*sender),
        [](runtime::OneshotSender<std::vector<SpeakerResponse>> reply) {
            return OrchestratorCommand(OrchestratorCommand::GetSpeakers{std::move(reply)});
        },
        [](std::vector<SpeakerResponse> speakers) {
            Json list = Json::array();
            for (const auto& s : speakers) list.push_back(to_json(s));
            return list;
        },
        Json::array());
    co_return co_await querying;
}

// Without a reply the answer is a default-constructed SpeakerResponse, which is converted like a
// real one and so has the same form.
Task<Answer> get_default_speaker(InvokeBody, AppHandle app) {
    auto sender = sender_of<OrchestratorSender>(app);
    if (!sender) co_return Fail(sender.error());
    auto querying = query<SpeakerResponse>(
        std::move(*sender),
        [](runtime::OneshotSender<SpeakerResponse> reply) {
            return OrchestratorCommand(OrchestratorCommand::GetDefaultSpeaker{std::move(reply)});
        },
        [](SpeakerResponse s) { return to_json(s); }, to_json(SpeakerResponse{}));
    co_return co_await querying;
}

// The usage is text, and so is the fallback; a missing reply reaches the page as a successful
// answer holding that sentence.
Task<Answer> get_storage_usage(InvokeBody, AppHandle app) {
    auto sender = sender_of<DownloadSender>(app);
    if (!sender) co_return Fail(sender.error());
    auto querying = query<std::string>(
        std::move(*sender),
        [](runtime::OneshotSender<std::string> reply) {
            return DownloadCommand(DownloadCommand::GetStorageUsage{std::move(reply)});
        },
        [](std::string usage) { return Json(std::move(usage)); }, Json("Could not retrieve memory usage."));
    co_return co_await querying;
}

// Takes the same steps as orchestrator_command(), but on the download channel. The null answer
// says that the request is queued; whether the downloads succeed is not part of it.
Task<Answer> download_songs(InvokeBody args, AppHandle app) {
    auto params = from_command<DownloadSongsParameters>("download_songs", args);
    if (!params) co_return Fail(params.error());
    auto sender = sender_of<DownloadSender>(app);
    if (!sender) co_return Fail(sender.error());
    DownloadCommand message = DownloadCommand::DownloadSongs{std::move(params->playlist), std::move(params->songs)};
    // Fire and forget, but a message that cannot be sent fails the call like
    // every other command (the page would otherwise wait for a download
    // that never starts).
    auto sending = send_only(std::move(*sender), std::move(message));
    co_return co_await sending;
}

Task<Answer> delete_songs(InvokeBody args, AppHandle app) {
    auto params = from_command<DeleteSongsParameters>("delete_songs", args);
    if (!params) co_return Fail(params.error());
    auto sender = sender_of<DownloadSender>(app);
    if (!sender) co_return Fail(sender.error());
    // query() does not fit here because the reply is an error text rather than a value, so the
    // same send and wait steps are written out.
    auto reply_channel = runtime::oneshot<std::string>();
    auto reply_rx = std::move(reply_channel.second);
    DownloadCommand message = DownloadCommand::DeleteSongs{std::move(params->playlist), std::move(params->songs),
                                                           params->is_partial_deletion, std::move(reply_channel.first)};
    auto sent = co_await sender->send(std::move(message));
    if (!sent) co_return Fail(send_failure(sent.error().message()));
    auto reply = co_await reply_rx;
    // Text in the reply is the reason for a failure: "disk full" fails the call with exactly that
    // text. An empty reply, or a channel closed without one, is answered with null.
    if (reply && !reply->empty()) co_return Fail(std::move(*reply));
    co_return Json(nullptr);
}

// Asks for no reply, unlike delete_songs(), so null means that the request was queued and not that
// the storage is already empty.
Task<Answer> clear_storage(InvokeBody, AppHandle app) {
    auto sender = sender_of<DownloadSender>(app);
    if (!sender) co_return Fail(sender.error());
    DownloadCommand message = DownloadCommand::ClearStorage{};
    auto sending = send_only(std::move(*sender), std::move(message));
    co_return co_await sending;
}

// Reads the record, then the controls from managed state, then runs act();
// its failure is `failure` followed by the inner message in quotes.
template <class R, class Act>
Task<Answer> now_playing(std::string_view name, std::string_view failure, InvokeBody args, AppHandle app, Act act) {
    // `name` and `failure` are views that must stay valid until the task ends, because `failure`
    // is read after the await; the callers pass literals.
    auto params = from_command<R>(name, args);
    if (!params) co_return Fail(params.error());
    // The set-up step puts the controls into managed state, so a call fails here if they are not
    // there.
    auto controls = app->state().get<std::shared_ptr<NowPlayingControls>>("osMediaControls");
    if (!controls) co_return Fail(controls.error().message);
    // This shared pointer keeps the controls alive across the await below, where `act` works on a
    // plain reference to them.
    std::shared_ptr<NowPlayingControls> target = controls->get();
    // Covers an entry that exists but holds a null pointer, which the lookup above does not
    // report.
    if (!target) co_return Fail(std::string("state not managed for `osMediaControls`"));
    auto acting = act(*target, std::move(*params));
    auto done = co_await acting;
    // For a volume call whose inner message is no bus, the page gets: Failed to set now playing
    // volume: "no bus".
    if (!done) co_return Fail(std::string(failure) + runtime::debug_quote(done.error()));
    co_return Json(nullptr);
}

// The lambda returns the task of the controls' method without awaiting it; now_playing() awaits it
// and adds the given prefix on failure.
Task<Answer> set_now_playing_metadata(InvokeBody args, AppHandle app) {
    return now_playing<SetNowPlayingMetadataParameters>(
        "set_now_playing_metadata", "Failed to set now playing metadata: ", std::move(args), std::move(app),
        [](NowPlayingControls& c, SetNowPlayingMetadataParameters p) { return c.set_metadata(std::move(p.metadata)); });
}

Task<Answer> set_now_playing_volume(InvokeBody args, AppHandle app) {
    return now_playing<SetNowPlayingVolumeParameters>(
        "set_now_playing_volume", "Failed to set now playing volume: ", std::move(args), std::move(app),
        [](NowPlayingControls& c, SetNowPlayingVolumeParameters p) { return c.set_playback_volume(p.volume); });
}

Task<Answer> set_now_playing_playback_status(InvokeBody args, AppHandle app) {
    return now_playing<SetNowPlayingPlaybackStatusParameters>(
        "set_now_playing_playback_status", "Failed to set now playing playback status: ", std::move(args), std::move(app),
        [](NowPlayingControls& c, SetNowPlayingPlaybackStatusParameters p) {
            return c.set_playback_status(std::move(p.status));
        });
}

// `name` views a string literal, so an entry owns nothing and the table can be built at compile
// time.
struct Entry {
    std::string_view name;
    CommandBody body;
};

// The size must be changed together with the entries: too many do not compile, while too few would
// leave entries with an empty name and a null body. Each name here must equal the one its body
// passes to from_command().
constexpr std::array<Entry, 22> kCommands = {{
    {"init_player", &init_player},
    {"enable_channel", &enable_channel},
    {"disable_channel", &disable_channel},
    {"load", &load},
    {"play", &play},
    {"pause", &pause},
    {"stop", &stop},
    {"seek", &seek},
    {"set_volume", &set_volume},
    {"get_volume", &get_volume},
    {"set_channel_volume", &set_channel_volume},
    {"get_speakers", &get_speakers},
    {"get_default_speaker", &get_default_speaker},
    {"clear_zone_players", &clear_zone_players},
    {"set_sentry_user", &set_sentry_user},
    {"get_storage_usage", &get_storage_usage},
    {"download_songs", &download_songs},
    {"delete_songs", &delete_songs},
    {"clear_storage", &clear_storage},
    {"set_now_playing_metadata", &set_now_playing_metadata},
    {"set_now_playing_volume", &set_now_playing_volume},
    {"set_now_playing_playback_status", &set_now_playing_playback_status},
}};

// Derived from kCommands at compile time, so the list of names cannot drift from the table. Its
// static storage keeps the span from command_names() valid.
constexpr auto kNames = [] {
    std::array<std::string_view, kCommands.size()> names{};
    for (std::size_t i = 0; i < kCommands.size(); ++i) names[i] = kCommands[i].name;
    return names;
}();

// The task root of one call: every failure, also an exception, ends as the
// call's answer.
Task<void> run_call(CommandBody body, InvokeBody args, AppHandle app, host::Responder responder) {
    // A placeholder that the steps below replace; the answer is then given in one place, once per
    // call.
    Answer answer = Json(nullptr);
    try {
        // Kept inside the try because making the task can throw as well, for example when the
        // coroutine frame cannot be allocated.
        auto running = body(std::move(args), std::move(app));
        answer = co_await running;
    } catch (const std::exception& e) {
        // An exception whose text is "boom" gives "Failed to run command: boom". Errors that a
        // body returns keep their own text and do not get this prefix.
        answer = Fail(std::string("Failed to run command: ") + e.what());
    } catch (...) {
        answer = Fail(std::string("Failed to run command: unknown error"));
    }
    responder.answer(std::move(answer));
}

}  // namespace

// An exact, case-sensitive match: "play" is found, "Play" gives null. A linear scan is enough for
// a table this small, and on a duplicate name the first entry would win.
CommandBody find_command(std::string_view name) {
    for (const auto& entry : kCommands)
        if (entry.name == name) return entry.body;
    return nullptr;
}

std::span<const std::string_view> command_names() {
    return kNames;
}

// The name is looked up before anything is moved, so on false the call is still whole and the host
// can deal with it. On true the responder belongs to the task, and the answer may come after this
// has returned.
bool app_invoke_handler(const host::AppHandle& app, host::Invoke& call, runtime::Executor& executor) {
    CommandBody body = find_command(call.command);
    if (!body) return false;
    // Each call becomes a task of its own and nothing here orders them: on a pool, two calls made
    // in quick succession may reach their channel in either order. A caller that needs an order
    // must wait for the first answer.
    runtime::spawn(executor, run_call(body, std::move(call.body), app, std::move(call.responder)));
    return true;
}

// Shared by the whole process and built on first use. The thread count is kept between 2 and 8: 4
// hardware threads give 4, 32 give 8, and 0, which the standard library reports when the number is
// unknown, gives 2. With so few threads, a body that blocks instead of awaiting holds up other
// commands.
runtime::Executor& command_runtime() {
    static runtime::ThreadPool pool(std::max(2u, std::min(8u, std::thread::hardware_concurrency())), "host-rt");
    return pool;
}

}  // namespace qv::shell
