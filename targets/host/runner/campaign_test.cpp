// Power-cut campaigns over the firmware-only reference update.
#include "runner/campaign.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "board/board.h"
#include "card_image.h"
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

// The small update with everything in it: 8 KiB of firmware, resources, both co-processor images.
runner::CampaignOptions small_full_update() {
    runner::CampaignOptions options;
    options.firmware_bytes = 8 * 1024;
    options.resources = true;
    options.coprocessor = true;
    return options;
}

TEST(PowerCut, CardImageCampaignsLeaveNothingWorseThanLostClustersAndConverge) {
    // The update with resources and co-processor images on card images as mkfs made them: after
    // every sampled cut fsck finds the volumes clean, dirty or with clusters allocated to nothing,
    // never damaged, and the update run again ends with the clean run's card tree.
    for (runner::CardMedium medium : {runner::CardMedium::Fat32Image, runner::CardMedium::ExfatImage}) {
        runner::CampaignOptions options = small_full_update();
        options.card = medium;
        options.every = 11;
        options.jobs = 2;
        const runner::CampaignReport report = runner::run_power_cut_campaign(options, nullptr);
        const char* name = runner::card_medium_name(medium);
        ASSERT_TRUE(report.clean_ok) << name << ": " << report.clean_problem;
        // On an image every card write is a point: FAT sectors, directory entries, data.
        EXPECT_GT(report.points_by_kind[int(sim::FaultPoint::CardWrite)], 100u) << name;
        EXPECT_EQ(report.cuts.size(), (report.points + 10) / 11) << name;
        for (const runner::CutOutcome& cut : report.cuts) {
            EXPECT_TRUE(cut.converged) << name << " cut " << cut.point << ": " << cut.problem;
            EXPECT_NE(cut.fsck, card_image::Finding::Damaged) << name << " cut " << cut.point << ": " << cut.fsck_output;
        }
        EXPECT_EQ(report.fsck_found(card_image::Finding::Clean) + report.fsck_found(card_image::Finding::DirtyFlag) +
                      report.fsck_found(card_image::Finding::LostClusters),
                  report.cuts.size())
            << name;
        const std::string table = runner::campaign_table(report);
        EXPECT_NE(table.find("| fsck clean | dirty flag | lost clusters | damaged |"), std::string::npos) << table;
        EXPECT_NE(table.find(" | 0 |\n"), std::string::npos) << table;  // nothing damaged
        // Cuts inside a FAT32 allocation leave the second FAT a step behind or clusters allocated
        // to nothing; fsck.exfat has no words for those.
        if (medium == runner::CardMedium::Fat32Image) EXPECT_GT(report.fsck_found(card_image::Finding::LostClusters), 0u);
    }
}

TEST(PowerCut, ACardImageCampaignReplaysOnePointWithWhatFsckSaid) {
    runner::CampaignOptions options;
    options.firmware_bytes = 8 * 1024;
    options.resources = true;
    options.card = runner::CardMedium::Fat32Image;
    options.card_stays = false;  // nothing can finish: the replay line names the whole campaign
    options.only = 20;
    const runner::CampaignReport report = runner::run_power_cut_campaign(options, nullptr);
    ASSERT_TRUE(report.clean_ok) << report.clean_problem;
    ASSERT_EQ(report.cuts.size(), 1u);
    EXPECT_FALSE(report.cuts[0].converged);
    EXPECT_NE(runner::campaign_table(report).find("replay: build/host/torvane-campaign --firmware-kb 8 --resources --card-image fat32 --cut 20"),
              std::string::npos)
        << runner::campaign_table(report);
}

TEST(PowerCut, DoubleCutsThroughTheRecoveryRunConverge) {
    // One cut in the middle of the flash writes of an update with resources; its recovery cut at
    // every one of its points in turn, each followed by a run to the end.
    runner::CampaignOptions options;
    options.firmware_bytes = 8 * 1024;
    options.resources = true;
    options.double_cuts = true;
    options.only = 41;
    options.jobs = 2;
    const runner::CampaignReport report = runner::run_power_cut_campaign(options, nullptr);
    ASSERT_TRUE(report.clean_ok) << report.clean_problem;
    ASSERT_EQ(report.cuts.size(), 1u);
    const runner::CutOutcome& cut = report.cuts[0];
    EXPECT_TRUE(cut.converged) << cut.problem;
    EXPECT_EQ(cut.kind, sim::FaultPoint::FlashOperation);
    // The recovery starts over: it has every point the clean run had but the card changes of
    // the boot before the cut.
    EXPECT_GT(cut.second_cuts, 60u);
    EXPECT_LT(cut.second_cuts, report.points);
    EXPECT_EQ(cut.second_converged, cut.second_cuts);
    EXPECT_NE(runner::campaign_table(report).find("| second cuts | second converged |"), std::string::npos);
}

TEST(CardFault, SampledSweepsEndWithTheErrorOnScreenKeepThePackageAndRetriesConverge) {
    struct Case {
        runner::CardFault fault;
        runner::CardMedium medium;
        uint64_t every;
    };
    const Case cases[] = {
        {runner::CardFault::Removed, runner::CardMedium::Fat32Image, 23},
        {runner::CardFault::WriteError, runner::CardMedium::Fat32Image, 7},
        {runner::CardFault::Removed, runner::CardMedium::ExfatImage, 41},
        {runner::CardFault::WriteError, runner::CardMedium::ExfatImage, 13},
    };
    for (const Case& c : cases) {
        runner::CampaignOptions options = small_full_update();
        options.card = c.medium;
        options.card_fault = c.fault;
        options.every = c.every;
        options.jobs = 2;
        const runner::CampaignReport report = runner::run_card_fault_sweep(options, nullptr);
        const std::string name = std::string(c.fault == runner::CardFault::Removed ? "removed" : "write error") + " on " +
                                 runner::card_medium_name(c.medium);
        ASSERT_TRUE(report.clean_ok) << name << ": " << report.clean_problem;
        EXPECT_GT(report.points, 100u) << name;
        EXPECT_EQ(report.cuts.size(), (report.points + c.every - 1) / c.every) << name;
        for (const runner::CutOutcome& cut : report.cuts) EXPECT_TRUE(cut.converged) << name << " block " << cut.point << ": " << cut.problem;
        // A card that goes away always ends the update with an error.
        if (c.fault == runner::CardFault::Removed) EXPECT_EQ(report.reported_errors(), report.cuts.size()) << name;
        EXPECT_NE(runner::campaign_table(report).find("| card fault | "), std::string::npos);
    }
}

TEST(CardFault, ASweepCatchesARetryThatCannotFinish) {
    // The card never comes back for the retry: the sweep says so, with the command replaying it.
    runner::CampaignOptions options;
    options.firmware_bytes = 8 * 1024;
    options.card_fault = runner::CardFault::WriteError;
    options.only = 3;
    options.card_stays = false;
    const runner::CampaignReport report = runner::run_card_fault_sweep(options, nullptr);
    ASSERT_TRUE(report.clean_ok) << report.clean_problem;
    ASSERT_EQ(report.cuts.size(), 1u);
    EXPECT_TRUE(report.cuts[0].reported_error);
    EXPECT_FALSE(report.cuts[0].converged);
    EXPECT_NE(report.cuts[0].problem.find("the retry ended in settled"), std::string::npos) << report.cuts[0].problem;
    EXPECT_NE(runner::campaign_table(report).find("replay: build/host/torvane-campaign --firmware-kb 8 --card-image fat32 --card-fault "
                                                  "write-error --cut 3"),
              std::string::npos)
        << runner::campaign_table(report);
}

TEST(CardFault, TheLastWritesOfTheUpdateFailingNeverEndInSuccess) {
    // The last blocks the update writes are the last resource file's, written as it closes (what
    // was still buffered, then its entry). Failing there once ended in "Restarting..." with the
    // file wrong on the card: a failed close went unheard.
    for (runner::CardMedium medium : {runner::CardMedium::ExfatImage, runner::CardMedium::Fat32Image}) {
        runner::CampaignOptions options = small_full_update();
        options.card = medium;
        options.card_fault = runner::CardFault::WriteError;
        options.only = 1;
        const uint64_t written = runner::run_card_fault_sweep(options, nullptr).points;
        ASSERT_GT(written, 3u);
        for (uint64_t block = written - 2; block <= written; ++block) {
            options.only = block;
            const runner::CampaignReport report = runner::run_card_fault_sweep(options, nullptr);
            ASSERT_EQ(report.cuts.size(), 1u);
            EXPECT_TRUE(report.cuts[0].converged) << runner::card_medium_name(medium) << " block " << block << ": " << report.cuts[0].problem;
            EXPECT_TRUE(report.cuts[0].reported_error) << runner::card_medium_name(medium) << " block " << block;
        }
    }
}

TEST(Year, UpdatesDayAfterDayEndAsExpectedAndTheSameSeedGivesTheSameYear) {
    // Forty days drawn from one seed: packages with and without co-processor images and
    // resources, power cuts, failing card writes and a card pulled out among them.
    runner::YearOptions options;
    options.days = 40;
    options.seed = 7;
    std::FILE* first_out = std::tmpfile();
    const runner::YearReport year = runner::run_year_of_updates(options, first_out);
    ASSERT_EQ(year.days.size(), 40u);
    for (const runner::UpdateDay& d : year.days) EXPECT_TRUE(d.problem.empty()) << "day " << d.day << ": " << d.problem;
    const std::string table = runner::year_table(year);
    EXPECT_NE(table.find("| 40 |"), std::string::npos) << table;
    bool cut = false, card_fault = false, coprocessor = false, resources = false;
    for (const runner::UpdateDay& d : year.days) {
        cut = cut || d.fault.rfind("power cut", 0) == 0;
        card_fault = card_fault || d.fault.rfind("card", 0) == 0;
        coprocessor = coprocessor || d.package.find("co-processor") != std::string::npos;
        resources = resources || d.package.find("resource") != std::string::npos;
        EXPECT_EQ(d.tasks, year.days.front().tasks) << "day " << d.day;
    }
    EXPECT_TRUE(cut && card_fault && coprocessor && resources) << table;
    EXPECT_GT(year.heap_total, 0u);
    EXPECT_NE(year.stacks.count("UpdateWorker"), 0u) << table;
    // The same seed again: the same days, faults and figures, line for line.
    std::FILE* second_out = std::tmpfile();
    const runner::YearReport again = runner::run_year_of_updates(options, second_out);
    auto text = [](std::FILE* f) {
        std::rewind(f);
        std::string t;
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) t.append(buffer, n);
        std::fclose(f);
        return t;
    };
    EXPECT_EQ(text(first_out), text(second_out));
    EXPECT_EQ(runner::year_table(again), table);
}

}  // namespace
