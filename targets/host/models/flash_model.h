// The STM32U5 flash: memory at 0x08000000 and its controller (registers at 0x40022000, the
// flash-size word at 0x0BFA07A0). It behaves like the part where the driver can tell:
//  - NSKEYR/OPTKEYR key sequences clear LOCK/OPTLOCK; a wrong key keeps it locked until reset;
//  - page erase (PER, PNB, BKER, STRT) and programming, by quad-word (PG, two 64-bit or four
//    32-bit stores, WDW while the quad-word is incomplete) or by 128-byte burst (PG + BWR);
//  - programming a quad-word that is not erased, or twice after an erase, sets PROGERR; stores
//    outside one quad-word/burst row set PGAERR; narrow stores SIZERR; stores without PG PGSERR;
//  - BSY lasts the part's operation times in device time;
//  - OPTR bit 28 with OPTSTRT and OBL_LAUNCH (which resets the device); the option bytes and the
//    memory are non-volatile: they survive resets.
// The memory is readable at its device address (the driver compares by plain loads); stores
// must go through stm32u5::write_memory64/32, as a store to flash is a controller operation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "models/register_table.h"
#include "sim/simulation.h"
#include "stm32u5/stm32u5xx.h"

namespace sim {

class FlashModel : public Model {
public:
    // The access control register: wait states, prefetch.
    uint32_t access_control() const { return acr_; }
    // Typical operation times, STM32U5 datasheet (flash memory characteristics table):
    // 8 KiB page erase 1.5 ms, quad-word (128-bit) programming 118 µs, burst of 8 quad-words
    // 338 µs; option-byte programming is taken as one page erase.
    static constexpr uint64_t kEraseCycles = 1500 * (kCpuHz / 1'000'000);
    static constexpr uint64_t kQuadWordCycles = 118 * (kCpuHz / 1'000'000);
    static constexpr uint64_t kBurstCycles = 338 * (kCpuHz / 1'000'000);
    static constexpr uint64_t kOptionCycles = kEraseCycles;
    static constexpr uint32_t kPageSize = FLASH_PAGE_SIZE;

    explicit FlashModel(Simulation& sim);
    uint32_t read(uint32_t address, unsigned size) override;
    void write(uint32_t address, unsigned size, uint32_t value) override;
    void write_memory(uint32_t address, unsigned size, uint64_t value) override;
    // Registers back to their reset values; memory and option bytes stay.
    ~FlashModel() override;
    void reset() override;
    // In a process forked off a running simulation: the flash memory the firmware reads becomes
    // this process's own (a shared mapping would otherwise carry the other process's writes).
    static void own_memory_after_fork();
    // What the controller refuses: its control register while locked, a wrong key.
    const RegisterTable& table() const { return table_; }

    // ---- configuration, inspection and faults (host side) ----
    void set_size_kb(uint16_t kb) { size_kb_ = kb; }  // 0 and 0xFFFF read as such (the driver falls back)
    // The flash the driver uses: the size word, or the default size when it reads 0 or 0xFFFF.
    uint32_t size_bytes() const { return pages() * kPageSize; }
    uint32_t option_bytes() const { return option_bytes_; }
    void set_option_bytes(uint32_t value) { option_bytes_ = value; }
    const std::vector<uint8_t>& contents() const { return memory_; }
    void load(uint32_t offset, const std::vector<uint8_t>& bytes);  // as if programmed earlier
    void inject_errors(uint32_t nssr_error_flags) { injected_errors_ = nssr_error_flags; }
    void set_stuck_busy(bool stuck) { stuck_busy_ = stuck; }
    // A weak cell: the byte at `offset` from the base keeps one bit flipped when programmed.
    void set_weak_byte(uint32_t offset) { weak_byte_ = offset; }

    struct Counters {
        uint32_t erases = 0;
        uint32_t bursts = 0;
        uint32_t quad_words = 0;
    };
    Counters counters;

private:
    uint32_t pages() const;
    void start_operation(uint64_t cycles, void (FlashModel::*finish)());
    void finish_erase();
    void finish_program();
    void finish_options();
    void fail(uint32_t errors);
    void store(uint32_t offset, const uint8_t* bytes, size_t count);
    // The key the unlock sequence waits for next, and the refusal of another.
    uint32_t expected_key(bool options) const;
    std::string wrong_key(uint32_t key, bool options) const;

    Simulation& sim_;
    std::vector<uint8_t> memory_;
    std::vector<bool> programmed_;  // per quad-word since its page's erase
    uint16_t size_kb_ = FLASH_DEFAULT_SIZE_KB;
    uint32_t option_bytes_ = 0;
    // registers
    uint32_t nssr_ = 0;
    uint32_t nscr_ = 0;
    uint32_t optr_ = 0;
    uint32_t acr_ = 0;
    int key_step_ = 0;
    int opt_key_step_ = 0;
    bool key_error_ = false;
    // the write buffer: a quad-word or a burst row being filled
    uint32_t row_offset_ = 0;
    uint32_t row_filled_ = 0;
    uint8_t row_[128] = {};
    uint8_t pending_[128] = {};  // the row being programmed
    uint32_t pending_length_ = 0;
    bool busy_ = false;
    EventId operation_;
    uint32_t injected_errors_ = 0;
    bool stuck_busy_ = false;
    uint32_t weak_byte_ = UINT32_MAX;
    RegisterTable table_;
};

}  // namespace sim
