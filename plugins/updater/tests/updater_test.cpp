/*
 * Drives the updater plug-in from end to end: a local https server offers a manifest and a
 * payload, minisign signs the payload, and a fake app runs the commands. The fixture lays out a
 * program folder with version 1.15.3 and a folder of keys and files to sign. A test usually calls
 * sign, manifest and serve, then start, then check and install, and at last compares the program
 * file with what it should be. The order matters, since a signature fits only the exact bytes that
 * are served. Further tests cover the version a file carries and how versions compare.
 */
#include "plugins/updater/updater.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/host/plugins/plugins.hpp"
#include "platform/http/test_server/test_server.hpp"
#include "platform/runtime/testing/time_scale.hpp"

namespace qv::updater {
namespace {

namespace fs = std::filesystem;
using host::Json;
using http::testing::Route;
using http::testing::TestServer;
using ::testing::HasSubstr;

// A file that cannot be opened reads as an empty string, so a vanished program file shows up as a
// failed comparison with kRunning.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Everything goes in with owner_all by default because the programs are shell scripts that must be
// executable. The temporary stream is closed at the end of its statement, before the permissions
// change.
void write_file(const fs::path& p, const std::string& text, fs::perms perms = fs::perms::owner_all) {
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, perms);
}

// Encodes on one line, without breaks. The casts to unsigned char keep bytes from 0x80 up from
// being sign-extended into the other bits. One byte left over gives two pads ("M" becomes "TQ=="),
// two give one ("Ma" becomes "TWE=").
std::string base64(const std::string& bytes) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned n = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += {abc[n >> 18], abc[(n >> 12) & 63], abc[(n >> 6) & 63], abc[n & 63]};
    }
    if (i + 1 == bytes.size()) {
        const unsigned n = (unsigned char)bytes[i] << 16;
        out += {abc[n >> 18], abc[(n >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        const unsigned n = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += {abc[n >> 18], abc[(n >> 12) & 63], abc[(n >> 6) & 63], '='};
    }
    return out;
}

// Standard output of a command.
std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out;
}

// True only for exit status 0, so a tool that is not there counts as a failure too.
bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// The running version and the next one are small programs that print their
// version; the key pairs and signatures are made with minisign.
class Updater : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns from SetUp with dir_ still empty. gtest calls TearDown all the same,
        // which is why that tests dir_ before it removes anything.
        if (!run("command -v minisign >/dev/null")) GTEST_SKIP() << "minisign is not installed";
        // The process id and the test's name keep test processes that run side by side out of each
        // other's folders.
        dir_ = fs::temp_directory_path() / ("qv-updater-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        // The name of a parameterised test has a slash in it, so dir_ can be two levels deep and
        // needs create_directories.
        fs::create_directories(dir_ / "app");
        fs::create_directories(dir_ / "keys");
        program_ = dir_ / "app" / "quorvalune";
        write_file(program_, kRunning);
        write_file(dir_ / "keys" / "next", kNext);
        // The updater is given the public half of "k"; "other" makes signatures that are well
        // formed but come from a key it does not know. -W leaves the secret keys without a
        // password, so minisign does not prompt.
        for (const char* key : {"k", "other"}) {
            ASSERT_TRUE(run("cd " + (dir_ / "keys").string() + " && minisign -G -W -p " + key + ".pub -s " + key +
                            ".key >/dev/null 2>&1"));
        }
        // This is Base64 of the whole .pub file with its comment line, the longer of the two forms
        // that the key parser accepts.
        public_key_ = base64(read_file(dir_ / "keys" / "k.pub"));
        server_ = TestServer::start(TestServer::Tls::On);
    }
    void TearDown() override {
        // The app goes first: its restart callback holds a pointer to this fixture, and its
        // plug-in may still be talking to the servers or using the folder.
        app_.reset();
        server_.reset();
        plain_.reset();
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    // Base64 of the signature file of `file` under the key `key`.
    std::string sign(const std::string& file, const std::string& key = "k", bool legacy = false) {
        const auto keys = dir_ / "keys";
        const auto sig = keys / (file + ".minisig");
        // Without this, a failed minisign run would hand back the signature that an earlier call
        // left for the same file.
        fs::remove(sig);
        // -l asks for the signature over the file itself; without it minisign signs the BLAKE2b
        // digest. The check is an EXPECT because a fatal assertion cannot be used in a function
        // that returns a value.
        EXPECT_TRUE(run("minisign -S -W " + std::string(legacy ? "-l " : "") + "-s " + (keys / (key + ".key")).string() +
                        " -m " + (keys / file).string() + " >/dev/null 2>&1"));
        return base64(read_file(sig));
    }

    // Builds a manifest with a single platform, the one the test runs on. Nothing is checked here,
    // so callers can pass a wrong version, address or signature on purpose.
    Json manifest(const std::string& version, const std::string& url, const std::string& signature) {
        return Json{{"version", version},
                    {"notes", "Faster start"},
                    {"pub_date", "2026-12-01T10:00:00Z"},
                    {"platforms", {{default_target(), {{"signature", signature}, {"url", url}}}}}};
    }

    // update lets a caller set a status or a stall for the download route; its body is always
    // replaced by payload. A caller that passes its own payload must have signed a file with the
    // same bytes, unless the mismatch is what it tests.
    void serve(const Json& latest, const std::string& payload = kNext, Route update = {}) {
        server_->add("/latest.json", Route{.body = latest.dump()});
        update.body = payload;
        server_->add("/next", update);
    }

    // Builds and starts the app. The process plug-in gets a callback in place of a real restart;
    // it runs the program file and keeps the output, so a test can tell which version would have
    // come up.
    void start(UpdaterSettings settings) {
        host::Builder builder;
        builder.plugin(make_updater_plugin(std::move(settings)))
            .plugin(host::plugins::make_process_plugin({program_.string()}, [this](const std::vector<std::string>&) {
                // What the restart starts: the program file as it is now.
                restarted_output_ = output_of(program_.string());
            }));
        app_ = host::FakeApp::create(std::move(builder)).value();
        ASSERT_TRUE(app_->start().has_value());
    }

    // Settings that work with the fixture's server. A test changes single fields of the returned
    // copy before start(), which takes it over.
    UpdaterSettings settings() {
        UpdaterSettings s;
        s.endpoint = server_->url("/latest.json");
        s.public_key = public_key_;
        s.current_version = "1.15.3";
        s.program = program_;
        // The test server's certificate does not come from a public authority, so the client is
        // given the matching CA file.
        s.client.ca_file = server_->ca_file();
        s.client.connect_timeout = qv::test_time::scaled(s.client.connect_timeout);
        // Limits of the loopback transfers, not under test here: TLS under the
        // sanitizers on a busy machine takes far longer than in a plain build.
        s.download_timeout = qv::test_time::scaled(std::chrono::seconds(2));
        s.manifest_timeout = qv::test_time::scaled(std::chrono::seconds(2));
        return s;
    }

    // Blocks until the command has answered, so the steps of a test run strictly one after
    // another. call("check") invokes "updater:check".
    host::Answer call(const std::string& command) { return app_->invoke("updater:" + command)->wait(); }

    // The running version is in place and nothing else is in its folder.
    void expect_running_version_untouched() {
        EXPECT_EQ(read_file(program_), kRunning);
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_ / "app")) names.push_back(e.path().filename().string());
        // Comparing the whole list also catches a staging folder or partial file that a failed
        // update left behind.
        EXPECT_EQ(names, std::vector<std::string>{"quorvalune"});
    }

    // A release program that prints its version and carries it as a build does.
    static std::string release(const std::string& version) {
        // The version stands twice: after the marker in a shell comment, where release_version_of
        // finds it, and in the echo line, which shows what really ran. For 1.16.0 the script
        // prints "running 1.16.0".
        return "#!/bin/sh\n# " + std::string(kReleaseMarker) + version + "\necho running " + version + "\n";
    }
    static inline const std::string kRunning = release("1.15.3");
    static inline const std::string kNext = release("1.16.0");
    fs::path dir_;
    fs::path program_;
    std::string public_key_;
    std::unique_ptr<TestServer> server_;
    std::unique_ptr<TestServer> plain_;  // a plain http server, for the cases that need one
    std::shared_ptr<host::FakeApp> app_;
    // Stays empty until the restart callback has run, so a restart that did nothing cannot pass
    // for a good one.
    std::string restarted_output_;
};

TEST_F(Updater, FindsInstallsAndStartsANewerSignedVersion) {
    // The two rounds take the two algorithms that verify_minisign accepts, "ED" for the digest and
    // "Ed" for the file itself.
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "signature over the file" : "prehashed signature");
        // The second round needs the old version back, since the first one replaced it. The group
        // bits differ from the default, so the permission check below can tell whether they were
        // carried over to the new file.
        write_file(program_, kRunning, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        serve(manifest("1.16.0", server_->url("/next"), sign("next", "k", legacy)));
        start(settings());

        auto found = call("check");
        ASSERT_TRUE(found.has_value()) << found.error();
        // Comparing the dumped text pins the order of the members too. notes comes back as body
        // and pub_date as date.
        EXPECT_EQ(found->dump(),
                  R"({"version":"1.16.0","currentVersion":"1.15.3","date":"2026-12-01T10:00:00Z","body":"Faster start"})");
        auto installed = call("download_and_install");
        ASSERT_TRUE(installed.has_value()) << installed.error();
        EXPECT_EQ(read_file(program_), kNext);
        EXPECT_EQ(fs::status(program_).permissions(),
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        // One entry is the program itself; a second would be something left over from the
        // download.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "app"), fs::directory_iterator{}), 1);

        ASSERT_TRUE(app_->invoke("process:restart")->wait().has_value());
        app_->pump();
        // The new file was not only written but could be executed, and it is the new version that
        // started.
        EXPECT_EQ(restarted_output_, "running 1.16.0\n");
        app_.reset();
    }
}

// The state passes from check to download to install across separate calls, and install alone has
// nothing to work with. The program file must not change before the last step.
TEST_F(Updater, DownloadThenInstallAsTwoCalls) {
    serve(manifest("1.16.0", server_->url("/next"), sign("next")));
    start(settings());
    EXPECT_THAT(call("install").error(), HasSubstr("no update has been downloaded"));
    ASSERT_TRUE(call("check").has_value());
    ASSERT_TRUE(call("download").has_value());
    EXPECT_EQ(read_file(program_), kRunning);  // not yet
    ASSERT_TRUE(call("install").has_value());
    EXPECT_EQ(read_file(program_), kNext);
}

TEST_F(Updater, OlderOrEqualVersionsAreNotOffered) {
    const auto signature = sign("next");
    // Equal versions come in three spellings: plain, with a leading v, and with build data, which
    // does not count in the order. 1.15.3-rc.1 is older because a pre-release sorts below its
    // release, and 0.99.99 because the major number decides first.
    for (const char* version : {"1.15.3", "v1.15.3", "1.15.2", "1.15.3-rc.1", "1.15.3+build.7", "0.99.99"}) {
        SCOPED_TRACE(version);
        serve(manifest(version, server_->url("/next"), signature));
        start(settings());
        // Having nothing newer is a normal answer of null, while asking to install in that state
        // is an error.
        EXPECT_EQ(call("check").value(), Json(nullptr));
        EXPECT_THAT(call("download_and_install").error(), HasSubstr("no update is available"));
        expect_running_version_untouched();
        app_.reset();
    }
}

TEST_F(Updater, EmptySettingsMeanNoUpdate) {
    // 9.0.0 would surely be offered if the updater asked, so a null answer can only come from the
    // empty setting.
    serve(manifest("9.0.0", server_->url("/next"), sign("next")));
    // The unary plus turns both lambdas into plain function pointers of one type; the braced list
    // needs that to deduce its element type.
    for (auto clear : {+[](UpdaterSettings& s) { s.endpoint.clear(); }, +[](UpdaterSettings& s) { s.public_key.clear(); }}) {
        auto s = settings();
        clear(s);
        start(s);
        EXPECT_EQ(call("check").value(), Json(nullptr));
        app_.reset();
    }
    // An empty setting has to stop the check before a request goes out, not just hide the result.
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(Updater, AnEndpointThatIsDownIsAnError) {
    auto s = settings();
    // The port must be read before the server is destroyed in the next line.
    s.endpoint = "https://127.0.0.1:" + std::to_string(server_->port()) + "/latest.json";
    server_.reset();  // nothing listens there any more
    start(s);
    auto answer = call("check");
    // A server that cannot be reached must not look like "no update", which would be a null value.
    ASSERT_FALSE(answer.has_value());
    EXPECT_THAT(answer.error(), HasSubstr("Failed to check for updates"));
    expect_running_version_untouched();
}

// One row of the table below. name picks the branch in the test body that sets up the fault, so
// the two spellings must stay equal; it also becomes the test's name.
struct Refusal {
    std::string name;
    std::string expected;  // in the error of check or of download_and_install
};

// gtest finds this by argument lookup and prints the name in place of the raw bytes of the struct.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class RefusedUpdate : public Updater, public ::testing::WithParamInterface<Refusal> {};

// Each branch starts from a good update and spoils one thing, so the expected message points to
// the check that should catch it. Whatever the fault, the program file and its folder must end as
// they began, and no later install may succeed.
TEST_P(RefusedUpdate, LeavesTheRunningVersion) {
    const auto& name = GetParam().name;
    const auto good = sign("next");
    auto s = settings();
    if (name == "tampered payload") {
        // The signature is valid for kNext, but the served file has one more line.
        serve(manifest("1.16.0", server_->url("/next"), good), kNext + "rm -rf ~\n");
    } else if (name == "another key") {
        serve(manifest("1.16.0", server_->url("/next"), sign("next", "other")));
    } else if (name == "garbage signature") {
        // This decodes to a single line of text, fewer than the four that a signature file has.
        serve(manifest("1.16.0", server_->url("/next"), base64("not a signature")));
    } else if (name == "not JSON") {
        server_->add("/latest.json", Route{.body = "<html>maintenance</html>"});
    } else if (name == "no version for this platform") {
        auto m = manifest("1.16.0", server_->url("/next"), good);
        // The entry itself stays valid and only moves to another platform's key, so the lookup of
        // this platform is what fails.
        m["platforms"] = Json{{"windows-x86_64", m["platforms"][default_target()]}};
        serve(m);
    } else if (name == "plain http update") {
        serve(manifest("1.16.0", "http://127.0.0.1:" + std::to_string(server_->port()) + "/next", good));
    } else if (name == "update redirected to http") {
        plain_ = TestServer::start(TestServer::Tls::Off);
        plain_->add("/next", Route{.body = kNext});
        // The plain server would deliver the right file with the right signature, so the scheme of
        // the redirect's target is the only thing wrong. Its request list is checked at the end.
        serve(manifest("1.16.0", server_->url("/moved"), good));
        server_->add("/moved", Route{.status = 302, .location = plain_->url("/next")});
    } else if (name == "manifest redirected to http") {
        plain_ = TestServer::start(TestServer::Tls::Off);
        plain_->add("/latest.json", Route{.body = manifest("1.16.0", server_->url("/next"), good).dump()});
        server_->add("/next", Route{.body = kNext});
        server_->add("/latest.json", Route{.status = 301, .location = plain_->url("/latest.json")});
    } else if (name == "replayed old release") {
        write_file(dir_ / "keys" / "old", release("1.15.0"));
        // The old file is truly signed, so the signature check passes. Only comparing the version
        // inside the file with the manifest's 99.0.0 can refuse it.
        serve(manifest("99.0.0", server_->url("/next"), sign("old")), release("1.15.0"));
    } else if (name == "release of the running version") {
        write_file(dir_ / "keys" / "same", kRunning);
        // Same idea with the version that is already installed: signed correctly, offered as
        // 1.16.0, but 1.15.3 by its own marker.
        serve(manifest("1.16.0", server_->url("/next"), sign("same")), kRunning);
    } else if (name == "release without a version") {
        // The script would print 1.16.0, but it has no marker, and the printed text does not count
        // as a version.
        write_file(dir_ / "keys" / "bare", "#!/bin/sh\necho running 1.16.0\n");
        serve(manifest("1.16.0", server_->url("/next"), sign("bare")), "#!/bin/sh\necho running 1.16.0\n");
    } else if (name == "release with two versions") {
        // kNext already carries 1.16.0, so the added line makes two different versions, and the
        // file then has none that can be relied on.
        const auto two = kNext + "# " + std::string(kReleaseMarker) + "1.17.0\n";
        write_file(dir_ / "keys" / "two", two);
        serve(manifest("1.16.0", server_->url("/next"), sign("two")), two);
    } else if (name == "plain http endpoint") {
        s.endpoint = "http://127.0.0.1:" + std::to_string(server_->port()) + "/latest.json";
    } else if (name == "download stalls") {
        serve(manifest("1.16.0", server_->url("/next"), good), kNext, Route{.stall_after = 10});
        // Shorter than the scaled default, so the stalled transfer is given up soon.
        s.download_timeout = std::chrono::milliseconds(500);
    } else if (name == "download fails") {
        serve(manifest("1.16.0", server_->url("/next"), good), kNext, Route{.status = 503});
    } else if (name == "too large") {
        serve(manifest("1.16.0", server_->url("/next"), good));
        // kNext is longer than 8 bytes, so a good file fails on its size alone.
        s.max_update_bytes = 8;
    }
    start(s);
    auto checked = call("check");
    // Some faults show in check and others only in the download. The first error met is the one
    // compared, and when check succeeds the install must fail.
    std::string error = checked ? std::string() : checked.error();
    if (checked) {
        auto installed = call("download_and_install");
        ASSERT_FALSE(installed.has_value());
        error = installed.error();
    }
    EXPECT_THAT(error, HasSubstr(GetParam().expected));
    expect_running_version_untouched();
    if (plain_) {
        EXPECT_TRUE(plain_->requests().empty()) << "nothing is fetched in the clear";
    }
    // A later install has nothing to install.
    EXPECT_FALSE(call("install").has_value());
    expect_running_version_untouched();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RefusedUpdate,
    ::testing::Values(Refusal{"tampered payload", "signature does not verify"},
                      Refusal{"another key", "signed with another key"},
                      Refusal{"garbage signature", "not a minisign signature"},
                      Refusal{"not JSON", "the manifest is not JSON"},
                      Refusal{"no version for this platform", "no update for " + default_target()},
                      Refusal{"plain http update", "not an https address"},
                      Refusal{"plain http endpoint", "not an https address"},
                      Refusal{"update redirected to http", "Failed to download the update"},
                      Refusal{"replayed old release", "the update is version 1.15.0, not the offered 99.0.0"},
                      Refusal{"release of the running version", "the update is version 1.15.3, not the offered 1.16.0"},
                      Refusal{"release without a version", "the update carries no version of its own"},
                      Refusal{"release with two versions", "the update carries no version of its own"},
                      Refusal{"manifest redirected to http", "Failed to check for updates"},
                      Refusal{"download stalls", "Failed to download the update"},
                      Refusal{"download fails", "503"},
                      Refusal{"too large", "Failed to download the update"}),
    [](const auto& info) {
        // gtest does not allow spaces in the names of parameterised tests, so "not JSON" becomes
        // "not_JSON". Two names that differ only in such characters would clash.
        std::string n = info.param.name;
        for (char& c : n) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return n;
    });

// A signed release whose own version is below the manifest's was installed
// at every start, and the window restarted each time.
TEST_F(Updater, AMislabelledReleaseIsNotInstalledAtAnyStart) {
    write_file(dir_ / "keys" / "older", release("1.15.2"));
    serve(manifest("1.16.0", server_->url("/next"), sign("older")), release("1.15.2"));
    // Each round is a new app on the same folder, so a refused release must be refused again and
    // leave nothing behind that changes the next start.
    for (int start_number = 1; start_number <= 3; ++start_number) {
        SCOPED_TRACE(start_number);
        start(settings());
        // check trusts the manifest's 1.16.0 and offers it; that the file is really 1.15.2 shows
        // only after the download.
        ASSERT_TRUE(call("check").has_value());
        auto installed = call("download_and_install");
        ASSERT_FALSE(installed.has_value());
        EXPECT_THAT(installed.error(), HasSubstr("the update is version 1.15.2, not the offered 1.16.0"));
        expect_running_version_untouched();
        app_.reset();
    }
}

// Someone who may write to the program's folder (but is not this user)
// swaps what lies there between download and install: what is installed is
// still the file whose signature was checked.
TEST_F(Updater, AFileSwappedInAfterTheDownloadIsNeverInstalled) {
    serve(manifest("1.16.0", server_->url("/next"), sign("next")));
    start(settings());
    ASSERT_TRUE(call("check").has_value());
    ASSERT_TRUE(call("download").has_value());
    // The substitute carries the marker of the offered version, so a version check alone would let
    // it through and only its bytes give it away.
    const std::string evil = release("1.16.0") + "echo evil\n";
    // The paths are gathered before anything is renamed, and exactly one is expected: the place
    // where the download waits.
    std::vector<fs::path> staged;
    for (const auto& e : fs::directory_iterator(dir_ / "app"))
        if (e.path() != program_) staged.push_back(e.path());
    ASSERT_EQ(staged.size(), 1u);
    // symlink_status does not follow links, so a link to a folder would not pass as a folder.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(staged[0]))) << "the download waits in a folder of its own";
    EXPECT_EQ(fs::status(staged[0]).permissions(), fs::perms::owner_all) << "that only this user may enter";
    // The checked file still exists under the new name, but the path the updater knew now leads to
    // what is put there next.
    fs::rename(staged[0], staged[0].string() + ".moved");
    if (fs::is_directory(staged[0].string() + ".moved")) {
        // The new folder gets files of the same names, so opening the download by its path would
        // find the substitute.
        fs::create_directory(staged[0]);
        for (const auto& e : fs::directory_iterator(staged[0].string() + ".moved"))
            write_file(staged[0] / e.path().filename(), evil);
    } else {
        write_file(staged[0], evil);
    }
    auto installed = call("install");
    EXPECT_NE(read_file(program_), evil);
    // Both outcomes are accepted: a refused install, or one that puts in the bytes that were
    // checked. With a success, the exact content is required.
    if (installed) {
        EXPECT_EQ(read_file(program_), kNext);
    }
}

TEST(ReleaseVersion, ThisProgramCarriesItsOwnVersion) {
    // On Linux this link leads to the running test program, a real binary that was built with the
    // marker in it.
    const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The limit of 1 << 32 is 4 GiB, so the size of a test binary does not get in the way.
    EXPECT_EQ(release_version_of(fd, std::uint64_t{1} << 32), std::string(host::kAppInfo.version));
    ::close(fd);
}

TEST(ReleaseVersion, ReadsTheOneVersionAFileCarries) {
    const std::string marker(kReleaseMarker);
    // filler and marker together are 65533 bytes, so the version begins three bytes before offset
    // 65536: "2.3" lies in the first 64 KiB and ".4-rc.1+b7" after it. A reader that does not join
    // its pieces would return a cut version.
    const std::string filler(65536 - marker.size() - 3, 'x');  // the next marker straddles the first 64 KiB
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> version;
    };
    // Repeating one version is fine, two different ones give nothing. A marker with no version
    // behind it gives nothing either, and a version may end at a space, a line feed, a zero byte
    // or the end of the file.
    const std::vector<Case> cases{
        {"none", "#!/bin/sh\necho hi\n", std::nullopt},
        {"one", "abc" + marker + "1.16.0\ndef", "1.16.0"},
        {"across a piece boundary", filler + marker + "2.3.4-rc.1+b7" + std::string(1000, '\0'), "2.3.4-rc.1+b7"},
        {"the same twice", marker + "1.16.0 " + marker + "1.16.0", "1.16.0"},
        {"two versions", marker + "1.16.0 " + marker + "1.17.0", std::nullopt},
        {"marker alone", marker + std::string(1, '\0') + "tail", std::nullopt},
        {"not a version", marker + "latest", std::nullopt},
        {"at the very end", "abc" + marker + "3.0.0", "3.0.0"},
    };
    const auto path = fs::temp_directory_path() / ("qv-release-" + std::to_string(::getpid()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites the same file; opening the stream truncates it, so nothing of a
        // longer case stays behind.
        write_file(path, c.text);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // 1 MiB is well above the longest case, which is a little over 64 KiB, so the limit plays
        // no part here.
        EXPECT_EQ(release_version_of(fd, 1 << 20), c.version);
        ::close(fd);
    }
    fs::remove(path);
}

TEST_F(Updater, AFullDiskLeavesTheRunningVersionAndNoPartialFile) {
    serve(manifest("1.16.0", server_->url("/next"), sign("next")));
    start(settings());
    ASSERT_TRUE(call("check").has_value());
    // Writes beyond 16 bytes fail as they would on a full disk.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Passing the file size limit raises SIGXFSZ, which would end the test process. When it is
    // ignored, the write fails with an error instead, and the updater has to handle that.
    auto* previous = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit goes down. The hard limit stays, so the process may raise the soft one
    // again afterwards.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The limit holds for the whole process, so it and the signal handler are put back before the
    // assertions: a failed ASSERT returns at once and would leave both in place for later tests.
    auto installed = call("download_and_install");
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, previous);
    ASSERT_FALSE(installed.has_value());
    EXPECT_THAT(installed.error(), HasSubstr("Failed to download the update"));
    expect_running_version_untouched();
}

// The order is 1, 0 or -1 for a against b, and nullopt when one of them is not a full version.
// Numbers compare by value, so 1.15.10 is above 1.15.9 and rc.2 below rc.10. A numeric pre-release
// part sorts below one with letters, which puts alpha above 1. Build data after a plus sign is
// ignored, and "1.15" fails because three numbers are needed.
TEST(CompareVersions, OrdersSemanticVersions) {
    struct Case {
        const char* a;
        const char* b;
        std::optional<int> order;
    };
    for (const auto& c : std::vector<Case>{{"1.16.0", "1.15.3", 1},
                                           {"1.15.3", "1.15.3", 0},
                                           {"v1.15.3", "1.15.3", 0},
                                           {"1.15.10", "1.15.9", 1},
                                           {"1.15.3-rc.1", "1.15.3", -1},
                                           {"1.15.3-rc.2", "1.15.3-rc.10", -1},
                                           {"1.15.3-alpha", "1.15.3-1", 1},
                                           {"1.15.3+b2", "1.15.3+b1", 0},
                                           {"1.15", "1.15.3", std::nullopt},
                                           {"latest", "1.15.3", std::nullopt},
                                           {"1.15.x", "1.15.3", std::nullopt}}) {
        EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
    }
}

}  // namespace
}  // namespace qv::updater
