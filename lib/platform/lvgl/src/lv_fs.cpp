// The file-system layer: drivers registered by drive letter, paths "<letter>:<path>".
#include <string.h>

#include "lv_internal.h"

using lv::globals;

namespace {

// Routes file and directory calls to the driver registered for the path's drive letter; the driver
// gets the path without its first two characters. Opening stores the driver and its handle in the
// caller's file or directory object, and later calls go through that pair until closing clears it.
// An object without a driver is answered with LV_FS_RES_INV_PARAM, a callback the driver left null
// with LV_FS_RES_NOT_IMP. The driver table in globals() is the shared state, so a driver must be
// registered before its paths can be opened.
lv_fs_drv_t* driver_for(const char* path, const char** rest) {
    if (path == nullptr || path[0] == '\0' || path[1] != ':') return nullptr;
    lv_fs_drv_t* drv = lv_fs_get_drv(path[0]);
    if (drv != nullptr) *rest = path + 2;
    return drv;
}

}  // namespace

extern "C" {

// To be called before the callbacks are filled in: those left null count as not implemented.
void lv_fs_drv_init(lv_fs_drv_t* drv) { memset(drv, 0, sizeof(*drv)); }

void lv_fs_drv_register(lv_fs_drv_t* drv) {
    for (lv_fs_drv_t*& slot : globals().fs_drivers) {
        // A second driver for a letter takes the first one's slot. The table keeps the pointer, so
        // the driver must outlive its use.
        if (slot == nullptr || slot->letter == drv->letter) {
            slot = drv;
            return;
        }
    }
    LV_LOG_ERROR("no room for drive %c", drv->letter);
}

lv_fs_drv_t* lv_fs_get_drv(char letter) {
    for (lv_fs_drv_t* drv : globals().fs_drivers) {
        if (drv != nullptr && drv->letter == letter) return drv;
    }
    return nullptr;
}

lv_fs_res_t lv_fs_open(lv_fs_file_t* file, const char* path, lv_fs_mode_t mode) {
    // Cleared first, so that after a failed open the other calls turn the file down.
    file->file_d = nullptr;
    file->drv = nullptr;
    const char* rest = nullptr;
    lv_fs_drv_t* drv = driver_for(path, &rest);
    if (drv == nullptr) {
        LV_LOG_WARN("no driver for %s", path != nullptr ? path : "(null)");
        return LV_FS_RES_NOT_EX;
    }
    // A driver without ready_cb counts as ready.
    if (drv->ready_cb != nullptr && !drv->ready_cb(drv)) return LV_FS_RES_HW_ERR;
    if (drv->open_cb == nullptr) return LV_FS_RES_NOT_IMP;
    void* handle = drv->open_cb(drv, rest, mode);
    if (handle == nullptr) {
        LV_LOG_WARN("cannot open %s", path);
        return LV_FS_RES_UNKNOWN;
    }
    file->file_d = handle;
    file->drv = drv;
    return LV_FS_RES_OK;
}

lv_fs_res_t lv_fs_close(lv_fs_file_t* file) {
    if (file->drv == nullptr) return LV_FS_RES_INV_PARAM;
    const lv_fs_res_t res = file->drv->close_cb != nullptr ? file->drv->close_cb(file->drv, file->file_d) : LV_FS_RES_NOT_IMP;
    // Cleared even when the driver reports an error; a second close gets LV_FS_RES_INV_PARAM.
    file->file_d = nullptr;
    file->drv = nullptr;
    return res;
}

lv_fs_res_t lv_fs_read(lv_fs_file_t* file, void* buf, uint32_t btr, uint32_t* br) {
    if (br != nullptr) *br = 0;
    if (file->drv == nullptr) return LV_FS_RES_INV_PARAM;
    if (file->drv->read_cb == nullptr) return LV_FS_RES_NOT_IMP;
    // The driver gets a valid pointer even if the caller passed none, and its count is passed on
    // along with an error.
    uint32_t got = 0;
    const lv_fs_res_t res = file->drv->read_cb(file->drv, file->file_d, buf, btr, &got);
    if (br != nullptr) *br = got;
    return res;
}

lv_fs_res_t lv_fs_write(lv_fs_file_t* file, const void* buf, uint32_t btw, uint32_t* bw) {
    if (bw != nullptr) *bw = 0;
    if (file->drv == nullptr) return LV_FS_RES_INV_PARAM;
    if (file->drv->write_cb == nullptr) return LV_FS_RES_NOT_IMP;
    uint32_t put = 0;
    const lv_fs_res_t res = file->drv->write_cb(file->drv, file->file_d, buf, btw, &put);
    if (bw != nullptr) *bw = put;
    return res;
}

lv_fs_res_t lv_fs_seek(lv_fs_file_t* file, uint32_t pos, lv_fs_whence_t whence) {
    if (file->drv == nullptr) return LV_FS_RES_INV_PARAM;
    if (file->drv->seek_cb == nullptr) return LV_FS_RES_NOT_IMP;
    return file->drv->seek_cb(file->drv, file->file_d, pos, whence);
}

lv_fs_res_t lv_fs_tell(lv_fs_file_t* file, uint32_t* pos) {
    *pos = 0;
    if (file->drv == nullptr) return LV_FS_RES_INV_PARAM;
    if (file->drv->tell_cb == nullptr) return LV_FS_RES_NOT_IMP;
    return file->drv->tell_cb(file->drv, file->file_d, pos);
}

lv_fs_res_t lv_fs_dir_open(lv_fs_dir_t* dir, const char* path) {
    dir->dir_d = nullptr;
    dir->drv = nullptr;
    const char* rest = nullptr;
    lv_fs_drv_t* drv = driver_for(path, &rest);
    if (drv == nullptr) return LV_FS_RES_NOT_EX;
    if (drv->dir_open_cb == nullptr) return LV_FS_RES_NOT_IMP;
    void* handle = drv->dir_open_cb(drv, rest);
    if (handle == nullptr) return LV_FS_RES_UNKNOWN;
    dir->dir_d = handle;
    dir->drv = drv;
    return LV_FS_RES_OK;
}

lv_fs_res_t lv_fs_dir_read(lv_fs_dir_t* dir, char* fn, uint32_t fn_len) {
    // Leaves an empty name behind when there is no driver to ask.
    if (fn_len != 0) fn[0] = '\0';
    if (dir->drv == nullptr) return LV_FS_RES_INV_PARAM;
    if (dir->drv->dir_read_cb == nullptr) return LV_FS_RES_NOT_IMP;
    return dir->drv->dir_read_cb(dir->drv, dir->dir_d, fn, fn_len);
}

lv_fs_res_t lv_fs_dir_close(lv_fs_dir_t* dir) {
    if (dir->drv == nullptr) return LV_FS_RES_INV_PARAM;
    const lv_fs_res_t res = dir->drv->dir_close_cb != nullptr ? dir->drv->dir_close_cb(dir->drv, dir->dir_d) : LV_FS_RES_NOT_IMP;
    // As with files, the object is closed whatever the driver answered.
    dir->dir_d = nullptr;
    dir->drv = nullptr;
    return res;
}

}  // extern "C"
