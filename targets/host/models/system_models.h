// Models of the system blocks start-up touches: the reset and clock controller (enable bits),
// the power controller's backup-domain write protection, the battery-backed backup SRAM and the
// debug MCU block.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "models/register_table.h"
#include "models/usart_model.h"
#include "sim/simulation.h"

namespace sim {

// Plain read/write words; subclasses decide which writes take effect.
class RegisterFileModel : public Model {
public:
    RegisterFileModel(uint32_t base, uint32_t size) : base_(base), words_(size / 4) {}
    uint32_t read(uint32_t address, unsigned size) override;
    void write(uint32_t address, unsigned size, uint32_t value) override;
    void reset() override { std::fill(words_.begin(), words_.end(), 0u); }
    uint32_t word(uint32_t offset) const { return words_[offset / 4]; }
    uint32_t base() const { return base_; }
    uint32_t size() const { return uint32_t(words_.size() * 4); }

protected:
    virtual bool writable(uint32_t offset) const { return true; }

private:
    uint32_t base_;
    std::vector<uint32_t> words_;
};

// The reset and clock controller: enable and reset bits, oscillators and PLL1 that become ready
// once switched on, the system clock switch; the core clock it selects drives the simulated
// core (MSIS 4 MHz, HSI16, the board's 16 MHz crystal, or PLL1 R).
class RccModel : public RegisterFileModel {
public:
    explicit RccModel(Simulation& sim);
    void write(uint32_t address, unsigned size, uint32_t value) override;
    void reset() override;
    // Reserved bits (they read as 0), the flags only the hardware sets, the reset values.
    const RegisterTable& table() const { return table_; }
    bool pwr_clock_enabled() const;
    // The peripheral's clock is on (enable register offset and bit) and it is out of reset.
    bool clocked(uint32_t enable_offset, unsigned bit) const;
    // PLL1..3 output (0 P, 1 Q, 2 R) in Hz, 0 when the PLL is off or the output disabled.
    uint32_t pll_hz(int pll, int output) const;
    uint32_t system_clock_hz() const;
    // Calls `action` whenever the reset of that peripheral (enable register offset and bit) is
    // asserted: the peripheral's registers go back to their reset values.
    void on_peripheral_reset(uint32_t enable_offset, unsigned bit, std::function<void()> action);

private:
    void settle();
    Simulation& sim_;
    RegisterTable table_;
    struct ResetWatch {
        uint32_t reset_offset;
        unsigned bit;
        std::function<void()> action;
    };
    std::vector<ResetWatch> reset_watches_;
};

class PwrModel : public RegisterFileModel {
public:
    explicit PwrModel(const RccModel& rcc);
    void write(uint32_t address, unsigned size, uint32_t value) override;
    // DBP: writes to the backup domain are allowed.
    bool backup_writable() const;

protected:
    // The controller ignores writes while its bus clock is off.
    bool writable(uint32_t) const override { return rcc_.pwr_clock_enabled(); }

private:
    const RccModel& rcc_;
};

// Battery-backed: keeps its contents across device resets; only a power cycle clears it.
class BackupSramModel : public Model {
public:
    explicit BackupSramModel(const PwrModel& pwr);
    uint32_t read(uint32_t address, unsigned size) override;
    void write(uint32_t address, unsigned size, uint32_t value) override;
    void power_cycle() { bytes_.fill(0); }
    // Direct access for the runner and tests (the main firmware's view of the record).
    uint8_t* bytes() { return bytes_.data(); }

private:
    const PwrModel& pwr_;
    std::array<uint8_t, 0x800> bytes_{};
};

// The real-time clock and the tamper block's backup registers: battery-backed, so the date and
// the registers survive device resets. The calendar counts from `seconds_at_zero` (seconds since
// 1970 at device time 0 of a run); writes need the backup domain's write access and, for the
// clock's own registers, the RTC's unlock key sequence.
class RtcModel : public Model {
public:
    RtcModel(Simulation& sim, const PwrModel& pwr) : sim_(sim), pwr_(pwr) {}
    uint32_t read(uint32_t address, unsigned size) override;
    void write(uint32_t address, unsigned size, uint32_t value) override;
    void reset() override;  // the lock and the init mode; the calendar keeps running
    void set_seconds(int64_t seconds_since_1970) { seconds_at_zero_ = seconds_since_1970; }
    int64_t seconds_now() const;
    uint32_t backup_register(int index) const { return backup_[index]; }

private:
    Simulation& sim_;
    const PwrModel& pwr_;
    int64_t seconds_at_zero_ = 946684800;  // 2000-01-01, the calendar's reset value
    uint32_t backup_[32] = {};
    uint32_t prer_ = 0x007F00FF;
    int unlock_step_ = 0;
    bool init_mode_ = false;
    uint32_t shadow_tr_ = 0;
    uint32_t shadow_dr_ = 0;
};

class DbgmcuModel : public RegisterFileModel {
public:
    DbgmcuModel();
};

// The far end of the debug serial line: a terminal at a fixed rate that keeps what it reads
// (a frame it cannot read, because the device's rate is not the terminal's, shows as '?').
struct SerialCapture : SerialPeer {
    explicit SerialCapture(double terminal_baud) : baud(terminal_baud) {}
    void on_frame(UsartModel& port, const WireFrame& frame) override;
    void on_reset() override { text.clear(); }
    double baud;
    std::string text;
    // Called with each character as it has arrived (the runner prints the log live).
    std::function<void(const char* data, size_t size)> listener;
    // Called with each complete line (without its line end) as its last character arrives.
    std::function<void(std::string_view line)> line_listener;
};

}  // namespace sim
