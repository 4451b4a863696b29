// Sessions driven through the control queue at chosen device times, recorded and played back.
#include "session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every regular file under `root` with its bytes.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) files[fs::relative(entry.path(), root).string()] = read_text(entry.path());
    }
    return files;
}

// A card folder with a whole update package (firmware, both co-processor images, resources),
// made by the package tool as an engineer would.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("session-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "res" / "strings");
        std::ofstream(dir_ / "fw.bin", std::ios::binary) << std::string(40 * 1024, 'F');
        std::ofstream(dir_ / "stage.bin") << "stage";
        std::ofstream(dir_ / "nwp.rps", std::ios::binary) << std::string(4096, 'N');
        std::ofstream(dir_ / "m4.rps", std::ios::binary) << std::string(4096, 'M');
        std::ofstream(dir_ / "res" / "strings" / "en.txt") << "hello=Hello\n";
        const std::string pack = std::string(TORVANE_PACK_PATH) + " --name s --stage " + (dir_ / "stage.bin").string() +
                                 " --dfu-from 0x08000000:" + (dir_ / "fw.bin").string() + " --sil-radio-fw " +
                                 (dir_ / "nwp.rps").string() + " --sil-fw " + (dir_ / "m4.rps").string() +
                                 " --resources " + (dir_ / "res").string() + " --out " + (dir_ / "pkg").string() +
                                 " --install " + card().string() + " > /dev/null";
        ASSERT_EQ(std::system(pack.c_str()), 0);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path card() const { return dir_ / "card"; }

    runner::Session::Options options(const std::string& name) const {
        runner::Session::Options o;
        o.scratch = dir_ / (name + "-cards");
        o.record = dir_ / (name + ".scenario");
        o.speed = 0;  // as fast as the host can
        return o;
    }

    static runner::Control control(const std::string& text) {
        std::string error;
        const std::optional<runner::Control> c = runner::parse_control(text, &error);
        EXPECT_TRUE(c.has_value()) << text << ": " << error;
        return c.value_or(runner::Control{});
    }

    fs::path dir_;
};

// Controls posted at device times through the queue, over two power-ups: the scenario the session
// wrote plays back to the same log, byte for byte, and writes the same scenario again.
TEST_F(SessionTest, ARecordedSessionReplaysToTheSameLog) {
    // Device time of the tick (in the run that is on) -> controls posted there.
    const std::vector<std::pair<uint64_t, std::string>> plan = {
        {120, "source 5-9-15v"}, {180, "battery low"},  {355, "card-remove"}, {600, "card-insert"},
        {601, "cable-flip"},     {900, "power-cut"},  {900, "power-up"},
    };
    const std::vector<std::pair<uint64_t, std::string>> second_run = {
        {50, "fault card-write-error"}, {80, "unplug"}, {2500, "end"},
    };
    runner::Session::Options live_options = options("live");
    unsigned runs_seen = 0;
    size_t next = 0;
    runner::Session* live_session = nullptr;
    live_options.on_tick = [&](uint64_t cycles) {
        const auto& list = runs_seen == 0 ? plan : second_run;
        const uint64_t ms = cycles / sim::kCyclesPerMs;
        while (next < list.size() && list[next].first <= ms) live_session->post(control(list[next++].second));
        if (runs_seen == 0 && next == plan.size()) {
            runs_seen = 1;
            next = 0;
        }
    };
    runner::Session live(live_options);
    live_session = &live;
    for (const char* set_up : {"card", "seed 7", "power-up"}) {
        live.post(control(std::string(set_up) == "card" ? "card " + card().string() : set_up));
    }
    std::string error;
    ASSERT_TRUE(live.run(&error)) << error;

    ASSERT_EQ(live.results().size(), 2u);
    EXPECT_EQ(live.results()[0].outcome, sim::Outcome::PowerCut) << live.results()[0].message;
    EXPECT_EQ(live.results()[1].outcome, sim::Outcome::TimeLimit) << live.results()[1].message;
    // The card left during the flash write; the controls are in the log where they acted.
    EXPECT_NE(live.log().find("Error: Flash write error #[3-"), std::string::npos);
    EXPECT_NE(live.log().find("[torvane-sim] 355.000 ms: card-remove\n"), std::string::npos);
    EXPECT_NE(live.log().find("[torvane-sim] 900.000 ms: the run ended: power cut"), std::string::npos);
    const std::string scenario = read_text(live_options.record);
    EXPECT_NE(scenario.find("\noff seed 7\noff power-up\n120.000 source 5-9-15v\n180.000 battery low\n"), std::string::npos)
        << scenario;
    EXPECT_NE(scenario.find("900.000 power-cut\noff power-up\n50.000 fault card-write-error\n"), std::string::npos) << scenario;
    EXPECT_NE(scenario.find("2500.000 end\n"), std::string::npos) << scenario;

    runner::Session::Options replay_options = options("replay");
    ASSERT_TRUE(runner::read_scenario(live_options.record, &replay_options.replay, &error)) << error;
    runner::Session replay(replay_options);
    ASSERT_TRUE(replay.run(&error)) << error;
    EXPECT_EQ(replay.log(), live.log());
    EXPECT_EQ(read_text(replay_options.record), scenario);
    ASSERT_EQ(replay.results().size(), 2u);
    EXPECT_EQ(replay.results()[1].cycles, live.results()[1].cycles);
}

// A whole update in a session (which ends once the device is off and nothing is queued) leaves the card folder it was given as it was: the device wrote
// (unpacked resources, removed the pointer) only on its scratch copy, so the next session and
// its replay start from the same card.
TEST_F(SessionTest, TheCardFolderGivenIsNeverChanged) {
    const std::map<std::string, std::string> before = tree(card());
    runner::Session::Options o = options("update");
    runner::Session session(o);
    session.post(control("card " + card().string()));
    session.post(control("power-up"));
    std::string error;
    ASSERT_TRUE(session.run(&error)) << error;
    ASSERT_EQ(session.results().size(), 1u);
    EXPECT_EQ(session.results()[0].outcome, sim::Outcome::Reset) << session.log();
    EXPECT_NE(session.log().find("[I][Updater] \033[0mRestarting..."), std::string::npos);
    EXPECT_EQ(tree(card()), before);
    EXPECT_TRUE(fs::exists(o.scratch / "card-1" / "ext" / "strings" / "en.txt"));
}

// A package folder (the package tool's --out) in place of a card: it goes onto a fresh card of
// its own, with the pointer naming it, and the device installs it from there.
TEST_F(SessionTest, APackageFolderIsInstalledOnAFreshCard) {
    runner::Session::Options o = options("package");
    runner::Session session(o);
    session.post(control("card " + (dir_ / "pkg").string()));
    session.post(control("power-up"));
    std::string error;
    ASSERT_TRUE(session.run(&error)) << error;
    ASSERT_EQ(session.results().size(), 1u);
    EXPECT_EQ(session.results()[0].outcome, sim::Outcome::Reset) << session.log();
    EXPECT_NE(session.log().find("[I][Updater] \033[0mRestarting..."), std::string::npos);
    EXPECT_EQ(read_text(o.scratch / "card-1" / "ext" / "update" / "pkg" / "update.json"), read_text(dir_ / "pkg" / "update.json"));
    EXPECT_TRUE(fs::exists(o.scratch / "card-1" / "ext" / "strings" / "en.txt"));
}

// What the panel or a scenario file may say, and what is refused with the reason.
TEST(SessionControls, RefusedWithTheReason) {
    struct Case {
        const char* text;
        const char* error;  // empty: accepted
    } cases[] = {
        {"fault dfu-crc", ""},
        {"  speed x10 ", ""},
        {"step 25", ""},
        {"fault no-such-fault", "unknown fault 'no-such-fault'"},
        {"battery huge", "unknown battery 'huge'"},
        {"source 48v", "unknown source '48v'"},
        {"speed warp", "speed is realtime, x10 or max"},
        {"step 0", "step needs a whole number of milliseconds"},
        {"step -5", "step needs a whole number of milliseconds"},
        {"seed 12abc", "seed needs a whole number"},
        {"card-remove now", "card-remove takes nothing after it"},
        {"fault", "fault needs a value"},
        {"restart /proc", "'/proc' is neither a card folder"},
        {"format-card", "unknown control 'format-card'"},
        {"", "unknown control ''"},
    };
    for (const Case& c : cases) {
        std::string error;
        const std::optional<runner::Control> control = runner::parse_control(c.text, &error);
        if (*c.error == '\0') {
            ASSERT_TRUE(control.has_value()) << c.text << ": " << error;
            EXPECT_EQ(runner::parse_control(runner::control_text(*control), &error)->kind, control->kind) << c.text;
        } else {
            EXPECT_FALSE(control.has_value()) << c.text;
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << ": " << error;
        }
    }
}

TEST(SessionControls, AScenarioFileIsCheckedLineByLine) {
    const fs::path file = fs::temp_directory_path() / ("scenario-" + std::to_string(::getpid()));
    struct Case {
        const char* text;
        const char* error;  // empty: read
    } cases[] = {
        {"# a comment\n\noff power-up\n12.5 card-remove\n", ""},
        {"off power-up\nsoon card-remove\n", ":2: a line starts with 'off' or a device time in ms"},
        {"-3 card-remove\n", ":1: a line starts with 'off' or a device time in ms"},
        {"off power-up\n100 seed 3\n", ":2: seed is set up while the device is off"},
        {"off power-up\n100 fault nope\n", ":2: unknown fault 'nope'"},
    };
    for (const Case& c : cases) {
        std::ofstream(file) << c.text;
        std::vector<runner::ScenarioLine> lines;
        std::string error;
        const bool read = runner::read_scenario(file, &lines, &error);
        if (*c.error == '\0') {
            ASSERT_TRUE(read) << error;
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_FALSE(lines[0].cycles.has_value());
            EXPECT_EQ(lines[1].cycles, 2'000'000u);  // 12.5 ms
        } else {
            EXPECT_FALSE(read) << c.text;
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
    fs::remove(file);
}

}  // namespace
