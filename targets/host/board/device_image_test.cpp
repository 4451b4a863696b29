// The device image (the ELF the device build makes) on the board's Cortex-M33 core against the
// host build on the same board: the same boot, the same demonstration update (firmware, both
// co-processor images, resources), the same log lines, statuses, outcome, flash, co-processor
// images, card files and screens. Device times differ (on the core the firmware's own work takes
// its cycles) and are left out of the comparison.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <map>
#include <tuple>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/card_package.h"
#include "board/screenshots.h"
#include "runner/report.h"
#include "sim/elf_image.h"
#include "sim/image_core.h"
#include "stm32u5/stm32u5xx.h"

namespace fs = std::filesystem;

namespace {

// The log's lines without the device time in milliseconds that starts each one, and without the
// build's stamp (the two builds may come from different commits: nothing the device does).
std::vector<std::string> untimed_lines(const std::string& text) {
    static const char* const kStamp[] = {"\tFirmware version:", "\tBuild date:", "\tGit Commit:"};
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        const size_t digits = line.find_first_not_of("0123456789");
        if (digits != 0 && digits != std::string::npos && line[digits] == ' ') line.erase(0, digits + 1);
        bool stamp = false;
        for (const char* s : kStamp) stamp = stamp || line.rfind(s, 0) == 0;
        if (!stamp) lines.push_back(std::move(line));
        at = end + 1;
    }
    return lines;
}

const sim::ElfImage& device_image() {
    static const sim::ElfImage image = [] {
        sim::ElfImage read;
        std::string error;
        if (!sim::elf_image_read(TORVANE_DEVICE_IMAGE, SRAM_BASE, SRAM_SIZE, read, &error)) {
            ADD_FAILURE() << error;
        }
        return read;
    }();
    return image;
}

// What a run leaves that both cores must agree on.
struct Seen {
    sim::RunResult result;
    std::vector<std::string> log;
    std::string status;
    bool failed = false;
    std::string flash;       // against the package
    std::string resources;   // against the package
    std::vector<std::string> coprocessor;
    // Every picture the back panel showed, with the longest time it stayed (device cycles), and
    // its last. The panel shows the status current at each redraw: a status the firmware keeps
    // for less than a redraw period may be missed on one core and caught on the other (their
    // device times differ), one kept for long must show on both.
    std::map<std::vector<uint8_t>, uint64_t> back_screens;
    std::vector<uint8_t> back_screen;
    uint64_t back_since = 0;
    std::vector<uint8_t> front_screen;               // the matrix at the end
};

// Runs the image on a fresh board, on the core or as the host build; `setup` readies the board.
// `at_start` runs first thing in the run (events it schedules survive the reset).
Seen run(bool on_core, uint64_t limit_ms, const std::function<void(sim::Board&)>& setup,
         const fs::path& card_image = {}, const fs::path& view = {},
         const std::function<void(sim::Board&)>& at_start = {}) {
    Seen seen;
    auto board = std::make_unique<sim::Board>();
    setup(*board);
    auto shown_until = [&](uint64_t now) {
        if (seen.back_screen.empty()) return;
        uint64_t& longest = seen.back_screens[seen.back_screen];
        longest = std::max(longest, now - seen.back_since);
    };
    board->back_panel.on_change = [&] {
        shown_until(board->now());
        seen.back_screen = sim::back_panel_picture(*board).rgb;
        seen.back_since = board->now();
    };
    std::unique_ptr<sim::ImageCore> core;
    if (on_core) core = std::make_unique<sim::ImageCore>(*board, device_image());
    seen.result = board->run(
        [&] {
            if (at_start) at_start(*board);
            if (core) core->boot();
            sim::board_boot_image();
        },
        limit_ms * sim::kCyclesPerMs);
    shown_until(board->now());
    seen.log = untimed_lines(board->log_uart.text);
    seen.status = runner::last_update_status(board->log_uart.text, &seen.failed);
    seen.front_screen = sim::front_matrix_picture(board->front_chain, board->front_scan.lighting()).rgb;
    if (!card_image.empty()) {
        std::string error;
        EXPECT_TRUE(sim::card_image_view(card_image, view, &error)) << error;
        seen.flash = runner::compare_flash_with_package(*board, view);
        seen.resources = runner::check_resources(view, {});
    }
    for (const auto& [key, image] : board->siwx917.images()) {
        seen.coprocessor.push_back(std::string(1, key.first) + " " + std::to_string(image.data.size()) + " bytes " +
                                   (image.installed ? "installed" : "not installed") + " " +
                                   std::string(image.data.begin(), image.data.end()));
    }
    return seen;
}

void expect_same(const Seen& host, const Seen& core) {
    EXPECT_EQ(core.result.outcome, host.result.outcome) << core.result.message;
    EXPECT_EQ(core.result.message, host.result.message);
    EXPECT_EQ(core.log, host.log);
    EXPECT_EQ(core.status, host.status);
    EXPECT_EQ(core.failed, host.failed);
    EXPECT_EQ(core.flash, host.flash);
    EXPECT_EQ(core.resources, host.resources);
    EXPECT_EQ(core.coprocessor, host.coprocessor);
    constexpr uint64_t kLong = 250 * sim::kCyclesPerMs;  // many redraw periods
    for (const auto& [one, other, name] : {std::tuple{&host, &core, "host build"}, std::tuple{&core, &host, "device image"}}) {
        int missing = 0;
        for (const auto& [picture, longest] : one->back_screens) {
            if (longest >= kLong && !other->back_screens.contains(picture)) ++missing;
        }
        EXPECT_EQ(missing, 0) << "pictures the " << name << " showed for 250 ms or more that the other never showed";
    }
    EXPECT_TRUE(core.back_screen == host.back_screen) << "the back panel ends on another picture";
    EXPECT_TRUE(core.front_screen == host.front_screen) << "the front matrix ends on another picture";
}

TEST(DeviceImage, BootsWithoutACardAsTheHostBuildDoes) {
    auto no_card = [](sim::Board& board) { board.sd_card.eject(); };
    const Seen host = run(false, 3000, no_card);
    const Seen core = run(true, 3000, no_card);
    ASSERT_GT(host.log.size(), 10u);
    EXPECT_TRUE(host.failed) << "without a card the updater stops at its pointer file";
    expect_same(host, core);
}

// The demonstration package of scripts/demo on a card image (the core's image runs its own FAT
// module on the card's blocks, as the device does).
struct DemoCard {
    fs::path dir = fs::temp_directory_path() / ("device-image-" + std::to_string(::getpid()));
    bool made = false;
    DemoCard() {
        fs::remove_all(dir);
        fs::create_directories(dir / "resources/fonts");
        fs::create_directories(dir / "resources/strings");
        std::string numbers;
        for (int i = 1; i <= 36000; ++i) numbers += std::to_string(i) + "\n";
        auto write = [&](const char* name, const std::string& content) { std::ofstream(dir / name, std::ios::binary) << content; };
        write("firmware.bin", numbers.substr(0, 204800));
        write("stage.bin", "Torvane updater stage 1\n");
        write("nwp.rps", numbers.substr(0, 98304));
        write("m4.rps", numbers.substr(numbers.size() - 65536));
        std::string small;
        for (int i = 1; i <= 3000; ++i) small += std::to_string(i) + "\n";
        write("resources/fonts/small.fnt", small);
        write("resources/strings/en.txt", "hello=Hello\nbye=Goodbye\n");
        write("resources/version.txt", "1.0.0\n");
        const std::string d = dir.string();
        made = std::system(("SOURCE_DATE_EPOCH=1700000000 " + std::string(TORVANE_PACK_PATH) + " --out " + d +
                            "/package --name demo-update --stage " + d + "/stage.bin --dfu-from 0x08000000:" + d +
                            "/firmware.bin --sil-radio-fw " + d + "/nwp.rps --sil-fw " + d + "/m4.rps --resources " + d +
                            "/resources --install " + d + "/pristine.img > " + d + "/pack.log 2>&1")
                               .c_str()) == 0;
    }
    ~DemoCard() { fs::remove_all(dir); }
    // A fresh copy of the card for one run.
    fs::path card(const char* name) const {
        fs::copy_file(dir / "pristine.img", dir / name, fs::copy_options::overwrite_existing);
        return dir / name;
    }
};

TEST(DeviceImage, TheDemoUpdateEndsAsOnTheHostBuild) {
    const DemoCard demo;
    ASSERT_TRUE(demo.made) << "torvane-pack failed: see " << (demo.dir / "pack.log");
    Seen seen[2];
    for (const bool on_core : {false, true}) {
        const fs::path card = demo.card(on_core ? "core.img" : "host.img");
        auto insert = [&](sim::Board& board) {
            std::string error;
            ASSERT_TRUE(board.sd_card.insert_image(card, &error)) << error;
            for (const bool nwp : {true, false}) {
                const std::string bytes =
                    sim::read_card_file(demo.dir / (nwp ? "nwp.rps" : "m4.rps"));
                board.siwx917.expect(nwp, std::vector<uint8_t>(bytes.begin(), bytes.end()));
            }
        };
        seen[on_core] = run(on_core, 60'000, insert, card, demo.dir / (on_core ? "core-view" : "host-view"));
    }
    const Seen& host = seen[0];
    ASSERT_EQ(host.result.outcome, sim::Outcome::Reset) << host.result.message;
    EXPECT_NE(host.flash.find("matches"), std::string::npos) << host.flash;
    EXPECT_NE(host.resources.find("4 files written and matching"), std::string::npos) << host.resources;
    ASSERT_EQ(host.coprocessor.size(), 2u);
    EXPECT_GT(host.back_screens.size(), 3u);
    expect_same(host, seen[1]);
}

// Every way the engine or the image ends a run ends it the same on the core: the run's limit, a
// model's refusal, a power cut before a flash operation, the crash path (its message and the task
// it ran in). The crash report's register dump is the core's own, so only the outcome is compared
// there.
TEST(DeviceImage, EndsEachRunAsTheHostBuildDoes) {
    const DemoCard demo;
    ASSERT_TRUE(demo.made);
    struct Row {
        const char* name;
        uint64_t limit_ms;
        bool card;
        std::function<void(sim::Board&)> setup, at_start;
        sim::Outcome outcome;
        const char* message;
        bool same_log;
    };
    const Row rows[] = {
        {"time limit", 100, false, {}, {}, sim::Outcome::TimeLimit, "device time limit reached", true},
        {"model error", 3000, false, [](sim::Board& b) { b.expect_model_error(true); },
         [](sim::Board& b) {
             b.schedule_at(50 * sim::kCyclesPerMs, [&b] { b.model_error("RCC", "CR", "PLL1ON", "a test's refusal"); });
         },
         sim::Outcome::ModelError, "RCC CR.PLL1ON: a test's refusal", true},
        {"power cut", 60'000, true, [](sim::Board& b) { b.cut_power_before(3); }, {}, sim::Outcome::PowerCut, "power cut", true},
        {"crash", 60'000, true, [](sim::Board& b) { b.flash.set_stuck_busy(true); }, {}, sim::Outcome::Crash,
         "BSY timeout: Erase pre-op", false},
    };
    for (const Row& row : rows) {
        Seen seen[2];
        for (const bool on_core : {false, true}) {
            const fs::path card = row.card ? demo.card("row.img") : fs::path();
            auto setup = [&](sim::Board& board) {
                if (row.card) {
                    std::string error;
                    ASSERT_TRUE(board.sd_card.insert_image(card, &error)) << error;
                } else {
                    board.sd_card.eject();
                }
                if (row.setup) row.setup(board);
            };
            seen[on_core] = run(on_core, row.limit_ms, setup, {}, {}, row.at_start);
        }
        EXPECT_EQ(seen[0].result.outcome, row.outcome) << row.name << ": " << seen[0].result.message;
        EXPECT_EQ(seen[0].result.message, row.message) << row.name;
        EXPECT_EQ(seen[1].result.outcome, seen[0].result.outcome) << row.name << ": " << seen[1].result.message;
        EXPECT_EQ(seen[1].result.message, seen[0].result.message) << row.name;
        // A crash names the task that crashed; the engine's ends fall on whatever runs when device
        // time reaches them, which differs with the cores' timing.
        if (row.outcome == sim::Outcome::Crash) EXPECT_EQ(seen[1].result.context, seen[0].result.context) << row.name;
        if (row.same_log) EXPECT_EQ(seen[1].log, seen[0].log) << row.name;
    }
}

}  // namespace
