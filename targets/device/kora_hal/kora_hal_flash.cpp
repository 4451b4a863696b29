#include "kora_hal/kora_hal_flash.h"

#include <string.h>

#include "FreeRTOS.h"
#include "kora/core/check.h"
#include "kora/core/critical.h"
#include "kora/core/kernel.h"
#include "kora_hal/kora_hal_cortex.h"
#include "stm32u5/stm32u5xx.h"
#include "task.h"

namespace {

constexpr size_t kPageSize = FLASH_PAGE_SIZE;
constexpr uint32_t kBurst = 128;
constexpr uint32_t kTimeoutUs = 1'000'000;
constexpr uint32_t kEraseTimeoutUs = 3'000'000;

uint32_t size_kb() {
    const uint16_t kb = FLASHSIZE->SIZE_KB;
    return kb == 0 || kb == 0xFFFF ? FLASH_DEFAULT_SIZE_KB : kb;
}
uint32_t page_count() { return size_kb() / 16 * 2; }
uint32_t pages_per_bank() { return size_kb() / 16; }

bool status(uint32_t mask) { return (FLASH->NSSR & mask) != 0; }

// Holds every other thread off the flash controller for one erase or one page's programming,
// with interrupts still served. Masking them instead would hold off the kernel tick: a page's
// 64 bursts of 338 us keep the controller busy for 21.6 ms (its erase for 1.5 ms more), and
// SysTick pends one exception however many periods end while it is masked, so all but one of
// those ticks would be lost and the tick count, every timeout and the log's times would fall
// behind device time. Ticks that fall due while the scheduler is suspended are counted and caught
// up when it resumes. No handler touches the controller, and the image runs from RAM, so handlers
// can run while it is busy. Before the scheduler starts (no tick, no other thread) or where
// interrupts are already masked, a critical section does the same job.
class FlashOwnership {
public:
    FlashOwnership() : threads_only_(kora_kernel_is_running() && !kora_kernel_is_irq_or_masked()) {
        if (threads_only_) {
            vTaskSuspendAll();
        } else {
            critical_ = __kora_critical_enter();
        }
    }
    ~FlashOwnership() {
        if (threads_only_) {
            (void)xTaskResumeAll();
        } else {
            __kora_critical_exit(critical_);
        }
    }
    FlashOwnership(const FlashOwnership&) = delete;
    FlashOwnership& operator=(const FlashOwnership&) = delete;

private:
    bool threads_only_;
    __KoraCriticalInfo critical_{};
};

// Waits while `busy()` holds; crashes with `text` after `timeout_us`.
template <typename Condition>
void wait_while(Condition busy, uint32_t timeout_us, const char* text) {
    const KoraHalCortexTimer timer = kora_hal_cortex_timer_get(timeout_us);
    while (busy()) {
        if (kora_hal_cortex_timer_is_expired(timer)) kora_crash(text);
        kora_hal_cortex_timer_spin(timer);
    }
}

void wait_not_busy(const char* text) {
    wait_while([] { return status(FLASH_NSSR_BSY); }, kTimeoutUs, text);
}

void kora_hal_flash_unlock() {
    kora_check((FLASH->NSCR & FLASH_NSCR_LOCK) != 0);
    FLASH->NSKEYR = FLASH_KEY1;
    FLASH->NSKEYR = FLASH_KEY2;
    kora_check((FLASH->NSCR & FLASH_NSCR_LOCK) == 0);
}

void kora_hal_flash_lock() {
    FLASH->NSCR = FLASH->NSCR | FLASH_NSCR_LOCK;
    kora_check((FLASH->NSCR & FLASH_NSCR_LOCK) != 0);
}

void kora_hal_flash_ob_unlock() {
    kora_check((FLASH->NSCR & FLASH_NSCR_LOCK) == 0);
    kora_check((FLASH->NSCR & FLASH_NSCR_OPTLOCK) != 0);
    FLASH->OPTKEYR = FLASH_OPTKEY1;
    FLASH->OPTKEYR = FLASH_OPTKEY2;
    kora_check((FLASH->NSCR & FLASH_NSCR_OPTLOCK) == 0);
}

uint64_t double_word(const uint8_t* bytes) {
    uint64_t value;
    memcpy(&value, bytes, sizeof value);
    return value;
}

// The tail of a page in quad-words (16 bytes), unused bytes 0xFF.
void kora_hal_flash_program_quad_word_remainder(uint32_t address, uint16_t written, const uint8_t* data,
                                                uint16_t length) {
    while (written < length) {
        uint8_t quad[16];
        memset(quad, 0xFF, sizeof quad);
        const uint16_t left = uint16_t(length - written);
        memcpy(quad, data + written, left < 8 ? left : 8);
        if (left > 8) memcpy(quad + 8, data + written + 8, (left < 16 ? left : 16) - 8);
        wait_not_busy("BSY timeout: QW pre-write");
        if (status(FLASH_NSSR_WDW)) {
            FLASH->NSSR = FLASH_NSSR_ERRORS | FLASH_NSSR_EOP;
            wait_while([] { return status(FLASH_NSSR_WDW); }, kTimeoutUs, "WDW timeout: QW pre-write");
        }
        FLASH->NSSR = FLASH_NSSR_ERRORS;
        FLASH->NSCR = FLASH->NSCR | FLASH_NSCR_PG;
        stm32u5::write_memory64(address + written, double_word(quad));
        stm32u5::write_memory64(address + written + 8, double_word(quad + 8));
        wait_while([] { return status(FLASH_NSSR_WDW); }, kTimeoutUs, "WDW timeout: QW write");
        wait_not_busy("BSY clear timeout: QW write");
        if (status(FLASH_NSSR_EOP)) FLASH->NSSR = FLASH_NSSR_EOP;
        if (status(FLASH_NSSR_ERRORS)) kora_crash("error: QW write");
        FLASH->NSCR = FLASH->NSCR & ~FLASH_NSCR_PG;
        written = uint16_t(written + 16);
    }
}

}  // namespace

size_t kora_hal_flash_get_base(void) { return FLASH_BASE; }
size_t kora_hal_flash_get_page_size(void) { return kPageSize; }
size_t kora_hal_flash_get_free_end_address(void) { return FLASH_BASE + size_t(size_kb()) * 1024; }

int16_t kora_hal_flash_get_page_number(size_t address) {
    if (address < FLASH_BASE) return -1;
    const size_t offset = address - FLASH_BASE;
    if (offset >= size_t(size_kb()) * 1024) return -1;
    return int16_t(offset / kPageSize);
}

void kora_hal_flash_erase(uint8_t page) {
    kora_check(page < page_count());
    FlashOwnership owner;
    kora_hal_flash_unlock();
    wait_not_busy("BSY timeout: Erase pre-op");
    // An error flag left by an earlier operation would make the controller refuse the erase
    // (PGSERR): cleared first, as before programming (write 1 to clear).
    FLASH->NSSR = FLASH_NSSR_ERRORS;
    const bool bank2 = page >= pages_per_bank();
    const uint32_t in_bank = bank2 ? page - pages_per_bank() : page;
    uint32_t control = FLASH->NSCR & ~(FLASH_NSCR_PNB_Msk | FLASH_NSCR_BKER);
    if (bank2) control |= FLASH_NSCR_BKER;
    control |= (in_bank << FLASH_NSCR_PNB_Pos) & FLASH_NSCR_PNB_Msk;
    FLASH->NSCR = control;
    FLASH->NSCR = FLASH->NSCR | FLASH_NSCR_PER;
    FLASH->NSCR = FLASH->NSCR | FLASH_NSCR_STRT;
    wait_while([] { return status(FLASH_NSSR_BSY); }, kEraseTimeoutUs, "erase timeout");
    kora_check(!status(FLASH_NSSR_OPERR | FLASH_NSSR_WRPERR | FLASH_NSSR_PGSERR));
    FLASH->NSCR = FLASH->NSCR & ~FLASH_NSCR_PER;
    kora_hal_flash_lock();
}

void kora_hal_flash_program_page(uint8_t page, const uint8_t* data, uint16_t length) {
    kora_check(page < page_count());
    kora_check(data != nullptr);
    kora_check(length >= 1 && length <= kPageSize);
    kora_hal_flash_erase(page);
    FlashOwnership owner;
    kora_hal_flash_unlock();
    const uint32_t address = FLASH_BASE + uint32_t(page) * kPageSize;
    uint16_t written = 0;
    for (uint32_t block = 0; block < length / kBurst; ++block) {
        wait_not_busy("BSY timeout: Burst pre-op");
        kora_check(!status(FLASH_NSSR_WDW));
        FLASH->NSSR = FLASH_NSSR_ERRORS;
        FLASH->NSCR = FLASH->NSCR | FLASH_NSCR_BWR | FLASH_NSCR_PG;
        for (uint32_t i = 0; i < kBurst; i += 8) stm32u5::write_memory64(address + written + i, double_word(data + written + i));
        wait_while([] { return !status(FLASH_NSSR_BSY) && status(FLASH_NSSR_WDW); }, kTimeoutUs,
                   "BSY/WDW timeout: Burst write");
        wait_not_busy("BSY clear timeout: Burst write");
        if (status(FLASH_NSSR_EOP)) FLASH->NSSR = FLASH_NSSR_EOP;
        kora_check(!status(FLASH_NSSR_ERRORS));
        FLASH->NSCR = FLASH->NSCR & ~(FLASH_NSCR_BWR | FLASH_NSCR_PG);
        written = uint16_t(written + kBurst);
    }
    FLASH->NSCR = FLASH->NSCR & ~FLASH_NSCR_BWR;
    kora_hal_flash_program_quad_word_remainder(address, written, data, length);
    FLASH->NSCR = FLASH->NSCR & ~(FLASH_NSCR_BWR | FLASH_NSCR_PG);
    kora_hal_flash_lock();
}

void kora_hal_flash_init(void) {
    // The option bit PA15_PUPEN (PA15's built-in pull-up): cleared once, kept clear after.
    constexpr uint32_t kOptionBit = FLASH_OPTR_PA15_PUPEN;
    if ((FLASH->OPTR & kOptionBit) == 0) return;
    const KoraHalCortexTimer deadline = kora_hal_cortex_timer_get(kTimeoutUs);
    {
        KoraCriticalSection critical;
        while (status(FLASH_NSSR_BSY)) {
            if (kora_hal_cortex_timer_is_expired(deadline)) kora_crash("BSY timeout");
        }
        kora_hal_flash_unlock();
        kora_hal_flash_ob_unlock();
        FLASH->OPTR = FLASH->OPTR & ~kOptionBit;
        FLASH->NSCR = FLASH->NSCR | FLASH_NSCR_OPTSTRT;
        while (status(FLASH_NSSR_BSY)) {
            if (kora_hal_cortex_timer_is_expired(deadline)) kora_crash("BSY timeout: programming option bytes");
        }
        kora_check(!status(FLASH_NSSR_OPTWERR));
        kora_check(!status(FLASH_NSSR_PGSERR));
        FLASH->NSCR = FLASH->NSCR | FLASH_NSCR_OBL_LAUNCH;  // reloads the options: the device resets
        kora_hal_flash_lock();
    }
    kora_check((FLASH->OPTR & kOptionBit) == 0);
}
