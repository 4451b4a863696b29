#include "models/exti_model.h"

#include "stm32u5/stm32u5xx.h"

namespace sim {
namespace {
constexpr uint32_t kRtsr = 0x00, kFtsr = 0x04, kSwier = 0x08, kRpr = 0x0C, kFpr = 0x10, kExticr = 0x60, kImr = 0x80,
                   kEmr = 0x84;
}  // namespace

ExtiModel::ExtiModel(Simulation& sim, GpioModel& gpio) : sim_(sim) {
    gpio.listen([this](const GpioModel::Change& change) { pin_changed(change); });
}

void ExtiModel::reset() {
    rtsr_ = ftsr_ = rpr_ = fpr_ = imr_ = emr_ = 0;
    exticr_ = {};
    last_level_ = {};
}

uint32_t ExtiModel::word(uint32_t offset) const {
    switch (offset) {
        case kRtsr: return rtsr_;
        case kFtsr: return ftsr_;
        case kRpr: return rpr_;
        case kFpr: return fpr_;
        case kImr: return imr_;
        case kEmr: return emr_;
        default:
            if (offset >= kExticr && offset < kExticr + 16) return exticr_[(offset - kExticr) / 4];
            return 0;
    }
}

uint32_t ExtiModel::read(uint32_t address, unsigned) { return word(address - EXTI_BASE); }

void ExtiModel::write(uint32_t address, unsigned, uint32_t value) {
    const uint32_t offset = address - EXTI_BASE;
    value &= offset >= kExticr && offset < kExticr + 16 ? 0xFFFFFFFFu : 0xFFFFu;
    switch (offset) {
        case kRtsr: rtsr_ = value; break;
        case kFtsr: ftsr_ = value; break;
        case kSwier:
            rpr_ |= value;
            for (int line = 0; line < 16; ++line) {
                if ((value & imr_) & (1u << line)) sim_.set_pending(16 + EXTI_IRQn(unsigned(line)));
            }
            break;
        case kRpr: rpr_ &= ~value; break;  // write one to clear
        case kFpr: fpr_ &= ~value; break;
        case kImr: imr_ = value; break;
        case kEmr: emr_ = value; break;
        default:
            if (offset >= kExticr && offset < kExticr + 16) exticr_[(offset - kExticr) / 4] = value;
            break;
    }
}

void ExtiModel::pin_changed(const GpioModel::Change& change) {
    const int port = change.port - 'A';
    const int line = change.pin;
    bool& last = last_level_[port][line];
    if (change.level == last) return;
    last = change.level;
    const uint32_t routed_port = (exticr_[line / 4] >> ((line % 4) * 8)) & 0xFFu;
    if (routed_port != uint32_t(port)) return;
    const uint32_t bit = 1u << line;
    const bool edge = change.level ? (rtsr_ & bit) != 0 : (ftsr_ & bit) != 0;
    if (!edge) return;
    (change.level ? rpr_ : fpr_) |= bit;
    if (imr_ & bit) sim_.set_pending(16 + EXTI_IRQn(unsigned(line)));
}

}  // namespace sim
