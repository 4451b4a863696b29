// Register words of memory-mapped peripherals.
//
// On the device a register is a plain volatile word at its bus address. In the simulation the
// same register-block structs are instantiated in host memory and every read and write of a
// field is forwarded to the peripheral model that owns the block, so the HAL runs unchanged on
// both targets. Blocks keep the device layout on both (checked with static_assert by each block
// definition), because drivers rely on offsets.
#pragma once

#include <cstdint>

#if defined(TORVANE_HOST)

extern "C" {
// Implemented by the simulated board. `reg` is the host address of a register field.
uint32_t sim_bus_read(const volatile void* reg, unsigned size);
void sim_bus_write(volatile void* reg, unsigned size, uint32_t value);
// Declares that the host object at `host` stands for the device block at `device_base`.
void sim_bus_map_block(const void* host, unsigned size, uint32_t device_base);
// A store to memory-mapped storage (flash) that its controller must see.
void sim_bus_write_memory(uint32_t address, unsigned size, uint64_t value);
}

namespace stm32u5 {

template <typename T>
class Reg {
    static_assert(sizeof(T) <= 4, "registers are at most 32 bits wide");

public:
    Reg() = default;
    Reg(const Reg&) = delete;
    Reg& operator=(const Reg&) = delete;

    operator T() const { return static_cast<T>(sim_bus_read(this, sizeof(T))); }
    Reg& operator=(T value) {
        sim_bus_write(this, sizeof(T), static_cast<uint32_t>(value));
        return *this;
    }
    Reg& operator|=(T bits) { return *this = static_cast<T>(T(*this) | bits); }
    Reg& operator&=(T bits) { return *this = static_cast<T>(T(*this) & bits); }
    Reg& operator^=(T bits) { return *this = static_cast<T>(T(*this) ^ bits); }

private:
    // Keeps the device's size and offsets; never read. No initialiser: a trivial constructor lets
    // views of one register share a union (blocks live in static storage, zeroed anyway).
    T storage_;
};

// One host instance per device block, registered with the bus on construction.
template <typename Block, uint32_t Base>
struct HostBlock : Block {
    HostBlock() { sim_bus_map_block(this, sizeof(Block), Base); }
};
template <typename Block, uint32_t Base>
inline HostBlock<Block, Base> host_block;

}  // namespace stm32u5

#define STM32U5_BLOCK(Type, base) (static_cast<Type*>(&::stm32u5::host_block<Type, (base)>))

#else  // device

namespace stm32u5 {
template <typename T>
using Reg = volatile T;
}  // namespace stm32u5

#define STM32U5_BLOCK(Type, base) (reinterpret_cast<Type*>(base))

#endif

namespace stm32u5 {
using Reg32 = Reg<uint32_t>;
using Reg16 = Reg<uint16_t>;
using Reg8 = Reg<uint8_t>;

// Stores to memory-mapped storage by address (flash programming). In the simulation the
// controller's model sees them; reads of such memory are plain loads on both targets.
#if defined(TORVANE_HOST)
inline void write_memory64(uint32_t address, uint64_t value) { sim_bus_write_memory(address, 8, value); }
inline void write_memory32(uint32_t address, uint32_t value) { sim_bus_write_memory(address, 4, value); }
#else
inline void write_memory64(uint32_t address, uint64_t value) { *reinterpret_cast<volatile uint64_t*>(address) = value; }
inline void write_memory32(uint32_t address, uint32_t value) { *reinterpret_cast<volatile uint32_t*>(address) = value; }
#endif
}  // namespace stm32u5
