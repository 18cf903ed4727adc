/*
 * Turns the JSON arguments of a page command into typed parameter records, or into an error text
 * that says what was wrong. Small readers check one JSON value each, and a table per record binds
 * keys to readers and members. Two generic routines walk those tables: read_plain for
 * self-contained records, read_flat for records that also carry a zone and a device. read_any
 * picks the routine and table for a type, and both public entry points go through it. The first
 * error ends the read, so a caller gets a complete record or none.
 */
#include "src/common/params.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "platform/host/host.hpp"

namespace qv {
namespace {

using host::Json;
template <class T>
using Read = std::expected<T, std::string>;
using Fail = std::unexpected<std::string>;

// Fail carries just the text, so the result converts to Read<T> for whichever T the calling reader
// returns.
Fail type_error(const Json& v, std::string_view expected) {
    return Fail(host::invalid_type_text(v, expected));
}

// Reads an integer that must fit Int; name is the type's name as the error shows it. For u16,
// 65535 is accepted and 65536 gives "invalid value: integer `65536`, expected u16".
template <class Int>
Read<Int> read_uint(const Json& v, std::string_view name) {
    // A non-negative integer may be stored signed (JSON built in code rather than parsed).
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
        const auto x = v.get<std::uint64_t>();
        // The range check has to come before the cast, which would silently wrap 65536 to 0 for a
        // u16.
        if (x > std::numeric_limits<Int>::max()) return Fail(fmt::format("invalid value: integer `{}`, expected {}", x, name));
        return static_cast<Int>(x);
    }
    // Just negative integers get here. They are printed with dump() because reading them as
    // unsigned would show a huge wrapped number instead of, say, -5.
    if (v.is_number_integer()) return Fail(fmt::format("invalid value: integer `{}`, expected {}", v.dump(), name));
    // Fractional numbers end here too, so 3.5 is refused rather than rounded.
    return type_error(v, name);
}

// Strict: numbers are not turned into text, and null is an error unless the reader is wrapped in
// read_optional.
Read<std::string> read_string(const Json& v) {
    if (!v.is_string()) return type_error(v, "a string");
    return v.get<std::string>();
}
Read<std::uint16_t> read_u16(const Json& v) { return read_uint<std::uint16_t>(v, "u16"); }
Read<std::uint64_t> read_u64(const Json& v) { return read_uint<std::uint64_t>(v, "u64"); }
// Integers pass as well, so 1 reads as 1.0. The value goes through double and is then rounded to
// float precision.
Read<float> read_f32(const Json& v) {
    if (!v.is_number()) return type_error(v, "f32");
    return static_cast<float>(v.get<double>());
}
// A volume: any JSON number, clamped to 0..1; one too large for a 32-bit
// float (it would become infinity) is refused.
Read<float> read_volume(const Json& v) {
    auto x = read_f32(v);
    if (!x) return x;
    // This test must precede the clamp, which would turn infinity into a valid looking 1. Ordinary
    // values out of range are not errors: 1.5 becomes 1 and -0.2 becomes 0.
    if (!std::isfinite(*x)) return Fail(fmt::format("invalid value: {}, expected a finite f32", host::describe_json_value(v)));
    return std::clamp(*x, 0.0f, 1.0f);
}
// Accepts true and false alone; 0, 1 and "true" are type errors.
Read<bool> read_bool(const Json& v) {
    if (!v.is_boolean()) return type_error(v, "a boolean");
    return v.get<bool>();
}
// Two checks with different texts: 300 fails as not being a u8, while 0 or 5 passes that and fails
// against the list 1 to 4. The cast to the enum is therefore reached just for 1 to 4.
Read<PlayStatus> read_play_status(const Json& v) {
    auto n = read_uint<std::uint8_t>(v, "u8");
    if (!n) return Fail(n.error());
    if (*n < 1 || *n > 4) return Fail(fmt::format("invalid value: {}, expected one of: 1, 2, 3, 4", *n));
    return static_cast<PlayStatus>(*n);
}

// Wraps another reader so that null is allowed. The result type is derived from the reader:
// read_string returns Read<std::string>, so this returns Read<std::optional<std::string>>.
template <auto Reader>
auto read_optional(const Json& v) -> Read<std::optional<typename decltype(Reader(v))::value_type>> {
    // This is a success holding an empty optional, not an error. An absent key gives the same
    // result, because the table marks such fields as not required and the member keeps its
    // default.
    if (v.is_null()) return std::nullopt;
    auto x = Reader(v);
    if (!x) return Fail(x.error());
    return std::move(*x);
}

// Applies Reader to each element, keeping order and duplicates. An empty array gives an empty
// vector.
template <auto Reader>
auto read_list(const Json& v) -> Read<std::vector<typename decltype(Reader(v))::value_type>> {
    if (!v.is_array()) return type_error(v, "a sequence");
    std::vector<typename decltype(Reader(v))::value_type> out;
    out.reserve(v.size());
    for (const auto& element : v) {
        auto x = Reader(element);
        // One bad element rejects the whole list; its error text is passed on without the
        // element's position.
        if (!x) return Fail(x.error());
        out.push_back(std::move(*x));
    }
    return out;
}

// One row of a record's table: the JSON key, whether leaving it out is an error, and a plain
// function that reads the value into R. Member and reader are template arguments of Set, so the
// row needs no captured state.
template <class R>
struct Field {
    std::string_view key;
    bool required;
    Read<void> (*read)(const Json&, R&);
};

// Reads with Reader and stores into the member.
template <auto Member, auto Reader>
struct Set {
    template <class R>
    static Read<void> apply(const Json& v, R& r) {
        auto x = Reader(v);
        // On failure the member is left as it was, and the error travels up unchanged.
        if (!x) return Fail(x.error());
        r.*Member = std::move(*x);
        return {};
    }
};

// Reads a record given as an object, or as an array holding the fields in table order. For
// SongData, {"id": "a", "duration": 200} and ["a", null, 200] give the same record.
template <class R>
Read<R> read_plain(const Json& v, std::string_view name, std::span<const Field<R>> fields) {
    // Value-initialised, so optional fields that the object leaves out keep their defaults.
    R r{};
    if (v.is_object()) {
        std::vector<bool> given(fields.size(), false);
        for (const auto& [key, value] : v.items()) {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                // Keys that match no row are skipped without an error.
                if (fields[i].key != key) continue;
                if (auto ok = fields[i].read(value, r); !ok) return Fail(ok.error());
                given[i] = true;
                break;
            }
        }
        // Checked after all members are read, so a bad value is reported before a missing field.
        // Among several missing fields, the first in table order is named.
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (fields[i].required && !given[i]) return Fail(fmt::format("missing field `{}`", fields[i].key));
        return r;
    }
    if (v.is_array()) {
        // The array form has no way to leave a field out: optional ones count towards the length
        // too and must be given as null. Reordering a table therefore changes what this form
        // means.
        if (v.size() != fields.size())
            return Fail(fmt::format("invalid length {}, expected struct {} with {} element{}", v.size(), name,
                                    fields.size(), fields.size() == 1 ? "" : "s"));
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (auto ok = fields[i].read(v[i], r); !ok) return Fail(ok.error());
        return r;
    }
    return type_error(v, fmt::format("struct {}", name));
}

// Records that carry BaseParameters flattened: objects only; own fields first,
// then zoneId and deviceId from the remaining members.
template <class R>
Read<R> read_flat(const Json& v, std::string_view name, std::span<const Field<R>> fields) {
    if (!v.is_object()) return type_error(v, fmt::format("struct {}", name));
    R r{};
    std::vector<bool> given(fields.size(), false);
    // Pointers into v, set in the loop and read after it, so that problems with the record's own
    // fields are reported first. Null means the key was absent; a JSON null under the key gives a
    // non-null pointer and fails later in read_string.
    const Json* zone = nullptr;
    const Json* device = nullptr;
    for (const auto& [key, value] : v.items()) {
        bool own = false;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].key != key) continue;
            if (auto ok = fields[i].read(value, r); !ok) return Fail(ok.error());
            given[i] = own = true;
            break;
        }
        // A record's own key wins over a base key of the same name.
        if (own) continue;
        if (key == "zoneId") zone = &value;
        if (key == "deviceId") device = &value;
    }
    // Comes before the base checks: for {"channel": 70000} the loop already fails on the u16
    // range, and for {} this reports `channel`, not `zoneId`.
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].required && !given[i]) return Fail(fmt::format("missing field `{}`", fields[i].key));
    if (!zone) return Fail(std::string("missing field `zoneId`"));
    if (!device) return Fail(std::string("missing field `deviceId`"));
    auto zone_id = read_string(*zone);
    if (!zone_id) return Fail(zone_id.error());
    auto device_id = read_string(*device);
    if (!device_id) return Fail(device_id.error());
    r.base = BaseParameters{std::move(*zone_id), std::move(*device_id)};
    return r;
}

// Field tables, in declared order.
template <class R>
constexpr Field<R> own(std::string_view key, bool required, Read<void> (*read)(const Json&, R&)) {
    return Field<R>{key, required, read};
}

// Used when the zone and device form the whole record. read_flat has the same two keys written
// out, so a renamed key must change in both places.
const Field<BaseParameters> kBase[] = {
    own<BaseParameters>("zoneId", true, &Set<&BaseParameters::zone_id, read_string>::apply<BaseParameters>),
    own<BaseParameters>("deviceId", true, &Set<&BaseParameters::device_id, read_string>::apply<BaseParameters>),
};
// Tables of flattened records list just their own fields; read_flat adds the zone and device. Both
// fields here are required, though `channels` may be an empty array.
const Field<InitPlayerParameters> kInitPlayer[] = {
    own<InitPlayerParameters>(
        "channels", true, &Set<&InitPlayerParameters::channels, read_list<read_u16>>::apply<InitPlayerParameters>),
    own<InitPlayerParameters>("isAdvancedMode", true,
                              &Set<&InitPlayerParameters::is_advanced_mode, read_bool>::apply<InitPlayerParameters>),
};
// The channel is checked for the u16 range and nothing else, so 0 passes.
const Field<EnableChannelParameters> kEnableChannel[] = {
    own<EnableChannelParameters>("channel", true,
                                 &Set<&EnableChannelParameters::channel, read_u16>::apply<EnableChannelParameters>),
};
const Field<DisableChannelParameters> kDisableChannel[] = {
    own<DisableChannelParameters>("channel", true,
                                  &Set<&DisableChannelParameters::channel, read_u16>::apply<DisableChannelParameters>),
};
// For the URL and duration, null and a missing key mean the same. The position has no default and
// must be sent even when it is 0.
const Field<LoadParameters> kLoad[] = {
    own<LoadParameters>("songId", true, &Set<&LoadParameters::song_id, read_string>::apply<LoadParameters>),
    own<LoadParameters>("songSignedUrl", false,
                        &Set<&LoadParameters::song_signed_url, read_optional<read_string>>::apply<LoadParameters>),
    own<LoadParameters>("songDuration", false,
                        &Set<&LoadParameters::song_duration, read_optional<read_u64>>::apply<LoadParameters>),
    own<LoadParameters>("positionMs", true, &Set<&LoadParameters::position_ms, read_u64>::apply<LoadParameters>),
    own<LoadParameters>("autoplay", true, &Set<&LoadParameters::autoplay, read_bool>::apply<LoadParameters>),
};
// A negative or fractional position is refused; the upper limit is that of u64.
const Field<SeekParameters> kSeek[] = {
    own<SeekParameters>("positionMs", true, &Set<&SeekParameters::position_ms, read_u64>::apply<SeekParameters>),
};
const Field<SetVolumeParameters> kSetVolume[] = {
    own<SetVolumeParameters>("volume", true, &Set<&SetVolumeParameters::volume, read_volume>::apply<SetVolumeParameters>),
};
// The two fields treat excess differently: a channel above 65535 is an error, while a volume above
// 1 is lowered to 1.
const Field<SetChannelVolumeParameters> kSetChannelVolume[] = {
    own<SetChannelVolumeParameters>(
        "channel", true, &Set<&SetChannelVolumeParameters::channel, read_u16>::apply<SetChannelVolumeParameters>),
    own<SetChannelVolumeParameters>(
        "volume", true, &Set<&SetChannelVolumeParameters::volume, read_volume>::apply<SetChannelVolumeParameters>),
};

// Declared ahead because the tables below take these readers as template arguments, while their
// definitions need the tables of the nested records.
Read<PlaylistData> read_playlist(const Json& v);
Read<SongData> read_song(const Json& v);
Read<NowPlayingMetadata> read_metadata(const Json& v);
Read<PlaybackStatus> read_status(const Json& v);

const Field<PlaylistData> kPlaylist[] = {
    own<PlaylistData>("id", true, &Set<&PlaylistData::id, read_string>::apply<PlaylistData>),
};
const Field<SongData> kSong[] = {
    own<SongData>("id", true, &Set<&SongData::id, read_string>::apply<SongData>),
    own<SongData>("signedUrl", false, &Set<&SongData::signed_url, read_optional<read_string>>::apply<SongData>),
    own<SongData>("duration", false, &Set<&SongData::duration, read_optional<read_u64>>::apply<SongData>),
};
// Nested records go through read_plain again, so the playlist and each song may use the object or
// the array form. An error inside a song fails the whole command.
const Field<DownloadSongsParameters> kDownloadSongs[] = {
    own<DownloadSongsParameters>("playlist", true,
                                 &Set<&DownloadSongsParameters::playlist, read_playlist>::apply<DownloadSongsParameters>),
    own<DownloadSongsParameters>(
        "songs", true, &Set<&DownloadSongsParameters::songs, read_list<read_song>>::apply<DownloadSongsParameters>),
};
// The partial deletion flag is required, so leaving it out is an error and does not count as
// false.
const Field<DeleteSongsParameters> kDeleteSongs[] = {
    own<DeleteSongsParameters>("playlist", true,
                               &Set<&DeleteSongsParameters::playlist, read_playlist>::apply<DeleteSongsParameters>),
    own<DeleteSongsParameters>("songs", true,
                               &Set<&DeleteSongsParameters::songs, read_list<read_song>>::apply<DeleteSongsParameters>),
    own<DeleteSongsParameters>(
        "isPartialDeletion", true,
        &Set<&DeleteSongsParameters::is_partial_deletion, read_bool>::apply<DeleteSongsParameters>),
};
// All three must be strings; null for any of them is a type error.
const Field<SetSentryUserParameters> kSetSentryUser[] = {
    own<SetSentryUserParameters>("id", true, &Set<&SetSentryUserParameters::id, read_string>::apply<SetSentryUserParameters>),
    own<SetSentryUserParameters>("email", true,
                                 &Set<&SetSentryUserParameters::email, read_string>::apply<SetSentryUserParameters>),
    own<SetSentryUserParameters>(
        "accountId", true, &Set<&SetSentryUserParameters::account_id, read_string>::apply<SetSentryUserParameters>),
};
// Nothing is required, so {} is a valid record with each field empty. The array form still needs
// all five elements.
const Field<NowPlayingMetadata> kMetadata[] = {
    own<NowPlayingMetadata>("title", false,
                            &Set<&NowPlayingMetadata::title, read_optional<read_string>>::apply<NowPlayingMetadata>),
    own<NowPlayingMetadata>("artist", false,
                            &Set<&NowPlayingMetadata::artist, read_optional<read_string>>::apply<NowPlayingMetadata>),
    own<NowPlayingMetadata>("album", false,
                            &Set<&NowPlayingMetadata::album, read_optional<read_string>>::apply<NowPlayingMetadata>),
    own<NowPlayingMetadata>("artwork", false,
                            &Set<&NowPlayingMetadata::artwork, read_optional<read_string>>::apply<NowPlayingMetadata>),
    own<NowPlayingMetadata>("duration", false,
                            &Set<&NowPlayingMetadata::duration, read_optional<read_u64>>::apply<NowPlayingMetadata>),
};
// These keys are spelled with underscores, unlike the camel case of the other tables. A status
// sent as "playStatus" would be skipped as unknown and leave the field empty.
const Field<PlaybackStatus> kStatus[] = {
    own<PlaybackStatus>("play_status", false,
                        &Set<&PlaybackStatus::play_status, read_optional<read_play_status>>::apply<PlaybackStatus>),
    own<PlaybackStatus>("position_ms", false,
                        &Set<&PlaybackStatus::position_ms, read_optional<read_u64>>::apply<PlaybackStatus>),
};
const Field<SetNowPlayingMetadataParameters> kSetMetadata[] = {
    own<SetNowPlayingMetadataParameters>(
        "metadata", true,
        &Set<&SetNowPlayingMetadataParameters::metadata, read_metadata>::apply<SetNowPlayingMetadataParameters>),
};
const Field<SetNowPlayingVolumeParameters> kSetNowPlayingVolume[] = {
    own<SetNowPlayingVolumeParameters>(
        "volume", true, &Set<&SetNowPlayingVolumeParameters::volume, read_volume>::apply<SetNowPlayingVolumeParameters>),
};
// The record sits one level down, so {"status": {"position_ms": 1500}} is valid with no play
// status, while {} fails because `status` is missing.
const Field<SetNowPlayingPlaybackStatusParameters> kSetStatus[] = {
    own<SetNowPlayingPlaybackStatusParameters>(
        "status", true,
        &Set<&SetNowPlayingPlaybackStatusParameters::status, read_status>::apply<SetNowPlayingPlaybackStatusParameters>),
};

// Placed after the tables, whose lengths read_plain takes from the array types. The name passed in
// appears in error texts such as "struct PlaylistData".
Read<PlaylistData> read_playlist(const Json& v) { return read_plain<PlaylistData>(v, "PlaylistData", kPlaylist); }
Read<SongData> read_song(const Json& v) { return read_plain<SongData>(v, "SongData", kSong); }
Read<NowPlayingMetadata> read_metadata(const Json& v) {
    return read_plain<NowPlayingMetadata>(v, "NowPlayingMetadata", kMetadata);
}
Read<PlaybackStatus> read_status(const Json& v) { return read_plain<PlaybackStatus>(v, "PlaybackStatus", kStatus); }

// Has no general definition: each record type gets a specialisation below, and using a type
// without one does not build.
template <class R>
Read<R> read_any(const Json& v);

// #R puts the type's own name into the error texts, so renaming a record type changes what the
// page sees.
#define QV_PLAIN(R, table) \
    template <>            \
    Read<R> read_any<R>(const Json& v) { return read_plain<R>(v, #R, table); }
// Needs a `base` member in R, which read_flat fills once the own fields are in.
#define QV_FLAT(R, table) \
    template <>           \
    Read<R> read_any<R>(const Json& v) { return read_flat<R>(v, #R, table); }

// The choice of macro also decides the accepted shapes: plain records take an object or an array,
// flat ones an object alone. These lines must stay above the templates' explicit instantiations,
// which use them.
QV_PLAIN(BaseParameters, kBase)
QV_FLAT(InitPlayerParameters, kInitPlayer)
QV_FLAT(EnableChannelParameters, kEnableChannel)
QV_FLAT(DisableChannelParameters, kDisableChannel)
QV_FLAT(LoadParameters, kLoad)
QV_FLAT(SeekParameters, kSeek)
QV_FLAT(SetVolumeParameters, kSetVolume)
QV_FLAT(SetChannelVolumeParameters, kSetChannelVolume)
QV_PLAIN(PlaylistData, kPlaylist)
QV_PLAIN(SongData, kSong)
QV_PLAIN(DownloadSongsParameters, kDownloadSongs)
QV_PLAIN(DeleteSongsParameters, kDeleteSongs)
QV_PLAIN(SetSentryUserParameters, kSetSentryUser)
QV_PLAIN(NowPlayingMetadata, kMetadata)
QV_PLAIN(PlaybackStatus, kStatus)
QV_PLAIN(SetNowPlayingMetadataParameters, kSetMetadata)
QV_PLAIN(SetNowPlayingVolumeParameters, kSetNowPlayingVolume)
QV_PLAIN(SetNowPlayingPlaybackStatusParameters, kSetStatus)

#undef QV_PLAIN
#undef QV_FLAT

}  // namespace

// For a bare record value: it looks for no `params` wrapper, and the error text comes back without
// a command name.
template <class R>
std::expected<R, std::string> read_record(const host::Json& value) {
    return read_any<R>(value);
}

// Unwraps `params` from a command's arguments and reads it as R. A raw byte body, a missing
// `params` and a bad record each have their own error text, and each names the command.
template <class R>
std::expected<R, std::string> from_command(std::string_view command, const host::InvokeBody& body) {
    // Gives null when the body holds something other than JSON.
    const auto* args = std::get_if<host::Json>(&body);
    if (!args)
        return Fail(host::invalid_args_text("params", command, "expected JSON arguments, got a raw byte body"));
    // The key must be known to exist before the lookup below, since args is const and indexing
    // cannot add it. A `params` that is null gets past this and is refused by the record's reader
    // as a wrong type.
    if (!args->is_object() || !args->contains("params"))
        return Fail(fmt::format("command `{}` is missing the argument `params`", command));
    auto record = read_any<R>((*args)["params"]);
    if (!record) return Fail(host::invalid_args_text("params", command, record.error()));
    return record;
}

// The two templates are defined in this source file, so callers elsewhere can link just to the
// types instantiated here.
#define QV_INSTANTIATE(R)                                                                            \
    template std::expected<R, std::string> read_record<R>(const host::Json&);                       \
    template std::expected<R, std::string> from_command<R>(std::string_view, const host::InvokeBody&);

// A new record type needs a line here as well as a QV_PLAIN or QV_FLAT line above.
QV_INSTANTIATE(BaseParameters)
QV_INSTANTIATE(InitPlayerParameters)
QV_INSTANTIATE(EnableChannelParameters)
QV_INSTANTIATE(DisableChannelParameters)
QV_INSTANTIATE(LoadParameters)
QV_INSTANTIATE(SeekParameters)
QV_INSTANTIATE(SetVolumeParameters)
QV_INSTANTIATE(SetChannelVolumeParameters)
QV_INSTANTIATE(PlaylistData)
QV_INSTANTIATE(SongData)
QV_INSTANTIATE(DownloadSongsParameters)
QV_INSTANTIATE(DeleteSongsParameters)
QV_INSTANTIATE(SetSentryUserParameters)
QV_INSTANTIATE(NowPlayingMetadata)
QV_INSTANTIATE(PlaybackStatus)
QV_INSTANTIATE(SetNowPlayingMetadataParameters)
QV_INSTANTIATE(SetNowPlayingVolumeParameters)
QV_INSTANTIATE(SetNowPlayingPlaybackStatusParameters)

#undef QV_INSTANTIATE

}  // namespace qv
