// The orchestrator against its doubles: routing, replies, event envelopes,
// the device registry and the device-loss path.
#include <gtest/gtest.h>

#include <thread>

#include "src/orchestrator/tests/orchestrator_doubles.hpp"

namespace qv::orchestrator {
namespace {

using namespace testing;
using C = OrchestratorCommand;
using vask::AudioHostKind;

// Waits for a reply with a time limit; nullopt when the reply channel closed
// unanswered. A test that gets no reply at all fails.
template <class T>
std::optional<T> reply_of(runtime::OneshotReceiver<T>& rx) {
    // The limit is checked only after a poll has found nothing, so a reply that is already waiting
    // is returned even when the time is up.
    const auto deadline = std::chrono::steady_clock::now() + qv::test_time::scaled(10s);
    for (;;) {
        auto got = rx.try_recv();
        if (got) return std::move(*got);
        // A closed channel is an ordinary outcome here: the receiving side dropped the reply
        // sender without answering, which several tests expect.
        if (got.error() == runtime::TryRecvError::closed) return std::nullopt;
        if (std::chrono::steady_clock::now() > deadline) {
            // Records the failure without ending the test. The nullopt that follows looks the same
            // as a closed channel to the caller, so this recorded failure is what tells the two
            // apart.
            ADD_FAILURE() << "no reply within the test's time limit";
            return std::nullopt;
        }
        std::this_thread::sleep_for(1ms);
    }
}

// One orchestrator on its own thread, served through its command channel.
class OrchestratorTest : public ::testing::Test {
protected:
    // These four devices on two hosts make up the registry that the speaker query reports, so a
    // test that counts the list depends on them. A test may still change the fake layer before
    // start().
    OrchestratorTest() {
        devices->add_device(AudioHostKind::Wasapi, std::string(kDefaultDeviceId), 2);
        devices->add_device(AudioHostKind::Wasapi, "dev-a", 2);
        devices->add_device(AudioHostKind::Wasapi, "dev-b", 8);
        devices->add_device(AudioHostKind::Asio, "drv-1", 4);
    }
    // Runs even when an ASSERT left the test early. Without it the thread member would be
    // destroyed while still joinable, which ends the whole process.
    ~OrchestratorTest() override { finish(); }

    void start() {
        auto [tx, rx] = runtime::bounded_channel<OrchestratorCommand>(100);
        sender = std::move(tx);
        Options options{devices, fake_player_factory(script), events.emitter(), std::nullopt, 4};
        // The orchestrator is built, run and destroyed on this thread, so it is gone by the time
        // join() returns. The lambda is mutable because it moves its captured options and receiver
        // out, and it returns void, as ASSERT_TRUE requires.
        thread = std::thread([options = std::move(options), rx = std::move(rx)]() mutable {
            Orchestrator orchestrator(std::move(options));
            orchestrator.load_speakers();
            ASSERT_TRUE(orchestrator.run(std::move(rx)));
        });
    }

    // Ends the command channel; run() returns once every task has ended.
    void finish() {
        // Makes a second call harmless: a test may call finish() itself and the destructor then
        // calls it again. It also covers a test that never started the thread.
        if (!thread.joinable()) return;
        // The sender has to go before the join. While it lives the command channel stays open,
        // run() keeps waiting for commands and the join would not return.
        sender = {};
        thread.join();
    }

    // A failed ASSERT here returns from this helper, not from the test that called it.
    void send(OrchestratorCommand command) { ASSERT_TRUE(sender.blocking_send(std::move(command))); }

    // Sends the command and returns at once, with no reply to wait for. A failed init shows up
    // only in the log, so a test calls sync() before it looks at streams or log lines.
    void init(const std::string& zone, const std::string& device, bool advanced = false,
              std::vector<std::uint16_t> channels = {}) {
        send(C::InitPlayer{zone, device, std::move(channels), advanced});
    }
    // Does not wait for the song either. Tests wait for the player's "loaded" line in the journal
    // before they rely on the load having finished.
    void load(const std::string& zone, const std::string& device, const std::string& song, bool autoplay = true,
              std::uint64_t position_ms = 0) {
        send(C::Load{zone, device, song, "http://127.0.0.1/song", Seconds(215), position_ms, autoplay});
    }
    // The answer is the position in milliseconds, or nullopt when no player matches and the reply
    // sender is dropped.
    std::optional<std::uint64_t> pause(const std::string& zone, const std::string& device) {
        auto [tx, rx] = runtime::oneshot<std::uint64_t>();
        send(C::Pause{zone, device, std::move(tx)});
        return reply_of(rx);
    }
    std::optional<float> volume(const std::string& zone, const std::string& device) {
        auto [tx, rx] = runtime::oneshot<float>();
        send(C::GetVolume{zone, device, std::move(tx)});
        return reply_of(rx);
    }
    // Maps device id to volume. A query that gets no answer yields an empty map, so callers that
    // index it would then read 0 and fail their comparison.
    std::map<std::string, float> speakers() {
        auto [tx, rx] = runtime::oneshot<std::vector<SpeakerResponse>>();
        send(C::GetSpeakers{std::move(tx)});
        std::map<std::string, float> out;
        if (auto list = reply_of(rx))
            for (const auto& s : *list) out[s.device.id] = s.volume;
        return out;
    }
    // A round trip through the loop: every message sent before it has been
    // taken (inline work done, tasks started).
    void sync() { (void)speakers(); }
    // Waits for the line instead of looking once, because players write to the journal from tasks
    // that may still be running when the command has been taken.
    bool journaled(const std::string& line) { return script->journal.wait_for(line); }

    LogRecorder log;
    EmittedEvents events;
    // Shared with the orchestrator's options, so a test can lose, hide or inspect devices while
    // the loop is running. The script below is shared with the player factory in the same way.
    std::shared_ptr<FakeDeviceLayer> devices = std::make_shared<FakeDeviceLayer>();
    std::shared_ptr<PlayerScript> script = std::make_shared<PlayerScript>();
    OrchestratorSender sender;
    std::thread thread;
};

TEST_F(OrchestratorTest, LoadPlayAndPauseReachThePageInOrderInTheirEnvelope) {
    start();
    init("z1", "dev-a");
    load("z1", "dev-a", "song-1", /*autoplay=*/true, /*position_ms=*/1500);
    ASSERT_TRUE(journaled("z1/dev-a loaded song-1"));
    // The fake player's position does not advance by itself, so the pause reports exactly the 1500
    // ms that the load started from.
    EXPECT_EQ(pause("z1", "dev-a"), 1500u);
    // The events come from another thread, so the test waits for the fourth before it reads the
    // list.
    ASSERT_TRUE(events.wait_for_count(4));

    EXPECT_EQ(events.names(), (std::vector<std::string>{"LOADING", "PLAYING", "SEEKED", "PAUSED"}));
    const auto all = events.all();
    const host::Json& payload = all[1].second;
    // Compares the raw text because the order of the keys matters here, which lookups by name
    // could not show. The playerId inside the event is the zone id.
    EXPECT_TRUE(payload.dump().starts_with(R"({"zone_id":"z1","device_id":"dev-a","event":{"playerId":"z1",)"))
        << payload.dump();
    EXPECT_EQ(payload["event"]["eventType"], "Playing");
    EXPECT_EQ(payload["event"]["deviceId"], "dev-a");
}

TEST_F(OrchestratorTest, CommandsForAMissingZonePlayerLogTheirFailureAndQueriesAnswerNothing) {
    start();
    init("z1", "dev-a");
    // z9 is never initialised, so the same text ends the log line of each command sent to it
    // below; only the opening words differ.
    const std::string missing = "Zone Player not found for Zone Id: z9 Device Id: dev-a";
    struct Case {
        OrchestratorCommand command;
        std::string line;
    };
    std::vector<Case> cases;
    cases.push_back({C::EnableChannel{"z9", "dev-a", 1}, "ERROR Failed to enable channel: " + missing});
    cases.push_back({C::DisableChannel{"z9", "dev-a", 1}, "ERROR Failed to disable channel: " + missing});
    cases.push_back({C::Load{"z9", "dev-a", "s", std::nullopt, std::nullopt, 0, true}, "ERROR Failed to load: " + missing});
    cases.push_back({C::Play{"z9", "dev-a"}, "ERROR Failed to play: " + missing});
    cases.push_back({C::Stop{"z9", "dev-a"}, "ERROR Failed to stop: " + missing});
    cases.push_back({C::Seek{"z9", "dev-a", 10}, "ERROR Failed to seek: " + missing});
    cases.push_back({C::SetVolume{"z9", "dev-a", 0.5f}, "ERROR Failed to set volume: " + missing});
    cases.push_back({C::SetChannelVolume{"z9", "dev-a", 0, 0.5f}, "ERROR Failed to set channel volume: " + missing});
    // This zone exists but the device is not in the registry, so the init fails at the lookup. A
    // listed device that cannot be opened gives a different message.
    cases.push_back({C::InitPlayer{"z1", "nowhere", {}, false}, "ERROR Failed to initialize zone player: Device not found"});
    // Moves out only the command; the expected line stays in the case for the checks further down.
    for (auto& c : cases) send(std::move(c.command));
    // The queries get no reply: their reply channels close.
    EXPECT_EQ(pause("z9", "dev-a"), std::nullopt);
    // Zone z1 has a player, but on dev-a. A player is found by zone and device together, so this
    // pair matches nothing. Being sent last, the two queries also act as a round trip: once both
    // are settled, the commands before them have been taken and their failures logged.
    EXPECT_EQ(volume("z1", "dev-b"), std::nullopt);

    for (const auto& c : cases) EXPECT_EQ(log.count(c.line), 1u) << c.line;
    EXPECT_EQ(log.count("ERROR Failed to pause: " + missing), 1u);
    EXPECT_EQ(log.count("ERROR Failed to get volume: Zone Player not found for Device Id: dev-b"), 1u);
    // Neither the failed commands nor the one successful init sends anything to the page.
    EXPECT_EQ(events.count(), 0u);
}

TEST_F(OrchestratorTest, TwoZonesOnOneDeviceShareItsStreamAndASecondInitChangesNothing) {
    start();
    init("z1", "dev-b", true, {0, 1});
    init("z2", "dev-b", true, {2, 3});
    // Asks for simple mode on a pair that already has an advanced player. The request is refused,
    // and the first player keeps its mode.
    init("z1", "dev-b", false, {});
    sync();
    // Three inits name this device, yet it is opened once: the second zone joins the open stream
    // and the repeated init never gets that far.
    EXPECT_EQ(devices->opens("dev-b"), 1);
    EXPECT_TRUE(devices->stream_open("dev-b"));
    EXPECT_EQ(log.count("ERROR Zone player already exists for Zone Id: z1, Device Id: dev-b"), 1u);
    auto lines = script->journal.lines();
    // Counts instead of testing for presence, since a second creation of the same player would
    // leave an identical line.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "z1/dev-b created advanced"), 1);
    EXPECT_TRUE(script->journal.contains("z2/dev-b created advanced"));
    // A zone on the pseudo default device opens its own stream.
    init("z3", std::string(kDefaultDeviceId));
    sync();
    EXPECT_EQ(devices->opens(std::string(kDefaultDeviceId)), 1);
}

TEST_F(OrchestratorTest, ADeviceThatFailsToOpenLeavesTheOtherZonesPlaying) {
    // Set before start(): dev-b is still listed in the registry, but opening it fails. That is why
    // the expected error is about opening and not about a device that was not found.
    devices->set_missing("dev-b", true);
    start();
    init("z1", "dev-a");
    load("z1", "dev-a", "song-1");
    init("z2", "dev-b");
    ASSERT_TRUE(journaled("z1/dev-a loaded song-1"));
    sync();
    EXPECT_EQ(log.count("ERROR Failed to initialize zone player: Failed to open device"), 1u);
    EXPECT_TRUE(devices->stream_open("dev-a"));
    EXPECT_EQ(volume("z1", "dev-a"), 1.0f);
    // A failed init leaves no player behind, so the query's reply channel closes.
    EXPECT_EQ(volume("z2", "dev-b"), std::nullopt);
}

TEST_F(OrchestratorTest, SpeakerQueriesAnswerWhileALoadHoldsThePlayer) {
    start();
    init("z1", "dev-a");
    load("z1", "dev-a", "song-1");
    ASSERT_TRUE(journaled("z1/dev-a loaded song-1"));
    send(C::SetVolume{"z1", "dev-a", 0.4f});
    ASSERT_TRUE(journaled("z1/dev-a set_volume 0.4"));
    // Once the player's last task has let it go, its volume is reported.
    auto before = speakers();
    // The journal line is written while the task still holds the player, so a query sent right
    // after it may skip the player and report 1.0. The loop repeats the query until 0.4 appears,
    // at most 1000 times.
    for (int i = 0; i < 1000 && before["dev-a"] != 0.4f; ++i) before = speakers();
    // The list covers the devices of both hosts, including those that no zone uses; such a device
    // reports volume 1.0, as dev-b does.
    EXPECT_EQ(before.size(), 4u);
    EXPECT_EQ(before["dev-a"], 0.4f);
    EXPECT_EQ(before["dev-b"], 1.0f);

    // The hold must be in place before the load is sent, or the song could finish loading before
    // the test has looked.
    script->hold("song-2");
    load("z1", "dev-a", "song-2");
    ASSERT_TRUE(journaled("z1/dev-a holding song-2"));
    // The busy player is skipped, not waited for.
    EXPECT_EQ(speakers()["dev-a"], 1.0f);
    auto [tx, rx] = runtime::oneshot<SpeakerResponse>();
    send(C::GetDefaultSpeaker{std::move(tx)});
    auto speaker = reply_of(rx);
    ASSERT_TRUE(speaker);
    EXPECT_EQ(speaker->device.id, kDefaultDeviceId);
    EXPECT_EQ(speaker->volume, 1.0f);

    // A query of the held player waits for the load, then answers.
    auto [vtx, vrx] = runtime::oneshot<float>();
    send(C::GetVolume{"z1", "dev-a", std::move(vtx)});
    // Makes sure the volume query has been taken and its task started. Without this the empty
    // channel below would prove nothing, as the command might still be in the queue.
    sync();
    // Empty, not closed: the answer is still to come, so the query is waiting for the player and
    // has not been turned away.
    EXPECT_EQ(vrx.try_recv().error(), runtime::TryRecvError::empty);
    script->release("song-2");
    // Still 0.4, so the volume set before the second load outlives it.
    EXPECT_EQ(reply_of(vrx), 0.4f);
}

TEST_F(OrchestratorTest, AFailedOrThrowingLoadIsLoggedOnceAndFreesThePlayer) {
    start();
    init("z1", "dev-a");
    load("z1", "dev-a", "bad");
    load("z1", "dev-a", "throw");
    // The song names select how the fake fails: "throw" raises an exception and "bad" returns an
    // error. Each has its own log line, and the test does not depend on which line comes first.
    ASSERT_TRUE(log.wait_for("ERROR Failed to run load task: decoder exploded"));
    ASSERT_TRUE(log.wait_for("ERROR Failed to load song: [MultiChannelPlayerError] Other: Could not read song bad"))
        << ::testing::PrintToString(log.lines());
    load("z1", "dev-a", "song-1");
    ASSERT_TRUE(journaled("z1/dev-a loaded song-1"));
    // Counted after a later load has succeeded, which gives a repeated report time to appear.
    EXPECT_EQ(log.count("ERROR Failed to load song: [MultiChannelPlayerError] Other: Could not read song bad"), 1u);
    // An answer here shows that neither failure left the player held.
    EXPECT_EQ(volume("z1", "dev-a"), 1.0f);
}

TEST_F(OrchestratorTest, ChannelCommandsActOnlyInAdvancedMode) {
    start();
    init("simple", "dev-b");
    // The channel list does not limit the later commands: this zone starts with channels 0 and 1,
    // yet changes to 2, 3 and 4 are expected to reach its player.
    init("adv", "dev-b", true, {0, 1});
    for (const std::string zone : {"simple", "adv"}) {
        send(C::EnableChannel{zone, "dev-b", 2});
        send(C::DisableChannel{zone, "dev-b", 3});
        send(C::SetChannelVolume{zone, "dev-b", 4, 0.25f});
    }
    // The checks for missing lines below mean something only when no task can still write one, so
    // the loop is ended first. The journal outlives it because the fixture holds the script.
    finish();  // every task has ended
    // The journal line gives channel, volume and active flag. Setting a volume reaches the player
    // in both modes, while enabling (volume 1, true) and disabling (volume 0, false) reach it only
    // in advanced mode.
    EXPECT_TRUE(script->journal.contains("adv/dev-b set_channel 4 0.25 true"));
    EXPECT_TRUE(script->journal.contains("simple/dev-b set_channel 4 0.25 true"));
    EXPECT_TRUE(script->journal.contains("adv/dev-b set_channel 2 1 true"));
    EXPECT_TRUE(script->journal.contains("adv/dev-b set_channel 3 0 false"));
    EXPECT_FALSE(script->journal.contains("simple/dev-b set_channel 2 1 true"));
    EXPECT_FALSE(script->journal.contains("simple/dev-b set_channel 3 0 false"));
}

TEST_F(OrchestratorTest, ClearingZonePlayersStopsTheirSongsOnceTheyAreFree) {
    start();
    init("z1", "dev-a");
    init("z2", "dev-a");
    script->hold("song-1");
    load("z1", "dev-a", "song-1");
    ASSERT_TRUE(journaled("z1/dev-a holding song-1"));
    send(C::ClearZonePlayers{});
    // The idle z2 stops at once. Its line also proves that the clear command has been handled, so
    // the missing line for z1 below is due to the load that holds it.
    ASSERT_TRUE(journaled("z2/dev-a stop_source"));
    EXPECT_FALSE(script->journal.contains("z1/dev-a stop_source"));
    // The cleared player can no longer be found by commands, although its load is still running
    // and its song has not been stopped yet.
    send(C::Play{"z1", "dev-a"});
    sync();
    EXPECT_EQ(log.count("ERROR Failed to play: Zone Player not found for Zone Id: z1 Device Id: dev-a"), 1u);

    // The load in flight ends first; then the song it loaded stops.
    script->release("song-1");
    ASSERT_TRUE(journaled("z1/dev-a stop_source"));
    auto lines = script->journal.lines();
    EXPECT_LT(std::find(lines.begin(), lines.end(), "z1/dev-a loaded song-1"),
              std::find(lines.begin(), lines.end(), "z1/dev-a stop_source"));
    // Clearing the players does not close the device's stream.
    EXPECT_TRUE(devices->stream_open("dev-a"));
}

TEST_F(OrchestratorTest, DeviceLossPausesEveryPlayerAndTheNextPlayRestoresThemFirst) {
    start();
    init("z1", "dev-a");
    init("z2", "dev-a");
    init("z3", "dev-b");
    load("z1", "dev-a", "song-1", true, 30000);
    load("z2", "dev-a", "song-2", true, 5000);
    load("z3", "dev-b", "song-3", false, 0);
    ASSERT_TRUE(journaled("z1/dev-a loaded song-1"));
    send(C::SetVolume{"z1", "dev-a", 0.4f});
    ASSERT_TRUE(journaled("z1/dev-a set_volume 0.4"));
    ASSERT_TRUE(journaled("z2/dev-a loaded song-2"));
    ASSERT_TRUE(journaled("z3/dev-b loaded song-3"));

    // The stream reports twice, and the loss of one device releases every
    // device.
    ASSERT_TRUE(devices->lose("dev-a", 2));
    EXPECT_TRUE(journaled("z1/dev-a interrupt at 30000"));
    EXPECT_TRUE(journaled("z2/dev-a interrupt at 5000"));
    EXPECT_TRUE(journaled("z3/dev-b interrupt at 0"));
    // Lets the loop take what is queued before the log is counted. The first loss report finds the
    // players not yet interrupted (false), the second finds them interrupted already (true).
    sync();
    EXPECT_FALSE(devices->stream_open("dev-a"));
    EXPECT_FALSE(devices->stream_open("dev-b"));
    EXPECT_EQ(log.count("INFO Interrupting all players: is_interrupted: false"), 1u);
    EXPECT_EQ(log.count("INFO Interrupting all players: is_interrupted: true"), 1u);
    // A pause meanwhile answers 0: the player has no sink.
    EXPECT_EQ(pause("z1", "dev-a"), 0u);

    // The play command is what sets off the restore; until then the streams stay closed.
    send(C::Play{"z2", "dev-a"});
    ASSERT_TRUE(journaled("z2/dev-a play"));
    // Every player came back paused at its position and volume; each device
    // was opened once more and shared; then the play went to its own zone.
    EXPECT_TRUE(script->journal.contains("z1/dev-a restored song-1 at 30000 volume 0.4"));
    EXPECT_TRUE(script->journal.contains("z2/dev-a restored song-2 at 5000 volume 1"));
    EXPECT_TRUE(script->journal.contains("z3/dev-b restored song-3 at 0 volume 1"));
    EXPECT_TRUE(script->journal.contains("z1/dev-a restore skip_resume true saved true"));
    // One open at the first init and one at the restore make 2, although two zones use dev-a.
    EXPECT_EQ(devices->opens("dev-a"), 2);
    EXPECT_EQ(devices->opens("dev-b"), 2);
    // Only z2 was asked to play, so z1 comes back paused and gets no play of its own.
    EXPECT_FALSE(script->journal.contains("z1/dev-a play"));
    EXPECT_EQ(log.count("INFO Restoring all players: is_interrupted: true"), 1u);
    // Nothing is restored twice.
    send(C::Play{"z1", "dev-a"});
    ASSERT_TRUE(journaled("z1/dev-a play"));
    EXPECT_EQ(devices->opens("dev-a"), 2);
    EXPECT_EQ(volume("z1", "dev-a"), 0.4f);
}

TEST_F(OrchestratorTest, ADeviceStillMissingAtRestoreIsTriedAgainAndALaterLossIsHandledToo) {
    start();
    init("z1", "dev-a");
    init("z3", "dev-b");
    load("z1", "dev-a", "song-1");
    load("z3", "dev-b", "song-3");
    ASSERT_TRUE(journaled("z1/dev-a loaded song-1"));
    ASSERT_TRUE(journaled("z3/dev-b loaded song-3"));
    ASSERT_TRUE(devices->lose("dev-a"));
    // The lost device was dev-a, but the interruption reaches dev-b's player too. Waiting for its
    // line makes sure it is in place before the next step hides dev-a.
    ASSERT_TRUE(journaled("z3/dev-b interrupt at 0"));
    devices->set_missing("dev-a", true);

    // A load for a zone that does not exist still restores every player.
    send(C::Load{"z9", "dev-b", "s", std::nullopt, std::nullopt, 0, true});
    sync();
    EXPECT_EQ(log.count("ERROR Failed to re-open device following interruption dev-a"), 1u);
    EXPECT_TRUE(script->journal.contains("z3/dev-b restored song-3 at 0 volume 1"));
    EXPECT_EQ(log.count("ERROR Failed to load: Zone Player not found for Zone Id: z9 Device Id: dev-b"), 1u);

    // dev-b is lost while dev-a's interruption is still open: dev-b's player,
    // restored meanwhile, is interrupted again; dev-a's stays saved.
    ASSERT_TRUE(devices->lose("dev-b"));
    // Waits for the second occurrence, since the line from the first loss is already in the
    // journal and would satisfy a plain wait.
    ASSERT_TRUE(script->journal.wait_for("z3/dev-b interrupt at 0", 2));
    sync();
    auto lines = script->journal.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "z3/dev-b interrupt at 0"), 2);
    // Still one: this player was never restored, so the second loss has nothing new to save and
    // must not overwrite what was saved first.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "z1/dev-a interrupt at 0"), 1);
    EXPECT_FALSE(devices->stream_open("dev-b"));

    devices->set_missing("dev-a", false);
    send(C::Play{"z1", "dev-a"});
    ASSERT_TRUE(journaled("z1/dev-a play"));
    EXPECT_TRUE(script->journal.contains("z1/dev-a restored song-1 at 0 volume 1"));
    // lines is a snapshot taken before the second restore, so it is read again.
    lines = script->journal.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "z3/dev-b restored song-3 at 0 volume 1"), 2);
}

TEST_F(OrchestratorTest, AZoneInitialisedDuringAnInterruptionOpensItsDeviceAndTheRestoreSharesIt) {
    start();
    init("z1", "dev-a");
    load("z1", "dev-a", "song-1");
    ASSERT_TRUE(journaled("z1/dev-a loaded song-1"));
    ASSERT_TRUE(devices->lose("dev-a"));
    ASSERT_TRUE(journaled("z1/dev-a interrupt at 0"));
    init("z2", "dev-a");
    sync();
    // The first init opened the device once, and this init opened it again after the loss released
    // it.
    EXPECT_EQ(devices->opens("dev-a"), 2);
    send(C::Play{"z2", "dev-a"});
    ASSERT_TRUE(journaled("z2/dev-a play"));
    // Still 2, so the restore set off by this play used the stream that z2 had opened.
    EXPECT_EQ(devices->opens("dev-a"), 2);
    EXPECT_TRUE(script->journal.contains("z1/dev-a restored song-1 at 0 volume 1"));
    // The restore also visits z2, which joined after the loss and so has no saved state.
    EXPECT_TRUE(script->journal.contains("z2/dev-a restore skip_resume true saved false"));
}

TEST_F(OrchestratorTest, CommandsAreStillTakenUnderAFloodOfPlayerEvents) {
    start();
    init("z1", "dev-a");
    load("z1", "dev-a", "flood:20000");
    ASSERT_TRUE(journaled("z1/dev-a loaded flood:20000"));
    (void)speakers();
    // The speaker query was answered long before the flood was emitted.
    EXPECT_LT(events.count(), 20000u);
    // The 20000 events of the flood plus one LOADING before them and one PLAYING after them.
    ASSERT_TRUE(events.wait_for_count(20002));
    // One player's events reach the page in the order it sent them.
    EXPECT_EQ(events.names().front(), "LOADING");
    EXPECT_EQ(events.names().back(), "PLAYING");
}

TEST(OrchestratorRegistry, AHostWhoseListingFailsContributesNothing) {
    LogRecorder log;
    auto devices = std::make_shared<FakeDeviceLayer>();
    devices->add_device(AudioHostKind::Wasapi, "dev-a");
    devices->add_device(AudioHostKind::Asio, "drv-1");
    // Wasapi cannot list its devices, so dev-a is missing from the result although it was added;
    // Asio is unaffected.
    devices->fail_listing(AudioHostKind::Wasapi, "Failed to get default output device");
    EmittedEvents events;
    auto [tx, rx] = runtime::bounded_channel<OrchestratorCommand>(100);
    auto [reply_tx, reply_rx] = runtime::oneshot<std::vector<SpeakerResponse>>();
    auto [default_tx, default_rx] = runtime::oneshot<SpeakerResponse>();
    // Nothing is receiving yet. Both messages fit in the channel's 100 places, so these blocking
    // sends return at once.
    ASSERT_TRUE(tx.blocking_send(C::GetSpeakers{std::move(reply_tx)}));
    ASSERT_TRUE(tx.blocking_send(C::GetDefaultSpeaker{std::move(default_tx)}));
    // run() is called on this same thread, so the sender must be gone first. The loop then serves
    // the two queued messages, finds the channel closed and returns.
    tx = {};
    // Messages queued before the loop runs are served in order.
    Orchestrator orchestrator(Options{devices, fake_player_factory(std::make_shared<PlayerScript>()),
                                      events.emitter(), std::nullopt, 2});
    orchestrator.load_speakers();
    ASSERT_TRUE(orchestrator.run(std::move(rx)));
    // A single poll is enough, because run() has returned and the answer is already there.
    auto list = reply_rx.try_recv();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].device.id, "drv-1");
    EXPECT_EQ((*list)[0].volume, 1.0f);
    // The registry has no default device, so the query's sender was dropped unanswered and the
    // failure went to the log.
    EXPECT_EQ(default_rx.try_recv().error(), runtime::TryRecvError::closed);
    EXPECT_EQ(log.count("ERROR Failed to get default speaker: Device not found: default-quorvalune-output-device"), 1u);
    EXPECT_EQ(log.count("INFO Loading speakers"), 1u);
}

}  // namespace
}  // namespace qv::orchestrator
