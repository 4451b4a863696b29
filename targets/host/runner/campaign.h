// Power-cut campaigns: the reference update runs once cleanly and its power-cut points (flash
// operations, card changes, co-processor steps) are counted; then, for each point N, a fresh
// device with the same old firmware and card is cut off before step N, powered up again with
// the boot record still in update mode, and must finish the update with exactly the clean
// run's flash, card tree and co-processor images.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "card_image.h"
#include "runner/card_media.h"
#include "sim/simulation.h"

namespace runner {

// A card failure armed at one card block of the update, instead of a power cut.
enum class CardFault { None, Removed, WriteError };

struct CampaignOptions {
    uint32_t firmware_bytes = 64 * 1024;  // the reference package's firmware
    bool resources = false;               // the package also replaces the card's resources
    bool coprocessor = false;             // the package also carries both co-processor images
    uint64_t every = 1;                    // cut at 1, 1 + every, 1 + 2 × every, ...
    uint64_t only = 0;                     // cut at this point only (0: the whole range)
    bool verbose = false;                  // the device log of each run goes to the report stream
    // The card stays in the slot through the cut; false takes it out before power comes back,
    // so no interrupted run can finish (the campaign must say so). A card failure sweep's retry
    // then runs without the card.
    bool card_stays = true;
    // Each cut starts from the uninterrupted run, forked at its point, instead of simulating the
    // way there again; the cut processes run `jobs` at a time (0: one per core). false: every
    // cut is a fresh device run from the start, one after the other.
    bool fork = true;
    unsigned jobs = 0;
    // The card: a card folder, or an image whose volumes mkfs made (fsck checks them after every
    // cut and after the run that follows it).
    CardMedium card = CardMedium::Folder;
    // Every cut's recovery is itself cut at each of its points in turn (each such second cut
    // forked off the recovery run), and the run after the second cut must still converge.
    bool double_cuts = false;
    // A card failure sweep instead of power cuts (on a card image): point N takes the card out
    // before the N-th block the clean run moved (read or written), or fails the write that
    // carries the N-th block it wrote.
    CardFault card_fault = CardFault::None;
};

struct CutOutcome {
    uint64_t point = 0;
    sim::FaultPoint kind = sim::FaultPoint::FlashOperation;
    bool converged = false;
    // After the cut the main firmware region was neither the old firmware nor the new one: the
    // window in which a real device would need its ROM bootloader to come back.
    bool firmware_partly_written = false;
    std::string problem;  // why it did not converge
    // A card image as the power went, checked by fsck.
    card_image::Finding fsck = card_image::Finding::Clean;
    std::string fsck_output;
    // Double cuts: the recovery's points, each cut in turn; how many converged; the first that
    // did not (0: none).
    uint64_t second_cuts = 0, second_converged = 0, second_failure = 0;
    // Card failures: the run ended with the updater's error on screen (else it reported success).
    bool reported_error = false;
};

struct CampaignReport {
    CampaignOptions options;
    uint32_t firmware_bytes = 0;
    bool clean_ok = false;
    std::string clean_problem;
    uint64_t points = 0;
    uint64_t points_by_kind[sim::kFaultPointKinds] = {};
    std::vector<CutOutcome> cuts;
    uint64_t converged() const;
    uint64_t failed() const { return cuts.size() - converged(); }
    uint64_t partly_written() const;
    const CutOutcome* first_failure() const;
    uint64_t fsck_found(card_image::Finding finding) const;
    uint64_t second_cuts() const;
    uint64_t second_converged() const;
    uint64_t reported_errors() const;
};

// Runs the campaign; progress and the per-point table go to `out` when it is not null.
CampaignReport run_power_cut_campaign(const CampaignOptions& options, std::FILE* out);

// Runs the card failure sweep `options.card_fault` names: the clean run's card blocks counted,
// then for each point N a fresh device whose card fails there; every run must end (no crash, no
// hang) with the updater's error on screen or with the whole update in place, the package still
// on the card, and the update run again with the card back must end as the clean run did.
CampaignReport run_card_fault_sweep(const CampaignOptions& options, std::FILE* out);

// A year of updates on one simulated device: every day a random package (firmware size and
// contents, sometimes co-processor images, sometimes a new resource set) and sometimes a fault
// (a power cut at a random step, card writes failing, the card pulled out), all drawn from the
// seed. After each update the device is reset and updated again the next day.
struct YearOptions {
    unsigned days = 365;
    uint64_t seed = 1;
    bool verbose = false;  // every day's device log
};

struct UpdateDay {
    unsigned day = 0;
    std::string package;  // what it carried
    std::string fault;    // what went wrong on the way ("" none)
    std::string problem;  // why the day did not end as it should ("" it did)
    // At the reset that ends the day's update: the heap's free bytes, its low-water mark over
    // the update, and the kernel's tasks.
    uint64_t heap_free = 0, heap_min_free = 0;
    unsigned tasks = 0;
};

struct YearReport {
    uint64_t seed = 0;
    std::vector<UpdateDay> days;
    uint64_t heap_total = 0;
    // Per thread: its stack, and the most of it any day used.
    std::map<std::string, std::pair<uint32_t, uint32_t>> stacks;
    uint64_t failed() const;
};

YearReport run_year_of_updates(const YearOptions& options, std::FILE* out);
std::string year_table(const YearReport& report);

// The summary table of a report, as the tool prints it.
std::string campaign_table(const CampaignReport& report);

}  // namespace runner
