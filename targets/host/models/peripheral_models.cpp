#include "models/peripheral_models.h"

#include <cstdio>
#include <cstring>

#include "stm32u5/stm32u5xx.h"

namespace sim {

// ---- SPI -------------------------------------------------------------------------------------

namespace {
constexpr uint32_t kSpiCr1 = 0x00, kSpiCfg1 = 0x08, kSpiCfg2 = 0x0C, kSpiSr = 0x14, kSpiIfcr = 0x18, kSpiTxdr = 0x20,
                   kSpiRxdr = 0x30;
}  // namespace

SpiModel::SpiModel(Simulation& sim, uint32_t base) : sim_(sim), base_(base), table_(chip_peripheral_at(base).name) {
    // RM0456, SPI_CFG1 and SPI_CFG2: write-protected while the SPI is enabled (SPE = 1); the
    // configuration is changed with SPE = 0.
    table_.set_peek([this](uint32_t offset) { return offset == kSpiCfg1 ? cfg1_ : offset == kSpiCfg2 ? cfg2_ : 0u; });
    auto enabled = [this](uint32_t) { return (cr1_ & SPI_CR1_SPE) != 0; };
    table_.lock("CFG1", {}, enabled, "changed while SPE = 1 (write-protected while the SPI is enabled)");
    table_.lock("CFG2", {}, enabled, "changed while SPE = 1 (write-protected while the SPI is enabled)");
}

void SpiModel::reset() {
    cr1_ = cfg1_ = cfg2_ = sr_flags_ = 0;
    fifo_.clear();
    rx_.clear();
    shifting_ = false;
    event_ = {};
    sent_.clear();
}

uint64_t SpiModel::byte_cycles() const {
    const uint32_t divider = 2u << ((cfg1_ >> SPI_CFG1_MBR_Pos) & 7u);
    const uint32_t frame_bits = (cfg1_ & 0x1Fu) + 1;
    return sim_.device_cycles(uint64_t(divider) * frame_bits);
}

uint32_t SpiModel::read(uint32_t address, unsigned) {
    switch (address - base_) {
        case kSpiCr1: return cr1_;
        case kSpiCfg1: return cfg1_;
        case kSpiCfg2: return cfg2_;
        case kSpiSr: {
            uint32_t sr = sr_flags_;
            if (fifo_.size() < kFifoDepth) sr |= SPI_SR_TXP;
            if (!rx_.empty()) sr |= SPI_SR_RXP;
            if (fifo_.empty() && !shifting_) sr |= SPI_SR_TXC;
            return sr;
        }
        case kSpiRxdr: {
            if (rx_.empty()) return 0;
            const uint8_t b = rx_.front();
            rx_.erase(rx_.begin());
            return b;
        }
        default: return 0;
    }
}

void SpiModel::write(uint32_t address, unsigned size, uint32_t value) {
    table_.check_write(sim_, address - base_, size, value);
    switch (address - base_) {
        case kSpiCr1:
            cr1_ = value & ~SPI_CR1_CSTART;
            if (value & SPI_CR1_CSTART) cr1_ |= SPI_CR1_CSTART;
            if ((cr1_ & SPI_CR1_SPE) == 0) {
                fifo_.clear();
                if ((trace_sck_ || trace_mosi_) && shifting_) {  // the frame on the wire stops where it is
                    const double now = double(sim_.now());
                    trace_sck_.truncate(now);
                    trace_mosi_.truncate(now);
                    trace_sck_.set(now, SPI_CFG2_CPOL.of(cfg2_) == stm32u5::spi::CPOL::IdleHigh);
                }
                sim_.cancel(event_);
                shifting_ = false;
            }
            if (!shifting_) shift_next();
            break;
        case kSpiCfg1: cfg1_ = value; break;
        case kSpiCfg2: cfg2_ = value; break;
        case kSpiIfcr: sr_flags_ &= ~value; break;
        case kSpiTxdr:
            if (fifo_.size() < kFifoDepth) fifo_.push_back(uint8_t(value));
            if (!shifting_) shift_next();
            break;
        default: break;
    }
}

void SpiModel::shift_next() {
    const bool running = (cr1_ & SPI_CR1_SPE) && (cr1_ & SPI_CR1_CSTART) && (SPI_CFG2_MASTER.of(cfg2_) == stm32u5::spi::MASTER::Master);
    if (!running || fifo_.empty()) return;
    const uint8_t byte = fifo_.front();
    fifo_.erase(fifo_.begin());
    shifting_ = true;
    trace_frame(byte, double(sim_.now()));
    event_ = sim_.schedule_at(sim_.now() + byte_cycles(), [this, byte] {
        event_ = {};
        shifting_ = false;
        sent_.push_back(byte);
        if (on_byte) on_byte(byte, SPI_CFG2_CPOL.of(cfg2_) == stm32u5::spi::CPOL::IdleHigh, SPI_CFG2_CPHA.of(cfg2_) == stm32u5::spi::CPHA::SecondEdge);
        rx_.push_back(0xFF);  // nothing drives MISO on this board
        if (rx_.size() > kFifoDepth) rx_.erase(rx_.begin());
        shift_next();
    });
}

// A frame's bits at one per kernel-clock period times the prescaler, MSB first unless LSBFIRST:
// with CPHA = 0 the data is out half a period before the clock's first edge, which samples it;
// with CPHA = 1 the data changes on the first edge and the second samples it. The clock rests
// at CPOL between frames.
void SpiModel::trace_frame(uint32_t frame, double start) {
    if (!trace_sck_ && !trace_mosi_) return;
    const bool idle = SPI_CFG2_CPOL.of(cfg2_) == stm32u5::spi::CPOL::IdleHigh;
    const bool second_edge = SPI_CFG2_CPHA.of(cfg2_) == stm32u5::spi::CPHA::SecondEdge;
    const bool lsb_first = (cfg2_ & SPI_CFG2_LSBFIRST_Msk) != 0;
    const int bits = int(cfg1_ & 0x1Fu) + 1;
    const double half = double(byte_cycles()) / double(bits) / 2;
    trace_sck_.set(start, idle);
    for (int i = 0; i < bits; ++i) {
        const double window = start + 2 * half * double(i);
        const bool level = ((frame >> (lsb_first ? i : bits - 1 - i)) & 1u) != 0;
        trace_mosi_.set(window, level);
        trace_sck_.set(window + (second_edge ? 0 : half), !idle);
        trace_sck_.set(window + (second_edge ? half : 2 * half), idle);
    }
}

// ---- RNG -------------------------------------------------------------------------------------

namespace {
constexpr uint32_t kRngCr = 0x00, kRngSr = 0x04, kRngDr = 0x08;

uint64_t splitmix(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}
}  // namespace

void RngModel::reset() {
    state_ = seed_;
    cr_ = sr_ = 0;
    values_read_ = 0;
}

uint32_t RngModel::read(uint32_t address, unsigned) {
    switch (address - base_) {
        case kRngCr: return cr_;
        case kRngSr:
            if ((cr_ & RNG_CR_RNGEN) == 0) return sr_;
            if (seed_error_pending_) {
                seed_error_pending_ = false;
                sr_ |= RNG_SR_SECS | RNG_SR_SEIS;
            }
            return (sr_ & RNG_SR_SECS) ? sr_ : (sr_ | RNG_SR_DRDY);
        case kRngDr:
            if ((cr_ & RNG_CR_RNGEN) == 0) return 0;
            values_read_++;
            return uint32_t(splitmix(state_));
        default: return 0;
    }
}

void RngModel::write(uint32_t address, unsigned, uint32_t value) {
    switch (address - base_) {
        case kRngCr:
            if ((value & RNG_CR_RNGEN) && !(cr_ & RNG_CR_RNGEN) && !rcc_.rng_kernel_clocked()) {
                sim_.model_error("RNG CR.RNGEN: the generator started without its kernel clock (RCC CR.HSI48RDY and "
                                 "CCIPR2.RNGSEL = HSI48 first)");
                return;
            }
            cr_ = value;
            break;
        case kRngSr:
            // Clearing SEIS restarts the seeding: the error is gone.
            if ((value & RNG_SR_SEIS) == 0) sr_ &= ~(RNG_SR_SEIS | RNG_SR_SECS);
            break;
        default: break;
    }
}

// ---- DMA -------------------------------------------------------------------------------------

DmaModel::DmaModel(Simulation& sim, const char* name, uint32_t base, uint32_t channels)
    : RegisterFileModel(base, 0x50 + 0x80 * channels), name_(name), channels_(channels), sim_(&sim), table_(name) {
    for (uint32_t ch = 0; ch < channels; ++ch) {
        const std::string prefix = "CH" + std::to_string(ch) + ".";
        // RM0456, GPDMA_CxSR: flags set by the controller, cleared through CxFCR.
        table_.read_only(prefix + "SR", {});
        // A channel switched on takes its trigger settings: checked then (see check_trigger).
        table_.on_write(prefix + "CR", [this, ch](uint32_t before, uint32_t after) {
            if ((after & DMA_CCR_EN) && !(before & DMA_CCR_EN)) check_trigger(ch);
        });
    }
}

void DmaModel::reset() {
    RegisterFileModel::reset();
    for (uint32_t ch = 0; ch < channels_; ++ch) set_channel_word(ch, 0x10, DMA_CSR_IDLEF);
}

void DmaModel::write(uint32_t address, unsigned size, uint32_t value) {
    const uint32_t offset = address - base();
    table_.check_write(*sim_, offset, size, value);
    const uint32_t before_word = word(offset & ~3u);
    auto store = [&] {
        RegisterFileModel::write(address, size, value);
        RegisterFileModel::write(base() + (offset & ~3u), 4, table_.apply(offset, before_word, word(offset & ~3u)));
    };
    if (offset < 0x50) {
        store();
        return;
    }
    const uint32_t ch = (offset - 0x50) / 0x80;
    const uint32_t reg = (offset - 0x50) % 0x80;
    if (reg == 0x14 && (value & DMA_CCR_RESET)) {
        const uint32_t before = channel_word(ch, 0x14);
        for (uint32_t r = 0; r < 0x80; r += 4) set_channel_word(ch, r, 0);
        set_channel_word(ch, 0x10, DMA_CSR_IDLEF);
        if (on_control) on_control(int(ch), before);
        return;
    }
    if (reg == 0x0C) {  // CFCR: the flags written as 1 are cleared
        set_channel_word(ch, 0x10, channel_word(ch, 0x10) & ~(value & 0x7F00u));
        return;
    }
    const uint32_t before = channel_word(ch, 0x14);
    store();
    if (reg != 0x14) return;
    if ((value & DMA_CCR_EN) && !(before & DMA_CCR_EN)) set_channel_word(ch, 0x10, channel_word(ch, 0x10) & ~DMA_CSR_IDLEF);
    if (on_control) on_control(int(ch), before);
}

int DmaModel::channel_trigger(uint32_t channel) const {
    const stm32u5::gpdma::TRIGPOL polarity = DMA_CTR2_TRIGPOL.of(channel_word(channel, 0x44));
    if (polarity == stm32u5::gpdma::TRIGPOL::None || polarity == stm32u5::gpdma::TRIGPOL::NoneAlt) return -1;
    return int((channel_word(channel, 0x44) & DMA_CTR2_TRIGSEL_Msk) >> DMA_CTR2_TRIGSEL_Pos);
}

void DmaModel::check_trigger(uint32_t channel) {
    using DmaTrigm = stm32u5::gpdma::TRIGM;
    using DmaTrigpol = stm32u5::gpdma::TRIGPOL;
    // With the trigger masked, TRIGSEL and TRIGM are ignored (RM0456, GPDMA CxTR2).
    const int trigger = channel_trigger(channel);
    if (trigger < 0) return;
    const uint32_t ctr2 = channel_word(channel, 0x44);
    char text[160];
    if (DMA_CTR2_TRIGPOL.of(ctr2) != DmaTrigpol::RisingEdge) {
        std::snprintf(text, sizeof text, "%s CH%u TR2.TRIGPOL = FallingEdge: trigger polarity not modelled (RisingEdge is)",
                      name_, channel);
        sim_->model_error(text);
        return;
    }
    if (triggers_.count(uint32_t(trigger)) == 0) {
        std::snprintf(text, sizeof text, "%s CH%u TR2.TRIGSEL = %d: trigger input not modelled", name_, channel, trigger);
        sim_->model_error(text);
        return;
    }
    const DmaTrigm mode = DMA_CTR2_TRIGM.of(ctr2);
    if (mode != DmaTrigm::Burst && mode != DmaTrigm::LinkedListItem) {
        std::snprintf(text, sizeof text, "%s CH%u TR2.TRIGM = %s: trigger mode not modelled (Burst and LinkedListItem are)",
                      name_, channel, mode == DmaTrigm::Block ? "Block" : "2DBlock");
        sim_->model_error(text);
    }
}

void DmaModel::complete_block(int channel) {
    const uint32_t ch = uint32_t(channel);
    uint32_t csr = channel_word(ch, 0x10) | DMA_CSR_TCF;
    const uint32_t cllr = channel_word(ch, 0x7C);
    if (cllr & DMA_CLLR_ULL) {
        // Reload from the node: the words whose update bits are set, in register order.
        const uint32_t node = (channel_word(ch, 0x00) & 0xFFFF0000u) | (cllr & DMA_CLLR_LA_Msk);
        const auto* words = reinterpret_cast<const uint32_t*>(uintptr_t(node));
        const std::pair<uint32_t, uint32_t> fields[] = {{DMA_CLLR_UT1, 0x40}, {DMA_CLLR_UT2, 0x44}, {DMA_CLLR_UB1, 0x48},
                                                        {DMA_CLLR_USA, 0x4C}, {DMA_CLLR_UDA, 0x50}};
        size_t i = 0;
        for (const auto& [bit, reg] : fields) {
            if (cllr & bit) set_channel_word(ch, reg, words[i++]);
        }
        set_channel_word(ch, 0x7C, words[i]);
        if (cllr & DMA_CLLR_UT2) check_trigger(ch);
    } else {
        csr |= DMA_CSR_IDLEF;
        set_channel_word(ch, 0x14, channel_word(ch, 0x14) & ~DMA_CCR_EN);
    }
    set_channel_word(ch, 0x10, csr);
    if ((channel_word(ch, 0x14) & DMA_CCR_TCIE) && irq_of_) sim_->set_pending(16 + irq_of_(ch));
}

int DmaModel::channel_for_request(uint32_t request) const {
    for (uint32_t ch = 0; ch < channels_; ++ch) {
        if ((channel_word(ch, 0x14) & DMA_CCR_EN) && (channel_word(ch, 0x44) & DMA_CTR2_REQSEL_Msk) == request) return int(ch);
    }
    return -1;
}

size_t DmaModel::transfer(int channel, uint8_t* data, size_t size, bool to_memory) {
    if (channel < 0) return 0;
    const uint32_t ch = uint32_t(channel);
    const uint32_t remaining = channel_word(ch, 0x48) & DMA_CBR1_BNDT_Msk;
    const size_t n = size < remaining ? size : remaining;
    const uint32_t ctr1 = channel_word(ch, 0x40);
    if (to_memory) {
        const uint32_t dar = channel_word(ch, 0x50);
        auto* memory = reinterpret_cast<uint8_t*>(uintptr_t(dar));
        std::memcpy(memory, data, n);
        if (ctr1 & DMA_CTR1_DINC) set_channel_word(ch, 0x50, uint32_t(dar + n));
    } else {
        const uint32_t sar = channel_word(ch, 0x4C);
        const auto* memory = reinterpret_cast<const uint8_t*>(uintptr_t(sar));
        std::memcpy(data, memory, n);
        if (ctr1 & DMA_CTR1_SINC) set_channel_word(ch, 0x4C, uint32_t(sar + n));
    }
    set_channel_word(ch, 0x48, uint32_t(remaining - n));
    if (remaining - n == 0) complete_block(channel);
    return n;
}

// ---- SAI1 -------------------------------------------------------------------------------------------

void SaiModel::write(uint32_t address, unsigned size, uint32_t value) {
    constexpr uint32_t kCr1A = 0x04, kFrcrA = 0x0C;
    constexpr uint32_t kFsdef = 1u << 16, kFspol = 1u << 17, kFsoff = 1u << 18;
    const uint32_t offset = address - base();
    const bool starting = offset == kCr1A && size == 4 && (value & SAI_xCR1_SAIEN) && !(word(kCr1A) & SAI_xCR1_SAIEN);
    if (starting) {
        const uint32_t frcr = word(kFrcrA);
        if (!(frcr & kFsdef)) sim_.model_error("SAI1", "AFRCR", "FSDEF", "the NS4168 needs the frame sync to mark the channel (I2S)");
        if (!(frcr & kFsoff)) sim_.model_error("SAI1", "AFRCR", "FSOFF", "the NS4168 needs the frame sync one bit before the slot (I2S)");
        if (frcr & kFspol) {
            sim_.model_error("SAI1", "AFRCR", "FSPOL",
                             "frame sync high for the first slot: the NS4168 (I2S) takes it as the right channel");
        }
    }
    RegisterFileModel::write(address, size, value);
}

}  // namespace sim
