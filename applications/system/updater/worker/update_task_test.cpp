// The update task: progress arithmetic, error texts, and whole updates on the simulated device.
#include "update_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "board/board.h"
#include "dfuse.h"
#include "tarball.h"
#include "testing/card.h"
#include "testing/gnu_tar.h"
#include "testing/runtime.h"
#include "toolbox/crc32_calc.h"

using sim::testing::Runtime;
using sim::testing::TempCard;

namespace {

struct Report {
    std::string status;
    int percent;
    bool failed;
    int stage;
    int stage_percent;
    std::string ext;  // what /ext held when the report came (with_task's card only)
};
std::vector<Report> g_reports;
const TempCard* g_card;

// Everything under /ext, relative paths in order, folders ending in "/".
std::string ext_tree(const TempCard& card) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(card.ext())) {
        names.push_back(std::filesystem::relative(entry.path(), card.ext()).string() + (entry.is_directory() ? "/" : ""));
    }
    std::sort(names.begin(), names.end());
    std::string tree;
    for (const std::string& name : names) tree += (tree.empty() ? "" : " ") + name;
    return tree;
}

void record(const char* status, uint8_t percent, bool failed, void* context) {
    const UpdateTaskState* state = update_task_get_state(static_cast<UpdateTask*>(context));
    g_reports.push_back({status, percent, failed, state->stage, state->stage_progress, ext_tree(*g_card)});
}

// Runs `body` with a task whose reports are recorded, on `card` (a fresh one when null).
void with_task(std::function<void(UpdateTask*)> body, const TempCard* card = nullptr) {
    TempCard fresh;
    g_card = card != nullptr ? card : &fresh;
    Runtime rt;
    rt.with_storage = true;
    rt.simulation.sd_card.insert(g_card->folder());
    static std::function<void(UpdateTask*)>* current;
    current = &body;
    g_reports.clear();
    rt.run([] {
        UpdateTask* task = update_task_alloc();
        update_task_set_progress_cb(task, record, task);
        (*current)(task);
    });
}

TEST(UpdateTaskProgress, WeightedOverallPercentage) {
    with_task([](UpdateTask* task) {
        update_task_set_progress(task, UpdateTaskStageReadManifest, 50);
        EXPECT_EQ(update_task_get_state(task)->overall_progress, 1);  // no points known yet
        task->state.groups = UpdateTaskStageGroupPrepare | UpdateTaskStageGroupFirmware | UpdateTaskStageGroupResources;
        task->state.total_progress_points = 78;
        update_task_set_progress(task, UpdateTaskStageValidateDFUImage, 0);
        update_task_set_progress(task, UpdateTaskStageProgress, 50);
        EXPECT_EQ(update_task_get_state(task)->overall_progress, 19);  // (5 + 10) × 100 / 78
        EXPECT_STREQ(kora_string_get_cstr(update_task_get_state(task)->status), "Checking DFU file");
        update_task_set_progress(task, UpdateTaskStageCompleted, 100);
        EXPECT_EQ(update_task_get_state(task)->overall_progress, 100);  // only a success reaches stage 12
        update_task_set_progress(task, UpdateTaskStageError, 0);
        update_task_set_progress(task, UpdateTaskStageError, 0);  // logged, ignored
    });
    ASSERT_EQ(g_reports.size(), 5u);
    EXPECT_EQ(g_reports[3].status, "Restarting...");
    EXPECT_EQ(g_reports[3].percent, 100);
    EXPECT_FALSE(g_reports[3].failed);
    EXPECT_EQ(g_reports[4].status, "Unknown error\n#[12-100]");
    EXPECT_EQ(g_reports[4].percent, 100);
    EXPECT_TRUE(g_reports[4].failed);
}

// What the screen shows never goes back: not when the package's points become known (1 % while
// unknown, and 60 % of the first stage's 5 points is 0 % of a 468-point package), not when a
// stage starts over (a co-processor image sent again at a lower speed).
TEST(UpdateTaskProgress, OverallPercentageNeverGoesBack) {
    with_task([](UpdateTask* task) {
        update_task_set_progress(task, UpdateTaskStageReadManifest, 0);
        update_task_set_progress(task, UpdateTaskStageProgress, 50);
        task->state.groups = UpdateTaskStageGroupPrepare | UpdateTaskStageGroupFirmware | UpdateTaskStageGroup917Radio |
                             UpdateTaskStageGroup917 | UpdateTaskStageGroupResources;
        task->state.total_progress_points = 468;
        update_task_set_progress(task, UpdateTaskStageProgress, 60);
        update_task_set_progress(task, UpdateTaskStageProgress, 100);
        update_task_set_progress(task, UpdateTaskStage917RadioWrite, 0);
        update_task_set_progress(task, UpdateTaskStageProgress, 40);
        update_task_set_progress(task, UpdateTaskStage917RadioWrite, 0);  // the second attempt
        update_task_set_progress(task, UpdateTaskStageProgress, 20);
        update_task_set_progress(task, UpdateTaskStageProgress, 60);
    });
    std::vector<int> shown;
    for (const Report& r : g_reports) shown.push_back(r.percent);
    // Stage 5 starts at 50 of 468 points: 10 %; 40 % of its 240 points: 31 %; 60 %: 41 %.
    EXPECT_EQ(shown, (std::vector<int>{1, 1, 1, 1, 10, 31, 31, 31, 41}));
}

TEST(UpdateTaskProgress, FailureStatusNamesTheStageAndPercentage) {
    with_task([](UpdateTask* task) {
        update_task_set_progress(task, UpdateTaskStageValidateDFUImage, 0);
        update_task_set_progress(task, UpdateTaskStageProgress, 98);
        update_task_set_progress(task, UpdateTaskStageError, 0);
        EXPECT_EQ(update_task_get_state(task)->stage_progress, 98);  // kept from the failure
    });
    EXPECT_EQ(g_reports.back().status, "DFU file CRC mismatch\n#[2-98]");
}

TEST(UpdateTaskErrors, TableLookups) {
    struct Case {
        UpdateTaskStage stage;
        uint8_t percent;
        const char* text;
    };
    const Case cases[] = {
        {UpdateTaskStageReadManifest, 13, "Wrong Updater HW"},
        {UpdateTaskStageReadManifest, 14, "Manifest pointer error"},
        {UpdateTaskStageReadManifest, 21, "Manifest load error"},
        {UpdateTaskStageReadManifest, 40, "Wrong package version"},
        {UpdateTaskStageReadManifest, 41, "HW Target mismatch"},
        {UpdateTaskStageReadManifest, 60, "No DFU file"},
        {UpdateTaskStageReadManifest, 80, "No Radio file"},
        {UpdateTaskStageReadManifest, 81, "Update stage file error"},
        {UpdateTaskStageReadManifest, 86, "No resources file"},
        {UpdateTaskStageReadManifest, 99, "Unknown error"},
        {UpdateTaskStage917Write, 55, "917 FW write: error"},
        {UpdateTaskStage917Install, 10, "917 FW write: error"},
        {UpdateTaskStage917Install, 11, "Unknown error"},
        {UpdateTaskStage917RadioWrite, 11, "Stack install: wait failed"},
        {UpdateTaskStage917RadioWrite, 10, "Unknown error"},
        {UpdateTaskStage917RadioInstall, 0, "Failed to start C2"},
        {UpdateTaskStageValidateDFUImage, 1, "Failed to open DFU file"},  // the first matching row wins
        {UpdateTaskStageValidateDFUImage, 2, "DFU file read error"},
        {UpdateTaskStageValidateDFUImage, 97, "DFU file read error"},
        {UpdateTaskStageValidateDFUImage, 98, "DFU file CRC mismatch"},
        {UpdateTaskStageValidateDFUImage, 99, "DFU file structure error"},
        {UpdateTaskStageValidateDFUImage, 100, "No firmware for this device in DFU file"},
        {UpdateTaskStageFlashWrite, 100, "Flash write error"},
        {UpdateTaskStageFlashValidate, 0, "Flash compare error"},
        {UpdateTaskStageResourcesFileCleanup, 7, "SD I/O error"},
        {UpdateTaskStageResourcesFileCleanup, 100, "Resources archive error"},
        {UpdateTaskStageResourcesDirCleanup, 7, "SD I/O error"},
        {UpdateTaskStageResourcesFileUnpack, 100, "SD I/O error"},
        {UpdateTaskStageCompleted, 100, "Unknown error"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(update_task_get_error_message(c.stage, c.percent), c.text) << int(c.stage) << " " << int(c.percent);
    }
}

// ---- whole updates --------------------------------------------------------------------------

const std::string kStage = "updater stage";
const std::string kFirmware(20000, 'F');
// What every update finds in flash: the firmware of the last update, three pages and a bit.
const std::vector<uint8_t> kOldFirmware = [] {
    std::vector<uint8_t> bytes(3 * 8192 + 100);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7 + 3);
    return bytes;
}();

bool old_firmware_intact(const std::vector<uint8_t>& flash) {
    return std::equal(kOldFirmware.begin(), kOldFirmware.end(), flash.begin()) && flash[kOldFirmware.size()] == 0xFF;
}

struct Package {
    std::string manifest_extra;  // more keys
    int version = 1;
    int target = TORVANE_HW_TARGET;
    std::string version_text;  // when not empty: "version" as written here instead
    std::string target_text;   // when not empty: "target" as written here instead
    bool pointer = true;
    bool stage_file = true;
    uint32_t stage_crc = crc32_calc_buffer(0, kStage.data(), kStage.size());
    std::string dfu;  // DfuSe bytes; empty: no firmware part
    std::vector<std::string> files;  // other files to place in the package folder
    std::string resources;           // a resource archive (tar bytes); empty: none
};

struct Outcome {
    sim::Outcome outcome;
    uint64_t cycles;  // device time at the end
    std::string status;  // the last status the updater logged
    std::string log;
    std::vector<uint8_t> flash;
};

// Arms one of the board's named faults.
void arm(sim::Board& board, const char* name) {
    std::string error;
    ASSERT_TRUE(sim::board_fault(name)->arm(board, {}, &error)) << error;
}

// Places the package on `card` in /ext/update/pkg, with the update pointer naming it.
void place(const TempCard& card, const Package& p) {
    const std::string dir = "update/pkg/";
    std::string manifest = "{\"version\": " + (p.version_text.empty() ? std::to_string(p.version) : p.version_text) +
                           ", \"target\": " + (p.target_text.empty() ? std::to_string(p.target) : p.target_text) +
                           ", \"updater_stage\": \"stage.bin\", \"updater_stage_crc32\": " + std::to_string(p.stage_crc);
    if (!p.dfu.empty()) {
        manifest += ", \"updater_dfu\": \"fw.dfu\"";
        card.write(card.ext(dir + "fw.dfu"), p.dfu);
    }
    if (!p.resources.empty()) {
        manifest += ", \"updater_resources\": \"res.tar\"";
        card.write(card.ext(dir + "res.tar"), p.resources);
    }
    manifest += p.manifest_extra + "}";
    card.write(card.ext(dir + "update.json"), manifest);
    if (p.stage_file) card.write(card.ext(dir + "stage.bin"), kStage);
    for (const std::string& f : p.files) card.write(card.ext(dir + f), "x");
    if (p.pointer) card.write(card.ext(".sys_update.txt"), "/ext/" + dir + "update.json");
}

// Places the package on `card` and runs the update with the old firmware in flash.
Outcome update_on(const TempCard& card, const Package& p, std::function<void(sim::Board&)> fault = nullptr) {
    place(card, p);
    sim::Board s;
    s.sd_card.insert(card.folder());
    s.flash.load(0, kOldFirmware);
    if (fault) fault(s);
    const auto r = s.run(sim::board_boot_image, 120'000 * sim::kCyclesPerMs);
    Outcome o{r.outcome, r.cycles, "", s.log_uart.text, s.flash.contents()};
    const std::string marker = "[I][Updater] \033[0m";
    const size_t at = o.log.rfind(marker);
    if (at != std::string::npos) o.status = o.log.substr(at + marker.size(), o.log.find("\r\n", at) - at - marker.size());
    // Every status is one log line: a line feed of its own would start a line without tick or tag.
    for (size_t lf = o.log.find('\n'); lf != std::string::npos; lf = o.log.find('\n', lf + 1)) {
        EXPECT_TRUE(lf > 0 && o.log[lf - 1] == '\r') << "a line without tick and tag: " << o.log.substr(lf + 1, 60);
    }
    return o;
}

Outcome update(const Package& p, std::function<void(sim::Board&)> fault = nullptr) {
    TempCard card;
    return update_on(card, p, fault);
}

std::string firmware_dfu(uint32_t address = 0x08000000) { return dfuse::build({{address, kFirmware}}); }

TEST(Update, FirmwarePackageIsWrittenVerifiedAndTheDeviceResets) {
    Package p;
    p.dfu = firmware_dfu();
    const Outcome o = update(p);
    EXPECT_EQ(o.outcome, sim::Outcome::Reset);
    EXPECT_EQ(o.status, "Restarting..., update progress: 100%");
    EXPECT_EQ(std::string(o.flash.begin(), o.flash.begin() + kFirmware.size()), kFirmware);
    EXPECT_EQ(o.flash[kFirmware.size()], 0xFF);
}

// The same card and flash give the same run, to the cycle: the waits that let time jump ahead
// and the card's transfer times are all functions of the simulated state.
TEST(Update, TwoRunsOfTheSameUpdateAreIdentical) {
    Package p;
    p.dfu = firmware_dfu();
    const Outcome first = update(p);
    const Outcome second = update(p);
    EXPECT_EQ(first.outcome, sim::Outcome::Reset);
    EXPECT_EQ(first.cycles, second.cycles);
    EXPECT_EQ(first.log, second.log);
    EXPECT_EQ(first.flash, second.flash);
}

TEST(Update, ManifestOnlyPackageGoesStraightToTheEnd) {
    const Outcome o = update(Package{});
    EXPECT_EQ(o.outcome, sim::Outcome::Reset);
    EXPECT_NE(o.log.find("Stage 12, progress 100"), std::string::npos);
    EXPECT_EQ(o.log.find("Stage 2,"), std::string::npos);
    EXPECT_EQ(o.status, "Restarting..., update progress: 100%");
}

TEST(Update, EveryFailureShowsItsOwnTextAndNeverResets) {
    struct Case {
        const char* what;
        Package package;
        std::function<void(sim::Board&)> fault;
        std::string status;
        bool flash_written = false;  // the failure comes after the new firmware went into flash
    };
    auto pulled_as_it_opens = [](const char* file) {
        return [file](sim::Board& s) { s.remove_card_after(sim::Board::CardCall::Open, file); };
    };
    Package no_pointer;
    no_pointer.pointer = false;
    Package bad_version;
    bad_version.version = 2;
    Package bad_target;
    bad_target.target = TORVANE_HW_TARGET + 1;
    Package no_stage;
    no_stage.stage_file = false;
    Package bad_stage_crc;
    bad_stage_crc.stage_crc = 1;
    Package no_dfu;
    no_dfu.manifest_extra = ", \"updater_dfu\": \"missing.dfu\"";
    Package no_radio;
    no_radio.manifest_extra = ", \"updater_sil_radio_fw\": \"radio.rps\"";
    Package no_resources;
    no_resources.manifest_extra = ", \"updater_resources\": \"res.tar\"";
    Package dfu_crc;
    dfu_crc.dfu = firmware_dfu();
    dfu_crc.dfu[300] ^= 1;
    Package compare;
    compare.dfu = firmware_dfu();
    Package radio_stage;
    radio_stage.manifest_extra = ", \"updater_sil_radio_fw\": \"radio.rps\"";
    radio_stage.files = {"radio.rps"};
    Package resources_stage;
    resources_stage.manifest_extra = ", \"updater_resources\": \"res.tar\"";
    resources_stage.files = {"res.tar"};
    const std::vector<Case> cases = {
        {"pointer missing", no_pointer, nullptr, "Error: Manifest pointer error #[1-14], failed at 1%"},
        {"wrong version", bad_version, nullptr, "Error: Wrong package version #[1-31], failed at 1%"},
        {"wrong target", bad_target, nullptr, "Error: HW Target mismatch #[1-41], failed at 1%"},
        {"stage file missing", no_stage, nullptr, "Error: Update stage file error #[1-81], failed at 1%"},
        {"stage file CRC", bad_stage_crc, nullptr, "Error: Update stage file error #[1-81], failed at 1%"},
        {"DFU file missing", no_dfu, nullptr, "Error: No DFU file #[1-60], failed at 6%"},
        {"radio file missing", no_radio, nullptr, "Error: No Radio file #[1-80], failed at 1%"},
        {"resources missing", no_resources, nullptr, "Error: No resources file #[1-86], failed at 12%"},
        {"DfuSe CRC", dfu_crc, nullptr, "Error: DFU file CRC mismatch #[2-98], failed at 48%"},
        {"card pulled as the stage file opens for its CRC", compare, pulled_as_it_opens("stage.bin"),
         "Error: Update stage file error #[1-81], failed at 1%"},
        {"card pulled as the DFU file opens for its CRC", compare, pulled_as_it_opens("fw.dfu"),
         "Error: DFU file read error #[2-2], failed at 10%"},
        {"a flash byte that does not take", compare, [](sim::Board& s) { arm(s, "flash-compare"); },
         "Error: Flash compare error #[4-0], failed at 90%", true},
        {"co-processor refuses every upload", radio_stage, [](sim::Board& s) { arm(s, "917-install-fails"); },
         "Error: Failed to start C2 #[6-0], failed at 73%"},
        {"resources archive that is not a tar", resources_stage, nullptr,
         "Error: Resources archive error #[9-100], failed at 30%"},
    };
    for (const Case& c : cases) {
        const Outcome o = update(c.package, c.fault);
        EXPECT_EQ(o.outcome, sim::Outcome::Settled) << c.what << ": the worker's -1 never resets";
        EXPECT_EQ(o.status, c.status) << c.what;
        EXPECT_EQ(old_firmware_intact(o.flash), !c.flash_written) << c.what;
    }
}

// ---- hostile packages: nothing is erased on the strength of a file that is not sound --------

// Element `index` of a one-target file made by dfuse::build starts here.
size_t element_at(const std::vector<dfuse::Element>& elements, size_t index) {
    size_t at = 11 + 274;
    for (size_t i = 0; i < index; ++i) at += 8 + elements[i].data.size();
    return at;
}

void put32(std::string& file, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) file[at + i] = char((value >> (8 * i)) & 0xFF);
}

// A file with a good CRC whose structure was edited after it was built.
std::string lying(const std::vector<dfuse::Element>& elements, std::function<void(std::string&)> edit) {
    std::string file = dfuse::build(elements);
    edit(file);
    return dfuse::reseal(file);
}

TEST(Update, HostilePackagesLeaveTheOldFirmwareUntouched) {
    const std::vector<dfuse::Element> one = {{0x08000000, kFirmware}};
    const std::vector<dfuse::Element> two = {{0x08000000, kFirmware}, {0x08008000, std::string(100, 'S')}};
    const std::string structure = "Error: DFU file structure error #[2-99], failed at 48%";
    const std::string nothing = "Error: No firmware for this device in DFU file #[2-100], failed at 50%";
    const std::string manifest = "Error: Manifest load error #[1-21], failed at 1%";
    struct Case {
        const char* what;
        std::string dfu;
        std::string manifest_extra;
        std::string status;
    };
    const Case cases[] = {
        {"more targets than the file holds", lying(one, [](std::string& f) { f[10] = 2; }), "", structure},
        {"fewer targets than the file holds", lying(two, [](std::string& f) { f[10] = 0; }), "", structure},
        {"more elements than the target holds", lying(one, [](std::string& f) { put32(f, 11 + 270, 2); }), "", structure},
        {"fewer elements than the target holds", lying(two, [](std::string& f) { put32(f, 11 + 270, 1); }), "", structure},
        {"element larger than the file",
         lying(one, [&](std::string& f) { put32(f, element_at(one, 0) + 4, 0x7FFFFFFF); }), "", structure},
        {"element running into the suffix",
         lying(one, [&](std::string& f) { put32(f, element_at(one, 0) + 4, uint32_t(kFirmware.size() + 8)); }), "", structure},
        {"element shorter than its data",
         lying(one, [&](std::string& f) { put32(f, element_at(one, 0) + 4, uint32_t(kFirmware.size() - 1)); }), "", structure},
        {"elements sharing a page", dfuse::build({{0x08000000, kFirmware}, {0x08004000, "x"}}), "", structure},
        {"element reaching page 256", dfuse::build({{0x08000000, "x"}, {0x081FE000, std::string(16384, 'H')}}), "",
         structure},
        {"element not on a page boundary", dfuse::build({{0x08001000, kFirmware}}), "", structure},
        // Beside good firmware, an element with only part of it in flash: never a cut install.
        {"element running past the end of flash",
         dfuse::build({{0x08000000, kFirmware}, {0x083FE000, std::string(16384, 'E')}}), "", structure},
        {"element starting below flash and running into it",
         dfuse::build({{0x07FFE000, std::string(16384, 'B')}, {0x08008000, kFirmware}}), "", structure},
        {"element whose end overflows 32 bits",
         dfuse::build({{0x08000000, kFirmware}, {0xFFFFE000, std::string(16384, 'W')}}), "", structure},
        {"no targets", dfuse::build({}, {}, 0), "", structure},
        {"only an element outside flash", dfuse::build({{0x20000000, kFirmware}}), "", nothing},
        {"a target without elements", dfuse::build({}), "", nothing},
        {"only an empty element", dfuse::build({{0x08000000, ""}}), "", nothing},
        {"DFU path is a number", "", ", \"updater_dfu\": 12", manifest},
        {"manifest nested 2000 deep", "", ", \"x\": " + std::string(2000, '[') + std::string(2000, ']'), manifest},
    };
    for (const Case& c : cases) {
        Package p;
        p.dfu = c.dfu;
        p.manifest_extra = c.manifest_extra;
        const Outcome o = update(p);
        EXPECT_EQ(o.outcome, sim::Outcome::Settled) << c.what;
        EXPECT_EQ(o.status, c.status) << c.what;
        EXPECT_TRUE(old_firmware_intact(o.flash)) << c.what << ": flash changed";
        EXPECT_EQ(o.log.find("Programming flash page"), std::string::npos) << c.what;
    }
}

// Only the integer a number says counts: not its low 8 bits, not its part before the point.
TEST(Update, ManifestNumbersThatAreNotTheExpectedIntegerNeverInstall) {
    const std::string target = "Error: HW Target mismatch #[1-41], failed at 1%";
    const std::string version = "Error: Wrong package version #[1-31], failed at 1%";
    struct Case {
        std::string version_text;
        std::string target_text;
        std::string status;
    };
    const Case cases[] = {
        {"", std::to_string(256 + TORVANE_HW_TARGET), target},
        {"", std::to_string(TORVANE_HW_TARGET - 256), target},
        {"", std::to_string(TORVANE_HW_TARGET) + ".7", target},
        {"1.999", "", version},
    };
    for (const Case& c : cases) {
        Package p;
        p.dfu = firmware_dfu();
        p.version_text = c.version_text;
        p.target_text = c.target_text;
        const Outcome o = update(p);
        const std::string what = "version " + c.version_text + ", target " + c.target_text;
        EXPECT_EQ(o.outcome, sim::Outcome::Settled) << what;
        EXPECT_EQ(o.status, c.status) << what;
        EXPECT_TRUE(old_firmware_intact(o.flash)) << what;
        EXPECT_EQ(o.log.find("Programming flash page"), std::string::npos) << what;
    }
}

// A path that is empty or null names no part: the package simply has none of that kind.
TEST(Update, AnEmptyOrNullPathIsAPartThePackageDoesNotHave) {
    for (const char* extra : {", \"updater_dfu\": \"\"", ", \"updater_dfu\": null", ", \"updater_sil_radio_fw\": null",
                              ", \"updater_resources\": \"\""}) {
        Package p;
        p.manifest_extra = extra;
        const Outcome o = update(p);
        EXPECT_EQ(o.outcome, sim::Outcome::Reset) << extra;
        EXPECT_EQ(o.status, "Restarting..., update progress: 100%") << extra;
        EXPECT_TRUE(old_firmware_intact(o.flash)) << extra;
        EXPECT_EQ(o.log.find("Stage 2,"), std::string::npos) << extra;
    }
}

TEST(Update, AcceptedShapesOfDfuFiles) {
    // Image size as the whole file (as some packers write it); an element outside flash beside one
    // inside (skipped with the warning); an empty element (skipped quietly).
    std::string whole_size = dfuse::build({{0x08000000, kFirmware}});
    put32(whole_size, 6, uint32_t(whole_size.size()));
    whole_size = dfuse::reseal(whole_size);
    const std::string mixed = dfuse::build({{0x20000000, "ram"}, {0x08000000, kFirmware}, {0x08010000, ""}});
    for (const std::string& dfu : {whole_size, mixed}) {
        Package p;
        p.dfu = dfu;
        const Outcome o = update(p);
        EXPECT_EQ(o.outcome, sim::Outcome::Reset);
        EXPECT_EQ(std::string(o.flash.begin(), o.flash.begin() + kFirmware.size()), kFirmware);
        EXPECT_EQ(o.log.find("address callback failed for element at 0x08010000"), std::string::npos);
    }
    EXPECT_TRUE(dfuse::check(whole_size).empty()) << dfuse::check(whole_size);
}

TEST(Update, CrcMismatchTextDoesNotDependOnTheFileSize) {
    std::string small = dfuse::build({{0x08000000, "tiny"}});
    small[small.size() - 1] ^= 1;
    Package p;
    p.dfu = small;
    const Outcome o = update(p);
    EXPECT_EQ(o.status, "Error: DFU file CRC mismatch #[2-98], failed at 48%");
    EXPECT_TRUE(old_firmware_intact(o.flash));
}

// ---- resources --------------------------------------------------------------------------------

// A resource set as the package builder makes it: the files, and the manifest listing them.
std::string resource_archive(const std::vector<tarball::Member>& members, const std::string& version) {
    std::vector<tarball::Member> all = members;
    all.push_back({"Manifest", '0', tarball::resource_manifest(members, version, 1700000000), ""});
    return tarball::build(all);
}

const std::vector<tarball::Member> kFirstSet = {
    {"fonts/", '5', "", ""}, {"fonts/a.bin", '0', std::string(3000, 'a'), ""},
    {"fonts/deep/", '5', "", ""}, {"fonts/deep/b.bin", '0', "bb", ""}, {"old.txt", '0', "old", ""}};
const std::vector<tarball::Member> kSecondSet = {{"images/", '5', "", ""}, {"images/c.png", '0', "ccc", ""}};

TEST(UpdateResources, FirmwareAndResourcesInstallThenTheNextSetReplacesThem) {
    TempCard card;
    Package first;
    first.dfu = firmware_dfu();
    first.resources = resource_archive(kFirstSet, "first");
    Outcome o = update_on(card, first);
    EXPECT_EQ(o.outcome, sim::Outcome::Reset) << o.status;
    EXPECT_EQ(std::string(o.flash.begin(), o.flash.begin() + kFirmware.size()), kFirmware);
    EXPECT_EQ(card.read(card.ext("fonts/a.bin")), std::string(3000, 'a'));
    EXPECT_EQ(card.read(card.ext("fonts/deep/b.bin")), "bb");
    EXPECT_NE(card.read(card.ext("Manifest")).find("F:"), std::string::npos);
    EXPECT_NE(o.log.find("No existing manifest"), std::string::npos);  // nothing to remove yet: a warning
    // Stage 9 is reported before the archive is opened, so a failed open shows "SD I/O error".
    EXPECT_LT(o.log.find("Stage 9, progress 0"), o.log.find("Cleaning up old manifest") == std::string::npos
                                                         ? o.log.find("No existing manifest")
                                                         : o.log.find("Cleaning up old manifest"));
    EXPECT_NE(o.log.find("Stage 11, progress 0"), std::string::npos);

    Package second;
    second.resources = resource_archive(kSecondSet, "second");
    o = update_on(card, second);
    EXPECT_EQ(o.outcome, sim::Outcome::Reset) << o.status;
    for (const char* gone : {"fonts/a.bin", "fonts/deep/b.bin", "old.txt", "fonts/deep", "fonts"}) {
        EXPECT_FALSE(std::filesystem::exists(card.ext(gone))) << gone;
    }
    EXPECT_EQ(card.read(card.ext("images/c.png")), "ccc");
    EXPECT_NE(card.read(card.ext("Manifest")).find("V:second"), std::string::npos);
    // The old folders go before the new set is unpacked (in which order:
    // CleanupRemovesTheListedFilesThenTheFoldersLastFirst).
    EXPECT_LT(o.log.find("Stage 10, progress 0"), o.log.find("Stage 11, progress 0"));
}

// Stage 9 removes the listed files in manifest order, stage 10 the listed folders from the last
// to the first, each report before its removal giving the share done (counts start at 1, so
// neither stage reaches 100 %); a folder that still holds a file nobody listed stays, and so does
// everything not listed.
TEST(UpdateResources, CleanupRemovesTheListedFilesThenTheFoldersLastFirst) {
    TempCard card;
    const std::string hash(32, '0');
    card.write(card.ext("Manifest"), "V:old\nD:fonts\nF:" + hash + ":1:fonts/a.bin\nD:fonts/deep\nF:" + hash +
                                         ":1:fonts/deep/b.bin\nF:" + hash + ":1:old.txt\nD:keep\nD:empty\n");
    for (const char* file : {"fonts/a.bin", "fonts/deep/b.bin", "old.txt", "keep/unlisted.txt", "mine.txt"}) {
        card.write(card.ext(file), "x");
    }
    std::filesystem::create_directories(card.ext("empty"));
    static bool ok;
    with_task(
        [](UpdateTask* task) {
            update_task_set_progress(task, UpdateTaskStageResourcesFileCleanup, 0);
            ok = update_task_cleanup_resources(task);
        },
        &card);
    EXPECT_TRUE(ok);
    struct Step {
        int stage, percent;
        std::string ext;
    };
    const std::string kept = "Manifest", tail = " keep/ keep/unlisted.txt mine.txt";
    const std::vector<Step> expected = {
        {9, 0, kept + " empty/ fonts/ fonts/a.bin fonts/deep/ fonts/deep/b.bin" + tail + " old.txt"},  // the stage
        {9, 0, kept + " empty/ fonts/ fonts/a.bin fonts/deep/ fonts/deep/b.bin" + tail + " old.txt"},  // fonts/a.bin next
        {9, 25, kept + " empty/ fonts/ fonts/deep/ fonts/deep/b.bin" + tail + " old.txt"},
        {9, 50, kept + " empty/ fonts/ fonts/deep/" + tail + " old.txt"},
        {10, 0, kept + " empty/ fonts/ fonts/deep/" + tail},  // the stage
        {10, 0, kept + " empty/ fonts/ fonts/deep/" + tail},  // empty next
        {10, 20, kept + " fonts/ fonts/deep/" + tail},        // keep next: refused, it holds a file
        {10, 40, kept + " fonts/ fonts/deep/" + tail},        // fonts/deep before fonts
        {10, 60, kept + " fonts/" + tail},
    };
    ASSERT_EQ(g_reports.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(g_reports[i].stage, expected[i].stage) << "report " << i;
        EXPECT_EQ(g_reports[i].stage_percent, expected[i].percent) << "report " << i;
        EXPECT_EQ(g_reports[i].ext, expected[i].ext) << "report " << i;
    }
    EXPECT_EQ(ext_tree(card), kept + tail);
}

// Stage 11 reports the archive's read position at each member: position × 100 / (size + 1), in
// 64 bits, so an archive past 21 MB does not wrap (78 % jumping to 100 % with megabytes to go).
TEST(UpdateResources, ExtractionPercentageFollowsTheArchivePositionPast21MB) {
    const std::string big(22u << 20, 'z');
    const std::vector<tarball::Member> members = {{"big.bin", '0', big, ""}, {"small.txt", '0', "s", ""}};
    Package p;
    p.resources = resource_archive(members, "big");
    TempCard card;
    place(card, p);
    static bool ok;
    with_task(
        [](UpdateTask* task) {
            ok = update_task_parse_manifest(task) && update_task_handle_resources(task);
        },
        &card);
    EXPECT_TRUE(ok);
    EXPECT_EQ(card.read(card.ext("small.txt")), "s");
    // Each member is reported once its header is read.
    const uint64_t size = p.resources.size();
    const uint64_t small_header = 512 + big.size(), manifest_header = small_header + 1024;
    const std::vector<int> expected = {0, int(512 * 100 / (size + 1)), int((small_header + 512) * 100 / (size + 1)),
                                       int((manifest_header + 512) * 100 / (size + 1))};
    std::vector<int> shown;
    for (const Report& r : g_reports) {
        if (r.stage == UpdateTaskStageResourcesFileUnpack) shown.push_back(r.stage_percent);
    }
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(expected[2], 99);
}

TEST(UpdateResources, DamagedManifestsAndFailedRemovalsNeverStopTheUpdate) {
    TempCard card;
    // Unusable lines, a path out of /ext, a folder that still holds a file nobody listed.
    card.write(card.ext("Manifest"), "junk line\nF:123:1:x\nF:" + std::string(32, '0') + ":1:../outside.txt\nD:keep\n\n");
    card.write(card.ext("keep/unlisted.txt"), "stays");
    card.write(card.folder().parent_path() / "outside.txt", "host file");
    Package p;
    p.resources = resource_archive(kSecondSet, "new");
    const Outcome o = update_on(card, p);
    EXPECT_EQ(o.outcome, sim::Outcome::Reset) << o.status;
    EXPECT_EQ(card.read(card.ext("keep/unlisted.txt")), "stays");
    EXPECT_NE(o.log.find("/ext/keep remove failed, cause "), std::string::npos) << o.log;
    EXPECT_NE(o.log.find("Not removing '../outside.txt'"), std::string::npos);
    EXPECT_EQ(card.read(card.folder().parent_path() / "outside.txt"), "host file");
    std::filesystem::remove(card.folder().parent_path() / "outside.txt");
    EXPECT_EQ(card.read(card.ext("images/c.png")), "ccc");
}

// ---- hostile resource archives: a refused archive never costs the installed resources --------

namespace fs = std::filesystem;

// What the last update left on the card: its resources and the manifest that names them.
const std::string kOldManifest = tarball::resource_manifest(kFirstSet, "old", 1600000000);

void install_old_resources(const TempCard& card) {
    for (const tarball::Member& m : kFirstSet) {
        if (m.type == '5') fs::create_directories(card.ext(m.name));
        if (m.type == '0') card.write(card.ext(m.name), m.data);
    }
    card.write(card.ext("Manifest"), kOldManifest);
}

bool old_resources_intact(const TempCard& card) {
    for (const tarball::Member& m : kFirstSet) {
        if (m.type == '0' && card.read(card.ext(m.name)) != m.data) return false;
    }
    return card.read(card.ext("Manifest")) == kOldManifest;
}

// Every shape of archive GNU tar makes (testing/gnu_tar.h): an archive the device can unpack
// replaces the old resources; one it cannot is refused before anything is removed, with the old
// resources, the old firmware and the error text left behind.
TEST(UpdateResources, HostileArchivesNeverCostTheInstalledResources) {
    for (const sim::testing::GnuTarShape& shape : sim::testing::gnu_tar_shapes()) {
        const std::string archive = sim::testing::gnu_tar_shape(shape);
        ASSERT_FALSE(archive.empty()) << shape.what << ": GNU tar failed";
        TempCard card;
        install_old_resources(card);
        Package p;
        p.resources = archive;
        const Outcome o = update_on(card, p);
        EXPECT_TRUE(old_firmware_intact(o.flash)) << shape.what;
        if (shape.verdict == TarWalkOk) {
            EXPECT_EQ(o.outcome, sim::Outcome::Reset) << shape.what << ": " << o.status;
            for (const auto& [name, content] : sim::testing::gnu_tar_files()) {
                EXPECT_EQ(card.read(card.ext(name)), content) << shape.what << ": " << name;
            }
            EXPECT_FALSE(fs::exists(card.ext("old.txt"))) << shape.what;
            EXPECT_FALSE(fs::exists(card.ext("fonts"))) << shape.what;
            EXPECT_FALSE(fs::exists(card.ext(fs::path(sim::testing::kGnuTarLongName).filename())))
                << shape.what << ": a name cut to its last part";
        } else {
            EXPECT_EQ(o.outcome, sim::Outcome::Settled) << shape.what;
            EXPECT_EQ(o.status.rfind("Error: Resources archive error #[9-100]", 0), 0u) << shape.what << ": " << o.status;
            EXPECT_NE(o.log.find(tar_walk_result_text(shape.verdict)), std::string::npos) << shape.what;
            EXPECT_TRUE(old_resources_intact(card)) << shape.what;
            EXPECT_FALSE(fs::exists(card.ext("ok"))) << shape.what << ": nothing of the refused archive is written";
            EXPECT_EQ(o.log.find("Removing"), std::string::npos) << shape.what;
        }
    }
}

TEST(UpdateResources, ArchiveFailuresShowTheResourceStagesText) {
    const std::string archive = resource_archive(kFirstSet, "set");
    struct Case {
        const char* what;
        std::string resources;
        std::function<void(sim::Board&)> fault;
        std::string status_prefix;
        const char* stays;  // a file the failed unpack leaves written, or one never written
        bool written;
    };
    const Case cases[] = {
        // Refused by the walk before stage 9 removes anything: nothing of it is written.
        {"truncated archive", archive.substr(0, 512 * 3 + 200), nullptr, "Error: Resources archive error #[9-100]",
         "fonts", false},
        {"card write error mid-unpack", resource_archive({{"big.bin", '0', std::string(200000, 'z'), ""}}, "w"),
         [](sim::Board& b) { arm(b, "card-write-error"); }, "Error: SD I/O error #[11-", "big.bin", true},
    };
    for (const Case& c : cases) {
        TempCard card;
        Package p;
        p.resources = c.resources;
        const Outcome o = update_on(card, p, c.fault);
        EXPECT_EQ(o.outcome, sim::Outcome::Settled) << c.what;
        EXPECT_EQ(o.status.rfind(c.status_prefix, 0), 0u) << c.what << ": " << o.status;
        EXPECT_EQ(std::filesystem::exists(card.ext(c.stays)), c.written) << c.what;
    }
}

}  // namespace
