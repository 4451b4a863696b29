// What torvane-sim tells at the end of a run: how it ended, the update's last status, whether
// flash holds the package's firmware, what the co-processor's lines did, the heap's low-water mark.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "board/board.h"
#include "sim/image_core.h"

namespace runner {

// The co-processor installs what it receives only when it is what the card's package holds: tells
// its model the package's two images (none when the card has no package).
void expect_package_images(sim::Board& simulation, const std::filesystem::path& card);
// The last status the updater reported on the log, or empty.
std::string last_update_status(const std::string& log, bool* failed);
// "matches ..." / "differs at ..." / why nothing could be compared.
std::string compare_flash_with_package(sim::Board& simulation, const std::filesystem::path& card);
// The card's /ext files (relative paths), to tell after a run what the update removed.
std::vector<std::string> ext_files(const std::filesystem::path& card);
// "N files written ... M removed" against the package's resource archive, or why not.
std::string check_resources(const std::filesystem::path& card, const std::vector<std::string>& files_before);
// `elf`: the core that ran the device image (null: the host build ran).
void print_report(sim::Board& simulation, const sim::RunResult& result, const std::filesystem::path& card,
                  const std::vector<std::string>& files_before, sim::ImageCore* elf = nullptr);

}  // namespace runner
