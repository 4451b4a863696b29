// A Cortex-M33 vector table as constant data, made from one function that says what each
// exception number (1 and up) runs. Word 0, the initial stack pointer, is placed before it by
// the image's linker script.
#pragma once

#include <utility>

namespace stm32u5 {

using Vector = void (*)(void);

// Exception numbers the architecture reserves: their words stay 0.
constexpr bool is_reserved_exception(int number) {
    return number == 8 || number == 9 || number == 10 || number == 13;
}

template <Vector (*HandlerFor)(int), typename Numbers>
struct VectorTableOf;
template <Vector (*HandlerFor)(int), int... N>
struct VectorTableOf<HandlerFor, std::integer_sequence<int, N...>> {
    Vector entries[sizeof...(N)] = {(is_reserved_exception(N + 1) ? nullptr : HandlerFor(N + 1))...};
};

// The 15 core exceptions after the stack pointer and `IrqCount` device interrupts.
template <Vector (*HandlerFor)(int), int IrqCount>
using VectorTable = VectorTableOf<HandlerFor, std::make_integer_sequence<int, 15 + IrqCount>>;

}  // namespace stm32u5
