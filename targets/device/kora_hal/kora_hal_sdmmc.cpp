// The SD/MMC host driver on SDMMC1: card bring-up (an eMMC device first, then an SD card) and
// 512-byte blocks moved by the host's internal DMA, completion signalled by its interrupt.
#include "kora_hal/kora_hal_sdmmc.h"

#include <string.h>

#include <initializer_list>

#include "kora/core/check.h"
#include "kora/core/critical.h"
#include "kora/core/log.h"
#include "kora_hal/kora_hal_bus.h"
#include "kora_hal/kora_hal_clock.h"
#include "kora_hal/kora_hal_cortex.h"
#include "kora_hal/kora_hal_interrupt.h"
#include "kora_hal/kora_hal_resources_pins.h"
#include "stm32u5/stm32u5xx.h"

namespace {

constexpr const char* kTag = "KoraHalSDMMC";
constexpr uint32_t kBlock = 512;
constexpr uint32_t kMaxTries = 0xFFFF;
constexpr uint32_t kCommandTimeoutUs = 5000000;
constexpr uint32_t kDataTimeoutClocks = 5000000;
constexpr uint32_t kSupplyWaitUs = 135000;
constexpr uint32_t kIdentificationHz = 400000;
// The most each card accepts per timing: SD default speed 25 MHz, SD high speed 50 MHz (after a
// CMD6 switch of function group 1 to function 1); eMMC backward-compatible 26 MHz, high speed
// 52 MHz (after HS_TIMING is switched).
constexpr uint32_t kSdDefaultHz = 25000000, kSdHighSpeedHz = 50000000, kMmcLegacyHz = 26000000, kMmcHighSpeedHz = 52000000;
// The address the host gives an eMMC device with CMD3 (an SD card picks its own).
constexpr uint32_t kMmcRca = 2;
constexpr uint32_t kR1Errors = 0xFDFFE008u;
constexpr uint32_t kEventDone = 1, kEventError = 2;
// EXT_CSD bytes
constexpr uint32_t kExtCsdBusWidth = 183, kExtCsdHsTiming = 185, kExtCsdPowerClass = 187, kExtCsdDeviceType = 196;
constexpr uint32_t kExtCsdPowerClass52 = 202, kExtCsdPowerClass26 = 203, kExtCsdSecCount = 212, kExtCsdPowerClassDdr52 = 239;

enum Response : uint32_t { None = 0, Short = 1, ShortNoCrc = 2, Long = 3 };

struct SdMmc {
    KoraHalSdInfo info;
    uint32_t card_rca;
    bool card_alive;
    uint8_t speed_class, uhs_grade, uhs_au;
    uint32_t bus_width;  // eMMC: 1, 4 or 8
    alignas(4) uint8_t ext_csd_reg[512];
};
SdMmc sdmmc1;

struct SdMmcDmaContext {
    volatile uint32_t state;  // 3 multi-block, 5 single-block; bit 0: a DMA transfer is active
    volatile uint32_t error;
    volatile uint32_t event_flags;
};
SdMmcDmaContext sdmmc_dma_context;
alignas(4) uint8_t bounce[kBlock];

uint32_t kernel_hz;

// ---- commands ---------------------------------------------------------------------------------

uint32_t r1_errors(uint32_t r1) {
    if ((r1 & kR1Errors) == 0) return KoraHalSdErrorNone;
    if (r1 & (1u << 31)) return KoraHalSdErrorAddrOutOfRange;
    if (r1 & (1u << 30)) return KoraHalSdErrorAddrMisaligned;
    if (r1 & (1u << 29)) return KoraHalSdErrorBlockLenErr;
    if (r1 & (1u << 26)) return KoraHalSdErrorWriteProtViolation;
    if (r1 & (1u << 24)) return KoraHalSdErrorLockUnlockFailed;
    if (r1 & (1u << 23)) return KoraHalSdErrorComCrcFailed;
    if (r1 & (1u << 22)) return KoraHalSdErrorIllegalCmd;
    if (r1 & (1u << 21)) return KoraHalSdErrorCardEccFailed;
    if (r1 & (1u << 20)) return KoraHalSdErrorCcErr;
    return KoraHalSdErrorGeneralUnknownErr;
}

// Sends a command and waits for its response: the error bits (none when it went well).
uint32_t send(uint32_t index, uint32_t arg, Response response, uint32_t extra = 0) {
    SDMMC1->ICR = SDMMC_STATIC_FLAGS;
    SDMMC1->ARGR = arg;
    SDMMC1->CMDR = index | (uint32_t(response) << SDMMC_CMDR_WAITRESP_Pos) | SDMMC_CMDR_CPSMEN | extra;
    const uint32_t done = response == None ? SDMMC_STAR_CMDSENT : (SDMMC_STAR_CMDREND | SDMMC_STAR_CCRCFAIL | SDMMC_STAR_CTIMEOUT);
    const KoraHalCortexTimer timer = kora_hal_cortex_timer_get(kCommandTimeoutUs);
    uint32_t sta;
    while (((sta = SDMMC1->STAR) & done) == 0) {
        if (kora_hal_cortex_timer_is_expired(timer)) return KoraHalSdErrorTimeout;
        kora_hal_cortex_timer_spin(timer);
    }
    SDMMC1->ICR = SDMMC_STAR_CMDREND | SDMMC_STAR_CMDSENT | SDMMC_STAR_CCRCFAIL | SDMMC_STAR_CTIMEOUT;
    if (sta & SDMMC_STAR_CTIMEOUT) return KoraHalSdErrorTimeout;
    if ((sta & SDMMC_STAR_CCRCFAIL) && response != ShortNoCrc) return KoraHalSdErrorComCrcFailed;
    return KoraHalSdErrorNone;
}

uint32_t send_r1(uint32_t index, uint32_t arg, uint32_t extra = 0) {
    const uint32_t err = send(index, arg, Short, extra);
    return err != KoraHalSdErrorNone ? err : r1_errors(SDMMC1->RESPR[0]);
}

// A card register read by polling the receive FIFO (SD status, SCR, switch status).
uint32_t read_register(uint32_t index, uint8_t* out, uint32_t length, uint32_t arg = 0) {
    SDMMC1->DTIMER = kDataTimeoutClocks;
    SDMMC1->DLENR = length;
    uint32_t block_pow = 0;
    while ((1u << block_pow) < length) ++block_pow;
    SDMMC1->DCTRL = SDMMC_DCTRL_DTDIR | (block_pow << SDMMC_DCTRL_DBLOCKSIZE_Pos) | SDMMC_DCTRL_DTEN;
    uint32_t err = send_r1(index, arg, SDMMC_CMDR_CMDTRANS);
    if (err != KoraHalSdErrorNone) return err;
    const KoraHalCortexTimer timer = kora_hal_cortex_timer_get(kCommandTimeoutUs);
    uint32_t got = 0;
    while (got < length) {
        const uint32_t sta = SDMMC1->STAR;
        if (sta & SDMMC_STAR_DTIMEOUT) {
            KORA_LOG_E(kTag, "SDTIMEOUT");
            return KoraHalSdErrorDataTimeout;
        }
        if (sta & SDMMC_STAR_DCRCFAIL) {
            KORA_LOG_E(kTag, "SDCRCFAIL");
            return KoraHalSdErrorDataCrcFail;
        }
        if (sta & SDMMC_STAR_RXOVERR) {
            KORA_LOG_E(kTag, "SDRXOVERR");
            return KoraHalSdErrorRxOverrun;
        }
        if ((sta & SDMMC_STAR_RXFIFOE) == 0) {
            const uint32_t word = SDMMC1->FIFOR;
            for (uint32_t k = 0; k < 4 && got < length; ++k) out[got++] = uint8_t(word >> (8 * k));
            continue;
        }
        if (kora_hal_cortex_timer_is_expired(timer)) {
            KORA_LOG_E(kTag, "SDMMC_ReadFIFO failed with timeout");
            return KoraHalSdErrorTimeout;
        }
        kora_hal_cortex_timer_spin(timer);
    }
    SDMMC1->ICR = SDMMC_STATIC_FLAGS;
    SDMMC1->DCTRL = 0;
    return KoraHalSdErrorNone;
}

uint32_t card_state(uint32_t* state) {
    const uint32_t err = send_r1(13, sdmmc1.card_rca << 16);
    if (err != KoraHalSdErrorNone) {
        KORA_LOG_E(kTag, "SDMMC_CmdSendStatus failed with error 0x%08x", unsigned(err));
        KORA_LOG_E(kTag, "sdmmc_send_status failed with error 0x%08x", unsigned(err));
        return err;
    }
    *state = (SDMMC1->RESPR[0] >> 9) & 0xF;
    return KoraHalSdErrorNone;
}

bool wait_for_transfer_state(uint32_t timeout_us) {
    const KoraHalCortexTimer timer = kora_hal_cortex_timer_get(timeout_us);
    for (;;) {
        uint32_t state = 0;
        if (card_state(&state) != KoraHalSdErrorNone) return false;
        if (state == 4) return true;
        if (kora_hal_cortex_timer_is_expired(timer)) {
            KORA_LOG_E(kTag, "sdmmc_get_card_state failed");
            return false;
        }
        kora_hal_cortex_timer_spin(timer);
    }
}

void host_init(uint32_t clkcr) {
    SDMMC1->CLKCR = clkcr;
}

// ---- bring-up -----------------------------------------------------------------------------------

// SDMMC_CLKCR.CLKDIV for a card clock of at most `max_hz`: 0 passes the kernel clock through,
// n gives kernel / (2 n).
uint32_t clock_divider(uint32_t max_hz) {
    return kernel_hz <= max_hz ? 0 : (kernel_hz + 2 * max_hz - 1) / (2 * max_hz);
}

void low_speed_start() {
    kora_check(kernel_hz != 0);
    const uint32_t div = clock_divider(kIdentificationHz);
    host_init(SDMMC_CLKCR_HWFC_EN | (div & SDMMC_CLKCR_CLKDIV_Msk));
    SDMMC1->POWER = SDMMC_POWER_PWRCTRL_ON;
    const uint32_t card_hz = div == 0 ? kernel_hz : kernel_hz / (2 * div);
    kora_hal_cortex_delay_us(74000000u / card_hz);
}

uint32_t field(const uint32_t r[4], unsigned hi, unsigned lo) {
    uint64_t v = 0;
    for (unsigned b = hi + 1; b-- > lo;) v = (v << 1) | ((r[3 - b / 32] >> (b % 32)) & 1u);
    return uint32_t(v);
}

void decode_cid(const uint32_t cid[4]) {
    KoraHalSdInfo& i = sdmmc1.info;
    i.manufacturer_id = uint8_t(field(cid, 127, 120));
    const uint32_t oem = field(cid, 119, 104);
    i.oem_id[0] = char(oem >> 8);
    i.oem_id[1] = char(oem);
    i.oem_id[2] = '\0';
    for (int k = 0; k < 5; ++k) i.product_name[k] = char(field(cid, 103 - 8 * unsigned(k), 96 - 8 * unsigned(k)));
    i.product_name[5] = '\0';
    i.product_revision_major = uint8_t(field(cid, 63, 60));
    i.product_revision_minor = uint8_t(field(cid, 59, 56));
    i.product_serial_number = field(cid, 55, 24);
    i.manufacturing_month = uint16_t(field(cid, 11, 8));
    i.manufacturing_year = uint16_t(field(cid, 19, 12) + 2000);
}

void decode_csd(const uint32_t csd[4]) {
    KoraHalSdInfo& i = sdmmc1.info;
    if (i.card_type == KoraHalSdTypeHCXC) {
        i.logical_block_count = (field(csd, 69, 48) + 1) * 1024;
    } else {
        const uint64_t blocks = uint64_t(field(csd, 73, 62) + 1) << (field(csd, 49, 47) + 2);
        i.logical_block_count = uint32_t(blocks * (uint64_t(1) << field(csd, 83, 80)) / kBlock);
    }
    i.logical_block_size = kBlock;
}

// ---- eMMC ---------------------------------------------------------------------------------------

uint32_t mmc_power_on() {
    (void)send(0, 0, None);
    for (uint32_t n = 0; n < kMaxTries; ++n) {
        if (send(1, 0xC0FF8000u, ShortNoCrc) != KoraHalSdErrorNone) return KoraHalSdErrorUnsupportedFeature;
        const uint32_t ocr = SDMMC1->RESPR[0];
        if (ocr & (1u << 31)) {
            const bool high = (ocr >> 24) == 0xC0;
            sdmmc1.info.card_type = high ? KoraHalSdTypeMMCHighCapacity : KoraHalSdTypeMMCLowCapacity;
            KORA_LOG_D(kTag, high ? "Found high capacity MMC" : "Found low capacity MMC");
            return KoraHalSdErrorNone;
        }
    }
    return KoraHalSdErrorInvalidVoltRange;
}

void read_long(uint32_t r[4]) { r[0] = SDMMC1->RESPR[0], r[1] = SDMMC1->RESPR[1], r[2] = SDMMC1->RESPR[2], r[3] = SDMMC1->RESPR[3]; }

uint32_t mmc_identify() {
    uint32_t cid[4], csd[4];
    uint32_t err = send(2, 0, Long);
    if (err != KoraHalSdErrorNone) return err;
    read_long(cid);
    // SET_RELATIVE_ADDR: the host gives the address; the device answers R1.
    if ((err = send_r1(3, kMmcRca << 16)) != KoraHalSdErrorNone) return err;
    sdmmc1.card_rca = kMmcRca;
    if ((err = send(9, sdmmc1.card_rca << 16, Long)) != KoraHalSdErrorNone) return err;
    read_long(csd);
    if ((err = send_r1(7, sdmmc1.card_rca << 16)) != KoraHalSdErrorNone) return err;
    if ((err = send_r1(13, sdmmc1.card_rca << 16)) != KoraHalSdErrorNone) return err;
    if ((err = read_register(8, sdmmc1.ext_csd_reg, kBlock)) != KoraHalSdErrorNone) return err;
    decode_cid(cid);
    decode_csd(csd);
    if (sdmmc1.info.card_type == KoraHalSdTypeMMCHighCapacity) {
        const uint8_t* sec = &sdmmc1.ext_csd_reg[kExtCsdSecCount];
        sdmmc1.info.logical_block_count = uint32_t(sec[0]) | uint32_t(sec[1]) << 8 | uint32_t(sec[2]) << 16 | uint32_t(sec[3]) << 24;
    }
    return send_r1(13, sdmmc1.card_rca << 16);
}

// CMD6 writing one EXT_CSD byte, then CMD13 until the card is ready for data again.
uint32_t mmc_switch(uint32_t index, uint32_t value) {
    uint32_t err = send_r1(6, 0x03000000u | (index << 16) | (value << 8));
    if (err != KoraHalSdErrorNone) return err;
    for (uint32_t n = 0; n < kMaxTries; ++n) {
        if ((err = send_r1(13, sdmmc1.card_rca << 16)) != KoraHalSdErrorNone) return err;
        const uint32_t r1 = SDMMC1->RESPR[0];
        if (r1 & (1u << 7)) return KoraHalSdErrorGeneralUnknownErr;
        if (r1 & (1u << 8)) return KoraHalSdErrorNone;
    }
    return KoraHalSdErrorTimeout;
}

// The power class the device asks for at a bus width and speed, written before the mode changes.
uint32_t mmc_update_power_class(uint32_t width, bool high_speed, bool ddr) {
    if (width == 1) return KoraHalSdErrorNone;
    const uint8_t* ext = sdmmc1.ext_csd_reg;
    const uint8_t classes = ddr ? ext[kExtCsdPowerClassDdr52] : high_speed ? ext[kExtCsdPowerClass52] : ext[kExtCsdPowerClass26];
    const uint32_t wanted = width == 8 ? classes >> 4 : classes & 0xFu;
    if (wanted == ext[kExtCsdPowerClass]) return KoraHalSdErrorNone;
    uint32_t err = mmc_switch(kExtCsdPowerClass, wanted);
    if (err == KoraHalSdErrorNone) err = read_register(8, sdmmc1.ext_csd_reg, kBlock);
    return err;
}

uint32_t widbus(uint32_t width) { return (width == 8 ? 2u : width == 4 ? 1u : 0u) << SDMMC_CLKCR_WIDBUS_Pos; }

bool mmc_wide_bus(uint32_t width) {
    uint32_t err = mmc_update_power_class(width, false, false);
    if (err == KoraHalSdErrorNone) err = mmc_switch(kExtCsdBusWidth, width == 8 ? 2 : width == 4 ? 1 : 0);
    if (err != KoraHalSdErrorNone) {
        KORA_LOG_E(kTag, "sdmmc_mmc_wide_bus_mode failed");
        return false;
    }
    sdmmc1.bus_width = width;
    host_init((SDMMC1->CLKCR & ~SDMMC_CLKCR_WIDBUS_Msk) | widbus(width));
    return true;
}

uint32_t mmc_high_speed() {
    uint32_t err = mmc_update_power_class(sdmmc1.bus_width, true, false);
    if (err == KoraHalSdErrorNone) err = mmc_switch(kExtCsdHsTiming, 1);
    if (err != KoraHalSdErrorNone) return err;
    const uint32_t div = clock_divider(kMmcHighSpeedHz);
    host_init(SDMMC_CLKCR_PWRSAV | widbus(sdmmc1.bus_width) | SDMMC_CLKCR_HWFC_EN | SDMMC_CLKCR_BUSSPEED | div);
    sdmmc1.info.card_speed = KoraHalSdSpeedHigh;
    return KoraHalSdErrorNone;
}

uint32_t mmc_ddr() {
    uint32_t err = mmc_update_power_class(sdmmc1.bus_width, true, true);
    if (err == KoraHalSdErrorNone) err = mmc_switch(kExtCsdBusWidth, sdmmc1.bus_width == 8 ? 6 : 5);
    if (err == KoraHalSdErrorNone) host_init(SDMMC1->CLKCR | SDMMC_CLKCR_DDR);
    return err;
}

bool mmc_speed() {
    const uint8_t type = sdmmc1.ext_csd_reg[kExtCsdDeviceType];
    uint32_t err = KoraHalSdErrorNone;
    if (sdmmc1.bus_width > 1 && (type & 0x04)) {
        err = mmc_high_speed();
        if (err == KoraHalSdErrorNone && (SDMMC1->CLKCR & SDMMC_CLKCR_CLKDIV_Msk) != 0) err = mmc_ddr();
    } else if (type & 0x02) {
        err = mmc_high_speed();
    } else {
        host_init((SDMMC1->CLKCR & ~SDMMC_CLKCR_CLKDIV_Msk) | clock_divider(kMmcLegacyHz));
    }
    if (err != KoraHalSdErrorNone || !wait_for_transfer_state(kCommandTimeoutUs)) {
        KORA_LOG_E(kTag, "sdmmc_mmc_config_speed_bus_mode failed");
        return false;
    }
    return true;
}

bool init_mmc() {
    low_speed_start();
    uint32_t err = mmc_power_on();
    if (err != KoraHalSdErrorNone) {
        KORA_LOG_E(kTag, "sdmmc_mmc_power_on failed with error 0x%08x", unsigned(err));
    } else if ((err = mmc_identify()) != KoraHalSdErrorNone) {
        KORA_LOG_E(kTag, "sdmmc_mmc_init_card failed with error 0x%08x", unsigned(err));
    } else if ((err = send_r1(16, kBlock)) != KoraHalSdErrorNone) {
        KORA_LOG_E(kTag, "SDMMC_CmdBlockLength failed with error 0x%08x", unsigned(err));
    }
    if (err != KoraHalSdErrorNone) {
        KORA_LOG_E(kTag, "sdmmc_init_mmc failed");
        return false;
    }
    sdmmc1.bus_width = 1;
    (void)mmc_wide_bus(4);  // a device left on one bit still works, only slower
    return mmc_speed();
}

bool sd_power_on() {
    (void)send(0, 0, None);
    if (send(8, 0x1AA, Short) != KoraHalSdErrorNone) {
        KORA_LOG_D(kTag, "No response to CMD8, assume SD card v1.x");
        sdmmc1.info.card_version = KoraHalSdVersion1;
        (void)send(0, 0, None);
    } else {
        KORA_LOG_D(kTag, "Response to CMD8, assume SD card v2.x");
        sdmmc1.info.card_version = KoraHalSdVersion2;
        const uint32_t err = send_r1(55, 0);
        if (err != KoraHalSdErrorNone) {
            KORA_LOG_E(kTag, "sdmmc_power_on failed with error 0x%08x", unsigned(err));
            return false;
        }
    }
    for (uint32_t n = 0; n < kMaxTries; ++n) {
        uint32_t err = send_r1(55, 0);
        if (err == KoraHalSdErrorNone) err = send(41, 0xC1100000u, ShortNoCrc);
        if (err != KoraHalSdErrorNone) {
            KORA_LOG_E(kTag, "sdmmc_power_on failed with error 0x%08x", unsigned(err));
            return false;
        }
        const uint32_t ocr = SDMMC1->RESPR[0];
        if (ocr & (1u << 31)) {
            sdmmc1.info.card_type = (ocr & (1u << 30)) ? KoraHalSdTypeHCXC : KoraHalSdTypeSC;
            return true;
        }
    }
    KORA_LOG_E(kTag, "sdmmc_power_on failed with error 0x%08x", unsigned(KoraHalSdErrorInvalidVoltRange));
    return false;
}

bool sd_identify() {
    uint32_t r[4];
    uint32_t err = send(2, 0, Long);
    if (err == KoraHalSdErrorNone) {
        read_long(r);
        decode_cid(r);
        const KoraHalCortexTimer timer = kora_hal_cortex_timer_get(kCommandTimeoutUs);
        sdmmc1.card_rca = 0;
        while (err == KoraHalSdErrorNone && sdmmc1.card_rca == 0) {
            err = send(3, 0, Short);
            if (err == KoraHalSdErrorNone) sdmmc1.card_rca = SDMMC1->RESPR[0] >> 16;
            if (sdmmc1.card_rca == 0 && kora_hal_cortex_timer_is_expired(timer)) err = KoraHalSdErrorTimeout;
        }
    }
    if (err == KoraHalSdErrorNone) err = send(9, sdmmc1.card_rca << 16, Long);
    if (err == KoraHalSdErrorNone) {
        read_long(r);
        decode_csd(r);
        err = send_r1(7, sdmmc1.card_rca << 16);
    }
    if (err != KoraHalSdErrorNone) {
        KORA_LOG_E(kTag, "sdmmc_init_card failed with error 0x%08x", unsigned(err));
        return false;
    }
    if ((err = send_r1(16, kBlock)) != KoraHalSdErrorNone) {
        KORA_LOG_E(kTag, "SDMMC_CmdBlockLength failed with error 0x%08x", unsigned(err));
        return false;
    }
    return true;
}

bool sd_status() {
    uint32_t err = send_r1(13, sdmmc1.card_rca << 16);
    if (err == KoraHalSdErrorNone && (SDMMC1->RESPR[0] & (1u << 25))) err = KoraHalSdErrorLockUnlockFailed;
    uint8_t status[64];
    if (err == KoraHalSdErrorNone) err = send_r1(16, 64);
    if (err == KoraHalSdErrorNone) err = send_r1(55, sdmmc1.card_rca << 16);
    if (err == KoraHalSdErrorNone) err = read_register(13, status, sizeof status);
    if (err != KoraHalSdErrorNone) {
        KORA_LOG_E(kTag, "sdmmc_send_status_command failed with error 0x%08x", unsigned(err));
        KORA_LOG_E(kTag, "sd_mmc_get_card_status failed");
        return false;
    }
    sdmmc1.speed_class = status[8];
    sdmmc1.uhs_grade = uint8_t(status[14] >> 4);
    sdmmc1.uhs_au = uint8_t(status[14] & 0xF);
    return send_r1(16, kBlock) == KoraHalSdErrorNone;
}

// ACMD6 to four data lines when the SCR offers them; true when the card took it.
bool sd_wide_bus(const uint8_t scr[8]) {
    uint32_t err = KoraHalSdErrorRequestNotApplicable;
    if (scr[1] & 0x04) {
        err = send_r1(55, sdmmc1.card_rca << 16);
        if (err == KoraHalSdErrorNone) err = send_r1(6, 2);
        if (err != KoraHalSdErrorNone) KORA_LOG_E(kTag, "SDMMC_CmdBusWidth failed with error 0x%08x", unsigned(err));
    }
    if (err != KoraHalSdErrorNone) {
        KORA_LOG_E(kTag, "sdmmc_wide_bus_enable failed with error 0x%08x", unsigned(err));
        KORA_LOG_E(kTag, "sdmmc_config_wide_bus_operation failed");
        return false;
    }
    return true;
}

// CMD6 (from SD 1.10 on, SCR's SD_SPEC >= 1): checks, then switches, function group 1 (access
// mode) to function 1 (high speed). True when the status shows the card switched.
bool sd_high_speed(const uint8_t scr[8]) {
    if ((scr[0] & 0x0F) == 0) return false;
    alignas(4) uint8_t status[64];
    constexpr uint32_t kCheckHighSpeed = 0x00FFFFF1u, kSetHighSpeed = 0x80FFFFF1u;
    // Bits 415:400 (bytes 12-13): the functions group 1 supports; 379:376 (byte 16, low nibble):
    // the function the command selected, 0xF when it cannot.
    uint32_t err = read_register(6, status, sizeof status, kCheckHighSpeed);
    if (err != KoraHalSdErrorNone || (status[13] & 0x02) == 0 || (status[16] & 0x0F) != 1) return false;
    err = read_register(6, status, sizeof status, kSetHighSpeed);
    if (err != KoraHalSdErrorNone || (status[16] & 0x0F) != 1) {
        KORA_LOG_E(kTag, "sdmmc_switch_speed failed with error 0x%08x", unsigned(err));
        return false;
    }
    return true;
}

// The bus as wide and the clock as fast as the card agreed to.
void sd_bus() {
    alignas(4) uint8_t scr[8] = {};
    uint32_t err = send_r1(55, sdmmc1.card_rca << 16);
    if (err == KoraHalSdErrorNone) err = read_register(51, scr, sizeof scr);
    if (err != KoraHalSdErrorNone) {
        KORA_LOG_E(kTag, "sdmmc_find_scr failed with error 0x%08x", unsigned(err));
        memset(scr, 0, sizeof scr);
    }
    const uint32_t width = sd_wide_bus(scr) ? widbus(4) : widbus(1);
    host_init((SDMMC1->CLKCR & ~SDMMC_CLKCR_WIDBUS_Msk) | width);
    const bool high = sd_high_speed(scr);
    sdmmc1.info.card_speed = high ? KoraHalSdSpeedHigh : KoraHalSdSpeedNormal;
    host_init(SDMMC_CLKCR_PWRSAV | width | SDMMC_CLKCR_HWFC_EN | clock_divider(high ? kSdHighSpeedHz : kSdDefaultHz));
    (void)send_r1(16, kBlock);
}

bool init_sd() {
    low_speed_start();
    if (!sd_power_on() || !sd_identify() || !sd_status()) return false;
    sd_bus();
    if (!wait_for_transfer_state(kCommandTimeoutUs)) {
        KORA_LOG_E(kTag, "sdmmc_wait_for_transfer_state failed");
        return false;
    }
    return true;
}

// ---- transfers ----------------------------------------------------------------------------------

void signal(uint32_t bits) { sdmmc_dma_context.event_flags = sdmmc_dma_context.event_flags | bits; }

// 0 on time-out, else the event bits that came.
uint32_t wait_event(uint32_t timeout_ms) {
    const KoraHalCortexTimer timer = kora_hal_cortex_timer_get(timeout_ms * 1000u);
    for (;;) {
        const uint32_t bits = sdmmc_dma_context.event_flags & (kEventDone | kEventError);
        if (bits != 0) {
            sdmmc_dma_context.event_flags = sdmmc_dma_context.event_flags & ~bits;
            return bits;
        }
        if (kora_hal_cortex_timer_is_expired(timer)) return 0;
        kora_hal_cortex_timer_spin(timer);
    }
}

constexpr uint32_t kDataInterrupts = SDMMC_STAR_DATAEND | SDMMC_STAR_DCRCFAIL | SDMMC_STAR_DTIMEOUT | SDMMC_STAR_TXUNDERR |
                                     SDMMC_STAR_RXOVERR;

void sdmmc_irq_handler(void*) {
    const uint32_t sta = SDMMC1->STAR;
    if (sta & SDMMC_STAR_DATAEND) {
        SDMMC1->ICR = SDMMC_STAR_DATAEND;
        SDMMC1->MASKR = SDMMC1->MASKR & ~kDataInterrupts;
        if (sdmmc_dma_context.state & 1u) {
            SDMMC1->DLENR = 0;
            SDMMC1->DCTRL = 0;
            SDMMC1->IDMACTRLR = 0;
        }
        if ((sdmmc_dma_context.state & ~1u) == 2u) {  // a multi-block transfer ends with a stop
            const uint32_t err = send_r1(12, 0, SDMMC_CMDR_CMDSTOP);
            if (err != KoraHalSdErrorNone) {
                sdmmc_dma_context.error = sdmmc_dma_context.error | err;
                signal(kEventError);
            }
        }
        SDMMC1->ICR = SDMMC_STATIC_FLAGS;
        sdmmc_dma_context.state = 0;
        signal(kEventDone);
        return;
    }
    const uint32_t errors = sta & (SDMMC_STAR_DCRCFAIL | SDMMC_STAR_DTIMEOUT | SDMMC_STAR_TXUNDERR | SDMMC_STAR_RXOVERR);
    if (errors != 0) {
        sdmmc_dma_context.error = sdmmc_dma_context.error | errors;
        SDMMC1->ICR = SDMMC_STATIC_FLAGS;
        SDMMC1->MASKR = SDMMC1->MASKR & ~kDataInterrupts;
        SDMMC1->DCTRL = SDMMC1->DCTRL | SDMMC_DCTRL_FIFORST;
        sdmmc_dma_context.error = sdmmc_dma_context.error | send_r1(12, 0, SDMMC_CMDR_CMDSTOP);
        SDMMC1->ICR = SDMMC_STAR_DABORT;
        if ((sdmmc_dma_context.state & 1u) && sdmmc_dma_context.error != 0) {
            SDMMC1->IDMACTRLR = 0;
            sdmmc_dma_context.state = 0;
            signal(kEventError);
        }
    }
}

bool start_dma(uint8_t* data, uint32_t block, uint32_t count, bool write) {
    if ((uintptr_t(data) & 3u) != 0) {
        kora_crash(write ? "sdmmc_write_blocks_dma: data pointer is not aligned" : "sdmmc_read_blocks_dma: data pointer is not aligned");
    }
    SDMMC1->DCTRL = 0;
    SDMMC1->DTIMER = kDataTimeoutClocks;
    SDMMC1->DLENR = count * kBlock;
    SDMMC1->DCTRL = (write ? 0u : SDMMC_DCTRL_DTDIR) | (9u << SDMMC_DCTRL_DBLOCKSIZE_Pos);
    SDMMC1->IDMABASE0R = uint32_t(uintptr_t(data));
    SDMMC1->IDMACTRLR = SDMMC_IDMACTRLR_IDMAEN;
    const bool high = sdmmc1.info.card_type == KoraHalSdTypeHCXC || sdmmc1.info.card_type == KoraHalSdTypeMMCHighCapacity;
    const uint32_t address = high ? block : block * kBlock;
    sdmmc_dma_context.state = count == 1 ? 5u : 3u;
    const uint32_t index = write ? (count == 1 ? 24u : 25u) : (count == 1 ? 17u : 18u);
    const uint32_t err = send_r1(index, address, SDMMC_CMDR_CMDTRANS);
    if (err != KoraHalSdErrorNone) {
        SDMMC1->ICR = SDMMC_STATIC_FLAGS;
        sdmmc_dma_context.state = 0;
        SDMMC1->IDMACTRLR = 0;
        if (write) {
            KORA_LOG_E(kTag, "sdmmc_write_blocks_dma failed with error 0x%08x", unsigned(err));
        } else {
            KORA_LOG_E(kTag, count == 1 ? "SDMMC_CmdReadSingleBlock failed with error 0x%08x"
                                        : "SDMMC_CmdReadMultiBlock failed with error 0x%08x",
                       unsigned(err));
        }
        return false;
    }
    SDMMC1->MASKR = SDMMC1->MASKR | SDMMC_STAR_DATAEND | SDMMC_STAR_DCRCFAIL | SDMMC_STAR_DTIMEOUT |
                   (write ? SDMMC_STAR_TXUNDERR : SDMMC_STAR_RXOVERR);
    return true;
}

bool transfer(uint8_t* buffer, uint32_t first, uint32_t count, uint32_t timeout_ms, bool write) {
    if (count == 0) return true;
    if (uint64_t(first) + count > sdmmc1.info.logical_block_count) {
        KORA_LOG_E(kTag, "Address out of range");
        return false;
    }
    SDMMC1->MASKR = SDMMC1->MASKR & ~kDataInterrupts;
    SDMMC1->ICR = SDMMC_STATIC_FLAGS;
    kora_hal_interrupt_set_isr(KoraHalInterruptIdSdMmc1, sdmmc_irq_handler, nullptr);
    bool ok = true;
    // The internal DMA moves words to 32-bit addresses; any other buffer goes a block at a time
    // through the bounce buffer (on the simulated device a task's stack may lie above 4 GiB).
    const bool aligned = (uintptr_t(buffer) & 3u) == 0 && (uint64_t(uintptr_t(buffer)) >> 32) == 0;
    while (ok && count > 0) {
        const uint32_t n = aligned ? count : 1;
        uint8_t* target = aligned ? buffer : bounce;
        if (!aligned && write) memcpy(bounce, buffer, kBlock);
        sdmmc_dma_context.event_flags = 0;
        sdmmc_dma_context.error = 0;
        if (!start_dma(target, first, n, write)) {
            KORA_LOG_E(kTag, write ? "sdmmc_write_blocks_dma call failed for %lu blocks at 0x%08lx"
                                   : "sdmmc_read_blocks_dma call failed for %lu blocks at 0x%08lx",
                       (unsigned long)n, (unsigned long)first);
            ok = false;
            break;
        }
        const uint32_t event = wait_event(timeout_ms);
        if (event == 0) {
            KORA_LOG_E(kTag, "DMA operation timeout for %lu blocks at 0x%08lx", (unsigned long)n, (unsigned long)first);
            // The data path is still running: stop it (CMD12 aborts the DPSM), then take the
            // internal DMA off the buffer, which the caller is free to reuse from here on.
            (void)send_r1(12, 0, SDMMC_CMDR_CMDSTOP);
            SDMMC1->DCTRL = 0;
            SDMMC1->IDMACTRLR = 0;
            sdmmc_dma_context.state = 0;
            ok = false;
        } else if (event & kEventError) {
            KORA_LOG_E(kTag, "DMA operation error 0x%08x for %lu blocks at 0x%08lx", unsigned(sdmmc_dma_context.error),
                       (unsigned long)n, (unsigned long)first);
            ok = false;
        }
        // The card status after the blocks: an error bit there (a write that failed to program)
        // fails the transfer however cleanly the data crossed the bus.
        if (ok && !wait_for_transfer_state(timeout_ms * 1000u)) {
            KORA_LOG_E(kTag, "sdmmc_wait_for_transfer_state failed after DMA for %lu blocks at 0x%08lx", (unsigned long)n,
                       (unsigned long)first);
            ok = false;
        }
        if (!ok) break;
        if (!aligned && !write) memcpy(buffer, bounce, kBlock);
        buffer += n * kBlock;
        first += n;
        count -= n;
    }
    if (!ok) {
        SDMMC1->MASKR = SDMMC1->MASKR & ~kDataInterrupts;
        SDMMC1->ICR = SDMMC_STATIC_FLAGS;
        sdmmc1.card_alive = false;
    }
    kora_hal_interrupt_set_isr(KoraHalInterruptIdSdMmc1, nullptr, nullptr);
    return ok;
}

}  // namespace

void kora_hal_sdmmc_init(void) {
    sdmmc1.card_alive = false;
    sdmmc_dma_context = {0, 0, 0};
    KORA_LOG_I(kTag, "Init OK");
}

bool kora_hal_sdmmc_init_card(void) {
    sdmmc1.card_alive = false;
    const struct {
        const GpioPin* pin;
        GpioAltFn function;
    } kPins[] = {{&gpio_sd_card_d0, GPIO_AF_PC8_SDMMC1_D0},  {&gpio_sd_card_d1, GPIO_AF_PC9_SDMMC1_D1},
                 {&gpio_sd_card_d2, GPIO_AF_PC10_SDMMC1_D2}, {&gpio_sd_card_d3, GPIO_AF_PC11_SDMMC1_D3},
                 {&gpio_sd_card_ck, GPIO_AF_PC12_SDMMC1_CK}, {&gpio_sd_card_cmd, GPIO_AF_PD2_SDMMC1_CMD}};
    for (const auto& p : kPins) kora_hal_gpio_init_ex(p.pin, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium, p.function);
    if (!kora_hal_bus_is_enabled(KoraHalBusSDMMC1)) kora_hal_bus_enable(KoraHalBusSDMMC1);
    kora_hal_cortex_delay_us(kSupplyWaitUs);
    kernel_hz = kora_hal_clock_get_freq(KoraHalClockHwSdMmc12);
    if (!init_mmc()) {
        KORA_LOG_E(kTag, "MMC init failed, trying SD card");
        if (!init_sd()) {
            KORA_LOG_E(kTag, "SD card init failed");
            return false;
        }
    }
    sdmmc1.card_alive = true;
    return true;
}

bool kora_hal_sd_alive(void) { return sdmmc1.card_alive; }

bool kora_hal_sdmmc_get_card_info(KoraHalSdInfo* info) {
    kora_check(info != nullptr);
    *info = sdmmc1.info;
    return true;
}

bool kora_hal_sdmmc_read_blocks(uint8_t* buffer, uint32_t first_block, uint32_t count, uint32_t timeout_ms) {
    return transfer(buffer, first_block, count, timeout_ms, false);
}

bool kora_hal_sdmmc_write_blocks(const uint8_t* buffer, uint32_t first_block, uint32_t count, uint32_t timeout_ms) {
    return transfer(const_cast<uint8_t*>(buffer), first_block, count, timeout_ms, true);
}
