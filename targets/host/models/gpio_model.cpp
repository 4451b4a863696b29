#include "models/gpio_model.h"

#include "stm32u5/stm32u5xx.h"

namespace sim {

void GpioModel::reset() {
    ports_ = {};
    changes_.clear();
}

GpioModel::Mode GpioModel::mode(char port, int pin) const {
    return Mode((ports_[port - 'A'].moder >> (pin * 2)) & 3u);
}

bool GpioModel::level(char port, int pin) const {
    const Port& p = ports_[port - 'A'];
    const Mode m = mode(port, pin);
    const uint32_t bits = m == Mode::Output ? p.odr : p.idr;
    return (bits >> pin) & 1u;
}

bool GpioModel::routed_to(char port, int pin, unsigned function) const {
    const Port& p = ports_[port - 'A'];
    return mode(port, pin) == Mode::Alternate && ((p.afr[pin / 8] >> ((pin % 8) * 4)) & 0xFu) == function;
}

void GpioModel::set_input(char port, int pin, bool level) {
    Port& p = ports_[port - 'A'];
    p.idr = level ? (p.idr | (1u << pin)) : (p.idr & ~(1u << pin));
    record(port - 'A', pin);
}

void GpioModel::record(int port, int pin) {
    const Change change{sim_.now(), char('A' + port), uint8_t(pin), mode(char('A' + port), pin),
                        level(char('A' + port), pin)};
    changes_.push_back(change);
    for (const auto& listener : listeners_) listener(change);
}

void GpioModel::record_all(int port, const Port& before) {
    const Port& after = ports_[port];
    for (int pin = 0; pin < 16; ++pin) {
        const bool mode_changed = ((before.moder ^ after.moder) >> (pin * 2)) & 3u;
        const bool output = ((after.moder >> (pin * 2)) & 3u) == 1;
        const bool level_changed = output && (((before.odr ^ after.odr) >> pin) & 1u);
        if (mode_changed || level_changed) record(port, pin);
    }
}

uint32_t GpioModel::read(uint32_t address, unsigned) {
    const uint32_t offset = address - GPIOA_BASE;
    const int port = int(offset / kPortStride);
    if (port >= kPorts) return 0;
    const Port& p = ports_[port];
    switch (offset % kPortStride) {
        case 0x00: return p.moder;
        case 0x04: return p.otyper;
        case 0x08: return p.ospeedr;
        case 0x0C: return p.pupdr;
        case 0x10: {
            // Output pins read back what they drive; the others what the outside drives.
            uint32_t outputs = 0;
            for (int pin = 0; pin < 16; ++pin) {
                if (((p.moder >> (pin * 2)) & 3u) == 1) outputs |= 1u << pin;
            }
            return (p.odr & outputs) | (p.idr & ~outputs);
        }
        case 0x14: return p.odr;
        case 0x1C: return p.lckr;
        case 0x20: return p.afr[0];
        case 0x24: return p.afr[1];
        default: return 0;
    }
}

void GpioModel::write(uint32_t address, unsigned, uint32_t value) {
    const uint32_t offset = address - GPIOA_BASE;
    const int port = int(offset / kPortStride);
    if (port >= kPorts) return;
    Port& p = ports_[port];
    const Port before = p;
    switch (offset % kPortStride) {
        case 0x00: p.moder = value; break;
        case 0x04: p.otyper = value; break;
        case 0x08: p.ospeedr = value; break;
        case 0x0C: p.pupdr = value; break;
        case 0x14: p.odr = value & 0xFFFF; break;
        case 0x18: p.odr = (p.odr | (value & 0xFFFF)) & ~(value >> 16); break;  // BSRR: set, then reset wins
        case 0x1C: p.lckr = value; break;
        case 0x20: p.afr[0] = value; break;
        case 0x24: p.afr[1] = value; break;
        case 0x28: p.odr &= ~(value & 0xFFFF); break;  // BRR
        default: break;
    }
    record_all(port, before);
}

}  // namespace sim
