// The I2C bus driver against small device models on the simulated I2C1.
#include "kora_hal/kora_hal_i2c.h"

#include <gtest/gtest.h>

#include <vector>

#include "models/i2c_model.h"
#include "testing/runtime.h"

using sim::testing::Runtime;

namespace {

constexpr uint8_t kCharger = 0x6B;        // 7-bit address
constexpr uint8_t kCharger8 = 0x6B << 1;  // as the drivers pass it
constexpr uint8_t kNobody8 = 0x50 << 1;

// A register device that can refuse a byte or hold the clock.
struct Device : sim::I2cRegisterDevice {
    int nack_after = -1;  // refuse the data byte with this index in a write
    int written = 0;
    uint64_t stretch_cycles = 0;
    bool start(bool read) override {
        written = 0;
        return I2cRegisterDevice::start(read);
    }
    bool write(uint8_t byte) override {
        if (written++ == nack_after) return false;
        return I2cRegisterDevice::write(byte);
    }
    uint64_t stretch() override { return stretch_cycles; }
};

sim::RunResult run_on_bus(Runtime& rt, Device& device, std::function<void()> body) {
    rt.simulation.i2c1.attach(kCharger, &device);
    return rt.run([&body] {
        kora_hal_i2c_acquire(&kora_hal_i2c_handle_1);
        body();
        kora_hal_i2c_release(&kora_hal_i2c_handle_1);
    });
}

TEST(I2c, RegisterHelpersReadAndWriteTheDevicesRegisters) {
    Runtime rt;
    Device device;
    device.registers[0x10] = 0x12;
    device.registers[0x11] = 0x34;
    static uint8_t r8, block[3];
    static uint16_t r16;
    static bool ok[6];
    const auto r = run_on_bus(rt, device, [] {
        ok[0] = kora_hal_i2c_read_reg_16(&kora_hal_i2c_handle_1, kCharger8, 0x10, &r16, 10);
        ok[1] = kora_hal_i2c_write_reg_8(&kora_hal_i2c_handle_1, kCharger8, 0x20, 0xAB, 10);
        ok[2] = kora_hal_i2c_write_reg_16(&kora_hal_i2c_handle_1, kCharger8, 0x21, 0xBEEF, 10);
        ok[3] = kora_hal_i2c_read_reg_8(&kora_hal_i2c_handle_1, kCharger8, 0x22, &r8, 10);
        static const uint8_t data[3] = {1, 2, 3};
        ok[4] = kora_hal_i2c_write_mem(&kora_hal_i2c_handle_1, kCharger8, 0x30, data, 3, 10);
        ok[5] = kora_hal_i2c_read_mem(&kora_hal_i2c_handle_1, kCharger8, 0x30, block, 3, 10);
    });
    ASSERT_EQ(r.outcome, sim::Outcome::DeadEnd) << r.message;
    for (bool b : ok) EXPECT_TRUE(b);
    EXPECT_EQ(r16, 0x1234);  // high byte first
    EXPECT_EQ(device.registers[0x20], 0xAB);
    EXPECT_EQ(device.registers[0x21], 0xBE);
    EXPECT_EQ(device.registers[0x22], 0xEF);
    EXPECT_EQ(r8, 0xEF);
    EXPECT_EQ(std::vector<uint8_t>(block, block + 3), (std::vector<uint8_t>{1, 2, 3}));
    // The memory write is one transaction: register address and data under one start.
    EXPECT_EQ(device.writes[4], (std::vector<uint8_t>{0x30, 1, 2, 3}));
}

TEST(I2c, LongWritesGoIn255ByteChunksOfOneTransaction) {
    Runtime rt;
    Device device;
    static bool ok;
    static uint64_t took;
    const auto r = run_on_bus(rt, device, [] {
        static uint8_t data[300];
        for (int i = 0; i < 300; ++i) data[i] = uint8_t(i);
        const uint64_t t0 = sim::Simulation::current()->now();
        ok = kora_hal_i2c_tx(&kora_hal_i2c_handle_1, kCharger8, data, sizeof data, 100);
        took = sim::Simulation::current()->now() - t0;
    });
    ASSERT_EQ(r.outcome, sim::Outcome::DeadEnd) << r.message;
    EXPECT_TRUE(ok);
    ASSERT_EQ(device.writes.size(), 1u);
    EXPECT_EQ(device.writes[0].size(), 300u);
    EXPECT_EQ(device.writes[0][299], uint8_t(299));
    EXPECT_EQ(rt.simulation.i2c1.transactions(), 1u);
    // The address and 300 bytes, nine bits each, at the bus rate TIMINGR gives (362 kernel
    // cycles a bit: about 440 kHz): 6.1 ms.
    EXPECT_GT(took, 6 * sim::kCyclesPerMs);
    EXPECT_LT(took, 7 * sim::kCyclesPerMs);
}

TEST(I2c, NackAndSilenceFailTheTransferAndTheBusRecovers) {
    Runtime rt;
    Device device;
    device.nack_after = 1;  // the register address is taken, the value refused
    static bool absent, refused, after, ready;
    const auto r = run_on_bus(rt, device, [] {
        ready = kora_hal_i2c_is_device_ready(&kora_hal_i2c_handle_1, kCharger8, 10);
        absent = kora_hal_i2c_write_reg_8(&kora_hal_i2c_handle_1, kNobody8, 0x01, 0x02, 10);
        refused = kora_hal_i2c_write_reg_8(&kora_hal_i2c_handle_1, kCharger8, 0x01, 0x02, 10);
        static uint8_t v;
        after = kora_hal_i2c_read_reg_8(&kora_hal_i2c_handle_1, kCharger8, 0x05, &v, 10);
    });
    ASSERT_EQ(r.outcome, sim::Outcome::DeadEnd) << r.message;
    EXPECT_TRUE(ready);
    EXPECT_FALSE(absent);
    EXPECT_FALSE(refused);
    EXPECT_TRUE(after);
    EXPECT_EQ(device.registers[0x01], 0);
}

TEST(I2c, ClockStretchingSlowsATransferAndAHeldClockTimesOut) {
    for (const bool held : {false, true}) {
        Runtime rt;
        Device device;
        device.stretch_cycles = held ? sim::kNever : 100 * (sim::kCpuHz / 1'000'000);  // 100 us a byte
        static bool ok;
        static uint64_t took;
        const auto r = run_on_bus(rt, device, [] {
            const uint64_t t0 = sim::Simulation::current()->now();
            ok = kora_hal_i2c_write_reg_8(&kora_hal_i2c_handle_1, kCharger8, 0x01, 0x02, 20);
            took = sim::Simulation::current()->now() - t0;
        });
        ASSERT_EQ(r.outcome, sim::Outcome::DeadEnd) << r.message;
        if (held) {
            EXPECT_FALSE(ok);
            EXPECT_GE(took, 20 * sim::kCyclesPerMs);
            EXPECT_LT(took, 22 * sim::kCyclesPerMs);
        } else {
            EXPECT_TRUE(ok);
            EXPECT_GT(took, 200 * (sim::kCpuHz / 1'000'000));  // two stretched data bytes
        }
    }
}

TEST(I2c, MisuseCrashes) {
    EXPECT_EQ(Runtime::crash_message([] {
                  kora_hal_i2c_acquire(&kora_hal_i2c_handle_1);
                  static const uint8_t b = 0;
                  kora_hal_i2c_tx(&kora_hal_i2c_handle_1, kCharger8, &b, 1, 0);
              }),
              "kora_check failed");
    EXPECT_EQ(Runtime::crash_message([] {
                  static uint8_t b;
                  kora_hal_i2c_read_reg_8(&kora_hal_i2c_handle_1, kCharger8, 0, &b, 10);  // not acquired
              }),
              "kora_check failed");
}

}  // namespace
