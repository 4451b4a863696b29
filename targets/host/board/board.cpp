#include "board/board.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>

#include "board/card_package.h"
#include "fatfs/folder_fs.h"
#include "kora/core/check.h"
#include "kora/torvane.h"
#include "kora_hal/kora_hal_gpio.h"
#include "kora_hal/kora_hal_interrupt.h"
#include "kora_hal/kora_hal_nvm.h"
#include "kora_hal/kora_hal_os.h"
#include "stm32u5/core_cm33.h"
#include "stm32u5/stm32u5xx.h"

namespace sim {

namespace {
constexpr unsigned kUsartAltFn = 7;
}  // namespace

Board::Board()
    : rcc(*this),
      pwr(rcc),
      backup_sram(pwr),
      rtc(*this, rcc, pwr),
      flash(*this),
      gpio(*this),
      exti(*this, gpio),
      gpdma1(*this, "GPDMA1", GPDMA1_BASE, 16),
      lpdma1(*this, "LPDMA1", LPDMA1_BASE, 4),
      usart1(*this, gpio, "USART1", USART1_BASE, USART1_IRQn, kUsartAltFn, UsartModel::Pin{'B', 6}, UsartModel::Pin{'B', 7}),
      usart2(*this, gpio, "USART2", USART2_BASE, USART2_IRQn, kUsartAltFn, UsartModel::Pin{'A', 2}, UsartModel::Pin{'A', 3}),
      usart3(*this, gpio, "USART3", USART3_BASE, USART3_IRQn, kUsartAltFn, std::nullopt, std::nullopt),
      uart4(*this, gpio, "UART4", UART4_BASE, UART4_IRQn, 8, std::nullopt, std::nullopt),
      uart5(*this, gpio, "UART5", UART5_BASE, UART5_IRQn, 8, std::nullopt, std::nullopt),
      usart6(*this, gpio, "USART6", USART6_BASE, USART6_IRQn, kUsartAltFn, UsartModel::Pin{'C', 3}, UsartModel::Pin{'C', 2}),
      i2c1(*this, I2C1_BASE, I2C1_EV_IRQn),
      spi1(*this, SPI1_BASE),
      rng(*this, rcc, RNG_BASE),
      sai1(*this, SAI1_BASE),
      icache(ICACHE_BASE, 0x400),
      log_uart(230400),
      siwx917(*this, gpio, usart2),
      sdmmc1(*this, sd_card, SDMMC1_IRQn),
      charger(*this, gpio),
      back_panel(*this, spi1, gpio),
      octospi1(*this, gpdma1, front_chain),
      octospim(OCTOSPIM_BASE, 0x400),
      tim5(*this, "TIM5", TIM5_BASE, TIM5_IRQn),
      tim8(*this, "TIM8", TIM8_BASE, -1),
      spi2(*this, SPI2_BASE),
      front_scan(*this, tim5, tim8, gpdma1, spi2),
      ucpd1(*this, gpdma1, UCPD1_IRQn),
      pd_source(*this, ucpd1),
      card_fs(std::make_unique<FolderFileSystem>(sd_card)) {
    rcc.set_backup_protection(&pwr);
    sd_card.on_change = [this] { return fault_point(FaultPoint::CardWrite); };
    i2c1.attach(Bq25798Model::kAddress, &charger);
    map(rcc.base(), rcc.size(), &rcc);
    map(pwr.base(), pwr.size(), &pwr);
    map(BKPSRAM_BASE, BKPSRAM_SIZE, &backup_sram);
    map(dbgmcu.base(), dbgmcu.size(), &dbgmcu);
    map(RTC_BASE, 0x400, &rtc);
    map(TAMP_BASE, 0x400, &rtc);
    map(FLASH_R_BASE, 0x400, &flash);
    map(FLASHSIZE_BASE, 2, &flash);
    map_storage(FLASH_BASE, FLASH_MAX_SIZE, &flash);
    map(GPIOA_BASE, GpioModel::kPorts * GpioModel::kPortStride, &gpio);
    map(EXTI_BASE, 0x400, &exti);
    map(GPDMA1_BASE, gpdma1.size(), &gpdma1);
    map(LPDMA1_BASE, lpdma1.size(), &lpdma1);
    for (UsartModel* usart : {&usart1, &usart2, &usart3, &uart4, &uart5, &usart6}) map(usart->base(), 0x400, usart);
    map(I2C1_BASE, 0x400, &i2c1);
    map(SPI1_BASE, 0x400, &spi1);
    map(RNG_BASE, 0x400, &rng);
    map(SAI1_BASE, 0x400, &sai1);
    map(ICACHE_BASE, 0x400, &icache);
    map(SDMMC1_BASE, 0x400, &sdmmc1);
    map(UCPD1_BASE, 0x400, &ucpd1);
    map(OCTOSPI1_BASE, 0x400, &octospi1);
    map(OCTOSPIM_BASE, 0x400, &octospim);
    map(TIM5_BASE, 0x400, &tim5);
    map(TIM8_BASE, 0x400, &tim8);
    // The scan's trigger wiring, the only internal triggers the board models. TIM8's internal
    // trigger input 4 is TIM5's trigger output (RM0456, TIM1/TIM8 internal trigger connection);
    // GPDMA1 trigger input 46 is TIM5's trigger output (the GPDMA1 trigger table; the chip
    // database does not list triggers).
    tim8.model_trigger_input(uint32_t(stm32u5::timer::TS::ITR4), "TIM5 TRGO");
    gpdma1.model_trigger(GPDMA1_TRIGGER_TIM5_TRGO, "TIM5 TRGO");
    map(SPI2_BASE, 0x400, &spi2);
    gpdma1.connect([](uint32_t channel) {
        return channel < 8 ? int(GPDMA1_Channel0_IRQn) + int(channel) : int(GPDMA1_Channel8_IRQn) + int(channel) - 8;
    });
    gpdma1.on_control = [this, scan = gpdma1.on_control](int channel, uint32_t before) {
        if (scan) scan(channel, before);
        const uint32_t ccr = gpdma1.channel_control(uint32_t(channel));
        if ((ccr & DMA_CCR_EN) && !(before & DMA_CCR_EN) && gpdma1.channel_request(uint32_t(channel)) == GPDMA1_REQUEST_OCTOSPI1) {
            octospi1.dma_enabled();
        }
    };
    pd_source.on_vbus = [this](uint32_t millivolts, uint32_t) {
        Bq25798Model::Input input = charger.input();
        input.present = millivolts > 0;
        if (millivolts > 0) input.millivolts = uint16_t(millivolts);
        input.vbus_stat = 0x0B;  // a plain VBUS source, not a USB port (BC1.2 finds no host)
        charger.set_input(input);
    };
    usart6.attach(&log_uart);
    ucpd1.connect_kernel_clock([this] { return rcc.hsi16_ready(); });
    sdmmc1.connect_kernel_clock([this] { return rcc.sdmmc_kernel_hz(); });
    log_uart.line_listener = [this](std::string_view line) {
        if (!settle_after_update_error || settling_) return;
        if (line.find("[Updater] \033[0mError: ") == std::string_view::npos) return;
        settling_ = true;
        schedule_at(now() + kSettleCycles, [this] { halt(Outcome::Settled, "the update failed; the device idles"); });
    };
    // Peripheral resets (APB1ENR1 0x9C, APB2ENR 0xA4): a port handed back is a port reset.
    rcc.on_peripheral_reset(0xA4, 14, [this] { usart1.hardware_reset(); });
    rcc.on_peripheral_reset(0x9C, 17, [this] { usart2.hardware_reset(); });
    rcc.on_peripheral_reset(0x9C, 18, [this] { usart3.hardware_reset(); });
    rcc.on_peripheral_reset(0x9C, 19, [this] { uart4.hardware_reset(); });
    rcc.on_peripheral_reset(0x9C, 20, [this] { uart5.hardware_reset(); });
    rcc.on_peripheral_reset(0x9C, 25, [this] { usart6.hardware_reset(); });
    map_ports({&rcc.table(), &flash.table(), &tim5.table(), &tim8.table(), &gpdma1.table(), &lpdma1.table(), &i2c1.table(),
               &spi1.table(), &spi2.table(), &usart1.table(), &usart2.table(), &usart3.table(), &uart4.table(), &uart5.table(), &usart6.table()});
}

void Board::map_ports(std::initializer_list<const RegisterTable*> model_tables) {
    const std::vector<ChipPeripheral>& chip = chip_peripherals();
    for (size_t i = 0; i < chip.size(); ++i) {
        const ChipPeripheral& p = chip[i];
        if (!mapped(p.address)) continue;
        // The block's registers, up to the next block (COMP1 and COMP2 share a slot).
        uint32_t end = p.address;
        for (const ChipRegister& r : p.block->registers) end = std::max(end, p.address + r.offset + 4);
        if (i + 1 < chip.size() && chip[i + 1].address > p.address) end = std::min(end, chip[i + 1].address);
        const RegisterTable* table = nullptr;
        for (const RegisterTable* t : model_tables) {
            if (t->name() == p.name) table = t;
        }
        // A model with its own table checks its writes itself (tests set models up directly too).
        const bool model_checks = table != nullptr;
        if (table == nullptr) table = plain_tables_.emplace_back(std::make_unique<RegisterTable>(p.name)).get();
        if (!ports_.empty() && ports_.back().base == p.address) continue;  // one block, two names
        ports_.push_back({p.address, end, &p, table, model_checks});
    }
    for (const Port& port : ports_) set_access_checks(port.base, port.end, &port);
}

const RegisterTable& Board::register_table(std::string_view peripheral) const {
    for (const Port& port : ports_) {
        if (port.chip->name == peripheral) return *port.table;
    }
    std::fprintf(stderr, "sim: the board maps no %.*s\n", int(peripheral.size()), peripheral.data());
    std::abort();
}

void Board::check_access(const void* checks, uint32_t address, unsigned size, bool write, uint32_t value) {
    const Port* port = static_cast<const Port*>(checks);
    if (checks == kSharedChecks) {
        // Blocks sharing a page: the last one starting at or below the address.
        auto it = std::upper_bound(ports_.begin(), ports_.end(), address, [](uint32_t a, const Port& p) { return a < p.base; });
        if (it == ports_.begin()) return;
        port = &*--it;
    }
    if (address < port->base || address >= port->end) return;
    const ChipPeripheral& p = *port->chip;
    const bool clocked = !p.enable || ((rcc.word(p.enable->offset) >> p.enable->bit) & 1u);
    const bool in_reset = p.reset && ((rcc.word(p.reset->offset) >> p.reset->bit) & 1u);
    if (!clocked || in_reset) refuse_access(*port, address, write);
    if (write && !port->model_checks) port->table->check_write(*this, address - p.address, size, value);
}

void Board::refuse_access(const Port& port, uint32_t address, bool write) {
    const ChipPeripheral& p = *port.chip;
    // Texts in fixed buffers: a model error ends the run and abandons this frame.
    char text[320];
    const char* access = write ? "written" : "read";
    if (p.enable && !((rcc.word(p.enable->offset) >> p.enable->bit) & 1u)) {
        std::snprintf(text, sizeof text, "%s %s: %s while its bus clock is off (RCC %s.%s = 0)", p.name.c_str(),
                      port.table->register_name((address - p.address) & ~3u).c_str(), access, p.enable->reg.c_str(),
                      p.enable->field.c_str());
        model_error(text);
    }
    if (p.reset && ((rcc.word(p.reset->offset) >> p.reset->bit) & 1u)) {
        std::snprintf(text, sizeof text, "%s %s: %s while it is held in reset (RCC %s.%s = 1)", p.name.c_str(),
                      port.table->register_name((address - p.address) & ~3u).c_str(), access, p.reset->reg.c_str(),
                      p.reset->field.c_str());
        model_error(text);
    }
}

Board::~Board() = default;

Board& Board::current() {
    auto* board = dynamic_cast<Board*>(Simulation::current());
    if (board == nullptr) {
        std::fprintf(stderr, "sim: the board layer was called without a board running\n");
        std::abort();
    }
    return *board;
}

void Board::on_reset() {
    settling_ = false;
    card_fs->reset();
    charger.on_device_reset();
    pd_source.on_device_reset();
    back_panel.on_device_reset();
    front_chain.reset();
    front_scan.reset();
}

bool Board::start_trace(const std::filesystem::path& file, const TraceLineSet& lines, uint64_t from, uint64_t until,
                        std::string* error) {
    if (!trace.open(file, lines, from, until, error)) return false;
    // Idle levels: UART lines mark (high), I2C lines pulled up, the rest low.
    usart2.trace_lines(trace.pin(TraceLine::Usart2Tx, true), trace.pin(TraceLine::Usart2Rx, true));
    usart6.trace_lines(trace.pin(TraceLine::Usart6Tx, true), {});
    spi1.trace_lines(trace.pin(TraceLine::Spi1Sck, false), trace.pin(TraceLine::Spi1Mosi, false));
    spi2.trace_lines(trace.pin(TraceLine::Spi2Sck, false), trace.pin(TraceLine::Spi2Mosi, false));
    i2c1.trace_lines(trace.pin(TraceLine::I2c1Scl, true), trace.pin(TraceLine::I2c1Sda, true));
    ucpd1.trace_lines(trace.pin(TraceLine::Ucpd1Cc1, false), trace.pin(TraceLine::Ucpd1Cc2, false));
    octospi1.trace_lines(trace.pin(TraceLine::FrontLe, false), trace.pin(TraceLine::FrontDclk, false),
                         trace.pin(TraceLine::FrontSdi, false));
    // The scan runs in time, not in events: drawn as the trace catches up, and before its
    // timers change.
    const TracePin gclk = trace.pin(TraceLine::FrontGclk, false);
    if (gclk || lines[size_t(TraceLine::Spi2Sck)] || lines[size_t(TraceLine::Spi2Mosi)]) {
        trace.generate([this, gclk](uint64_t until) { front_scan.trace_until(gclk, until); });
        tim5.before_write = tim8.before_write = [this] { trace.catch_up(); };
    }
    return true;
}

void Board::cold_backup_domain() {
    rcc.cold_backup_domain();
    rtc.power_cycle();
    backup_sram.power_cycle();
}

void Board::preset_boot_record(uint8_t boot_mode, uint32_t flags) {
    uint8_t* record = backup_sram.bytes();
    std::memset(record, 0, sizeof(NvmData));
    const uint32_t words[3] = {kora_hal_nvm_magic, kora_hal_nvm_version, flags};
    std::memcpy(record, words, sizeof words);  // little-endian, as on the device
    record[12] = boot_mode;
}

void Board::remove_card_after(CardCall call, std::string path_end, unsigned occurrence) {
    card_removal_ = {call, std::move(path_end), occurrence};
}

void Board::card_call_done(CardCall call, const char* path, bool succeeded) {
    CardRemoval& r = card_removal_;
    if (r.calls_left == 0 || !succeeded || call != r.call || path == nullptr) return;
    const std::string_view p(path);
    if (p.size() < r.path_end.size() || p.substr(p.size() - r.path_end.size()) != r.path_end) return;
    if (--r.calls_left == 0) sd_card.eject();
}

void board_install_vectors(Simulation& simulation) {
    for (int irq = 0; irq < STM32U5_IRQ_COUNT; ++irq) {
        const bool pin_line = irq >= EXTI0_IRQn && irq < EXTI0_IRQn + 16;
        simulation.set_vector(16 + irq, pin_line ? kora_hal_gpio_line_entry : kora_hal_interrupt_entry);
    }
    simulation.set_vector(16 + NonMaskableInt_IRQn, NMI_Handler);
    simulation.set_vector(16 + SysTick_IRQn, kora_hal_os_tick);
    simulation.set_vector(16 + HardFault_IRQn, HardFault_Handler);
    simulation.set_vector(16 + MemoryManagement_IRQn, MemManage_Handler);
    simulation.set_vector(16 + BusFault_IRQn, BusFault_Handler);
    simulation.set_vector(16 + UsageFault_IRQn, UsageFault_Handler);
}

void board_boot_image() {
    board_install_vectors(*Simulation::current());
    torvane_main();
}

// ---- faults ----------------------------------------------------------------------------------

namespace {

constexpr BoardFault kFaults[] = {
    {"no-pointer", "the update pointer file is missing", true,
     [](Board&, const std::filesystem::path& card, std::string*) {
         std::error_code ec;
         std::filesystem::remove(card / "ext" / ".sys_update.txt", ec);
         return true;
     }},
    {"dfu-crc", "one byte of the package's DfuSe file is changed", true,
     [](Board&, const std::filesystem::path& card, std::string* error) {
         if (corrupt_package_firmware(card)) return true;
         *error = "the card holds no package with a DfuSe file";
         return false;
     }},
    {"card-write-error", "card writes fail once 64 KiB more have been written", false,
     [](Board& board, const std::filesystem::path&, std::string*) {
         board.sd_card.fail_writes_after(64 * 1024);
         return true;
     }},
    {"flash-compare", "one flash byte does not take its programmed value", false,
     [](Board& board, const std::filesystem::path&, std::string*) {
         board.flash.set_weak_byte(100);
         return true;
     }},
    {"flash-busy", "the flash controller never finishes an operation", false,
     [](Board& board, const std::filesystem::path&, std::string*) {
         board.flash.set_stuck_busy(true);
         return true;
     }},
    {"no-card", "the card slot is empty", false,
     [](Board& board, const std::filesystem::path&, std::string*) {
         board.sd_card.eject();
         return true;
     }},
    {"card-crc", "every block read from the card fails its CRC", false,
     [](Board& board, const std::filesystem::path&, std::string*) {
         board.sdmmc1.faults.crc_on_read = true;
         return true;
     }},
    {"card-timeout", "the card never starts sending the data of a read", false,
     [](Board& board, const std::filesystem::path&, std::string*) {
         board.sdmmc1.faults.data_timeout = true;
         return true;
     }},
    {"card-stuck-write", "a write to the card stays busy for good", false,
     [](Board& board, const std::filesystem::path&, std::string*) {
         board.sdmmc1.faults.write_never_completes = true;
         return true;
     }},
    {"card-removed", "the card leaves the slot after 64 blocks have moved", false,
     [](Board& board, const std::filesystem::path&, std::string*) {
         board.sdmmc1.faults.removed_after_blocks = 64;
         return true;
     }},
    {"card-program-error", "the card takes every written block over the bus but fails to program it", false,
     [](Board& board, const std::filesystem::path&, std::string*) {
         board.sdmmc1.faults.program_error = true;
         return true;
     }},
    {"card-one-bit", "the card offers only one data line (it refuses the 4-bit bus)", false,
     [](Board& board, const std::filesystem::path&, std::string*) {
         board.sdmmc1.faults.one_bit_only = true;
         return true;
     }},
    {"card-removed-at-crc", "the card leaves the slot as the DFU file opens for its CRC walk", false,
     [](Board& board, const std::filesystem::path&, std::string*) {
         board.remove_card_after(Board::CardCall::Open, ".dfu");
         return true;
     }},
    {"card-removed-at-cleanup", "the card leaves the slot as the first old resource is removed (stage 9)", false,
     [](Board& board, const std::filesystem::path&, std::string*) {
         board.remove_card_after(Board::CardCall::Remove, "");
         return true;
     }},
    {"charger-silent", "the battery charger drops off the I2C bus a few seconds in", false,
     [](Board& board, const std::filesystem::path&, std::string*) {
         board.charger.stop_answering_after(40);
         return true;
     }},
    {"charger-absent", "the battery charger never answers on the I2C bus", false,
     [](Board& board, const std::filesystem::path&, std::string*) {
         board.charger.set_answering(false);
         return true;
     }},
    {"917-silent", "the co-processor's bootloader says nothing from the speed change on", false,
     [](Board& board, const std::filesystem::path&, std::string*) {
         board.siwx917.faults.silent_from = Siwx917Model::Step::NewRate;
         return true;
     }},
    {"917-nak", "the co-processor's Kermit receiver refuses data packet 3 with a NAK", false,
     [](Board& board, const std::filesystem::path&, std::string*) {
         board.siwx917.faults.nak_data_packet = 3;
         return true;
     }},
    {"917-garbage", "noise bytes before every line and answer of the co-processor", false,
     [](Board& board, const std::filesystem::path&, std::string*) {
         board.siwx917.faults.garbage = true;
         return true;
     }},
    {"917-lossy-link", "above 460800 baud the co-processor loses a byte in 500", false,
     [](Board& board, const std::filesystem::path&, std::string*) {
         board.siwx917.faults.lossy_above_baud = 460800;
         return true;
     }},
    {"917-install-fails", "the co-processor answers every upload with \"Upgradation Failed\"", false,
     [](Board& board, const std::filesystem::path&, std::string*) {
         board.siwx917.faults.install_fails = true;
         return true;
     }},
    {"917-back-to-back",
     "the co-processor answers back to back: the menu right behind the speed change's confirmation, its verdict "
     "right behind its last acknowledgement",
     false,
     [](Board& board, const std::filesystem::path&, std::string*) {
         board.siwx917.faults.back_to_back = true;
         board.siwx917.faults.quiet_install = true;
         board.siwx917.faults.install_cycles = 1;
         return true;
     }},
    {"917-no-leader-echo",
     "the co-processor gives no 'U' back for the leader at the new rate (the updater's baud detection finds nothing)",
     false,
     [](Board& board, const std::filesystem::path&, std::string*) {
         board.siwx917.faults.leader_unanswered = true;
         return true;
     }},
    {"917-chatter", "after each upload the co-processor prints a progress line every 10 ms, forever, and never its verdict",
     false,
     [](Board& board, const std::filesystem::path&, std::string*) {
         board.siwx917.faults.chatter_cycles = 10 * kCpuHz / 1000;
         return true;
     }},
    {"917-slow-install", "the co-processor takes 60 s to install an image (beyond every timeout)", false,
     [](Board& board, const std::filesystem::path&, std::string*) {
         board.siwx917.faults.install_cycles = 60 * kCpuHz;
         return true;
     }},
};

}  // namespace

std::span<const BoardFault> board_faults() { return kFaults; }

const BoardFault* board_fault(std::string_view name) {
    for (const BoardFault& fault : kFaults) {
        if (name == fault.name) return &fault;
    }
    return nullptr;
}

}  // namespace sim
