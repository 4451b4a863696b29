// Power-cut campaigns over the firmware-only reference update.
#include "runner/campaign.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "board/board.h"
#include "stm32u5/stm32u5xx.h"

namespace {

TEST(PowerCut, SampledCampaignOverTheReferenceUpdateConverges) {
    runner::CampaignOptions options;
    options.firmware_bytes = 64 * 1024;
    options.every = 13;
    const runner::CampaignReport report = runner::run_power_cut_campaign(options, nullptr);
    ASSERT_TRUE(report.clean_ok) << report.clean_problem;
    // 8 page erases and 64 bursts of 128 bytes a page.
    EXPECT_EQ(report.points_by_kind[int(sim::FaultPoint::FlashOperation)], 8u + 8u * 64u);
    ASSERT_EQ(report.cuts.size(), (report.points + 12) / 13);
    for (const runner::CutOutcome& cut : report.cuts) EXPECT_TRUE(cut.converged) << "cut " << cut.point << ": " << cut.problem;
    // Before the first erase the old firmware is whole; every later cut lands in the window.
    EXPECT_FALSE(report.cuts.front().firmware_partly_written);
    EXPECT_EQ(report.partly_written(), report.cuts.size() - 1);
    EXPECT_NE(runner::campaign_table(report).find("| 529 | 520 | 9 | 0 | 41 | 41 | 0 | 40 |"), std::string::npos)
        << runner::campaign_table(report);
}

TEST(PowerCut, ResourcesAndCoprocessorImagesConvergeAfterSampledCuts) {
    runner::CampaignOptions options;
    options.firmware_bytes = 8 * 1024;
    options.resources = true;
    options.coprocessor = true;
    options.every = 2;  // the whole campaign is torvane-campaign --resources --coprocessor --firmware-kb 8
    const runner::CampaignReport report = runner::run_power_cut_campaign(options, nullptr);
    ASSERT_TRUE(report.clean_ok) << report.clean_problem;
    EXPECT_GT(report.points_by_kind[int(sim::FaultPoint::CardWrite)], 10u);
    EXPECT_GT(report.points_by_kind[int(sim::FaultPoint::PeerStep)], 10u);
    EXPECT_EQ(report.cuts.size(), (report.points + 1) / 2);
    for (const runner::CutOutcome& cut : report.cuts) {
        EXPECT_TRUE(cut.converged) << "cut " << cut.point << " before a " << sim::fault_point_name(cut.kind) << ": " << cut.problem;
    }
}

TEST(PowerCut, ACampaignCatchesAnUpdateThatDoesNotResume) {
    // With the card gone when the power comes back, nothing can finish what the cut interrupted.
    runner::CampaignOptions options;
    options.firmware_bytes = 16 * 1024;
    options.every = 40;
    options.card_stays = false;
    const runner::CampaignReport report = runner::run_power_cut_campaign(options, nullptr);
    ASSERT_TRUE(report.clean_ok) << report.clean_problem;
    ASSERT_GE(report.cuts.size(), 3u);
    EXPECT_EQ(report.converged(), 0u);
    const runner::CutOutcome* first = report.first_failure();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->point, 1u);
    EXPECT_NE(first->problem.find("settled"), std::string::npos) << first->problem;
    EXPECT_NE(first->problem.find("Manifest pointer error"), std::string::npos) << first->problem;
    EXPECT_NE(runner::campaign_table(report).find("replay: build/host/torvane-campaign --firmware-kb 16 --cut 1"), std::string::npos)
        << runner::campaign_table(report);
}

// What the campaign printed (progress lines, the per-cut lines and the table) and its report.
struct Printed {
    runner::CampaignReport report;
    std::string text;
};

Printed run_printed(const runner::CampaignOptions& options) {
    Printed p;
    std::FILE* out = std::tmpfile();
    p.report = runner::run_power_cut_campaign(options, out);
    std::fputs(runner::campaign_table(p.report).c_str(), out);
    std::rewind(out);
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) p.text.append(buffer, n);
    std::fclose(out);
    return p;
}

TEST(PowerCut, ADeviceForkedOffARunHasFlashOfItsOwn) {
    // The firmware reads flash through a shared mapping: without its own, a forked cut would see
    // the uninterrupted run's programming, and that run the cut's.
    sim::Board board;
    board.flash.load(0, {1, 2, 3, 4});
    board.flash.reset();
    const volatile uint8_t* device_view = reinterpret_cast<const volatile uint8_t*>(uintptr_t(FLASH_BASE));
    ASSERT_EQ(device_view[0], 1);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sim::FlashModel::own_memory_after_fork();
        const bool own_before = device_view[0] == 1;
        board.flash.load(0, {9, 9, 9, 9});
        _exit(own_before && device_view[0] == 9 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(device_view[0], 1);
    EXPECT_EQ(board.flash.contents()[0], 1);
}

TEST(PowerCut, CutsForkedOffTheCleanRunInParallelReportWhatFreshRunsDo) {
    // Card changes, co-processor steps and flash operations: every kind of point, each cut forked
    // off the uninterrupted run (its card copied there), two at a time, against each cut run
    // from power-up.
    runner::CampaignOptions options;
    options.firmware_bytes = 8 * 1024;
    options.resources = true;
    options.coprocessor = true;
    options.every = 3;
    options.fork = false;
    const Printed sequential = run_printed(options);
    options.fork = true;
    options.jobs = 2;
    const Printed forked = run_printed(options);
    ASSERT_TRUE(forked.report.clean_ok) << forked.report.clean_problem;
    EXPECT_EQ(forked.text, sequential.text);
    ASSERT_EQ(forked.report.cuts.size(), sequential.report.cuts.size());
    for (size_t i = 0; i < forked.report.cuts.size(); ++i) {
        const runner::CutOutcome &f = forked.report.cuts[i], &s = sequential.report.cuts[i];
        EXPECT_EQ(f.point, s.point);
        EXPECT_EQ(f.kind, s.kind) << "cut " << f.point;
        EXPECT_EQ(f.converged, s.converged) << "cut " << f.point;
        EXPECT_EQ(f.firmware_partly_written, s.firmware_partly_written) << "cut " << f.point;
        EXPECT_EQ(f.problem, s.problem) << "cut " << f.point;
    }
    for (int k = 0; k < sim::kFaultPointKinds; ++k) EXPECT_GT(forked.report.points_by_kind[k], 0u);
}

TEST(PowerCut, AForkedCampaignReportsFailuresAsFreshRunsDo) {
    // The card gone after the cut: every cut fails, with the device's own words, in point order.
    runner::CampaignOptions options;
    options.firmware_bytes = 16 * 1024;
    options.every = 37;
    options.card_stays = false;
    options.fork = false;
    const Printed sequential = run_printed(options);
    options.fork = true;
    options.jobs = 3;
    const Printed forked = run_printed(options);
    EXPECT_EQ(forked.text, sequential.text);
    EXPECT_EQ(forked.report.converged(), 0u);
    EXPECT_EQ(forked.report.cuts.size(), sequential.report.cuts.size());
}

}  // namespace
