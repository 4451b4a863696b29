// The FAT/exFAT file-system API the storage backend uses, with the FatFs module's names, result
// codes and semantics: two volumes ("0:/", "1:/") on one drive with a partition table, long
// names up to 255 characters, 64-bit sizes. A path without a drive number means volume 0;
// repeated separators count as one; there are no relative paths ("." and ".." are invalid).
//
// Flavours: in the simulation each volume is a folder of a card folder (targets/host/fatfs);
// the on-card FAT/exFAT flavour works on blocks through the disk layer (diskio.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef unsigned int UINT;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint64_t QWORD;
typedef uint64_t FSIZE_t;
typedef uint32_t LBA_t;
typedef char TCHAR;

typedef enum {
    FR_OK = 0,
    FR_DISK_ERR,
    FR_INT_ERR,
    FR_NOT_READY,
    FR_NO_FILE,
    FR_NO_PATH,
    FR_INVALID_NAME,
    FR_DENIED,
    FR_EXIST,
    FR_INVALID_OBJECT,
    FR_WRITE_PROTECTED,
    FR_INVALID_DRIVE,
    FR_NOT_ENABLED,
    FR_NO_FILESYSTEM,
    FR_MKFS_ABORTED,
    FR_TIMEOUT,
    FR_LOCKED,
    FR_NOT_ENOUGH_CORE,
    FR_TOO_MANY_OPEN_FILES,
    FR_INVALID_PARAMETER,
} FRESULT;

#define FF_VOLUMES 2
#define FF_MAX_LFN 255
#define FF_MIN_SS 512
#define FF_MAX_SS 512

#define FA_READ 0x01
#define FA_WRITE 0x02
#define FA_OPEN_EXISTING 0x00
#define FA_CREATE_NEW 0x04
#define FA_CREATE_ALWAYS 0x08
#define FA_OPEN_ALWAYS 0x10
#define FA_OPEN_APPEND 0x30

#define FS_FAT12 1
#define FS_FAT16 2
#define FS_FAT32 3
#define FS_EXFAT 4

#define FM_FAT 0x01
#define FM_FAT32 0x02
#define FM_EXFAT 0x04
#define FM_ANY 0x07
#define FM_SFD 0x08

#define AM_RDO 0x01
#define AM_HID 0x02
#define AM_SYS 0x04
#define AM_DIR 0x10
#define AM_ARC 0x20

// A mounted volume's work area.
typedef struct {
    BYTE fs_type;    // 0 when not mounted
    BYTE pdrv;       // physical drive
    BYTE vol;        // volume number
    WORD csize;      // sectors per cluster
    WORD ssize;      // sector size
    DWORD n_fatent;  // clusters + 2
    DWORD free_clst;
    uintptr_t flavour;  // the flavour's own state
} FATFS;

typedef struct {
    FATFS* fs;
    WORD id;        // mount id the object belongs to
    BYTE attr;
    FSIZE_t objsize;
} FFOBJID;

typedef struct {
    FFOBJID obj;
    BYTE flag;     // FA_ bits the file was opened with; 0 when not open
    BYTE err;
    FSIZE_t fptr;  // read/write position
    uintptr_t flavour;
} FIL;

typedef struct {
    FFOBJID obj;
    DWORD index;
    uintptr_t flavour;
} DIR;

typedef struct {
    FSIZE_t fsize;
    WORD fdate;
    WORD ftime;
    BYTE fattrib;
    TCHAR altname[13];
    TCHAR fname[FF_MAX_LFN + 1];  // empty at the end of a directory
} FILINFO;

#ifdef __cplusplus
extern "C" {
#endif
// The time stamp of new and written entries (FAT date << 16 | time); the default says 2025-01-01.
DWORD get_fattime(void);
FRESULT f_mount(FATFS* fs, const TCHAR* path, BYTE opt);
FRESULT f_open(FIL* fp, const TCHAR* path, BYTE mode);
FRESULT f_close(FIL* fp);
FRESULT f_read(FIL* fp, void* buff, UINT btr, UINT* br);
FRESULT f_write(FIL* fp, const void* buff, UINT btw, UINT* bw);
FRESULT f_lseek(FIL* fp, FSIZE_t ofs);
// Gives an empty file `fsz` bytes of consecutive clusters at once (opt 1), or only checks that
// such a run is free (opt 0). The bytes of the area are whatever the card held there.
FRESULT f_expand(FIL* fp, FSIZE_t fsz, BYTE opt);
FRESULT f_truncate(FIL* fp);
FRESULT f_sync(FIL* fp);
FRESULT f_opendir(DIR* dp, const TCHAR* path);
FRESULT f_closedir(DIR* dp);
FRESULT f_readdir(DIR* dp, FILINFO* fno);
FRESULT f_stat(const TCHAR* path, FILINFO* fno);
FRESULT f_unlink(const TCHAR* path);
FRESULT f_mkdir(const TCHAR* path);
FRESULT f_getfree(const TCHAR* path, DWORD* nclst, FATFS** fatfs);
FRESULT f_getlabel(const TCHAR* path, TCHAR* label, DWORD* vsn);
FRESULT f_setlabel(const TCHAR* label);
FRESULT f_mkfs(const TCHAR* path, BYTE opt, DWORD au, void* work, UINT len);
FRESULT f_fdisk(BYTE pdrv, const DWORD* szt, void* work);
#ifdef __cplusplus
}
#endif

#define f_tell(fp) ((fp)->fptr)
#define f_size(fp) ((fp)->obj.objsize)
#define f_eof(fp) ((int)((fp)->fptr == (fp)->obj.objsize))
#define f_rewinddir(dp) f_readdir((dp), 0)
