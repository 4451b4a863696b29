// torvane-campaign: cuts the power at every step of the reference update and checks that the
// update, run again, always ends where the uninterrupted one did.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "runner/campaign.h"

namespace {

// Turns the command line into options for one of three runs: a power-cut campaign, a card failure
// sweep or a year of updates. Arguments are read left to right into two option structs, and
// nothing runs until they have all been accepted, so the order of options does not matter except
// that a repeated one overrides the earlier value. The chosen run writes its progress to stdout,
// its table follows, and the report alone decides the exit status that scripts see.
void usage(std::FILE* to) {
    // The text is itself the format string, so a percent sign added to it must be doubled.
    std::fprintf(to,
                 "usage: torvane-campaign [--firmware-kb K] [--resources] [--coprocessor] [--card-image fat32|exfat] [--double]\n"
                 "                        [--card-fault remove|write-error]\n"
                 "       torvane-campaign --year [--days N] [--seed S] [--verbose]\n"
                 "                        [--every N] [--cut N] [--jobs N] [--sequential] [--verbose]\n"
                 "\n"
                 "Runs the reference update (firmware only unless asked) on the simulated device once without faults, counts\n"
                 "the points before which the power can go (flash operations, card changes, co-processor\n"
                 "steps), then for each point: cuts the power there, powers up again with the same flash and\n"
                 "card and the boot record in update mode, lets the update finish, and compares flash, card and\n"
                 "co-processor with the uninterrupted run.\n"
                 "\n"
                 "  --firmware-kb K  size of the reference package's firmware (default 64, a multiple of 8)\n"
                 "  --resources      the package also replaces a set of resources on /ext (card changes)\n"
                 "  --coprocessor    the package also carries both co-processor images (co-processor steps)\n"
                 "  --card-image F   the card is an image (64 MiB: partition table, /bkp and /ext made by mkfs.fat\n"
                 "                   (FAT16, FAT32) or mkfs.exfat); after every cut fsck.fat -n / fsck.exfat -n checks\n"
                 "                   both volumes: a dirty flag or lost clusters are reported, anything worse fails\n"
                 "  --double         each cut's recovery run is itself cut at every one of its points in turn\n"
                 "                   (combine with --every to sample the first cuts)\n"
                 "  --card-fault F   instead of power cuts, a card failure before each card block of the update\n"
                 "                   (on a card image, fat32 unless --card-image says): remove takes the card out\n"
                 "                   before the block, write-error fails the write carrying it. Every run must end\n"
                 "                   with the updater's error on screen (or the whole update in place), no crash\n"
                 "                   or hang, the package still on the card; the retry with the card back must end\n"
                 "                   as the clean run did. --every and --cut count card blocks then\n"
                 "  --year           a year of updates on one device instead: every day a package drawn from the seed\n"
                 "                   (firmware size and contents, sometimes co-processor images or resources) and\n"
                 "                   sometimes a fault (power cut, failing card writes, the card pulled out); after\n"
                 "                   each update flash, co-processor and resources as expected, and the same heap\n"
                 "                   free and tasks at its reset as on day 1; heap and stack figures at the end\n"
                 "  --days N         updates in the year (default 365)\n"
                 "  --seed S         what the year draws from (default 1); the same seed, the same year\n"
                 "  --every N        cut only at points 1, 1+N, 1+2N, ... (a sample; default 1: every point)\n"
                 "  --cut N          cut at point N only, and print the device log of a failure\n"
                 "  --jobs N         cut processes at a time (default: one per core); each cut is forked off\n"
                 "                   the uninterrupted run at its point, so no run is simulated twice\n"
                 "  --sequential     every cut a fresh run from power-up to its point, one after the other\n"
                 "  --verbose        print the device log of every run\n"
                 "\n"
                 "Exit status: 0 every cut converged, 1 usage error, 2 a cut did not converge, 3 the clean run failed.\n");
}

// Accepts a whole decimal argument or nothing: on false, value keeps what the caller put there.
bool number(const char* text, uint64_t& value) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    // With no digits strtoull leaves end at text; with "12x" it stops at the x. Both are refused,
    // so a number with a unit is not cut short silently.
    if (end == text || *end != '\0') return false;
    value = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    runner::CampaignOptions options;
    runner::YearOptions year;
    bool a_year = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        uint64_t value = 0;
        // Worked out for every argument, before it is known whether the option takes a number. A
        // flag ignores it; an option with a number moves past that number itself.
        const bool has_value = i + 1 < argc && number(argv[i + 1], value);
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else if (arg == "--firmware-kb" && has_value && value >= 8 && value <= 1024 && value % 8 == 0) {
            // The range check comes first: at most 1024 × 1024 = 1048576 bytes, which fits 32
            // bits. 64 gives 65536.
            options.firmware_bytes = uint32_t(value * 1024);
            // Steps over the number; otherwise the next round would take it for an option and end
            // in the usage error.
            ++i;
        } else if (arg == "--every" && has_value && value >= 1) {
            // With 529 points, 13 cuts at 1, 14, ... 521, which is 41 cuts.
            options.every = value;
            ++i;
        } else if (arg == "--cut" && has_value && value >= 1) {
            // Zero is refused above because in this field it stands for the whole range.
            options.only = value;
            ++i;
        } else if (arg == "--jobs" && has_value && value >= 1 && value <= 256) {
            // Zero is refused here too: one process per core is what leaving the option out means.
            options.jobs = unsigned(value);
            ++i;
        } else if (arg == "--card-image" && i + 1 < argc &&
                   (std::string(argv[i + 1]) == "fat32" || std::string(argv[i + 1]) == "exfat")) {
            // The condition has already admitted only the two names, so whatever is not fat32 is
            // exfat. The increment both fetches the name and consumes it.
            options.card = std::string(argv[++i]) == "fat32" ? runner::CardMedium::Fat32Image : runner::CardMedium::ExfatImage;
        } else if (arg == "--card-fault" && i + 1 < argc &&
                   (std::string(argv[i + 1]) == "remove" || std::string(argv[i + 1]) == "write-error")) {
            options.card_fault = std::string(argv[++i]) == "remove" ? runner::CardFault::Removed : runner::CardFault::WriteError;
        } else if (arg == "--year") {
            a_year = true;
        } else if (arg == "--days" && has_value && value >= 1 && value <= 100000) {
            year.days = unsigned(value);
            ++i;
        } else if (arg == "--seed" && has_value) {
            // Every number is a valid seed, 0 included, so only its presence is checked.
            year.seed = value;
            ++i;
        } else if (arg == "--double") {
            options.double_cuts = true;
        } else if (arg == "--sequential") {
            options.fork = false;
        } else if (arg == "--resources") {
            options.resources = true;
        } else if (arg == "--coprocessor") {
            options.coprocessor = true;
        } else if (arg == "--verbose") {
            options.verbose = true;
        } else {
            // A known option whose value is missing or out of range ends here as well:
            // --firmware-kb 12 fails the multiple of 8 and is reported by its option name.
            std::fprintf(stderr, "torvane-campaign: unknown or incomplete option '%s'\n", arg.c_str());
            usage(stderr);
            return 1;
        }
    }
    // The year wins over a card fault or campaign options given with it; of those only the verbose
    // flag carries over.
    if (a_year) {
        year.verbose = options.verbose;
        const runner::YearReport report = runner::run_year_of_updates(year, stdout);
        std::printf("\n%s", runner::year_table(report).c_str());
        // A year has no clean run to fail, so status 3 does not occur here.
        return report.failed() == 0 ? 0 : 2;
    }
    // Both runs return the same report type, so the table and exit status below serve either.
    const runner::CampaignReport report = options.card_fault != runner::CardFault::None ? runner::run_card_fault_sweep(options, stdout)
                                                                                          : runner::run_power_cut_campaign(options, stdout);
    std::printf("\n%s", runner::campaign_table(report).c_str());
    // Tested before the failure count: a report without any cuts has no failed ones and would
    // otherwise pass as success.
    if (!report.clean_ok) return 3;
    return report.failed() == 0 ? 0 : 2;
}
