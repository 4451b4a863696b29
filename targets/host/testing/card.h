// A throwaway card folder for tests, inside its own temporary folder that also holds a sentinel
// file beside the card: tests prove the firmware never reaches it.
#pragma once

#include <filesystem>
#include <string>

#include "models/sd_card.h"

namespace sim::testing {

// File contents for packages made in tests and campaigns: `size` bytes of a pattern that
// differs with `seed` (the same seed, the same bytes).
std::string bytes_pattern(size_t size, unsigned seed);
// Writes `content` to a host file, making its folders.
void write_host_file(const std::filesystem::path& path, const std::string& content);

class TempCard {
public:
    explicit TempCard(const CardDescription& description = {});
    ~TempCard();
    const std::filesystem::path& folder() const { return card_; }
    std::filesystem::path ext(const std::string& relative = "") const { return card_ / "ext" / relative; }
    std::filesystem::path bkp(const std::string& relative = "") const { return card_ / "bkp" / relative; }
    void write(const std::filesystem::path& host, const std::string& content) const;
    std::string read(const std::filesystem::path& host) const;
    // The sentinel beside the card is exactly as it was made.
    bool sentinel_untouched() const;
    const std::filesystem::path& sentinel() const { return sentinel_; }

private:
    std::filesystem::path root_;
    std::filesystem::path card_;
    std::filesystem::path sentinel_;
};

}  // namespace sim::testing
