// Fuzz target for the FAT module: the input is the start of a card (boot sector or partition
// table, FATs, directories; the rest of a 4 MiB card reads as zeros). It is mounted, every
// directory walked (depth- and entry-limited), every file read and a file written; nothing may
// crash, hang or touch a sector outside the card. Built and run by scripts/fuzz.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "ff.h"
#include "ff_gen_drv.h"

namespace {

constexpr uint32_t kSectors = 8192;  // 4 MiB
std::vector<uint8_t> g_disk(size_t(kSectors) * 512, 0);
// What the last input changed (its own bytes, the sectors the module wrote): only these are
// zeroed again before the next one, not the whole card.
size_t g_input_bytes = 0;
std::vector<std::pair<uint32_t, uint32_t>> g_written;  // first sector, count

DSTATUS ram_init(BYTE) { return 0; }
DSTATUS ram_status(BYTE) { return 0; }
DRESULT ram_read(BYTE, BYTE* buff, LBA_t sector, UINT count) {
    if (sector >= kSectors || count > kSectors - sector) abort();  // the module must never ask
    memcpy(buff, g_disk.data() + size_t(sector) * 512, size_t(count) * 512);
    return RES_OK;
}
DRESULT ram_write(BYTE, const BYTE* buff, LBA_t sector, UINT count) {
    if (sector >= kSectors || count > kSectors - sector) abort();
    g_written.emplace_back(uint32_t(sector), count);
    memcpy(g_disk.data() + size_t(sector) * 512, buff, size_t(count) * 512);
    return RES_OK;
}
DRESULT ram_ioctl(BYTE, BYTE cmd, void* buff) {
    if (cmd == GET_SECTOR_COUNT) *static_cast<DWORD*>(buff) = kSectors;
    if (cmd == GET_SECTOR_SIZE) *static_cast<WORD*>(buff) = 512;
    return RES_OK;
}
const Diskio_drvTypeDef kRam = {ram_init, ram_status, ram_read, ram_write, ram_ioctl};

// Entries the walk may still visit for this input. A directory that names an ancestor as its
// subdirectory makes the tree infinite, and every open or stat looks its path up again through
// directories of up to 65,536 entries: without a total the walk of such a card grows as the
// entries per directory to the power of the depth (inputs of tens of seconds), which says
// nothing about the module and starves the campaign.
int g_entries_left = 0;

void walk(const std::string& path, int depth) {
    if (depth > 6) return;
    DIR dir;
    if (f_opendir(&dir, path.c_str()) != FR_OK) return;
    FILINFO info;
    while (g_entries_left > 0 && f_readdir(&dir, &info) == FR_OK && info.fname[0] != '\0') {
        --g_entries_left;
        const std::string child = path + "/" + info.fname;
        if (info.fattrib & AM_DIR) {
            walk(child, depth + 1);
        } else {
            FIL f;
            if (f_open(&f, child.c_str(), FA_READ) == FR_OK) {
                static uint8_t buf[4096];
                UINT got = 0;
                for (int i = 0; i < 64 && f_read(&f, buf, sizeof buf, &got) == FR_OK && got > 0; ++i) {
                }
                f_close(&f);
            }
            FILINFO st;
            (void)f_stat(child.c_str(), &st);
        }
    }
    f_closedir(&dir);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    memset(g_disk.data(), 0, g_input_bytes);
    for (const auto& [first, count] : g_written) memset(g_disk.data() + size_t(first) * 512, 0, size_t(count) * 512);
    g_written.clear();
    g_input_bytes = size < g_disk.size() ? size : g_disk.size();
    memcpy(g_disk.data(), data, g_input_bytes);
    static bool linked = false;
    if (!linked) {
        char path[4];
        FATFS_LinkDriverEx(&kRam, path, 0);
        linked = true;
    }
    static FATFS fs;
    if (f_mount(&fs, "0:", 1) == FR_OK) {
        g_entries_left = 256;
        walk("0:", 0);
        FIL f;
        if (f_open(&f, "0:/fuzzed new file.txt", FA_WRITE | FA_CREATE_ALWAYS) == FR_OK) {
            UINT w = 0;
            f_write(&f, data, UINT(size < 3000 ? size : 3000), &w);
            f_close(&f);
        }
        (void)f_mkdir("0:/a new directory");
        DWORD free_clusters = 0;
        FATFS* p = nullptr;
        (void)f_getfree("0:", &free_clusters, &p);
    }
    f_mount(nullptr, "0:", 0);
    return 0;
}
