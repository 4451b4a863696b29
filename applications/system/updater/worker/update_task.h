// The update task: the worker thread that runs the update's stages, turns their reports into a
// status text and a weighted overall percentage, and resets the device after a successful run.
#pragma once

#include <stdint.h>

#include "kora/core/string.h"
#include "kora/core/thread.h"
#include "services/storage/storage.h"
#include "toolbox/update_lib/update_config.h"

typedef enum : uint8_t {
    UpdateTaskStageProgress = 0,
    UpdateTaskStageReadManifest = 1,
    UpdateTaskStageValidateDFUImage = 2,
    UpdateTaskStageFlashWrite = 3,
    UpdateTaskStageFlashValidate = 4,
    UpdateTaskStage917RadioWrite = 5,
    UpdateTaskStage917RadioInstall = 6,
    UpdateTaskStage917Write = 7,
    UpdateTaskStage917Install = 8,
    UpdateTaskStageResourcesFileCleanup = 9,
    UpdateTaskStageResourcesDirCleanup = 10,
    UpdateTaskStageResourcesFileUnpack = 11,
    UpdateTaskStageCompleted = 12,
    UpdateTaskStageError = 13,
    UpdateTaskStageMAX = 14,
} UpdateTaskStage;

typedef uint8_t UpdateTaskStageGroup;
enum : uint8_t {
    UpdateTaskStageGroupMisc = 0,
    UpdateTaskStageGroupPrepare = 2,
    UpdateTaskStageGroupFirmware = 4,
    UpdateTaskStageGroup917Radio = 8,
    UpdateTaskStageGroup917 = 16,
    UpdateTaskStageGroupResources = 32,
};

typedef struct {
    UpdateTaskStage stage;
    uint8_t overall_progress;
    uint8_t stage_progress;
    KoraString* status;
    UpdateTaskStageGroup groups;
    uint32_t total_progress_points;
    uint32_t completed_stages_points;
} UpdateTaskState;

typedef void (*updateProgressCb)(const char* status, uint8_t overall_progress, bool failed, void* context);

typedef struct UpdateTask {
    UpdateTaskState state;
    UpdateConfig* config;
    KoraThread* thread;
    Storage* storage;
    File* file;
    updateProgressCb status_change_cb;
    void* status_change_cb_state;
} UpdateTask;

UpdateTask* update_task_alloc(void);
void update_task_free(UpdateTask* task);
void update_task_set_progress_cb(UpdateTask* task, updateProgressCb callback, void* context);
void update_task_start(UpdateTask* task);
bool update_task_is_running(UpdateTask* task);
const UpdateTaskState* update_task_get_state(UpdateTask* task);
// From the worker thread only. Stage 0 reports a percentage within the current stage.
void update_task_set_progress(UpdateTask* task, UpdateTaskStage stage, uint8_t progress);
bool update_task_open_file(UpdateTask* task, const char* path);
void update_task_close_file(UpdateTask* task);
bool update_task_check_file_exists(UpdateTask* task, const char* path);
UpdateTaskStageGroup update_task_get_task_groups(UpdateTask* task);
// The ReadManifest stage.
bool update_task_parse_manifest(UpdateTask* task);
// The error table's text for a stage and its percentage, "Unknown error" when no row matches.
const char* update_task_get_error_message(UpdateTaskStage stage, uint8_t percent);
const char* update_task_stage_descr(UpdateTaskStage stage);

// ---- update_task_general ----
int32_t update_task_worker_general(void* context);
void update_task_worker_thread_cb(KoraThread* thread, KoraThreadState state, void* context);
bool update_task_write_dfu(UpdateTask* task);
void update_task_file_progress(uint8_t percent, void* task);
bool check_address_boundaries(size_t address);
bool update_task_flash_program_page(uint8_t page, const uint8_t* data, uint16_t length);
bool pdate_task_compare_flash(uint8_t page, const uint8_t* data, uint16_t length);
// Stages 5-8 for one co-processor image (NWP when `use_stack_image`, else M4): up to three
// attempts at 921600, 460800 and 230400 baud.
bool update_task_write_917(UpdateTask* update_task, bool use_stack_image);
// Stages 9-11: remove what /ext/Manifest lists, then unpack the package's archive into /ext.
bool update_task_handle_resources(UpdateTask* task);
// Stages 9-10. A removal the card refuses for the entry's sake (missing, a folder not empty) is
// logged and the cleanup goes on; false when the card itself failed (the stage's error).
bool update_task_cleanup_resources(UpdateTask* task);
// Stage 11's progress from the archive's read position; always true.
bool update_task_resource_unpack_cb(const char* name, bool is_directory, void* context);
