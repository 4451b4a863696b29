#include "models/sdmmc_model.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "stm32u5/stm32u5xx.h"

namespace sim {
namespace {

constexpr uint32_t kPower = 0x00, kClkcr = 0x04, kArg = 0x08, kCmd = 0x0C, kRespcmd = 0x10, kResp1 = 0x14, kDtimer = 0x24,
                   kDlen = 0x28, kDctrl = 0x2C, kDcount = 0x30, kSta = 0x34, kIcr = 0x38, kMask = 0x3C, kIdmactrl = 0x50,
                   kIdmabase = 0x58, kFifo = 0x80;
constexpr uint16_t kRca = 0xB368;
constexpr uint64_t kAccessUs = 100;      // read access time before the first block
constexpr uint64_t kProgramUs = 60;      // programming busy per written block
constexpr unsigned kPowerUpCalls = 3;    // ACMD41 answers busy this many times after power-up
// Card status bits (R1): the same in the SD Physical Layer Specification and JEDEC eMMC.
constexpr uint32_t kR1Error = 1u << 19, kR1IllegalCommand = 1u << 22, kR1OutOfRange = 1u << 31, kR1SwitchError = 1u << 7;
// The highest card clock per timing mode: SD default speed 25 MHz, SD high speed 50 MHz (SD
// Physical Layer Simplified Specification, bus timing); eMMC backward-compatible (legacy) timing
// 26 MHz, high-speed timing 52 MHz (JEDEC JESD84, bus timing).
constexpr uint32_t kSdDefaultHz = 25'000'000, kSdHighSpeedHz = 50'000'000, kEmmcLegacyHz = 26'000'000,
                   kEmmcHighSpeedHz = 52'000'000;

// A register of `bits` bits, most significant first, filled field by field.
struct Bits {
    std::vector<uint8_t> bytes;
    explicit Bits(unsigned bits) : bytes(bits / 8, 0) {}
    void set(unsigned hi, unsigned lo, uint64_t value) {
        const unsigned total = unsigned(bytes.size()) * 8;
        for (unsigned b = lo; b <= hi; ++b, value >>= 1) {
            const unsigned from_top = total - 1 - b;
            if (value & 1) bytes[from_top / 8] |= uint8_t(0x80 >> (from_top % 8));
        }
    }
    std::array<uint32_t, 4> words() const {
        std::array<uint32_t, 4> out{};
        for (int w = 0; w < 4; ++w) {
            out[size_t(w)] = (uint32_t(bytes[w * 4]) << 24) | (uint32_t(bytes[w * 4 + 1]) << 16) |
                             (uint32_t(bytes[w * 4 + 2]) << 8) | uint32_t(bytes[w * 4 + 3]);
        }
        out[3] &= ~1u;
        return out;
    }
};

// The CID register of the card (SD layout; the eMMC device keeps no revision in it).
Bits cid_register(const CardDescription& d, bool with_revision) {
    Bits cid(128);
    cid.set(127, 120, d.manufacturer_id);
    const std::string oem = d.oem_id + "  ";
    cid.set(119, 104, (uint64_t(uint8_t(oem[0])) << 8) | uint8_t(oem[1]));
    const std::string name = d.product_name + "     ";
    uint64_t pnm = 0;
    for (int i = 0; i < 5; ++i) pnm = (pnm << 8) | uint8_t(name[size_t(i)]);
    cid.set(103, 64, pnm);
    if (with_revision) {
        cid.set(63, 60, d.revision_major);
        cid.set(59, 56, d.revision_minor);
    }
    cid.set(55, 24, d.serial);
    cid.set(19, 12, uint64_t(d.manufacturing_year - 2000));
    cid.set(11, 8, d.manufacturing_month);
    return cid;
}

}  // namespace

void SdmmcModel::reset() {
    power_ = clkcr_ = arg_ = respcmd_ = dtimer_ = dlen_ = dctrl_ = sta_ = mask_ = idmactrl_ = idmabase_ = 0;
    std::memset(resp_, 0, sizeof resp_);
    fifo_.clear();
    cmd_event_ = {};
    data_event_ = {};
    state_ = State::Idle;
    app_cmd_ = false;
    high_capacity_ = false;
    rca_ = 0;
    op_cond_calls_ = 0;
    card_width_ = 1;
    sd_high_speed_ = false;
    status_errors_ = 0;
    blocks_read_ = blocks_written_ = 0;
    ext_csd_.assign(512, 0);
    ext_csd_[196] = 0x07;  // device type: 26 and 52 MHz high speed, DDR
    ext_csd_[192] = 8;     // EXT_CSD revision
    ext_csd_[202] = 0x21;  // power class at 52 MHz: 4-bit 1, 8-bit 2
    ext_csd_[203] = 0x10;  // at 26 MHz: 4-bit 0, 8-bit 1
    ext_csd_[239] = 0x32;  // DDR at 52 MHz
}

uint32_t SdmmcModel::card_clock_hz() const {
    const uint32_t div = clkcr_ & SDMMC_CLKCR_CLKDIV_Msk;
    return div == 0 ? kKernelHz : kKernelHz / (2 * div);
}

unsigned SdmmcModel::bus_width() const {
    const unsigned w = (clkcr_ >> SDMMC_CLKCR_WIDBUS_Pos) & 3u;
    return w == 1 ? 4 : w == 2 ? 8 : 1;
}

uint32_t SdmmcModel::card_clock_limit_hz() const {
    if (kind == CardKind::Emmc) return card_high_speed() ? kEmmcHighSpeedHz : kEmmcLegacyHz;
    return card_high_speed() ? kSdHighSpeedHz : kSdDefaultHz;
}

void SdmmcModel::model_error(const char* reg, const char* field, const char* rule) {
    sim_.model_error("SDMMC1", reg, field, rule);
}

uint64_t SdmmcModel::clocks(uint64_t n) const { return n * kCpuHz / card_clock_hz(); }

void SdmmcModel::update_irq() { sim_.set_line_level(16 + irq_, (sta_ & mask_) != 0); }

uint32_t SdmmcModel::read(uint32_t address, unsigned) {
    const uint32_t offset = address - SDMMC1_BASE;
    if (offset >= kResp1 && offset < kResp1 + 16) return resp_[(offset - kResp1) / 4];
    if (offset >= kFifo && offset < kFifo + 0x40) {
        if (fifo_.empty()) return 0;
        const uint32_t w = fifo_.front();
        fifo_.pop_front();
        if (fifo_.empty()) {
            sta_ |= SDMMC_STAR_DATAEND | SDMMC_STAR_DBCKEND;
            sta_ &= ~SDMMC_STAR_DPSMACT;
            update_irq();
        }
        return w;
    }
    switch (offset) {
        case kPower: return power_;
        case kClkcr: return clkcr_;
        case kArg: return arg_;
        case kRespcmd: return respcmd_;
        case kDtimer: return dtimer_;
        case kDlen: return dlen_;
        case kDctrl: return dctrl_;
        case kDcount: return 0;
        case kSta: return sta_ | (fifo_.empty() ? SDMMC_STAR_RXFIFOE : 0u);
        case kMask: return mask_;
        case kIdmactrl: return idmactrl_;
        case kIdmabase: return idmabase_;
        default: return 0;
    }
}

void SdmmcModel::write(uint32_t address, unsigned, uint32_t value) {
    const uint32_t offset = address - SDMMC1_BASE;
    switch (offset) {
        case kPower:
            if ((value & 3u) == SDMMC_POWER_PWRCTRL_ON && power_ != SDMMC_POWER_PWRCTRL_ON && kernel_hz_ &&
                kernel_hz_() != kKernelHz) {
                char rule[160];
                std::snprintf(rule, sizeof rule,
                              "the card powered on with a kernel clock of %u Hz (48 MHz expected: CCIPR2.SDMMCSEL = ICLK, "
                              "CCIPR1.ICLKSEL on a running 48 MHz source)",
                              unsigned(kernel_hz_()));
                model_error("POWER", "PWRCTRL", rule);
            }
            power_ = value & 3u;
            if (power_ != SDMMC_POWER_PWRCTRL_ON) state_ = State::Idle;
            break;
        case kClkcr: clkcr_ = value; break;
        case kArg: arg_ = value; break;
        case kCmd:
            if (value & SDMMC_CMDR_CPSMEN) command(value);
            break;
        case kDtimer: dtimer_ = value; break;
        case kDlen: dlen_ = value; break;
        case kDctrl:
            dctrl_ = value & ~SDMMC_DCTRL_FIFORST;
            if (value & SDMMC_DCTRL_FIFORST) fifo_.clear();
            break;
        case kIcr: sta_ &= ~value; break;
        case kMask: mask_ = value; break;
        case kIdmactrl: idmactrl_ = value; break;
        case kIdmabase: idmabase_ = value; break;
        default: break;
    }
    update_irq();
}

uint32_t SdmmcModel::r1() const {
    static const uint32_t codes[] = {0, 1, 2, 3, 4, 5, 6, 7};
    return (codes[unsigned(state_)] << 9) | (state_ == State::Transfer ? 1u << 8 : 0u) | (app_cmd_ ? 1u << 5 : 0u) |
           status_errors_;
}

void SdmmcModel::respond_short(uint32_t value) {
    resp_[0] = value;
    resp_[1] = resp_[2] = resp_[3] = 0;
}

void SdmmcModel::respond_long(const uint32_t words[4]) {
    for (int i = 0; i < 4; ++i) resp_[i] = words[i];
}

uint32_t SdmmcModel::block_of(uint32_t address) const { return high_capacity_ ? address : address / SdCard::kBlockBytes; }

void SdmmcModel::command(uint32_t cmd) {
    const unsigned index = cmd & 0x3F;
    const unsigned wait = (cmd >> SDMMC_CMDR_WAITRESP_Pos) & 3u;
    const bool app = app_cmd_;
    app_cmd_ = false;
    sta_ |= SDMMC_STAR_CPSMACT;
    bool answered = true;
    bool long_response = false;
    const bool present = card_.present() && power_ == SDMMC_POWER_PWRCTRL_ON;
    const uint32_t sectors = card_.is_image() ? card_.image_sectors() : card_.description().sectors;
    bool start_data = false;
    if (present && card_clock_hz() > card_clock_limit_hz()) {
        // Composed on the stack: the run's end abandons this frame unwound, so nothing here may own heap memory.
        char rule[160];
        std::snprintf(rule, sizeof rule, "gives a %u Hz card clock, above the %u Hz the card accepts in its %s timing",
                      unsigned(card_clock_hz()), unsigned(card_clock_limit_hz()),
                      card_high_speed() ? "high-speed" : kind == CardKind::Emmc ? "backward-compatible" : "default-speed");
        model_error("CLKCR", "CLKDIV", rule);
    }
    if (present && kind == CardKind::Emmc) {
        emmc_command(index, &answered, &long_response, &start_data, sectors);
    } else if (!present) {
        answered = false;
    } else if (app && (index == 41 || index == 6 || index == 13 || index == 51)) {
        switch (index) {
            case 41:  // SD_SEND_OP_COND
                if (++op_cond_calls_ > kPowerUpCalls) {
                    high_capacity_ = kind == CardKind::SdV2High && (arg_ & (1u << 30));
                    state_ = State::Ready;
                    respond_short(0x80FF8000u | (high_capacity_ ? 1u << 30 : 0u));
                } else {
                    respond_short(0x00FF8000u);
                }
                break;
            case 6:  // SET_BUS_WIDTH: 00 one bit, 10 four bits (only as the SCR offers them)
                if ((arg_ & 3u) == 2 && faults.one_bit_only) {
                    answered = false;
                } else if ((arg_ & 3u) == 0 || (arg_ & 3u) == 2) {
                    card_width_ = (arg_ & 3u) == 2 ? 4 : 1;
                    respond_short(r1() | (1u << 5));
                } else {
                    answered = false;
                }
                break;
            case 13:  // SD_STATUS: 64 bytes on the data lines
            case 51: {  // SEND_SCR: 8 bytes
                respond_short(r1() | (1u << 5));
                std::vector<uint8_t> bytes;
                if (index == 51) {
                    // SCR_STRUCTURE 0, SD_SPEC (0: 1.0 and 1.01, no CMD6; 2: 2.00), security,
                    // SD_BUS_WIDTHS (bit 0: 1 bit, bit 2: 4 bits).
                    bytes = {uint8_t(kind == CardKind::SdV1 ? 0x00 : 0x02), uint8_t(faults.one_bit_only ? 0x21 : 0x25),
                             0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
                } else {
                    bytes.assign(64, 0);
                    bytes[0] = card_width_ == 4 ? 0x80 : 0x00;  // DAT_BUS_WIDTH
                    bytes[8] = 0x04;                             // speed class 10
                    bytes[9] = 0x00;
                    bytes[10] = 0x90;                            // AU 4 MB
                }
                send_register(bytes);
                break;
            }
            default: break;
        }
    } else {
        switch (index) {
            case 0:
                state_ = State::Idle;
                op_cond_calls_ = 0;
                break;
            case 8:  // SEND_IF_COND: v2 cards echo the check pattern
                if (kind == CardKind::SdV1) {
                    answered = false;
                } else {
                    respond_short(arg_ & 0xFFFu);
                }
                break;
            case 55:
                app_cmd_ = true;
                respond_short(r1() | (1u << 5));
                break;
            case 2: {  // ALL_SEND_CID
                if (state_ != State::Ready) {
                    answered = false;
                    break;
                }
                respond_long(cid_register(card_.description(), true).words().data());
                long_response = true;
                state_ = State::Ident;
                break;
            }
            case 3:  // SEND_RELATIVE_ADDR
                rca_ = kRca;
                state_ = State::Standby;
                respond_short((uint32_t(rca_) << 16) | (3u << 9));
                break;
            case 9: {  // SEND_CSD
                Bits csd(128);
                if (high_capacity_) {
                    csd.set(127, 126, 1);
                    csd.set(103, 96, 0x32);     // 25 MHz
                    csd.set(83, 80, 9);
                    csd.set(69, 48, sectors / 1024 - 1);
                } else {
                    // C_SIZE_MULT 7 (x512) and the block length that makes C_SIZE fit 12 bits.
                    unsigned bl = 9;
                    while (bl < 11 && uint64_t(sectors) * 512 / (uint64_t(1) << bl) / 512 > 4096) ++bl;
                    csd.set(103, 96, 0x32);
                    csd.set(83, 80, bl);
                    csd.set(73, 62, uint64_t(sectors) * 512 / (uint64_t(1) << bl) / 512 - 1);
                    csd.set(49, 47, 7);
                }
                respond_long(csd.words().data());
                long_response = true;
                break;
            }
            case 7:  // SELECT_CARD
                state_ = (arg_ >> 16) == rca_ ? State::Transfer : State::Standby;
                respond_short(r1());
                break;
            case 6:  // SWITCH_FUNC (class 10, from SD 1.10 on): 64 bytes of status on the data lines
                if (kind == CardKind::SdV1 || state_ != State::Transfer) {
                    answered = false;
                    break;
                }
                respond_short(r1());
                switch_function();
                break;
            case 13:
                respond_short(r1());
                status_errors_ = 0;  // the error bits are cleared once they have been read
                break;
            case 16: respond_short(r1()); break;
            case 12:  // STOP_TRANSMISSION: a data transfer still under way is aborted
                abort_data();
                state_ = State::Transfer;
                respond_short(r1());
                break;
            case 17:
            case 18:
            case 24:
            case 25: {
                if (state_ != State::Transfer) {
                    respond_short(r1() | kR1IllegalCommand);  // ILLEGAL_COMMAND
                    break;
                }
                const uint32_t blocks = dlen_ / SdCard::kBlockBytes;
                const uint32_t first = block_of(arg_);
                if (blocks == 0 || first >= sectors || blocks > sectors - first) {
                    respond_short(r1() | kR1OutOfRange);  // OUT_OF_RANGE
                    break;
                }
                respond_short(r1());
                writing_ = index >= 24;
                data_block_ = first;
                data_blocks_ = blocks;
                state_ = writing_ ? State::Receiving : State::Sending;
                start_data = true;
                break;
            }
            default: answered = false; break;
        }
    }
    if (start_data) check_data_width();
    // The command (48 bits) and its response (48 or 136 bits) on the command line.
    const uint64_t bits = 48 + (answered && wait != 0 ? (long_response ? 136 : 48) : 64);
    respcmd_ = index;
    cmd_event_ = sim_.schedule_at(sim_.now() + clocks(bits), [this, answered, wait, start_data] {
        cmd_event_ = {};
        sta_ &= ~SDMMC_STAR_CPSMACT;
        if (wait == 0) {
            sta_ |= SDMMC_STAR_CMDSENT;
        } else if (!answered) {
            sta_ |= SDMMC_STAR_CTIMEOUT;
        } else {
            sta_ |= SDMMC_STAR_CMDREND;
        }
        if (start_data) {
            sta_ |= SDMMC_STAR_DPSMACT;
            const uint64_t per_block = bus_width() == 4 ? 1024 + 18 : bus_width() == 8 ? 512 + 18 : 4096 + 18;
            const uint64_t busy = writing_ ? kProgramUs * (kCpuHz / 1'000'000) * data_blocks_ : kAccessUs * (kCpuHz / 1'000'000);
            // A write that never completes keeps the data path busy: nothing ends it but a stop.
            if (!(writing_ && faults.write_never_completes)) {
                data_event_ = sim_.schedule_at(sim_.now() + clocks(per_block * data_blocks_) + busy, [this] {
                    data_event_ = {};
                    finish_data();
                });
            }
        }
        update_irq();
    });
}

// An eMMC device: CMD1 power-up, CMD3 address, EXT_CSD by CMD8, CMD6 switches of EXT_CSD bytes.
void SdmmcModel::emmc_command(unsigned index, bool* answered, bool* long_response, bool* start_data, uint32_t sectors) {
    switch (index) {
        case 0:
            state_ = State::Idle;
            op_cond_calls_ = 0;
            break;
        case 1:  // SEND_OP_COND: sector addressing (0xC0 in the top byte)
            if (++op_cond_calls_ > kPowerUpCalls) {
                high_capacity_ = true;
                state_ = State::Ready;
                respond_short(0xC0FF8080u);
            } else {
                respond_short(0x40FF8080u);
            }
            break;
        case 2: {
            respond_long(cid_register(card_.description(), false).words().data());
            *long_response = true;
            state_ = State::Ident;
            break;
        }
        case 3:  // SET_RELATIVE_ADDR: the host assigns the address (0 is reserved); the answer is R1
            if (state_ != State::Ident || (arg_ >> 16) == 0) {
                *answered = false;
                break;
            }
            respond_short(r1());
            rca_ = uint16_t(arg_ >> 16);
            state_ = State::Standby;
            break;
        case 9: {
            Bits csd(128);
            csd.set(127, 126, 3);  // version in EXT_CSD
            csd.set(83, 80, 9);
            csd.set(73, 62, 0xFFF);  // "more than 2 GB": the size is EXT_CSD's
            csd.set(49, 47, 7);
            respond_long(csd.words().data());
            *long_response = true;
            break;
        }
        case 7:
            state_ = (arg_ >> 16) == rca_ ? State::Transfer : State::Standby;
            respond_short(r1());
            break;
        case 8: {  // SEND_EXT_CSD
            for (int i = 0; i < 4; ++i) ext_csd_[212 + size_t(i)] = uint8_t(sectors >> (8 * i));
            respond_short(r1());
            send_register(ext_csd_);
            break;
        }
        case 6: {  // SWITCH: write one EXT_CSD byte
            const unsigned access = (arg_ >> 24) & 3u, at = (arg_ >> 16) & 0xFFu, value = (arg_ >> 8) & 0xFFu;
            const bool writable = at == 183 || at == 185 || at == 187;
            if (access == 3 && writable) {
                ext_csd_[at] = uint8_t(value);
                if (at == 183) card_width_ = value == 2 || value == 6 ? 8 : value == 1 || value == 5 ? 4 : 1;
                respond_short(r1());
            } else {
                respond_short(r1() | kR1SwitchError);  // SWITCH_ERROR
            }
            break;
        }
        case 13:
            respond_short(r1());
            status_errors_ = 0;
            break;
        case 16: respond_short(r1()); break;
        case 12:
            abort_data();
            state_ = State::Transfer;
            respond_short(r1());
            break;
        case 17:
        case 18:
        case 24:
        case 25: {
            const uint32_t blocks = dlen_ / SdCard::kBlockBytes;
            const uint32_t first = block_of(arg_);
            if (state_ != State::Transfer || blocks == 0 || first >= sectors || blocks > sectors - first) {
                respond_short(r1() | kR1OutOfRange);
                break;
            }
            respond_short(r1());
            writing_ = index >= 24;
            data_block_ = first;
            data_blocks_ = blocks;
            state_ = writing_ ? State::Receiving : State::Sending;
            *start_data = true;
            break;
        }
        default: *answered = false; break;
    }
}

void SdmmcModel::abort_data() {
    if ((sta_ & SDMMC_STAR_DPSMACT) == 0) return;
    sim_.cancel(data_event_);
    sta_ = (sta_ & ~SDMMC_STAR_DPSMACT) | SDMMC_STAR_DABORT;
}

void SdmmcModel::check_data_width() {
    if (bus_width() != card_width_) {
        char rule[120];
        std::snprintf(rule, sizeof rule, "data on %u lines to a card switched to %u-bit transfers", bus_width(), card_width_);
        model_error("CLKCR", "WIDBUS", rule);
    }
}

// SD CMD6: mode 0 checks, mode 1 switches; group 1 (access mode) offers default and high speed
// on a high-capacity card, every other group only its default. 0xF in a group leaves it as it is.
void SdmmcModel::switch_function() {
    const bool set = (arg_ >> 31) != 0;
    const bool offers_high_speed = kind == CardKind::SdV2High;
    bool error = false;
    unsigned selected[6] = {};
    for (unsigned group = 0; group < 6; ++group) {
        const unsigned wanted = (arg_ >> (4 * group)) & 0xFu;
        const unsigned current = group == 0 && sd_high_speed_ ? 1u : 0u;
        const bool supported = wanted == 0 || (group == 0 && wanted == 1 && offers_high_speed);
        selected[group] = wanted == 0xF ? current : supported ? wanted : 0xFu;
        error = error || selected[group] == 0xF;
    }
    if (set && !error) sd_high_speed_ = selected[0] == 1;
    Bits status(512);
    status.set(511, 496, error ? 0 : 200);  // maximum current in mA (0: the argument is in error)
    for (unsigned group = 0; group < 6; ++group) {
        const unsigned support = 0x8001u | (group == 0 && offers_high_speed ? 0x2u : 0u);
        status.set(415 + 16 * group, 400 + 16 * group, support);
        status.set(379 + 4 * group, 376 + 4 * group, selected[group]);
    }
    status.set(375, 368, 1);  // data structure version 1: busy bits 367:272 all clear
    send_register(status.bytes);
}

void SdmmcModel::send_register(const std::vector<uint8_t>& bytes) {
    fifo_.clear();
    check_data_width();
    for (size_t i = 0; i < bytes.size(); i += 4) {
        uint32_t w = 0;
        for (size_t k = 0; k < 4 && i + k < bytes.size(); ++k) w |= uint32_t(bytes[i + k]) << (8 * k);
        fifo_.push_back(w);
    }
    sta_ |= SDMMC_STAR_DPSMACT;
}

// The blocks have crossed the bus: the internal DMA has moved them to or from device memory.
void SdmmcModel::finish_data() {
    const bool dma = (idmactrl_ & SDMMC_IDMACTRLR_IDMAEN) != 0;
    if (!writing_ && (faults.crc_on_read || faults.data_timeout)) {
        sta_ |= faults.crc_on_read ? SDMMC_STAR_DCRCFAIL : SDMMC_STAR_DTIMEOUT;
        sta_ &= ~SDMMC_STAR_DPSMACT;
        state_ = State::Transfer;
        update_irq();
        return;
    }
    bool ok = dma && card_.is_image();
    auto* memory = reinterpret_cast<uint8_t*>(uintptr_t(idmabase_));
    if (ok && writing_ && faults.program_error) {
        // The blocks crossed the bus; programming them failed, which only the card status tells.
        status_errors_ |= kR1Error;
        blocks_written_ += data_blocks_;
        sta_ |= SDMMC_STAR_DATAEND | SDMMC_STAR_DBCKEND;
        sta_ &= ~SDMMC_STAR_DPSMACT;
        state_ = State::Transfer;
        update_irq();
        return;
    }
    if (ok) {
        ok = writing_ ? card_.write_blocks(memory, data_block_, data_blocks_) : card_.read_blocks(memory, data_block_, data_blocks_);
    }
    if (ok) {
        (writing_ ? blocks_written_ : blocks_read_) += data_blocks_;
        sta_ |= SDMMC_STAR_DATAEND | SDMMC_STAR_DBCKEND;
        if (faults.removed_after_blocks != 0 && blocks_read_ + blocks_written_ >= faults.removed_after_blocks) {
            card_.eject();  // pulled out: nothing answers from now on
        }
    } else {
        sta_ |= writing_ ? SDMMC_STAR_TXUNDERR : SDMMC_STAR_DTIMEOUT;
    }
    sta_ &= ~SDMMC_STAR_DPSMACT;
    state_ = State::Transfer;
    update_irq();
}

}  // namespace sim
