// Power-cut campaigns over the firmware-only reference update.
#include "runner/campaign.h"

#include <gtest/gtest.h>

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

}  // namespace
