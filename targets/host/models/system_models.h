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
// BDCR belongs to the backup domain: it keeps its value (the 32.768 kHz crystal running, the
// RTC's clock choice) across device resets, takes writes only while PWR DBPR.DBP is set, and the
// crystal (LSE) is ready only after its start-up time.
class PwrModel;
class RccModel : public RegisterFileModel {
public:
    // A 32.768 kHz crystal's start-up time: 2 s typical, varying with the crystal (tSU(LSE) in
    // the STM32 datasheets' LSE oscillator characteristics; no maximum is given).
    static constexpr uint64_t kLseStartupCycles = 2000 * kCyclesPerMs;

    explicit RccModel(Simulation& sim);
    void write(uint32_t address, unsigned size, uint32_t value) override;
    void reset() override;
    // The power controller whose DBP bit guards BDCR (the board wires it).
    void set_backup_protection(const PwrModel* pwr) { pwr_ = pwr; }
    // Reserved bits (they read as 0), the flags only the hardware sets, the reset values.
    const RegisterTable& table() const { return table_; }
    bool pwr_clock_enabled() const;
    bool hsi16_ready() const;
    // SDMMC1/2's kernel clock (CCIPR2.SDMMCSEL: the 48 MHz ICLK of CCIPR1.ICLKSEL, or PLL1 P) in
    // Hz; 0 while its source does not run, or is MSIK (not modelled).
    uint32_t sdmmc_kernel_hz() const;
    // The peripheral's clock is on (enable register offset and bit) and it is out of reset.
    bool clocked(uint32_t enable_offset, unsigned bit) const;
    // PLL1..3 output (0 P, 1 Q, 2 R) in Hz, 0 when the PLL is off or the output disabled.
    uint32_t pll_hz(int pll, int output) const;
    uint32_t system_clock_hz() const;
    // Calls `action` whenever the reset of that peripheral (enable register offset and bit) is
    // asserted: the peripheral's registers go back to their reset values.
    void on_peripheral_reset(uint32_t enable_offset, unsigned bit, std::function<void()> action);

    // The backup domain as the main firmware leaves it (the board's default): the crystal
    // running and ready, the RTC clocked from it.
    void warm_backup_domain();
    // A fresh battery: BDCR at its backup-domain reset value, the crystal off.
    void cold_backup_domain();
    // The crystal never oscillates (a board fault): LSERDY never sets.
    void set_lse_dead(bool dead) { lse_dead_ = dead; }
    // HSI48 never becomes ready (a faulty part): HSI48RDY never sets.
    void set_hsi48_dead(bool dead) { hsi48_dead_ = dead; }
    // The RTC has its clock: RTCSEL = LSE, RTCEN and the crystal ready.
    bool rtc_clocked() const;
    // HSI48 is ready and RNGSEL selects it.
    bool rng_kernel_clocked() const;
    // Device time this run when the crystal became ready, or kNever (it was running at reset, or
    // never became ready).
    uint64_t lse_ready_at() const { return lse_ready_at_; }
    // Called whenever rtc_clocked() may have changed (the RTC model counts only while clocked).
    void on_rtc_clock_change(std::function<void()> action) { rtc_clock_change_ = std::move(action); }

private:
    void settle();
    void write_bdcr(uint32_t before, uint32_t value);
    void start_lse(uint64_t cycles);
    Simulation& sim_;
    const PwrModel* pwr_ = nullptr;
    RegisterTable table_;
    struct ResetWatch {
        uint32_t reset_offset;
        unsigned bit;
        std::function<void()> action;
    };
    std::vector<ResetWatch> reset_watches_;
    bool lse_dead_ = false;
    bool hsi48_dead_ = false;
    EventId lse_ready_;
    uint64_t lse_ready_at_ = kNever;
    std::function<void()> rtc_clock_change_;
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
// the registers survive device resets. The calendar counts only while the RTC has its clock
// (RCC BDCR: RTCSEL = LSE, RTCEN, the crystal ready). Writes need the backup domain's write
// access and, for the clock's own registers, the RTC's unlock key sequence; the calendar and the
// prescaler take writes only in initialization mode (INITF), which the RTC enters two RTC clock
// periods after INIT is set, and only with its clock running. Each broken rule is a model error.
class RtcModel : public Model {
public:
    RtcModel(Simulation& sim, RccModel& rcc, const PwrModel& pwr);
    uint32_t read(uint32_t address, unsigned size) override;
    void write(uint32_t address, unsigned size, uint32_t value) override;
    void reset() override;  // the lock and the init mode; the calendar keeps its value
    // The calendar's value (seconds since 1970) at device time 0 of the next run.
    void set_seconds(int64_t seconds_since_1970);
    int64_t seconds_now() const;
    uint32_t backup_register(int index) const { return backup_[index]; }
    // The calendar now, "YYYY-MM-DD hh:mm:ss".
    std::string calendar_text() const;
    // A fresh battery: the calendar, the prescaler and the backup registers at their reset values.
    void power_cycle();

private:
    void clock_changed();
    void enter_init();
    void exit_init();
    Simulation& sim_;
    const RccModel& rcc_;
    const PwrModel& pwr_;
    // The calendar: `base_seconds_` at device time `base_cycles_`, counting on from there while
    // the RTC is clocked.
    int64_t base_seconds_ = kResetSeconds;
    uint64_t base_cycles_ = 0;
    bool counting_ = false;
    static constexpr int64_t kResetSeconds = 946684800;  // 2000-01-01, the calendar's reset value
    static constexpr uint32_t kResetPrer = 0x007F00FF;
    uint32_t backup_[32] = {};
    uint32_t prer_ = kResetPrer;
    int unlock_step_ = 0;
    bool init_mode_ = false;   // INIT
    bool init_ready_ = false;  // INITF
    EventId init_event_;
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
