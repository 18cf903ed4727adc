// The JSON form of player events, pinned by golden strings.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "src/multi_channel_player/player_event.hpp"

namespace qv::multi_channel_player {
namespace {

// Pins how player events look as text by comparing whole dumped strings, so a changed key name,
// key order, number form or null fails a test. Events are filled field by field, turned into JSON
// by to_json and dumped without spaces. A single channel entry goes through its own to_json
// overload, and a table ties event types to their numbers and two spellings. The tests share no
// state.
TEST(PlayerEventJson, StateEventWithEveryField) {
    PlayerEvent e;
    e.player_id = shared_text("zone \"A\"");
    e.device_id = shared_text("WASAPI-Speakers");
    e.channel_data = std::vector<ChannelData>{{1.0f, true}, {0.3f, false}, {0.0f, false}};
    e.song_id = shared_text("song-7");
    e.play_request_id = 1700000000123;
    e.event_type = PlayerEventType::Paused;
    e.position_ms = 65000;
    e.position_measured_at = 1700000000456;
    // The status goes out as its number, 3 here, while the event type goes out by name; the two
    // enums number Paused differently (3 and 5).
    e.play_status = PlayStatus::Paused;
    e.song_duration = 215000;
    EXPECT_EQ(to_json(e).dump(),
              R"({"playerId":"zone \"A\"","deviceId":"WASAPI-Speakers","channelData":[{"volume":1.0,"enabled":true},)"
              R"({"volume":0.3,"enabled":false},{"volume":0.0,"enabled":false}],"songId":"song-7",)"
              R"("playRequestId":1700000000123,"eventType":"Paused","positionMs":65000,)"
              R"("positionMeasuredAt":1700000000456,"playStatus":3,"songDuration":215000})");
}

TEST(PlayerEventJson, AbsentValuesAreNullAndNoKeyIsLeftOut) {
    // The request id and both position fields are left at their defaults and must appear as 0, not
    // null.
    PlayerEvent e;
    e.player_id = shared_text("z");
    e.device_id = shared_text("d");
    e.song_id = shared_text("");
    e.event_type = PlayerEventType::TimeUpdate;
    EXPECT_EQ(to_json(e).dump(),
              R"({"playerId":"z","deviceId":"d","channelData":null,"songId":"","playRequestId":0,)"
              R"("eventType":"TimeUpdate","positionMs":0,"positionMeasuredAt":0,"playStatus":null,"songDuration":null})");
    // A list that is present but empty must dump as [], distinct from the null of an unset one
    // above.
    e.channel_data = std::vector<ChannelData>{};
    e.event_type = PlayerEventType::ChannelVolumesChanged;
    e.play_status = PlayStatus::Loading;
    EXPECT_EQ(to_json(e).dump(),
              R"({"playerId":"z","deviceId":"d","channelData":[],"songId":"","playRequestId":0,)"
              R"("eventType":"ChannelVolumesChanged","positionMs":0,"positionMeasuredAt":0,"playStatus":4,"songDuration":null})");
}

TEST(PlayerEventJson, ChannelVolumesInShortestFormAndNonFiniteAsNull) {
    struct Case {
        float volume;
        const char* json;
    };
    for (const Case c : {Case{0.25f, R"({"volume":0.25,"enabled":true})"}, Case{0.1f, R"({"volume":0.1,"enabled":true})"},
                         Case{1.0f, R"({"volume":1.0,"enabled":true})"},
                         Case{std::numeric_limits<float>::quiet_NaN(), R"({"volume":null,"enabled":true})"},
                         Case{std::numeric_limits<float>::infinity(), R"({"volume":null,"enabled":true})"}}) {
        EXPECT_EQ(to_json(ChannelData{c.volume, true}).dump(), c.json);
    }
}

TEST(PlayerEventNames, JsonAndPageNames) {
    struct Case {
        PlayerEventType type;
        int value;
        const char* json;
        const char* page;
    };
    // The values jump from 9 to 12, and only listed types are checked, so a new type needs its own
    // row.
    for (const Case c : {Case{PlayerEventType::PlayRequestIdChanged, 1, "PlayRequestIdChanged", "PLAY_REQUEST_ID_CHANGED"},
                         Case{PlayerEventType::Stopped, 2, "Stopped", "STOPPED"},
                         Case{PlayerEventType::Loading, 3, "Loading", "LOADING"},
                         Case{PlayerEventType::Playing, 4, "Playing", "PLAYING"},
                         Case{PlayerEventType::Paused, 5, "Paused", "PAUSED"},
                         Case{PlayerEventType::Seeked, 6, "Seeked", "SEEKED"},
                         Case{PlayerEventType::SongEnded, 7, "SongEnded", "SONG_ENDED"},
                         Case{PlayerEventType::LoadFailed, 8, "LoadFailed", "LOAD_FAILED"},
                         Case{PlayerEventType::TimeUpdate, 9, "TimeUpdate", "TIME_UPDATE"},
                         Case{PlayerEventType::ChannelVolumesChanged, 12, "ChannelVolumesChanged", "CHANNEL_VOLUMES_CHANGED"}}) {
        // Reordering the enum without explicit values would shift these numbers and fail here.
        EXPECT_EQ(static_cast<int>(c.type), c.value);
        EXPECT_EQ(json_name(c.type), c.json);
        EXPECT_EQ(page_event_name(c.type), c.page);
    }
}

}  // namespace
}  // namespace qv::multi_channel_player
