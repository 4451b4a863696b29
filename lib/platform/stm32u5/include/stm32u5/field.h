// Register fields as values: where a field sits in its register and what it holds.
//
// The generated chip header (stm32u5/chip.h) names every field of the register blocks the image
// uses as one of these. A field is one or two runs of bits (the timers split some fields, e.g.
// SMCR.TS over bits 6:4 and 21:20) holding a value of type V: the field's enumeration where the
// chip defines one, so that a driver writes `USART_CR2_STOP(usart::STOP::Stop2)` and never a
// number, or uint32_t for plain numbers.
#pragma once

#include <cstdint>

namespace stm32u5 {

constexpr uint32_t field_ones(unsigned width) { return width >= 32 ? ~0u : (1u << width) - 1u; }

template <typename V>
struct Field {
    uint8_t pos0 = 0, width0 = 0;  // low run of bits
    uint8_t pos1 = 0, width1 = 0;  // high run (width 0: the field is contiguous)

    // The field's bits in the register.
    constexpr uint32_t mask() const {
        return field_ones(width0) << pos0 | (width1 != 0 ? field_ones(width1) << pos1 : 0u);
    }
    // The value placed at the field's bits (bits beyond its width are dropped).
    constexpr uint32_t operator()(V value) const {
        const uint32_t v = uint32_t(value);
        return (v & field_ones(width0)) << pos0 | (width1 != 0 ? ((v >> width0) & field_ones(width1)) << pos1 : 0u);
    }
    // The field's value in a register word.
    constexpr V of(uint32_t reg) const {
        return V((reg >> pos0 & field_ones(width0)) | (width1 != 0 ? (reg >> pos1 & field_ones(width1)) << width0 : 0u));
    }
    // A register word with this field replaced by `value`.
    constexpr uint32_t with(uint32_t reg, V value) const { return (reg & ~mask()) | (*this)(value); }
};

// A field repeated along the register (GPIO MODER: one per pin), `stride` bits apart.
template <typename V>
struct FieldArray {
    Field<V> first;
    uint8_t stride = 0, len = 0;

    constexpr Field<V> operator[](unsigned i) const {
        return Field<V>{uint8_t(first.pos0 + i * stride), first.width0, uint8_t(first.width1 != 0 ? first.pos1 + i * stride : 0),
                        first.width1};
    }
};

}  // namespace stm32u5
