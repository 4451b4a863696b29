// The board's own hardware tables against the chip database (the STM32U5A5ZJ's peripherals,
// RCC register layout, interrupt table, DMA request lines and pin functions): base addresses,
// interrupt numbers, DMA requests, the clock switch table's enable and reset bits, the kernel
// clocks the image selects and every pin the booted image routes to an alternate function.
// Each mismatch is its own failure naming the peripheral and the fact.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "kora_hal/kora_hal_bus.h"
#include "kora_hal_bus_switches.h"
#include "stm32u5/stm32u5xx.h"
#include "testing/card.h"

namespace {

std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

struct Json {
    explicit Json(const std::string& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        cJSON_InitHooks(nullptr);  // the host's allocator: a booted image points cJSON at the device heap
        root = cJSON_Parse(text.str().c_str());
    }
    ~Json() {
        cJSON_InitHooks(nullptr);
        cJSON_Delete(root);
    }
    cJSON* root = nullptr;
};

const char* str(const cJSON* o, const char* key) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, key);
    return cJSON_IsString(v) ? v->valuestring : nullptr;
}

int num(const cJSON* o, const char* key, int otherwise = -1) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, key);
    return cJSON_IsNumber(v) ? v->valueint : otherwise;
}

struct Field {
    std::string reg;
    uint32_t offset = 0;  // register's byte offset in the RCC block
    unsigned bit = 0, size = 0;
    std::string enumeration;
};

// The chip file and the RCC layout it names, read from the shared reference folder.
class Chip {
public:
    Chip() : chip_(std::string(TORVANE_CHIP_DIR) + "/STM32U5A5ZJ.json"), rcc_(std::string(TORVANE_CHIP_DIR) + "/registers/rcc_u5.json") {}
    bool loaded() const { return chip_.root != nullptr && rcc_.root != nullptr; }

    const cJSON* core() const { return cJSON_GetArrayItem(cJSON_GetObjectItem(chip_.root, "cores"), 0); }

    const cJSON* peripheral(const std::string& name) const {
        const cJSON* p;
        cJSON_ArrayForEach(p, cJSON_GetObjectItem(core(), "peripherals")) {
            if (name == str(p, "name")) return p;
        }
        return nullptr;
    }

    std::optional<int> interrupt(const std::string& name) const {
        const cJSON* i;
        cJSON_ArrayForEach(i, cJSON_GetObjectItem(core(), "interrupts")) {
            if (name == str(i, "name")) return num(i, "number");
        }
        return std::nullopt;
    }

    // Every field of an RCC register (offset from the block, fieldset from the register).
    std::vector<Field> rcc_fields(const std::string& reg) const {
        std::vector<Field> out;
        const cJSON* item;
        cJSON_ArrayForEach(item, cJSON_GetObjectItem(cJSON_GetObjectItem(rcc_.root, "block/RCC"), "items")) {
            if (reg != str(item, "name")) continue;
            const cJSON* set = cJSON_GetObjectItem(rcc_.root, ("fieldset/" + std::string(str(item, "fieldset"))).c_str());
            const cJSON* f;
            cJSON_ArrayForEach(f, cJSON_GetObjectItem(set, "fields")) {
                Field field{reg, uint32_t(num(item, "byte_offset")), unsigned(num(f, "bit_offset")), unsigned(num(f, "bit_size")),
                            str(f, "enum") ? str(f, "enum") : ""};
                names_[key(field)].push_back(str(f, "name"));
                out.push_back(field);
            }
        }
        return out;
    }

    // The RCC register at a byte offset, "" if there is none.
    std::string rcc_register_at(uint32_t offset) const {
        const cJSON* item;
        cJSON_ArrayForEach(item, cJSON_GetObjectItem(cJSON_GetObjectItem(rcc_.root, "block/RCC"), "items")) {
            if (uint32_t(num(item, "byte_offset")) == offset) return str(item, "name");
        }
        return "";
    }

    // The RCC field of that name in any register whose name contains `kind` ("ENR" or "RSTR",
    // low-power enables left out).
    std::optional<Field> rcc_find(const std::string& field, const std::string& kind) const {
        const cJSON* item;
        cJSON_ArrayForEach(item, cJSON_GetObjectItem(cJSON_GetObjectItem(rcc_.root, "block/RCC"), "items")) {
            const std::string reg = str(item, "name");
            if (reg.find(kind) == std::string::npos || reg.find("SMENR") != std::string::npos) continue;
            for (const Field& f : rcc_fields(reg)) {
                for (const std::string& n : names_[key(f)]) {
                    if (n == field) return f;
                }
            }
        }
        return std::nullopt;
    }

    // The names the database gives the bits of a register at `offset`, bit `bit`.
    std::vector<std::string> names_at(const std::string& reg, unsigned bit) const {
        std::vector<std::string> out;
        for (const Field& f : rcc_fields(reg)) {
            if (bit >= f.bit && bit < f.bit + f.size) {
                for (const std::string& n : names_[key(f)]) {
                    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
                }
            }
        }
        return out;
    }

    std::string enum_name(const std::string& enumeration, uint32_t value) const {
        const cJSON* v;
        cJSON_ArrayForEach(v, cJSON_GetObjectItem(cJSON_GetObjectItem(rcc_.root, ("enum/" + enumeration).c_str()), "variants")) {
            if (uint32_t(num(v, "value")) == value) return str(v, "name");
        }
        return "(value " + std::to_string(value) + " not named)";
    }

private:
    static std::string key(const Field& f) { return f.reg + ":" + std::to_string(f.bit) + ":" + std::to_string(f.size); }
    Json chip_;
    Json rcc_;
    mutable std::map<std::string, std::vector<std::string>> names_;
};

class ChipCrossCheck : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(chip.loaded()) << "chip database not found under " << TORVANE_CHIP_DIR; }
    Chip chip;
};

TEST_F(ChipCrossCheck, BaseAddresses) {
    const struct {
        const char* peripheral;
        uint32_t base;
    } kBases[] = {
        {"PWR", PWR_BASE},         {"RCC", RCC_BASE},         {"RTC", RTC_BASE},         {"TAMP", TAMP_BASE},
        {"FLASH", FLASH_R_BASE},   {"GPIOA", GPIOA_BASE},     {"EXTI", EXTI_BASE},       {"ICACHE", ICACHE_BASE},
        {"GPDMA1", GPDMA1_BASE},   {"LPDMA1", LPDMA1_BASE},   {"USART1", USART1_BASE},   {"USART2", USART2_BASE},
        {"USART3", USART3_BASE},   {"UART4", UART4_BASE},     {"UART5", UART5_BASE},     {"USART6", USART6_BASE},
        {"I2C1", I2C1_BASE},       {"SPI1", SPI1_BASE},       {"RNG", RNG_BASE},         {"SAI1", SAI1_BASE},
        {"SYSCFG", SYSCFG_BASE},   {"TIM5", TIM5_BASE},       {"TIM8", TIM8_BASE},       {"SPI2", SPI2_BASE},
        {"OCTOSPI1", OCTOSPI1_BASE}, {"OCTOSPIM", OCTOSPIM_BASE}, {"UCPD1", UCPD1_BASE}, {"SDMMC1", SDMMC1_BASE},
        {"DBGMCU", DBGMCU_BASE},
    };
    for (const auto& b : kBases) {
        const cJSON* p = chip.peripheral(b.peripheral);
        if (p == nullptr) {
            ADD_FAILURE() << b.peripheral << ": not a peripheral of the chip";
            continue;
        }
        EXPECT_EQ(hex(uint32_t(cJSON_GetObjectItem(p, "address")->valuedouble)), hex(b.base)) << b.peripheral << ": base address";
    }
    // The ports follow GPIOA every 0x400.
    for (char port = 'B'; port <= 'I'; ++port) {
        const cJSON* p = chip.peripheral(std::string("GPIO") + port);
        ASSERT_NE(p, nullptr) << "GPIO" << port;
        EXPECT_EQ(hex(uint32_t(cJSON_GetObjectItem(p, "address")->valuedouble)), hex(GPIOA_BASE + 0x400u * uint32_t(port - 'A')))
            << "GPIO" << port << ": base address";
    }
}

TEST_F(ChipCrossCheck, InterruptNumbers) {
    const struct {
        const char* name;
        int number;
    } kLines[] = {
        {"RCC", RCC_IRQn},         {"TIM5", TIM5_IRQn},       {"I2C1_EV", I2C1_EV_IRQn}, {"I2C1_ER", I2C1_ER_IRQn},
        {"SPI1", SPI1_IRQn},       {"USART1", USART1_IRQn},   {"USART2", USART2_IRQn},   {"USART3", USART3_IRQn},
        {"UART4", UART4_IRQn},     {"UART5", UART5_IRQn},     {"LPUART1", LPUART1_IRQn}, {"LPTIM1", LPTIM1_IRQn},
        {"LPTIM2", LPTIM2_IRQn},   {"OTG_HS", OTG_HS_IRQn},   {"SDMMC1", SDMMC1_IRQn},   {"SAI1", SAI1_IRQn},
        {"RNG", RNG_IRQn},         {"FPU", FPU_IRQn},         {"LPTIM3", LPTIM3_IRQn},   {"UCPD1", UCPD1_IRQn},
        {"LPTIM4", LPTIM4_IRQn},   {"DMA2D", DMA2D_IRQn},     {"USART6", USART6_IRQn},
    };
    for (const auto& l : kLines) EXPECT_EQ(chip.interrupt(l.name), l.number) << l.name << ": interrupt number";
    for (unsigned line = 0; line < 16; ++line) {
        EXPECT_EQ(chip.interrupt("EXTI" + std::to_string(line)), int(EXTI_IRQn(line))) << "EXTI" << line << ": interrupt number";
    }
    for (unsigned ch = 0; ch < 16; ++ch) {
        EXPECT_EQ(chip.interrupt("GPDMA1_Channel" + std::to_string(ch)), int(GPDMA1_IRQn(ch)))
            << "GPDMA1 channel " << ch << ": interrupt number";
    }
    for (unsigned ch = 0; ch < 4; ++ch) {
        EXPECT_EQ(chip.interrupt("LPDMA1_Channel" + std::to_string(ch)), int(LPDMA1_Channel0_IRQn) + int(ch))
            << "LPDMA1 channel " << ch << ": interrupt number";
    }
}

TEST_F(ChipCrossCheck, DmaRequestLines) {
    const struct {
        const char* peripheral;
        const char* signal;
        uint32_t request;
    } kRequests[] = {
        {"SPI2", "TX", GPDMA1_REQUEST_SPI2_TX},       {"OCTOSPI1", "OCTOSPI1", GPDMA1_REQUEST_OCTOSPI1},
        {"UCPD1", "TX", GPDMA1_REQUEST_UCPD1_TX},     {"UCPD1", "RX", GPDMA1_REQUEST_UCPD1_RX},
        {"SAI1", "A", GPDMA1_REQUEST_SAI1_A},         {"USART1", "TX", GPDMA1_REQUEST_USART1_TX},
        {"USART1", "RX", GPDMA1_REQUEST_USART1_RX},   {"USART2", "TX", GPDMA1_REQUEST_USART2_TX},
        {"USART2", "RX", GPDMA1_REQUEST_USART2_RX},   {"USART3", "TX", GPDMA1_REQUEST_USART3_TX},
        {"USART3", "RX", GPDMA1_REQUEST_USART3_RX},   {"UART4", "TX", GPDMA1_REQUEST_UART4_TX},
        {"UART4", "RX", GPDMA1_REQUEST_UART4_RX},     {"UART5", "TX", GPDMA1_REQUEST_UART5_TX},
        {"UART5", "RX", GPDMA1_REQUEST_UART5_RX},     {"USART6", "TX", GPDMA1_REQUEST_USART6_TX},
        {"USART6", "RX", GPDMA1_REQUEST_USART6_RX},
    };
    for (const auto& r : kRequests) {
        const cJSON* p = chip.peripheral(r.peripheral);
        ASSERT_NE(p, nullptr) << r.peripheral;
        std::vector<int> lines;
        const cJSON* d;
        cJSON_ArrayForEach(d, cJSON_GetObjectItem(p, "dma_channels")) {
            if (std::string(r.signal) == str(d, "signal") && std::string("GPDMA1") == str(d, "dma")) lines.push_back(num(d, "request"));
        }
        EXPECT_EQ(lines, std::vector<int>{int(r.request)}) << r.peripheral << " " << r.signal << ": GPDMA1 request line";
    }
}

// Each switch of the clock table: the database's name for the peripheral, or for a block
// that is not a peripheral of its own, the stem of its RCC bits.
struct SwitchName {
    KoraHalBus bus;
    const char* name;
    bool rcc_stem;
};

constexpr SwitchName kSwitchNames[] = {
    {KoraHalBusGPDMA1, "GPDMA1", false},   {KoraHalBusFLASH, "FLASH", false},       {KoraHalBusCRC, "CRC", false},
    {KoraHalBusDMA2D, "DMA2D", false},     {KoraHalBusBKPSRAM, "BKPSRAM", true},    {KoraHalBusGPIOA, "GPIOA", false},
    {KoraHalBusGPIOB, "GPIOB", false},     {KoraHalBusGPIOC, "GPIOC", false},       {KoraHalBusGPIOD, "GPIOD", false},
    {KoraHalBusGPIOE, "GPIOE", false},     {KoraHalBusGPIOF, "GPIOF", false},       {KoraHalBusGPIOG, "GPIOG", false},
    {KoraHalBusGPIOH, "GPIOH", false},     {KoraHalBusGPIOI, "GPIOI", false},       {KoraHalBusOTG_HS, "USB_OTG_HS", false},
    {KoraHalBusOTGHSPHY, "USB_OTG_HS_PHY", true}, {KoraHalBusRNG, "RNG", false},    {KoraHalBusSDMMC1, "SDMMC1", false},
    {KoraHalBusPWR, "PWR", false},         {KoraHalBusLPDMA1, "LPDMA1", false},     {KoraHalBusTIM2, "TIM2", false},
    {KoraHalBusSPI2, "SPI2", false},       {KoraHalBusUSART2, "USART2", false},     {KoraHalBusUSART3, "USART3", false},
    {KoraHalBusUART4, "UART4", false},     {KoraHalBusUART5, "UART5", false},       {KoraHalBusI2C1, "I2C1", false},
    {KoraHalBusI2C2, "I2C2", false},       {KoraHalBusUSART6, "USART6", false},     {KoraHalBusUCPD1, "UCPD1", false},
    {KoraHalBusTIM1, "TIM1", false},       {KoraHalBusSPI1, "SPI1", false},         {KoraHalBusUSART1, "USART1", false},
    {KoraHalBusSAI1, "SAI1", false},       {KoraHalBusSYSCFG, "SYSCFG", false},     {KoraHalBusLPUART1, "LPUART1", false},
    {KoraHalBusI2C3, "I2C3", false},       {KoraHalBusLPTIM1, "LPTIM1", false},     {KoraHalBusRTCAPB, "RTC", false},
    {KoraHalBusTIM5, "TIM5", false},       {KoraHalBusTIM8, "TIM8", false},         {KoraHalBusOCTOSPIM, "OCTOSPIM", false},
    {KoraHalBusOCTOSPI1, "OCTOSPI1", false},
};
static_assert(std::size(kSwitchNames) == KoraHalBusMax, "every switch of the table is named");

TEST_F(ChipCrossCheck, ClockSwitchEnableAndResetBits) {
    for (const SwitchName& n : kSwitchNames) {
        // What the chip has: the enable field and, where there is one, the reset field.
        std::optional<Field> enable, reset;
        if (n.rcc_stem) {
            enable = chip.rcc_find(std::string(n.name) + "EN", "ENR");
            reset = chip.rcc_find(std::string(n.name) + "RST", "RSTR");
        } else {
            const cJSON* p = chip.peripheral(n.name);
            ASSERT_NE(p, nullptr) << n.name;
            const cJSON* rcc = cJSON_GetObjectItem(p, "rcc");
            if (const cJSON* e = cJSON_GetObjectItem(rcc, "enable")) enable = chip.rcc_find(str(e, "field"), str(e, "register"));
            if (const cJSON* r = cJSON_GetObjectItem(rcc, "reset")) reset = chip.rcc_find(str(r, "field"), str(r, "register"));
        }
        ASSERT_TRUE(enable.has_value()) << n.name << ": the chip has no enable bit";

        // What the table says.
        const KoraHalBusSwitch s = kora_hal_bus_switch(n.bus);
        const std::string table_reg = chip.rcc_register_at(s.enable_offset);
        const std::vector<std::string> there = chip.names_at(table_reg, s.bit);
        EXPECT_TRUE(table_reg == enable->reg && s.bit == enable->bit)
            << n.name << ": enabled at " << (table_reg.empty() ? hex(s.enable_offset) : table_reg) << " bit " << unsigned(s.bit)
            << " (" << (there.empty() ? "reserved" : there.front()) << "); the chip's enable bit is " << enable->reg << " bit "
            << enable->bit;
        EXPECT_EQ(s.resettable, reset.has_value())
            << n.name << ": " << (reset ? "the chip has a reset bit the table does not pulse"
                                         : "the table pulses a reset bit the chip does not have");
        if (reset && s.resettable) {
            // Each reset register sits 0x28 below its enable register, the bit in the same place.
            EXPECT_EQ(chip.rcc_register_at(s.enable_offset - 0x28), reset->reg) << n.name << ": reset register";
            EXPECT_EQ(unsigned(s.bit), reset->bit) << n.name << ": reset bit";
        }
    }
}

// After the image has booted: the kernel clocks the clock arithmetic assumes are the ones
// selected, each field decoded through the database's RCC layout.
TEST_F(ChipCrossCheck, KernelClockChoices) {
    sim::testing::TempCard card;
    sim::Board s;
    ASSERT_TRUE(s.sd_card.insert(card.folder()));
    s.run(sim::board_boot_image, 3'000 * sim::kCyclesPerMs);
    const struct {
        const char* peripheral;
        const char* expected;  // the source the driver's rate arithmetic is written for
    } kChoices[] = {
        {"SAI1", "PLL2_P"},   // kora_hal_clock_get_freq: PLL2 P
        {"SDMMC1", "ICLK"},   // the 48 MHz clock
        {"USART6", "SYS"},    // the serial driver's rates are from the system clock
        {"USART2", "SYS"},
        {"USART1", "SYS"},
        {"RNG", "HSI48"},     // kora_hal_random_init
        {"RTC", "LSE"},       // the 32.768 kHz crystal: 1 Hz with prescalers 127 and 255
    };
    for (const auto& c : kChoices) {
        const cJSON* p = chip.peripheral(c.peripheral);
        ASSERT_NE(p, nullptr);
        const cJSON* k = cJSON_GetObjectItem(cJSON_GetObjectItem(p, "rcc"), "kernel_clock");
        ASSERT_TRUE(cJSON_IsObject(k)) << c.peripheral << ": the chip has no kernel clock switch";
        const auto f = chip.rcc_find(str(k, "field"), str(k, "register"));
        ASSERT_TRUE(f.has_value()) << c.peripheral;
        const uint32_t value = (s.rcc.word(f->offset) >> f->bit) & ((1u << f->size) - 1u);
        // A port the boot did not open keeps its reset choice: only opened ones are checked.
        if (std::string(c.peripheral).rfind("USART", 0) == 0 && value == 0) continue;
        EXPECT_EQ(chip.enum_name(f->enumeration, value), c.expected) << c.peripheral << ": " << f->reg << "." << str(k, "field");
    }
    // The 48 MHz clock itself: PLL2 Q.
    const auto iclk = chip.rcc_find("ICLKSEL", "CCIPR");
    ASSERT_TRUE(iclk.has_value());
    EXPECT_EQ(chip.enum_name(iclk->enumeration, (s.rcc.word(iclk->offset) >> iclk->bit) & 3u), "PLL2_Q") << "ICLK: CCIPR1.ICLKSEL";
}

// The board's wiring: which signal of which peripheral each pin carries.
struct Wire {
    char port;
    int pin;
    const char* peripheral;
    const char* signal;
};

constexpr Wire kWiring[] = {
    {'A', 1, "TIM5", "CH2"},          {'A', 2, "USART2", "TX"},     {'A', 3, "USART2", "RX"},
    {'A', 5, "SPI1", "SCK"},          {'A', 7, "SPI1", "MOSI"},     {'A', 8, "SAI1", "SCK_A"},
    {'A', 9, "SAI1", "FS_A"},         {'A', 10, "SAI1", "SD_A"},    {'A', 11, "USB_OTG_HS", "DM"},
    {'A', 12, "USB_OTG_HS", "DP"},    {'B', 0, "OCTOSPIM", "P1_IO1"}, {'B', 1, "OCTOSPIM", "P1_IO0"},
    {'B', 10, "OCTOSPIM", "P1_CLK"},  {'B', 2, "TIM8", "CH4N"},     {'B', 13, "SPI2", "SCK"},
    {'C', 1, "SPI2", "MOSI"},         {'B', 3, "USART1", "RTS"},    {'B', 4, "USART1", "CTS"},
    {'B', 6, "USART1", "TX"},         {'B', 7, "USART1", "RX"},     {'B', 8, "I2C1", "SCL"},
    {'B', 9, "I2C1", "SDA"},          {'C', 2, "USART6", "RX"},     {'C', 3, "USART6", "TX"},
    {'C', 8, "SDMMC1", "D0"},         {'C', 9, "SDMMC1", "D1"},     {'C', 10, "SDMMC1", "D2"},
    {'C', 11, "SDMMC1", "D3"},        {'C', 12, "SDMMC1", "CK"},    {'D', 2, "SDMMC1", "CMD"},
};

TEST_F(ChipCrossCheck, PinAlternateFunctionsOfTheBootedImage) {
    sim::testing::TempCard card;
    sim::Board s;
    ASSERT_TRUE(s.sd_card.insert(card.folder()));
    s.run(sim::board_boot_image, 3'000 * sim::kCyclesPerMs);
    int routed = 0;
    for (char port = 'A'; port <= 'I'; ++port) {
        for (int pin = 0; pin < 16; ++pin) {
            if (s.gpio.mode(port, pin) != sim::GpioModel::Mode::Alternate) continue;
            const uint32_t afr = s.gpio.read(GPIOA_BASE + 0x400u * uint32_t(port - 'A') + (pin < 8 ? 0x20u : 0x24u), 4);
            const int af = int((afr >> ((pin % 8) * 4)) & 0xFu);
            const std::string name = std::string("P") + port + std::to_string(pin);
            const Wire* wire = nullptr;
            for (const Wire& w : kWiring) {
                if (w.port == port && w.pin == pin) wire = &w;
            }
            if (wire == nullptr) {
                ADD_FAILURE() << name << ": routed to AF" << af << " but the board wires no signal to it";
                continue;
            }
            ++routed;
            const cJSON* p = chip.peripheral(wire->peripheral);
            ASSERT_NE(p, nullptr) << wire->peripheral;
            std::optional<int> chip_af;
            bool listed = false;
            const cJSON* e;
            cJSON_ArrayForEach(e, cJSON_GetObjectItem(p, "pins")) {
                if (name != str(e, "pin") || std::string(wire->signal) != str(e, "signal")) continue;
                listed = true;
                if (num(e, "af") >= 0) chip_af = num(e, "af");
            }
            if (!listed) {
                ADD_FAILURE() << wire->peripheral << " " << wire->signal << ": the chip has no such function on " << name;
            } else if (!chip_af) {
                ADD_FAILURE() << wire->peripheral << " " << wire->signal << ": on " << name
                              << " an additional function, not an alternate function, yet the pin is set to AF" << af;
            } else {
                EXPECT_EQ(af, *chip_af) << wire->peripheral << " " << wire->signal << ": alternate function of " << name;
            }
        }
    }
    EXPECT_GT(routed, 15) << "the boot routes the board's buses to their pins";
}

}  // namespace
