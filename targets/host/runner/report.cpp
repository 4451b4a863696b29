/*
 * Turns a finished simulator run into a printed report and checks what the run left behind against
 * the update package on the card. print_report drives it: it reads the last updater message from
 * the debug log, words the outcome, then prints timing, clock, flash, resources, co-processor,
 * power and heap lines. The flash and resource checks rebuild the expected result from the package
 * with the dfuse and tarball parsers and compare it with the simulated flash and the card's ext
 * folder. Two inputs must come from before the run ends: the images given to the co-processor
 * model by expect_package_images, and the list of ext files taken with ext_files.
 */
#include "report.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

#include "FreeRTOS.h"
#include "dfuse.h"
#include "fatfs/folder_fs.h"
#include "microtar.h"
#include "toolbox/path.h"
#include "tarball.h"
#include "toolbox/tar/tar_walk.h"
#include "kora/core/memmgr_heap.h"
#include "board/board.h"
#include "board/card_package.h"
#include "board/power_scenarios.h"
#include "stm32u5/stm32u5xx.h"

namespace runner {

using sim::package_firmware;
using sim::read_card_file;

// Hands the co-processor model the image bytes to expect, once for the NWP part and once for the
// other. A part the package lacks is skipped, so the model gets no expectation for it.
void expect_package_images(sim::Board& simulation, const std::filesystem::path& card) {
    for (const bool nwp : {true, false}) {
        const std::filesystem::path image = sim::package_part(card, nwp ? "updater_sil_radio_fw" : "updater_sil_fw");
        if (image.empty()) continue;
        const std::string bytes = sim::read_card_file(image);
        simulation.siwx917.expect(nwp, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    }
}

// Returns the text of the last updater line in the log, or an empty string when there is none. In
// that empty case *failed is left untouched, so the caller must initialise it.
std::string last_update_status(const std::string& log, bool* failed) {
    const std::string marker = "[I][Updater] \033[0m";
    // Searching from the end picks the newest message; earlier progress lines are ignored.
    const size_t at = log.rfind(marker);
    if (at == std::string::npos) return "";
    const size_t begin = at + marker.size();
    // Only a CR LF pair ends the message, so a lone line feed inside it stays part of the text. A
    // log that breaks off before the pair yields everything up to its end.
    const size_t end = log.find("\r\n", begin);
    std::string status = log.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    *failed = status.rfind("Error: ", 0) == 0;
    // The status is printed on one report line, so inner line feeds become spaces: "Error:
    // card\nremoved" turns into "Error: card removed".
    for (char& c : status) {
        if (c == '\n') c = ' ';
    }
    return status;
}


// Compares flash byte for byte with each element of the package's DfuSe file that lies in flash.
// The result is a sentence for the report, and the first difference ends the comparison.
std::string compare_flash_with_package(sim::Board& simulation, const std::filesystem::path& card) {
    const std::filesystem::path file = package_firmware(card);
    if (file.empty()) return "no package with firmware on the card";
    // The device's own checks against this device's flash: a file it refuses is never installed,
    // whatever flash holds.
    const DfuFlashWindow window = {FLASH_BASE, FLASH_BASE + simulation.flash.size_bytes(), FLASH_PAGE_SIZE};
    const std::string dfu = read_card_file(file);
    // An empty string means the file is accepted; otherwise the text is the reason for refusal.
    // Parsing below uses the same window, so both steps judge addresses alike.
    const std::string refused = dfuse::check(dfu, window);
    if (!refused.empty()) return "not compared: the device refuses the package's DfuSe file: " + refused;
    std::vector<dfuse::Element> elements;
    dfuse::parse(dfu, elements, window);
    const std::vector<uint8_t>& flash = simulation.flash.contents();
    size_t bytes = 0, written = 0, skipped = 0;
    for (const dfuse::Element& e : elements) {
        if (e.data.empty()) continue;
        // The check above leaves every element either wholly in flash or wholly outside it.
        if (dfu_layout_element_place(&window, e.address, uint32_t(e.data.size())) != DfuElementInFlash) {
            // Elements outside flash are counted but not compared, because their addresses have no
            // matching index in the flash contents.
            ++skipped;
            continue;
        }
        // Flash contents are indexed from zero, so an element at FLASH_BASE + 0x4000 is compared
        // from index 0x4000.
        const size_t offset = e.address - FLASH_BASE;
        // std::mismatch takes no end for the second range, so it relies on the placement test
        // above to keep the element within flash. The cast matters where char is signed: a file
        // byte 0xFF would read as -1 and never equal the flash value 255.
        const auto [in_file, in_flash] = std::mismatch(e.data.begin(), e.data.end(), flash.begin() + ptrdiff_t(offset),
                                                       [](char a, uint8_t b) { return uint8_t(a) == b; });
        if (in_file != e.data.end()) {
            char text[80];
            // The distance to the first differing byte is added to the element's address, so the
            // report names the exact device address: a difference at the sixth byte gives
            // e.address + 5.
            std::snprintf(text, sizeof text, "DIFFERS from the package's firmware at 0x%08llX",
                          static_cast<unsigned long long>(e.address + (in_file - e.data.begin())));
            return text;
        }
        ++written;
        bytes += e.data.size();
    }
    auto count = [](size_t n, const char* what) { return std::to_string(n) + " " + what + (n == 1 ? "" : "s"); };
    return "matches the package's firmware (" + std::to_string(bytes) + " bytes in " + count(written, "element") +
           " written, " + count(skipped, "element") + " outside flash skipped)";
}

// Lists the regular files below ext as paths relative to it, with forward slashes. A missing
// folder sets ec and gives an empty list instead of throwing.
std::vector<std::string> ext_files(const std::filesystem::path& card) {
    std::vector<std::string> files;
    std::error_code ec;
    const std::filesystem::path ext = card / "ext";
    for (auto it = std::filesystem::recursive_directory_iterator(ext, ec); !ec && it != std::filesystem::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file(ec)) files.push_back(std::filesystem::relative(it->path(), ext).generic_string());
    }
    // check_resources runs a binary search over this list, which needs it sorted.
    std::sort(files.begin(), files.end());
    return files;
}

namespace {

// Adds a plural s for every number but one: "1 file", "0 files", "3 files".
std::string count(size_t n, const char* what) { return std::to_string(n) + " " + what + (n == 1 ? "" : "s"); }

// What the resource unpack should leave in /ext, worked out as the device works it out: its tar
// reader, its rules for each member, and the card's rules for names, against the card as the
// run left it.
struct ExpectedResources {
    // Root of the resources on the host; it must be set before the walk, since member() resolves
    // names against it.
    std::filesystem::path ext;
    struct File {
        std::string device_path;
        std::filesystem::path host;
        // Recorded during the walk and judged only afterwards, so a missing file does not stop the
        // walk but is reported as a difference.
        bool exists;
        std::string data;
    };
    std::vector<File> files;  // one per object on the card, the last member written to it
    size_t members = 0;
    size_t not_extracted = 0;
    std::string stop;  // why and where the device's unpack stops, when it does

    // The member at fault stops the walk, as it stops the device's.
    int stop_at(const char* name, const char* why) {
        // members is already incremented for the current entry, so numbering starts at one: a
        // third entry with a name reads "member 3 'name': why". The nonzero return is what ends
        // the walk.
        stop = "member " + std::to_string(members) + (name[0] != '\0' ? std::string(" '") + name + "'" : "") + ": " + why;
        return 1;
    }

    // Walk callback, called per archive member with the ExpectedResources as context. Returning 0
    // goes on to the next member; a nonzero value from stop_at ends the walk. Files met before a
    // stop stay in the list and are still checked.
    static int member(mtar_t* tar, const TarMember* member, void* context) {
        auto* self = static_cast<ExpectedResources*>(context);
        ++self->members;
        if (member->kind == TarMemberOutside || member->kind == TarMemberSkipped) {
            ++self->not_extracted;
            return 0;
        }
        // The destination as path_concat forms it, then found on the card by its rules.
        size_t length = 0;
        // The returned span is copied using its length, as it is not taken to be null-terminated
        // at that point.
        const char* at = path_suffix_span(member->name, &length);
        const std::string name(at, length);
        sim::FolderFileSystem::Location where;
        const FRESULT found = sim::FolderFileSystem::locate(self->ext, name.c_str(), where);
        // Only an invalid name or one that resolves to the root stops here. Other lookup failures
        // go on, and for a file they end up as exists == false.
        if (found == FR_INVALID_NAME || where.is_root) return self->stop_at(member->name, "a name the card refuses");
        if (member->kind == TarMemberDirectory) {
            // A directory adds nothing to the file list. It stops the walk only if a file occupies
            // its name; a directory absent from the card is not reported.
            return where.exists && !where.is_dir ? self->stop_at(member->name, "a file of that name is on the card") : 0;
        }
        if (where.exists && where.is_dir) return self->stop_at(member->name, "a folder of that name is on the card");
        std::string data(member->size, '\0');
        // An empty member skips the read and is expected as an empty file. Any count other than
        // the full size is a short read.
        if (member->size != 0 && mtar_read_data(tar, data.data(), member->size) != int(member->size)) {
            return self->stop_at(member->name, "its data is cut short");
        }
        File file = {"/ext/" + name, where.host, found == FR_OK && where.exists, std::move(data)};
        // Duplicates and names in other case: one object, the last write stays.
        auto same = std::find_if(self->files.begin(), self->files.end(), [&](const File& f) {
            std::error_code ec;
            // Two existing paths are compared as file system objects, which catches spellings that
            // differ only in case. std::filesystem::equivalent needs existing files, so otherwise
            // the paths themselves are compared.
            return f.exists && file.exists ? std::filesystem::equivalent(f.host, file.host, ec) : f.host == file.host;
        });
        if (same != self->files.end()) {
            *same = std::move(file);
        } else {
            // The entry is moved into the list, so file must not be used after this branch.
            self->files.push_back(std::move(file));
        }
        return 0;
    }
};

}  // namespace

// files_before must hold ext_files output from before the run, since the two listings are matched
// as strings.
std::string check_resources(const std::filesystem::path& card, const std::vector<std::string>& files_before) {
    const std::filesystem::path archive = sim::package_part(card, "updater_resources");
    if (archive.empty()) return "no package with resources on the card";
    const std::string bytes = sim::read_card_file(archive);
    ExpectedResources expected;
    expected.ext = card / "ext";
    // The device walks the whole archive before it removes anything: one it refuses leaves the
    // old resources where they are and writes nothing.
    const tarball::Walked walked = tarball::walk(bytes, ExpectedResources::member, &expected);
    const std::vector<std::string> after = ext_files(card);
    size_t removed = 0;
    // Counts old files absent from the new listing. With a and b before, and b and c after, the
    // result is 1; a file replaced under the same name does not count.
    for (const std::string& f : files_before) removed += std::binary_search(after.begin(), after.end(), f) ? 0 : 1;
    // TarWalkStopped comes from the callback's own stop, not from a refused archive, so the
    // members before it are still compared below.
    if (walked.result != TarWalkOk && walked.result != TarWalkStopped) {
        std::string why = tar_walk_result_text(walked.result);
        if (!walked.name.empty()) why += ", member '" + walked.name + "'";
        return "not unpacked: the device refuses the archive (" + why + " at offset " + std::to_string(walked.offset) +
               "), " + std::to_string(removed) + " old files removed";
    }
    size_t bytes_written = 0;
    for (const ExpectedResources::File& f : expected.files) {
        // The first missing or differing file decides the verdict, and later ones are not looked
        // at.
        if (!f.exists) return "DIFFERS from the package's archive at " + f.device_path + " (missing)";
        if (sim::read_card_file(f.host) != f.data) return "DIFFERS from the package's archive at " + f.device_path;
        bytes_written += f.data.size();
    }
    return count(expected.files.size(), "file") + " written and matching the package's archive (" +
           std::to_string(bytes_written) + " bytes), " + count(expected.not_extracted, "member") +
           " not extracted as on the device, " + std::to_string(removed) + " old files removed" +
           (expected.stop.empty() ? "" : "; the device stops at " + expected.stop);
}

// What the co-processor went through: its resets and, per image it received, whether it is the
// package's, at what link speed, after how many transfers, and whether it installed.
void print_coprocessor(sim::Board& simulation, const std::filesystem::path& card) {
    const sim::Siwx917Model& chip = simulation.siwx917;
    int pulses = 0;
    bool was_low = false;
    for (const auto& c : simulation.gpio.changes()) {
        if (c.port != 'A' || c.pin != 4) continue;
        // The pin counts as low only while it is driven as an output; any other mode ends the
        // pulse. Counting the change into low means that low, low, high, low makes two pulses.
        const bool low = c.mode == sim::GpioModel::Mode::Output && !c.level;
        if (low && !was_low) ++pulses;
        was_low = low;
    }
    std::printf("  917:          %d reset pulse%s, %u into the bootloader, %u into the application\n", pulses,
                pulses == 1 ? "" : "s", chip.bootloader_entries(), chip.application_starts());
    for (const auto& [key, image] : chip.images()) {
        const bool nwp = key.first == 'B';
        // Without a card the path stays empty, so the image is listed with no verdict on its
        // content.
        const std::filesystem::path file = card.empty() ? std::filesystem::path()
                                                        : sim::package_part(card, nwp ? "updater_sil_radio_fw" : "updater_sil_fw");
        std::string verdict = "no package image to compare";
        if (!file.empty()) {
            const std::string expected = sim::read_card_file(file);
            // An incomplete image counts as differing even if the bytes received so far agree with
            // the package.
            verdict = image.complete && std::string(image.data.begin(), image.data.end()) == expected
                          ? "equals the package's"
                          : "DIFFERS from the package's";
        }
        std::printf("  917 %-4s %c:   %s, %zu bytes as %s, %s, at %u baud after %u transfer%s, %s\n", nwp ? "NWP" : "M4",
                    key.second, image.complete ? "received" : "incomplete", image.data.size(),
                    image.file_name.empty() ? "?" : image.file_name.c_str(), verdict.c_str(), image.baud, image.attempts,
                    image.attempts == 1 ? "" : "s", image.installed ? "installed" : "NOT installed");
    }
}

// A null elf means the host build ran. An empty card path leaves out the flash and resource lines.
void print_report(sim::Board& simulation, const sim::RunResult& result, const std::filesystem::path& card,
                  const std::vector<std::string>& files_before, sim::ImageCore* elf) {
    bool failed = false;
    const std::string status = last_update_status(simulation.log_uart.text, &failed);
    std::string outcome;
    switch (result.outcome) {
        case sim::Outcome::Reset: outcome = failed ? "reset" : "reset after the update"; break;
        case sim::Outcome::Settled:
        // Settled and DeadEnd are worded alike. The seven characters dropped are "Error: ", which
        // failed guarantees are there: "Error: no card" becomes "update error: no card".
        case sim::Outcome::DeadEnd: outcome = failed ? "update error: " + status.substr(7) : "dead end (" + result.message + ")"; break;
        case sim::Outcome::Crash: outcome = "crash: " + result.message + " (in " + result.context + ")"; break;
        default: outcome = std::string(sim::outcome_name(result.outcome)) + " (" + result.message + ")"; break;
    }
    std::printf("\n[torvane-sim] report\n  outcome:      %s\n  device time:  %.3f ms\n", outcome.c_str(), result.device_ms());
    if (elf != nullptr) {
        std::printf("  core:         the device image on the Cortex-M33 core: %llu instructions, %llu core cycles\n",
                    static_cast<unsigned long long>(elf->core().instructions), static_cast<unsigned long long>(elf->core().cycles));
    } else {
        std::printf("  core:         the host build\n");
    }
    // What the device time is made of, plainly.
    std::printf("  timed:        flash operations, card transfers (4-bit bus at 50 MHz), the debug line,\n"
                "                register accesses, waits; %s\n",
                elf != nullptr ? "the firmware's own instructions at the Cortex-M33's cycles"
                : simulation.work_costed()
                    ? "CRC-32 and compare loops at the device's cycles per byte (--cpu-cost)"
                    : "other firmware computation takes no device time (--cpu-cost charges CRC-32 and compare)");
    // The backup domain: whether the crystal had to start this run (a cold backup domain) and
    // where the real-time clock stands.
    const uint64_t lse_ready_at = simulation.rcc.lse_ready_at();
    const std::string calendar = simulation.rtc.calendar_text();
    // The unclocked case is tested first, so both later branches can speak of a running clock. A
    // ready time other than kNever then tells a crystal started in this run from one that kept
    // going.
    if (!simulation.rcc.rtc_clocked()) {
        std::printf("  clock:        RTC not clocked (the 32.768 kHz crystal is not ready), standing at %s\n", calendar.c_str());
    } else if (lse_ready_at != sim::kNever) {
        std::printf("  clock:        the 32.768 kHz crystal started cold, ready at %.3f ms; RTC at %s\n",
                    double(lse_ready_at) / double(sim::kCyclesPerMs), calendar.c_str());
    } else {
        std::printf("  clock:        RTC on the 32.768 kHz crystal, kept running; at %s\n", calendar.c_str());
    }
    if (!status.empty()) std::printf("  last status:  %s\n", status.c_str());
    if (!card.empty()) {
        std::printf("  flash:        %s\n", compare_flash_with_package(simulation, card).c_str());
        std::printf("  resources:    %s\n", check_resources(card, files_before).c_str());
    }
    print_coprocessor(simulation, card);
    std::fputs(sim::power_report(simulation).c_str(), stdout);
    const size_t total = memmgr_heap_region_size();
    if (total != 0) {
        // Peak use is the total less the lowest free size ever seen: 1000 bytes with a minimum of
        // 300 free means 700 used. A total of zero leaves the line out.
        std::printf("  heap:         %zu bytes, at least %zu free all run (%zu used at the peak)\n", total,
                    size_t(xPortGetMinimumEverFreeHeapSize()), total - size_t(xPortGetMinimumEverFreeHeapSize()));
    }
}

}  // namespace runner
