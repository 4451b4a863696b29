#include "update_task.h"

#include <stdlib.h>

#include "kora/core/check.h"
#include "kora/core/log.h"
#include "kora/core/record.h"
#include "kora_hal/kora_hal_version.h"
#include "update_task_stages.h"

namespace {

constexpr const char* kTag = "UpdWorker";

uint32_t points_below(UpdateTaskStageGroup groups, uint8_t stage_limit) {
    uint32_t points = 0;
    for (uint8_t s = 0; s < stage_limit && s < UpdateTaskStageMAX; ++s) {
        if (update_task_stages[s].group & groups) points += update_task_stages[s].weight;
    }
    return points;
}

uint8_t point_for(UpdateConfigValidation result) {
    switch (result) {
        case UpdateConfigValidationOutdatedManifestVersion: return update_task_points::kVersion;
        case UpdateConfigValidationTargetMismatch: return update_task_points::kTarget;
        case UpdateConfigValidationStageMissing:
        case UpdateConfigValidationStageIntegrityError: return update_task_points::kStageFile;
        default: return update_task_points::kManifestLoad;
    }
}

}  // namespace

const char* update_task_stage_descr(UpdateTaskStage stage) {
    return stage < UpdateTaskStageMAX ? update_task_stages[stage].text : "";
}

const char* update_task_get_error_message(UpdateTaskStage stage, uint8_t percent) {
    if (stage >= UpdateTaskStageMAX) return "Unknown error";
    for (const UpdateTaskErrorRow& row : update_task_stages[stage].errors) {
        if (row.lowest <= percent && percent <= row.highest) return row.text;
    }
    return "Unknown error";
}

UpdateTask* update_task_alloc(void) {
    auto* task = static_cast<UpdateTask*>(malloc(sizeof(UpdateTask)));
    task->state.status = kora_string_alloc();
    task->config = update_config_alloc();
    task->storage = static_cast<Storage*>(kora_record_open("storage"));
    task->file = storage_file_alloc(task->storage);
    task->thread = kora_thread_alloc_ex("UpdateWorker", 5120, update_task_worker_general, task);
    kora_thread_set_state_callback(task->thread, update_task_worker_thread_cb);
    return task;
}

void update_task_free(UpdateTask* task) {
    kora_check(task != nullptr);
    kora_thread_join(task->thread);
    kora_thread_free(task->thread);
    update_task_close_file(task);
    storage_file_free(task->file);
    update_config_free(task->config);
    kora_record_close("storage");
    kora_string_free(task->state.status);
    free(task);
}

void update_task_set_progress_cb(UpdateTask* task, updateProgressCb callback, void* context) {
    kora_check(task != nullptr);
    task->status_change_cb = callback;
    task->status_change_cb_state = context;
}

void update_task_start(UpdateTask* task) {
    kora_check(task != nullptr && task->thread != nullptr);
    kora_check(kora_thread_get_state(task->thread) == KoraThreadStateStopped);
    kora_thread_start(task->thread);
}

bool update_task_is_running(UpdateTask* task) {
    kora_check(task != nullptr && task->thread != nullptr);
    return kora_thread_get_state(task->thread) == KoraThreadStateRunning;
}

const UpdateTaskState* update_task_get_state(UpdateTask* task) {
    kora_check(task != nullptr);
    return &task->state;
}

void update_task_set_progress(UpdateTask* task, UpdateTaskStage stage, uint8_t progress) {
    kora_check(task != nullptr);
    UpdateTaskState& s = task->state;
    if (stage == UpdateTaskStageProgress) {
        s.stage_progress = progress;
    } else {
        KORA_LOG_I(kTag, "Stage %d, progress %d", int(stage), int(progress));
        if (stage >= UpdateTaskStageError) {
            if (s.stage >= UpdateTaskStageError) return;
            kora_string_printf(s.status, "%s\n#[%d-%d]", update_task_get_error_message(s.stage, s.stage_progress),
                               int(s.stage), int(s.stage_progress));
        } else {
            kora_string_set_str(s.status, update_task_stage_descr(stage));
        }
        s.stage = stage;
        if (stage >= UpdateTaskStageReadManifest && stage <= UpdateTaskStageResourcesFileUnpack) {
            s.completed_stages_points = points_below(s.groups, stage);
        }
        if (stage <= UpdateTaskStageCompleted) s.stage_progress = progress;
    }
    // The overall percentage only moves forward: the 1 % shown while the package is not yet
    // understood is not taken back once its points are known, nor is a stage that starts over
    // (a co-processor image sent again) shown going back. Only a success reaches stage 12, and it
    // ends at 100 %; an error keeps the percentage it failed at.
    if (stage == UpdateTaskStageCompleted) {
        s.overall_progress = 100;
    } else if (s.total_progress_points == 0) {
        s.overall_progress = s.overall_progress > 1 ? s.overall_progress : 1;
    } else if (stage != UpdateTaskStageError) {
        const uint32_t weight = s.stage < UpdateTaskStageMAX ? update_task_stages[s.stage].weight : 0;
        const uint32_t overall = (s.completed_stages_points + uint32_t(progress) * weight / 100) * 100 / s.total_progress_points;
        const uint8_t capped = uint8_t(overall < 100 ? overall : 100);
        if (capped > s.overall_progress) s.overall_progress = capped;
    }
    if (task->status_change_cb != nullptr) {
        task->status_change_cb(kora_string_get_cstr(s.status), s.overall_progress, s.stage > UpdateTaskStageCompleted,
                               task->status_change_cb_state);
    }
}

bool update_task_open_file(UpdateTask* task, const char* path) {
    kora_check(task != nullptr);
    update_task_close_file(task);
    KORA_LOG_I(kTag, "Opening file: %s", path);
    return storage_file_open(task->file, path, FSAM_READ, FSOM_OPEN_EXISTING);
}

void update_task_close_file(UpdateTask* task) {
    kora_check(task != nullptr);
    if (storage_file_is_open(task->file)) storage_file_close(task->file);
}

bool update_task_check_file_exists(UpdateTask* task, const char* path) {
    kora_check(task != nullptr);
    return storage_file_exists(task->storage, path);
}

UpdateTaskStageGroup update_task_get_task_groups(UpdateTask* task) {
    kora_check(task != nullptr);
    const UpdateManifest* m = update_config_get_manifest(task->config);
    UpdateTaskStageGroup groups = UpdateTaskStageGroupPrepare;
    auto present = [m](UpdateManifestPath p) { return updater_manifest_get_path(m, p)[0] != '\0'; };
    if (present(UpdateManifestPathDfu)) groups |= UpdateTaskStageGroupFirmware;
    if (present(UpdateManifestPath917)) groups |= UpdateTaskStageGroup917;
    if (present(UpdateManifestPath917Radio)) groups |= UpdateTaskStageGroup917Radio;
    if (present(UpdateManifestPathResources)) groups |= UpdateTaskStageGroupResources;
    return groups;
}

bool update_task_parse_manifest(UpdateTask* task) {
    kora_check(task != nullptr);
    UpdateTaskState& s = task->state;
    s.stage_progress = 0;
    s.overall_progress = 0;
    s.total_progress_points = 0;
    s.completed_stages_points = 0;
    s.groups = UpdateTaskStageGroupMisc;
    auto point = [task](uint8_t p) { update_task_set_progress(task, UpdateTaskStageProgress, p); };
    update_task_set_progress(task, UpdateTaskStageReadManifest, 0);
    point(update_task_points::kHardware);
    if (!kora_hal_version_do_i_belong_here()) return false;
    point(update_task_points::kPointer);
    KoraString* manifest_path = kora_string_alloc();
    const bool pointer = update_config_read_pointer_file(task->storage, manifest_path);
    UpdateConfigValidation result = UpdateConfigValidationOK;
    if (pointer) {
        point(update_task_points::kPointerRead);
        result = update_config_load(task->config, kora_string_get_cstr(manifest_path));
    }
    kora_string_free(manifest_path);
    if (!pointer) return false;
    if (result != UpdateConfigValidationOK) {
        point(point_for(result));
        return false;
    }
    point(update_task_points::kLoaded);
    s.groups = update_task_get_task_groups(task);
    s.total_progress_points = points_below(s.groups, UpdateTaskStageMAX);
    const UpdateManifest* m = update_config_get_manifest(task->config);
    struct Check {
        uint8_t point;
        UpdateTaskStageGroup group;
        UpdateManifestPath path;
    };
    const Check checks[] = {
        {update_task_points::kDfu, UpdateTaskStageGroupFirmware, UpdateManifestPathDfu},
        {update_task_points::k917, UpdateTaskStageGroup917, UpdateManifestPath917},
        {update_task_points::k917Radio, UpdateTaskStageGroup917Radio, UpdateManifestPath917Radio},
        {update_task_points::kResources, UpdateTaskStageGroupResources, UpdateManifestPathResources},
    };
    for (const Check& c : checks) {
        point(c.point);
        if ((s.groups & c.group) && !update_task_check_file_exists(task, updater_manifest_get_path(m, c.path))) {
            return false;
        }
    }
    point(100);
    return true;
}
