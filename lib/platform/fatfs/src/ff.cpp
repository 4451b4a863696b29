// The FAT file system on blocks of the disk layer: FAT12, FAT16 and FAT32 volumes in the
// partitions of one drive (volume N is partition N + 1 of the master boot record, or the whole
// drive when it has none), long names up to 255 characters (code page 437), 512-byte sectors,
// one sector buffer per open file and one per volume for its FAT and directories.
//
// A volume is outside data: every number read from it is checked before it is used, cluster
// chains are walked at most once around the volume (a loop is an internal error), and nothing is
// read or written outside the volume's sectors.
#include <stdlib.h>
#include <string.h>

#include "diskio.h"
#include "ff.h"

// Being weak, this yields at link time to a definition elsewhere in the program, such as one that
// reads a clock. The packing is the FAT one: years since 1980 from bit 25 (45 for 2025), month
// from bit 21, day from bit 16, and the time of day in the low 16 bits, zero here for midnight.
extern "C" __attribute__((weak)) DWORD get_fattime(void) {
    return (DWORD(2025 - 1980) << 25) | (DWORD(1) << 21) | (DWORD(1) << 16);  // 2025-01-01 00:00
}

namespace {

constexpr UINT kSS = 512;
// These are counts of clusters, not cluster numbers. mount_volume derives the FAT type from them
// alone and f_mkfs plans with the same bounds, so both must agree: 0xFF5 (4085) clusters still
// mean FAT12, while 4086 mean FAT16.
constexpr DWORD kMaxFat12 = 0xFF5;
constexpr DWORD kMaxFat16 = 0xFFF5;
constexpr DWORD kMaxFat32 = 0x0FFFFFF5;
constexpr BYTE kAttrLfn = 0x0F;
constexpr BYTE kAttrVol = 0x08;
// As the first byte of a FAT entry this marks it deleted. A short name that really begins with
// this character is stored with 0x05 instead; make_sfn and entry_name convert between the two.
constexpr BYTE kDeleted = 0xE5;
constexpr size_t kDirEntry = 32;

// ---- little-endian fields --------------------------------------------------------------------

WORD ld16(const BYTE* p) { return WORD(p[0] | (p[1] << 8)); }
// Fields are put together byte by byte, so the offset may be unaligned and the host's byte order
// does not matter. The casts come before the shifts because a top byte of 0x80 or more shifted by
// 24 as an int would reach the sign bit.
DWORD ld32(const BYTE* p) { return DWORD(p[0]) | (DWORD(p[1]) << 8) | (DWORD(p[2]) << 16) | (DWORD(p[3]) << 24); }
void st16(BYTE* p, WORD v) {
    p[0] = BYTE(v);
    p[1] = BYTE(v >> 8);
}
void st32(BYTE* p, DWORD v) {
    for (int i = 0; i < 4; ++i) p[i] = BYTE(v >> (8 * i));
}

// ---- code page 437 ------------------------------------------------------------------------

const WORD kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC,
    0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2,
    0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310,
    0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C,
    0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF,
    0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2,
    0x25A0, 0x00A0,
};

// Bytes below 0x80 are ASCII and equal to their Unicode value; the others index the table from
// 0x80 on, so 0x80 becomes kCp437High[0], 0x00C7. from_unicode searches the same table backwards.
WORD to_unicode(BYTE c) { return c < 0x80 ? WORD(c) : kCp437High[c - 0x80]; }
// 0 when the character has no code-page-437 form.
BYTE from_unicode(WORD u) {
    if (u < 0x80) return BYTE(u);
    for (int i = 0; i < 128; ++i) {
        if (kCp437High[i] == u) return BYTE(0x80 + i);
    }
    return 0;
}
// Only a to z fold, by subtracting 32. Names differing in the case of an accented letter therefore
// stay different when name_matches compares them.
WORD fold(WORD u) { return (u >= 'a' && u <= 'z') ? WORD(u - 32) : u; }
BYTE upper_oem(BYTE c) { return (c >= 'a' && c <= 'z') ? BYTE(c - 32) : c; }

// ---- volumes ----------------------------------------------------------------------------------

struct Volume {
    BYTE fs_type;
    BYTE pdrv;
    LBA_t base;       // first sector of the volume
    LBA_t sectors;    // sectors in the volume
    LBA_t fat_base;
    DWORD fat_size;   // sectors per FAT
    BYTE n_fats;
    LBA_t dir_base;   // FAT12/16: root directory sector; FAT32: root cluster
    WORD n_rootdir;   // FAT12/16 root entries
    LBA_t data_base;
    WORD csize;
    DWORD n_fatent;   // clusters + 2
    DWORD free_clst;  // 0xFFFFFFFF: unknown
    // The cluster allocated last. create_chain begins its search just behind it, which avoids
    // rescanning the used start of the FAT; a value out of range makes the search begin at cluster
    // 2.
    DWORD last_clst;
    LBA_t fsi_sector;  // FAT32 FSInfo, 0 without
    // Set when the free count or the last cluster changes, so that sync_fs rewrites the FSInfo
    // sector only when there is something new to store.
    bool fsi_dirty;
    DWORD bitmap_clust;  // exFAT: the allocation bitmap's first cluster
    DWORD bitmap_bytes;
    DWORD serial;
    // Compared with the id stored in each open file and directory. A remount gives the volume a
    // new id, which is how validate recognises objects opened under an earlier mount.
    WORD id;
    BYTE win[kSS];
    // The sector held in `win`, or LBA_t(-1) when its content belongs to no sector. With that
    // value the next move_window has to read the card.
    LBA_t winsect;
    // `win` was changed and is not on the card yet. Code that edits `win` must set this before
    // anything calls move_window, or the edit is lost when the window is reloaded.
    bool wflag;
};

FATFS* g_volumes[FF_VOLUMES];
// Counts successful mounts over both volumes and supplies Volume::id.
WORD g_mount_id;

Volume* vol_of(FATFS* fs) { return reinterpret_cast<Volume*>(fs->flavour); }

// Writes the window back if it was changed. The flag is cleared only after the sector and its
// copies are written, so a failed write leaves the change pending and a later call tries again.
FRESULT sync_window(Volume* v) {
    if (!v->wflag) return FR_OK;
    if (disk_write(v->pdrv, v->win, v->winsect, 1) != RES_OK) return FR_DISK_ERR;
    // Mirror FAT sectors into the other FATs.
    if (v->winsect >= v->fat_base && v->winsect < v->fat_base + v->fat_size) {
        // The same FAT sector lies n * fat_size sectors further on in FAT copy n. With base 32 and
        // 100 sectors per FAT, a change to sector 40 is repeated at sector 140. Directory sectors
        // lie outside this range and are written once.
        for (BYTE n = 1; n < v->n_fats; ++n) {
            if (disk_write(v->pdrv, v->win, v->winsect + n * v->fat_size, 1) != RES_OK) return FR_DISK_ERR;
        }
    }
    v->wflag = false;
    return FR_OK;
}

// Makes `sector` the window's content, writing back a changed window first. Pointers into `win`,
// such as those dir_entry gives, refer to another sector's bytes after a successful move, so
// values must be copied out before calling this again.
FRESULT move_window(Volume* v, LBA_t sector) {
    if (sector == v->winsect) return FR_OK;
    if (sector < v->base || sector >= v->base + v->sectors) return FR_INT_ERR;  // never outside the volume
    FRESULT res = sync_window(v);
    if (res != FR_OK) return res;
    if (disk_read(v->pdrv, v->win, sector, 1) != RES_OK) {
        // A failed read may have overwritten part of the buffer. Forgetting the sector number
        // keeps a later request for the old sector from being answered with those bytes.
        v->winsect = LBA_t(-1);
        return FR_DISK_ERR;
    }
    v->winsect = sector;
    return FR_OK;
}

// Brings the volume's pending metadata to the card: the window, then the FAT32 free count and
// allocation hint, and last the driver's own cache through CTRL_SYNC. File data in a FileState
// buffer is not included; f_sync flushes that before it comes here.
FRESULT sync_fs(Volume* v) {
    FRESULT res = sync_window(v);
    if (res != FR_OK) return res;
    if (v->fs_type == FS_FAT32 && v->fsi_sector != 0 && v->fsi_dirty) {
        res = move_window(v, v->fsi_sector);
        if (res != FR_OK) return res;
        st32(v->win + 488, v->free_clst);
        st32(v->win + 492, v->last_clst);
        v->wflag = true;
        res = sync_window(v);
        v->fsi_dirty = false;
    }
    if (res == FR_OK && disk_ioctl(v->pdrv, CTRL_SYNC, nullptr) != RES_OK) res = FR_DISK_ERR;
    return res;
}

LBA_t clst2sect(const Volume* v, DWORD clst) {
    // Clusters are numbered from 2, so cluster 2 starts at data_base. With 8 sectors per cluster,
    // cluster 5 starts 24 sectors further on. The answer 0 marks a cluster number outside the
    // volume.
    if (clst < 2 || clst >= v->n_fatent) return 0;
    return v->data_base + LBA_t(clst - 2) * v->csize;
}

// The FAT entry of `clst`; 1 for a cluster that cannot be, with *err set on a disk error.
DWORD get_fat(Volume* v, DWORD clst, FRESULT* err) {
    if (clst < 2 || clst >= v->n_fatent) return 1;
    switch (v->fs_type) {
        case FS_FAT12: {
            // FAT12 packs two entries into three bytes, so an entry starts at one and a half times
            // its number. Cluster 4 starts at byte 6 and takes the low 12 bits of the pair;
            // cluster 5 starts at byte 7 and takes the high 12 bits.
            UINT bc = UINT(clst) + UINT(clst) / 2;
            if ((*err = move_window(v, v->fat_base + bc / kSS)) != FR_OK) return 1;
            UINT w = v->win[bc++ % kSS];
            // The two bytes can lie in different sectors: cluster 341 starts at byte 511 and ends
            // at byte 512. The first byte is already copied into `w`, so moving the window here
            // loses nothing.
            if ((*err = move_window(v, v->fat_base + bc / kSS)) != FR_OK) return 1;
            w |= UINT(v->win[bc % kSS]) << 8;
            return (clst & 1) ? (w >> 4) : (w & 0xFFF);
        }
        case FS_FAT16:
            if ((*err = move_window(v, v->fat_base + clst / (kSS / 2))) != FR_OK) return 1;
            return ld16(v->win + clst * 2 % kSS);
        case FS_FAT32:
            if ((*err = move_window(v, v->fat_base + clst / (kSS / 4))) != FR_OK) return 1;
            // The top four bits of a FAT32 entry are reserved and not part of the cluster number,
            // so they are masked off; put_fat preserves them when it writes.
            return ld32(v->win + clst * 4 % kSS) & 0x0FFFFFFF;
        default:  // exFAT: all 32 bits
            if ((*err = move_window(v, v->fat_base + clst / (kSS / 4))) != FR_OK) return 1;
            return ld32(v->win + clst * 4 % kSS);
    }
}

// Changes one FAT entry in the window only; it reaches the card with the next sync_window. Callers
// pass 0x0FFFFFFF as the end mark for every type: FAT12 and FAT16 keep its low 12 or 16 bits, and
// exFAT widens it to 32 bits.
FRESULT put_fat(Volume* v, DWORD clst, DWORD val) {
    if (clst < 2 || clst >= v->n_fatent) return FR_INT_ERR;
    FRESULT res;
    switch (v->fs_type) {
        case FS_FAT12: {
            UINT bc = UINT(clst) + UINT(clst) / 2;
            if ((res = move_window(v, v->fat_base + bc / kSS)) != FR_OK) return res;
            BYTE* p = v->win + bc++ % kSS;
            *p = (clst & 1) ? BYTE((*p & 0x0F) | ((val << 4) & 0xF0)) : BYTE(val);
            // Marked before the second move_window, because that call may change sectors. For
            // cluster 341 the first half sits in the last byte of one sector and has to be written
            // out before the next sector replaces it.
            v->wflag = true;
            if ((res = move_window(v, v->fat_base + bc / kSS)) != FR_OK) return res;
            p = v->win + bc % kSS;
            *p = (clst & 1) ? BYTE(val >> 4) : BYTE((*p & 0xF0) | ((val >> 8) & 0x0F));
            v->wflag = true;
            return FR_OK;
        }
        case FS_FAT16:
            if ((res = move_window(v, v->fat_base + clst / (kSS / 2))) != FR_OK) return res;
            st16(v->win + clst * 2 % kSS, WORD(val));
            v->wflag = true;
            return FR_OK;
        case FS_FAT32:
            if ((res = move_window(v, v->fat_base + clst / (kSS / 4))) != FR_OK) return res;
            // Only the low 28 bits belong to the cluster number; the reserved top four are taken
            // over from the entry as it stood.
            st32(v->win + clst * 4 % kSS, (ld32(v->win + clst * 4 % kSS) & 0xF0000000) | (val & 0x0FFFFFFF));
            v->wflag = true;
            return FR_OK;
        default:
            if ((res = move_window(v, v->fat_base + clst / (kSS / 4))) != FR_OK) return res;
            st32(v->win + clst * 4 % kSS, val == 0x0FFFFFFF ? 0xFFFFFFFF : val);
            v->wflag = true;
            return FR_OK;
    }
}

// A chain may end in any value from these thresholds up, not just the all-ones mark this code
// writes. The value just below each threshold marks a bad cluster and is not an end.
bool end_of_chain(const Volume* v, DWORD val) {
    switch (v->fs_type) {
        case FS_FAT12: return val >= 0xFF8;
        case FS_FAT16: return val >= 0xFFF8;
        case FS_FAT32: return val >= 0x0FFFFFF8;
        default: return val >= 0xFFFFFFF8;
    }
}

// The cluster after `clst`: 0 at the end of the chain; *err set on a fault.
DWORD next_cluster(Volume* v, DWORD clst, FRESULT* err) {
    // *err must be FR_OK on entry. For a cluster out of range get_fat returns 1 without touching
    // *err, and the range test below then turns that 1 into FR_INT_ERR.
    const DWORD val = get_fat(v, clst, err);
    if (*err != FR_OK) return 0;
    if (end_of_chain(v, val)) return 0;
    if (val < 2 || val >= v->n_fatent) {
        *err = FR_INT_ERR;  // free or bad cluster inside a chain, or past the volume
        return 0;
    }
    return val;
}

// exFAT's allocation bitmap: one bit per cluster of the heap.
FRESULT bitmap_bit(Volume* v, DWORD clst, BYTE** byte, BYTE* mask) {
    // The bitmap starts with cluster 2 at bit 0. Cluster 10 is bit 8, so it lies in byte 1 under
    // mask 1. For clusters 0 and 1 the subtraction wraps round, but the range test returns before
    // the result is used.
    const DWORD bit = clst - 2;
    const DWORD byte_at = bit / 8;
    if (clst < 2 || clst >= v->n_fatent || byte_at >= v->bitmap_bytes) return FR_INT_ERR;
    // The bitmap is treated as one unbroken run of clusters from bitmap_clust, without following a
    // chain. mount_exfat checks that such a run fits inside the volume.
    const LBA_t sect = clst2sect(v, v->bitmap_clust + byte_at / (kSS * DWORD(v->csize)));
    if (sect == 0) return FR_INT_ERR;
    FRESULT res = move_window(v, sect + (byte_at / kSS) % v->csize);
    if (res != FR_OK) return res;
    *byte = v->win + byte_at % kSS;
    *mask = BYTE(1u << (bit % 8));
    return FR_OK;
}

// Marks one cluster used or free in the window. The bit alone decides whether an exFAT cluster can
// be allocated, so changes of allocation must come through here as well as put_fat.
FRESULT bitmap_set(Volume* v, DWORD clst, bool used) {
    BYTE* b;
    BYTE mask;
    FRESULT res = bitmap_bit(v, clst, &b, &mask);
    if (res != FR_OK) return res;
    *b = used ? BYTE(*b | mask) : BYTE(*b & ~mask);
    v->wflag = true;
    return FR_OK;
}

// Frees the chain starting at `clst` (exFAT: `contig` clusters from it when it has no chain).
FRESULT remove_chain(Volume* v, DWORD clst, DWORD contig = 0) {
    // An unchained object occupies consecutive clusters and its FAT entries carry no meaning, so
    // only the bitmap bits are cleared. A `contig` of 0 sends an exFAT object through the chain
    // walk below.
    if (v->fs_type == FS_EXFAT && contig != 0) {
        for (DWORD i = 0; i < contig; ++i) {
            FRESULT res = bitmap_set(v, clst + i, false);
            if (res != FR_OK) return res;
            if (v->free_clst < v->n_fatent - 2) v->free_clst++;
        }
        return FR_OK;
    }
    DWORD steps = 0;
    while (clst >= 2 && clst < v->n_fatent) {
        // No chain can be longer than the volume has clusters, so a higher count means the chain
        // runs in a circle.
        if (++steps > v->n_fatent) return FR_INT_ERR;
        FRESULT err = FR_OK;
        // The link must be read before put_fat clears the entry, since it is the sole record of
        // where the chain goes on.
        const DWORD next = next_cluster(v, clst, &err);
        if (err != FR_OK) return err;
        FRESULT res = put_fat(v, clst, 0);
        if (res == FR_OK && v->fs_type == FS_EXFAT) res = bitmap_set(v, clst, false);
        if (res != FR_OK) return res;
        // An unknown free count is 0xFFFFFFFF and fails this test, so it stays unknown until
        // f_getfree counts. The bound also keeps a wrong stored count from rising above the number
        // of clusters.
        if (v->free_clst < v->n_fatent - 2) v->free_clst++;
        v->fsi_dirty = true;
        clst = next;
    }
    return FR_OK;
}

// A free cluster linked after `prev` (0: a new chain); 0 when the volume is full.
// exFAT keeps allocation in its bitmap, FAT in the table itself.
bool cluster_is_free(Volume* v, DWORD clst, FRESULT* err) {
    if (v->fs_type == FS_EXFAT) {
        BYTE* b;
        BYTE mask;
        if ((*err = bitmap_bit(v, clst, &b, &mask)) != FR_OK) return false;
        return (*b & mask) == 0;
    }
    const DWORD val = get_fat(v, clst, err);
    return *err == FR_OK && val == 0;
}

// Takes one free cluster, marks it as the end of a chain and links it behind `prev`, or starts a
// new chain when `prev` is 0. A full volume gives 0 with *err still FR_OK, so callers test both.
// The cluster's content is not touched; directories clear theirs with zero_cluster.
DWORD create_chain(Volume* v, DWORD prev, FRESULT* err) {
    // The loop increments before it tests, so starting from 1 makes cluster 2 the first candidate,
    // and starting from last_clst makes its successor the first.
    DWORD ncl = (v->last_clst >= 2 && v->last_clst < v->n_fatent) ? v->last_clst : 1;
    bool found = false;
    for (DWORD n = 0; n < v->n_fatent - 2; ++n) {
        // Wraps round at the end of the volume. The loop runs n_fatent - 2 times, which is the
        // number of clusters, so each one is looked at once wherever the search began.
        if (++ncl >= v->n_fatent) ncl = 2;
        const bool free = cluster_is_free(v, ncl, err);
        if (*err != FR_OK) return 0;
        if (free) {
            found = true;
            break;
        }
    }
    if (!found) return 0;
    // The new cluster is closed off before `prev` points to it. If a step fails in between, the
    // existing chain still ends where it did and at worst one cluster is allocated without an
    // owner.
    FRESULT res = put_fat(v, ncl, 0x0FFFFFFF);
    if (res == FR_OK && v->fs_type == FS_EXFAT) res = bitmap_set(v, ncl, true);
    if (res == FR_OK && prev != 0) res = put_fat(v, prev, ncl);
    if (res != FR_OK) {
        *err = res;
        return 0;
    }
    v->last_clst = ncl;
    if (v->free_clst != 0xFFFFFFFF && v->free_clst > 0) v->free_clst--;
    v->fsi_dirty = true;
    return ncl;
}

// Fills a cluster with zeros on the card, borrowing the window as the source buffer. A new
// directory cluster needs this because a zero first byte is what ends a directory; leftover data
// would be read as entries.
FRESULT zero_cluster(Volume* v, DWORD clst) {
    // A pending change in the window has to be written before the buffer is overwritten with
    // zeros.
    FRESULT res = sync_window(v);
    if (res != FR_OK) return res;
    memset(v->win, 0, kSS);
    const LBA_t first = clst2sect(v, clst);
    for (WORD i = 0; i < v->csize; ++i) {
        if (disk_write(v->pdrv, v->win, first + i, 1) != RES_OK) return FR_DISK_ERR;
    }
    // The window now holds zeros that were written to several sectors, so it is tied to none of
    // them and the next access reads the card.
    v->winsect = LBA_t(-1);
    return FR_OK;
}

// ---- directories ----------------------------------------------------------------------------

// A position in a directory: the entry index and where it is on the disk.
struct DirPos {
    DWORD sclust;  // 0: the root directory
    DWORD clust;
    LBA_t sect;
    DWORD index;
    DWORD contig = 0;  // exFAT: clusters of a directory stored without a FAT chain (0: chained)
};

// A directory: its first cluster (0: the root) and, for an unchained exFAT one, its clusters.
struct DirRef {
    DWORD clust = 0;
    DWORD contig = 0;
};

// Places `d` at entry `index` counted from the start of the directory; `sclust` and `contig` must
// be set beforehand. FR_NO_FILE means the directory has no room for that index, which says nothing
// about where its used entries end.
FRESULT dir_seek(Volume* v, DirPos* d, DWORD index) {
    d->index = index;
    const DWORD per_sector = kSS / kDirEntry;
    // The FAT12/16 root is a fixed block of sectors in front of the data area, with no clusters. A
    // FAT32 or exFAT root is an ordinary chain whose first cluster is in dir_base.
    if (d->sclust == 0 && v->fs_type <= FS_FAT16) {
        if (index >= v->n_rootdir) return FR_NO_FILE;
        d->clust = 0;
        d->sect = v->dir_base + index / per_sector;
        return FR_OK;
    }
    const DWORD per_cluster = per_sector * v->csize;
    DWORD clst = d->sclust == 0 ? DWORD(v->dir_base) : d->sclust;
    // Example with 8 sectors per cluster, thus 128 entries: index 300 skips 2 clusters, and the
    // rest of 44 lies in the third sector of that cluster, since 44 / 16 is 2.
    DWORD skip = index / per_cluster;
    if (d->contig != 0) {
        // Without a chain the clusters follow one another, so the cluster is found by adding;
        // `contig` is what marks the end of the directory.
        if (skip >= d->contig || clst + skip >= v->n_fatent) return FR_NO_FILE;
        d->clust = clst + skip;
        d->sect = clst2sect(v, d->clust) + (index % per_cluster) / per_sector;
        return d->sect == 0 ? FR_INT_ERR : FR_OK;
    }
    DWORD steps = 0;
    while (skip-- > 0) {
        FRESULT err = FR_OK;
        clst = next_cluster(v, clst, &err);
        if (err != FR_OK) return err;
        if (clst == 0) return FR_NO_FILE;
        if (++steps > v->n_fatent) return FR_INT_ERR;
    }
    d->clust = clst;
    d->sect = clst2sect(v, clst) + (index % per_cluster) / per_sector;
    if (d->sect == 0) return FR_INT_ERR;
    return FR_OK;
}

// Moves to the next entry; with `stretch`, a full directory gets another cluster.
FRESULT dir_next(Volume* v, DirPos* d, bool stretch) {
    // The new index goes into `d` only when the step succeeds. On failure the position still names
    // the last entry reached, which exfat_register relies on when it extends a full directory and
    // resumes.
    const DWORD index = d->index + 1;
    if (index >= 0x10000) return FR_DENIED;  // 65536 entries at most
    const DWORD per_sector = kSS / kDirEntry;
    // Sixteen entries share a sector, so the usual step changes only the index, and the window may
    // stay where it is.
    if (index % per_sector != 0) {
        d->index = index;
        return FR_OK;
    }
    if (d->sclust == 0 && v->fs_type <= FS_FAT16) {
        if (index >= v->n_rootdir) return stretch ? FR_DENIED : FR_NO_FILE;
        d->index = index;
        d->sect++;
        return FR_OK;
    }
    // Still inside the same cluster, so the next sector is the neighbour. Below this point the
    // entry lies at the start of a new cluster and the chain or the contiguous run has to be
    // consulted.
    if ((index / per_sector) % v->csize != 0) {
        d->index = index;
        d->sect++;
        return FR_OK;
    }
    FRESULT err = FR_OK;
    if (d->contig != 0) {
        // An unchained directory ends with its clusters; it is not stretched in place.
        const DWORD at = d->clust - (d->sclust == 0 ? DWORD(v->dir_base) : d->sclust) + 1;
        if (at >= d->contig || d->clust + 1 >= v->n_fatent) return stretch ? FR_DENIED : FR_NO_FILE;
        d->clust++;
        d->sect = clst2sect(v, d->clust);
        d->index = index;
        return FR_OK;
    }
    DWORD next = next_cluster(v, d->clust, &err);
    if (err != FR_OK) return err;
    if (next == 0) {
        // Readers treat the end of the chain as the end of the directory. With `stretch`, a
        // cluster is allocated and cleared first, so the entries behind the new one read as
        // unused.
        if (!stretch) return FR_NO_FILE;
        next = create_chain(v, d->clust, &err);
        if (err != FR_OK) return err;
        if (next == 0) return FR_DENIED;
        FRESULT res = zero_cluster(v, next);
        if (res != FR_OK) return res;
    }
    d->clust = next;
    d->sect = clst2sect(v, next);
    d->index = index;
    return FR_OK;
}

// Points into the window, so move_window(d->sect) must have succeeded just before. The pointer is
// good until the window moves again.
BYTE* dir_entry(Volume* v, const DirPos* d) { return v->win + (d->index % (kSS / kDirEntry)) * kDirEntry; }

// The low half of the cluster number is at offset 26. Offset 20 holds the high half on FAT32 only,
// so for FAT12 and FAT16 it is ignored.
DWORD entry_cluster(const Volume* v, const BYTE* e) {
    DWORD cl = ld16(e + 26);
    if (v->fs_type == FS_FAT32) cl |= DWORD(ld16(e + 20)) << 16;
    return cl;
}

void set_entry_cluster(const Volume* v, BYTE* e, DWORD cl) {
    st16(e + 26, WORD(cl));
    if (v->fs_type == FS_FAT32) st16(e + 20, WORD(cl >> 16));
}

// Rotates the running sum right by one bit and adds the next of the 11 name bytes, keeping 8 bits.
// Each long-name entry stores this value, which ties it to the short entry that follows.
BYTE sfn_sum(const BYTE* sfn) {
    BYTE sum = 0;
    for (int i = 0; i < 11; ++i) sum = BYTE(((sum & 1) << 7) + (sum >> 1) + sfn[i]);
    return sum;
}

// Where the 13 UTF-16 characters of a long-name entry sit: five from byte 1, six from byte 14 and
// two from byte 28. The gaps hold the attribute, the checksum and a zero cluster field.
constexpr int kLfnOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// One found entry, with its long name (UTF-16) when it had a valid one.
struct Found {
    DirPos pos;         // the short entry
    DirPos first;       // the first of its long-name entries (or the short entry)
    BYTE sfn[11];
    BYTE attr;
    BYTE ntres;
    WORD lfn[FF_MAX_LFN + 1];
    UINT lfn_len;       // 0: no long name
    DWORD sclust;
    FSIZE_t size;
    DWORD contig;  // exFAT: clusters of an object stored without a FAT chain (0: chained)
    WORD date, time;
};

// A 16-bit rotate-and-add over one 32-byte entry; the result is passed in again for the following
// entry. Bytes 2 and 3 of the first entry are left out because the checksum itself is stored
// there.
WORD exfat_set_sum(WORD sum, const BYTE* e, bool first) {
    for (int i = 0; i < 32; ++i) {
        if (first && (i == 2 || i == 3)) continue;
        sum = WORD(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + e[i]);
    }
    return sum;
}

// exFAT: the next valid entry set (file, stream extension, names) from `d` on.
FRESULT dir_read_exfat(Volume* v, DirPos* d, Found* f) {
    for (;;) {
        FRESULT res = move_window(v, d->sect);
        if (res != FR_OK) return res;
        const BYTE* e = dir_entry(v, d);
        // Type 0 ends the directory. Other types than 0x85, such as unused entries, the bitmap,
        // the up-case table or the label, are stepped over one at a time.
        if (e[0] == 0) return FR_NO_FILE;
        if (e[0] != 0x85) {
            if ((res = dir_next(v, d, false)) != FR_OK) return res;
            continue;
        }
        // A file entry: its set must be whole and its checksum right, else it is skipped.
        const DirPos start = *d;
        // The secondary count and the stored checksum are copied now, because reading the rest of
        // the set may move the window and change what `e` points at.
        const UINT secondaries = e[1];
        const WORD stored_sum = ld16(e + 2);
        WORD sum = exfat_set_sum(0, e, true);
        f->attr = BYTE(ld16(e + 4) & 0x37);
        f->time = ld16(e + 12);
        f->date = ld16(e + 14);
        // A stream extension and at least one name entry are required. The longest name of 255
        // characters takes 17 name entries at 15 each, which gives 18 with the stream extension.
        bool valid = secondaries >= 2 && secondaries <= 18;
        UINT name_len = 0, name_at = 0;
        for (UINT i = 1; valid && i <= secondaries; ++i) {
            // The set announced more entries than the directory has left. That is a damaged
            // directory rather than its normal end, so FR_NO_FILE is turned into FR_INT_ERR.
            if ((res = dir_next(v, d, false)) != FR_OK) return res == FR_NO_FILE ? FR_INT_ERR : res;
            if ((res = move_window(v, d->sect)) != FR_OK) return res;
            const BYTE* x = dir_entry(v, d);
            sum = exfat_set_sum(sum, x, false);
            if (i == 1) {
                if (x[0] != 0xC0) {
                    valid = false;
                    break;
                }
                name_len = x[3];
                f->sclust = ld32(x + 20);
                const QWORD length = QWORD(ld32(x + 24)) | (QWORD(ld32(x + 28)) << 32);
                f->size = length;
                const QWORD cluster_bytes = QWORD(v->csize) * kSS;
                // Rounds the length up to whole clusters: with 4096-byte clusters, 10000 bytes
                // need 3. This count becomes `contig` when bit 0x02 says the object has no FAT
                // chain.
                const QWORD clusters = (length + cluster_bytes - 1) / cluster_bytes;
                f->contig = (x[1] & 0x02) ? DWORD(clusters) : 0;
                // The lengths and clusters come from the card. They are refused here so that later
                // code can add `contig` to `sclust` without leaving the volume; an empty object
                // may name any first cluster, since it is not used.
                if (name_len == 0 || name_len > FF_MAX_LFN || clusters > v->n_fatent ||
                    (length != 0 && (f->sclust < 2 || f->sclust >= v->n_fatent)) ||
                    (f->contig != 0 && f->sclust + f->contig > v->n_fatent)) {
                    valid = false;
                }
            } else if (x[0] == 0xC1) {
                for (int k = 0; k < 15 && name_at < name_len; ++k) f->lfn[name_at++] = ld16(x + 2 + 2 * k);
            }
        }
        // All announced characters were found and the checksum agrees. `d` now stands on the last
        // entry of the set, so a caller goes on with dir_next, while `pos` keeps the start of the
        // set for later changes.
        if (valid && name_at == name_len && sum == stored_sum) {
            memset(f->sfn, ' ', 11);
            f->ntres = 0;
            f->lfn_len = name_len;
            f->pos = start;
            f->first = start;
            return FR_OK;
        }
        // A bad set is not an error: the search goes on behind the entries already read, so one
        // damaged file does not hide the others.
        if ((res = dir_next(v, d, false)) != FR_OK) return res;
    }
}

// Reads the entry at `d` onwards until a file or directory entry; FR_NO_FILE at the end.
FRESULT dir_read(Volume* v, DirPos* d, Found* f) {
    if (v->fs_type == FS_EXFAT) return dir_read_exfat(v, d, f);
    // `ord` is the number expected in the next long-name entry and counts down to 0; 0xFF means
    // that no usable long name is being collected. `sum` is the checksum that the parts have to
    // share.
    BYTE ord = 0xFF, sum = 0xFF;
    UINT len = 0;
    for (;;) {
        FRESULT res = move_window(v, d->sect);
        if (res != FR_OK) return res;
        const BYTE* e = dir_entry(v, d);
        if (e[0] == 0) return FR_NO_FILE;
        const BYTE attr = e[11] & 0x3F;
        // Deleted entries, the "." and ".." entries and the volume label are passed over. They
        // also break off a long name in progress, since its parts must stand directly before their
        // short entry.
        if (e[0] == kDeleted || e[0] == '.' || (attr != kAttrLfn && (attr & kAttrVol))) {
            ord = 0xFF;
        } else if (attr == kAttrLfn) {
            BYTE c = e[0];
            if (c & 0x40) {  // the last part of a long name comes first
                sum = e[13];
                c &= BYTE(~0x40);
                ord = c;
                len = 0;
                f->first = *d;
                if (c == 0 || c > 20) ord = 0xFF;
            }
            if (ord != 0xFF && c == ord && sum == e[13] && ld16(e + 26) == 0) {
                // Parts are stored last first, each at its own offset. A 20-character name begins
                // with part 2, which fills positions 13 to 19 and sets `len` to 20; part 1 then
                // fills 0 to 12, leaves `len` alone and brings `ord` to 0.
                const UINT at = UINT(c - 1) * 13;
                for (int i = 0; i < 13; ++i) {
                    const WORD u = ld16(e + kLfnOffsets[i]);
                    // Twenty parts hold 260 characters but a name has at most 255. The surplus
                    // places may contain only the terminator or filler; a real character there
                    // makes the long name invalid.
                    if (at + UINT(i) >= FF_MAX_LFN) {
                        if (u != 0 && u != 0xFFFF) ord = 0xFF;
                        continue;
                    }
                    f->lfn[at + i] = u;
                    if (u == 0) break;
                    if (at + i + 1 > len) len = at + UINT(i) + 1;
                }
                ord = ord != 0xFF ? BYTE(ord - 1) : ord;
            } else {
                ord = 0xFF;
            }
        } else {
            memcpy(f->sfn, e, 11);
            f->attr = attr;
            f->ntres = e[12];
            f->sclust = entry_cluster(v, e);
            f->size = ld32(e + 28);
            f->contig = 0;
            f->time = ld16(e + 22);
            f->date = ld16(e + 24);
            f->pos = *d;
            // The long name counts only if all its parts arrived and their checksum fits this
            // short entry. If software without long-name support renamed the file, the sum no
            // longer fits and the short name is used.
            if (ord == 0 && sum == sfn_sum(e) && len > 0) {
                f->lfn_len = len;
            } else {
                f->lfn_len = 0;
                f->first = *d;
            }
            // `d` stays on the short entry, so the caller has to use dir_next before it reads
            // again or it would get the same entry twice.
            return FR_OK;
        }
        res = dir_next(v, d, false);
        if (res != FR_OK) return res;
    }
}

// The name of a found entry in code page 437 (long name, else the short one).
void entry_name(const Found* f, char* out, size_t out_size, char* alt) {
    // Short name, with the lower-case flags of the entry.
    char sfn[13];
    // At most eight characters, a dot, three characters and the final zero, which is exactly 13
    // bytes; `alt` must have room for as many.
    size_t n = 0;
    for (int i = 0; i < 8 && f->sfn[i] != ' '; ++i) {
        BYTE c = f->sfn[i];
        // 0x05 in the first place stands for a real 0xE5, which could not be stored there without
        // marking the entry deleted.
        if (i == 0 && c == 0x05) c = kDeleted;
        // Bit 0x08 of `ntres` says the base is shown in lower case, and 0x10 below says the same
        // for the extension. NOTES.TXT with both bits set reads notes.txt without needing a long
        // name.
        sfn[n++] = char((f->ntres & 0x08) && c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    if (f->sfn[8] != ' ') {
        sfn[n++] = '.';
        for (int i = 8; i < 11 && f->sfn[i] != ' '; ++i) {
            const BYTE c = f->sfn[i];
            sfn[n++] = char((f->ntres & 0x10) && c >= 'A' && c <= 'Z' ? c + 32 : c);
        }
    }
    sfn[n] = '\0';
    if (alt != nullptr) memcpy(alt, sfn, n + 1);
    if (f->lfn_len > 0) {
        size_t o = 0;
        for (UINT i = 0; i < f->lfn_len && o + 1 < out_size; ++i) {
            // A character without a form in code page 437 is shown as '?'. A path can never
            // contain '?', so such a file is listed but cannot be opened by the name shown.
            const BYTE c = from_unicode(f->lfn[i]);
            out[o++] = char(c != 0 ? c : '?');
        }
        out[o] = '\0';
        return;
    }
    strncpy(out, sfn, out_size - 1);
    out[out_size - 1] = '\0';
}

bool name_matches(const Found* f, const WORD* name, UINT len) {
    if (f->lfn_len == len) {
        // Case is ignored through fold, so only a to z equal their capitals; the long name itself
        // keeps the case it was stored with.
        UINT i = 0;
        while (i < len && fold(f->lfn[i]) == fold(name[i])) ++i;
        if (i == len) return true;
    }
    char sfn[13];
    entry_name(f, sfn, sizeof sfn, nullptr);
    UINT n = UINT(strlen(sfn));
    if (n != len) return false;
    for (UINT i = 0; i < n; ++i) {
        if (fold(to_unicode(BYTE(sfn[i]))) != fold(name[i])) return false;
    }
    return true;
}

// ---- paths ------------------------------------------------------------------------------------

// The volume a path names ("N:" prefix, default 0); the path is left after it.
int volume_of(const TCHAR** path) {
    const TCHAR* p = *path;
    // One digit and a colon select the volume. The digit is not checked against FF_VOLUMES here;
    // callers do that, so "7:/" gives 7 and is refused there.
    if (p[0] >= '0' && p[0] <= '9' && p[1] == ':') {
        *path = p + 2;
        return p[0] - '0';
    }
    for (const TCHAR* q = p; *q && *q != '/' && *q != '\\'; ++q) {
        if (*q == ':') return -1;  // a drive name that is not a number
    }
    return 0;
}

// The next path component as UTF-16; FR_INVALID_NAME for a name FAT cannot hold.
FRESULT next_component(const TCHAR** path, WORD* name, UINT* len) {
    const TCHAR* p = *path;
    while (*p == '/' || *p == '\\') ++p;
    UINT n = 0;
    // The bytes of the path are taken as code page 437 and turned into UTF-16, the form in which
    // long names are stored and compared. `name` needs room for FF_MAX_LFN characters; no
    // terminator is written, so the length goes with it.
    while (*p && *p != '/' && *p != '\\') {
        const BYTE c = BYTE(*p++);
        if (c < 0x20 || strchr("\"*:<>?|\x7F", c) != nullptr) return FR_INVALID_NAME;
        if (n >= FF_MAX_LFN) return FR_INVALID_NAME;
        name[n++] = to_unicode(c);
    }
    // Trailing dots and blanks are dropped, as FAT drops them.
    while (n > 0 && (name[n - 1] == ' ' || name[n - 1] == '.')) --n;
    // Nothing is left of a name made only of dots and blanks, which also rules out "." and "..".
    // The path pointer is advanced only for a valid name.
    if (n == 0) return FR_INVALID_NAME;
    if ((n == 1 && name[0] == '.') || (n == 2 && name[0] == '.' && name[1] == '.')) return FR_INVALID_NAME;
    *path = p;
    *len = n;
    return FR_OK;
}

bool more_components(const TCHAR* p) {
    while (*p == '/' || *p == '\\') ++p;
    return *p != '\0';
}

// What follow learns about a path. When the last component is missing, `exists` is false while the
// directory fields and `name` are filled in, which is what f_open and f_mkdir need to create it.
// `found` describes the last component only when `exists` is true and the path is not the root.
struct Lookup {
    Volume* v;
    FATFS* fs;
    DWORD dir_clust;  // the directory holding the last component (0: root)
    DWORD dir_contig;
    DirPos dir_entry;  // exFAT: that directory's own entry set (when not the root)
    bool dir_has_entry;
    Found found;
    bool exists;
    bool is_root;
    WORD name[FF_MAX_LFN + 1];
    UINT name_len;
};

FRESULT mount_volume(FATFS* fs, int vol);

// FAT keeps the label in the boot sector too; checkers expect the two to agree.
FRESULT copy_label_to_boot_sector(Volume* v, const BYTE* name) {
    FRESULT res = move_window(v, v->base);
    if (res != FR_OK) return res;
    // Only a boot sector with the extended signature (0x29) has the field.
    const bool fat32 = v->fs_type == FS_FAT32;
    // The signature and label sit at 66 and 71 on FAT32 and at 38 and 43 on FAT12/16, because
    // FAT32 has additional fields in front. `name` must be 11 bytes padded with blanks.
    if (v->win[fat32 ? 66 : 38] == 0x29) {
        memcpy(v->win + (fat32 ? 71 : 43), name, 11);
        v->wflag = true;
    }
    return sync_fs(v);
}

// Turns a path's drive prefix into a mounted volume and leaves the path behind the prefix. API
// calls that take a path reach the volume through here, so this is also where a delayed mount
// happens and where its errors appear.
FRESULT get_volume(const TCHAR** path, Volume** out, FATFS** fs_out = nullptr) {
    const int vol = volume_of(path);
    if (vol < 0 || vol >= FF_VOLUMES) return FR_INVALID_DRIVE;
    FATFS* fs = g_volumes[vol];
    if (fs == nullptr) return FR_NOT_ENABLED;
    // A registered volume that is not mounted (a lazy mount, or one just formatted) mounts now.
    if (fs->fs_type == 0 || fs->flavour == 0) {
        const FRESULT res = mount_volume(fs, vol);
        if (res != FR_OK) return res;
    }
    Volume* v = vol_of(fs);
    // The driver is asked on each call, so a card that is no longer initialised is reported before
    // any cached state is used.
    if (disk_status(v->pdrv) & STA_NOINIT) return FR_NOT_READY;
    *out = v;
    if (fs_out != nullptr) *fs_out = fs;
    return FR_OK;
}

FRESULT find_in(Volume* v, DirRef dir, const WORD* name, UINT len, Found* f) {
    // The trailing initialiser matters: without `contig`, an unchained exFAT directory would be
    // followed through FAT entries that carry no meaning.
    DirPos d{dir.clust, 0, 0, 0, dir.contig};
    FRESULT res = dir_seek(v, &d, 0);
    while (res == FR_OK) {
        res = dir_read(v, &d, f);
        if (res != FR_OK) break;
        // `f` now describes the match. On FR_NO_FILE it may hold another entry that was read last,
        // so callers look at it only after FR_OK.
        if (name_matches(f, name, len)) return FR_OK;
        res = dir_next(v, &d, false);
    }
    return res;
}

// Follows `path` on its volume: every component but the last must be a directory.
FRESULT follow(const TCHAR* path, Lookup* l) {
    FRESULT res = get_volume(&path, &l->v, &l->fs);
    if (res != FR_OK) return res;
    // The walk starts at the root, whose first cluster is written as 0 for every FAT type. The
    // fields move down one directory with each component found.
    l->dir_clust = 0;
    l->dir_contig = 0;
    l->dir_has_entry = false;
    l->exists = false;
    l->is_root = !more_components(path);
    if (l->is_root) {
        l->exists = true;
        return FR_OK;
    }
    for (;;) {
        res = next_component(&path, l->name, &l->name_len);
        if (res != FR_OK) return res;
        // Looking ahead past separators makes "a/b/" end at b, so a trailing slash does not turn b
        // into a parent directory.
        const bool last = !more_components(path);
        res = find_in(l->v, DirRef{l->dir_clust, l->dir_contig}, l->name, l->name_len, &l->found);
        // A missing last component is no failure here: FR_OK comes back with `exists` false, and
        // the caller decides whether to create it. A missing parent is FR_NO_PATH.
        if (res == FR_NO_FILE) return last ? FR_OK : FR_NO_PATH;
        if (res != FR_OK) return res;
        if (last) {
            l->exists = true;
            return FR_OK;
        }
        if (!(l->found.attr & AM_DIR)) return FR_NO_PATH;
        l->dir_clust = l->found.sclust;
        l->dir_contig = l->found.contig;
        // exFAT stores a directory's length in its own entry set in the parent. The place is
        // remembered because exfat_register has to update that length when the directory grows.
        l->dir_entry = l->found.pos;
        l->dir_has_entry = true;
        if (l->dir_clust < 2 || l->dir_clust >= l->v->n_fatent) return FR_INT_ERR;
    }
}

// ---- creating entries -------------------------------------------------------------------------

// The short name for a long one: upper case, characters a short name cannot hold replaced,
// base and extension cut; `lossy` when the short name does not give the long name back.
void make_sfn(const WORD* name, UINT len, BYTE* sfn, bool* lossy, BYTE* ntres) {
    memset(sfn, ' ', 11);
    *lossy = false;
    *ntres = 0;
    // The last dot separates the extension. Earlier dots cannot be kept in a short name and are
    // dropped, which makes the conversion lossy.
    int dot = -1;
    for (UINT i = 0; i < len; ++i) {
        if (name[i] == '.') dot = int(i);
    }
    UINT si = 0;
    bool lower_base = false, upper_base = false, lower_ext = false, upper_ext = false;
    for (UINT i = 0; i < len; ++i) {
        WORD u = name[i];
        if (int(i) == dot) {
            si = 8;
            continue;
        }
        // The extension always begins at position 8, however short the base is. "notes.txt"
        // becomes "NOTES   TXT" with both lower-case flags and needs no long name; "Notes.txt" has
        // mixed case in its base and does.
        const bool in_ext = dot >= 0 && int(i) > dot;
        if (u == ' ' || (u == '.' && !in_ext)) {
            *lossy = true;
            continue;
        }
        const UINT limit = in_ext ? 11 : 8;
        if (si >= limit) {
            *lossy = true;
            if (!in_ext && dot >= 0) continue;
            continue;
        }
        BYTE c = from_unicode(u);
        if (c == 0 || strchr("+,;=[]", c) != nullptr) {
            c = '_';
            *lossy = true;
        } else if (c >= 'a' && c <= 'z') {
            (in_ext ? lower_ext : lower_base) = true;
            c = upper_oem(c);
        } else if (c >= 'A' && c <= 'Z') {
            (in_ext ? upper_ext : upper_base) = true;
        }
        if (in_ext && si < 8) si = 8;
        sfn[si++] = c;
    }
    if (sfn[0] == ' ') *lossy = true;
    // Stored as 0x05 so that the entry does not look deleted; entry_name turns it back.
    if (sfn[0] == kDeleted) sfn[0] = 0x05;
    // Mixed case in one part needs the long name; a part all in lower case is a flag.
    if ((lower_base && upper_base) || (lower_ext && upper_ext)) *lossy = true;
    if (!*lossy) {
        if (lower_base) *ntres |= 0x08;
        if (lower_ext) *ntres |= 0x10;
    }
}

// Scans the directory for an entry with the same 11 bytes. It serves FAT volumes only, so the
// position is built without a contiguous length. A read error gives false with *err set.
bool sfn_taken(Volume* v, DWORD dir_clust, const BYTE* sfn, FRESULT* err) {
    DirPos d{dir_clust, 0, 0, 0};
    FRESULT res = dir_seek(v, &d, 0);
    Found f;
    while (res == FR_OK) {
        res = dir_read(v, &d, &f);
        if (res != FR_OK) break;
        if (memcmp(f.sfn, sfn, 11) == 0) return true;
        res = dir_next(v, &d, false);
    }
    if (res != FR_NO_FILE) *err = res;
    return false;
}

// Adds "~N" to a short name that is already taken.
FRESULT unique_sfn(Volume* v, DWORD dir_clust, BYTE* sfn) {
    // Each attempt starts from the untouched name, because a longer number has to cut further into
    // the base than the one before.
    BYTE base[11];
    memcpy(base, sfn, 11);
    for (DWORD n = 1; n < 1000000; ++n) {
        char tail[9];
        int t = 0;
        // The digits come out lowest first and the '~' last, so the tail is copied in backwards
        // below. The highest number has six digits, which with '~' leaves at least one place for
        // the base.
        for (DWORD x = n; x > 0; x /= 10) tail[t++] = char('0' + x % 10);
        tail[t++] = '~';
        memcpy(sfn, base, 11);
        // For LONGNAME, number 1 keeps 6 characters and gives LONGNA~1, while number 10 keeps 5
        // and gives LONGN~10. Blanks before the tail are removed, so AB becomes AB~1.
        int keep = 8 - t;
        while (keep > 0 && sfn[keep - 1] == ' ') --keep;
        for (int i = 0; i < t; ++i) sfn[keep + i] = BYTE(tail[t - 1 - i]);
        FRESULT err = FR_OK;
        const bool taken = sfn_taken(v, dir_clust, sfn, &err);
        if (err != FR_OK) return err;
        if (!taken) return FR_OK;
    }
    return FR_DENIED;
}

// Writes a new entry (long-name entries, then the short one) for `name` in `dir_clust`.
FRESULT dir_register(Volume* v, DWORD dir_clust, const WORD* name, UINT len, BYTE attr, DWORD sclust, DirPos* out) {
    BYTE sfn[11], ntres;
    bool lossy;
    make_sfn(name, len, sfn, &lossy, &ntres);
    FRESULT err = FR_OK;
    // A long name is written when the short one loses something or is already in use. Otherwise a
    // single entry with the case flags in `ntres` is enough.
    if (lossy || sfn_taken(v, dir_clust, sfn, &err)) {
        if (err != FR_OK) return err;
        lossy = true;
        // The flags describe a short name that is shown on its own. With a long name beside it the
        // case is stored there, so they are cleared.
        ntres = 0;
        FRESULT res = unique_sfn(v, dir_clust, sfn);
        if (res != FR_OK) return res;
    }
    // Rounds up to 13 characters per entry: 13 characters take one entry and 14 take two. The
    // short entry is added to the count below.
    const UINT lfn_entries = lossy ? (len + 12) / 13 : 0;
    const UINT needed = lfn_entries + 1;
    // A run of free entries, stretching the directory when it ends.
    DirPos d{dir_clust, 0, 0, 0};
    FRESULT res = dir_seek(v, &d, 0);
    if (res != FR_OK) return res;
    DirPos start = d;
    UINT run = 0;
    for (;;) {
        res = move_window(v, d.sect);
        if (res != FR_OK) return res;
        const BYTE c = dir_entry(v, &d)[0];
        if (c == 0 || c == kDeleted) {
            // The entries must be adjacent, as the reader pairs a long name with the short entry
            // straight behind it. A used entry in between restarts the count, and `start`
            // remembers where the current run began.
            if (run == 0) start = d;
            if (++run == needed) break;
        } else {
            run = 0;
        }
        res = dir_next(v, &d, true);
        if (res != FR_OK) return res;
    }
    d = start;
    // Computed from the final short name, after unique_sfn may have changed it; otherwise the
    // reader would reject the long name.
    const BYTE sum = sfn_sum(sfn);
    for (UINT k = lfn_entries; k > 0; --k) {
        res = move_window(v, d.sect);
        if (res != FR_OK) return res;
        BYTE* e = dir_entry(v, &d);
        memset(e, 0, kDirEntry);
        // The highest part is written first and carries 0x40, so a reader knows how many parts to
        // expect. Three parts are numbered 0x43, 2 and 1.
        e[0] = BYTE(k | (k == lfn_entries ? 0x40 : 0));
        e[11] = kAttrLfn;
        e[13] = sum;
        const UINT at = (k - 1) * 13;
        for (int i = 0; i < 13; ++i) {
            WORD u;
            if (at + UINT(i) < len) {
                u = name[at + i];
            } else if (at + UINT(i) == len) {
                u = 0;
            } else {
                u = 0xFFFF;
            }
            st16(e + kLfnOffsets[i], u);
        }
        v->wflag = true;
        res = dir_next(v, &d, false);
        if (res != FR_OK) return res;
    }
    // The entry is only in the window when this returns. The caller finishes with sync_fs or with
    // another step that moves the window.
    res = move_window(v, d.sect);
    if (res != FR_OK) return res;
    BYTE* e = dir_entry(v, &d);
    memset(e, 0, kDirEntry);
    memcpy(e, sfn, 11);
    e[11] = attr;
    e[12] = ntres;
    // The creation time and date go to 14 and 16, the access date to 18 and the last-write time
    // and date to 22 and 24. The upper half of the stamp is the date and the lower half the time.
    const DWORD tm = get_fattime();
    st16(e + 14, WORD(tm));
    st16(e + 16, WORD(tm >> 16));
    st16(e + 18, WORD(tm >> 16));
    st16(e + 22, WORD(tm));
    st16(e + 24, WORD(tm >> 16));
    set_entry_cluster(v, e, sclust);
    v->wflag = true;
    *out = d;
    return FR_OK;
}

// Marks an entry and its long-name entries deleted.
FRESULT dir_remove(Volume* v, const Found* f) {
    DirPos d = f->first;
    for (;;) {
        FRESULT res = move_window(v, d.sect);
        if (res != FR_OK) return res;
        dir_entry(v, &d)[0] = kDeleted;
        v->wflag = true;
        // Runs from the first long-name part to the short entry inclusive. Without a long name
        // both positions are the same and one entry is marked. The clusters are not freed here;
        // f_unlink does that afterwards.
        if (d.index >= f->pos.index) return FR_OK;
        res = dir_next(v, &d, false);
        if (res != FR_OK) return res;
    }
}

// ---- exFAT entry sets ---------------------------------------------------------------------------

constexpr UINT kMaxSet = 19;  // a file entry, its stream extension and up to 17 name entries

// Upper case as the volume's up-case table gives it for the characters this system writes (ASCII
// and Latin-1); other characters are their own upper case.
WORD upcase(WORD c) {
    if (c >= 'a' && c <= 'z') return WORD(c - 32);
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return WORD(c - 32);
    return c;
}

// A 16-bit rotate-and-add over the upper-cased name, low byte before high byte for each character.
// The result is stored in the stream extension, where a reader can reject a name without comparing
// it in full.
WORD exfat_name_hash(const WORD* name, UINT len) {
    WORD hash = 0;
    for (UINT i = 0; i < len; ++i) {
        const WORD u = upcase(name[i]);
        hash = WORD(((hash & 1) ? 0x8000 : 0) + (hash >> 1) + (u & 0xFF));
        hash = WORD(((hash & 1) ? 0x8000 : 0) + (hash >> 1) + (u >> 8));
    }
    return hash;
}

// Reads the set whose file entry is at `at` (entries may span sectors and clusters).
FRESULT exfat_load_set(Volume* v, DirPos at, BYTE* set, UINT* count) {
    // `at` is a copy, so the caller's position still names the start of the set and can be passed
    // to exfat_store_set. The buffer must hold kMaxSet entries, since the count is known only
    // after reading.
    FRESULT res = move_window(v, at.sect);
    if (res != FR_OK) return res;
    const BYTE* e = dir_entry(v, &at);
    // The type and count are checked again although the set was valid when it was found, because
    // the count decides how much is copied into the caller's buffer.
    if (e[0] != 0x85 || e[1] < 2 || e[1] + 1u > kMaxSet) return FR_INT_ERR;
    *count = e[1] + 1u;
    for (UINT i = 0; i < *count; ++i) {
        if (i > 0 && (res = dir_next(v, &at, false)) != FR_OK) return res == FR_NO_FILE ? FR_INT_ERR : res;
        if ((res = move_window(v, at.sect)) != FR_OK) return res;
        memcpy(set + i * kDirEntry, dir_entry(v, &at), kDirEntry);
    }
    return FR_OK;
}

// Writes a set back at `at` with its checksum made anew.
FRESULT exfat_store_set(Volume* v, DirPos at, BYTE* set, UINT count) {
    WORD sum = 0;
    // The checksum covers the whole set, so any change to any entry needs this full pass. That is
    // why sets are loaded, edited in memory and stored as a unit.
    for (UINT i = 0; i < count; ++i) sum = exfat_set_sum(sum, set + i * kDirEntry, i == 0);
    st16(set + 2, sum);
    for (UINT i = 0; i < count; ++i) {
        FRESULT res;
        if (i > 0 && (res = dir_next(v, &at, false)) != FR_OK) return res;
        if ((res = move_window(v, at.sect)) != FR_OK) return res;
        memcpy(dir_entry(v, &at), set + i * kDirEntry, kDirEntry);
        v->wflag = true;
    }
    return FR_OK;
}

// Updates the stream extension at `stream`, which is the second entry of a set. The length is
// written twice, as the valid data length and as the allocated length, so the two are always
// equal. With `chained` false the no-chain bit is left as it was.
void exfat_set_lengths(BYTE* stream, DWORD sclust, FSIZE_t size, bool chained) {
    if (chained) stream[1] = BYTE(stream[1] & ~0x02);
    stream[1] |= 0x01;  // allocation possible
    st32(stream + 8, DWORD(size));
    st32(stream + 12, DWORD(size >> 32));
    st32(stream + 20, sclust);
    st32(stream + 24, DWORD(size));
    st32(stream + 28, DWORD(size >> 32));
}

// Gives an unchained exFAT object a FAT chain over its clusters, so it can grow and shrink.
FRESULT exfat_chain(Volume* v, DWORD sclust, DWORD contig) {
    for (DWORD i = 0; i < contig; ++i) {
        // Each entry names its successor and the last gets the end mark: clusters 10 to 12 become
        // 10 to 11, 11 to 12 and 12 to the end. The bitmap needs no change, as the clusters are
        // allocated already. The caller must also clear the no-chain bit in the entry set.
        FRESULT res = put_fat(v, sclust + i, i + 1 < contig ? sclust + i + 1 : 0x0FFFFFFF);
        if (res != FR_OK) return res;
    }
    return FR_OK;
}

// A new entry set for `name` in the directory `dir` (whose own set is at `owner`, if any),
// stretching the directory by a cluster when it is full.
FRESULT exfat_register(Volume* v, DirRef dir, const DirPos* owner, const WORD* name, UINT len, BYTE attr, DWORD sclust,
                       FSIZE_t size, DirPos* out) {
    // Rounds up to 15 characters per name entry: 15 characters take one and 16 take two. The file
    // entry and the stream extension come on top, so even a short name needs three entries.
    const UINT names = (len + 14) / 15;
    const UINT needed = 2 + names;
    DirPos d{dir.clust, 0, 0, 0, dir.contig};
    FRESULT res = dir_seek(v, &d, 0);
    if (res != FR_OK) return res;
    DirPos start = d;
    UINT run = 0;
    for (;;) {
        if ((res = move_window(v, d.sect)) != FR_OK) return res;
        // Bit 0x80 of the type says the entry is in use. Both a never-used 0x00 and a released
        // entry such as 0x05 are therefore available.
        if ((dir_entry(v, &d)[0] & 0x80) == 0) {
            // A set that fits in one sector is kept inside one: the card writes a sector whole,
            // so the set and the checksum over it change together or not at all when the power
            // goes (a set across two sectors can be left half old, its checksum wrong).
            constexpr UINT kPerSector = kSS / kDirEntry;
            if (run != 0 && needed <= kPerSector && d.index % kPerSector == 0) {
                // The slots passed over stay unused but no longer end the directory (type 0x00
                // would hide the set behind them).
                if ((res = move_window(v, start.sect)) != FR_OK) return res;
                // Only entries of type 0 are changed, since those would end the directory for a
                // reader. Released entries are skipped by readers already.
                for (UINT i = start.index % kPerSector; i < kPerSector; ++i) {
                    BYTE* e = v->win + i * kDirEntry;
                    if (e[0] == 0x00) {
                        e[0] = 0x05;  // a file entry not in use
                        v->wflag = true;
                    }
                }
                if ((res = move_window(v, d.sect)) != FR_OK) return res;
                run = 0;
            }
            if (run == 0) start = d;
            if (++run == needed) break;
        } else {
            run = 0;
        }
        res = dir_next(v, &d, false);
        if (res == FR_NO_FILE) {
            // Full: another cluster at the end of its chain.
            if (d.contig != 0) {
                // A contiguous directory has no links to append to, so a chain is written over its
                // present clusters first. From here on it has to be walked as a chain, which is
                // why both `contig` values are cleared.
                if ((res = exfat_chain(v, d.sclust == 0 ? DWORD(v->dir_base) : d.sclust, d.contig)) != FR_OK) return res;
                d.contig = 0;
                dir.contig = 0;
            }
            FRESULT err = FR_OK;
            const DWORD added = create_chain(v, d.clust, &err);
            if (err != FR_OK) return err;
            if (added == 0) return FR_DENIED;
            if ((res = zero_cluster(v, added)) != FR_OK) return res;
            if (owner != nullptr) {
                BYTE set[kMaxSet * kDirEntry];
                UINT count;
                if ((res = exfat_load_set(v, *owner, set, &count)) != FR_OK) return res;
                // Bytes 24 to 31 of the stream extension, which starts at 32 in the set, hold the
                // directory's length. It grows by one cluster, and passing `chained` as true also
                // clears the no-chain bit. The root has no set of its own, so `owner` is null
                // there.
                const FSIZE_t grown = (FSIZE_t(ld32(set + 32 + 24)) | (FSIZE_t(ld32(set + 32 + 28)) << 32)) +
                                      FSIZE_t(v->csize) * kSS;
                exfat_set_lengths(set + 32, ld32(set + 32 + 20), grown, true);
                if ((res = exfat_store_set(v, *owner, set, count)) != FR_OK) return res;
            }
            // `index` still names the last entry of the old directory. Seeking to it again finds
            // its cluster with the chain now in force, and dir_next then steps into the cluster
            // just added.
            d = DirPos{dir.clust, 0, 0, d.index, dir.contig};
            if ((res = dir_seek(v, &d, d.index)) != FR_OK) return res;
            res = dir_next(v, &d, false);
        }
        if (res != FR_OK) return res;
    }
    BYTE set[kMaxSet * kDirEntry];
    memset(set, 0, sizeof set);
    BYTE* file = set;
    file[0] = 0x85;
    file[1] = BYTE(needed - 1);
    st16(file + 4, attr);
    const DWORD tm = get_fattime();
    st32(file + 8, tm);
    st32(file + 12, tm);
    st32(file + 16, tm);
    BYTE* stream = set + kDirEntry;
    stream[0] = 0xC0;
    stream[3] = BYTE(len);
    st16(stream + 4, exfat_name_hash(name, len));
    // Marked as chained from the start: later clusters are linked by create_chain, so this code
    // never makes an unchained object itself.
    exfat_set_lengths(stream, sclust, size, true);
    for (UINT i = 0; i < names; ++i) {
        BYTE* n = set + (2 + i) * kDirEntry;
        n[0] = 0xC1;
        // The set was cleared beforehand, so the unused places of the last name entry stay zero.
        for (UINT k = 0; k < 15 && i * 15 + k < len; ++k) st16(n + 2 + 2 * k, name[i * 15 + k]);
    }
    *out = start;
    return exfat_store_set(v, start, set, needed);
}

// ---- open objects -----------------------------------------------------------------------------

struct FileState {
    Volume* v;
    DWORD sclust;   // first cluster, 0 for an empty file
    // A shortcut for sequential access: cluster_at goes on from here rather than from the start of
    // the file. It must be reset to 0 whenever the cluster it names may have been freed.
    DWORD clust;    // a cluster of the chain seen last (0: none yet)
    DWORD clust_index;  // its index in the chain
    DWORD contig;       // exFAT: clusters stored without a FAT chain (0: chained)
    LBA_t dir_sect;  // its directory entry
    WORD dir_off;
    DirPos set_pos;  // exFAT: its entry set
    // The directory entry no longer matches the file's size, first cluster or chain flag. f_sync
    // rewrites the entry only when this is set.
    bool modified;
    BYTE buf[kSS];
    // Zero can stand for an empty buffer because the first sector of the drive holds a boot sector
    // or partition table and never file data.
    LBA_t bufsect;  // 0: nothing buffered
    bool dirty;
};

struct DirState {
    Volume* v;
    DirPos pos;
    bool end;
};

// The checks go from the outside in: the object must have been opened, its volume must still be
// mounted, and it must be the same mount. The id catches a FATFS that was mounted again, where the
// pointers look valid but belong to a new Volume.
FRESULT validate(const FFOBJID* obj, uintptr_t flavour) {
    if (obj->fs == nullptr || obj->fs->fs_type == 0 || obj->fs->flavour == 0 || flavour == 0) return FR_INVALID_OBJECT;
    if (obj->id != vol_of(obj->fs)->id) return FR_INVALID_OBJECT;
    return FR_OK;
}

FileState* state_of(FIL* fp) { return reinterpret_cast<FileState*>(fp->flavour); }

FRESULT flush_buffer(FileState* s) {
    if (!s->dirty) return FR_OK;
    // On failure `dirty` stays set, so the data remains in the buffer and a later flush can try
    // again.
    if (disk_write(s->v->pdrv, s->buf, s->bufsect, 1) != RES_OK) return FR_DISK_ERR;
    s->dirty = false;
    return FR_OK;
}

// Makes `sect` the buffered sector, writing the old one first when it was changed. The range check
// repeats the one in move_window, because file data does not pass through the window.
FRESULT load_buffer(FileState* s, LBA_t sect) {
    if (s->bufsect == sect) return FR_OK;
    FRESULT res = flush_buffer(s);
    if (res != FR_OK) return res;
    if (sect < s->v->base || sect >= s->v->base + s->v->sectors) return FR_INT_ERR;
    if (disk_read(s->v->pdrv, s->buf, sect, 1) != RES_OK) {
        s->bufsect = 0;
        return FR_DISK_ERR;
    }
    s->bufsect = sect;
    return FR_OK;
}

// The cluster holding byte `pos` of the file (0 past the end of its chain), walking on from the
// cluster seen last when it lies before.
FRESULT cluster_at(FileState* s, FSIZE_t pos, DWORD* clst) {
    const DWORD bytes_per_cluster = DWORD(s->v->csize) * kSS;
    // With 4096-byte clusters, byte 10000 lies in cluster index 2. A position exactly at the end
    // of a file that fills its clusters gives an index one past the chain, and the answer 0 tells
    // f_write to allocate.
    const DWORD target = DWORD(pos / bytes_per_cluster);
    if (s->contig != 0) {
        *clst = target < s->contig ? s->sclust + target : 0;
        return FR_OK;
    }
    DWORD c = s->sclust, index = 0;
    // Chains run forwards only, so the remembered cluster helps when the target is at or behind
    // it; for an earlier position the walk starts from the first cluster again.
    if (s->clust != 0 && s->clust_index <= target) {
        c = s->clust;
        index = s->clust_index;
    }
    while (index < target && c != 0) {
        FRESULT err = FR_OK;
        c = next_cluster(s->v, c, &err);
        if (err != FR_OK) return err;
        if (++index > s->v->n_fatent) return FR_INT_ERR;  // a loop in the chain
    }
    // Running off the end leaves the remembered cluster as it was, so a following append does not
    // have to start from the beginning.
    if (c != 0) {
        s->clust = c;
        s->clust_index = index;
    }
    *clst = c;
    return FR_OK;
}

// Writes the size, first cluster and times to the directory entry and syncs the volume. Buffered
// file data must be flushed first, as f_sync does, so that the entry does not announce bytes that
// are not on the card.
FRESULT update_entry(FIL* fp) {
    FileState* s = state_of(fp);
    Volume* v = s->v;
    if (v->fs_type == FS_EXFAT) {
        BYTE set[kMaxSet * kDirEntry];
        UINT count;
        FRESULT res = exfat_load_set(v, s->set_pos, set, &count);
        if (res != FR_OK) return res;
        st16(set + 4, WORD(ld16(set + 4) | AM_ARC));
        const DWORD tm = get_fattime();
        st32(set + 12, tm);
        st32(set + 16, tm);
        // An empty file names no cluster. The no-chain bit survives only if the file is still
        // contiguous; f_open chains a file before writing, and the last argument then clears the
        // bit.
        exfat_set_lengths(set + kDirEntry, fp->obj.objsize != 0 ? s->sclust : 0, fp->obj.objsize, s->contig == 0);
        if ((res = exfat_store_set(v, s->set_pos, set, count)) != FR_OK) return res;
        s->modified = false;
        return sync_fs(v);
    }
    FRESULT res = move_window(v, s->dir_sect);
    if (res != FR_OK) return res;
    BYTE* e = v->win + s->dir_off;
    e[11] |= AM_ARC;
    set_entry_cluster(v, e, s->sclust);
    st32(e + 28, DWORD(fp->obj.objsize));
    const DWORD tm = get_fattime();
    st16(e + 22, WORD(tm));
    st16(e + 24, WORD(tm >> 16));
    st16(e + 18, WORD(tm >> 16));
    v->wflag = true;
    s->modified = false;
    return sync_fs(v);
}

// exFAT: the clusters the allocation bitmap says are free.
FRESULT count_free_in_bitmap(Volume* v, DWORD* n) {
    const DWORD clusters = v->n_fatent - 2;
    *n = 0;
    DWORD bit = 0;
    for (DWORD byte_at = 0; bit < clusters; ++byte_at) {
        // A new sector is fetched once per 512 bytes, covering 4096 clusters. Nothing else moves
        // the window in between, so the bytes can be taken from `win` directly.
        if (byte_at % kSS == 0) {
            const DWORD clst = v->bitmap_clust + byte_at / (kSS * v->csize);
            const LBA_t sect = clst2sect(v, clst);
            if (sect == 0) return FR_INT_ERR;
            FRESULT res = move_window(v, sect + (byte_at / kSS) % v->csize);
            if (res != FR_OK) return res;
        }
        const BYTE b = v->win[byte_at % kSS];
        // The last byte may have bits beyond the final cluster. The second condition stops before
        // them, so they are not counted as free space.
        for (int i = 0; i < 8 && bit < clusters; ++i, ++bit) {
            if (!(b & (1 << i))) ++*n;
        }
    }
    return FR_OK;
}

// ---- formatting --------------------------------------------------------------------------------

struct Partition {
    LBA_t base;
    LBA_t size;
};

// Where volume `vol` lives on the drive: its partition of the MBR, or the whole drive.
FRESULT locate(BYTE pdrv, int vol, BYTE* buf, Partition* p, bool* has_table) {
    if (disk_read(pdrv, buf, 0, 1) != RES_OK) return FR_DISK_ERR;
    // The drive size comes from the driver and bounds what the partition table may claim.
    DWORD total = 0;
    if (disk_ioctl(pdrv, GET_SECTOR_COUNT, &total) != RES_OK) return FR_DISK_ERR;
    *has_table = false;
    if (ld16(buf + 510) == 0xAA55) {
        // A boot sector of a file system has a jump there; a partition table does not.
        const bool vbr = (buf[0] == 0xEB || buf[0] == 0xE9) && (memcmp(buf + 54, "FAT", 3) == 0 ||
                                                                 memcmp(buf + 82, "FAT32", 5) == 0 ||
                                                                 memcmp(buf + 3, "EXFAT", 5) == 0);
        if (!vbr) {
            *has_table = true;
            // The four partition entries start at byte 446 and are 16 bytes long, so volume 1 uses
            // the one at 462. Byte 4 is the type, with 0 for an unused entry; the start is at 8
            // and the length at 12.
            const BYTE* e = buf + 446 + 16 * vol;
            if (e[4] == 0) return FR_NO_FILESYSTEM;
            p->base = ld32(e + 8);
            p->size = ld32(e + 12);
            // The length is compared with total - base rather than base + size with total, because
            // that sum could exceed 32 bits and appear to fit.
            if (p->base == 0 || p->size == 0 || p->base >= total || p->size > total - p->base) return FR_NO_FILESYSTEM;
            // A volume that shares sectors with another partition would write into that one's
            // files: such a table is refused rather than guessed at.
            for (int other = 0; other < 4; ++other) {
                const BYTE* o = buf + 446 + 16 * other;
                if (other == vol || o[4] == 0) continue;
                // The ends are computed in 64 bits for the same reason. Two ranges overlap when
                // each starts before the other ends, so partitions that merely touch are accepted.
                const QWORD start = ld32(o + 8), end = start + ld32(o + 12);
                if (start < QWORD(p->base) + p->size && QWORD(p->base) < end) return FR_NO_FILESYSTEM;
            }
            return FR_OK;
        }
    }
    // Without a partition table the drive is a single volume, which is volume 0; volume 1 then has
    // no place.
    if (vol != 0) return FR_NO_FILESYSTEM;
    p->base = 0;
    p->size = total;
    return FR_OK;
}

// The 32-bit form of the rotate-and-add sum. It takes and returns the running value, so one sum
// can be carried over several sectors or over pieces of one.
DWORD exfat_sum32(DWORD sum, const BYTE* data, UINT length) {
    for (UINT i = 0; i < length; ++i) sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + data[i];
    return sum;
}

// The boot region's checksum carried over sector `index` (0 to 10) of the region: the boot
// sector's volume flags and percent in use change while the volume is in use and are left out.
DWORD exfat_boot_sum(DWORD sum, const BYTE* sector, int index) {
    if (index != 0) return exfat_sum32(sum, sector, kSS);
    // Bytes 106 and 107 are the volume flags and byte 112 the percentage in use. The three pieces
    // cover everything else in the sector.
    sum = exfat_sum32(sum, sector, 106);
    sum = exfat_sum32(sum, sector + 108, 4);
    return exfat_sum32(sum, sector + 113, kSS - 113);
}

// An exFAT volume in `part`: boot regions (main and backup), one FAT, the allocation bitmap, an
// up-case table for the first 128 characters, an empty root directory.
FRESULT mkfs_exfat(BYTE pdrv, int vol, const Partition& part, bool table, DWORD au, BYTE* buf) {
    const LBA_t sz = part.size;
    DWORD csize = au / kSS;
    if (csize == 0) csize = sz <= 0x80000 ? 8 : sz <= 0x4000000 ? 64 : 256;  // 4 KiB, 32 KiB, 128 KiB
    // A power of two is needed because the boot sector stores the cluster size as a shift. The
    // upper limit of 32768 sectors is 16 MiB and still fits the 16-bit `csize`.
    if ((csize & (csize - 1)) != 0 || csize > 32768) return FR_INVALID_PARAMETER;
    BYTE shift = 0;
    while ((1u << shift) < csize) ++shift;
    constexpr DWORD kFatOffset = 128;
    DWORD clusters = 0, fat_length = 0, heap = 0;
    // FAT size and cluster count depend on each other, so they are approached in rounds. The first
    // assumes an almost empty FAT and counts too many clusters; the next sizes the FAT for those
    // and corrects the count.
    for (int i = 0; i < 3; ++i) {
        fat_length = ((clusters + 2) * 4 + kSS - 1) / kSS;
        // Rounds the heap's start up to a whole number of clusters from the start of the volume.
        heap = ((kFatOffset + fat_length + csize - 1) / csize) * csize;
        if (heap >= sz) return FR_MKFS_ABORTED;
        clusters = (sz - heap) / csize;
    }
    fat_length = ((clusters + 2) * 4 + kSS - 1) / kSS;
    // The FAT is sized once more for the final cluster count and must end before the heap. Very
    // small volumes are refused as well.
    if (kFatOffset + fat_length > heap || clusters < 16) return FR_MKFS_ABORTED;
    const DWORD cluster_bytes = csize * kSS;
    const DWORD bitmap_bytes = (clusters + 7) / 8;
    const DWORD bitmap_clusters = (bitmap_bytes + cluster_bytes - 1) / cluster_bytes;
    // The first clusters are handed out in a fixed order: the bitmap from cluster 2, then one for
    // the up-case table and one for the root directory. The FAT entries, bitmap bits and root
    // entries written below all rest on these numbers.
    const DWORD upcase_clust = 2 + bitmap_clusters, root_clust = upcase_clust + 1;
    const DWORD used = bitmap_clusters + 2;
    // Up-case table: 128 entries, a..z to A..Z.
    BYTE upcase_table[256];
    for (int c = 0; c < 128; ++c) st16(upcase_table + 2 * c, WORD(c >= 'a' && c <= 'z' ? c - 32 : c));
    const DWORD upcase_sum = exfat_sum32(0, upcase_table, sizeof upcase_table);

    // Boot region, written twice.
    DWORD boot_sum = 0;
    for (int region = 0; region < 2; ++region) {
        // The backup region follows straight after the main one, 12 sectors on, with identical
        // content.
        const LBA_t first = part.base + LBA_t(region) * 12;
        boot_sum = 0;
        for (int sect = 0; sect < 12; ++sect) {
            memset(buf, 0, kSS);
            if (sect == 0) {
                buf[0] = 0xEB;
                buf[1] = 0x76;
                buf[2] = 0x90;
                memcpy(buf + 3, "EXFAT   ", 8);
                st32(buf + 64, part.base);
                st32(buf + 72, sz);
                st32(buf + 80, kFatOffset);
                st32(buf + 84, fat_length);
                st32(buf + 88, heap);
                st32(buf + 92, clusters);
                st32(buf + 96, root_clust);
                st32(buf + 100, get_fattime() ^ part.base);
                st16(buf + 104, 0x0100);
                buf[108] = 9;
                buf[109] = shift;
                buf[110] = 1;
                buf[111] = 0x80;
                st16(buf + 510, 0xAA55);
            } else if (sect <= 8) {
                st16(buf + 510, 0xAA55);  // extended boot sectors
            }
            if (sect < 11) {
                // The sum is gathered while sectors 0 to 10 are written; sector 11 then repeats it
                // 128 times, once in each group of four bytes.
                boot_sum = exfat_boot_sum(boot_sum, buf, sect);
            } else {
                for (UINT i = 0; i < kSS; i += 4) st32(buf + i, boot_sum);
            }
            if (disk_write(pdrv, buf, first + sect, 1) != RES_OK) return FR_DISK_ERR;
        }
    }
    // FAT: the media entries, then chains for the bitmap, the up-case table and the root.
    for (DWORD i = 0; i < fat_length; ++i) {
        memset(buf, 0, kSS);
        for (DWORD e = 0; e < kSS / 4; ++e) {
            // Each FAT sector holds 128 entries, so entry 3 of sector 2 belongs to cluster 259.
            // Clusters from `used` + 2 on get 0.
            const DWORD clst = i * (kSS / 4) + e;
            DWORD val = 0;
            if (clst == 0) val = 0xFFFFFFF8;
            else if (clst == 1) val = 0xFFFFFFFF;
            else if (clst >= 2 && clst < 2 + bitmap_clusters) val = clst + 1 < 2 + bitmap_clusters ? clst + 1 : 0xFFFFFFFF;
            else if (clst == upcase_clust || clst == root_clust) val = 0xFFFFFFFF;
            st32(buf + e * 4, val);
        }
        if (disk_write(pdrv, buf, part.base + kFatOffset + i, 1) != RES_OK) return FR_DISK_ERR;
    }
    // The cluster heap's first clusters: bitmap, up-case table, root directory.
    const LBA_t heap_base = part.base + heap;
    for (DWORD c = 0; c < used; ++c) {
        for (DWORD k = 0; k < csize; ++k) {
            memset(buf, 0, kSS);
            const DWORD byte_at = (c * csize + k) * kSS;
            if (c < bitmap_clusters) {
                for (DWORD b = 0; b < kSS; ++b) {
                    // Bit 0 stands for cluster 2, so the bits below `used` are exactly the
                    // clusters taken by the bitmap, the up-case table and the root. The rest of
                    // the bitmap's clusters is written as zeros.
                    const DWORD bit0 = (byte_at + b) * 8;
                    for (int i = 0; i < 8; ++i) {
                        if (bit0 + DWORD(i) < used) buf[b] |= BYTE(1u << i);
                    }
                }
            } else if (c == bitmap_clusters && k == 0) {
                memcpy(buf, upcase_table, sizeof upcase_table);
            } else if (c == bitmap_clusters + 1 && k == 0) {
                BYTE* e = buf;
                e[0] = 0x81;  // allocation bitmap
                // The bitmap's entry gives its first cluster, always 2, and its length in bytes,
                // which is how mount_exfat finds it. The zero entry behind the two system entries
                // ends the directory.
                st32(e + 20, 2);
                st32(e + 24, bitmap_bytes);
                e += kDirEntry;
                e[0] = 0x82;  // up-case table
                st32(e + 4, upcase_sum);
                st32(e + 20, upcase_clust);
                st32(e + 24, sizeof upcase_table);
            }
            if (disk_write(pdrv, buf, heap_base + c * csize + k, 1) != RES_OK) return FR_DISK_ERR;
        }
    }
    if (table) {
        if (disk_read(pdrv, buf, 0, 1) != RES_OK) return FR_DISK_ERR;
        // The type byte is changed after the volume itself is written. The table is read again
        // because `buf` was reused for other sectors.
        buf[446 + 16 * vol + 4] = 0x07;
        if (disk_write(pdrv, buf, 0, 1) != RES_OK) return FR_DISK_ERR;
    }
    return disk_ioctl(pdrv, CTRL_SYNC, nullptr) == RES_OK ? FR_OK : FR_DISK_ERR;
}

// exFAT's boot sector, checked field by field and against the boot region's checksum before
// anything is believed; then the allocation bitmap's place from the root directory.
FRESULT mount_exfat(Volume* v, const Partition& part) {
    const BYTE* b = v->win;
    for (int i = 11; i < 64; ++i) {
        if (b[i] != 0) return FR_NO_FILESYSTEM;  // the old BPB must be zero
    }
    // All needed fields are copied out of the window here, since the checksum pass below loads
    // other sectors into it and `b` would then point at their bytes.
    const QWORD length = QWORD(ld32(b + 72)) | (QWORD(ld32(b + 76)) << 32);
    const DWORD fat_offset = ld32(b + 80), fat_length = ld32(b + 84), heap_offset = ld32(b + 88);
    const DWORD clusters = ld32(b + 92), root = ld32(b + 96);
    const BYTE sector_shift = b[108], cluster_shift = b[109], nfats = b[110];
    const DWORD serial = ld32(b + 100);
    // Sizes are compared in 64 bits so that large values cannot wrap. The FAT must have an entry
    // for each cluster plus the two reserved ones, the FATs must end before the heap, and the heap
    // must end inside the volume.
    if (ld16(b + 510) != 0xAA55 || ld16(b + 104) != 0x0100 || sector_shift != 9 || cluster_shift > 15 ||
        (nfats != 1 && nfats != 2) || length > part.size || fat_offset < 24 || fat_length == 0 || clusters == 0 ||
        clusters > 0xFFFFFFF5 - 2 || QWORD(fat_length) * kSS < (QWORD(clusters) + 2) * 4 ||
        QWORD(fat_offset) + QWORD(fat_length) * nfats > heap_offset ||
        QWORD(heap_offset) + (QWORD(clusters) << cluster_shift) > length || root < 2 || root >= clusters + 2) {
        return FR_NO_FILESYSTEM;
    }
    // The main boot region's checksum: sector 11 repeats the sum of sectors 0 to 10. A region that
    // does not add up was damaged or changed by hand: none of its fields is believed, even where
    // each looks plausible on its own.
    DWORD sum = exfat_boot_sum(0, b, 0);
    for (int sect = 1; sect <= 11; ++sect) {
        const FRESULT res = move_window(v, part.base + LBA_t(sect));
        if (res != FR_OK) return res;
        if (sect < 11) {
            sum = exfat_boot_sum(sum, v->win, sect);
            continue;
        }
        for (UINT i = 0; i < kSS; i += 4) {
            if (ld32(v->win + i) != sum) return FR_NO_FILESYSTEM;
        }
    }
    // The geometry has to be in place before the root directory is read, because dir_seek and
    // dir_next use the type, dir_base and the cluster figures.
    v->fs_type = FS_EXFAT;
    v->csize = WORD(1u << cluster_shift);
    v->n_fats = nfats;
    v->fat_size = fat_length;
    v->fat_base = part.base + fat_offset;
    v->n_rootdir = 0;
    v->n_fatent = clusters + 2;
    v->data_base = part.base + heap_offset;
    v->dir_base = root;
    v->sectors = LBA_t(length);
    v->serial = serial;
    v->free_clst = 0xFFFFFFFF;
    v->last_clst = 0xFFFFFFFF;
    // The allocation bitmap: its entry in the root directory, its size for every cluster.
    DirPos d{0, 0, 0, 0};
    FRESULT res = dir_seek(v, &d, 0);
    while (res == FR_OK) {
        if ((res = move_window(v, d.sect)) != FR_OK) return res;
        const BYTE* e = dir_entry(v, &d);
        if (e[0] == 0) break;
        // Bit 0 of the flags is clear for the first allocation bitmap, the one this code uses; an
        // entry for a second bitmap is passed over.
        if (e[0] == 0x81 && !(e[1] & 1)) {
            v->bitmap_clust = ld32(e + 20);
            v->bitmap_bytes = ld32(e + 24);
            const DWORD needed = (clusters + 7) / 8;
            const QWORD cluster_bytes = QWORD(v->csize) * kSS;
            // The bitmap needs a bit for each cluster and must lie inside the heap as one run,
            // which is what bitmap_bit assumes. For 10000 clusters that is at least 1250 bytes.
            if (v->bitmap_clust < 2 || v->bitmap_bytes < needed ||
                v->bitmap_clust + (needed + cluster_bytes - 1) / cluster_bytes > v->n_fatent) {
                return FR_NO_FILESYSTEM;
            }
            return FR_OK;
        }
        res = dir_next(v, &d, false);
    }
    return FR_NO_FILESYSTEM;  // no allocation bitmap
}

}  // namespace

// ---- the API ----------------------------------------------------------------------------------

extern "C" {

// Registers or, with a null `fs`, releases a volume. Files and directories still open on it become
// invalid without being flushed or closed, so they are closed before this is called.
FRESULT f_mount(FATFS* fs, const TCHAR* path, BYTE opt) {
    const TCHAR* p = path != nullptr ? path : "";
    const int vol = volume_of(&p);
    if (vol < 0 || vol >= FF_VOLUMES) return FR_INVALID_DRIVE;
    FATFS* old = g_volumes[vol];
    if (old != nullptr) {
        // The old state is released before `fs` is cleared, because the caller may pass the same
        // FATFS again and clearing it first would lose the pointer.
        if (old->flavour != 0) free(reinterpret_cast<void*>(old->flavour));
        old->flavour = 0;
        old->fs_type = 0;
        g_volumes[vol] = nullptr;
    }
    if (fs == nullptr) return FR_OK;
    memset(fs, 0, sizeof *fs);
    fs->vol = BYTE(vol);
    g_volumes[vol] = fs;
    // A delayed mount reports only a bad drive number here. A missing card or file system shows up
    // in the first call that uses the volume, through get_volume.
    if (opt == 0) return FR_OK;  // mounted on first use
    return mount_volume(fs, vol);
}

}  // extern "C"

namespace {

// Reads the volume's boot sector and everything it points to; the volume is mounted on success.
FRESULT mount_volume(FATFS* fs, int vol) {
    const BYTE pdrv = 0;
    if (disk_initialize(pdrv) & STA_NOINIT) return FR_NOT_READY;
    auto* v = static_cast<Volume*>(malloc(sizeof(Volume)));
    memset(v, 0, sizeof *v);
    v->pdrv = pdrv;
    // Cleared memory would claim that sector 0 is loaded, so the window is marked as holding
    // nothing.
    v->winsect = LBA_t(-1);
    Partition part{};
    bool table = false;
    // The volume's own window serves as the scratch buffer for the partition table. Its content is
    // then replaced by the volume's boot sector.
    FRESULT res = locate(pdrv, vol, v->win, &part, &table);
    if (res == FR_OK) {
        v->base = part.base;
        v->sectors = part.size;
        v->winsect = LBA_t(-1);
        if (disk_read(pdrv, v->win, part.base, 1) != RES_OK) res = FR_DISK_ERR;
    }
    if (res == FR_OK) {
        const BYTE* b = v->win;
        const WORD ss = ld16(b + 11);
        const BYTE csize = b[13];
        const WORD rsvd = ld16(b + 14);
        const BYTE nfats = b[16];
        const WORD nroot = ld16(b + 17);
        // Small volumes keep the sector count in a 16-bit field at 19 and larger ones in the
        // 32-bit field at 32, with 0 in the former. The FAT size at 22 and 36 works the same way.
        DWORD tsect = ld16(b + 19);
        if (tsect == 0) tsect = ld32(b + 32);
        DWORD fsize = ld16(b + 22);
        if (fsize == 0) fsize = ld32(b + 36);
        res = FR_NO_FILESYSTEM;
        const bool exfat = memcmp(b + 3, "EXFAT   ", 8) == 0;
        if (exfat) res = mount_exfat(v, part);
        // A boot sector is accepted only if every field could be right: these values become
        // divisors and bounds for all later accesses. The root entry count must fill whole
        // sectors.
        const bool shape = !exfat && ld16(b + 510) == 0xAA55 && ss == kSS && csize != 0 && (csize & (csize - 1)) == 0 && rsvd != 0 &&
                           (nfats == 1 || nfats == 2) && fsize != 0 && tsect != 0 && tsect <= part.size &&
                           nroot % (kSS / kDirEntry) == 0;
        if (shape) {
            // Reserved sectors, FATs and the fixed root come before the data area. With 1
            // reserved, two FATs of 100 and 512 root entries that is 1 + 200 + 32 = 233 sectors.
            const DWORD sysect = DWORD(rsvd) + DWORD(nfats) * fsize + nroot / (kSS / kDirEntry);
            if (sysect < tsect) {
                const DWORD nclst = (tsect - sysect) / csize;
                BYTE type = 0;
                // The tests go from the largest type to the smallest, so the last that holds
                // decides. The type strings in the boot sector play no part.
                if (nclst <= kMaxFat32) type = FS_FAT32;
                if (nclst <= kMaxFat16) type = FS_FAT16;
                if (nclst <= kMaxFat12) type = FS_FAT12;
                const bool fat32 = type == FS_FAT32;
                // The FAT must hold every cluster, and FAT32 has no fixed root directory.
                const DWORD needed = fat32 ? (nclst + 2) * 4 : type == FS_FAT16 ? (nclst + 2) * 2 : ((nclst + 2) * 3 + 1) / 2;
                if (type != 0 && DWORD(fsize) * kSS >= needed && (fat32 == (nroot == 0)) &&
                    (!fat32 || (ld32(b + 44) >= 2 && ld32(b + 44) < nclst + 2))) {
                    // The values still needed from `b` are read before the FSInfo lookup below,
                    // which loads another sector into the same buffer.
                    v->fs_type = type;
                    v->csize = csize;
                    v->n_fats = nfats;
                    v->fat_size = fsize;
                    v->fat_base = part.base + rsvd;
                    v->n_rootdir = nroot;
                    v->n_fatent = nclst + 2;
                    v->data_base = part.base + sysect;
                    v->dir_base = fat32 ? ld32(b + 44) : v->fat_base + DWORD(nfats) * fsize;
                    v->sectors = tsect;
                    v->free_clst = 0xFFFFFFFF;
                    v->last_clst = 0xFFFFFFFF;
                    if (fat32) {
                        const WORD fsi = ld16(b + 48);
                        if (fsi != 0 && fsi < rsvd) {
                            v->fsi_sector = part.base + fsi;
                            // FSInfo only saves time, so a missing or damaged one does not stop
                            // the mount. Its count and hint are used after a check of range;
                            // otherwise f_getfree counts and create_chain starts at cluster 2.
                            if (move_window(v, v->fsi_sector) == FR_OK && ld32(v->win) == 0x41615252 &&
                                ld32(v->win + 484) == 0x61417272 && ld16(v->win + 510) == 0xAA55) {
                                const DWORD fre = ld32(v->win + 488), nxt = ld32(v->win + 492);
                                if (fre <= nclst) v->free_clst = fre;
                                if (nxt >= 2 && nxt < v->n_fatent) v->last_clst = nxt;
                            }
                        }
                    }
                    res = FR_OK;
                }
            }
        }
    }
    if (res != FR_OK) {
        free(v);
        return res;
    }
    // The id is given out and the FATFS filled in only on success. After a failure fs_type stays
    // 0, and the next call that uses the volume tries to mount again.
    v->id = ++g_mount_id;
    fs->fs_type = v->fs_type;
    fs->pdrv = pdrv;
    fs->csize = v->csize;
    fs->ssize = kSS;
    fs->n_fatent = v->n_fatent;
    fs->free_clst = v->free_clst;
    fs->flavour = reinterpret_cast<uintptr_t>(v);
    return FR_OK;
}

// exFAT: the entry set at `at` names no clusters and no length any more. Kept out of f_open,
// whose frame is large enough without an entry set.
__attribute__((noinline)) FRESULT exfat_empty_entry(Volume* v, DirPos at) {
    BYTE set[kMaxSet * kDirEntry];
    UINT count;
    FRESULT res = exfat_load_set(v, at, set, &count);
    if (res != FR_OK) return res;
    // The set keeps its name and attributes; only the length and first cluster become 0. The
    // result is in the window until f_open syncs it, which happens before the clusters are freed.
    exfat_set_lengths(set + kDirEntry, 0, 0, true);
    return exfat_store_set(v, at, set, count);
}

}  // namespace

extern "C" {

FRESULT f_open(FIL* fp, const TCHAR* path, BYTE mode) {
    if (fp == nullptr || path == nullptr) return FR_INVALID_OBJECT;
    // Cleared before anything can fail, so a FIL whose open did not succeed is rejected by
    // validate in later calls.
    fp->obj.fs = nullptr;
    fp->flag = 0;
    fp->flavour = 0;
    Lookup l;
    FRESULT res = follow(path, &l);
    if (res != FR_OK) return res;
    if (l.is_root) return FR_INVALID_NAME;
    Volume* v = l.v;
    const bool write = (mode & FA_WRITE) != 0;
    const bool exfat = v->fs_type == FS_EXFAT;
    bool modified = false;
    DirPos entry_pos{};
    DWORD sclust = 0;
    FSIZE_t size = 0;
    DWORD contig = 0;
    if (l.exists) {
        // Creating new refuses an existing name before the attributes are looked at, so it gives
        // FR_EXIST for a directory too.
        if (mode & FA_CREATE_NEW) return FR_EXIST;
        if (l.found.attr & AM_DIR) return FR_NO_FILE;
        if (write && (l.found.attr & AM_RDO)) return FR_DENIED;
        entry_pos = l.found.pos;
        sclust = l.found.sclust;
        size = l.found.size;
        contig = l.found.contig;
        if (mode & FA_CREATE_ALWAYS) {
            // The entry lets go of its clusters on the card before they are freed: power lost in
            // between leaves clusters allocated to nothing, never an entry naming free ones.
            if (exfat) {
                if ((res = exfat_empty_entry(v, entry_pos)) != FR_OK) return res;
            } else {
                if ((res = move_window(v, entry_pos.sect)) != FR_OK) return res;
                BYTE* e = dir_entry(v, &entry_pos);
                set_entry_cluster(v, e, 0);
                st32(e + 28, 0);
                v->wflag = true;
            }
            // Forces the emptied entry out before remove_chain makes its first change to the FAT
            // or bitmap.
            if ((res = sync_window(v)) != FR_OK) return res;
            if (sclust != 0 && (res = remove_chain(v, sclust, contig)) != FR_OK) return res;
            sclust = 0;
            size = 0;
            contig = 0;
            modified = true;
        } else if (exfat && write && contig != 0) {
            // A file without a FAT chain gets one before it can grow or shrink.
            if ((res = exfat_chain(v, sclust, contig)) != FR_OK) return res;
            contig = 0;
            modified = true;
        }
    } else {
        // Opening for reading or writing alone never creates a file; one of the creating modes is
        // needed.
        if (!(mode & (FA_CREATE_NEW | FA_CREATE_ALWAYS | FA_OPEN_ALWAYS))) return FR_NO_FILE;
        res = exfat ? exfat_register(v, DirRef{l.dir_clust, l.dir_contig}, l.dir_has_entry ? &l.dir_entry : nullptr,
                                     l.name, l.name_len, AM_ARC, 0, 0, &entry_pos)
                    : dir_register(v, l.dir_clust, l.name, l.name_len, AM_ARC, 0, &entry_pos);
        if (res != FR_OK) return res;
        // The new, empty file is on the card before the caller gets the handle, so it exists even
        // if it is never closed.
        res = sync_fs(v);
        if (res != FR_OK) return res;
    }
    // A size that needs more clusters than the volume has is not a file.
    if (size != 0 && (sclust < 2 || sclust >= v->n_fatent)) return FR_INT_ERR;
    auto* s = static_cast<FileState*>(malloc(sizeof(FileState)));
    // Zero is the right start for the remaining fields: nothing buffered, nothing to write and no
    // cluster remembered.
    memset(static_cast<void*>(s), 0, sizeof *s);
    s->v = v;
    s->sclust = sclust;
    s->contig = contig;
    s->dir_sect = entry_pos.sect;
    // Where the entry lies in its sector, so that update_entry can go to it directly. Entry 35 is
    // the fourth in its sector and starts at byte 96.
    s->dir_off = WORD((entry_pos.index % (kSS / kDirEntry)) * kDirEntry);
    s->set_pos = entry_pos;
    s->modified = modified;
    fp->obj.fs = l.fs;
    fp->obj.id = v->id;
    fp->obj.attr = l.exists ? l.found.attr : AM_ARC;
    fp->obj.objsize = size;
    fp->flag = BYTE(mode & (FA_READ | FA_WRITE));
    fp->err = 0;
    fp->fptr = 0;
    fp->flavour = reinterpret_cast<uintptr_t>(s);
    // FA_OPEN_APPEND contains the bit of FA_OPEN_ALWAYS, so both bits must be compared. The
    // position is set once, at opening; later seeks are free to move it.
    if ((mode & FA_OPEN_APPEND) == FA_OPEN_APPEND) return f_lseek(fp, size);
    return FR_OK;
}

FRESULT f_close(FIL* fp) {
    if (fp == nullptr) return FR_INVALID_OBJECT;
    FRESULT res = validate(&fp->obj, fp->flavour);
    if (res != FR_OK) return res;
    // The state is released even if the final sync fails. The error is returned, but the handle is
    // gone and the close cannot be repeated.
    res = f_sync(fp);
    free(reinterpret_cast<void*>(fp->flavour));
    fp->flavour = 0;
    fp->flag = 0;
    fp->obj.fs = nullptr;
    return res;
}

namespace {

// Whole sectors from `sect` (in cluster `clst`) that lie one after the other on the card, up to
// `wanted`: the rest of this cluster and of the clusters that follow it in a straight line.
FRESULT straight_run(FileState* s, DWORD clst, LBA_t sect, UINT wanted, UINT* run) {
    Volume* v = s->v;
    // What is left of the present cluster, counted from `sect`. With 8 sectors per cluster and
    // `sect` at offset 5, that is 3.
    const UINT in_cluster = UINT(v->csize - (sect - clst2sect(v, clst)));
    UINT n = in_cluster < wanted ? in_cluster : wanted;
    DWORD c = clst;
    while (n < wanted) {
        DWORD next = 0;
        if (s->contig != 0) {
            next = c + 1 < s->sclust + s->contig ? c + 1 : 0;
        } else {
            FRESULT err = FR_OK;
            next = next_cluster(v, c, &err);
            if (err != FR_OK) return err;
        }
        // A cluster that is not the direct neighbour ends the run, as does the end of the chain.
        // The caller transfers what it has and asks again from there.
        if (next != c + 1) break;
        c = next;
        // Written so that the sum cannot pass `wanted`. With 8 sectors per cluster, wanting 12 and
        // starting from 3, the next neighbour gives 11 and the one after gives 12.
        n = wanted - n < UINT(v->csize) ? wanted : n + UINT(v->csize);
    }
    if (sect < v->base || sect + n > v->base + v->sectors) return FR_INT_ERR;
    *run = n;
    return FR_OK;
}

}  // namespace

FRESULT f_read(FIL* fp, void* buff, UINT btr, UINT* br) {
    if (br != nullptr) *br = 0;
    if (fp == nullptr || buff == nullptr || br == nullptr) return FR_INVALID_OBJECT;
    FRESULT res = validate(&fp->obj, fp->flavour);
    if (res != FR_OK) return res;
    // An earlier failure stays with the file until it is closed, because position, buffer and card
    // may no longer agree.
    if (fp->err) return FRESULT(fp->err);
    if (!(fp->flag & FA_READ)) return FR_DENIED;
    FileState* s = state_of(fp);
    auto* out = static_cast<BYTE*>(buff);
    const FSIZE_t left = fp->obj.objsize > fp->fptr ? fp->obj.objsize - fp->fptr : 0;
    // Reading past the end is not an error: the request is cut to what the file has, and *br tells
    // the caller how much came.
    if (btr > left) btr = UINT(left);
    while (btr > 0) {
        DWORD clst = 0;
        if ((res = cluster_at(s, fp->fptr, &clst)) != FR_OK || clst == 0) {
            fp->err = BYTE(res != FR_OK ? res : FR_INT_ERR);
            return FRESULT(fp->err);
        }
        const LBA_t sect = clst2sect(s->v, clst) + LBA_t((fp->fptr / kSS) % s->v->csize);
        if (fp->fptr % kSS == 0 && btr >= kSS) {
            // Whole sectors go straight into the caller's buffer, as many at once as lie in a row.
            UINT run = 0;
            // The direct read goes around the sector buffer. If that buffer holds unwritten
            // changes for a sector of this run, they are written first, or the caller would
            // receive the old bytes.
            if ((res = straight_run(s, clst, sect, btr / kSS, &run)) != FR_OK ||
                (s->dirty && s->bufsect >= sect && s->bufsect < sect + run && (res = flush_buffer(s)) != FR_OK)) {
                fp->err = BYTE(res);
                return res;
            }
            if (disk_read(s->v->pdrv, out, sect, run) != RES_OK) {
                fp->err = FR_DISK_ERR;
                return FR_DISK_ERR;
            }
            out += run * kSS;
            fp->fptr += run * kSS;
            *br += run * kSS;
            btr -= run * kSS;
            continue;
        }
        // A part of a sector goes through the buffer, which then serves the following small reads
        // from the same sector without touching the card.
        if ((res = load_buffer(s, sect)) != FR_OK) {
            fp->err = BYTE(res);
            return res;
        }
        const UINT off = UINT(fp->fptr % kSS);
        const UINT n = btr < kSS - off ? btr : kSS - off;
        memcpy(out, s->buf + off, n);
        out += n;
        fp->fptr += n;
        *br += n;
        btr -= n;
    }
    return FR_OK;
}

FRESULT f_write(FIL* fp, const void* buff, UINT btw, UINT* bw) {
    if (bw != nullptr) *bw = 0;
    if (fp == nullptr || buff == nullptr || bw == nullptr) return FR_INVALID_OBJECT;
    FRESULT res = validate(&fp->obj, fp->flavour);
    if (res != FR_OK) return res;
    if (fp->err) return FRESULT(fp->err);
    if (!(fp->flag & FA_WRITE)) return FR_DENIED;
    FileState* s = state_of(fp);
    Volume* v = s->v;
    // FAT sizes are 32-bit; exFAT's are not.
    if (v->fs_type != FS_EXFAT && fp->fptr + btw > 0xFFFFFFFFull) btw = UINT(0xFFFFFFFFull - fp->fptr);
    const BYTE* in = static_cast<const BYTE*>(buff);
    const DWORD bytes_per_cluster = DWORD(v->csize) * kSS;
    while (btw > 0) {
        DWORD clst = 0;
        if ((res = cluster_at(s, fp->fptr, &clst)) != FR_OK) {
            fp->err = BYTE(res);
            return res;
        }
        if (clst == 0) {
            // Past the end of the chain: a new cluster after its last one.
            if (fp->fptr % bytes_per_cluster != 0) {
                fp->err = FR_INT_ERR;
                return FR_INT_ERR;
            }
            DWORD last = 0;
            // The chain's last cluster is the one with the byte just before the position. At
            // position 0 there is none, and create_chain starts a new chain.
            if (fp->fptr > 0 && (res = cluster_at(s, fp->fptr - 1, &last)) != FR_OK) return res;
            if (fp->fptr > 0 && last == 0) {
                fp->err = FR_INT_ERR;
                return FR_INT_ERR;
            }
            FRESULT err = FR_OK;
            clst = create_chain(v, last, &err);
            if (err != FR_OK) {
                fp->err = BYTE(err);
                return err;
            }
            // FR_OK is returned with *bw smaller than asked, so callers must compare the two to
            // notice a full volume.
            if (clst == 0) break;  // the volume is full: a short write
            if (s->sclust == 0) s->sclust = clst;
            s->clust = clst;
            s->clust_index = DWORD(fp->fptr / bytes_per_cluster);
        }
        const LBA_t sect = clst2sect(v, clst) + LBA_t((fp->fptr / kSS) % v->csize);
        const UINT off = UINT(fp->fptr % kSS);
        if (off == 0 && btw >= kSS) {
            // Whole sectors go from the caller's buffer to the card at once, within the clusters
            // the file already has in a row; a buffered copy of one of them is superseded.
            UINT run = 0;
            if ((res = straight_run(s, clst, sect, btw / kSS, &run)) != FR_OK) {
                fp->err = BYTE(res);
                return res;
            }
            if (disk_write(v->pdrv, in, sect, run) != RES_OK) {
                fp->err = FR_DISK_ERR;
                return FR_DISK_ERR;
            }
            // The buffered sector was just overwritten on the card. Dropping it keeps a later
            // flush from putting the older bytes back.
            if (s->bufsect >= sect && s->bufsect < sect + run) {
                s->bufsect = 0;
                s->dirty = false;
            }
            in += run * kSS;
            fp->fptr += run * kSS;
            *bw += run * kSS;
            btw -= run * kSS;
            // The size grows in memory only. It reaches the directory entry with f_sync or
            // f_close.
            if (fp->fptr > fp->obj.objsize) fp->obj.objsize = fp->fptr;
            s->modified = true;
            continue;
        }
        const UINT n = btw < kSS - off ? btw : kSS - off;
        if (s->bufsect != sect) {
            if ((res = flush_buffer(s)) != FR_OK) return res;
            if (off == 0 && n == kSS) {
                s->bufsect = sect;  // overwritten whole: no need to read it first
            } else if (fp->fptr >= fp->obj.objsize && off == 0) {
                memset(s->buf, 0, kSS);
                s->bufsect = sect;
            } else if ((res = load_buffer(s, sect)) != FR_OK) {
                fp->err = BYTE(res);
                return res;
            }
        }
        memcpy(s->buf + off, in, n);
        // Small writes collect in the buffer and go to the card when another sector is needed or
        // the file is synced, so writing a sector in pieces costs one card write.
        s->dirty = true;
        in += n;
        fp->fptr += n;
        *bw += n;
        btw -= n;
        if (fp->fptr > fp->obj.objsize) fp->obj.objsize = fp->fptr;
        s->modified = true;
    }
    return FR_OK;
}

FRESULT f_lseek(FIL* fp, FSIZE_t ofs) {
    if (fp == nullptr) return FR_INVALID_OBJECT;
    FRESULT res = validate(&fp->obj, fp->flavour);
    if (res != FR_OK) return res;
    if (fp->err) return FRESULT(fp->err);
    if (ofs > fp->obj.objsize) {
        if (!(fp->flag & FA_WRITE)) {
            // A file opened only for reading cannot grow, so the position stops at its end and
            // FR_OK is returned.
            ofs = fp->obj.objsize;
        } else {
            // Growing: the new bytes are zeros.
            fp->fptr = fp->obj.objsize;
            static const BYTE zeros[64] = {};
            // The gap is filled through f_write, which allocates clusters and updates the size as
            // usual. From size 100 to 300 this makes three writes of 64 bytes and one of 8.
            while (fp->fptr < ofs) {
                const UINT n = ofs - fp->fptr < sizeof zeros ? UINT(ofs - fp->fptr) : UINT(sizeof zeros);
                UINT w = 0;
                if ((res = f_write(fp, zeros, n, &w)) != FR_OK) return res;
                // The caller can recognise this by comparing f_tell with the offset it asked for.
                if (w < n) return FR_OK;  // volume full: stays where it got to
            }
            return FR_OK;
        }
    }
    fp->fptr = ofs;
    return FR_OK;
}

FRESULT f_expand(FIL* fp, FSIZE_t fsz, BYTE opt) {
    if (fp == nullptr) return FR_INVALID_OBJECT;
    FRESULT res = validate(&fp->obj, fp->flavour);
    if (res != FR_OK) return res;
    if (fp->err) return FRESULT(fp->err);
    FileState* s = state_of(fp);
    Volume* v = s->v;
    // Only a file without any cluster qualifies, so there is never an old chain to extend or to
    // lose.
    if (!(fp->flag & FA_WRITE) || fsz == 0 || fp->obj.objsize != 0 || s->sclust != 0) return FR_DENIED;
    if (v->fs_type != FS_EXFAT && fsz > 0xFFFFFFFFull) return FR_DENIED;
    const FSIZE_t bytes_per_cluster = FSIZE_t(v->csize) * kSS;
    // Rounds up to whole clusters: 10000 bytes in clusters of 4096 need 3. The count stays in 64
    // bits until it is known to fit the volume.
    const FSIZE_t need64 = (fsz + bytes_per_cluster - 1) / bytes_per_cluster;
    if (need64 > v->n_fatent - 2) return FR_DENIED;
    const DWORD need = DWORD(need64);
    // The first run of free clusters long enough.
    DWORD start = 2, run = 0;
    // A used cluster sets the count back to 0, and the next free one becomes the new start. The
    // loop ends as soon as the run is long enough.
    for (DWORD c = 2; c < v->n_fatent && run < need; ++c) {
        const bool free = cluster_is_free(v, c, &res);
        if (res != FR_OK) return res;
        if (!free) {
            run = 0;
        } else if (run++ == 0) {
            start = c;
        }
    }
    if (run < need) return FR_DENIED;
    if (opt == 0) return FR_OK;
    for (DWORD i = 0; i < need; ++i) {
        const DWORD c = start + i;
        // The chain is written on exFAT too, together with the bitmap bits, so the file is handled
        // as a chained one and can grow later.
        if ((res = put_fat(v, c, i + 1 < need ? c + 1 : 0x0FFFFFFF)) != FR_OK) return res;
        if (v->fs_type == FS_EXFAT && (res = bitmap_set(v, c, true)) != FR_OK) return res;
    }
    s->sclust = start;
    s->clust = 0;
    fp->obj.objsize = fsz;
    s->modified = true;
    // The next allocation then starts its search behind this area.
    v->last_clst = start + need - 1;
    if (v->free_clst != 0xFFFFFFFF) v->free_clst = v->free_clst >= need ? v->free_clst - need : 0;
    v->fsi_dirty = true;
    return FR_OK;
}

FRESULT f_truncate(FIL* fp) {
    if (fp == nullptr) return FR_INVALID_OBJECT;
    FRESULT res = validate(&fp->obj, fp->flavour);
    if (res != FR_OK) return res;
    if (!(fp->flag & FA_WRITE)) return FR_DENIED;
    FileState* s = state_of(fp);
    if (fp->fptr >= fp->obj.objsize) return FR_OK;
    // The buffer may hold bytes before the cut that are not on the card yet. It is emptied at the
    // end because its sector may be among those freed.
    if ((res = flush_buffer(s)) != FR_OK) return res;
    // The entry takes its new size on the card first: power lost before the clusters are freed
    // leaves a chain longer than the file (clusters allocated to nothing), never a size that
    // runs past the chain or an entry naming free clusters.
    const DWORD first = s->sclust;
    fp->obj.objsize = fp->fptr;
    // `first` was saved because the entry must stop naming the chain before that chain is freed.
    if (fp->fptr == 0) s->sclust = 0;
    if ((res = update_entry(fp)) != FR_OK) return res;
    if (fp->fptr == 0) {
        res = remove_chain(s->v, first);
    } else {
        DWORD last = 0;
        // The last cluster to keep is the one with the byte before the position: cutting to
        // exactly 4096 bytes with 4096-byte clusters keeps one cluster, not two.
        if ((res = cluster_at(s, fp->fptr - 1, &last)) != FR_OK) return res;
        FRESULT err = FR_OK;
        const DWORD next = next_cluster(s->v, last, &err);
        if (err != FR_OK) return err;
        // The kept part is ended before the rest is freed, so the file's chain does not lead into
        // clusters that are already free.
        if ((res = put_fat(s->v, last, 0x0FFFFFFF)) != FR_OK) return res;
        if (next != 0) res = remove_chain(s->v, next);
    }
    if (res != FR_OK) return res;
    // The shortened FAT may still be in the window only. Leaving the file marked as modified makes
    // the next f_sync go through update_entry and sync_fs, which write it.
    s->modified = true;
    s->bufsect = 0;
    s->dirty = false;
    // The remembered cluster may have been freed, so the next access starts from the first
    // cluster.
    s->clust = 0;
    return FR_OK;
}

FRESULT f_sync(FIL* fp) {
    if (fp == nullptr) return FR_INVALID_OBJECT;
    FRESULT res = validate(&fp->obj, fp->flavour);
    if (res != FR_OK) return res;
    FileState* s = state_of(fp);
    // Data goes before the entry: if power is lost in between, the card has bytes the entry does
    // not mention yet, not a size covering bytes that were never written.
    if ((res = flush_buffer(s)) != FR_OK) return res;
    if (s->modified) return update_entry(fp);
    return FR_OK;
}

FRESULT f_opendir(DIR* dp, const TCHAR* path) {
    if (dp == nullptr || path == nullptr) return FR_INVALID_OBJECT;
    dp->obj.fs = nullptr;
    dp->flavour = 0;
    Lookup l;
    FRESULT res = follow(path, &l);
    if (res != FR_OK) return res;
    if (!l.exists) return FR_NO_PATH;
    DWORD clust = 0, contig = 0;
    if (!l.is_root) {
        if (!(l.found.attr & AM_DIR)) return FR_NO_PATH;
        clust = l.found.sclust;
        contig = l.found.contig;
        if (clust < 2 || clust >= l.v->n_fatent) return FR_INT_ERR;
    }
    auto* s = static_cast<DirState*>(malloc(sizeof(DirState)));
    s->v = l.v;
    s->pos = {clust, 0, 0, 0, contig};
    // A directory that cannot be positioned is treated as one without entries, so f_readdir
    // answers with an empty name.
    s->end = dir_seek(l.v, &s->pos, 0) != FR_OK;
    dp->obj.fs = l.fs;
    dp->obj.id = l.v->id;
    dp->index = 0;
    dp->flavour = reinterpret_cast<uintptr_t>(s);
    return FR_OK;
}

FRESULT f_closedir(DIR* dp) {
    if (dp == nullptr) return FR_INVALID_OBJECT;
    FRESULT res = validate(&dp->obj, dp->flavour);
    if (res != FR_OK) return res;
    free(reinterpret_cast<void*>(dp->flavour));
    dp->flavour = 0;
    dp->obj.fs = nullptr;
    return FR_OK;
}

FRESULT f_readdir(DIR* dp, FILINFO* fno) {
    if (dp == nullptr) return FR_INVALID_OBJECT;
    FRESULT res = validate(&dp->obj, dp->flavour);
    if (res != FR_OK) return res;
    auto* s = reinterpret_cast<DirState*>(dp->flavour);
    // f_rewinddir comes in here with a null `fno`. Seeking again also clears `end`, so a listing
    // that was finished can be repeated.
    if (fno == nullptr) {  // rewind
        s->end = dir_seek(s->v, &s->pos, 0) != FR_OK;
        dp->index = 0;
        return FR_OK;
    }
    fno->fname[0] = '\0';
    // The end is reported by FR_OK with an empty name, and stays so in repeated calls until the
    // directory is rewound.
    if (s->end) return FR_OK;
    // Found holds a full long name and is larger than half a kilobyte, so it is taken from the
    // heap rather than the stack. Each way out below has to release it.
    Found* f = static_cast<Found*>(malloc(sizeof(Found)));
    res = dir_read(s->v, &s->pos, f);
    if (res == FR_NO_FILE) {
        s->end = true;
        free(f);
        return FR_OK;
    }
    if (res == FR_OK) {
        entry_name(f, fno->fname, sizeof fno->fname, fno->altname);
        fno->fattrib = f->attr;
        fno->fsize = (f->attr & AM_DIR) ? 0 : f->size;
        fno->fdate = f->date;
        fno->ftime = f->time;
        // dir_read leaves the position on the entry it returned, so it is moved on here for the
        // next call. If that step meets the end, this entry is still delivered and only the next
        // call reports the end.
        const FRESULT next = dir_next(s->v, &s->pos, false);
        if (next == FR_NO_FILE) {
            s->end = true;
        } else if (next != FR_OK) {
            res = next;
        }
        dp->index = s->pos.index;
    }
    free(f);
    return res;
}

FRESULT f_stat(const TCHAR* path, FILINFO* fno) {
    Lookup* l = static_cast<Lookup*>(malloc(sizeof(Lookup)));
    FRESULT res = follow(path, l);
    // follow reports a missing last component as FR_OK, so `exists` has to be tested. The root has
    // no directory entry that could be described.
    if (res == FR_OK && (l->is_root || !l->exists)) res = l->is_root ? FR_INVALID_NAME : FR_NO_FILE;
    if (res == FR_OK && fno != nullptr) {
        entry_name(&l->found, fno->fname, sizeof fno->fname, fno->altname);
        fno->fattrib = l->found.attr;
        fno->fsize = (l->found.attr & AM_DIR) ? 0 : l->found.size;
        fno->fdate = l->found.date;
        fno->ftime = l->found.time;
    }
    free(l);
    return res;
}

FRESULT f_unlink(const TCHAR* path) {
    Lookup* l = static_cast<Lookup*>(malloc(sizeof(Lookup)));
    FRESULT res = follow(path, l);
    if (res == FR_OK && (l->is_root || !l->exists)) res = l->is_root ? FR_INVALID_NAME : FR_NO_FILE;
    if (res == FR_OK && (l->found.attr & AM_RDO)) res = FR_DENIED;
    if (res == FR_OK && (l->found.attr & AM_DIR)) {
        // Only an empty directory goes.
        DirPos d{l->found.sclust, 0, 0, 0, l->found.contig};
        Found* f = static_cast<Found*>(malloc(sizeof(Found)));
        FRESULT r = dir_seek(l->v, &d, 0);
        // One entry is enough to know that the directory is in use. dir_read passes over "." and
        // "..", so an empty FAT directory gives FR_NO_FILE here.
        if (r == FR_OK) r = dir_read(l->v, &d, f);
        if (r == FR_OK) res = FR_DENIED;
        else if (r != FR_NO_FILE) res = r;
        free(f);
    }
    if (res == FR_OK) {
        if (l->v->fs_type == FS_EXFAT) {
            // Every entry of its set marked unused.
            BYTE set[kMaxSet * kDirEntry];
            UINT count = 0;
            res = exfat_load_set(l->v, l->found.pos, set, &count);
            // Clearing the in-use bit turns 0x85, 0xC0 and 0xC1 into 0x05, 0x40 and 0x41. The
            // checksum is not renewed, as an unused set is not read as a file.
            for (UINT i = 0; res == FR_OK && i < count; ++i) set[i * kDirEntry] &= 0x7F;
            DirPos at = l->found.pos;
            for (UINT i = 0; res == FR_OK && i < count; ++i) {
                if (i > 0) res = dir_next(l->v, &at, false);
                if (res == FR_OK) res = move_window(l->v, at.sect);
                if (res == FR_OK) {
                    memcpy(dir_entry(l->v, &at), set + i * kDirEntry, kDirEntry);
                    l->v->wflag = true;
                }
            }
        } else {
            res = dir_remove(l->v, &l->found);
        }
    }
    // The clusters go after the entry. The changed directory sector is in the window, and the
    // first move to a FAT or bitmap sector writes it out, so the entry is gone on the card before
    // its clusters become free.
    if (res == FR_OK && l->found.sclust != 0) res = remove_chain(l->v, l->found.sclust, l->found.contig);
    if (res == FR_OK) res = sync_fs(l->v);
    free(l);
    return res;
}

FRESULT f_mkdir(const TCHAR* path) {
    Lookup* l = static_cast<Lookup*>(malloc(sizeof(Lookup)));
    FRESULT res = follow(path, l);
    if (res == FR_OK && (l->is_root || l->exists)) res = FR_EXIST;
    DWORD clst = 0;
    if (res == FR_OK) {
        FRESULT err = FR_OK;
        // The cluster is taken and cleared before any entry names it, so the new directory never
        // shows old data as entries.
        clst = create_chain(l->v, 0, &err);
        res = err != FR_OK ? err : clst == 0 ? FR_DENIED : FR_OK;
    }
    if (res == FR_OK) res = zero_cluster(l->v, clst);
    if (res == FR_OK && l->v->fs_type == FS_EXFAT) {
        Volume* v = l->v;
        DirPos pos;
        // An exFAT directory has no "." and ".." entries, and its length is stored in its entry
        // set, here one cluster.
        res = exfat_register(v, DirRef{l->dir_clust, l->dir_contig}, l->dir_has_entry ? &l->dir_entry : nullptr, l->name,
                             l->name_len, AM_DIR, clst, FSIZE_t(v->csize) * kSS, &pos);
        // Without an entry nothing would refer to the cluster, so it is given back. The first
        // error is the one returned.
        if (res != FR_OK) (void)remove_chain(v, clst);
        if (res == FR_OK) res = sync_fs(v);
    } else if (res == FR_OK) {
        Volume* v = l->v;
        // "." and ".." entries.
        res = move_window(v, clst2sect(v, clst));
        if (res == FR_OK) {
            const DWORD tm = get_fattime();
            for (int i = 0; i < 2; ++i) {
                BYTE* e = v->win + i * kDirEntry;
                memset(e, ' ', 11);
                e[0] = '.';
                if (i == 1) e[1] = '.';
                e[11] = AM_DIR;
                st16(e + 22, WORD(tm));
                st16(e + 24, WORD(tm >> 16));
                // "." names the directory itself and ".." its parent. A parent that is the root is
                // written as 0, on FAT32 as well, where the root does have a cluster number.
                set_entry_cluster(v, e, i == 0 ? clst : l->dir_clust);  // 0: the root
            }
            v->wflag = true;
        }
        DirPos pos;
        if (res == FR_OK) res = dir_register(v, l->dir_clust, l->name, l->name_len, AM_DIR, clst, &pos);
        if (res != FR_OK) (void)remove_chain(v, clst);
        if (res == FR_OK) res = sync_fs(v);
    }
    free(l);
    return res;
}

FRESULT f_getfree(const TCHAR* path, DWORD* nclst, FATFS** fatfs) {
    const TCHAR* p = path != nullptr ? path : "";
    Volume* v = nullptr;
    FATFS* fs = nullptr;
    FRESULT res = get_volume(&p, &v, &fs);
    if (res != FR_OK) return res;
    // Counting reads the whole FAT or bitmap, so it is done only when no plausible count is known.
    // After that, allocation and release keep the number up to date.
    if (v->free_clst == 0xFFFFFFFF || v->free_clst > v->n_fatent - 2) {
        DWORD n = 0;
        if (v->fs_type == FS_EXFAT) {
            if ((res = count_free_in_bitmap(v, &n)) != FR_OK) return res;
        } else {
            for (DWORD c = 2; c < v->n_fatent; ++c) {
                FRESULT err = FR_OK;
                // An entry of 0 is a free cluster. All 16 or 32 bits of used, ending and bad
                // entries give something else, so no further test is needed.
                const DWORD val = get_fat(v, c, &err);
                if (err != FR_OK) return err;
                if (val == 0) ++n;
            }
        }
        v->free_clst = n;
        v->fsi_dirty = true;
    }
    if (nclst != nullptr) *nclst = v->free_clst;
    if (fatfs != nullptr) {
        *fatfs = fs;
        fs->free_clst = v->free_clst;
    }
    return FR_OK;
}

FRESULT f_getlabel(const TCHAR* path, TCHAR* label, DWORD* vsn) {
    const TCHAR* p = path;
    Volume* v = nullptr;
    FRESULT res = get_volume(&p, &v);
    if (res != FR_OK) return res;
    if (label != nullptr && v->fs_type == FS_EXFAT) {
        label[0] = '\0';
        DirPos d{0, 0, 0, 0};
        res = dir_seek(v, &d, 0);
        while (res == FR_OK) {
            if ((res = move_window(v, d.sect)) != FR_OK) return res;
            const BYTE* e = dir_entry(v, &d);
            if (e[0] == 0) break;
            if (e[0] == 0x83) {
                // At most 11 characters are taken whatever the entry claims, so 12 bytes are
                // enough for `label`, including the final zero.
                const int n = e[1] <= 11 ? e[1] : 11;
                int o = 0;
                for (int i = 0; i < n; ++i) {
                    const BYTE c = from_unicode(ld16(e + 2 + 2 * i));
                    label[o++] = char(c != 0 ? c : '?');
                }
                label[o] = '\0';
                break;
            }
            res = dir_next(v, &d, false);
        }
        if (res == FR_NO_FILE) res = FR_OK;
        if (res != FR_OK) return res;
        // The exFAT label is complete; the null pointer makes the FAT search below pass over it
        // and leaves only the serial number.
        label = nullptr;
    }
    if (label != nullptr) {
        label[0] = '\0';
        DirPos d{0, 0, 0, 0};
        res = dir_seek(v, &d, 0);
        while (res == FR_OK) {
            if ((res = move_window(v, d.sect)) != FR_OK) break;
            const BYTE* e = dir_entry(v, &d);
            if (e[0] == 0) break;
            // The attribute must be exactly the volume bit. Long-name entries also contain that
            // bit, but as part of 0x0F.
            if (e[0] != kDeleted && (e[11] & 0x3F) == kAttrVol) {
                int n = 11;
                while (n > 0 && e[n - 1] == ' ') --n;
                memcpy(label, e, size_t(n));
                label[n] = '\0';
                break;
            }
            res = dir_next(v, &d, false);
        }
        if (res == FR_NO_FILE) res = FR_OK;
        if (res != FR_OK) return res;
    }
    if (vsn != nullptr) {
        if ((res = move_window(v, v->base)) != FR_OK) return res;
        *vsn = ld32(v->win + (v->fs_type == FS_EXFAT ? 100 : v->fs_type == FS_FAT32 ? 67 : 39));
    }
    return FR_OK;
}

FRESULT f_setlabel(const TCHAR* label) {
    // The label may begin with a drive number, so "1:MUSIC" names volume 1. Without one it goes to
    // volume 0.
    const TCHAR* p = label;
    Volume* v = nullptr;
    FRESULT res = get_volume(&p, &v);
    if (res != FR_OK) return res;
    if (v->fs_type == FS_EXFAT) {
        // The label entry: up to 11 characters of UTF-16, in the root directory.
        WORD chars[11];
        BYTE n = 0;
        for (; *p && n < 11; ++p) {
            const BYTE c = BYTE(*p);
            if (c < 0x20 || strchr("\"*/:<>?\\|\x7F", c) != nullptr) return FR_INVALID_NAME;
            chars[n++] = to_unicode(c);
        }
        if (*p) return FR_INVALID_NAME;
        DirPos d{0, 0, 0, 0};
        DirPos slot{};
        bool found = false;
        res = dir_seek(v, &d, 0);
        while (res == FR_OK) {
            if ((res = move_window(v, d.sect)) != FR_OK) return res;
            const BYTE t = dir_entry(v, &d)[0];
            // An existing label is reused in preference to a free place, so the search goes on
            // after the first free entry until it meets the label or the end. Otherwise a volume
            // could get two labels.
            if (t == 0x83 || (!found && (t & 0x80) == 0)) {
                slot = d;
                found = true;
                if (t == 0x83) break;
            }
            if (t == 0) break;
            res = dir_next(v, &d, false);
        }
        if (res != FR_OK && res != FR_NO_FILE) return res;
        if (!found) return FR_DENIED;
        if ((res = move_window(v, slot.sect)) != FR_OK) return res;
        BYTE* e = dir_entry(v, &slot);
        memset(e, 0, kDirEntry);
        e[0] = 0x83;
        e[1] = n;
        for (BYTE i = 0; i < n; ++i) st16(e + 2 + 2 * i, chars[i]);
        v->wflag = true;
        return sync_fs(v);
    }
    BYTE name[11];
    memset(name, ' ', 11);
    size_t n = 0;
    for (; *p && n < 11; ++p) {
        // FAT labels are stored in upper case and padded with blanks to 11 bytes, in the form of a
        // short name but without a dot.
        const BYTE c = upper_oem(BYTE(*p));
        if (c < 0x20 || strchr("\"*+,./:;<=>?[\\]|\x7F", c) != nullptr) return FR_INVALID_NAME;
        name[n++] = c;
    }
    if (*p) return FR_INVALID_NAME;
    DirPos d{0, 0, 0, 0};
    res = dir_seek(v, &d, 0);
    DirPos free_slot{};
    bool have_free = false;
    while (res == FR_OK) {
        if ((res = move_window(v, d.sect)) != FR_OK) return res;
        BYTE* e = dir_entry(v, &d);
        if (e[0] == 0 || e[0] == kDeleted) {
            if (!have_free) {
                free_slot = d;
                have_free = true;
            }
            if (e[0] == 0) break;
        } else if ((e[11] & 0x3F) == kAttrVol) {
            // An empty label deletes the entry, and the boot sector then gets the customary text
            // for a volume without a name.
            if (n == 0) {
                e[0] = kDeleted;
            } else {
                memcpy(e, name, 11);
            }
            v->wflag = true;
            return copy_label_to_boot_sector(v, n == 0 ? reinterpret_cast<const BYTE*>("NO NAME    ") : name);
        }
        res = dir_next(v, &d, false);
    }
    if (res != FR_OK && res != FR_NO_FILE) return res;
    if (n == 0) return FR_OK;
    if (!have_free) {
        d = {0, 0, 0, 0};
        res = dir_seek(v, &d, 0);
        DWORD i = 0;
        while (res == FR_OK) {
            if ((res = move_window(v, d.sect)) != FR_OK) return res;
            if (dir_entry(v, &d)[0] == 0) break;
            // The root has no free entry, so it is walked to its end and stretched. On FAT12/16
            // the root cannot grow and FR_DENIED comes back.
            res = dir_next(v, &d, true);
            if (++i > 0x10000) return FR_DENIED;
        }
        if (res != FR_OK) return res;
        free_slot = d;
    }
    if ((res = move_window(v, free_slot.sect)) != FR_OK) return res;
    BYTE* e = dir_entry(v, &free_slot);
    memset(e, 0, kDirEntry);
    memcpy(e, name, 11);
    e[11] = kAttrVol;
    v->wflag = true;
    return copy_label_to_boot_sector(v, name);
}

FRESULT f_mkfs(const TCHAR* path, BYTE opt, DWORD au, void* work, UINT len) {
    if (work == nullptr || len < kSS) return FR_NOT_ENOUGH_CORE;
    const TCHAR* p = path != nullptr ? path : "";
    const int vol = volume_of(&p);
    if (vol < 0 || vol >= FF_VOLUMES) return FR_INVALID_DRIVE;
    const BYTE pdrv = 0;
    // The mounted state describes the old file system and is dropped without writing its window.
    // The FATFS stays registered, so the next call that uses the volume mounts the new one.
    if (g_volumes[vol] != nullptr && g_volumes[vol]->flavour != 0) {
        free(reinterpret_cast<void*>(g_volumes[vol]->flavour));
        g_volumes[vol]->flavour = 0;
        g_volumes[vol]->fs_type = 0;
    }
    if (disk_initialize(pdrv) & STA_NOINIT) return FR_NOT_READY;
    BYTE* buf = static_cast<BYTE*>(work);
    Partition part{};
    bool table = false;
    DWORD total = 0;
    if (disk_ioctl(pdrv, GET_SECTOR_COUNT, &total) != RES_OK) return FR_DISK_ERR;
    FRESULT res = locate(pdrv, vol, buf, &part, &table);
    if (res == FR_NO_FILESYSTEM && !table && vol == 0) {
        part = {0, total};
        res = FR_OK;
    }
    if (res != FR_OK) return res;
    // exFAT is taken when it is the only type allowed, or when the volume has at least 0x4000000
    // sectors, which is 32 GiB. Smaller volumes become FAT if the caller permits it.
    if ((opt & FM_EXFAT) && ((opt & (FM_FAT | FM_FAT32)) == 0 || part.size >= 0x4000000)) {
        return mkfs_exfat(pdrv, vol, part, table, au, buf);
    }
    if ((opt & (FM_FAT | FM_FAT32)) == 0) return FR_MKFS_ABORTED;
    // Cluster size: what the caller asks, else by volume size.
    const DWORD sz = part.size;
    DWORD csize = au / kSS;
    if (csize == 0) csize = sz <= 16384 ? 1 : sz <= 131072 ? 4 : sz <= 1048576 ? 8 : sz <= 16777216 ? 8 : sz <= 33554432 ? 16 : 32;
    if ((csize & (csize - 1)) != 0 || csize > 128) return FR_INVALID_PARAMETER;
    BYTE type;
    const bool allow_fat = (opt & FM_FAT) != 0, allow_fat32 = (opt & FM_FAT32) != 0;
    // If both kinds are allowed, volumes from 131072 sectors (64 MiB) on start as FAT32 and
    // smaller ones as FAT16. This is a first choice; the loop below changes it when the cluster
    // count does not suit.
    type = allow_fat32 && (!allow_fat || sz >= 131072) ? FS_FAT32 : FS_FAT16;
    DWORD rsvd, n_root, fat_size, nclst;
    for (;;) {
        rsvd = type == FS_FAT32 ? 32 : 1;
        n_root = type == FS_FAT32 ? 0 : 512;
        const DWORD root_sects = n_root * kDirEntry / kSS;
        // Clusters and FAT size that fit together.
        nclst = (sz - rsvd - root_sects) / csize;
        // The data area shrinks as the FATs grow and the other way round, so the two are computed
        // in turn a few times. The factor 2 stands for the two FAT copies.
        for (int i = 0; i < 4; ++i) {
            const DWORD bytes = type == FS_FAT32 ? (nclst + 2) * 4 : type == FS_FAT16 ? (nclst + 2) * 2 : ((nclst + 2) * 3 + 1) / 2;
            fat_size = (bytes + kSS - 1) / kSS;
            nclst = (sz - rsvd - 2 * fat_size - root_sects) / csize;
        }
        // The type follows from the number of clusters, exactly as mount_volume will judge it.
        // Recording another type than the count gives would make the volume be read with the wrong
        // entry width.
        if (type == FS_FAT16 && nclst <= kMaxFat12) type = FS_FAT12;
        else if (type == FS_FAT16 && nclst > kMaxFat16) {
            // Larger clusters keep it FAT16 when FAT32 is not wanted.
            if (!allow_fat32 && au == 0 && csize < 128) {
                csize *= 2;
                continue;
            }
            if (!allow_fat32) return FR_MKFS_ABORTED;
            type = FS_FAT32;
            continue;
        } else if (type == FS_FAT32 && nclst <= kMaxFat16) {
            // FAT32 needs more clusters than FAT16 can count: smaller ones, if they may be.
            if (au == 0 && csize > 1) {
                csize /= 2;
                continue;
            }
            if (!allow_fat) return FR_MKFS_ABORTED;
            type = FS_FAT16;
            continue;
        }
        if (type == FS_FAT12) {
            // The sizes so far were worked out for FAT16's two bytes per entry. FAT12 needs one
            // and a half, so the FAT becomes smaller.
            const DWORD bytes = ((nclst + 2) * 3 + 1) / 2;
            fat_size = (bytes + kSS - 1) / kSS;
            nclst = (sz - rsvd - 2 * fat_size - n_root * kDirEntry / kSS) / csize;
        }
        break;
    }
    if (nclst < 16) return FR_MKFS_ABORTED;
    const DWORD root_sects = n_root * kDirEntry / kSS;
    // Boot sector.
    memset(buf, 0, kSS);
    const BYTE boot[] = {0xEB, 0xFE, 0x90};
    memcpy(buf, boot, 3);
    memcpy(buf + 3, "TORVANE ", 8);
    st16(buf + 11, kSS);
    buf[13] = BYTE(csize);
    st16(buf + 14, WORD(rsvd));
    buf[16] = 2;
    st16(buf + 17, WORD(n_root));
    // A count below 65536 goes into the 16-bit field and leaves the 32-bit one zero; a larger
    // count does the opposite. mount_volume reads them by the same rule.
    if (sz < 0x10000) st16(buf + 19, WORD(sz)); else st32(buf + 32, sz);
    buf[21] = 0xF8;
    st16(buf + 24, 63);
    st16(buf + 26, 255);
    st32(buf + 28, part.base);
    // Adding the partition's start gives two volumes formatted at the same moment different serial
    // numbers.
    const DWORD vsn = get_fattime() + part.base;
    if (type == FS_FAT32) {
        // On FAT32 the root begins at cluster 2, FSInfo is in sector 1 and the copy of the boot
        // sector in sector 6, all within the 32 reserved sectors.
        st32(buf + 36, fat_size);
        st32(buf + 44, 2);
        st16(buf + 48, 1);
        st16(buf + 50, 6);
        buf[64] = 0x80;
        buf[66] = 0x29;
        st32(buf + 67, vsn);
        memcpy(buf + 71, "NO NAME    FAT32   ", 19);
    } else {
        st16(buf + 22, WORD(fat_size));
        buf[36] = 0x80;
        buf[38] = 0x29;
        st32(buf + 39, vsn);
        memcpy(buf + 43, "NO NAME    ", 11);
        memcpy(buf + 54, type == FS_FAT12 ? "FAT12   " : "FAT16   ", 8);
    }
    st16(buf + 510, 0xAA55);
    if (disk_write(pdrv, buf, part.base, 1) != RES_OK) return FR_DISK_ERR;
    if (type == FS_FAT32) {
        if (disk_write(pdrv, buf, part.base + 6, 1) != RES_OK) return FR_DISK_ERR;
        memset(buf, 0, kSS);
        st32(buf, 0x41615252);
        st32(buf + 484, 0x61417272);
        // One cluster is already used by the root directory, so the free count starts one below
        // the number of clusters.
        st32(buf + 488, nclst - 1);
        st32(buf + 492, 2);
        st16(buf + 510, 0xAA55);
        if (disk_write(pdrv, buf, part.base + 1, 1) != RES_OK) return FR_DISK_ERR;
        if (disk_write(pdrv, buf, part.base + 7, 1) != RES_OK) return FR_DISK_ERR;
    }
    // FATs, with the media entries and (FAT32) the root directory's cluster.
    for (int f = 0; f < 2; ++f) {
        const LBA_t first = part.base + rsvd + LBA_t(f) * fat_size;
        for (DWORD i = 0; i < fat_size; ++i) {
            memset(buf, 0, kSS);
            if (i == 0) {
                if (type == FS_FAT32) {
                    st32(buf, 0x0FFFFFF8);
                    st32(buf + 4, 0x0FFFFFFF);
                    // Cluster 2 is the root directory and a chain of one, so it gets an end mark.
                    // Without it the entry would read as free and the root could be handed out to
                    // a file.
                    st32(buf + 8, 0x0FFFFFFF);
                } else if (type == FS_FAT16) {
                    // Stored low byte first, this fills both reserved 16-bit entries, with 0xFFF8
                    // and 0xFFFF. The FAT12 value below does the same for two 12-bit entries in
                    // three bytes.
                    st32(buf, 0xFFFFFFF8);
                } else {
                    st32(buf, 0x00FFFFF8);
                }
            }
            if (disk_write(pdrv, buf, first + i, 1) != RES_OK) return FR_DISK_ERR;
        }
    }
    // The root directory, empty.
    memset(buf, 0, kSS);
    const LBA_t root = part.base + rsvd + 2 * fat_size;
    // On FAT32 the root is the first cluster behind the FATs, so one cluster is cleared. Otherwise
    // it is the fixed block of 32 sectors.
    const DWORD root_count = type == FS_FAT32 ? csize : root_sects;
    for (DWORD i = 0; i < root_count; ++i) {
        if (disk_write(pdrv, buf, root + i, 1) != RES_OK) return FR_DISK_ERR;
    }
    // The partition's type in the table follows the file system.
    if (table) {
        if (disk_read(pdrv, buf, 0, 1) != RES_OK) return FR_DISK_ERR;
        // 0x0C is FAT32 addressed by sector number and 0x01 FAT12. FAT16 is 0x04 below 65536
        // sectors and 0x06 from there on. The table is read again because `buf` held other sectors
        // meanwhile.
        buf[446 + 16 * vol + 4] = type == FS_FAT32 ? 0x0C : type == FS_FAT16 ? (sz < 65536 ? 0x04 : 0x06) : 0x01;
        if (disk_write(pdrv, buf, 0, 1) != RES_OK) return FR_DISK_ERR;
    }
    if (disk_ioctl(pdrv, CTRL_SYNC, nullptr) != RES_OK) return FR_DISK_ERR;
    return FR_OK;
}

FRESULT f_fdisk(BYTE pdrv, const DWORD* szt, void* work) {
    if (szt == nullptr || work == nullptr) return FR_INVALID_PARAMETER;
    if (disk_initialize(pdrv) & STA_NOINIT) return FR_NOT_READY;
    DWORD total = 0;
    if (disk_ioctl(pdrv, GET_SECTOR_COUNT, &total) != RES_OK) return FR_DISK_ERR;
    BYTE* buf = static_cast<BYTE*>(work);
    memset(buf, 0, kSS);
    constexpr DWORD kAlign = 2048;  // partitions start on 1 MiB boundaries
    DWORD next = kAlign;
    // The list ends at a zero or where the drive is used up, whichever comes first (a caller's
    // list that fills the drive needs no terminator).
    for (int i = 0; i < 4 && total - next >= kAlign && szt[i] != 0; ++i) {
        // A value up to 100 is a percentage of the drive and a larger one a number of sectors. The
        // product is formed in 64 bits, since a large drive times 100 does not fit 32.
        DWORD size = szt[i] <= 100 ? DWORD(uint64_t(total) * szt[i] / 100) : szt[i];
        if (size >= total - next) {
            size = total - next;  // the last partition takes the rest
        } else if (size >= kAlign) {
            // Rounded down so that the next partition starts on a boundary too. Half of 4000000
            // sectors is 2000000, which becomes 1998848 or 976 times 2048.
            size -= size % kAlign;
        }
        BYTE* e = buf + 446 + 16 * i;
        // The cylinder, head and sector fields get their conventional maximum, which tells readers
        // to use the sector numbers at 8 and 12.
        e[1] = 0xFE;
        e[2] = 0xFF;
        e[3] = 0xFF;
        // A first value that marks the entry as used; f_mkfs replaces it with the type of the file
        // system it creates.
        e[4] = 0x07;
        e[5] = 0xFE;
        e[6] = 0xFF;
        e[7] = 0xFF;
        st32(e + 8, next);
        st32(e + 12, size);
        next += size;
    }
    st16(buf + 510, 0xAA55);
    if (disk_write(pdrv, buf, 0, 1) != RES_OK) return FR_DISK_ERR;
    return disk_ioctl(pdrv, CTRL_SYNC, nullptr) == RES_OK ? FR_OK : FR_DISK_ERR;
}

}  // extern "C"
