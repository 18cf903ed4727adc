// The listing order of sinks that share a description, on a private
// PulseAudio server: a sink that is unplugged and plugged again comes back
// last in the server's list, but keeps its place among its namesakes.
#include <gtest/gtest.h>

#include "platform/audio_endpoints/audio_endpoints.hpp"
#include "platform/audio_endpoints/testing/pulse_server.hpp"

namespace qv::audio_endpoints {
namespace {

std::vector<std::string> render_ids(AudioEndpoints& engine) {
    std::vector<std::string> ids;
    auto all = engine.enumerate();
    EXPECT_TRUE(all);
    if (!all) return ids;
    for (const auto& e : *all) {
        if (e->data_flow() == DataFlow::Render) ids.push_back(e->id());
    }
    return ids;
}

TEST(PulseOrder, SinksOfOneDescriptionKeepTheirOrderAcrossAReplug) {
    std::string why;
    auto server = testing::PulseServer::start({{.name = "room_b_second", .description = "Speakers"},
                                               {.name = "hall", .description = "Hall"},
                                               {.name = "room_a_first", .description = "Speakers"}},
                                              "", why);
    if (!server && !testing::PulseServer::installed()) GTEST_SKIP() << why;
    ASSERT_TRUE(server) << why;
    auto engine = make_pulse_endpoints({.server = server->address()});
    // Namesakes in the order of their sink names, in the places the server
    // gave the group; the other sink keeps its own place.
    const std::vector<std::string> expected = {"sink:room_a_first", "sink:hall", "sink:room_b_second"};
    EXPECT_EQ(render_ids(*engine), expected);

    // The first of the two goes and comes back: the server now lists it last.
    ASSERT_TRUE(server->unload_sink("room_a_first"));
    EXPECT_EQ(render_ids(*engine), (std::vector<std::string>{"sink:room_b_second", "sink:hall"}));
    ASSERT_TRUE(server->load_sink({.name = "room_a_first", .description = "Speakers"}));
    const auto listed = server->pactl("list short sinks").value_or("");
    ASSERT_LT(listed.find("room_b_second"), listed.find("room_a_first"));
    EXPECT_EQ(render_ids(*engine), expected);
}

}  // namespace
}  // namespace qv::audio_endpoints
