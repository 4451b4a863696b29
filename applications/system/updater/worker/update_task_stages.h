// The update's stages as one table: each stage's status text, group, weight in the overall
// percentage, and the error rows that name its failures. The progress points at which the
// stage routines run their checks are taken from those rows (update_task_point), so a point and
// the row that names its failure cannot drift apart: moving a point outside its row does not
// compile. Adding a stage or moving a point is one edit here.
#pragma once

#include <stdint.h>

#include <span>

#include "update_task.h"

// A failure of a stage at a percentage from `lowest` to `highest` (inclusive) shows `text`.
struct UpdateTaskErrorRow {
    uint8_t lowest;
    uint8_t highest;
    const char* text;
};

struct UpdateTaskStageRecord {
    UpdateTaskStage stage;
    const char* text;
    UpdateTaskStageGroup group;
    uint8_t weight;
    std::span<const UpdateTaskErrorRow> errors;  // searched in order; the first match wins
};

// Reached only when a progress point would not report its failure with its own row.
void update_task_point_outside_its_row();

// The percentage `percent`, checked at compile time to be answered by `row` among the stage's
// `rows` (it lies in `row`, and no row searched before it claims it).
consteval uint8_t update_task_point(std::span<const UpdateTaskErrorRow> rows, const UpdateTaskErrorRow& row,
                                    uint8_t percent) {
    for (const UpdateTaskErrorRow& candidate : rows) {
        if (percent < candidate.lowest || percent > candidate.highest) continue;
        if (candidate.text != row.text || candidate.lowest != row.lowest) update_task_point_outside_its_row();
        return percent;
    }
    update_task_point_outside_its_row();
    return percent;
}

namespace update_task_rows {

// ReadManifest (stage 1). The last two rows name failures the others do not: a bad updater
// stage file and a missing resources archive.
inline constexpr UpdateTaskErrorRow kHardware{0, 13, "Wrong Updater HW"};
inline constexpr UpdateTaskErrorRow kPointer{14, 20, "Manifest pointer error"};
inline constexpr UpdateTaskErrorRow kManifestLoad{21, 30, "Manifest load error"};
inline constexpr UpdateTaskErrorRow kVersion{31, 40, "Wrong package version"};
inline constexpr UpdateTaskErrorRow kTarget{41, 50, "HW Target mismatch"};
inline constexpr UpdateTaskErrorRow kNoDfu{51, 60, "No DFU file"};
inline constexpr UpdateTaskErrorRow kNoRadio{61, 80, "No Radio file"};
inline constexpr UpdateTaskErrorRow kStageFile{81, 85, "Update stage file error"};
inline constexpr UpdateTaskErrorRow kNoResources{86, 95, "No resources file"};
inline constexpr UpdateTaskErrorRow kReadManifest[] = {kHardware, kPointer,  kManifestLoad, kVersion,   kTarget,
                                                       kNoDfu,    kNoRadio,  kStageFile,    kNoResources};

// Checking the DFU file (stage 2). The structure and content rows stand before the CRC row,
// whose range covers their percentages too.
inline constexpr UpdateTaskErrorRow kDfuOpen{0, 1, "Failed to open DFU file"};
inline constexpr UpdateTaskErrorRow kDfuRead{1, 97, "DFU file read error"};
inline constexpr UpdateTaskErrorRow kDfuStructure{99, 99, "DFU file structure error"};
inline constexpr UpdateTaskErrorRow kDfuNoFirmware{100, 100, "No firmware for this device in DFU file"};
inline constexpr UpdateTaskErrorRow kDfuCrc{98, 100, "DFU file CRC mismatch"};
inline constexpr UpdateTaskErrorRow kValidateDfu[] = {kDfuOpen, kDfuRead, kDfuStructure, kDfuNoFirmware, kDfuCrc};

inline constexpr UpdateTaskErrorRow kFlashWrite[] = {{0, 100, "Flash write error"}};
inline constexpr UpdateTaskErrorRow kFlashValidate[] = {{0, 100, "Flash compare error"}};
inline constexpr UpdateTaskErrorRow k917RadioWrite[] = {{11, 100, "Stack install: wait failed"}};
inline constexpr UpdateTaskErrorRow k917RadioInstall[] = {{0, 10, "Failed to start C2"}};
inline constexpr UpdateTaskErrorRow k917Write[] = {{0, 100, "917 FW write: error"}};
inline constexpr UpdateTaskErrorRow k917Install[] = {{0, 10, "917 FW write: error"}};
inline constexpr UpdateTaskErrorRow kSdIo[] = {{0, 100, "SD I/O error"}};
// Cleaning up files (stage 9) starts with the walk over the new archive's headers, before
// anything is removed; an archive the device cannot unpack is refused at 100, a point the
// removal loop never reports (its count starts at 1).
inline constexpr UpdateTaskErrorRow kResourcesArchive{100, 100, "Resources archive error"};
inline constexpr UpdateTaskErrorRow kResourcesFileCleanup[] = {kResourcesArchive, kSdIo[0]};

}  // namespace update_task_rows

inline constexpr UpdateTaskStageRecord update_task_stages[UpdateTaskStageMAX] = {
    {UpdateTaskStageProgress, "...", UpdateTaskStageGroupMisc, 0, {}},
    {UpdateTaskStageReadManifest, "Loading update manifest", UpdateTaskStageGroupPrepare, 5,
     update_task_rows::kReadManifest},
    {UpdateTaskStageValidateDFUImage, "Checking DFU file", UpdateTaskStageGroupFirmware, 20,
     update_task_rows::kValidateDfu},
    {UpdateTaskStageFlashWrite, "Writing flash", UpdateTaskStageGroupFirmware, 20, update_task_rows::kFlashWrite},
    {UpdateTaskStageFlashValidate, "Validating flash", UpdateTaskStageGroupFirmware, 5,
     update_task_rows::kFlashValidate},
    {UpdateTaskStage917RadioWrite, "Writing 917 Radio FW", UpdateTaskStageGroup917Radio, 240,
     update_task_rows::k917RadioWrite},
    {UpdateTaskStage917RadioInstall, "Installing 917 Radio FW", UpdateTaskStageGroup917Radio, 90,
     update_task_rows::k917RadioInstall},
    {UpdateTaskStage917Write, "Writing 917 FW", UpdateTaskStageGroup917, 45, update_task_rows::k917Write},
    {UpdateTaskStage917Install, "Installing 917 FW", UpdateTaskStageGroup917, 15, update_task_rows::k917Install},
    {UpdateTaskStageResourcesFileCleanup, "Cleaning up files", UpdateTaskStageGroupResources, 5,
     update_task_rows::kResourcesFileCleanup},
    {UpdateTaskStageResourcesDirCleanup, "Cleaning up folders", UpdateTaskStageGroupResources, 5,
     update_task_rows::kSdIo},
    {UpdateTaskStageResourcesFileUnpack, "Extracting resources", UpdateTaskStageGroupResources, 18,
     update_task_rows::kSdIo},
    {UpdateTaskStageCompleted, "Restarting...", UpdateTaskStageGroupMisc, 1, {}},
    {UpdateTaskStageError, "Error", UpdateTaskStageGroupMisc, 1, {}},
};

consteval bool update_task_stages_in_order() {
    for (int s = 0; s < UpdateTaskStageMAX; ++s) {
        if (update_task_stages[s].stage != s) return false;
    }
    return true;
}
static_assert(update_task_stages_in_order(), "the stage table is indexed by stage");

// Progress points of the ReadManifest stage: each check runs at a point of the row that names
// its failure.
namespace update_task_points {
namespace rows = update_task_rows;
inline constexpr uint8_t kHardware = update_task_point(rows::kReadManifest, rows::kHardware, 13);
inline constexpr uint8_t kPointer = update_task_point(rows::kReadManifest, rows::kPointer, 14);
inline constexpr uint8_t kPointerRead = update_task_point(rows::kReadManifest, rows::kPointer, 20);
inline constexpr uint8_t kManifestLoad = update_task_point(rows::kReadManifest, rows::kManifestLoad, 21);
inline constexpr uint8_t kVersion = update_task_point(rows::kReadManifest, rows::kVersion, 31);
inline constexpr uint8_t kTarget = update_task_point(rows::kReadManifest, rows::kTarget, 41);
inline constexpr uint8_t kLoaded = update_task_point(rows::kReadManifest, rows::kTarget, 50);
inline constexpr uint8_t kDfu = update_task_point(rows::kReadManifest, rows::kNoDfu, 60);
inline constexpr uint8_t k917 = update_task_point(rows::kReadManifest, rows::kNoRadio, 70);
inline constexpr uint8_t k917Radio = update_task_point(rows::kReadManifest, rows::kNoRadio, 80);
inline constexpr uint8_t kStageFile = update_task_point(rows::kReadManifest, rows::kStageFile, 81);
inline constexpr uint8_t kResources = update_task_point(rows::kReadManifest, rows::kNoResources, 86);

// Checking the DFU file: the CRC walk fills the stage up to kDfuCrcWalk, and a walk the card
// cut short fails at kDfuReadError at the least; a whole-file CRC mismatch is reported at
// kDfuCrc, the header and structure checks at kDfuStructure, and a file with nothing for this
// flash at kDfuContent.
inline constexpr uint8_t kDfuReadError = update_task_point(rows::kValidateDfu, rows::kDfuRead, 2);
inline constexpr uint8_t kDfuCrcWalk = update_task_point(rows::kValidateDfu, rows::kDfuRead, 97);
inline constexpr uint8_t kDfuCrc = update_task_point(rows::kValidateDfu, rows::kDfuCrc, 98);
inline constexpr uint8_t kDfuStructure = update_task_point(rows::kValidateDfu, rows::kDfuStructure, 99);
inline constexpr uint8_t kDfuContent = update_task_point(rows::kValidateDfu, rows::kDfuNoFirmware, 100);

// Cleaning up files: the resource archive refused by its walk.
inline constexpr uint8_t kResourcesArchive =
    update_task_point(rows::kResourcesFileCleanup, rows::kResourcesArchive, 100);
}  // namespace update_task_points
