// The boot record in the backup SRAM: reset of a bad record, flags, boot mode, write protection.
#include "kora_hal/kora_hal_nvm.h"

#include <gtest/gtest.h>

#include <cstring>

#include "board/board.h"
#include "kora/core/log.h"
#include "testing/runtime.h"

using sim::testing::Runtime;

namespace {

TEST(BootRecord, AWrongHeaderIsResetBeforeTheBootModeIsRead) {
    for (uint32_t bad : {0xDEADBEEFu, 0u}) {
        Runtime rt;
        uint8_t* record = rt.simulation.backup_sram.bytes();
        rt.simulation.preset_boot_record(1, 0x7);
        std::memcpy(record + (bad == 0 ? 4 : 0), &bad, 4);  // wrong magic, or wrong version
        rt.run([] {
            EXPECT_EQ(kora_hal_nvm_get_boot_mode(), KoraHalNvmBootModeNormal);
            EXPECT_FALSE(kora_hal_nvm_is_flag_set(KoraHalNvmFlagDebug));
        });
        const uint8_t expected[24] = {0x05, 0x00, 0x0B, 0xB0, 1};
        EXPECT_EQ(std::memcmp(record, expected, 24), 0);
    }
}

TEST(BootRecord, FlagsAndBootModeOfAValidRecord) {
    Runtime rt;
    rt.simulation.preset_boot_record(KoraHalNvmBootModeUpdate, 1u << KoraHalNvmFlagDebug | 1u << 2);
    rt.run([] {
        EXPECT_EQ(kora_hal_nvm_get_boot_mode(), KoraHalNvmBootModeUpdate);
        EXPECT_TRUE(kora_hal_nvm_is_flag_set(KoraHalNvmFlagDebug));
        EXPECT_FALSE(kora_hal_nvm_is_flag_set(KoraHalNvmFlagDetailedFilename));
        EXPECT_TRUE(kora_hal_nvm_is_flag_set(KoraHalNvmFlagStorageFormatInternal));
        EXPECT_FALSE(kora_hal_nvm_is_flag_set(40));
        EXPECT_EQ(kora_log_get_level(), KoraLogLevelDebug);  // the debug flag raised the level
    });
}

TEST(BootRecord, BackupDomainIsWriteProtectedUntilEnabled) {
    sim::Board s;
    s.preset_boot_record(0, 0);
    s.run([] { kora_hal_nvm_set_boot_mode(KoraHalNvmBootModeUpdate); });  // no DBP: ignored
    EXPECT_EQ(s.backup_sram.bytes()[12], 0);
    s.run([] {
        kora_hal_nvm_init_early();
        kora_hal_nvm_set_boot_mode(KoraHalNvmBootModeUpdate);
    });
    EXPECT_EQ(s.backup_sram.bytes()[12], 1);  // and it survives the next reset
    s.run([] { EXPECT_EQ(kora_hal_nvm_get_boot_mode(), KoraHalNvmBootModeUpdate); });
}

}  // namespace
