#include "kora/torvane.h"

#include "firmware_applications/svc_startup.h"
#include "kora/core/log.h"
#include "kora_hal/kora_hal_nvm.h"
#include "kora_hal/kora_hal_version.h"

namespace {
constexpr const char* kTag = "Torvane";
}

void torvane_print_version(const char* target, const Version* version) {
    if (version == nullptr) {
        KORA_LOG_I(kTag, "No build info for %s", target);
        return;
    }
    KORA_LOG_I(kTag, "\r\n\t%s version:\t%s\r\n\tBuild date:\t\t%s\r\n\tGit Commit:\t\t%s (%s)%s\r\n\tGit Branch:\t\t%s",
               target, version_get_version(version), version_get_builddate(version), version_get_githash(version),
               version_get_gitbranchnum(), version_get_dirty_flag(version) ? " (dirty)" : "",
               version_get_gitbranch(version));
}

void torvane_init(void) {
    torvane_print_version("Firmware", kora_hal_version_get_firmware_version());
    KORA_LOG_I(kTag, "Boot mode %d", int(kora_hal_nvm_get_boot_mode()));
    torvane_init_services();
    KORA_LOG_I(kTag, "Startup complete");
}
