/*
 * Checks which JSON values the parameter records accept, what they become, and the exact error
 * text for those refused. The helpers ok and err turn a row of text into a ReadCase whose closure
 * wraps the text under "params", calls from_command and compares the outcome. A single
 * parameterized test runs each closure and reports the text it returns on failure. Bodies that
 * carry no "params" member, or no JSON, cannot be built by those helpers and so have a test of
 * their own at the end.
 */
#include <gtest/gtest.h>

#include <functional>

#include "src/common/params.hpp"

namespace qv {
namespace {

using host::Json;

// One case: the command, its "params" (as JSON text), and either the
// expected record's check or the expected error text.
struct ReadCase {
    // Becomes the last part of the test's name through the lambda that closes the table below.
    // GoogleTest accepts only letters, digits and underscores there, and the name must be unique
    // within the table, so a new row needs a fresh name without spaces or dashes.
    std::string name;
    // Hides the record type: the rows read different records, yet testing::Values must yield one
    // parameter type. An empty expected means the case passed; otherwise the string says what went
    // wrong. The closure does not assert by itself, so the reporting stays in one place, in the
    // TEST_P body.
    std::function<std::expected<void, std::string>()> run;
};

// Builds a case that must read successfully. R is deduced from the expected record, which
// therefore also picks the reader: passing kZd reads a BaseParameters, passing a LoadParameters
// value reads that record. The command is needed only for error text, so "play" or any other name
// would not change which record is read.
template <class R>
ReadCase ok(std::string name, std::string command, std::string params, R expected) {
    // Captures by copy because the closure runs long after this function's parameters are gone.
    // The JSON text is also parsed inside the closure, so a typo in a row shows up as a failure
    // when that test runs and not while the table is being built.
    return {name, [=]() -> std::expected<void, std::string> {
                auto r = from_command<R>(command, host::InvokeBody{Json{{"params", Json::parse(params)}}});
                if (!r) return std::unexpected("unexpected error: " + r.error());
                // Uses the record's defaulted equality, so each field counts and floats must match
                // exactly. The volume_narrowed row relies on this: JSON 0.3 has to become
                // precisely 0.3f, with no tolerance.
                if (!(*r == expected)) return std::unexpected(std::string("record differs"));
                return {};
            }};
}

// Builds a case that must be refused. There is no expected record to deduce R from, so each row
// names it explicitly, as in err<LoadParameters>. The error argument is the fault alone; the part
// in front of it is added below.
template <class R>
ReadCase err(std::string name, std::string command, std::string params, std::string error) {
    return {name, [=]() -> std::expected<void, std::string> {
                auto r = from_command<R>(command, host::InvokeBody{Json{{"params", Json::parse(params)}}});
                if (r) return std::unexpected(std::string("read although it should fail"));
                // Rebuilds the whole message, so each row checks the command's name as well as the
                // fault. For base_missing_device it is "invalid args `params` for command `pause`:
                // missing field `deviceId`". A change to the wording of this prefix fails every
                // err row at once.
                const auto want = "invalid args `params` for command `" + command + "`: " + error;
                if (r.error() != want) return std::unexpected("error was: " + r.error() + "\nwanted:    " + want);
                return {};
            }};
}

// The base expected wherever a row passes zone "z" and device "d". Comparing with it shows that
// zoneId and deviceId, which sit beside the other members in the JSON, end up in the nested base
// member.
const BaseParameters kZd{"z", "d"};

// Needs no set-up of its own, since a case carries everything it uses. Each row becomes a separate
// test, so one failure does not hide the rest and a single row can be run by its name.
class ParamsRead : public testing::TestWithParam<ReadCase> {};

TEST_P(ParamsRead, FollowsTheValueRules) {
    auto result = GetParam().run();
    // The streamed operand is evaluated only when the expectation fails. That matters here,
    // because calling error() on an expected that holds a value is undefined.
    EXPECT_TRUE(result) << result.error();
}

// Several rows fix which check comes first. An empty load object reports songId and not zoneId, so
// a record's own fields are read before the flattened base. A play_status of 256 fails the u8
// range, while 5 fits u8 and fails the list of known values. 18446744073709551615 is the largest
// u64; one more is already a floating point number after parsing, hence that error's wording. A
// volume of 2 becomes 1, but 1e39 exceeds the largest float, about 3.4e38, and is refused instead
// of clamped.
INSTANTIATE_TEST_SUITE_P(
    Records, ParamsRead,
    testing::Values(
        // BaseParameters: object with extras, array of two, wrong shapes.
        ok("base_extra_member", "play", R"({"zoneId":"z","deviceId":"d","x":[1]})", kZd),
        ok("base_array", "play", R"(["z","d"])", kZd),
        err<BaseParameters>("base_short_array", "play", R"(["z"])",
                            "invalid length 1, expected struct BaseParameters with 2 elements"),
        err<BaseParameters>("base_long_array", "play", R"(["z","d","e"])",
                            "invalid length 3, expected struct BaseParameters with 2 elements"),
        err<BaseParameters>("base_missing_device", "pause", R"({"zoneId":"z"})", "missing field `deviceId`"),
        err<BaseParameters>("base_null_zone", "stop", R"({"zoneId":null,"deviceId":"d"})",
                            "invalid type: null, expected a string"),
        err<BaseParameters>("base_string", "play", R"("z")",
                            "invalid type: string \"z\", expected struct BaseParameters"),
        // LoadParameters: optional fields, u64 rules, object only.
        ok("load_minimal", "load", R"({"zoneId":"z","deviceId":"d","songId":"s","positionMs":0,"autoplay":true})",
           LoadParameters{kZd, "s", std::nullopt, std::nullopt, 0, true}),
        ok("load_nulls", "load",
           R"({"songSignedUrl":null,"songDuration":null,"zoneId":"z","deviceId":"d","songId":"s","positionMs":5,"autoplay":false})",
           LoadParameters{kZd, "s", std::nullopt, std::nullopt, 5, false}),
        ok("load_full", "load",
           R"({"zoneId":"z","deviceId":"d","songId":"s","songSignedUrl":"https://h/s?sig=1","songDuration":215,"positionMs":18446744073709551615,"autoplay":true})",
           LoadParameters{kZd, "s", "https://h/s?sig=1", 215, 18446744073709551615ull, true}),
        err<LoadParameters>("load_fraction", "load",
                            R"({"zoneId":"z","deviceId":"d","songId":"s","positionMs":12.5,"autoplay":true})",
                            "invalid type: floating point `12.5`, expected u64"),
        err<LoadParameters>("load_negative", "load",
                            R"({"zoneId":"z","deviceId":"d","songId":"s","positionMs":-1,"autoplay":true})",
                            "invalid value: integer `-1`, expected u64"),
        err<LoadParameters>("load_whole_float", "load",
                            R"({"zoneId":"z","deviceId":"d","songId":"s","positionMs":3.0,"autoplay":true})",
                            "invalid type: floating point `3.0`, expected u64"),
        err<LoadParameters>("load_too_big", "load",
                            R"({"zoneId":"z","deviceId":"d","songId":"s","positionMs":18446744073709551616,"autoplay":true})",
                            "invalid type: floating point `1.8446744073709552e+19`, expected u64"),
        err<LoadParameters>("load_empty_object", "load", R"({})", "missing field `songId`"),
        err<LoadParameters>("load_own_fields_before_zone", "load", R"({"songId":"s","positionMs":0,"autoplay":true})",
                            "missing field `zoneId`"),
        err<LoadParameters>("load_zone_wrong_type", "load",
                            R"({"zoneId":1,"deviceId":"d","songId":"s","positionMs":0,"autoplay":true})",
                            "invalid type: integer `1`, expected a string"),
        err<LoadParameters>("load_array", "load", R"(["z","d","s",null,null,0,true])",
                            "invalid type: sequence, expected struct LoadParameters"),
        err<LoadParameters>("load_duration_fraction", "load",
                            R"({"zoneId":"z","deviceId":"d","songId":"s","songDuration":215.4,"positionMs":0,"autoplay":true})",
                            "invalid type: floating point `215.4`, expected u64"),
        // u16 range.
        ok("channel_max", "enable_channel", R"({"zoneId":"z","deviceId":"d","channel":65535})",
           EnableChannelParameters{kZd, 65535}),
        err<EnableChannelParameters>("channel_over", "enable_channel",
                                     R"({"zoneId":"z","deviceId":"d","channel":65536})",
                                     "invalid value: integer `65536`, expected u16"),
        err<DisableChannelParameters>("channel_string", "disable_channel",
                                      R"({"zoneId":"z","deviceId":"d","channel":"1"})",
                                      "invalid type: string \"1\", expected u16"),
        err<DisableChannelParameters>("disable_names_its_record", "disable_channel", R"([1])",
                                      "invalid type: sequence, expected struct DisableChannelParameters"),
        // Lists and bools.
        ok("init_empty_channels", "init_player", R"({"zoneId":"z","deviceId":"d","channels":[],"isAdvancedMode":true})",
           InitPlayerParameters{kZd, {}, true}),
        ok("init_channels", "init_player", R"({"zoneId":"z","deviceId":"d","channels":[0,7],"isAdvancedMode":false})",
           InitPlayerParameters{kZd, {0, 7}, false}),
        err<InitPlayerParameters>("init_bool_as_number", "init_player",
                                  R"({"zoneId":"z","deviceId":"d","channels":[],"isAdvancedMode":1})",
                                  "invalid type: integer `1`, expected a boolean"),
        err<InitPlayerParameters>("init_bad_element", "init_player",
                                  R"({"zoneId":"z","deviceId":"d","channels":[1,-2],"isAdvancedMode":true})",
                                  "invalid value: integer `-2`, expected u16"),
        // Volumes: any finite number, clamped to 0..1; nothing else.
        ok("volume_clamped_high", "set_volume", R"({"zoneId":"z","deviceId":"d","volume":2})",
           SetVolumeParameters{kZd, 1.0f}),
        ok("volume_clamped_low", "set_channel_volume", R"({"zoneId":"z","deviceId":"d","channel":1,"volume":-0.5})",
           SetChannelVolumeParameters{kZd, 1, 0.0f}),
        err<SetVolumeParameters>("volume_infinite", "set_volume", R"({"zoneId":"z","deviceId":"d","volume":1e300})",
                                 "invalid value: floating point `1e+300`, expected a finite f32"),
        err<SetChannelVolumeParameters>("channel_volume_infinite", "set_channel_volume",
                                        R"({"zoneId":"z","deviceId":"d","channel":1,"volume":-1e39})",
                                        "invalid value: floating point `-1e+39`, expected a finite f32"),
        err<SetNowPlayingVolumeParameters>("now_playing_volume_infinite", "set_now_playing_volume", R"([1e39])",
                                           "invalid value: floating point `1e+39`, expected a finite f32"),
        ok("volume_narrowed", "set_channel_volume", R"({"zoneId":"z","deviceId":"d","channel":1,"volume":0.3})",
           SetChannelVolumeParameters{kZd, 1, 0.3f}),
        err<SetVolumeParameters>("volume_string", "set_volume", R"({"zoneId":"z","deviceId":"d","volume":"0.5"})",
                                 "invalid type: string \"0.5\", expected f32"),
        // Plain records, nested.
        ok("download_empty", "download_songs", R"({"playlist":{"id":"p"},"songs":[]})",
           DownloadSongsParameters{{"p"}, {}}),
        ok("download_array_forms", "download_songs", R"([["p"],[["s1",null,null],{"id":"s2","duration":3}]])",
           DownloadSongsParameters{{"p"}, {{"s1", std::nullopt, std::nullopt}, {"s2", std::nullopt, 3}}}),
        err<DownloadSongsParameters>("download_song_fraction", "download_songs",
                                     R"({"playlist":{"id":"p"},"songs":[{"id":"a"},{"id":"b","duration":215.4}]})",
                                     "invalid type: floating point `215.4`, expected u64"),
        err<DownloadSongsParameters>("playlist_short_array", "download_songs", R"({"playlist":[],"songs":[]})",
                                     "invalid length 0, expected struct PlaylistData with 1 element"),
        ok("delete_ids_only", "delete_songs", R"({"playlist":{"id":"p"},"songs":[{"id":"a"}],"isPartialDeletion":true})",
           DeleteSongsParameters{{"p"}, {{"a", std::nullopt, std::nullopt}}, true}),
        err<SetSentryUserParameters>("sentry_missing_email", "set_sentry_user", R"({"id":"u","accountId":"a"})",
                                     "missing field `email`"),
        ok("sentry_array", "set_sentry_user", R"(["u","e","a"])", SetSentryUserParameters{"u", "e", "a"}),
        // Now-playing records.
        ok("metadata_empty", "set_now_playing_metadata", R"({"metadata":{}})", SetNowPlayingMetadataParameters{}),
        err<SetNowPlayingMetadataParameters>("metadata_duration_fraction", "set_now_playing_metadata",
                                             R"({"metadata":{"duration":1.5}})",
                                             "invalid type: floating point `1.5`, expected u64"),
        ok("status_empty", "set_now_playing_playback_status", R"({"status":{}})",
           SetNowPlayingPlaybackStatusParameters{}),
        ok("status_full", "set_now_playing_playback_status", R"({"status":{"play_status":3,"position_ms":10}})",
           SetNowPlayingPlaybackStatusParameters{{PlayStatus::Paused, 10}}),
        ok("status_null", "set_now_playing_playback_status", R"({"status":[null,null]})",
           SetNowPlayingPlaybackStatusParameters{}),
        err<SetNowPlayingPlaybackStatusParameters>("status_zero", "set_now_playing_playback_status",
                                                   R"({"status":{"play_status":0}})",
                                                   "invalid value: 0, expected one of: 1, 2, 3, 4"),
        err<SetNowPlayingPlaybackStatusParameters>("status_five", "set_now_playing_playback_status",
                                                   R"({"status":{"play_status":5}})",
                                                   "invalid value: 5, expected one of: 1, 2, 3, 4"),
        err<SetNowPlayingPlaybackStatusParameters>("status_over_u8", "set_now_playing_playback_status",
                                                   R"({"status":{"play_status":256}})",
                                                   "invalid value: integer `256`, expected u8"),
        err<SetNowPlayingPlaybackStatusParameters>("status_negative_position", "set_now_playing_playback_status",
                                                   R"({"status":{"position_ms":-5}})",
                                                   "invalid value: integer `-5`, expected u64"),
        ok("now_playing_volume", "set_now_playing_volume", R"([7.5])", SetNowPlayingVolumeParameters{1.0f}),
        ok("now_playing_volume_inside", "set_now_playing_volume", R"([0.25])", SetNowPlayingVolumeParameters{0.25f})),
    [](const testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

// Covers the two faults that arise before any field is read. They are worded differently: a JSON
// body without "params" gets its own sentence about the missing argument, while a raw body gets
// the usual "invalid args" prefix. Both name the command, so a caller can tell which call was
// wrong.
TEST(ParamsArguments, MissingParamsAndRawBodiesNameTheCommand) {
    auto missing = from_command<BaseParameters>("play", host::InvokeBody{Json::object()});
    // ASSERT rather than EXPECT, because the next line calls error(), which is valid only when the
    // read failed; a fatal failure leaves the test before reaching it.
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "command `play` is missing the argument `params`");
    // The two bytes are never interpreted: the expected message concerns the kind of body, not its
    // content, and no record field is mentioned.
    auto raw = from_command<LoadParameters>("load", host::InvokeBody{host::RawBody{1, 2}});
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error(), "invalid args `params` for command `load`: expected JSON arguments, got a raw byte body");
}

}  // namespace
}  // namespace qv
