// Stages 5-8: the co-processor's two images through its bootloader, up to three attempts each
// at falling link speeds.
#include "kora/core/check.h"
#include "kora/core/log.h"
#include "system/updater/sl_updater/sl_updater.h"
#include "toolbox/update_lib/update_manifest.h"
#include "update_task.h"

namespace {

constexpr const char* kTag = "UpdateTask";
constexpr int kAttempts = 3;
constexpr uint8_t kNwpInstallTimeoutSeconds = 30;
constexpr uint8_t kM4InstallTimeoutSeconds = 15;

}  // namespace

void update_task_sl_updater_progress_callback(SlUpdaterProgressPhase phase, uint8_t progress, void* context) {
    kora_check(context != nullptr);
    auto* task = static_cast<UpdateTask*>(context);
    if (phase == SL_UPDATER_PROGRESS_PHASE_UPLOADING) {
        update_task_set_progress(task, UpdateTaskStageProgress, progress);
        return;
    }
    if (task->state.stage == UpdateTaskStage917RadioWrite) {
        update_task_set_progress(task, UpdateTaskStage917RadioInstall, 0);
    } else if (task->state.stage == UpdateTaskStage917Write) {
        update_task_set_progress(task, UpdateTaskStage917Install, 0);
    }
}

bool update_task_write_917(UpdateTask* update_task, bool use_stack_image) {
    kora_check(update_task != nullptr);
    const char* name = use_stack_image ? "917 NWP" : "917 FW";
    const UpdateManifest* manifest = update_config_get_manifest(update_task->config);
    const char* path = updater_manifest_get_path(manifest, use_stack_image ? UpdateManifestPath917Radio : UpdateManifestPath917);
    KORA_LOG_I(kTag, "Starting %s update from: %s", name, path);
    const UpdateTaskStage write_stage = use_stack_image ? UpdateTaskStage917RadioWrite : UpdateTaskStage917Write;
    update_task_set_progress(update_task, write_stage, 0);

    SlUpdater* updater = sl_updater_alloc();
    sl_updater_set_progress_callback(updater, update_task_sl_updater_progress_callback, update_task);
    bool ok = false;
    for (int i = 0; i < kAttempts && !ok; ++i) {
        KORA_LOG_I(kTag, "Attempt %d/%d for %s update (baud_throttle_ratio: %d)", i + 1, kAttempts, name, i);
        // A retry uploads again: it is shown as the write stage, not as the install stage the
        // failed attempt may have reached (whose error rows would then read its upload percentage).
        if (i > 0) update_task_set_progress(update_task, write_stage, 0);
        ok = sl_updater_run(updater, path, use_stack_image,
                            use_stack_image ? kNwpInstallTimeoutSeconds : kM4InstallTimeoutSeconds, uint8_t(i));
        if (ok) {
            KORA_LOG_I(kTag, "%s flashed", name);
        } else {
            KORA_LOG_W(kTag, "%s update attempt %d failed", name, i + 1);
        }
    }
    if (!ok) KORA_LOG_E(kTag, "%s update failed after all retries", name);
    sl_updater_free(updater);
    if (ok) update_task_set_progress(update_task, write_stage, 100);
    return ok;
}
