#include "models/system_models.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "stm32u5/stm32u5xx.h"

namespace sim {

uint32_t RegisterFileModel::read(uint32_t address, unsigned size) {
    const uint32_t offset = address - base_;
    const uint32_t shift = (offset & 3u) * 8;
    const uint32_t value = words_[offset / 4] >> shift;
    return size >= 4 ? value : value & ((1u << (size * 8)) - 1u);
}

void RegisterFileModel::write(uint32_t address, unsigned size, uint32_t value) {
    const uint32_t offset = address - base_;
    if (!writable(offset & ~3u)) return;
    if (size >= 4) {
        words_[offset / 4] = value;
        return;
    }
    const uint32_t shift = (offset & 3u) * 8;
    const uint32_t mask = ((1u << (size * 8)) - 1u) << shift;
    words_[offset / 4] = (words_[offset / 4] & ~mask) | ((value << shift) & mask);
}

namespace {
constexpr uint32_t kRccCr = 0x00, kRccCfgr1 = 0x1C, kRccPll1Cfgr = 0x28, kRccPll1Divr = 0x34, kRccBdcr = 0xF0;
constexpr uint32_t kResetOffset = 0x28;  // each reset register sits this far below its enable register
constexpr uint32_t kPwrVosr = 0x0C;
}  // namespace

RccModel::RccModel(Simulation& sim) : RegisterFileModel(RCC_BASE, 0x400), sim_(sim), table_("RCC") {
    RegisterTable& t = table_;
    // What only the hardware sets (RM0456, RCC registers: "Set by hardware", "initialized at
    // startup with the factory-programmed ... value"): a write leaves these bits alone.
    t.read_only("CR", {"MSISRDY", "MSIKRDY", "HSIRDY", "HSI48RDY", "SHSIRDY", "HSERDY", "PLL1RDY", "PLL2RDY", "PLL3RDY"});
    t.read_only("CFGR1", {"SWS"});
    t.read_only("ICSCR1", {"MSICAL0", "MSICAL1", "MSICAL2", "MSICAL3"});
    t.read_only("ICSCR3", {"HSICAL"});
    t.read_only("CRRCR", {"HSI48CAL"});
    t.read_only("BDCR", {"LSERDY", "LSESYSRDY", "LSIRDY", "LSECSSD"});
    t.read_only("CSR", {"MSIKSRANGE", "MSISSRANGE", "OBLRSTF", "PINRSTF", "BORRSTF", "SFTRSTF", "IWDGRSTF", "WWDGRSTF",
                        "LPWRRSTF"});
    t.read_only("CIFR", {"LSIRDYF", "LSERDYF", "MSISRDYF", "HSIRDYF", "HSERDYF", "HSI48RDYF", "PLL1RDYF", "PLL2RDYF",
                         "PLL3RDYF", "CSSF", "MSIKRDYF", "SHSIRDYF"});
    // CICR clears the interrupt flags (none is raised by this model) and reads as 0.
    t.write_one_to_clear("CICR", {"LSIRDYC", "LSERDYC", "MSISRDYC", "HSIRDYC", "HSERDYC", "HSI48RDYC", "PLL1RDYC",
                                  "PLL2RDYC", "PLL3RDYC", "CSSC", "MSIKRDYC", "SHSIRDYC"});
    warm_backup_domain();
}

void RccModel::reset() {
    // A device reset leaves the backup domain alone: a crystal still starting goes on starting
    // (counted again from the new run's start: the time between runs is not kept).
    const uint32_t bdcr = word(kRccBdcr);
    RegisterFileModel::reset();
    // Reset values (RM0456 and the vendor's STM32U5 SVD): MSIS and MSIK on and ready at 4 MHz,
    // the PLL dividers' defaults, and the clocks on from reset — the flash interface, the SRAMs,
    // the backup SRAM and the data caches. Every other register resets to 0. Bits the database
    // has no field for stay 0.
    struct Reset {
        const char* reg;
        uint32_t value;
    };
    static constexpr Reset kResets[] = {
        {"CR", 0x00000035u},       {"ICSCR1", 0x44000000u},   {"ICSCR2", 0x00084210u},  {"ICSCR3", 0x00100000u},
        {"PLL1DIVR", 0x01010280u}, {"PLL2DIVR", 0x01010280u}, {"PLL3DIVR", 0x01010280u}, {"AHB1ENR", 0xD0200100u},
        {"AHB2ENR1", 0xC0000000u}, {"AHB2ENR2", 0x80000000u}, {"AHB3ENR", 0x80000000u},
    };
    for (const Reset& r : kResets) {
        const ChipRegister& reg = table_.reg(r.reg);
        RegisterFileModel::write(RCC_BASE + reg.offset, 4, r.value & reg.defined);
    }
    RegisterFileModel::write(RCC_BASE + kRccBdcr, 4, bdcr);
    lse_ready_ = {};
    lse_ready_at_ = kNever;
    if ((bdcr & RCC_BDCR_LSEON) && !(bdcr & RCC_BDCR_LSERDY)) start_lse(kLseStartupCycles);
}

void RccModel::warm_backup_domain() {
    sim_.cancel(lse_ready_);
    RegisterFileModel::write(RCC_BASE + kRccBdcr, 4,
                             RCC_BDCR_LSEON | RCC_BDCR_LSERDY | RCC_BDCR_RTCSEL(stm32u5::rcc::RTCSEL::LSE) | RCC_BDCR_RTCEN);
}

void RccModel::cold_backup_domain() {
    sim_.cancel(lse_ready_);
    RegisterFileModel::write(RCC_BASE + kRccBdcr, 4, 0);
}

bool RccModel::rtc_clocked() const {
    const uint32_t bdcr = word(kRccBdcr);
    return RCC_BDCR_RTCSEL.of(bdcr) == stm32u5::rcc::RTCSEL::LSE && (bdcr & RCC_BDCR_RTCEN) && (bdcr & RCC_BDCR_LSERDY);
}

bool RccModel::rng_kernel_clocked() const {
    return (word(kRccCr) & RCC_CR_HSI48RDY) && RCC_CCIPR2_RNGSEL.of(word(RCC_CCIPR2_OFFSET)) == stm32u5::rcc::RNGSEL::HSI48;
}

void RccModel::start_lse(uint64_t cycles) {
    if (lse_dead_) return;
    lse_ready_ = sim_.schedule_at(sim_.now() + cycles, [this] {
        lse_ready_ = {};
        lse_ready_at_ = sim_.now();
        RegisterFileModel::write(RCC_BASE + kRccBdcr, 4, word(kRccBdcr) | RCC_BDCR_LSERDY);
        if (rtc_clock_change_) rtc_clock_change_();
    });
}

// BDCR (RM0456, RCC_BDCR): write-protected while DBP = 0; LSERDY and LSESYSRDY, LSIRDY and
// LSECSSD are the hardware's; LSEBYP and LSEDRV change only while the crystal is off (LSEON = 0,
// LSERDY = 0); RTCSEL, once chosen, changes only through a backup domain reset, which this model
// does not implement (BDRST is refused).
void RccModel::write_bdcr(uint32_t before, uint32_t value) {
    constexpr uint32_t kHardwareBits = RCC_BDCR_LSERDY | (1u << 6) /* LSECSSD */ | (1u << 11) /* LSESYSRDY */ |
                                       (1u << 27) /* LSIRDY */;
    const uint32_t next = (value & ~kHardwareBits) | (before & kHardwareBits);
    if (next == before) return;
    if (pwr_ == nullptr || !pwr_->backup_writable()) {
        sim_.model_error("RCC BDCR: written while the backup domain is write-protected (PWR DBPR.DBP = 0)");
        return;  // outside a run: the write is dropped, as the chip drops it
    }
    const uint32_t changed = next ^ before;
    if ((changed & (RCC_BDCR_LSEBYP | RCC_BDCR_LSEDRV_Msk)) && (before & (RCC_BDCR_LSEON | RCC_BDCR_LSERDY))) {
        sim_.model_error("RCC", "BDCR", "LSEDRV/LSEBYP", "changed while the LSE oscillator is on (LSEON = 0 and LSERDY = 0 first)");
    }
    if ((changed & RCC_BDCR_RTCSEL_Msk) && RCC_BDCR_RTCSEL.of(before) != stm32u5::rcc::RTCSEL::DISABLE) {
        sim_.model_error("RCC", "BDCR", "RTCSEL", "changed after the RTC clock was chosen (only a backup domain reset frees it)");
    }
    if (next & RCC_BDCR_BDRST) sim_.model_error("RCC", "BDCR", "BDRST", "backup domain reset not modelled");
    uint32_t stored = next;
    if ((next & RCC_BDCR_LSEON) && !(before & RCC_BDCR_LSEON)) {
        start_lse(kLseStartupCycles);
    } else if (!(next & RCC_BDCR_LSEON) && (before & RCC_BDCR_LSEON)) {
        sim_.cancel(lse_ready_);
        stored &= ~RCC_BDCR_LSERDY;
    }
    RegisterFileModel::write(RCC_BASE + kRccBdcr, 4, stored);
    if (rtc_clock_change_) rtc_clock_change_();
}

uint32_t RccModel::sdmmc_kernel_hz() const {
    using namespace stm32u5::rcc;
    if (RCC_CCIPR2_SDMMCSEL.of(word(RCC_CCIPR2_OFFSET)) == SDMMCSEL::PLL1_P) return pll_hz(0, 0);
    switch (RCC_CCIPR1_ICLKSEL.of(word(RCC_CCIPR1_OFFSET))) {
        case ICLKSEL::HSI48: return (word(kRccCr) & RCC_CR_HSI48RDY) ? 48'000'000u : 0u;
        case ICLKSEL::PLL2_Q: return pll_hz(1, 1);
        case ICLKSEL::PLL1_Q: return pll_hz(0, 1);
        default: return 0;
    }
}

bool RccModel::hsi16_ready() const { return (word(kRccCr) & RCC_CR_HSIRDY) != 0; }

bool RccModel::pwr_clock_enabled() const { return (word(0x94) & RCC_AHB3ENR_PWREN) != 0; }

bool RccModel::clocked(uint32_t enable_offset, unsigned bit) const {
    return ((word(enable_offset) >> bit) & 1u) != 0 && ((word(enable_offset - kResetOffset) >> bit) & 1u) == 0;
}

uint32_t RccModel::pll_hz(int pll, int output) const {
    const uint32_t cr = word(kRccCr);
    if (((cr >> (24 + 2 * pll)) & 1u) == 0) return 0;  // PLLxON
    const uint32_t cfgr = word(kRccPll1Cfgr + 4u * uint32_t(pll));
    if (((cfgr >> (16 + output)) & 1u) == 0) return 0;  // PLLxPEN/QEN/REN
    const uint32_t divr = word(kRccPll1Divr + 8u * uint32_t(pll));
    uint64_t source = 0;
    switch (cfgr & 3u) {
        case 1: source = MSIS_RESET_VALUE; break;
        case 2: source = 16'000'000; break;
        case 3: source = HSE_VALUE; break;
        default: return 0;
    }
    const uint64_t m = ((cfgr >> 8) & 0xFu) + 1;
    const uint64_t n = (divr & 0x1FFu) + 1;
    constexpr unsigned kDividerPos[3] = {9, 16, 24};  // P, Q, R
    const uint64_t d = ((divr >> kDividerPos[output]) & 0x7Fu) + 1;
    return uint32_t(source * n / m / d);
}

uint32_t RccModel::system_clock_hz() const {
    switch ((word(kRccCfgr1) & RCC_CFGR1_SWS_Msk) >> RCC_CFGR1_SWS_Pos) {
        case 1: return 16'000'000;
        case 2: return HSE_VALUE;
        case 3: return pll_hz(0, 2);
        default: return MSIS_RESET_VALUE;
    }
}

void RccModel::on_peripheral_reset(uint32_t enable_offset, unsigned bit, std::function<void()> action) {
    reset_watches_.push_back({enable_offset - kResetOffset, bit, std::move(action)});
}

void RccModel::write(uint32_t address, unsigned size, uint32_t value) {
    table_.check_write(sim_, address - RCC_BASE, size, value);
    const uint32_t offset = (address - RCC_BASE) & ~3u;
    const uint32_t before = word(offset);
    if (offset == kRccBdcr) {
        const uint32_t shift = (address & 3u) * 8;
        const uint32_t mask = size >= 4 ? ~0u : ((1u << (size * 8)) - 1u) << shift;
        write_bdcr(before, (before & ~mask) | ((value << shift) & mask));
        return;
    }
    RegisterFileModel::write(address, size, value);
    RegisterFileModel::write(RCC_BASE + offset, 4, table_.apply(offset, before, word(offset)));
    const uint32_t asserted = word(offset) & ~before;
    for (const ResetWatch& w : reset_watches_) {
        if (w.reset_offset == offset && (asserted >> w.bit) & 1u) w.action();
    }
    settle();
}

// Oscillators (but the 32.768 kHz crystal) and PLLs are ready as soon as they are on (their
// start-up times of microseconds are not modelled); the switch takes a source only once it is
// ready.
void RccModel::settle() {
    uint32_t cr = word(kRccCr);
    auto ready = [&](uint32_t on, uint32_t rdy) { cr = (cr & on) ? (cr | rdy) : (cr & ~rdy); };
    ready(RCC_CR_MSISON, RCC_CR_MSISRDY);
    ready(RCC_CR_HSION, RCC_CR_HSIRDY);
    ready(RCC_CR_HSEON, RCC_CR_HSERDY);
    ready(hsi48_dead_ ? 0u : RCC_CR_HSI48ON, RCC_CR_HSI48RDY);
    for (int pll = 0; pll < 3; ++pll) {
        const uint32_t src = word(kRccPll1Cfgr + 4u * uint32_t(pll)) & 3u;
        const bool source_ready = (src == 1 && (cr & RCC_CR_MSISRDY)) || (src == 2 && (cr & RCC_CR_HSIRDY)) ||
                                  (src == 3 && (cr & RCC_CR_HSERDY));
        const uint32_t on = 1u << (24 + 2 * pll), rdy = on << 1;
        cr = (cr & on) && source_ready ? (cr | rdy) : (cr & ~rdy);
    }
    RegisterFileModel::write(RCC_BASE + kRccCr, 4, cr);

    uint32_t cfgr1 = word(kRccCfgr1);
    const uint32_t sw = cfgr1 & RCC_CFGR1_SW_Msk;
    const uint32_t ready_bits[4] = {RCC_CR_MSISRDY, RCC_CR_HSIRDY, RCC_CR_HSERDY, RCC_CR_PLLRDY[0].mask()};
    if ((cr & ready_bits[sw]) && !(sw == 3 && pll_hz(0, 2) == 0)) {
        cfgr1 = (cfgr1 & ~RCC_CFGR1_SWS_Msk) | (sw << RCC_CFGR1_SWS_Pos);
        RegisterFileModel::write(RCC_BASE + kRccCfgr1, 4, cfgr1);
    }
    const uint32_t hz = system_clock_hz();
    if (hz != sim_.core_hz() && hz != 0) sim_.set_core_hz(hz);
}

PwrModel::PwrModel(const RccModel& rcc) : RegisterFileModel(PWR_BASE, 0x400), rcc_(rcc) {}

void PwrModel::write(uint32_t address, unsigned size, uint32_t value) {
    RegisterFileModel::write(address, size, value);
    if (address - PWR_BASE != kPwrVosr) return;
    // The regulator reaches the requested range and the booster starts at once.
    uint32_t vosr = word(kPwrVosr);
    vosr = (vosr & (3u << PWR_VOSR_VOS_Pos)) ? (vosr | PWR_VOSR_VOSRDY) : (vosr & ~PWR_VOSR_VOSRDY);
    vosr = (vosr & PWR_VOSR_BOOSTEN) ? (vosr | PWR_VOSR_BOOSTRDY) : (vosr & ~PWR_VOSR_BOOSTRDY);
    RegisterFileModel::write(address, 4, vosr);
}
bool PwrModel::backup_writable() const { return (word(0x28) & PWR_DBPCR_DBP) != 0; }

BackupSramModel::BackupSramModel(const PwrModel& pwr) : pwr_(pwr) {}

uint32_t BackupSramModel::read(uint32_t address, unsigned size) {
    const uint32_t offset = address - BKPSRAM_BASE;
    uint32_t value = 0;
    for (unsigned i = 0; i < size && offset + i < bytes_.size(); ++i) value |= uint32_t(bytes_[offset + i]) << (8 * i);
    return value;
}

void BackupSramModel::write(uint32_t address, unsigned size, uint32_t value) {
    if (!pwr_.backup_writable()) return;  // write-protected backup domain
    const uint32_t offset = address - BKPSRAM_BASE;
    for (unsigned i = 0; i < size && offset + i < bytes_.size(); ++i) bytes_[offset + i] = uint8_t(value >> (8 * i));
}

namespace {

uint32_t bcd(uint32_t v) { return ((v / 10) << 4) | (v % 10); }
uint32_t from_bcd(uint32_t v) { return (v >> 4) * 10 + (v & 0xF); }

// Days since 1970-01-01 to a civil date, and back (proleptic Gregorian).
void civil_from_days(int64_t z, int& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = int(yoe) + int(era) * 400 + (m <= 2 ? 1 : 0);
}

int64_t days_from_civil(int y, unsigned m, unsigned d) {
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}

constexpr uint32_t kRtcTr = 0x00, kRtcDr = 0x04, kRtcIcsr = 0x0C, kRtcPrer = 0x10, kRtcWpr = 0x24;

}  // namespace

RtcModel::RtcModel(Simulation& sim, RccModel& rcc, const PwrModel& pwr) : sim_(sim), rcc_(rcc), pwr_(pwr) {
    rcc.on_rtc_clock_change([this] { clock_changed(); });
}

int64_t RtcModel::seconds_now() const {
    return base_seconds_ + (counting_ ? int64_t((sim_.now() - base_cycles_) / kCpuHz) : 0);
}

void RtcModel::set_seconds(int64_t seconds_since_1970) {
    base_seconds_ = seconds_since_1970;
    base_cycles_ = sim_.running() ? sim_.now() : 0;
}

// The calendar stops where it stands when the clock goes away and counts on from there when it
// comes back (the part-second it had counted is kept).
void RtcModel::clock_changed() {
    const bool clocked = rcc_.rtc_clocked();
    if (clocked == counting_) return;
    const uint64_t now = sim_.now();
    if (counting_) {
        const uint64_t elapsed = now - base_cycles_;
        base_seconds_ += int64_t(elapsed / kCpuHz);
        base_cycles_ = elapsed % kCpuHz;  // the part-second counted, until the clock is back
    } else {
        base_cycles_ = now - std::min<uint64_t>(base_cycles_, now);
    }
    counting_ = clocked;
}

void RtcModel::reset() {
    // Device time starts again at 0: the calendar stands where the last run left its base.
    base_cycles_ = 0;
    counting_ = rcc_.rtc_clocked();
    unlock_step_ = 0;
    init_mode_ = false;
    init_ready_ = false;
    init_event_ = {};
}

namespace {
// A count of seconds since 1970 as the calendar shows it.
struct Calendar {
    int year;
    unsigned month, day, hours, minutes, seconds, weekday;  // weekday 1 (Monday) .. 7
};
Calendar calendar_of(int64_t seconds) {
    const int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    const int64_t in_day = seconds - days * 86400;
    Calendar c{};
    civil_from_days(days, c.year, c.month, c.day);
    c.hours = unsigned(in_day / 3600);
    c.minutes = unsigned(in_day / 60 % 60);
    c.seconds = unsigned(in_day % 60);
    c.weekday = unsigned((days + 3) % 7 + 1);  // 1970-01-01 was a Thursday (4)
    return c;
}
}  // namespace

std::string RtcModel::calendar_text() const {
    const Calendar c = calendar_of(seconds_now());
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02u:%02u:%02u", c.year, c.month, c.day, c.hours, c.minutes, c.seconds);
    return text;
}

void RtcModel::power_cycle() {
    base_seconds_ = kResetSeconds;
    base_cycles_ = 0;
    std::fill(std::begin(backup_), std::end(backup_), 0u);
    prer_ = kResetPrer;
}

uint32_t RtcModel::read(uint32_t address, unsigned) {
    if (address >= TAMP_BASE) {
        const uint32_t offset = address - TAMP_BASE;
        return offset >= 0x100 && offset < 0x180 ? backup_[(offset - 0x100) / 4] : 0;
    }
    const Calendar c = calendar_of(seconds_now());
    const uint32_t tr = (bcd(c.hours) << 16) | (bcd(c.minutes) << 8) | bcd(c.seconds);
    const uint32_t dr = (bcd(uint32_t(c.year % 100)) << 16) | (c.weekday << 13) | (bcd(c.month) << 8) | bcd(c.day);
    switch (address - RTC_BASE) {
        case kRtcTr: return init_mode_ ? shadow_tr_ : tr;
        case kRtcDr: return init_mode_ ? shadow_dr_ : dr;
        case kRtcIcsr: {
            // INITS: the year is not the backup domain reset's 00. RSF: the shadow registers
            // follow the calendar, which they do only while the RTC is clocked.
            const uint32_t year_bcd = ((init_mode_ ? shadow_dr_ : dr) >> 16) & 0xFF;
            return (init_mode_ ? RTC_ICSR_INIT : 0) | (init_ready_ ? RTC_ICSR_INITF : 0) |
                   (counting_ && !init_mode_ ? RTC_ICSR_RSF : 0) | (year_bcd != 0 ? RTC_ICSR_INITS : 0);
        }
        case kRtcPrer: return prer_;
        default: return 0;
    }
}

void RtcModel::enter_init() {
    // RM0456, RTC calendar initialization: INITF follows INIT within two RTCCLK periods, and only
    // with the RTC clocked; without its clock it never comes.
    if (!rcc_.rtc_clocked()) {
        sim_.model_error("RTC", "ICSR", "INIT",
                         "initialization mode with the RTC unclocked (RCC BDCR: RTCSEL = LSE, RTCEN = 1, LSE ready): INITF "
                         "never sets");
    }
    shadow_tr_ = read(RTC_BASE + kRtcTr, 4);
    shadow_dr_ = read(RTC_BASE + kRtcDr, 4);
    init_mode_ = true;
    constexpr uint64_t kTwoRtcClocks = (2 * kCpuHz + LSE_VALUE - 1) / LSE_VALUE;
    init_event_ = sim_.schedule_at(sim_.now() + kTwoRtcClocks, [this] {
        init_event_ = {};
        init_ready_ = true;
    });
}

void RtcModel::exit_init() {
    sim_.cancel(init_event_);
    init_mode_ = false;
    init_ready_ = false;
    const int year = 2000 + int(from_bcd((shadow_dr_ >> 16) & 0xFF));
    const int64_t days = days_from_civil(year, from_bcd((shadow_dr_ >> 8) & 0x1F), from_bcd(shadow_dr_ & 0x3F));
    const int64_t in_day = int64_t(from_bcd((shadow_tr_ >> 16) & 0x3F)) * 3600 + from_bcd((shadow_tr_ >> 8) & 0x7F) * 60 +
                           from_bcd(shadow_tr_ & 0x7F);
    base_seconds_ = days * 86400 + in_day;
    base_cycles_ = counting_ ? sim_.now() : 0;
}

void RtcModel::write(uint32_t address, unsigned, uint32_t value) {
    if (!pwr_.backup_writable()) {
        sim_.model_error(address >= TAMP_BASE ? "TAMP: written while the backup domain is write-protected (PWR DBPR.DBP = 0)"
                                              : "RTC: written while the backup domain is write-protected (PWR DBPR.DBP = 0)");
        return;
    }
    if (address >= TAMP_BASE) {
        const uint32_t offset = address - TAMP_BASE;
        if (offset >= 0x100 && offset < 0x180) backup_[(offset - 0x100) / 4] = value;
        return;
    }
    using RtcKey = stm32u5::rtc::KEY;
    const uint32_t offset = address - RTC_BASE;
    if (offset == kRtcWpr) {
        const uint32_t key = value & 0xFF;
        unlock_step_ = key == uint32_t(RtcKey::Deactivate1) ? 1 : (key == uint32_t(RtcKey::Deactivate2) && unlock_step_ == 1 ? 2 : 0);
        return;
    }
    // RM0456, RTC register write protection: after a reset every RTC register but WPR is locked
    // until the two keys are written. TR, DR and PRER take writes only in initialization mode.
    if (unlock_step_ != 2) {
        switch (offset) {
            case kRtcTr: sim_.model_error("RTC TR: written while write-protected (RTC_WPR keys 0xCA, 0x53 first)"); return;
            case kRtcDr: sim_.model_error("RTC DR: written while write-protected (RTC_WPR keys 0xCA, 0x53 first)"); return;
            case kRtcIcsr: sim_.model_error("RTC ICSR: written while write-protected (RTC_WPR keys 0xCA, 0x53 first)"); return;
            case kRtcPrer: sim_.model_error("RTC PRER: written while write-protected (RTC_WPR keys 0xCA, 0x53 first)"); return;
            default: sim_.model_error("RTC: a register written while write-protected (RTC_WPR keys 0xCA, 0x53 first)"); return;
        }
    }
    if (!init_ready_) {
        switch (offset) {
            case kRtcTr: sim_.model_error("RTC TR: written outside initialization mode (ICSR.INIT set and INITF seen first)"); return;
            case kRtcDr: sim_.model_error("RTC DR: written outside initialization mode (ICSR.INIT set and INITF seen first)"); return;
            case kRtcPrer:
                sim_.model_error("RTC PRER: written outside initialization mode (ICSR.INIT set and INITF seen first)");
                return;
            default: break;
        }
    }
    switch (offset) {
        case kRtcIcsr:
            if ((value & RTC_ICSR_INIT) && !init_mode_) {
                enter_init();
            } else if (!(value & RTC_ICSR_INIT) && init_mode_) {
                exit_init();
            }
            break;
        case kRtcTr: shadow_tr_ = value; break;
        case kRtcDr: shadow_dr_ = value; break;
        case kRtcPrer:
            // RM0456, RTC_PRER: "the initialization must be performed in two separate write
            // accesses" — one factor at a time.
            if ((value ^ prer_) & RTC_PRER_PREDIV_S_Msk && (value ^ prer_) & RTC_PRER_PREDIV_A_Msk) {
                sim_.model_error("RTC", "PRER", "PREDIV_A/PREDIV_S", "both factors changed in one write (two separate writes)");
            }
            prer_ = value & (RTC_PRER_PREDIV_A_Msk | RTC_PRER_PREDIV_S_Msk);
            break;
        default: break;
    }
}

DbgmcuModel::DbgmcuModel() : RegisterFileModel(DBGMCU_BASE, 0x100) {}

}  // namespace sim

namespace sim {

void SerialCapture::on_frame(UsartModel&, const WireFrame& frame) {
    const std::optional<uint16_t> data = UsartModel::decode_at(frame, baud);
    const char c = data ? char(*data) : '?';
    text.push_back(c);
    if (listener) listener(&c, 1);
    if (c == '\n' && line_listener) {
        const size_t start = text.size() >= 2 ? text.rfind('\n', text.size() - 2) : std::string::npos;
        std::string_view line(text);
        line = line.substr(start == std::string::npos ? 0 : start + 1);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        line_listener(line);
    }
}

}  // namespace sim
