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

RccModel::RccModel() : RegisterFileModel(RCC_BASE, 0x400) {}
bool RccModel::pwr_clock_enabled() const { return (word(0x94) & RCC_AHB3ENR_PWREN) != 0; }

PwrModel::PwrModel(const RccModel& rcc) : RegisterFileModel(PWR_BASE, 0x400), rcc_(rcc) {}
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
