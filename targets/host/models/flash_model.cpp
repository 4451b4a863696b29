#include "models/flash_model.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>

#include "stm32u5/stm32u5xx.h"

namespace sim {
namespace {

int flash_memory_file() {
    const int fd = memfd_create("torvane-flash", 0);
    if (fd < 0 || ftruncate(fd, FLASH_MAX_SIZE) != 0) {
        std::perror("sim: flash memory");
        std::abort();
    }
    return fd;
}

// The memory is one shared mapping: read-only at the device address (the firmware's view) and
// writable at a second address (the model's).
uint8_t* writable_view() {
    static uint8_t* view = [] {
        const int fd = flash_memory_file();
        void* device = mmap(reinterpret_cast<void*>(uintptr_t(FLASH_BASE)), FLASH_MAX_SIZE, PROT_READ,
                            MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
        void* model = mmap(nullptr, FLASH_MAX_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (device != reinterpret_cast<void*>(uintptr_t(FLASH_BASE)) || model == MAP_FAILED) {
            std::fprintf(stderr, "sim: cannot map flash at 0x%08X (%s)\n", FLASH_BASE, std::strerror(errno));
            if (FILE* maps = std::fopen("/proc/self/maps", "r")) {
                char line[256];
                while (std::fgets(line, sizeof line, maps)) std::fputs(line, stderr);
                std::fclose(maps);
            }
            std::abort();
        }
        close(fd);
        return static_cast<uint8_t*>(model);
    }();
    return view;
}

// The model whose memory the views hold (null: none for certain): a run of the same device again
// finds its flash there and copies nothing.
const void* g_view_holder = nullptr;

constexpr uint32_t kAcr = 0x00, kNskeyr = 0x08, kOptkeyr = 0x10, kNssr = 0x20, kNscr = 0x28, kOptr = 0x40;

}  // namespace

void FlashModel::own_memory_after_fork() {
    uint8_t* view = writable_view();
    const int fd = flash_memory_file();
    // Both views move to a file of this process's own, with what they hold now, at the same
    // addresses.
    if (pwrite(fd, view, FLASH_MAX_SIZE, 0) != ssize_t(FLASH_MAX_SIZE) ||
        mmap(reinterpret_cast<void*>(uintptr_t(FLASH_BASE)), FLASH_MAX_SIZE, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED ||
        mmap(view, FLASH_MAX_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) {
        std::perror("sim: flash memory of a forked process");
        std::abort();
    }
    close(fd);
}

FlashModel::FlashModel(Simulation& sim)
    : sim_(sim), memory_(FLASH_MAX_SIZE, 0xFF), programmed_(FLASH_MAX_SIZE / 16, false), table_("FLASH") {
    writable_view();
    reset();
    // RM0456, FLASH_NSCR.LOCK: "When set, the FLASH_NSCR register is locked. It is cleared by
    // hardware after detecting the unlock sequence in FLASH_NSKEYR register." A locked NSCR
    // keeps its value: a driver that sets PG, PER or STRT there without unlocking first programs
    // and erases nothing. Setting LOCK or OPTLOCK again changes nothing and is allowed.
    RegisterTable& t = table_;
    t.set_peek([this](uint32_t offset) { return offset == kNscr ? nscr_ : offset == kOptr ? optr_ : 0u; });
    t.lock("NSCR", {"PG", "PER", "MER1", "PNB", "BKER", "BWR", "MER2", "STRT", "OPTSTRT", "EOPIE", "ERRIE", "OBL_LAUNCH"},
           [this](uint32_t) { return (nscr_ & FLASH_NSCR_LOCK) != 0; },
           "changed while LOCK = 1 (FLASH_NSCR is write-protected until the NSKEYR key sequence)");
    // RM0456, FLASH_OPTR: writable only once OPTLOCK is cleared by the OPTKEYR sequence.
    t.lock("OPTR", {}, [this](uint32_t) { return (nscr_ & FLASH_NSCR_OPTLOCK) != 0; },
           "changed while OPTLOCK = 1 (the option bytes are write-protected until the OPTKEYR key sequence)");
    // RM0456, unlocking the flash control register: KEY1 then KEY2 into NSKEYR; "any wrong
    // sequence" locks FLASH_NSCR until the next reset and the chip answers it with a bus error.
    // With the controller unlocked the keys are not checked.
    t.values("NSKEYR", "NSKEYR",
             [this](uint32_t key, uint32_t) { return !(nscr_ & FLASH_NSCR_LOCK) || key == expected_key(false); },
             [this](uint32_t key) { return wrong_key(key, false); });
    // The option bytes' keys, the same way once NSCR is unlocked and while OPTLOCK = 1.
    t.values("OPTKEYR", "OPTKEYR",
             [this](uint32_t key, uint32_t) {
                 return (nscr_ & FLASH_NSCR_LOCK) || !(nscr_ & FLASH_NSCR_OPTLOCK) || key == expected_key(true);
             },
             [this](uint32_t key) { return wrong_key(key, true); });
}

uint32_t FlashModel::expected_key(bool options) const {
    if (options) return opt_key_step_ == 0 ? FLASH_OPTKEY1 : FLASH_OPTKEY2;
    return key_step_ == 0 ? FLASH_KEY1 : FLASH_KEY2;
}

std::string FlashModel::wrong_key(uint32_t key, bool options) const {
    const int step = options ? opt_key_step_ : key_step_;
    char text[220];
    std::snprintf(text, sizeof text,
                  " = 0x%08X: a wrong key (expected %s%s 0x%08X); the chip answers with a bus error and keeps %s locked "
                  "until the next reset",
                  key, options ? "OPTKEY" : "KEY", step == 0 ? "1" : "2", expected_key(options),
                  options ? "the option bytes" : "FLASH_NSCR");
    return text;
}

void FlashModel::reset() {
    nssr_ = 0;
    nscr_ = FLASH_NSCR_LOCK | FLASH_NSCR_OPTLOCK;
    optr_ = option_bytes_;
    acr_ = 0;
    key_step_ = opt_key_step_ = 0;
    key_error_ = false;
    row_filled_ = 0;
    busy_ = false;
    operation_ = {};
    // Every run sees this device's own flash contents.
    if (g_view_holder != this) std::memcpy(writable_view(), memory_.data(), memory_.size());
    g_view_holder = this;
}

uint32_t FlashModel::pages() const {
    const uint32_t kb = size_kb_ == 0 || size_kb_ == 0xFFFF ? FLASH_DEFAULT_SIZE_KB : size_kb_;
    return kb / 8;
}

FlashModel::~FlashModel() {
    if (g_view_holder == this) g_view_holder = nullptr;
}

void FlashModel::load(uint32_t offset, const std::vector<uint8_t>& bytes) {
    if (g_view_holder != this) g_view_holder = nullptr;  // the views now hold a mix
    std::memcpy(memory_.data() + offset, bytes.data(), bytes.size());
    std::memcpy(writable_view() + offset, bytes.data(), bytes.size());
}

void FlashModel::store(uint32_t offset, const uint8_t* bytes, size_t count) {
    if (g_view_holder != this) g_view_holder = nullptr;
    std::memcpy(memory_.data() + offset, bytes, count);
    std::memcpy(writable_view() + offset, bytes, count);
}

uint32_t FlashModel::read(uint32_t address, unsigned size) {
    if (address >= FLASHSIZE_BASE && address < FLASHSIZE_BASE + 2) return size_kb_;
    switch (address - FLASH_R_BASE) {
        case kAcr: return acr_;
        case kNssr:
            return nssr_ | (busy_ || stuck_busy_ ? FLASH_NSSR_BSY : 0) | (row_filled_ != 0 ? FLASH_NSSR_WDW : 0);
        case kNscr: return nscr_;
        case kOptr: return optr_;
        default: return 0;
    }
}

void FlashModel::write(uint32_t address, unsigned size, uint32_t value) {
    if (address >= FLASH_R_BASE && address < FLASH_R_BASE + 0x400) table_.check_write(sim_, address - FLASH_R_BASE, size, value);
    switch (address - FLASH_R_BASE) {
        case kAcr: acr_ = value; break;
        case kNskeyr:
            if (key_error_ || !(nscr_ & FLASH_NSCR_LOCK)) break;
            if (key_step_ == 0 && value == FLASH_KEY1) {
                key_step_ = 1;
            } else if (key_step_ == 1 && value == FLASH_KEY2) {
                nscr_ &= ~FLASH_NSCR_LOCK;
                key_step_ = 0;
            } else {
                key_error_ = true;  // locked until the next reset
            }
            break;
        case kOptkeyr:
            if ((nscr_ & FLASH_NSCR_LOCK) || !(nscr_ & FLASH_NSCR_OPTLOCK)) break;
            if (opt_key_step_ == 0 && value == FLASH_OPTKEY1) {
                opt_key_step_ = 1;
            } else if (opt_key_step_ == 1 && value == FLASH_OPTKEY2) {
                nscr_ &= ~FLASH_NSCR_OPTLOCK;
                opt_key_step_ = 0;
            } else {
                opt_key_step_ = 0;
            }
            break;
        case kNssr: nssr_ &= ~(value & (FLASH_NSSR_EOP | FLASH_NSSR_ERRORS | FLASH_NSSR_OPTWERR)); break;
        case kNscr: {
            if (nscr_ & FLASH_NSCR_LOCK) {
                // Locked: only the lock bits can be set.
                nscr_ |= value & (FLASH_NSCR_LOCK | FLASH_NSCR_OPTLOCK);
                break;
            }
            const uint32_t keep = nscr_ & FLASH_NSCR_OPTLOCK;
            nscr_ = (value & ~(FLASH_NSCR_STRT | FLASH_NSCR_OPTSTRT | FLASH_NSCR_OBL_LAUNCH | FLASH_NSCR_OPTLOCK)) |
                    keep | (value & FLASH_NSCR_OPTLOCK);
            if (value & FLASH_NSCR_LOCK) {
                nscr_ |= FLASH_NSCR_OPTLOCK;
                break;
            }
            if ((value & FLASH_NSCR_STRT) && (value & FLASH_NSCR_PER) && !busy_) {
                // RM0456, page erase sequence: the error flags of a previous operation must be
                // cleared first; with one still set the erase does not start and PGSERR is set.
                if (nssr_ & FLASH_NSSR_ERRORS) {
                    nssr_ |= FLASH_NSSR_PGSERR;
                } else {
                    start_operation(kEraseCycles, &FlashModel::finish_erase);
                }
            }
            if ((value & FLASH_NSCR_OPTSTRT) && !(nscr_ & FLASH_NSCR_OPTLOCK) && !busy_) {
                start_operation(kOptionCycles, &FlashModel::finish_options);
            }
            if (value & FLASH_NSCR_OBL_LAUNCH) sim_.halt(Outcome::Reset, "option bytes loaded");
            break;
        }
        case kOptr:
            if (!(nscr_ & FLASH_NSCR_OPTLOCK)) optr_ = value;
            break;
        default: break;
    }
}

void FlashModel::start_operation(uint64_t cycles, void (FlashModel::*finish)()) {
    if (!sim_.fault_point(FaultPoint::FlashOperation)) return;  // no power: nothing starts
    busy_ = true;
    if (stuck_busy_) return;  // never completes
    operation_ = sim_.schedule_at(sim_.now() + cycles, [this, finish] {
        busy_ = false;
        operation_ = {};
        if (injected_errors_ != 0) {
            fail(injected_errors_);
            injected_errors_ = 0;
            return;
        }
        (this->*finish)();
        nssr_ |= FLASH_NSSR_EOP;
    });
}

void FlashModel::fail(uint32_t errors) {
    nssr_ |= errors;
    row_filled_ = 0;
}

void FlashModel::finish_erase() {
    const uint32_t pnb = (nscr_ & FLASH_NSCR_PNB_Msk) >> FLASH_NSCR_PNB_Pos;
    const uint32_t page = (nscr_ & FLASH_NSCR_BKER) ? pnb + pages() / 2 : pnb;
    if (page >= pages()) {
        fail(FLASH_NSSR_OPERR);
        return;
    }
    const uint32_t offset = page * kPageSize;
    std::vector<uint8_t> erased(kPageSize, 0xFF);
    store(offset, erased.data(), erased.size());
    std::fill(programmed_.begin() + offset / 16, programmed_.begin() + (offset + kPageSize) / 16, false);
    counters.erases++;
}

void FlashModel::finish_program() {
    const uint32_t length = pending_length_;
    for (uint32_t q = 0; q < length; q += 16) {
        const uint32_t offset = row_offset_ + q;
        const bool erased = std::all_of(memory_.begin() + offset, memory_.begin() + offset + 16,
                                        [](uint8_t b) { return b == 0xFF; });
        if (!erased || programmed_[offset / 16]) {
            fail(FLASH_NSSR_PROGERR);
            return;
        }
    }
    if (weak_byte_ >= row_offset_ && weak_byte_ < row_offset_ + length) pending_[weak_byte_ - row_offset_] ^= 0x01;
    store(row_offset_, pending_, length);
    for (uint32_t q = 0; q < length; q += 16) programmed_[(row_offset_ + q) / 16] = true;
    if (length == 128) {
        counters.bursts++;
    } else {
        counters.quad_words++;
    }
}

void FlashModel::finish_options() { option_bytes_ = optr_; }

void FlashModel::write_memory(uint32_t address, unsigned size, uint64_t value) {
    const uint32_t offset = address - FLASH_BASE;
    if (!(nscr_ & FLASH_NSCR_PG) || (nscr_ & FLASH_NSCR_LOCK) || busy_) {
        fail(FLASH_NSSR_PGSERR);
        return;
    }
    if (size != 4 && size != 8) {
        fail(FLASH_NSSR_SIZERR);
        return;
    }
    const uint32_t row = (nscr_ & FLASH_NSCR_BWR) ? 128 : 16;
    if (offset % size != 0 || offset >= pages() * kPageSize) {
        fail(FLASH_NSSR_PGAERR);
        return;
    }
    if (row_filled_ == 0) {
        if (offset % row != 0) {
            fail(FLASH_NSSR_PGAERR);
            return;
        }
        row_offset_ = offset;
    } else if (offset != row_offset_ + row_filled_) {
        fail(FLASH_NSSR_PGAERR);  // not the next word of the same row
        return;
    }
    std::memcpy(row_ + row_filled_, &value, size);
    row_filled_ += size;
    if (row_filled_ == row) {
        // The row is complete: the controller programs it (WDW was set until now).
        std::memcpy(pending_, row_, row);
        pending_length_ = row;
        row_filled_ = 0;
        start_operation(row == 128 ? kBurstCycles : kQuadWordCycles, &FlashModel::finish_program);
    }
}

}  // namespace sim
