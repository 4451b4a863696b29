#include "models/front_matrix_models.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "stm32u5/stm32u5xx.h"

namespace sim {

// ---- OCTOSPI1 --------------------------------------------------------------------------------------

namespace {
constexpr uint32_t kCr = 0x00, kDcr1 = 0x08, kDcr2 = 0x0C, kSr = 0x20, kFcr = 0x24, kDlr = 0x40, kDr = 0x50, kCcr = 0x100;
constexpr size_t kChunk = 64;
}  // namespace

void OctospiModel::reset() {
    cr_ = dcr1_ = dcr2_ = ccr_ = dlr_ = sr_ = 0;
    fifo_.clear();
    busy_ = false;
    event_ = {};
    bytes_sent_ = 0;
}

uint32_t OctospiModel::read(uint32_t address, unsigned) {
    switch (address - OCTOSPI1_BASE) {
        case kCr: return cr_;
        case kDcr1: return dcr1_;
        case kDcr2: return dcr2_;
        case kSr: return sr_ | (busy_ ? OCTOSPI_SR_BUSY : 0u);
        case kDlr: return dlr_;
        case kCcr: return ccr_;
        default: return 0;
    }
}

bool OctospiModel::writing() const {
    return (cr_ & OCTOSPI_CR_EN) && (cr_ & OCTOSPI_CR_FMODE_Msk) == 0 && ((ccr_ >> OCTOSPI_CCR_DMODE_Pos) & 7) == 2;
}

void OctospiModel::write(uint32_t address, unsigned size, uint32_t value) {
    switch (address - OCTOSPI1_BASE) {
        case kCr:
            cr_ = value;
            if (!(value & OCTOSPI_CR_EN)) fifo_.clear();
            break;
        case kDcr1: dcr1_ = value; break;
        case kDcr2: dcr2_ = value; break;
        case kFcr: sr_ &= ~value; break;
        case kDlr: dlr_ = value; break;
        case kCcr: ccr_ = value; break;
        case kDr:
            if (!writing()) return;
            for (unsigned i = 0; i < size; ++i) fifo_.push_back(uint8_t(value >> (8 * i)));
            pump();
            break;
        default: break;
    }
}

// The OCTOSPI's DMA request is burst-level: it asks for one burst whenever its FIFO (32 bytes)
// has FTHRES + 1 bytes free (RM0456 OCTOSPI; ST AN5593: block-level requests are LPTIM's). A
// channel that takes it as a block request, or a burst larger than the room the request
// announces, would overrun the FIFO on the chip.
void OctospiModel::check_dma_request(int channel) {
    // Composed on the stack: the run's end abandons this frame unwound.
    char reg[16], rule[160];
    const uint32_t tr1 = dma_.channel_word(uint32_t(channel), 0x40);
    const uint32_t tr2 = dma_.channel_word(uint32_t(channel), 0x44);
    if (DMA_CTR2_BREQ.of(tr2) == stm32u5::gpdma::BREQ::Block) {
        std::snprintf(reg, sizeof reg, "C%dTR2", channel);
        sim_.model_error("GPDMA1", reg, "BREQ", "block-level request for OCTOSPI1, whose request is burst-level");
    }
    const uint32_t burst = (DMA_CTR1_DBL_1.of(tr1) + 1) << uint32_t(DMA_CTR1_DDW.of(tr1));
    const uint32_t room = uint32_t(OCTOSPI_CR_FTHRES.of(cr_)) + 1;
    if (burst > room) {
        std::snprintf(rule, sizeof rule, "the request announces %u free FIFO bytes, the GPDMA1 channel %d burst writes %u",
                      unsigned(room), channel, unsigned(burst));
        sim_.model_error("OCTOSPI1", "CR", "FTHRES", rule);
    }
}

void OctospiModel::pump() {
    if (busy_ || !writing()) return;
    std::vector<uint8_t> bytes;
    while (!fifo_.empty() && bytes.size() < kChunk) {
        bytes.push_back(fifo_.front());
        fifo_.pop_front();
    }
    if (bytes.empty() && (cr_ & OCTOSPI_CR_DMAEN)) {
        const int channel = dma_.channel_for_request(GPDMA1_REQUEST_OCTOSPI1);
        if (channel >= 0) check_dma_request(channel);
        bytes.resize(kChunk);
        bytes.resize(dma_.transfer(channel, bytes.data(), kChunk, false));
    }
    if (bytes.empty()) {
        chain_.idle();  // the clock stops, the lines go low
        for (const TracePin* pin : {&trace_le_, &trace_dclk_, &trace_sdi_}) {
            if (*pin) pin->set(double(sim_.now()), false);
        }
        return;
    }
    busy_ = true;
    const uint64_t per_byte = 4 * uint64_t((dcr2_ & OCTOSPI_DCR2_PRESCALER_Msk) + 1);
    if (trace_dclk_ || trace_le_ || trace_sdi_) trace_bytes(bytes, per_byte / 4);
    // Timed before the bytes move into the event (argument order is the compiler's choice).
    const uint64_t done = sim_.now() + per_byte * bytes.size();
    event_ = sim_.schedule_at(done, [this, bytes = std::move(bytes)] {
        event_ = {};
        busy_ = false;
        for (uint8_t b : bytes) chain_.octospi_byte(b);
        bytes_sent_ += bytes.size();
        pump();
    });
}

// Dual-line mode: each DCLK period carries a bit pair, IO1 (LE) the odd bit and IO0 (SDI) the
// even one, bits 7/6 first; both are out on the falling clock and the chips take them as it rises.
void OctospiModel::trace_bytes(const std::vector<uint8_t>& bytes, uint64_t clock_cycles) {
    double t = double(sim_.now());
    const double half = double(clock_cycles) / 2;
    for (const uint8_t byte : bytes) {
        for (int pair = 3; pair >= 0; --pair) {
            if (trace_dclk_) trace_dclk_.set(t, false);
            if (trace_le_) trace_le_.set(t, ((byte >> (2 * pair + 1)) & 1) != 0);
            if (trace_sdi_) trace_sdi_.set(t, ((byte >> (2 * pair)) & 1) != 0);
            if (trace_dclk_) trace_dclk_.set(t + half, true);
            t += double(clock_cycles);
        }
    }
}

// ---- timers ----------------------------------------------------------------------------------------

namespace {
constexpr uint32_t kTimCr1 = 0x00, kTimSmcr = 0x08, kTimDier = 0x0C, kTimSr = 0x10, kTimEgr = 0x14, kTimCnt = 0x24, kTimCcr1 = 0x34;
}

void TimerModel::reset() {
    std::fill(std::begin(regs_), std::end(regs_), 0u);
    started_ = 0;
    cc1_event_ = {};
}

uint32_t TimerModel::read(uint32_t address, unsigned) {
    const uint32_t offset = address - base_;
    if (offset >= sizeof regs_) return 0;
    if (offset == kTimCnt && running() && period() > 0) {
        const uint64_t psc = uint64_t(regs_[0x28 / 4]) + 1;
        return uint32_t(((sim_.now() - started_) % period()) / psc);
    }
    return regs_[offset / 4];
}

void TimerModel::write(uint32_t address, unsigned size, uint32_t value) {
    const uint32_t offset = address - base_;
    table_.check_write(sim_, offset, size, value);
    if (offset >= sizeof regs_) return;
    if (before_write) before_write();
    const bool was_running = running();
    const uint32_t dier_before = regs_[kTimDier / 4];
    if (offset == kTimSr) {
        regs_[kTimSr / 4] &= value;  // flags clear when written 0
    } else if (offset == kTimEgr) {
        // An update event: counter and prescaler reloaded, no flag kept.
    } else {
        regs_[offset / 4] = value;
    }
    if (running() && !was_running) started_ = sim_.now();
    if (offset == kTimDier && ((value ^ dier_before) & TIM_DIER_CCIE[0].mask())) schedule_cc1();
    update_irq();
    if ((running() != was_running || offset == kTimDier) && on_change) on_change();
}

namespace {
// TS values by name, as timer_v2's enum/TS names them: ITR0-3, TI1F_ED, TI1FP1, TI2FP2, ETRF,
// then ITR4-15 from 8.
std::string trigger_name(uint32_t ts) {
    static const char* const low[] = {"ITR0", "ITR1", "ITR2", "ITR3", "TI1F_ED", "TI1FP1", "TI2FP2", "ETRF"};
    return ts < 8 ? low[ts] : "ITR" + std::to_string(ts - 4);
}
}  // namespace

TimerModel::TimerModel(Simulation& sim, const char* name, uint32_t base, int irq)
    : sim_(sim), name_(name), base_(base), irq_(irq), table_(name) {
    // Slave mode: Disabled and Trigger_Mode only (SMS and TS are split fields; the database has
    // their pieces), and in trigger mode only the internal trigger inputs the board connects.
    using TimSms = stm32u5::timer::SMS;
    table_.values("SMCR", "SMS",
                  [](uint32_t sms, uint32_t) { return sms == uint32_t(TimSms::Disabled) || sms == uint32_t(TimSms::Trigger_Mode); },
                  [](uint32_t sms) { return " = " + std::to_string(sms) + ": slave mode not modelled (Trigger_Mode is)"; });
    table_.values("SMCR", "TS",
                  [this](uint32_t ts, uint32_t smcr) {
                      return table_.field_value("SMCR", "SMS", smcr) != uint32_t(TimSms::Trigger_Mode) ||
                             trigger_inputs_.count(ts) != 0;
                  },
                  [this](uint32_t ts) {
                      std::string modelled;
                      for (const auto& [input, source] : trigger_inputs_) {
                          modelled += (modelled.empty() ? "" : ", ") + trigger_name(input) + " = " + source;
                      }
                      return " = " + std::to_string(ts) + " (" + trigger_name(ts) + "): trigger input not modelled (modelled: " +
                             (modelled.empty() ? "none" : modelled) + ")";
                  });
}

bool TimerModel::triggered_by(uint32_t ts) const {
    const uint32_t smcr = regs_[kTimSmcr / 4];
    return uint32_t(TIM_ADV_SMCR_SMS.of(smcr)) == uint32_t(stm32u5::timer::SMS::Trigger_Mode) && uint32_t(TIM_ADV_SMCR_TS.of(smcr)) == ts &&
           trigger_inputs_.count(ts) != 0;
}

void TimerModel::update_irq() {
    if (irq_ >= 0) sim_.set_line_level(16 + irq_, (regs_[kTimSr / 4] & regs_[kTimDier / 4] & 0x1Fu) != 0);
}

void TimerModel::schedule_cc1() {
    sim_.cancel(cc1_event_);
    if (!(regs_[kTimDier / 4] & TIM_DIER_CCIE[0].mask()) || !running() || period() == 0) return;
    const uint64_t psc = uint64_t(regs_[0x28 / 4]) + 1;
    const uint64_t offset_in_period = uint64_t(regs_[kTimCcr1 / 4]) * psc;
    const uint64_t elapsed = sim_.now() - started_;
    uint64_t next = started_ + (elapsed / period()) * period() + offset_in_period;
    if (next <= sim_.now()) next += period();
    cc1_event_ = sim_.schedule_at(next, [this] {
        cc1_event_ = {};
        regs_[kTimSr / 4] |= TIM_SR_CCIF[0].mask();
        update_irq();
        schedule_cc1();
    });
}

// ---- the scan ----------------------------------------------------------------------------------------

FrontScanModel::FrontScanModel(Simulation& sim, TimerModel& tim5, TimerModel& tim8, DmaModel& dma, SpiModel& spi2)
    : sim_(sim), tim5_(tim5), tim8_(tim8), dma_(dma), spi2_(spi2) {
    dma_.on_control = [this, previous = dma_.on_control](int channel, uint32_t before) {
        if (previous) previous(channel, before);
        on_dma_control(channel, before);
    };
}

int FrontScanModel::scan_channel() const {
    for (uint32_t ch = 0; ch < 16; ++ch) {
        if ((dma_.channel_word(ch, 0x14) & DMA_CCR_EN) && dma_.channel_trigger(ch) == int(GPDMA1_TRIGGER_TIM5_TRGO)) {
            return int(ch);
        }
    }
    return -1;
}

std::vector<uint64_t> FrontScanModel::code_departures() const {
    const int ch = scan_channel();
    if (ch < 0 || !tim5_.running()) return {};
    // The DMA model refuses the other trigger modes when the channel is enabled.
    const bool per_trigger = DMA_CTR2_TRIGM.of(dma_.channel_word(uint32_t(ch), 0x44)) == stm32u5::gpdma::TRIGM::Burst;
    const uint64_t byte = spi2_.byte_cycles();
    std::vector<uint64_t> out;
    for (uint64_t i = 0; i < line_codes().size(); ++i) out.push_back(per_trigger ? i * tim5_.period() + byte : (i + 1) * byte);
    return out;
}

uint64_t FrontScanModel::round_cycles() const {
    const int ch = scan_channel();
    if (ch < 0) return 0;
    const bool per_trigger = DMA_CTR2_TRIGM.of(dma_.channel_word(uint32_t(ch), 0x44)) == stm32u5::gpdma::TRIGM::Burst;
    return per_trigger ? tim5_.period() * kLines : tim5_.period();
}

void FrontScanModel::on_dma_control(int channel, uint32_t before) {
    const uint32_t ccr = dma_.channel_word(uint32_t(channel), 0x14);
    if (channel != scan_channel() || !(ccr & DMA_CCR_TCIE) || (before & DMA_CCR_TCIE) || !tim5_.running()) return;
    // Armed: the round in progress ends after its last trigger.
    const uint64_t round = round_cycles();
    const uint64_t elapsed = sim_.now() - tim5_.started();
    const uint64_t end = tim5_.started() + (elapsed / round + 1) * round;
    sim_.cancel(round_event_);
    round_event_ = sim_.schedule_at(end, [this, channel] {
        round_event_ = {};
        if (scan_channel() == channel) dma_.complete_block(channel);
    });
}

std::vector<uint8_t> FrontScanModel::line_codes() const {
    const int ch = scan_channel();
    if (ch < 0 || !tim5_.running()) return {};
    const auto* table = reinterpret_cast<const uint8_t*>(uintptr_t(dma_.channel_word(uint32_t(ch), 0x4C)));
    const uint32_t count = dma_.channel_word(uint32_t(ch), 0x48) & DMA_CBR1_BNDT_Msk;
    return std::vector<uint8_t>(table, table + std::min<uint32_t>(count, kLines));
}

uint32_t FrontScanModel::gclk_per_line() const {
    const bool triggered = tim8_.triggered_by(uint32_t(stm32u5::timer::TS::ITR4));
    const bool one_pulse = (tim8_.reg(0x00) & TIM_ADV_CR1_OPM) != 0;
    const bool output = (tim8_.reg(0x20) & TIM_ADV_CCER_CCNE[3].mask()) && (tim8_.reg(0x44) & TIM_ADV_BDTR_MOE);
    if (!triggered || !one_pulse || !output) return 0;
    return tim8_.reg(0x30) + 1;
}

std::vector<std::string> FrontScanModel::errors() const {
    std::vector<std::string> out;
    const uint64_t burst = uint64_t(gclk_per_line()) * tim8_.period();
    if (tim5_.running() && burst > 0 && tim5_.period() < burst) {
        out.push_back("scan line of " + std::to_string(tim5_.period()) + " cycles shorter than its GCLK burst of " +
                      std::to_string(burst));
    }
    return out;
}

void FrontScanModel::trace_until(const TracePin& gclk, uint64_t until) {
    const uint64_t from = traced_until_;
    if (until <= from) return;
    traced_until_ = until;
    const uint64_t period = tim5_.period();
    if (!tim5_.running() || period == 0) return;
    const uint64_t started = tim5_.started();
    // The TIM5 triggers in [from, until).
    const uint64_t first = from <= started ? 0 : (from - started + period - 1) / period;
    if (started + first * period >= until) return;  // most calls: no line began meanwhile
    const uint64_t burst = std::min(uint64_t(gclk_per_line()) * tim8_.period(), period - 1);
    const std::vector<uint64_t> departures = code_departures();
    const std::vector<uint8_t> codes = line_codes();
    const uint64_t round = round_cycles();
    const uint64_t byte = spi2_.byte_cycles();
    for (uint64_t k = first; started + k * period < until; ++k) {
        const uint64_t t = started + k * period;
        if (gclk && burst > 0) {
            gclk.set(double(t), true);
            gclk.set(double(t + burst), false);
        }
        // A round's codes leave from its first trigger on.
        if (round == 0 || codes.empty() || (k * period) % round != 0) continue;
        for (size_t i = 0; i < codes.size() && i < departures.size(); ++i) {
            spi2_.trace_frame(codes[i], double(t + departures[i] - byte));
        }
    }
}

bool FrontScanModel::lighting() const {
    const std::vector<uint8_t> codes = line_codes();
    if (codes.size() != kLines || gclk_per_line() == 0) return false;
    const std::vector<uint64_t> departures = code_departures();
    if (departures[1] - departures[0] != tim5_.period()) return false;  // a line lasts a line
    const std::set<uint8_t> distinct(codes.begin(), codes.end());
    return distinct.size() == kLines && distinct.count(0x20) == 0;
}

}  // namespace sim
