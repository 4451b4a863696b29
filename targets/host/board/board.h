// The simulated board: the engine (one core in virtual time) with every peripheral model and
// outside device of the Torvane board, wired to the bus and the interrupt controller, and the
// board's table of named faults. Adding a peripheral is: write its model, add it here and map
// it in the constructor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "models/exti_model.h"
#include "models/flash_model.h"
#include "models/gpio_model.h"
#include "models/i2c_model.h"
#include "models/peripheral_models.h"
#include "models/sd_card.h"
#include "models/bq25798_model.h"
#include "models/sdmmc_model.h"
#include "models/siwx917_model.h"
#include "models/system_models.h"
#include "models/usart_model.h"
#include "models/ucpd_model.h"
#include "models/ssd1320_model.h"
#include "models/front_matrix_models.h"
#include "models/led_chain_model.h"
#include "models/pd_source_model.h"
#include "models/register_table.h"
#include "sim/simulation.h"
#include "trace/line_trace.h"

namespace sim {

class FolderFileSystem;

class Board : public Simulation {
public:
    Board();
    ~Board() override;
    // The board whose run is in progress (stand-ins of the board layer reach their models
    // through it). Aborts when the running simulation is not a board.
    static Board& current();

    RccModel rcc;
    PwrModel pwr;
    BackupSramModel backup_sram;
    DbgmcuModel dbgmcu;
    RtcModel rtc;
    FlashModel flash;
    GpioModel gpio;
    ExtiModel exti;
    DmaModel gpdma1;
    DmaModel lpdma1;
    UsartModel usart1;
    UsartModel usart2;  // the co-processor's line
    UsartModel usart3;
    UsartModel uart4;
    UsartModel uart5;
    UsartModel usart6;  // the debug line
    I2cModel i2c1;
    SpiModel spi1;
    RngModel rng;
    SaiModel sai1;
    RegisterFileModel icache;
    // The terminal on the debug line (USART6 at 230400 baud); a test may attach its own peer.
    SerialCapture log_uart;
    // The co-processor on USART2, its reset (PA4) and boot select (PC7).
    Siwx917Model siwx917;
    SdCard sd_card;
    SdmmcModel sdmmc1;  // the host and the card's protocol in front of sd_card
    // The battery charger on I2C1, its interrupt line on PC0.
    Bq25798Model charger;
    // The back OLED on SPI1 (its controller and panel).
    Ssd1320Model back_panel;
    // The front LED matrix: its chain of LED drivers behind OCTOSPI1, the scan timers and SPI2.
    LedChainModel front_chain;
    OctospiModel octospi1;
    RegisterFileModel octospim;
    TimerModel tim5;
    TimerModel tim8;
    SpiModel spi2;
    FrontScanModel front_scan;
    // The USB-C port: UCPD1 and whatever is plugged in (nothing until a scenario attaches a
    // source); the source's VBUS is the charger's input.
    UcpdModel ucpd1;
    PdSourceModel pd_source;
    // The file system the firmware's FAT calls reach (the card-folder flavour).
    std::unique_ptr<FolderFileSystem> card_fs;
    // The signal lines a logic analyser on the board would see (nothing recorded unless started).
    LineTrace trace{*this};

    // Records `lines` into a Value Change Dump at `file` for the next run, the edges from device
    // time `from` up to `until` (cycles); finish_trace() completes the file when the run is over.
    bool start_trace(const std::filesystem::path& file, const TraceLineSet& lines, uint64_t from, uint64_t until,
                     std::string* error);
    void finish_trace() { trace.finish(now()); }

    // Once the updater has logged its error, the device has nothing left to do but the services'
    // periodic work: the run ends as Settled this long (device time) after the error line, so
    // that what the failure leaves behind (a crash, a reset) still shows. Off: the run goes on.
    bool settle_after_update_error = true;
    static constexpr uint64_t kSettleCycles = 1000 * kCyclesPerMs;

    // The backup domain (the 32.768 kHz crystal, the RTC and its registers, the backup SRAM)
    // keeps running across resets and updates, so a board starts with it as the main firmware
    // leaves it: the crystal ready and the RTC clocked from it. This starts it cold instead, as
    // after a fresh battery: crystal off (it then takes RccModel::kLseStartupCycles to start),
    // RTC unclocked at its reset date, backup registers and backup SRAM cleared. Call it before
    // presetting the boot record.
    void cold_backup_domain();
    // Presets the boot record as the main firmware leaves it: valid header, boot mode and flags.
    void preset_boot_record(uint8_t boot_mode, uint32_t flags);

    // Fault: the card leaves the slot right after the `occurrence`-th successful file-system call
    // of kind `call` on a path ending in `path_end` (the path as the firmware's file system gets
    // it, e.g. "1:/update/pkg/fw.dfu"). The call itself succeeds; the card is gone for whatever
    // comes next. A removal tied to what the firmware is doing (a file just opened for its CRC
    // walk, the first folder of a cleanup) rather than to a number of blocks; on card folders and
    // card images alike. Fires once.
    enum class CardCall : uint8_t { Open, Remove };
    void remove_card_after(CardCall call, std::string path_end, unsigned occurrence = 1);
    // The file-system seam reports every call that names a path here.
    void card_call_done(CardCall call, const char* path, bool succeeded);

    // The rules the board checks a mapped peripheral's accesses against (the chip database's
    // name): its model's own table, or one with the database's reserved bits alone.
    const RegisterTable& register_table(std::string_view peripheral) const;

protected:
    void on_reset() override;
    // A mapped peripheral of the chip database is accessible only with its RCC bus clock on and
    // out of reset (rcc.enable, rcc.reset; blocks without an enable bit always are), and every
    // write is checked against its register table.
    void check_access(const void* checks, uint32_t address, unsigned size, bool write, uint32_t value) override;

private:
    void map_ports(std::initializer_list<const RegisterTable*> model_tables);
    struct Port {
        uint32_t base;
        uint32_t end;
        const ChipPeripheral* chip;
        const RegisterTable* table;
        bool model_checks;  // the model checks its writes against its table
    };
    std::vector<Port> ports_;  // by address
    // An access to a block without its bus clock or held in reset: the model errors.
    [[gnu::cold, gnu::noinline]] void refuse_access(const Port& port, uint32_t address, bool write);
    std::vector<std::unique_ptr<RegisterTable>> plain_tables_;
    bool settling_ = false;
    struct CardRemoval {
        CardCall call = CardCall::Open;
        std::string path_end;
        unsigned calls_left = 0;  // 0: not armed
    };
    CardRemoval card_removal_;
};

// Entry of a run that boots the image.
void board_boot_image();
// Fills the vector table as the image's is: the crash path's fault handlers, the board layer's
// interrupt entries, the tick (tests that run firmware pieces without the image's entry use it
// too).
void board_install_vectors(Simulation& simulation);

// ---- faults ----------------------------------------------------------------------------------

// A fault the board can inject, by name: the runner's --fault and the tests take them from here.
struct BoardFault {
    const char* name;
    const char* help;
    // Card faults change files on the card folder before it is inserted (the runner works on a
    // scratch copy); the others arm a model.
    bool on_card;
    // Arms the fault; false with `error` set when it cannot be armed (e.g. nothing to corrupt).
    bool (*arm)(Board& board, const std::filesystem::path& card, std::string* error);
};

std::span<const BoardFault> board_faults();
// The fault of that name, or null.
const BoardFault* board_fault(std::string_view name);

}  // namespace sim
