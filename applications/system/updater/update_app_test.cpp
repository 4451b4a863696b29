// The progress screen, pixel-exact on both displays: the updater service's screen on the real
// gui, fed reports after the update task has stopped (on a card without a package it fails at
// once), against pictures painted here from the screen's rules.
#include "system/updater/update_app.h"

#include <gtest/gtest.h>

#include <string>

#include "kora/core/kernel.h"
#include "kora/core/thread.h"
#include "lvgl_addons/lv_fonts.h"
#include "services/gui/gui.h"
#include "testing/card.h"
#include "testing/gui_stack.h"
#include "testing/runtime.h"

using sim::testing::Frame;
using sim::testing::Runtime;
using sim::testing::TempCard;

namespace {

struct Report {
    const char* status;
    uint8_t percent;
    bool failed;
    // What the back panel's lines read.
    std::vector<std::string> lines;
    int bar;  // bar width in pixels
};

constexpr uint32_t kGreen = 0x008C14, kRed = 0x8C000A, kWhite = 0xFFFFFF;

Frame expected_front(const Report& r) {
    Frame f(72, 16, 3);
    const uint32_t colour = r.failed ? kRed : kGreen;
    if (r.bar == 1 || r.bar == 2) {
        f.fill(1, 7, r.bar, 8, colour);
    } else if (r.bar >= 3) {
        f.fill(2, 7, r.bar - 2, 8, colour);
        f.fill(1, 8, r.bar, 6, colour);
    }
    f.text(32, 0, &lv_font_tiny5_8, std::to_string(r.percent) + "%", kWhite);
    return f;
}

Frame expected_back(const Report& r) {
    Frame f(160, 80, 1);
    for (size_t i = 0; i < r.lines.size(); ++i) f.text(0, int(i) * 13, &lv_font_cubic_12, r.lines[i], kWhite, 148);
    return f;
}

TEST(ProgressScreen, EveryCaseOnBothDisplaysPixelExact) {
    const Report reports[] = {
        {nullptr, 0, false, {"Unknown stage", "Update progress: 0%"}, 0},
        {"Loading update manifest", 1, false, {"Loading update manifest", "Update progress: 1%"}, 0},
        {"Writing flash", 2, false, {"Writing flash", "Update progress: 2%"}, 1},
        {"No DFU file\n#[1-60]", 37, true, {"Error: No DFU file", "#[1-60]", "Failed at 37%"}, 25},
        {nullptr, 37, true, {"Error: Unknown error", "Failed at 37%"}, 25},
        {"Restarting...", 100, false, {"Restarting...", "Update progress: 100%"}, 70},
        // Longer than the 148 columns of the main layer: wrapped at the last space that fits.
        {"Checking the resources manifest and the files", 96, false,
         {"Checking the resources", "manifest and the files", "Update progress: 96%"}, 67},
    };
    TempCard card;  // no package: the task reports its error and stops
    Runtime rt;
    static std::vector<std::pair<Frame, Frame>> shown;
    static std::vector<std::pair<Frame, Frame>> at_start;
    shown.clear();
    static const Report* table = reports;
    static size_t count = std::size(reports);
    rt.run_with_card(card.folder(), [] {
        Gui* gui = sim::testing::start_gui_stack();
        Updater* updater = updater_alloc(nullptr);
        kora_delay_ms(2000);
        for (size_t i = 0; i < count; ++i) {
            updater_task_on_progress(table[i].status, table[i].percent, table[i].failed, updater);
            kora_delay_ms(40);  // a refresh (16 ms) and the frames handed over
            shown.emplace_back(sim::testing::gui_frame(gui, GuiDisplayIdFront), sim::testing::gui_frame(gui, GuiDisplayIdBack));
        }
        updater_free(updater);
        kora_delay_ms(40);
        at_start.emplace_back(sim::testing::gui_frame(gui, GuiDisplayIdFront), sim::testing::gui_frame(gui, GuiDisplayIdBack));
    });
    ASSERT_EQ(shown.size(), std::size(reports)) << rt.log();
    // The screen shows the failure's code on a line of its own; the log keeps the report one line.
    EXPECT_NE(rt.log().find("[I][Updater] \033[0mError: No DFU file #[1-60], failed at 37%\r\n"), std::string::npos)
        << rt.log();
    for (size_t i = 0; i < std::size(reports); ++i) {
        SCOPED_TRACE(testing::Message() << "report " << i << ": " << int(reports[i].percent) << "%");
        EXPECT_EQ(expected_front(reports[i]).diff(shown[i].first), "");
        EXPECT_EQ(expected_back(reports[i]).diff(shown[i].second), "");
    }
    // Freed, the screen leaves both displays black.
    EXPECT_EQ(Frame(72, 16, 3).diff(at_start[0].first), "");
    EXPECT_EQ(Frame(160, 80, 1).diff(at_start[0].second), "");
}

// Until the worker's first report the back panel shows the two start texts and the front canvas
// is empty; the first report replaces them. The test thread runs above the worker, so the screen
// can be drawn between the service's start and that report.
TEST(ProgressScreen, StartTextsUntilTheFirstReport) {
    TempCard card;  // no package: the first report is the stage-1 text, then the error
    Runtime rt;
    static std::vector<std::pair<Frame, Frame>> shown;
    shown.clear();
    rt.run_with_card(card.folder(), [] {
        Gui* gui = sim::testing::start_gui_stack();
        kora_delay_ms(100);
        kora_thread_set_current_priority(KoraThreadPriorityHighest);
        Updater* updater = updater_alloc(nullptr);
        gui_lock(gui);
        for (const GuiDisplay& display : gui->displays) lv_display_refr_now(display.lv_display);
        gui_unlock(gui);
        shown.emplace_back(sim::testing::gui_frame(gui, GuiDisplayIdFront), sim::testing::gui_frame(gui, GuiDisplayIdBack));
        kora_thread_set_current_priority(KoraThreadPriorityNormal);
        kora_delay_ms(2000);
        shown.emplace_back(sim::testing::gui_frame(gui, GuiDisplayIdFront), sim::testing::gui_frame(gui, GuiDisplayIdBack));
        updater_free(updater);
    });
    ASSERT_EQ(shown.size(), 2u) << rt.log();
    EXPECT_EQ(Frame(72, 16, 3).diff(shown[0].first), "");
    const Report start = {nullptr, 0, false, {"Updater is starting...", "Waiting for update..."}, 0};
    EXPECT_EQ(expected_back(start).diff(shown[0].second), "");
    // The error the worker ends in has replaced them.
    EXPECT_NE(expected_back(start).diff(shown[1].second), "");
    EXPECT_NE(rt.log().find("[I][Updater] \033[0mError: Manifest pointer error #[1-14], failed at 1%"), std::string::npos)
        << rt.log();
}

}  // namespace
