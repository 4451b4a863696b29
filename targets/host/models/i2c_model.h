// An I2C controller in master mode with the bus behind it: outside-device models attach by
// their 7-bit address and answer each byte with ACK or NACK; a device may stretch the clock
// (delay each byte) or hold it for good. Each byte takes nine bit times at the rate TIMINGR
// gives; NBYTES, RELOAD, AUTOEND, START and STOP behave as on the part (a NACK ends the
// transfer with an automatic stop).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "models/register_table.h"
#include "sim/simulation.h"
#include "trace/line_trace.h"

namespace sim {

class I2cDevice {
public:
    virtual ~I2cDevice() = default;
    // The device's address went out with R/W; false: NACK.
    virtual bool start(bool read) { return true; }
    // A byte written to the device; false: NACK.
    virtual bool write(uint8_t byte) = 0;
    // The next byte the device sends.
    virtual uint8_t read() = 0;
    virtual void stop() {}
    // Extra device cycles the device holds the clock low before this byte (clock stretching);
    // kNever holds it for good.
    virtual uint64_t stretch() { return 0; }
};

// A device with 8-bit registers: the first byte of a write selects the register, the rest are
// written from there on; reads continue from the selected register.
class I2cRegisterDevice : public I2cDevice {
public:
    bool write(uint8_t byte) override;
    uint8_t read() override { return registers[pointer++]; }
    bool start(bool read) override;
    uint8_t registers[256] = {};
    uint8_t pointer = 0;
    std::vector<std::vector<uint8_t>> writes;  // every write transaction's bytes, in order

private:
    bool first_byte_ = true;
};

class I2cModel : public Model {
public:
    I2cModel(Simulation& sim, uint32_t base, int event_irq);
    uint32_t read(uint32_t address, unsigned size) override;
    void write(uint32_t address, unsigned size, uint32_t value) override;
    void reset() override;

    // 7-bit address; the device stays attached across resets.
    void attach(uint8_t address, I2cDevice* device) { devices_[address] = device; }
    void detach(uint8_t address) { devices_.erase(address); }
    // Transfers that ended with a stop, and the bytes each one carried (both directions).
    uint64_t transactions() const { return transactions_; }
    // The timing and filter fields locked while the controller is enabled.
    const RegisterTable& table() const { return table_; }
    // The lines a trace records: SCL and SDA as the controller and the target drive them.
    void trace_lines(TracePin scl, TracePin sda) {
        trace_scl_ = scl;
        trace_sda_ = sda;
    }

private:
    enum class Phase { Idle, Address, Data, WaitTxdr, WaitRxdr, Reload, Complete };
    uint64_t byte_cycles() const;
    void start_transfer();
    void next_byte();
    void byte_done();
    void generate_stop();
    void schedule(uint64_t after, void (I2cModel::*step)());
    // Drawing on the trace: a byte's nine clocks from `start` (its content known only once the
    // byte is over), with a START or repeated START before the address byte; the STOP.
    void trace_byte_begins(uint64_t stretch);
    void trace_byte(uint8_t byte, bool ack);
    void trace_stop();
    void trace_abandon();
    bool tracing() const { return trace_scl_ || trace_sda_; }

    Simulation& sim_;
    uint32_t base_;
    int irq_;
    std::map<uint8_t, I2cDevice*> devices_;
    I2cDevice* current_ = nullptr;

    uint32_t cr1_ = 0, cr2_ = 0, timingr_ = 0, isr_ = 0, txdr_ = 0, rxdr_ = 0;
    uint32_t remaining_ = 0;  // bytes of the current NBYTES chunk still to move
    bool reading_ = false;
    bool busy_ = false;
    bool txdr_full_ = false;
    Phase phase_ = Phase::Idle;
    EventId event_;
    uint64_t transactions_ = 0;
    RegisterTable table_;
    TracePin trace_scl_, trace_sda_;
    double trace_start_ = 0;     // the traced byte's first clock falls here
    uint64_t trace_stretch_ = 0;  // SCL is held low this long before the byte's first bit
    bool trace_address_ = false, trace_repeated_ = false;
};

}  // namespace sim
