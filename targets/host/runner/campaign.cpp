#include "runner/campaign.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>

#include "board/board.h"
#include "testing/card.h"
#include "dfuse.h"
#include "tarball.h"
#include "FreeRTOS.h"
#include "kora/core/memmgr_heap.h"
#include "kora_hal/kora_hal_nvm.h"
#include "task.h"
#include "runner/report.h"
#include "toolbox/crc32_calc.h"

namespace fs = std::filesystem;

namespace runner {
namespace {

using sim::testing::bytes_pattern;
using sim::testing::write_host_file;

constexpr uint32_t kFlashBase = 0x08000000;
constexpr uint64_t kRunLimitCycles = 120'000 * sim::kCyclesPerMs;

// What survives a power cycle and what the update is judged by.
struct DeviceState {
    std::vector<uint8_t> flash;
    CardTree card;
    std::map<std::pair<char, char>, std::vector<uint8_t>> coprocessor;
};

// The flash is left out unless asked for: a cut's is compared where the board holds it.
DeviceState state_of(const sim::Board& board, CardMedium medium, const fs::path& card, bool with_flash, std::string* error = nullptr) {
    DeviceState s;
    if (with_flash) s.flash = board.flash.contents();
    s.card = card_tree(medium, card, error);
    for (const auto& [key, image] : board.siwx917.images()) {
        if (image.installed) s.coprocessor[key] = image.data;
    }
    return s;
}

// The first difference between two states (`got` with the flash `got_flash`), empty when they are
// the same.
std::string difference(const DeviceState& want, const std::vector<uint8_t>& got_flash, const DeviceState& got) {
    if (want.flash != got_flash) {
        size_t at = 0;
        while (at < want.flash.size() && at < got_flash.size() && want.flash[at] == got_flash[at]) ++at;
        char text[96];
        std::snprintf(text, sizeof text, "flash differs from the clean run's at 0x%08x", unsigned(kFlashBase + at));
        return text;
    }
    for (const auto& [path, content] : want.card) {
        const auto other = got.card.find(path);
        if (other == got.card.end()) return "card: " + path + " is missing";
        if (other->second != content) return "card: " + path + " differs";
    }
    for (const auto& [path, content] : got.card) {
        if (want.card.find(path) == want.card.end()) return "card: " + path + " is left over";
    }
    if (want.coprocessor != got.coprocessor) return "the co-processor's installed images differ";
    return "";
}

// A temporary folder holding the card the campaign starts every run from, and a scratch copy.
class Workspace {
public:
    Workspace() {
        std::string pattern = (fs::temp_directory_path() / "torvane-campaign-XXXXXX").string();
        root_ = mkdtemp(pattern.data());
    }
    ~Workspace() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    const fs::path& root() const { return root_; }
    // The card every run starts from (a folder or an image), and the folder an image is made from.
    fs::path original() const { return root_ / "card"; }
    fs::path original_folder() const { return root_ / "card-folder"; }
    // A fresh copy of the original card for one run.
    fs::path fresh_copy(CardMedium medium) const {
        const fs::path copy = root_ / "run";
        copy_card(medium, original(), copy);
        return copy;
    }

private:
    fs::path root_;
};

// The reference update: a package whose DfuSe file replaces the old firmware and, when asked,
// resources that replace the old ones on /ext and images for both co-processor slots.
struct Reference {
    std::string old_firmware, new_firmware;
    std::string nwp_image, m4_image;
};

// Puts an update package on the card folder as "/ext/update/NAME" and points the device at it:
// the DfuSe file of `ref.new_firmware`, the co-processor images when `ref` has them, and a
// resource archive of `resources` when there is one.
void write_package(const fs::path& card, const std::string& name, const Reference& ref, const std::vector<tarball::Member>* resources,
                   const std::string& version) {
    const std::string stage = "updater stage";
    const uint32_t stage_crc = crc32_calc_buffer(0, stage.data(), stage.size());
    const fs::path package = card / "ext" / "update" / name;
    write_host_file(package / "stage.bin", stage);
    write_host_file(package / "fw.dfu", dfuse::build({{kFlashBase, ref.new_firmware}}));
    std::string manifest = "{\"version\": 1, \"target\": " + std::to_string(TORVANE_HW_TARGET) +
                           ", \"updater_stage\": \"stage.bin\", \"updater_stage_crc32\": " + std::to_string(stage_crc) +
                           ", \"updater_dfu\": \"fw.dfu\"";
    if (resources != nullptr) {
        std::vector<tarball::Member> archive = *resources;
        archive.push_back({"Manifest", '0', tarball::resource_manifest(*resources, version, 0), ""});
        write_host_file(package / "resources.tar", tarball::build(archive));
        manifest += ", \"updater_resources\": \"resources.tar\"";
    }
    if (!ref.nwp_image.empty()) {
        write_host_file(package / "nwp.rps", ref.nwp_image);
        write_host_file(package / "m4.rps", ref.m4_image);
        manifest += ", \"updater_sil_radio_fw\": \"nwp.rps\", \"updater_sil_fw\": \"m4.rps\"";
    }
    write_host_file(package / "update.json", manifest + "}");
    write_host_file(card / "ext" / ".sys_update.txt", "/ext/update/" + name + "/update.json");
}

void make_reference_card(const fs::path& card, const CampaignOptions& options, const Reference& ref) {
    sim::SdCard::create(card, sim::CardDescription{});
    if (!options.resources) {
        write_package(card, "ref", ref, nullptr, "");
        return;
    }
    // The old set, as an earlier update left it, and a new one that replaces it.
    std::vector<tarball::Member> old_set = {{"res/", '5', "", ""}, {"res/old/", '5', "", ""}};
    for (int i = 0; i < 4; ++i) old_set.push_back({"res/old/f" + std::to_string(i), '0', bytes_pattern(3000, uint32_t(i)), ""});
    for (const tarball::Member& m : old_set) {
        if (m.type == '5') fs::create_directories(card / "ext" / m.name);
        else write_host_file(card / "ext" / m.name, m.data);
    }
    write_host_file(card / "ext" / "Manifest", tarball::resource_manifest(old_set, "old", 0));
    std::vector<tarball::Member> new_set = {{"res/", '5', "", ""}, {"res/new/", '5', "", ""}};
    for (int i = 0; i < 6; ++i) new_set.push_back({"res/new/f" + std::to_string(i), '0', bytes_pattern(5000 + 700 * uint32_t(i), 40 + uint32_t(i)), ""});
    write_package(card, "ref", ref, &new_set, "new");
}

struct Device {
    std::unique_ptr<sim::Board> board = std::make_unique<sim::Board>();
    std::string log;
    Device(CardMedium medium, const fs::path& card, const Reference& ref) {
        insert_card(*board, medium, card);
        board->flash.load(0, std::vector<uint8_t>(ref.old_firmware.begin(), ref.old_firmware.end()));
        if (!ref.nwp_image.empty()) board->siwx917.expect(true, std::vector<uint8_t>(ref.nwp_image.begin(), ref.nwp_image.end()));
        if (!ref.m4_image.empty()) board->siwx917.expect(false, std::vector<uint8_t>(ref.m4_image.begin(), ref.m4_image.end()));
        board->log_uart.listener = [this](const char* data, size_t size) { log.append(data, size); };
    }
    sim::RunResult boot(KoraHalNvmBootMode mode) {
        board->preset_boot_record(mode, 0);
        return board->run(sim::board_boot_image, board->now() + kRunLimitCycles);
    }
};

bool region_is(const std::vector<uint8_t>& flash, const std::string& image) {
    return flash.size() >= image.size() && std::memcmp(flash.data(), image.data(), image.size()) == 0;
}

std::string ended(const sim::RunResult& r) {
    return std::string(sim::outcome_name(r.outcome)) + (r.message.empty() ? "" : ": " + r.message);
}

}  // namespace

uint64_t CampaignReport::converged() const {
    uint64_t n = 0;
    for (const CutOutcome& c : cuts) n += c.converged ? 1 : 0;
    return n;
}

uint64_t CampaignReport::partly_written() const {
    uint64_t n = 0;
    for (const CutOutcome& c : cuts) n += c.firmware_partly_written ? 1 : 0;
    return n;
}

const CutOutcome* CampaignReport::first_failure() const {
    for (const CutOutcome& c : cuts) {
        if (!c.converged) return &c;
    }
    return nullptr;
}

namespace {

sim::RunResult recover_under_cuts(Device& device, const fs::path& card, const Reference& ref, const CampaignOptions& options,
                                  const DeviceState& clean, CutOutcome& cut, const fs::path& scratch);

// What a cut run left (its outcome, the device as the power went) and the run after it: the
// cut's verdict. `device` is the one whose power was cut, on `card`; its log grows by the second
// run's. `scratch` holds the processes of double cuts; `second`: this is one of them.
void finish_cut(Device& device, const fs::path& card, const sim::RunResult& cut_run, const Reference& ref,
                const CampaignOptions& options, const DeviceState& clean, CutOutcome& cut, const fs::path& scratch,
                bool second = false) {
    cut.kind = device.board->cut_point();
    if (cut_run.outcome != sim::Outcome::PowerCut) {
        cut.problem = "the run to be cut ended before point " + std::to_string(cut.point) + " in " + ended(cut_run);
        return;
    }
    const std::vector<uint8_t>& flash = device.board->flash.contents();
    cut.firmware_partly_written = !region_is(flash, ref.old_firmware) && !region_is(flash, ref.new_firmware);
    device.board->cut_power_before(0);
    device.board->set_fault_point_hook(nullptr);
    if (is_image(options.card)) {
        const card_image::Check check = check_card_image(card);
        cut.fsck = check.worst;
        cut.fsck_output = check.output;
    }
    device.log += "\n---- power restored ----\n";
    if (!options.card_stays) device.board->sd_card.eject();
    const sim::RunResult again = options.double_cuts && !second ? recover_under_cuts(device, card, ref, options, clean, cut, scratch)
                                                                : device.boot(KoraHalNvmBootModeUpdate);
    if (again.outcome != sim::Outcome::Reset) {
        bool failed = false;
        const std::string status = last_update_status(device.log, &failed);
        cut.problem = "the run after the cut ended in " + ended(again) + (status.empty() ? "" : " (\"" + status + "\")");
    } else {
        std::string error;
        const DeviceState after = state_of(*device.board, options.card, card, false, &error);
        cut.problem = !error.empty() ? "the card cannot be read after the run: " + error : difference(clean, device.board->flash.contents(), after);
    }
    if (cut.problem.empty() && cut.fsck == card_image::Finding::Damaged) {
        cut.problem = "fsck found the card damaged as the power went: " + cut.fsck_output;
    }
    if (cut.problem.empty() && is_image(options.card)) {
        // What the run after the cut built on the volumes must hold up too.
        const card_image::Check after = check_card_image(card);
        if (after.worst == card_image::Finding::Damaged) cut.problem = "fsck found the card damaged after the run: " + after.output;
    }
    if (cut.problem.empty() && cut.second_failure != 0) {
        cut.problem = "a second cut at point " + std::to_string(cut.second_failure) + " of the recovery did not converge";
    }
    cut.converged = cut.problem.empty();
}

// Between a faulted run's log and the retry's.
constexpr const char* kRetryMarker = "\n---- the card back, the power cycled: the update again ----\n";

void print_cut(std::FILE* out, const CampaignOptions& options, const CutOutcome& cut, const std::string& log) {
    if (out == nullptr) return;
    if (options.card_fault != CardFault::None) {
        bool failed = false;
        const std::string status = last_update_status(log.substr(0, log.find(kRetryMarker)), &failed);
        std::fprintf(out, "block %6llu %-22s %s%s  (\"%s\")%s\n", (unsigned long long)cut.point,
                     options.card_fault == CardFault::Removed ? "card out before it:" : "its write fails:",
                     cut.converged ? "retry converged" : "FAILED: ", cut.problem.c_str(), status.c_str(),
                     cut.firmware_partly_written ? "  [firmware partly written]" : "");
        if (options.verbose || (!cut.converged && options.only != 0)) std::fprintf(out, "%s\n", log.c_str());
        return;
    }
    std::string notes;
    if (is_image(options.card)) notes += std::string("  [fsck: ") + card_image::finding_name(cut.fsck) + "]";
    if (options.double_cuts) {
        notes += "  [second cuts: " + std::to_string(cut.second_converged) + " of " + std::to_string(cut.second_cuts) + " converged]";
    }
    std::fprintf(out, "cut %6llu before a %-18s %s%s%s%s\n", (unsigned long long)cut.point, sim::fault_point_name(cut.kind),
                 cut.converged ? "converged" : "FAILED: ", cut.problem.c_str(),
                 cut.firmware_partly_written ? "  [firmware partly written]" : "", notes.c_str());
    if (options.verbose || (!cut.converged && options.only != 0)) std::fprintf(out, "%s\n", log.c_str());
    if (options.only != 0 && !cut.fsck_output.empty()) std::fprintf(out, "fsck as the power went:\n%s\n", cut.fsck_output.c_str());
}

// A cut's verdict and its device log, as a forked cut hands it back through a file.
void save_cut(const fs::path& path, const CutOutcome& cut, const std::string& log) {
    std::ofstream file(path, std::ios::binary);
    file << int(cut.kind) << ' ' << int(cut.converged) << ' ' << int(cut.firmware_partly_written) << ' ' << int(cut.fsck) << ' '
         << int(cut.reported_error) << ' ' << cut.second_cuts << ' ' << cut.second_converged << ' ' << cut.second_failure << ' ' << cut.problem.size() << ' '
         << cut.fsck_output.size() << ' ' << log.size() << '\n'
         << cut.problem << cut.fsck_output << log;
}

bool load_cut(const fs::path& path, CutOutcome& cut, std::string& log) {
    std::ifstream file(path, std::ios::binary);
    int kind = 0, converged = 0, partly = 0, fsck = 0, reported = 0;
    size_t problem_size = 0, fsck_size = 0, log_size = 0;
    if (!(file >> kind >> converged >> partly >> fsck >> reported >> cut.second_cuts >> cut.second_converged >> cut.second_failure >>
          problem_size >> fsck_size >> log_size) ||
        file.get() != '\n' || kind < 0 || kind >= sim::kFaultPointKinds || fsck < 0 || fsck > int(card_image::Finding::Damaged)) {
        return false;
    }
    cut.kind = sim::FaultPoint(kind);
    cut.converged = converged != 0;
    cut.firmware_partly_written = partly != 0;
    cut.fsck = card_image::Finding(fsck);
    cut.reported_error = reported != 0;
    cut.problem.resize(problem_size);
    cut.fsck_output.resize(fsck_size);
    log.resize(log_size);
    return bool(file.read(cut.problem.data(), std::streamsize(problem_size))) &&
           bool(file.read(cut.fsck_output.data(), std::streamsize(fsck_size))) && bool(file.read(log.data(), std::streamsize(log_size)));
}

// The cuts of a forked campaign: one uninterrupted run of the update forks a process at each
// point to be cut; that process is the device with its power cut there (its card a copy of the
// card at that moment), runs the update again and hands its verdict back. At most `jobs` cut
// processes run at once; verdicts are reported in the order of their points.
class ForkedCuts {
public:
    ForkedCuts(const fs::path& root, unsigned jobs, const CampaignOptions& options, std::FILE* out, CampaignReport& report)
        : root_(root), jobs_(jobs != 0 ? jobs : unsigned(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)))), options_(options), out_(out),
          report_(report) {}

    // In the uninterrupted run (on `run_card`), at point n: true in the forked process, whose card
    // is `card`, a copy of the run's as it is before step n.
    bool fork_at(uint64_t n, const fs::path& run_card, fs::path& card) {
        while (running_.size() >= jobs_) reap(true);
        if (out_ != nullptr) std::fflush(out_);
        std::fflush(stdout);
        std::fflush(stderr);
        int ready[2];
        if (pipe(ready) != 0) return fail_fork(n);
        const pid_t pid = fork();
        if (pid < 0) {
            close(ready[0]);
            close(ready[1]);
            return fail_fork(n);
        }
        if (pid == 0) {
            sim::FlashModel::own_memory_after_fork();
            // The card as it is before step n, copied before the uninterrupted run changes it.
            close(ready[0]);
            card = root_ / ("cut-" + std::to_string(n));
            const bool copied = copy_card(options_.card, run_card, card);
            const char done = copied ? 1 : 0;
            if (write(ready[1], &done, 1) != 1 || !copied) _exit(3);
            close(ready[1]);
            return true;
        }
        close(ready[1]);
        char done = 0;
        const bool copied = read(ready[0], &done, 1) == 1 && done == 1;
        close(ready[0]);
        running_[pid] = n;
        if (!copied) reap(true);  // it gives up; its verdict says so
        return false;
    }

    // In the forked process, once its cut is judged: hand the verdict back and end.
    [[noreturn]] void hand_back(const CutOutcome& cut, const std::string& log, const fs::path& card) {
        save_cut(result_path(cut.point), cut, log);
        std::error_code ec;
        fs::remove_all(card, ec);
        _exit(0);
    }

    // After the uninterrupted run: every verdict in; points it never reached are reported so.
    void finish(uint64_t first, uint64_t last, uint64_t step, const sim::RunResult& run) {
        while (!running_.empty()) reap(true);
        for (uint64_t n = first; n <= last; n += step) {
            if (done_.count(n) != 0 || n < next_) continue;  // judged, or reported already
            CutOutcome cut;
            cut.point = n;
            cut.problem = "the run to be cut ended before point " + std::to_string(n) + " in " + ended(run);
            done_[n] = {cut, ""};
        }
        emit(first, last, step);
    }

    // Reports the verdicts in hand that follow the last one reported without a gap.
    void emit(uint64_t, uint64_t last, uint64_t step) {
        while (next_ <= last) {
            const auto it = done_.find(next_);
            if (it == done_.end()) return;
            print_cut(out_, options_, it->second.first, it->second.second);
            report_.cuts.push_back(it->second.first);
            done_.erase(it);
            next_ += step;
        }
    }
    void set_range(uint64_t first, uint64_t last, uint64_t step) {
        next_ = first;
        first_ = first;
        last_ = last;
        step_ = step;
    }

private:
    fs::path result_path(uint64_t n) const { return root_ / ("cut-" + std::to_string(n) + ".result"); }

    bool fail_fork(uint64_t n) {
        CutOutcome cut;
        cut.point = n;
        cut.problem = "no process for the cut (fork failed)";
        done_[n] = {cut, ""};
        return false;
    }

    void reap(bool block) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, block ? 0 : WNOHANG);
        if (pid <= 0) return;
        const auto it = running_.find(pid);
        if (it == running_.end()) return;
        CutOutcome cut;
        cut.point = it->second;
        std::string log;
        if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0 && load_cut(result_path(cut.point), cut, log))) {
            cut.converged = false;
            cut.problem = WIFSIGNALED(status) ? "the cut's process died of signal " + std::to_string(WTERMSIG(status))
                                               : "the cut's process gave no verdict";
        }
        std::error_code ec;
        fs::remove(result_path(cut.point), ec);
        fs::remove_all(root_ / ("cut-" + std::to_string(cut.point)), ec);
        done_[cut.point] = {cut, log};
        running_.erase(it);
        emit(first_, last_, step_);
    }

    fs::path root_;
    unsigned jobs_;
    const CampaignOptions& options_;
    std::FILE* out_;
    CampaignReport& report_;
    std::map<pid_t, uint64_t> running_;
    std::map<uint64_t, std::pair<CutOutcome, std::string>> done_;
    uint64_t next_ = 0, first_ = 1, last_ = 0, step_ = 1;
};

// The run after a cut, itself cut at each of its points in turn: each second cut is a process
// forked off this run at its point, whose power goes there and which then runs the update to its
// end; `cut` gets the tally.
sim::RunResult recover_under_cuts(Device& device, const fs::path& card, const Reference& ref, const CampaignOptions& options,
                                  const DeviceState& clean, CutOutcome& cut, const fs::path& scratch) {
    const fs::path root = scratch / ("second-" + std::to_string(cut.point));
    std::error_code ec;
    fs::create_directories(root, ec);
    CampaignOptions inner = options;
    inner.every = 1;
    inner.only = 0;
    inner.verbose = false;
    CampaignReport seconds;
    // One at a time when the first cuts keep the cores busy; as many as the campaign's when
    // there is only the one first cut.
    ForkedCuts cuts(root, options.only != 0 ? options.jobs : 1, inner, nullptr, seconds);
    cuts.set_range(1, UINT64_MAX, 1);
    const uint64_t base = device.board->fault_points();
    uint64_t here = 0;
    fs::path second_card;
    device.board->set_fault_point_hook([&](uint64_t n, sim::FaultPoint) {
        if (!cuts.fork_at(n - base, card, second_card)) return false;
        here = n - base;
        return true;
    });
    const sim::RunResult run = device.boot(KoraHalNvmBootModeUpdate);
    device.board->set_fault_point_hook(nullptr);
    if (here != 0) {
        // The process whose power went a second time, before point `here` of the recovery.
        CutOutcome second;
        second.point = here;
        insert_card(*device.board, options.card, second_card);
        finish_cut(device, second_card, run, ref, inner, clean, second, root, true);
        cuts.hand_back(second, device.log, second_card);
    }
    cuts.finish(1, device.board->fault_points() - base, 1, run);
    cut.second_cuts = seconds.cuts.size();
    cut.second_converged = seconds.converged();
    if (const CutOutcome* failure = seconds.first_failure()) {
        cut.second_failure = failure->point;
        device.log += "\n---- the first second cut that did not converge, at point " + std::to_string(failure->point) + ": " +
                      failure->problem + " ----\n";
    }
    fs::remove_all(root, ec);
    return run;
}

// The reference card as a campaign's runs take it: a card folder, or an image made from one.
bool prepare_reference_card(const Workspace& work, const CampaignOptions& options, const Reference& ref, std::string* error) {
    if (!is_image(options.card)) {
        make_reference_card(work.original(), options, ref);
        return true;
    }
    make_reference_card(work.original_folder(), options, ref);
    return image_from_folder(options.card, work.original_folder(), work.original(), error);
}

Reference reference_update(const CampaignOptions& options) {
    Reference ref;
    ref.old_firmware = bytes_pattern(options.firmware_bytes, 7);
    ref.new_firmware = bytes_pattern(options.firmware_bytes, 1);
    if (options.coprocessor) {
        ref.nwp_image = bytes_pattern(6000, 11);
        ref.m4_image = bytes_pattern(4000, 12);
    }
    return ref;
}

// The uninterrupted update on the reference card: `clean` as it leaves the device, the points
// counted into `report` (and the card blocks it moved into `blocks`, those written into
// `written`).
void run_clean(const Workspace& work, const CampaignOptions& options, const Reference& ref, std::FILE* out, CampaignReport& report,
               DeviceState& clean, uint64_t* blocks = nullptr, uint64_t* written = nullptr) {
    const fs::path card = work.fresh_copy(options.card);
    Device device(options.card, card, ref);
    const sim::RunResult r = device.boot(KoraHalNvmBootModeUpdate);
    if (options.verbose && out != nullptr) std::fprintf(out, "%s", device.log.c_str());
    std::string error;
    clean = state_of(*device.board, options.card, card, true, &error);
    report.points = device.board->fault_points();
    for (int k = 0; k < sim::kFaultPointKinds; ++k) report.points_by_kind[k] = device.board->fault_points(sim::FaultPoint(k));
    if (blocks != nullptr) *blocks = device.board->sdmmc1.blocks_read() + device.board->sdmmc1.blocks_written();
    if (written != nullptr) *written = device.board->sdmmc1.blocks_written();
    if (r.outcome != sim::Outcome::Reset) {
        report.clean_problem = "the clean run ended in " + ended(r);
    } else if (!region_is(clean.flash, ref.new_firmware)) {
        report.clean_problem = "the clean run did not write the new firmware";
    } else if (!error.empty()) {
        report.clean_problem = "the card cannot be read after the clean run: " + error;
    } else if (is_image(options.card)) {
        const card_image::Check check = check_card_image(card);
        if (check.worst != card_image::Finding::Clean) {
            report.clean_problem = std::string("fsck finds the card ") + card_image::finding_name(check.worst) + " after the clean run: " + check.output;
        }
    }
    report.clean_ok = report.clean_problem.empty();
}

// The reference card made and the clean run on it; false (the report says why) when either fails.
bool start_campaign(const CampaignOptions& options, std::FILE* out, const Workspace& work, const Reference& ref, CampaignReport& report,
                    DeviceState& clean, uint64_t* blocks = nullptr, uint64_t* written = nullptr) {
    report.options = options;
    report.firmware_bytes = options.firmware_bytes;
    if (!prepare_reference_card(work, options, ref, &report.clean_problem)) {
        report.clean_problem = "no reference card: " + report.clean_problem;
        return false;
    }
    run_clean(work, options, ref, out, report, clean, blocks, written);
    return report.clean_ok;
}

// A run with a card failure armed, and the retry after it: the point's verdict. `package` is the
// update package as the card held it before.
void judge_card_fault(Device& device, const fs::path& card, const sim::RunResult& run, const Reference& ref,
                      const CampaignOptions& options, const DeviceState& clean, const CardTree& package, CutOutcome& cut) {
    cut.kind = sim::FaultPoint::CardWrite;
    bool failed = false;
    const std::string status = last_update_status(device.log, &failed);
    cut.reported_error = failed;
    const std::vector<uint8_t>& flash = device.board->flash.contents();
    cut.firmware_partly_written = !region_is(flash, ref.old_firmware) && !region_is(flash, ref.new_firmware);
    std::string error;
    const DeviceState after = state_of(*device.board, options.card, card, false, &error);
    if (run.outcome == sim::Outcome::Reset && !failed) {
        // It says it is done: everything must be in place.
        const std::string missing = !error.empty() ? "the card cannot be read: " + error : difference(clean, flash, after);
        if (!missing.empty()) cut.problem = "the update reported success, but " + missing;
    } else if (run.outcome != sim::Outcome::Settled && run.outcome != sim::Outcome::Reset) {
        cut.problem = "the run with the card failing ended in " + ended(run);
    } else if (!failed) {
        cut.problem = "the run with the card failing stopped without an error on screen";
    } else if (!error.empty()) {
        cut.problem = "the card cannot be read after the failure: " + error;
    } else {
        for (const auto& [path, content] : package) {
            const auto found = after.card.find(path);
            if (found == after.card.end() || found->second != content) {
                cut.problem = "the package is not whole on the card after the failure: " + path + (found == after.card.end() ? " is missing" : " differs");
                break;
            }
        }
    }
    if (!cut.problem.empty()) return;
    // The retry: the card back in the slot, working, the power cycled and the update asked for.
    device.board->sdmmc1.faults = {};
    device.board->sd_card.fail_writes_after(UINT64_MAX);
    if (options.card_stays) {
        insert_card(*device.board, options.card, card);
    } else {
        device.board->sd_card.eject();
    }
    device.log += kRetryMarker;
    const sim::RunResult again = device.boot(KoraHalNvmBootModeUpdate);
    if (again.outcome != sim::Outcome::Reset) {
        bool retry_failed = false;
        const std::string retry_status = last_update_status(device.log, &retry_failed);
        cut.problem = "the retry ended in " + ended(again) + (retry_status.empty() ? "" : " (\"" + retry_status + "\")");
    } else {
        const DeviceState retried = state_of(*device.board, options.card, card, false, &error);
        cut.problem = !error.empty() ? "the card cannot be read after the retry: " + error : difference(clean, device.board->flash.contents(), retried);
        if (!cut.problem.empty()) cut.problem = "after the retry: " + cut.problem;
    }
    cut.converged = cut.problem.empty();
}

}  // namespace

CampaignReport run_power_cut_campaign(const CampaignOptions& options, std::FILE* out) {
    CampaignReport report;
    const Reference ref = reference_update(options);
    Workspace work;
    // The clean run: the state every interrupted one must reach, and the points to cut at.
    DeviceState clean;
    if (!start_campaign(options, out, work, ref, report, clean)) return report;
    if (out != nullptr) {
        std::fprintf(out, "clean run: %llu power-cut points (%llu flash operations, %llu card changes, %llu co-processor steps)\n",
                     (unsigned long long)report.points, (unsigned long long)report.points_by_kind[0],
                     (unsigned long long)report.points_by_kind[1], (unsigned long long)report.points_by_kind[2]);
    }

    const uint64_t first = options.only != 0 ? options.only : 1;
    const uint64_t last = options.only != 0 ? options.only : report.points;
    const uint64_t step = options.every == 0 ? 1 : options.every;
    if (options.fork) {
        ForkedCuts cuts(work.root(), options.jobs, options, out, report);
        cuts.set_range(first, last, step);
        const fs::path card = work.fresh_copy(options.card);
        fs::path cut_card;
        Device device(options.card, card, ref);
        uint64_t cut_here = 0;
        device.board->set_fault_point_hook([&](uint64_t n, sim::FaultPoint) {
            if (n < first || n > last || (n - first) % step != 0) return false;
            if (!cuts.fork_at(n, card, cut_card)) return false;
            cut_here = n;
            return true;
        });
        const sim::RunResult run = device.boot(KoraHalNvmBootModeUpdate);
        if (cut_here != 0) {
            // The forked process: the device whose power went before step `cut_here`.
            CutOutcome cut;
            cut.point = cut_here;
            insert_card(*device.board, options.card, cut_card);
            finish_cut(device, cut_card, run, ref, options, clean, cut, work.root());
            cuts.hand_back(cut, device.log, cut_card);
        }
        device.board->set_fault_point_hook(nullptr);
        cuts.finish(first, last, step, run);
        return report;
    }
    for (uint64_t n = first; n <= last; n += step) {
        CutOutcome cut;
        cut.point = n;
        const fs::path card = work.fresh_copy(options.card);
        Device device(options.card, card, ref);
        device.board->cut_power_before(n);
        const sim::RunResult cut_run = device.boot(KoraHalNvmBootModeUpdate);
        finish_cut(device, card, cut_run, ref, options, clean, cut, work.root());
        print_cut(out, options, cut, device.log);
        report.cuts.push_back(cut);
    }
    return report;
}

CampaignReport run_card_fault_sweep(const CampaignOptions& given, std::FILE* out) {
    CampaignOptions options = given;
    if (!is_image(options.card)) options.card = CardMedium::Fat32Image;  // blocks exist on images only
    CampaignReport report;
    const Reference ref = reference_update(options);
    Workspace work;
    DeviceState clean;
    uint64_t blocks = 0, written = 0;
    if (!start_campaign(options, out, work, ref, report, clean, &blocks, &written)) return report;
    // The package as the card holds it before any run: a failed update must leave it for a retry.
    CardTree package;
    for (const auto& [path, content] : card_tree(options.card, work.original())) {
        if (path.rfind("ext/update", 0) == 0 || path == "ext/.sys_update.txt") package[path] = content;
    }
    const uint64_t points = options.card_fault == CardFault::Removed ? blocks : written;
    report.points = points;
    if (out != nullptr) {
        std::fprintf(out, "clean run: %llu card blocks moved (%llu written); %s\n", (unsigned long long)blocks, (unsigned long long)written,
                     options.card_fault == CardFault::Removed ? "the card goes out before each block"
                                                              : "the write of each written block fails");
    }
    const uint64_t first = options.only != 0 ? options.only : 1;
    const uint64_t last = options.only != 0 ? options.only : points;
    const uint64_t step = options.every == 0 ? 1 : options.every;
    ForkedCuts runs(work.root(), options.jobs, options, out, report);
    runs.set_range(first, last, step);
    for (uint64_t n = first; n <= last; n += step) {
        fs::path card;
        if (!runs.fork_at(n, work.original(), card)) continue;
        // The process of point n, on its own copy of the card.
        Device device(options.card, card, ref);
        if (options.card_fault == CardFault::Removed) {
            if (n == 1) device.board->sd_card.eject();  // before the first block: no card at all
            device.board->sdmmc1.faults.removed_after_blocks = n - 1;
        } else {
            device.board->sd_card.fail_writes_after((n - 1) * sim::SdCard::kBlockBytes);
        }
        const sim::RunResult run = device.boot(KoraHalNvmBootModeUpdate);
        CutOutcome cut;
        cut.point = n;
        judge_card_fault(device, card, run, ref, options, clean, package, cut);
        runs.hand_back(cut, device.log, card);
    }
    runs.finish(first, last, step, sim::RunResult{});
    return report;
}

uint64_t CampaignReport::reported_errors() const {
    uint64_t n = 0;
    for (const CutOutcome& c : cuts) n += c.reported_error ? 1 : 0;
    return n;
}

uint64_t CampaignReport::fsck_found(card_image::Finding finding) const {
    uint64_t n = 0;
    for (const CutOutcome& c : cuts) n += c.fsck == finding ? 1 : 0;
    return n;
}

uint64_t CampaignReport::second_cuts() const {
    uint64_t n = 0;
    for (const CutOutcome& c : cuts) n += c.second_cuts;
    return n;
}

uint64_t CampaignReport::second_converged() const {
    uint64_t n = 0;
    for (const CutOutcome& c : cuts) n += c.second_converged;
    return n;
}

// The options that make the same campaign, as the command line gives them.
std::string campaign_command(const CampaignOptions& options) {
    std::string command = "build/host/torvane-campaign --firmware-kb " + std::to_string(options.firmware_bytes / 1024);
    if (options.resources) command += " --resources";
    if (options.coprocessor) command += " --coprocessor";
    if (is_image(options.card)) command += std::string(" --card-image ") + card_medium_name(options.card);
    if (options.double_cuts) command += " --double";
    if (options.card_fault != CardFault::None) {
        command += options.card_fault == CardFault::Removed ? " --card-fault remove" : " --card-fault write-error";
    }
    return command;
}

std::string campaign_table(const CampaignReport& report) {
    if (!report.clean_ok) return "no campaign: " + report.clean_problem + "\n";
    const CampaignOptions& o = report.options;
    auto n = [](uint64_t v) { return std::to_string(v); };
    if (o.card_fault != CardFault::None) {
        const bool removed = o.card_fault == CardFault::Removed;
        std::string text = std::string("| card fault | ") + (removed ? "card blocks" : "card blocks written") +
                           " | runs | ended with the error on screen | ended in success | retry converged | failed | firmware partly written |\n"
                           "|---|---|---|---|---|---|---|---|\n"
                           "| " + (removed ? "card removed" : "write fails") + " | " + n(report.points) + " | " + n(report.cuts.size()) + " | " +
                           n(report.reported_errors()) + " | " + n(report.cuts.size() - report.reported_errors()) + " | " +
                           n(report.converged()) + " | " + n(report.failed()) + " | " + n(report.partly_written()) + " |\n";
        if (const CutOutcome* failure = report.first_failure()) {
            text += "first failure: block " + n(failure->point) + " (" + failure->problem + "); replay: " + campaign_command(o) + " --cut " +
                    n(failure->point) + "\n";
        }
        return text;
    }
    std::string head = "| power-cut points | flash operations | card changes | co-processor steps | cut | converged | failed | "
                       "firmware partly written |";
    std::string rule = "|---|---|---|---|---|---|---|---|";
    std::string row = "| " + n(report.points) + " | " + n(report.points_by_kind[0]) + " | " + n(report.points_by_kind[1]) + " | " +
                      n(report.points_by_kind[2]) + " | " + n(report.cuts.size()) + " | " + n(report.converged()) + " | " +
                      n(report.failed()) + " | " + n(report.partly_written()) + " |";
    if (is_image(o.card)) {
        head += " fsck clean | dirty flag | lost clusters | damaged |";
        rule += "---|---|---|---|";
        for (card_image::Finding f : {card_image::Finding::Clean, card_image::Finding::DirtyFlag, card_image::Finding::LostClusters,
                                      card_image::Finding::Damaged}) {
            row += " " + n(report.fsck_found(f)) + " |";
        }
    }
    if (o.double_cuts) {
        head += " second cuts | second converged |";
        rule += "---|---|";
        row += " " + n(report.second_cuts()) + " | " + n(report.second_converged()) + " |";
    }
    std::string text = head + "\n" + rule + "\n" + row + "\n";
    if (const CutOutcome* failure = report.first_failure()) {
        text += "first failure: cut " + n(failure->point) + " (" + failure->problem + "); replay: " + campaign_command(o) + " --cut " +
                n(failure->point) + "\n";
    }
    return text;
}

namespace {

// The threads whose stacks the year reports, with the stacks the image gives them.
constexpr struct {
    const char* name;
    uint32_t stack_bytes;
} kThreads[] = {{"StorageSrv", 8192}, {"PowerSrv", 2048}, {"BackDisplaySrv", 4096}, {"FrontDisplaySrv", 4096},
                {"Gui", 8192},        {"UpdaterSvc", 2048}, {"UpdateWorker", 5120}};

// The resources on a card: /ext less the update packages, the update pointer and the services'
// own files.
CardTree resources_of(const CardTree& tree) {
    CardTree resources;
    for (const auto& [path, content] : tree) {
        if (path.rfind("ext/", 0) != 0 || path.rfind("ext/update", 0) == 0 || path.rfind("ext/apps_data", 0) == 0 ||
            path == "ext/.sys_update.txt") {
            continue;
        }
        resources[path] = content;
    }
    return resources;
}

std::string tree_difference(const CardTree& want, const CardTree& got) {
    for (const auto& [path, content] : want) {
        const auto other = got.find(path);
        if (other == got.end()) return path + " is missing";
        if (other->second != content) return path + " differs";
    }
    for (const auto& [path, content] : got) {
        if (want.find(path) == want.end()) return path + " is left over";
    }
    return "";
}

}  // namespace

uint64_t YearReport::failed() const {
    uint64_t n = 0;
    for (const UpdateDay& d : days) n += d.problem.empty() ? 0 : 1;
    return n;
}

YearReport run_year_of_updates(const YearOptions& options, std::FILE* out) {
    YearReport report;
    report.seed = options.seed;
    std::mt19937_64 rng(options.seed);
    auto between = [&](uint64_t low, uint64_t high) { return std::uniform_int_distribution<uint64_t>(low, high)(rng); };
    Workspace work;
    const fs::path card = work.original();
    sim::SdCard::create(card, sim::CardDescription{});
    // One device for the whole year, as it left the factory.
    Reference factory;
    factory.old_firmware = bytes_pattern(16 * 1024, 3);
    Device device(CardMedium::Folder, card, factory);
    CardTree resources;  // what the last resource update installed (nothing at first)
    std::map<std::string, UpdateDay> baselines;  // the first clean update of each kind
    // Stacks are measured while their threads run: at every flash operation, which the updater
    // starts from its own thread (the threads, and their stacks, end with the run).
    device.board->set_fault_point_hook([&](uint64_t, sim::FaultPoint point) {
        if (point != sim::FaultPoint::FlashOperation) return false;
        for (const auto& thread : kThreads) {
            TaskHandle_t handle = xTaskGetHandle(thread.name);
            if (handle == nullptr) continue;
            const uint32_t free_bytes = uint32_t(uxTaskGetStackHighWaterMark(handle)) * sizeof(StackType_t);
            const uint32_t used = free_bytes < thread.stack_bytes ? thread.stack_bytes - free_bytes : thread.stack_bytes;
            auto& figure = report.stacks[thread.name];
            figure.first = thread.stack_bytes;
            figure.second = std::max(figure.second, used);
        }
        return false;
    });
    for (unsigned day = 1; day <= options.days; ++day) {
        UpdateDay d;
        d.day = day;
        Reference ref;
        ref.new_firmware = bytes_pattern(uint32_t(8 * 1024 * between(1, 8)), uint32_t(rng()));
        d.package = std::to_string(ref.new_firmware.size() / 1024) + " KiB firmware";
        if (between(0, 3) == 0) {
            ref.nwp_image = bytes_pattern(uint32_t(between(1000, 8000)), uint32_t(rng()));
            ref.m4_image = bytes_pattern(uint32_t(between(1000, 6000)), uint32_t(rng()));
            d.package += ", co-processor images";
        }
        std::vector<tarball::Member> set;
        const std::string version = "v" + std::to_string(day);
        if (between(0, 2) == 0) {
            set = {{"res/", '5', "", ""}, {"res/" + version + "/", '5', "", ""}};
            const uint64_t files = between(1, 5);
            for (uint64_t i = 0; i < files; ++i) {
                set.push_back({"res/" + version + "/f" + std::to_string(i), '0', bytes_pattern(uint32_t(between(100, 6000)), uint32_t(rng())), ""});
            }
            d.package += ", " + std::to_string(files) + " resource files";
        }
        // Yesterday's package goes; today's takes its place.
        std::error_code ec;
        fs::remove_all(card / "ext" / "update", ec);
        write_package(card, "day" + std::to_string(day), ref, set.empty() ? nullptr : &set, version);
        if (!ref.nwp_image.empty()) {
            device.board->siwx917.expect(true, std::vector<uint8_t>(ref.nwp_image.begin(), ref.nwp_image.end()));
            device.board->siwx917.expect(false, std::vector<uint8_t>(ref.m4_image.begin(), ref.m4_image.end()));
        }
        // Today's fault, if any.
        const uint64_t fault = between(0, 99);
        uint64_t cut_at = 0;
        if (fault < 15) {
            cut_at = between(1, 150);
            device.board->cut_power_before(device.board->fault_points() + cut_at);
        } else if (fault < 22) {
            const uint64_t bytes = between(0, 64 * 1024);
            device.board->sd_card.fail_writes_after(bytes);
            d.fault = "card writes fail after " + std::to_string(bytes) + " bytes";
        } else if (fault < 27) {
            device.board->remove_card_after(sim::Board::CardCall::Open, ".dfu");
            d.fault = "card pulled out as the DFU file opens";
        }
        device.log.clear();
        sim::RunResult run = device.boot(KoraHalNvmBootModeUpdate);
        if (cut_at != 0) {
            device.board->cut_power_before(0);
            if (run.outcome == sim::Outcome::PowerCut) {
                d.fault = "power cut before step " + std::to_string(cut_at) + " (a " + sim::fault_point_name(device.board->cut_point()) + ")";
                device.log += "\n---- power restored ----\n";
                run = device.boot(KoraHalNvmBootModeUpdate);
            }
        }
        bool failed = false;
        std::string status = last_update_status(device.log, &failed);
        if (!d.fault.empty() && cut_at == 0) {
            // The card back and working; the user asks for the update again if it failed.
            device.board->sd_card.fail_writes_after(UINT64_MAX);
            device.board->remove_card_after(sim::Board::CardCall::Open, "", 0);
            if (!device.board->sd_card.present()) device.board->sd_card.insert(card);
            if (run.outcome != sim::Outcome::Reset || failed) {
                device.log += "\n---- the card back: the update again ----\n";
                run = device.boot(KoraHalNvmBootModeUpdate);
                status = last_update_status(device.log, &failed);
            }
        }
        if (run.outcome != sim::Outcome::Reset || failed) {
            d.problem = "the update ended in " + ended(run) + (status.empty() ? "" : " (\"" + status + "\")");
        } else if (!region_is(device.board->flash.contents(), ref.new_firmware)) {
            d.problem = "flash does not hold the new firmware";
        } else {
            if (!ref.nwp_image.empty()) {
                int found = 0;
                for (const auto& [key, image] : device.board->siwx917.images()) {
                    const std::string data(image.data.begin(), image.data.end());
                    found += image.installed && (data == ref.nwp_image || data == ref.m4_image) ? 1 : 0;
                }
                if (found != 2) d.problem = "the co-processor did not install both images";
            }
            if (!set.empty()) {
                resources.clear();
                for (const tarball::Member& m : set) resources["ext/" + (m.type == '5' ? m.name.substr(0, m.name.size() - 1) : m.name)] = m.type == '5' ? "<dir>" : m.data;
                resources["ext/Manifest"] = tarball::resource_manifest(set, version, 0);
            }
            const std::string differs = tree_difference(resources, resources_of(card_tree(CardMedium::Folder, card)));
            if (d.problem.empty() && !differs.empty()) d.problem = "resources: " + differs;
        }
        // The device as the update's reset found it.
        d.heap_free = xPortGetFreeHeapSize();
        d.heap_min_free = xPortGetMinimumEverFreeHeapSize();
        d.tasks = unsigned(uxTaskGetNumberOfTasks());
        report.heap_total = memmgr_heap_region_size();
        if (d.problem.empty()) {
            // Every update ends with the same threads running, and with as much heap free as the
            // first update of the same kind did (what the updater still holds at its reset
            // depends on what the package carries and on the length of its path): whatever a
            // fault or a retry allocated has been given back.
            const std::string kind = (ref.nwp_image.empty() ? "" : "c") + std::string(set.empty() ? "" : "r") +
                                     std::to_string(std::to_string(day).size());
            const auto [base, first] = baselines.try_emplace(kind, d);
            if (!report.days.empty() && d.tasks != report.days.front().tasks) {
                d.problem = std::to_string(d.tasks) + " tasks at the reset, " + std::to_string(report.days.front().tasks) + " on day 1";
            } else if (!first && d.heap_free != base->second.heap_free) {
                d.problem = std::to_string(d.heap_free) + " bytes of heap free at the reset, " + std::to_string(base->second.heap_free) +
                            " after the same kind of update on day " + std::to_string(base->second.day);
            }
        }
        if (out != nullptr) {
            std::fprintf(out, "day %3u  %-50s %-52s %s%s  heap free %llu (low %llu), %u tasks\n", day, d.package.c_str(),
                         d.fault.empty() ? "no fault" : d.fault.c_str(), d.problem.empty() ? "as expected" : "FAILED: ", d.problem.c_str(),
                         (unsigned long long)d.heap_free, (unsigned long long)d.heap_min_free, d.tasks);
            if (options.verbose || !d.problem.empty()) std::fprintf(out, "%s\n", device.log.c_str());
        }
        report.days.push_back(d);
    }
    return report;
}

std::string year_table(const YearReport& report) {
    auto n = [](uint64_t v) { return std::to_string(v); };
    uint64_t cuts = 0, write_errors = 0, removals = 0, coprocessor = 0, resources = 0;
    uint64_t free_low = UINT64_MAX, free_high = 0, min_free = UINT64_MAX, tasks_low = UINT64_MAX, tasks_high = 0;
    for (const UpdateDay& d : report.days) {
        cuts += d.fault.rfind("power cut", 0) == 0 ? 1 : 0;
        write_errors += d.fault.rfind("card writes fail", 0) == 0 ? 1 : 0;
        removals += d.fault.rfind("card pulled out", 0) == 0 ? 1 : 0;
        coprocessor += d.package.find("co-processor") != std::string::npos ? 1 : 0;
        resources += d.package.find("resource files") != std::string::npos ? 1 : 0;
        free_low = std::min(free_low, d.heap_free);
        free_high = std::max(free_high, d.heap_free);
        min_free = std::min(min_free, d.heap_min_free);
        tasks_low = std::min<uint64_t>(tasks_low, d.tasks);
        tasks_high = std::max<uint64_t>(tasks_high, d.tasks);
    }
    if (report.days.empty()) return "no updates\n";
    auto range = [&](uint64_t low, uint64_t high) { return low == high ? n(low) : n(low) + "–" + n(high); };
    std::string text =
        "| updates | with co-processor images | with resources | power cuts | card write failures | card removals | as expected | "
        "failed | heap free at each reset | heap low-water (of " + n(report.heap_total) + ") | tasks at each reset |\n"
        "|---|---|---|---|---|---|---|---|---|---|---|\n"
        "| " + n(report.days.size()) + " | " + n(coprocessor) + " | " + n(resources) + " | " + n(cuts) + " | " + n(write_errors) + " | " +
        n(removals) + " | " + n(report.days.size() - report.failed()) + " | " + n(report.failed()) + " | " + range(free_low, free_high) +
        " | " + n(min_free) + " | " + range(tasks_low, tasks_high) + " |\n";
    // Host frames are larger than the device's: a host thread may use more than the device's
    // stack size, shown as all of it.
    text += "stacks, the most used on any day (host frames): ";
    bool first = true;
    for (const auto& [name, figure] : report.stacks) {
        text += (first ? "" : ", ") + name + " " + (figure.second >= figure.first ? "all " : "") + n(figure.second) + " of " + n(figure.first);
        first = false;
    }
    text += "\n";
    for (const UpdateDay& d : report.days) {
        if (d.problem.empty()) continue;
        text += "first failure: day " + n(d.day) + " (" + d.problem + "); replay: build/host/torvane-campaign --year --days " + n(d.day) +
                " --seed " + n(report.seed) + "\n";
        break;
    }
    return text;
}

}  // namespace runner
