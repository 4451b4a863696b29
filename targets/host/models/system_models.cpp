#include "models/system_models.h"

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
}

void RccModel::reset() {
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
}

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
    RegisterFileModel::write(address, size, value);
    RegisterFileModel::write(RCC_BASE + offset, 4, table_.apply(offset, before, word(offset)));
    const uint32_t asserted = word(offset) & ~before;
    for (const ResetWatch& w : reset_watches_) {
        if (w.reset_offset == offset && (asserted >> w.bit) & 1u) w.action();
    }
    settle();
}

// Oscillators and PLLs are ready as soon as they are on (their start-up time is not modelled);
// the switch takes a source only once it is ready.
void RccModel::settle() {
    uint32_t cr = word(kRccCr);
    auto ready = [&](uint32_t on, uint32_t rdy) { cr = (cr & on) ? (cr | rdy) : (cr & ~rdy); };
    ready(RCC_CR_MSISON, RCC_CR_MSISRDY);
    ready(RCC_CR_HSION, RCC_CR_HSIRDY);
    ready(RCC_CR_HSEON, RCC_CR_HSERDY);
    for (int pll = 0; pll < 3; ++pll) {
        const uint32_t src = word(kRccPll1Cfgr + 4u * uint32_t(pll)) & 3u;
        const bool source_ready = (src == 1 && (cr & RCC_CR_MSISRDY)) || (src == 2 && (cr & RCC_CR_HSIRDY)) ||
                                  (src == 3 && (cr & RCC_CR_HSERDY));
        const uint32_t on = 1u << (24 + 2 * pll), rdy = on << 1;
        cr = (cr & on) && source_ready ? (cr | rdy) : (cr & ~rdy);
    }
    RegisterFileModel::write(RCC_BASE + kRccCr, 4, cr);
    uint32_t bdcr = word(kRccBdcr);
    bdcr = (bdcr & RCC_BDCR_LSEON) ? (bdcr | RCC_BDCR_LSERDY) : (bdcr & ~RCC_BDCR_LSERDY);
    RegisterFileModel::write(RCC_BASE + kRccBdcr, 4, bdcr);

    uint32_t cfgr1 = word(kRccCfgr1);
    const uint32_t sw = cfgr1 & RCC_CFGR1_SW_Msk;
    const uint32_t ready_bits[4] = {RCC_CR_MSISRDY, RCC_CR_HSIRDY, RCC_CR_HSERDY, RCC_CR_PLL1RDY};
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
bool PwrModel::backup_writable() const { return (word(0x28) & PWR_DBPR_DBP) != 0; }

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

int64_t RtcModel::seconds_now() const { return seconds_at_zero_ + int64_t(sim_.now() / kCpuHz); }

void RtcModel::reset() {
    unlock_step_ = 0;
    init_mode_ = false;
}

uint32_t RtcModel::read(uint32_t address, unsigned) {
    if (address >= TAMP_BASE) {
        const uint32_t offset = address - TAMP_BASE;
        return offset >= 0x100 && offset < 0x180 ? backup_[(offset - 0x100) / 4] : 0;
    }
    const int64_t seconds = seconds_now();
    const int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    const int64_t in_day = seconds - days * 86400;
    int year;
    unsigned month, day;
    civil_from_days(days, year, month, day);
    const unsigned weekday = unsigned((days + 3) % 7 + 1);  // 1970-01-01 was a Thursday (4)
    switch (address - RTC_BASE) {
        case kRtcTr:
            if (init_mode_) return shadow_tr_;
            return (bcd(uint32_t(in_day / 3600)) << 16) | (bcd(uint32_t(in_day / 60 % 60)) << 8) | bcd(uint32_t(in_day % 60));
        case kRtcDr:
            if (init_mode_) return shadow_dr_;
            return (bcd(uint32_t(year % 100)) << 16) | (weekday << 13) | (bcd(month) << 8) | bcd(day);
        case kRtcIcsr: return (init_mode_ ? (1u << 7) | (1u << 6) : 0) | (1u << 5) | (seconds_at_zero_ != 946684800 ? 1u << 4 : 0);
        case kRtcPrer: return prer_;
        default: return 0;
    }
}

void RtcModel::write(uint32_t address, unsigned, uint32_t value) {
    if (!pwr_.backup_writable()) return;
    if (address >= TAMP_BASE) {
        const uint32_t offset = address - TAMP_BASE;
        if (offset >= 0x100 && offset < 0x180) backup_[(offset - 0x100) / 4] = value;
        return;
    }
    const uint32_t offset = address - RTC_BASE;
    if (offset == kRtcWpr) {
        unlock_step_ = value == 0xCA ? 1 : (value == 0x53 && unlock_step_ == 1 ? 2 : 0);
        return;
    }
    if (unlock_step_ != 2) return;  // write-protected
    switch (offset) {
        case kRtcIcsr:
            if ((value & (1u << 7)) && !init_mode_) {
                init_mode_ = true;
                shadow_tr_ = read(RTC_BASE + kRtcTr, 4);
                init_mode_ = false;
                shadow_dr_ = read(RTC_BASE + kRtcDr, 4);
                init_mode_ = true;
            } else if (!(value & (1u << 7)) && init_mode_) {
                init_mode_ = false;
                const int year = 2000 + int(from_bcd((shadow_dr_ >> 16) & 0xFF));
                const int64_t days = days_from_civil(year, from_bcd((shadow_dr_ >> 8) & 0x1F), from_bcd(shadow_dr_ & 0x3F));
                const int64_t in_day = int64_t(from_bcd((shadow_tr_ >> 16) & 0x3F)) * 3600 +
                                       from_bcd((shadow_tr_ >> 8) & 0x7F) * 60 + from_bcd(shadow_tr_ & 0x7F);
                seconds_at_zero_ = days * 86400 + in_day - int64_t(sim_.now() / kCpuHz);
            }
            break;
        case kRtcTr:
            if (init_mode_) shadow_tr_ = value;
            break;
        case kRtcDr:
            if (init_mode_) shadow_dr_ = value;
            break;
        case kRtcPrer:
            if (init_mode_) prer_ = value;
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
