/*
 * Connects LVGL's file system interface to the storage service. Each open allocates a File that
 * LVGL carries as its opaque handle and passes back to the other callbacks, until the matching
 * close frees it. The storage record travels in the driver's user_data, so it has to be set before
 * registration.
 */
#include "lv_storage_driver.h"

#include "kora/core/record.h"
#include "lvgl.h"
#include "services/storage/storage.h"

namespace {

// Static because LVGL keeps a pointer to the registered driver rather than a copy.
lv_fs_drv_t g_driver;

lv_fs_res_t result(bool ok) { return ok ? LV_FS_RES_OK : LV_FS_RES_HW_ERR; }

void* open_cb(lv_fs_drv_t* drv, const char* path, lv_fs_mode_t mode) {
    File* file = storage_file_alloc(static_cast<Storage*>(drv->user_data));
    // Any mode other than plain reading opens for both reading and writing. FSOM_OPEN_EXISTING
    // means a write to a missing file fails instead of creating it.
    const FS_AccessMode access = mode == LV_FS_MODE_RD ? FSAM_READ : FSAM_READ_WRITE;
    if (!storage_file_open(file, path, access, FSOM_OPEN_EXISTING)) {
        storage_file_free(file);
        return nullptr;
    }
    return file;
}

lv_fs_res_t close_cb(lv_fs_drv_t*, void* file_p) {
    auto* file = static_cast<File*>(file_p);
    // The result is taken first, since the File is freed whether or not the close succeeds.
    const bool ok = storage_file_close(file);
    storage_file_free(file);
    return result(ok);
}

// The outcome is carried by the count in *br; the return value is LV_FS_RES_OK in every case.
lv_fs_res_t read_cb(lv_fs_drv_t*, void* file_p, void* buf, uint32_t btr, uint32_t* br) {
    *br = uint32_t(storage_file_read(static_cast<File*>(file_p), buf, btr));
    return LV_FS_RES_OK;
}

lv_fs_res_t write_cb(lv_fs_drv_t*, void* file_p, const void* buf, uint32_t btw, uint32_t* bw) {
    *bw = uint32_t(storage_file_write(static_cast<File*>(file_p), buf, btw));
    return LV_FS_RES_OK;
}

lv_fs_res_t seek_cb(lv_fs_drv_t*, void* file_p, uint32_t pos, lv_fs_whence_t whence) {
    auto* file = static_cast<File*>(file_p);
    uint32_t target = 0;
    switch (whence) {
    case LV_FS_SEEK_SET: target = pos; break;
    // The sum wraps at 32 bits, so a negative step cast to uint32_t moves back: position 100 plus
    // uint32_t(-20) gives 80.
    case LV_FS_SEEK_CUR: target = uint32_t(storage_file_tell(file)) + pos; break;
    case LV_FS_SEEK_END: {
        const uint64_t size = storage_file_size(file);
        // `pos` counts back from the end: with size 100, pos 10 gives 90, and pos 150 stops at 0.
        target = pos <= size ? uint32_t(size - pos) : 0;
        break;
    }
    default: target = 0; break;
    }
    return result(storage_file_seek(file, target, true));
}

lv_fs_res_t tell_cb(lv_fs_drv_t*, void* file_p, uint32_t* pos) {
    *pos = uint32_t(storage_file_tell(static_cast<File*>(file_p)));
    return LV_FS_RES_OK;
}

void* dir_open_cb(lv_fs_drv_t* drv, const char* path) {
    File* dir = storage_file_alloc(static_cast<Storage*>(drv->user_data));
    if (!storage_dir_open(dir, path)) {
        storage_dir_close(dir);
        storage_file_free(dir);
        return nullptr;
    }
    return dir;
}

lv_fs_res_t dir_read_cb(lv_fs_drv_t*, void* dir_p, char* fn, uint32_t fn_len) {
    // The storage call takes a 16-bit length. Clamping turns 70000 into 65535, where a plain cast
    // would leave 4464.
    return result(storage_dir_read(static_cast<File*>(dir_p), nullptr, fn, uint16_t(fn_len > 0xFFFF ? 0xFFFF : fn_len)));
}

lv_fs_res_t dir_close_cb(lv_fs_drv_t*, void* dir_p) {
    auto* dir = static_cast<File*>(dir_p);
    const bool ok = storage_dir_close(dir);
    storage_file_free(dir);
    return result(ok);
}

}  // namespace

void lv_storage_driver_init(void) {
    lv_fs_drv_init(&g_driver);
    g_driver.letter = 'C';
    g_driver.cache_size = 0;
    g_driver.open_cb = open_cb;
    g_driver.close_cb = close_cb;
    g_driver.read_cb = read_cb;
    g_driver.write_cb = write_cb;
    g_driver.seek_cb = seek_cb;
    g_driver.tell_cb = tell_cb;
    g_driver.dir_open_cb = dir_open_cb;
    g_driver.dir_read_cb = dir_read_cb;
    g_driver.dir_close_cb = dir_close_cb;
    g_driver.user_data = kora_record_open("storage");
    // Registered last, once the callbacks and user_data are in place, because LVGL may use the
    // drive from here on.
    lv_fs_drv_register(&g_driver);
}
