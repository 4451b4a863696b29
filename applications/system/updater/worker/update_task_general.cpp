// The stage driver, the firmware stages and the end of a run.
#include <string.h>

#include "kora/core/check.h"
#include "kora/core/kernel.h"
#include "kora/core/log.h"
#include "kora_hal/kora_hal_cortex.h"
#include "kora_hal/kora_hal_flash.h"
#include "kora_hal/kora_hal_power.h"
#include "toolbox/path.h"
#include "toolbox/tar/tar_archive.h"
#include "toolbox/update_lib/dfu_file.h"
#include "toolbox/update_lib/resources/manifest.h"
#include "update_task.h"
#include "update_task_stages.h"

namespace {

constexpr const char* kTag = "UpdateTask";

}  // namespace

bool check_address_boundaries(size_t address) {
    const size_t base = kora_hal_flash_get_base();
    const size_t end = kora_hal_flash_get_free_end_address();
    KORA_LOG_D(kTag, "Checking address 0x%08X against boundaries: 0x%08X - 0x%08X", unsigned(address), unsigned(base),
               unsigned(end));
    return address >= base && address < end;
}

bool update_task_flash_program_page(uint8_t page, const uint8_t* data, uint16_t length) {
    KORA_LOG_D(kTag, "Programming flash page %u at address 0x%08X with update block of length %u", unsigned(page),
               unsigned(kora_hal_flash_get_base() + size_t(page) * kora_hal_flash_get_page_size()), unsigned(length));
    kora_hal_flash_program_page(page, data, length);
    return true;
}

bool pdate_task_compare_flash(uint8_t page, const uint8_t* data, uint16_t length) {
    const size_t address = kora_hal_flash_get_base() + size_t(page) * kora_hal_flash_get_page_size();
    KORA_LOG_D(kTag, "Comparing flash page %u at address 0x%08X with update block of length %u", unsigned(page),
               unsigned(address), unsigned(length));
    kora_hal_cortex_work_done(KoraHalCortexWorkCompare, length);
    return memcmp(reinterpret_cast<const void*>(address), data, length) == 0;
}

void update_task_file_progress(uint8_t percent, void* task) {
    update_task_set_progress(static_cast<UpdateTask*>(task), UpdateTaskStageProgress, percent);
}

namespace {

// The CRC walk fills the stage up to its own point, so the points after it stay distinct.
void dfu_crc_progress(uint8_t percent, void* task) {
    update_task_file_progress(uint8_t(percent * update_task_points::kDfuCrcWalk / 100), task);
}

}  // namespace

bool update_task_write_dfu(UpdateTask* task) {
    update_task_set_progress(task, UpdateTaskStageValidateDFUImage, 0);
    const UpdateManifest* manifest = update_config_get_manifest(task->config);
    if (!update_task_open_file(task, updater_manifest_get_path(manifest, UpdateManifestPathDfu))) return false;
    const DfuCrcResult crc = dfu_file_check_crc(task->file, dfu_crc_progress, task);
    if (crc == DfuCrcReadError) {
        // A walk cut short keeps the percentage it reached, but never one the open's row claims.
        if (task->state.stage_progress < update_task_points::kDfuReadError) {
            update_task_file_progress(update_task_points::kDfuReadError, task);
        }
        return false;
    }
    // A file read whole that disagrees is a CRC mismatch whatever its size.
    update_task_file_progress(update_task_points::kDfuCrc, task);
    if (crc != DfuCrcMatch) return false;
    update_task_file_progress(update_task_points::kDfuStructure, task);
    const uint8_t targets = dfu_file_validate_headers(task->file, &hlx_dfu_params);
    KORA_LOG_I(kTag, "DFU targets: %u", unsigned(targets));
    if (targets == 0) return false;
    // Nothing is erased before the whole structure is known to be sound.
    const DfuLayoutReport layout = dfu_file_validate_structure(task->file, targets);
    if (layout.result != DfuLayoutOk && layout.result != DfuLayoutNothingToWrite) {
        KORA_LOG_E(kTag, "DFU file refused at offset %lu: %s", static_cast<unsigned long>(layout.offset),
                   dfu_layout_result_text(layout.result));
        return false;
    }
    update_task_file_progress(update_task_points::kDfuContent, task);
    if (layout.result == DfuLayoutNothingToWrite) {
        KORA_LOG_E(kTag, "DFU file refused: %s", dfu_layout_result_text(layout.result));
        return false;
    }
    update_task_set_progress(task, UpdateTaskStageFlashWrite, 0);
    const DfuUpdateTask write = {update_task_flash_program_page, update_task_file_progress, check_address_boundaries, task};
    if (!dfu_file_process_targets(&write, task->file, targets)) return false;
    update_task_set_progress(task, UpdateTaskStageFlashValidate, 0);
    const DfuUpdateTask compare = {pdate_task_compare_flash, update_task_file_progress, check_address_boundaries, task};
    return dfu_file_process_targets(&compare, task->file, targets);
}

// ---- resources ---------------------------------------------------------------------------------

namespace {

constexpr const char* kResourcesRoot = "/ext";
constexpr const char* kResourceManifest = "/ext/Manifest";

struct TarUnpackProgress {
    UpdateTask* update_task;
    TarArchive* archive;
};

// Whether a storage error is the card failing rather than an answer about the entry itself (not
// there, a folder that still holds files, a name the volume refuses).
bool card_failed(FS_Error error) {
    switch (error) {
        case FSE_OK:
        case FSE_EXIST:
        case FSE_NOT_EXIST:
        case FSE_DENIED:
        case FSE_INVALID_NAME:
        case FSE_ALREADY_OPEN: return false;
        default: return true;
    }
}

// Removes one listed resource. A removal refused for the entry's own sake is logged and the
// cleanup goes on; false when the card failed.
bool remove_resource(UpdateTask* task, const KoraString* name, const char* what) {
    if (!path_stays_inside(kora_string_get_cstr(name))) {
        KORA_LOG_W(kTag, "Not removing '%s': outside %s", kora_string_get_cstr(name), kResourcesRoot);
        return true;
    }
    KoraString* path = kora_string_alloc();
    path_concat(kResourcesRoot, kora_string_get_cstr(name), path);
    KORA_LOG_D(kTag, what, kora_string_get_cstr(path));
    const FS_Error result = storage_common_remove(task->storage, kora_string_get_cstr(path));
    if (result != FSE_OK) {
        KORA_LOG_E(kTag, "%s remove failed, cause %s", kora_string_get_cstr(path), storage_error_get_desc(result));
    }
    kora_string_free(path);
    return !card_failed(result);
}

// Walks the manifest (forwards, or backwards from where the last walk ended) and removes the
// entries of one type, reporting each one's share of the stage before it goes. False when the
// card failed.
bool remove_listed(UpdateTask* task, ResourceManifestReader* reader, ResourceManifestEntryType type, uint32_t count) {
    const bool files = type == ResourceManifestEntryTypeFile;
    uint32_t done = 0;
    while (const ResourceManifestEntry* e =
               files ? resource_manifest_reader_next(reader) : resource_manifest_reader_previous(reader)) {
        if (e->type != type) continue;
        update_task_set_progress(task, UpdateTaskStageProgress, uint8_t(done * 100 / count));
        if (!remove_resource(task, e->name, files ? "Removing %s" : "Removing folder %s")) return false;
        ++done;
    }
    return !resource_manifest_reader_failed(reader);
}

}  // namespace

bool update_task_cleanup_resources(UpdateTask* task) {
    ResourceManifestReader* reader = resource_manifest_reader_alloc(task->storage);
    KORA_LOG_D(kTag, "Cleaning up old manifest");
    if (!resource_manifest_reader_open(reader, kResourceManifest)) {
        resource_manifest_reader_free(reader);
        // Nothing to clean up only when the card answers that there is no manifest.
        const FS_Error error = storage_common_stat(task->storage, kResourceManifest, nullptr);
        if (card_failed(error)) {
            KORA_LOG_E(kTag, "%s open failed, cause %s", kResourceManifest, storage_error_get_desc(error));
            return false;
        }
        KORA_LOG_W(kTag, "No existing manifest");
        return true;
    }
    uint32_t files = 1, directories = 1;
    while (const ResourceManifestEntry* e = resource_manifest_reader_next(reader)) {
        if (e->type == ResourceManifestEntryTypeFile) ++files;
        if (e->type == ResourceManifestEntryTypeDirectory) ++directories;
    }
    // Stage 9 is already reported: the resource steps report it before opening the archive.
    bool ok = !resource_manifest_reader_failed(reader) && resource_manifest_rewind(reader) &&
              remove_listed(task, reader, ResourceManifestEntryTypeFile, files);
    if (ok) {
        update_task_set_progress(task, UpdateTaskStageResourcesDirCleanup, 0);
        ok = remove_listed(task, reader, ResourceManifestEntryTypeDirectory, directories);
    }
    if (!ok) KORA_LOG_E(kTag, "Cleaning up %s failed: the card did not answer", kResourceManifest);
    resource_manifest_reader_free(reader);
    return ok;
}

bool update_task_resource_unpack_cb(const char*, bool, void* context) {
    auto* progress = static_cast<TarUnpackProgress*>(context);
    int32_t position = 0, size = 0;
    tar_archive_get_read_progress(progress->archive, &position, &size);
    // In 64 bits: position × 100 passes the 32-bit range for archives above 21 MB.
    const int64_t percent = int64_t(position) * 100 / (int64_t(size) + 1);
    update_task_set_progress(progress->update_task, UpdateTaskStageProgress, uint8_t(percent));
    return true;
}

namespace {

// Nothing is removed before the new archive is known to unpack: its headers are walked first. A
// card that cannot be read keeps the stage's "SD I/O error"; an archive the device cannot unpack
// as it means (the walk logs why) has a text of its own.
bool update_task_check_resources(UpdateTask* task, TarArchive* archive) {
    const TarWalkResult result = tar_archive_check(archive).result;
    if (result != TarWalkOk && result != TarWalkReadError) {
        update_task_file_progress(update_task_points::kResourcesArchive, task);
    }
    return result == TarWalkOk;
}

}  // namespace

bool update_task_handle_resources(UpdateTask* task) {
    const char* path = updater_manifest_get_path(update_config_get_manifest(task->config), UpdateManifestPathResources);
    if ((task->state.groups & UpdateTaskStageGroupResources) == 0) return true;
    // Reported before the archive is opened, so a failed open shows the resource stages' text.
    update_task_set_progress(task, UpdateTaskStageResourcesFileCleanup, 0);
    TarArchive* archive = tar_archive_alloc(task->storage);
    bool ok = tar_archive_open(archive, path, TarOpenModeRead) && update_task_check_resources(task, archive) &&
              update_task_cleanup_resources(task);
    if (ok) {
        update_task_set_progress(task, UpdateTaskStageResourcesFileUnpack, 0);
        TarUnpackProgress progress = {task, archive};
        tar_archive_set_file_callback(archive, update_task_resource_unpack_cb, &progress);
        ok = tar_archive_unpack_to(archive, kResourcesRoot, nullptr);
    }
    tar_archive_free(archive);
    return ok;
}

int32_t update_task_worker_general(void* context) {
    kora_check(context != nullptr);
    auto* task = static_cast<UpdateTask*>(context);
    update_task_set_progress(task, UpdateTaskStageReadManifest, 0);
    bool ok = update_task_parse_manifest(task);
    const UpdateTaskStageGroup groups = task->state.groups;
    if (ok && (groups & UpdateTaskStageGroupFirmware)) ok = update_task_write_dfu(task);
    if (ok && (groups & UpdateTaskStageGroup917Radio)) ok = update_task_write_917(task, true);
    if (ok && (groups & UpdateTaskStageGroup917)) ok = update_task_write_917(task, false);
    if (ok && (groups & UpdateTaskStageGroupResources)) ok = update_task_handle_resources(task);
    if (ok) update_task_set_progress(task, UpdateTaskStageCompleted, 100);
    kora_hal_power_reset_917(false);
    if (ok) return 0;
    update_task_set_progress(task, UpdateTaskStageError, 0);
    return -1;
}

void update_task_worker_thread_cb(KoraThread* thread, KoraThreadState state, void*) {
    if (state != KoraThreadStateStopped || kora_thread_get_return_code(thread) != 0) return;
    kora_delay_ms(10);
    kora_hal_power_reset();
}
