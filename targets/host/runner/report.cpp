#include "report.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "FreeRTOS.h"
#include "dfuse.h"
#include "kora/core/memmgr_heap.h"
#include "models/system_models.h"
#include "stm32u5/stm32u5xx.h"

namespace runner {
namespace {

// The bytes of a regular file; empty for anything else (a folder, a missing file, a device node).
std::string read_file(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return "";
    std::ifstream in(path, std::ios::binary);
    std::string bytes;
    if (!in) return bytes;
    char chunk[65536];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) bytes.append(chunk, size_t(in.gcount()));
    return bytes;
}

// "/ext/…" on the device → the card folder's "ext/…"; empty when the path does not stay inside
// the card's ext/ folder (a ".." or a link out of it), so nothing outside the card is touched.
std::filesystem::path on_card(const std::filesystem::path& card, const std::string& device_path) {
    if (device_path.rfind("/ext/", 0) != 0) return {};
    std::error_code ec;
    const std::filesystem::path ext = std::filesystem::weakly_canonical(card / "ext", ec);
    if (ec) return {};
    const std::filesystem::path file = std::filesystem::weakly_canonical(ext / device_path.substr(5), ec);
    if (ec) return {};
    const auto [end, rest] = std::mismatch(ext.begin(), ext.end(), file.begin(), file.end());
    if (end != ext.end() || rest == file.end()) return {};
    return file;
}

}  // namespace

std::string last_update_status(const std::string& log, bool* failed) {
    const std::string marker = "[I][Updater] \033[0m";
    const size_t at = log.rfind(marker);
    if (at == std::string::npos) return "";
    const size_t begin = at + marker.size();
    const size_t end = log.find("\r\n", begin);
    std::string status = log.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    *failed = status.rfind("Error: ", 0) == 0;
    for (char& c : status) {
        if (c == '\n') c = ' ';
    }
    return status;
}

namespace {
// The DfuSe file the card's package names, on the card; empty without one.
std::filesystem::path package_firmware(const std::filesystem::path& card) {
    const std::string pointer = read_file(card / "ext" / ".sys_update.txt");
    if (pointer.empty()) return {};
    cJSON* manifest = cJSON_Parse(read_file(on_card(card, pointer)).c_str());
    const cJSON* dfu = cJSON_GetObjectItemCaseSensitive(manifest, "updater_dfu");
    std::string name = cJSON_IsString(dfu) ? dfu->valuestring : "";
    cJSON_Delete(manifest);
    if (name.empty()) return {};
    while (!name.empty() && name.front() == '/') name.erase(0, 1);
    if (name.empty()) return {};
    return on_card(card, pointer.substr(0, pointer.rfind('/')) + "/" + name);
}
}  // namespace

bool corrupt_package_firmware(const std::filesystem::path& card) {
    const std::filesystem::path file = package_firmware(card);
    std::string bytes = file.empty() ? "" : read_file(file);
    if (bytes.size() < 32) return false;
    bytes[bytes.size() / 2] ^= 0x5A;
    std::ofstream(file, std::ios::binary) << bytes;
    return true;
}

std::string compare_flash_with_package(sim::Simulation& simulation, const std::filesystem::path& card) {
    const std::filesystem::path file = package_firmware(card);
    if (file.empty()) return "no package with firmware on the card";
    std::vector<dfuse::Element> elements;
    if (!dfuse::parse(read_file(file), elements)) return "the package's DfuSe file is not valid";
    const std::vector<uint8_t>& flash = simulation.system().flash.contents();
    size_t bytes = 0;
    for (const dfuse::Element& e : elements) {
        for (size_t i = 0; i < e.data.size(); ++i) {
            const uint64_t address = uint64_t(e.address) + i;
            if (address < FLASH_BASE || address - FLASH_BASE >= flash.size()) continue;
            if (flash[address - FLASH_BASE] != uint8_t(e.data[i])) {
                char text[80];
                std::snprintf(text, sizeof text, "DIFFERS from the package's firmware at 0x%08llX",
                              static_cast<unsigned long long>(address));
                return text;
            }
            ++bytes;
        }
    }
    return "matches the package's firmware (" + std::to_string(bytes) + " bytes in " + std::to_string(elements.size()) +
           " element" + (elements.size() == 1 ? "" : "s") + ")";
}

void print_report(sim::Simulation& simulation, const sim::RunResult& result, const std::filesystem::path& card) {
    bool failed = false;
    const std::string status = last_update_status(simulation.system().log_uart.text, &failed);
    std::string outcome;
    switch (result.outcome) {
        case sim::Outcome::Reset: outcome = failed ? "reset" : "reset after the update"; break;
        case sim::Outcome::DeadEnd: outcome = failed ? "update error: " + status.substr(7) : "dead end (" + result.message + ")"; break;
        case sim::Outcome::Crash: outcome = "crash: " + result.message + " (in " + result.context + ")"; break;
        default: outcome = std::string(sim::outcome_name(result.outcome)) + " (" + result.message + ")"; break;
    }
    std::printf("\n[torvane-sim] report\n  outcome:      %s\n  device time:  %.3f ms\n", outcome.c_str(), result.device_ms());
    if (!status.empty()) std::printf("  last status:  %s\n", status.c_str());
    if (!card.empty()) std::printf("  flash:        %s\n", compare_flash_with_package(simulation, card).c_str());
    std::printf("  917 lines:   ");
    int shown = 0;
    for (const auto& c : simulation.system().gpio.changes()) {
        const bool reset_line = c.port == 'A' && c.pin == 4;
        const bool boot_line = c.port == 'C' && c.pin == 7;
        if (!reset_line && !boot_line) continue;
        const char* mode = c.mode == sim::GpioModel::Mode::Output ? "" : c.mode == sim::GpioModel::Mode::Analog ? " released" : " input";
        std::printf("%s %.1f ms %s=%d%s", shown++ ? "," : "", double(c.cycles) / double(sim::kCyclesPerMs),
                    reset_line ? "RST" : "BOOT", c.level ? 1 : 0, mode);
    }
    std::printf("%s\n", shown ? "" : " untouched");
    const size_t total = memmgr_heap_region_size();
    if (total != 0) {
        std::printf("  heap:         %zu bytes, at least %zu free all run (%zu used at the peak)\n", total,
                    size_t(xPortGetMinimumEverFreeHeapSize()), total - size_t(xPortGetMinimumEverFreeHeapSize()));
    }
}

}  // namespace runner
