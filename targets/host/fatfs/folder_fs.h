// The file-system API over a card folder: each volume is a folder of the card (see
// models/sd_card.h), behaving like a FAT volume wherever the firmware can tell. Names are found
// case-insensitively and stored as given, trailing dots and blanks dropped as FAT drops them
// ("t." is "t"); where the host holds several names that differ only in case, the exact name
// wins, else the first in byte order, every run. Names of more than 255 characters, names with
// characters FAT forbids, "." and "..", and any path through something that is not a plain
// directory or a regular file with a single link (symbolic links, hard links, FIFOs, device
// nodes) give FR_INVALID_NAME, so nothing outside the card folder is ever reached. Each volume
// has its own mount: remounting one closes only its own open objects.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "ff.h"
#include "models/sd_card.h"

namespace sim {

class FolderFileSystem {
public:
    // Where a path lies in a volume folder, by the rules above.
    struct Location {
        std::filesystem::path host;  // where the object is (or would be created)
        bool exists = false;
        bool is_dir = false;
        bool is_root = false;
    };
    // `path` ("/" or "\\" between names) under the volume folder `root`, found as the firmware's
    // calls find it: FR_INVALID_NAME for a name the card refuses or a path through something that
    // is not the card's, FR_NO_PATH for a missing folder (or a file) on the way. Host tools that
    // read a card folder as the firmware left it use it, so they never reach outside the card.
    static FRESULT locate(const std::filesystem::path& root, const char* path, Location& out);

    explicit FolderFileSystem(SdCard& card) : card_(card) {}
    ~FolderFileSystem() { reset(); }
    // A device reset: every host file closed, every mount forgotten.
    void reset();

    FRESULT mount(FATFS* fs, const TCHAR* path, BYTE opt);
    FRESULT open(FIL* fp, const TCHAR* path, BYTE mode);
    FRESULT close(FIL* fp);
    FRESULT read(FIL* fp, void* buff, UINT btr, UINT* br);
    FRESULT write(FIL* fp, const void* buff, UINT btw, UINT* bw);
    FRESULT lseek(FIL* fp, FSIZE_t offset);
    FRESULT expand(FIL* fp, FSIZE_t size, BYTE opt);
    FRESULT truncate(FIL* fp);
    FRESULT sync(FIL* fp);
    FRESULT opendir(DIR* dp, const TCHAR* path);
    FRESULT closedir(DIR* dp);
    FRESULT readdir(DIR* dp, FILINFO* fno);
    FRESULT stat(const TCHAR* path, FILINFO* fno);
    FRESULT unlink(const TCHAR* path);
    FRESULT mkdir(const TCHAR* path);
    FRESULT getfree(const TCHAR* path, DWORD* nclst, FATFS** fatfs);
    FRESULT getlabel(const TCHAR* path, TCHAR* label, DWORD* vsn);
    FRESULT setlabel(const TCHAR* label);
    FRESULT mkfs(const TCHAR* path, BYTE opt, DWORD au, void* work, UINT len);
    FRESULT fdisk(BYTE pdrv, const DWORD* szt, void* work);

private:
    struct Resolved : Location {
        int volume = 0;
    };
    struct Entry {
        std::string name;
        uint64_t size;
        bool is_dir;
    };
    struct OpenDir {
        int volume;
        std::vector<Entry> entries;
    };
    struct OpenFile {
        int fd = -1;  // -1: free slot
        int volume = 0;
    };

    FRESULT volume_of(const TCHAR*& path, int& volume) const;
    FRESULT check_volume(int volume) const;
    // The names of a path, each checked and as FAT keeps it (trailing dots and blanks dropped).
    static FRESULT split(const char* path, std::vector<std::string>& parts);
    static FRESULT walk(const std::filesystem::path& root, const std::vector<std::string>& parts, Location& out);
    FRESULT resolve(const TCHAR* path, Resolved& out) const;
    // The host descriptor of an open file; with `card_needed`, FR_DISK_ERR once the card is out.
    FRESULT file_of(FIL* fp, int& fd, bool card_needed = true) const;
    FRESULT dir_of(DIR* dp, OpenDir*& dir);
    void fill_info(const std::filesystem::path& host, FILINFO* fno) const;
    void volume_geometry(int volume, FATFS* fs) const;
    // Closes the host side of every object open on `volume` and invalidates their handles.
    void forget_volume(int volume);
    uint64_t used_clusters(int volume) const;

    SdCard& card_;
    FATFS* mounted_[FF_VOLUMES] = {};
    WORD mount_id_[FF_VOLUMES] = {};
    std::vector<OpenFile> files_;  // host descriptors by slot
    std::vector<OpenDir*> dirs_;   // listings by slot; null when free
};

}  // namespace sim
