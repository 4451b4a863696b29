// The SiWx917 co-processor's UART bootloader dialogue: one run is one complete attempt to install
// one image (network processor or application), driven by an event loop fed from the serial
// receive interrupt and guarded by an idle watchdog.
#pragma once

#include <stdint.h>

typedef enum : uint8_t {
    Si917BootloaderStateInit = 0,
    Si917BootloaderStateBoot = 1,
    Si917BootloaderStateChangeBaudRate = 2,
    Si917BootloaderStateChangeBaudRateNewLeader = 3,
    Si917BootloaderStateChangeBaudRateSuccess = 4,  // never entered
    Si917BootloaderStateSetImageType = 5,
    Si917BootloaderStateSetImageSlot = 6,
    Si917BootloaderStateKermitInit = 7,
    Si917BootloaderStateKermitSend = 8,
    Si917BootloaderStateWaitInstall = 9,
    Si917BootloaderStateInstallSuccess = 10,
    Si917BootloaderStateInstallFail = 11,
} Si917BootloaderState;

typedef enum : uint8_t {
    Si917BootloaderModeDefault = 0,  // update
    Si917BootloaderModeProbe = 1,    // read the bootloader version only
} Si917BootloaderMode;

typedef enum : uint8_t {
    SL_UPDATER_PROGRESS_PHASE_UPLOADING = 0,
    SL_UPDATER_PROGRESS_PHASE_AWAITING_INSTALL = 1,
} SlUpdaterProgressPhase;

typedef void (*SlUpdaterProgressCallback)(SlUpdaterProgressPhase phase, uint8_t progress, void* context);

typedef struct {
    const char* choice;  // the bootloader menu's answer
    uint32_t baudrate;
} SlUpdaterBaudeRate;

// Indexed by baud_throttle; an index beyond the table takes its last entry.
inline constexpr SlUpdaterBaudeRate sl_updater_baudrate[] = {
    {"4", 921600}, {"3", 460800}, {"2", 230400}, {"5", 115200}, {"1", 38400}, {"0", 9600},
};

typedef struct SlUpdater SlUpdater;

// On the thread that will run it (its event loop belongs to that thread).
SlUpdater* sl_updater_alloc(void);
void sl_updater_free(SlUpdater* instance);
void sl_updater_set_progress_callback(SlUpdater* instance, SlUpdaterProgressCallback callback, void* context);
// One attempt: true when the bootloader reported a successful installation. Fails at once when
// the file cannot be opened ("Failed to open firmware file").
bool sl_updater_run(SlUpdater* instance, const char* firmware_path, bool is_stack_image,
                    uint8_t install_timeout_seconds, uint8_t baud_throttle);
// The dialogue's state when the last run ended.
Si917BootloaderState sl_updater_get_state(const SlUpdater* instance);
