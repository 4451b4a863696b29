#include "fatfs/folder_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "diskio.h"
#include "board/board.h"
#include "sim/simulation.h"

namespace fs = std::filesystem;

namespace sim {
namespace {

constexpr const char* kForbidden = "\"*:<>?|";

bool valid_name(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.size() > FF_MAX_LFN) return false;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F || std::strchr(kForbidden, c) != nullptr) return false;
    }
    return true;
}

// FAT drops trailing dots and blanks from a name.
std::string fat_name(const std::string& name) {
    size_t length = name.size();
    while (length > 0 && (name[length - 1] == '.' || name[length - 1] == ' ')) --length;
    return name.substr(0, length);
}

// Only plain directories and regular files with one link belong to the card: anything else
// (a link, a FIFO, a device node, a file that is also somewhere else) could reach the host.
bool card_object(const struct stat& st) {
    return S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink == 1);
}

bool card_object(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && card_object(st);
}

bool same_name(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

bool is_link(const fs::path& p) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(p, ec));
}

// The entry of `folder` whose name matches `name` as FAT compares names: an exact match first,
// else the first case-insensitive match in byte order (host folders list in no fixed order).
bool find_entry(const fs::path& folder, const std::string& name, fs::path& found) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(folder / name, ec))) {
        found = folder / name;
        return true;
    }
    std::string best;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string candidate = entry.path().filename().string();
        if (same_name(fat_name(candidate), name) && (best.empty() || candidate < best)) best = candidate;
    }
    if (best.empty()) return false;
    found = folder / best;
    return true;
}

// The card's bus time for a transfer, spent by the context that asked for it.
void charge_transfer(uint64_t offset, uint64_t size) {
    Simulation* s = Simulation::current();
    if (s != nullptr) s->consume(SdCard::transfer_cycles(offset, size, kCpuHz));
}

void clear_folder(const fs::path& folder) {
    std::error_code ec;
    // remove_all deletes links themselves, never what they point at.
    for (const auto& entry : fs::directory_iterator(folder, ec)) fs::remove_all(entry.path(), ec);
}

}  // namespace

void FolderFileSystem::reset() {
    for (int volume = 0; volume < FF_VOLUMES; ++volume) forget_volume(volume);
    files_.clear();
    dirs_.clear();
    std::fill(std::begin(mounted_), std::end(mounted_), nullptr);
    std::fill(std::begin(mount_id_), std::end(mount_id_), 0);
}

void FolderFileSystem::forget_volume(int volume) {
    for (OpenFile& file : files_) {
        if (file.fd >= 0 && file.volume == volume) {
            ::close(file.fd);
            file.fd = -1;
        }
    }
    for (OpenDir*& dir : dirs_) {
        if (dir != nullptr && dir->volume == volume) {
            delete dir;
            dir = nullptr;
        }
    }
    ++mount_id_[volume];  // handles opened before are no longer valid
}

FRESULT FolderFileSystem::volume_of(const TCHAR*& path, int& volume) const {
    if (path == nullptr) return FR_INVALID_NAME;
    volume = 0;
    if (path[0] != '\0' && path[1] == ':') {
        if (path[0] < '0' || path[0] > '9') return FR_INVALID_DRIVE;
        volume = path[0] - '0';
        if (volume >= FF_VOLUMES) return FR_INVALID_DRIVE;
        path += 2;
    }
    return FR_OK;
}

FRESULT FolderFileSystem::check_volume(int volume) const {
    if (mounted_[volume] == nullptr) return FR_NOT_ENABLED;
    if (!card_.present() || (disk_status(0) & STA_NOINIT) != 0) return FR_NOT_READY;
    const fs::path folder = card_.volume_folder(volume);
    std::error_code ec;
    if (is_link(folder) || !fs::is_directory(folder, ec)) return FR_NO_FILESYSTEM;
    return FR_OK;
}

FRESULT FolderFileSystem::split(const char* path, std::vector<std::string>& parts) {
    std::string part;
    for (const char* c = path;; ++c) {
        if (*c == '/' || *c == '\\' || *c == '\0') {
            if (!part.empty()) parts.push_back(part);
            part.clear();
            if (*c == '\0') break;
        } else {
            part.push_back(*c);
        }
    }
    for (std::string& p : parts) {
        if (!valid_name(p)) return FR_INVALID_NAME;
        p = fat_name(p);
        if (p.empty()) return FR_INVALID_NAME;
    }
    return FR_OK;
}

FRESULT FolderFileSystem::walk(const fs::path& root, const std::vector<std::string>& parts, Location& out) {
    fs::path current = root;
    out.is_root = parts.empty();
    out.exists = true;
    out.is_dir = true;
    for (size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        fs::path found;
        if (!find_entry(current, parts[i], found)) {
            if (!last) return FR_NO_PATH;
            out.exists = false;
            out.is_dir = false;
            current /= parts[i];
            break;
        }
        // One lstat answers both: a card object is no link, so it is a folder exactly when it
        // says so itself.
        struct stat st {};
        if (::lstat(found.c_str(), &st) != 0 || !card_object(st)) return FR_INVALID_NAME;
        const bool dir = S_ISDIR(st.st_mode);
        if (!last && !dir) return FR_NO_PATH;
        current = found;
        out.is_dir = dir;
    }
    out.host = current;
    return FR_OK;
}

FRESULT FolderFileSystem::locate(const fs::path& root, const char* path, Location& out) {
    std::vector<std::string> parts;
    const FRESULT r = split(path, parts);
    return r != FR_OK ? r : walk(root, parts, out);
}

FRESULT FolderFileSystem::resolve(const TCHAR* path, Resolved& out) const {
    FRESULT r = volume_of(path, out.volume);
    if (r != FR_OK) return r;
    std::vector<std::string> parts;
    r = split(path, parts);
    if (r != FR_OK) return r;
    r = check_volume(out.volume);
    if (r != FR_OK) return r;
    return walk(card_.volume_folder(out.volume), parts, out);
}

FRESULT FolderFileSystem::file_of(FIL* fp, int& fd, bool card_needed) const {
    if (fp == nullptr || fp->obj.fs == nullptr || fp->flavour == 0 || fp->flavour > files_.size()) {
        return FR_INVALID_OBJECT;
    }
    const OpenFile& file = files_[fp->flavour - 1];
    if (file.fd < 0 || fp->obj.id != mount_id_[file.volume]) return FR_INVALID_OBJECT;
    fd = file.fd;
    // A card pulled out under an open file: whatever needs the card fails as a disk error.
    if (card_needed && !card_.present()) return FR_DISK_ERR;
    return FR_OK;
}

FRESULT FolderFileSystem::dir_of(DIR* dp, OpenDir*& dir) {
    if (dp == nullptr || dp->obj.fs == nullptr || dp->flavour == 0 || dp->flavour > dirs_.size() ||
        dirs_[dp->flavour - 1] == nullptr || dp->obj.id != mount_id_[dirs_[dp->flavour - 1]->volume]) {
        return FR_INVALID_OBJECT;
    }
    dir = dirs_[dp->flavour - 1];
    return FR_OK;
}

void FolderFileSystem::fill_info(const fs::path& host, FILINFO* fno) const {
    if (fno == nullptr) return;
    std::memset(fno, 0, sizeof *fno);
    std::error_code ec;
    const bool dir = fs::is_directory(host, ec);
    fno->fattrib = dir ? AM_DIR : AM_ARC;
    fno->fsize = dir ? 0 : fs::file_size(host, ec);
    std::strncpy(fno->fname, host.filename().c_str(), FF_MAX_LFN);
}

void FolderFileSystem::volume_geometry(int volume, FATFS* fs) const {
    const CardDescription& d = card_.description();
    fs->fs_type = FS_EXFAT;
    fs->pdrv = 0;
    fs->vol = BYTE(volume);
    fs->csize = d.cluster_sectors;
    fs->ssize = 512;
    fs->n_fatent = d.partition_sectors(volume) / d.cluster_sectors + 2;
}

uint64_t FolderFileSystem::used_clusters(int volume) const {
    const uint64_t cluster = uint64_t(card_.description().cluster_sectors) * 512;
    uint64_t clusters = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(card_.volume_folder(volume), ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_symlink(ec)) continue;
        clusters += it->is_directory(ec) ? 1 : (it->file_size(ec) + cluster - 1) / cluster;
    }
    return clusters;
}

FRESULT FolderFileSystem::mount(FATFS* fatfs, const TCHAR* path, BYTE opt) {
    int volume = 0;
    const FRESULT r = volume_of(path, volume);
    if (r != FR_OK) return r;
    if (mounted_[volume] != nullptr) mounted_[volume]->fs_type = 0;
    mounted_[volume] = fatfs;
    forget_volume(volume);
    if (fatfs == nullptr) return FR_OK;
    fatfs->fs_type = 0;
    if (opt != 1) return FR_OK;
    const FRESULT check = check_volume(volume);
    if (check != FR_OK) return check;
    volume_geometry(volume, fatfs);
    return FR_OK;
}

FRESULT FolderFileSystem::open(FIL* fp, const TCHAR* path, BYTE mode) {
    if (fp == nullptr) return FR_INVALID_OBJECT;
    std::memset(fp, 0, sizeof *fp);
    Resolved at;
    FRESULT r = resolve(path, at);
    if (r != FR_OK) return r;
    if (at.is_root) return FR_INVALID_NAME;
    const bool create = (mode & (FA_CREATE_NEW | FA_CREATE_ALWAYS | FA_OPEN_ALWAYS)) != 0;
    // Read-only host files can be read; O_NONBLOCK keeps a FIFO swapped in from blocking the open.
    int flags = ((mode & FA_WRITE) != 0 ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    if (at.exists) {
        if (mode & FA_CREATE_NEW) return FR_EXIST;
        if (at.is_dir) return create ? FR_DENIED : FR_NO_FILE;
        if (mode & FA_CREATE_ALWAYS) flags |= O_TRUNC;
    } else {
        if (!create) return FR_NO_FILE;
        flags |= O_CREAT | O_EXCL;
    }
    if ((flags & (O_CREAT | O_TRUNC)) && !card_.changing()) return FR_DISK_ERR;
    const int fd = ::open(at.host.c_str(), flags, 0644);
    if (fd < 0) return FR_DENIED;
    // What was opened is checked again: the folder may have changed since it was resolved.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        ::close(fd);
        return FR_INVALID_NAME;
    }
    auto slot = std::find_if(files_.begin(), files_.end(), [](const OpenFile& f) { return f.fd < 0; });
    if (slot == files_.end()) slot = files_.insert(files_.end(), OpenFile{});
    *slot = {fd, at.volume};
    fp->flavour = uintptr_t(slot - files_.begin()) + 1;
    fp->obj.fs = mounted_[at.volume];
    fp->obj.id = mount_id_[at.volume];
    fp->obj.objsize = uint64_t(st.st_size);
    fp->flag = mode & (FA_READ | FA_WRITE);
    fp->fptr = (mode & FA_OPEN_APPEND) == FA_OPEN_APPEND ? fp->obj.objsize : 0;
    return FR_OK;
}

FRESULT FolderFileSystem::close(FIL* fp) {
    int fd = -1;
    const FRESULT r = file_of(fp, fd, false);
    if (r != FR_OK) return r;
    ::close(fd);
    files_[fp->flavour - 1].fd = -1;
    std::memset(fp, 0, sizeof *fp);
    return FR_OK;
}

FRESULT FolderFileSystem::read(FIL* fp, void* buff, UINT btr, UINT* br) {
    if (br != nullptr) *br = 0;
    int fd = -1;
    const FRESULT r = file_of(fp, fd);
    if (r != FR_OK) return r;
    if ((fp->flag & FA_READ) == 0) return FR_DENIED;
    const ssize_t n = ::pread(fd, buff, btr, off_t(fp->fptr));
    if (n < 0) return FR_DISK_ERR;
    charge_transfer(fp->fptr, uint64_t(n));
    fp->fptr += uint64_t(n);
    if (br != nullptr) *br = UINT(n);
    return FR_OK;
}

FRESULT FolderFileSystem::write(FIL* fp, const void* buff, UINT btw, UINT* bw) {
    if (bw != nullptr) *bw = 0;
    int fd = -1;
    const FRESULT r = file_of(fp, fd);
    if (r != FR_OK) return r;
    if ((fp->flag & FA_WRITE) == 0) return FR_DENIED;
    if (!card_.take_write(btw)) return FR_DISK_ERR;
    const ssize_t n = ::pwrite(fd, buff, btw, off_t(fp->fptr));
    if (n < 0) return FR_DISK_ERR;
    charge_transfer(fp->fptr, uint64_t(n));
    fp->fptr += uint64_t(n);
    fp->obj.objsize = std::max(fp->obj.objsize, fp->fptr);
    if (bw != nullptr) *bw = UINT(n);
    return FR_OK;
}

FRESULT FolderFileSystem::lseek(FIL* fp, FSIZE_t offset) {
    int fd = -1;
    const FRESULT r = file_of(fp, fd);
    if (r != FR_OK) return r;
    if (offset > fp->obj.objsize) {
        if ((fp->flag & FA_WRITE) == 0) {
            offset = fp->obj.objsize;  // a read-only file is not stretched
        } else {
            if (!card_.changing()) return FR_DISK_ERR;
            if (::ftruncate(fd, off_t(offset)) != 0) return FR_DISK_ERR;
            fp->obj.objsize = offset;
        }
    }
    fp->fptr = offset;
    return FR_OK;
}

FRESULT FolderFileSystem::expand(FIL* fp, FSIZE_t size, BYTE opt) {
    int fd = -1;
    const FRESULT r = file_of(fp, fd);
    if (r != FR_OK) return r;
    if ((fp->flag & FA_WRITE) == 0 || size == 0 || fp->obj.objsize != 0) return FR_DENIED;
    if (opt == 0) return FR_OK;
    if (!card_.changing()) return FR_DISK_ERR;
    if (::ftruncate(fd, off_t(size)) != 0) return FR_DENIED;
    fp->obj.objsize = size;
    return FR_OK;
}

FRESULT FolderFileSystem::truncate(FIL* fp) {
    int fd = -1;
    const FRESULT r = file_of(fp, fd);
    if (r != FR_OK) return r;
    if ((fp->flag & FA_WRITE) == 0) return FR_DENIED;
    if (!card_.changing()) return FR_DISK_ERR;
    if (::ftruncate(fd, off_t(fp->fptr)) != 0) return FR_DISK_ERR;
    fp->obj.objsize = fp->fptr;
    return FR_OK;
}

FRESULT FolderFileSystem::sync(FIL* fp) {
    int fd = -1;
    return file_of(fp, fd);
}

FRESULT FolderFileSystem::opendir(DIR* dp, const TCHAR* path) {
    if (dp == nullptr) return FR_INVALID_OBJECT;
    std::memset(dp, 0, sizeof *dp);
    Resolved at;
    const FRESULT r = resolve(path, at);
    if (r != FR_OK) return r;
    if (!at.exists || !at.is_dir) return FR_NO_PATH;
    auto* listing = new OpenDir{at.volume, {}};
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(at.host, ec)) {
        if (!card_object(entry.path())) continue;
        const bool dir = entry.is_directory(ec);
        listing->entries.push_back({entry.path().filename().string(), dir ? 0 : entry.file_size(ec), dir});
    }
    // Host folders list in no fixed order; the simulation needs one.
    std::sort(listing->entries.begin(), listing->entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    auto slot = std::find(dirs_.begin(), dirs_.end(), nullptr);
    if (slot == dirs_.end()) slot = dirs_.insert(dirs_.end(), nullptr);
    *slot = listing;
    dp->flavour = uintptr_t(slot - dirs_.begin()) + 1;
    dp->obj.fs = mounted_[at.volume];
    dp->obj.id = mount_id_[at.volume];
    dp->obj.attr = AM_DIR;
    return FR_OK;
}

FRESULT FolderFileSystem::closedir(DIR* dp) {
    OpenDir* dir = nullptr;
    const FRESULT r = dir_of(dp, dir);
    if (r != FR_OK) return r;
    delete dir;
    dirs_[dp->flavour - 1] = nullptr;
    std::memset(dp, 0, sizeof *dp);
    return FR_OK;
}

FRESULT FolderFileSystem::readdir(DIR* dp, FILINFO* fno) {
    OpenDir* dir = nullptr;
    const FRESULT r = dir_of(dp, dir);
    if (r != FR_OK) return r;
    if (!card_.present()) return FR_DISK_ERR;
    if (fno == nullptr) {
        dp->index = 0;
        return FR_OK;
    }
    std::memset(fno, 0, sizeof *fno);
    if (dp->index >= dir->entries.size()) return FR_OK;  // empty name: the end
    const Entry& e = dir->entries[dp->index++];
    std::strncpy(fno->fname, e.name.c_str(), FF_MAX_LFN);
    fno->fsize = e.size;
    fno->fattrib = e.is_dir ? AM_DIR : AM_ARC;
    return FR_OK;
}

FRESULT FolderFileSystem::stat(const TCHAR* path, FILINFO* fno) {
    Resolved at;
    const FRESULT r = resolve(path, at);
    if (r != FR_OK) return r;
    if (at.is_root) return FR_INVALID_NAME;
    if (!at.exists) return FR_NO_FILE;
    fill_info(at.host, fno);
    return FR_OK;
}

FRESULT FolderFileSystem::unlink(const TCHAR* path) {
    Resolved at;
    const FRESULT r = resolve(path, at);
    if (r != FR_OK) return r;
    if (at.is_root) return FR_INVALID_NAME;
    if (!at.exists) return FR_NO_FILE;
    std::error_code ec;
    if (at.is_dir && !fs::is_empty(at.host, ec)) return FR_DENIED;
    if (!card_.changing()) return FR_DISK_ERR;
    return fs::remove(at.host, ec) ? FR_OK : FR_DENIED;
}

FRESULT FolderFileSystem::mkdir(const TCHAR* path) {
    Resolved at;
    const FRESULT r = resolve(path, at);
    if (r != FR_OK) return r;
    if (at.is_root || at.exists) return FR_EXIST;
    if (!card_.changing()) return FR_DISK_ERR;
    std::error_code ec;
    return fs::create_directory(at.host, ec) ? FR_OK : FR_DENIED;
}

FRESULT FolderFileSystem::getfree(const TCHAR* path, DWORD* nclst, FATFS** fatfs) {
    int volume = 0;
    FRESULT r = volume_of(path, volume);
    if (r == FR_OK) r = check_volume(volume);
    if (r != FR_OK) return r;
    FATFS* mounted = mounted_[volume];
    volume_geometry(volume, mounted);
    const uint64_t total = mounted->n_fatent - 2;
    const uint64_t used = std::min(used_clusters(volume), total);
    mounted->free_clst = DWORD(total - used);
    if (nclst != nullptr) *nclst = mounted->free_clst;
    if (fatfs != nullptr) *fatfs = mounted;
    return FR_OK;
}

FRESULT FolderFileSystem::getlabel(const TCHAR* path, TCHAR* label, DWORD* vsn) {
    int volume = 0;
    FRESULT r = volume_of(path, volume);
    if (r == FR_OK) r = check_volume(volume);
    if (r != FR_OK) return r;
    if (label != nullptr) {
        std::strncpy(label, card_.description().label[volume].c_str(), 33);
        label[33] = '\0';
    }
    if (vsn != nullptr) *vsn = card_.description().serial + DWORD(volume);
    return FR_OK;
}

FRESULT FolderFileSystem::setlabel(const TCHAR* label) {
    int volume = 0;
    FRESULT r = volume_of(label, volume);
    if (r == FR_OK) r = check_volume(volume);
    if (r != FR_OK) return r;
    const std::string text = label;
    if (text.size() > 11) return FR_INVALID_NAME;
    for (unsigned char c : text) {
        if (c < 0x20 || std::strchr("\"*+,.:;<=>?[]|/\\", c) != nullptr) return FR_INVALID_NAME;
    }
    card_.description().label[volume] = text;
    return card_.save() ? FR_OK : FR_DISK_ERR;
}

FRESULT FolderFileSystem::mkfs(const TCHAR* path, BYTE opt, DWORD, void*, UINT len) {
    int volume = 0;
    const FRESULT r = volume_of(path, volume);
    if (r != FR_OK) return r;
    if (!card_.present() || (disk_status(0) & STA_NOINIT) != 0) return FR_NOT_READY;
    if (len < FF_MAX_SS || (opt & FM_ANY) == 0) return FR_INVALID_PARAMETER;
    if (card_.description().partition_sectors(volume) == 0) return FR_MKFS_ABORTED;
    const fs::path folder = card_.volume_folder(volume);
    std::error_code ec;
    if (is_link(folder)) fs::remove(folder, ec);
    fs::create_directories(folder, ec);
    clear_folder(folder);
    card_.description().label[volume].clear();
    forget_volume(volume);
    if (mounted_[volume] != nullptr) mounted_[volume]->fs_type = 0;
    return card_.save() ? FR_OK : FR_DISK_ERR;
}

FRESULT FolderFileSystem::fdisk(BYTE pdrv, const DWORD* szt, void*) {
    if (pdrv != 0) return FR_INVALID_DRIVE;
    if (!card_.present() || (disk_status(0) & STA_NOINIT) != 0) return FR_NOT_READY;
    CardDescription& d = card_.description();
    const uint64_t first = szt[0] <= 100 ? uint64_t(d.sectors) * szt[0] / 100 : szt[0];
    if (first > d.sectors) return FR_INVALID_PARAMETER;
    d.backup_sectors = uint32_t(first);
    // A new partition table: neither partition holds a file system until it is formatted.
    std::error_code ec;
    for (int volume = 0; volume < FF_VOLUMES; ++volume) {
        if (is_link(card_.volume_folder(volume))) {
            fs::remove(card_.volume_folder(volume), ec);
        } else {
            fs::remove_all(card_.volume_folder(volume), ec);
        }
        d.label[volume].clear();
        forget_volume(volume);
    }
    return card_.save() ? FR_OK : FR_DISK_ERR;
}

}  // namespace sim

// ---- the FatFs entry points the firmware calls ---------------------------------------------------
// A card image goes to the FAT module itself (its entry points renamed card_image_f_* in this
// build); a card folder to the folder flavour.

extern "C" {
FRESULT card_image_f_mount(FATFS* fs, const TCHAR* path, BYTE opt);
FRESULT card_image_f_open(FIL* fp, const TCHAR* path, BYTE mode);
FRESULT card_image_f_close(FIL* fp);
FRESULT card_image_f_read(FIL* fp, void* buff, UINT btr, UINT* br);
FRESULT card_image_f_write(FIL* fp, const void* buff, UINT btw, UINT* bw);
FRESULT card_image_f_lseek(FIL* fp, FSIZE_t ofs);
FRESULT card_image_f_truncate(FIL* fp);
FRESULT card_image_f_expand(FIL* fp, FSIZE_t fsz, BYTE opt);
FRESULT card_image_f_sync(FIL* fp);
FRESULT card_image_f_opendir(DIR* dp, const TCHAR* path);
FRESULT card_image_f_closedir(DIR* dp);
FRESULT card_image_f_readdir(DIR* dp, FILINFO* fno);
FRESULT card_image_f_stat(const TCHAR* path, FILINFO* fno);
FRESULT card_image_f_unlink(const TCHAR* path);
FRESULT card_image_f_mkdir(const TCHAR* path);
FRESULT card_image_f_getfree(const TCHAR* path, DWORD* nclst, FATFS** fatfs);
FRESULT card_image_f_getlabel(const TCHAR* path, TCHAR* label, DWORD* vsn);
FRESULT card_image_f_setlabel(const TCHAR* label);
FRESULT card_image_f_mkfs(const TCHAR* path, BYTE opt, DWORD au, void* work, UINT len);
FRESULT card_image_f_fdisk(BYTE pdrv, const DWORD* szt, void* work);
}

namespace {
sim::FolderFileSystem& folder_fs() { return *sim::Board::current().card_fs; }
bool image() { return sim::Board::current().sd_card.is_image(); }
}  // namespace

#define TORVANE_FLAVOUR(image_call, folder_call) return image() ? image_call : folder_fs().folder_call

FRESULT f_mount(FATFS* fs, const TCHAR* path, BYTE opt) { TORVANE_FLAVOUR(card_image_f_mount(fs, path, opt), mount(fs, path, opt)); }
FRESULT f_open(FIL* fp, const TCHAR* path, BYTE mode) {
    const FRESULT r = image() ? card_image_f_open(fp, path, mode) : folder_fs().open(fp, path, mode);
    sim::Board::current().card_call_done(sim::Board::CardCall::Open, path, r == FR_OK);
    return r;
}
FRESULT f_close(FIL* fp) { TORVANE_FLAVOUR(card_image_f_close(fp), close(fp)); }
FRESULT f_read(FIL* fp, void* buff, UINT btr, UINT* br) { TORVANE_FLAVOUR(card_image_f_read(fp, buff, btr, br), read(fp, buff, btr, br)); }
FRESULT f_write(FIL* fp, const void* buff, UINT btw, UINT* bw) {
    TORVANE_FLAVOUR(card_image_f_write(fp, buff, btw, bw), write(fp, buff, btw, bw));
}
FRESULT f_lseek(FIL* fp, FSIZE_t ofs) { TORVANE_FLAVOUR(card_image_f_lseek(fp, ofs), lseek(fp, ofs)); }
FRESULT f_truncate(FIL* fp) { TORVANE_FLAVOUR(card_image_f_truncate(fp), truncate(fp)); }
FRESULT f_expand(FIL* fp, FSIZE_t fsz, BYTE opt) { TORVANE_FLAVOUR(card_image_f_expand(fp, fsz, opt), expand(fp, fsz, opt)); }
FRESULT f_sync(FIL* fp) { TORVANE_FLAVOUR(card_image_f_sync(fp), sync(fp)); }
FRESULT f_opendir(DIR* dp, const TCHAR* path) { TORVANE_FLAVOUR(card_image_f_opendir(dp, path), opendir(dp, path)); }
FRESULT f_closedir(DIR* dp) { TORVANE_FLAVOUR(card_image_f_closedir(dp), closedir(dp)); }
FRESULT f_readdir(DIR* dp, FILINFO* fno) { TORVANE_FLAVOUR(card_image_f_readdir(dp, fno), readdir(dp, fno)); }
FRESULT f_stat(const TCHAR* path, FILINFO* fno) { TORVANE_FLAVOUR(card_image_f_stat(path, fno), stat(path, fno)); }
FRESULT f_unlink(const TCHAR* path) {
    const FRESULT r = image() ? card_image_f_unlink(path) : folder_fs().unlink(path);
    sim::Board::current().card_call_done(sim::Board::CardCall::Remove, path, r == FR_OK);
    return r;
}
FRESULT f_mkdir(const TCHAR* path) { TORVANE_FLAVOUR(card_image_f_mkdir(path), mkdir(path)); }
FRESULT f_getfree(const TCHAR* path, DWORD* nclst, FATFS** fatfs) {
    TORVANE_FLAVOUR(card_image_f_getfree(path, nclst, fatfs), getfree(path, nclst, fatfs));
}
FRESULT f_getlabel(const TCHAR* path, TCHAR* label, DWORD* vsn) {
    TORVANE_FLAVOUR(card_image_f_getlabel(path, label, vsn), getlabel(path, label, vsn));
}
FRESULT f_setlabel(const TCHAR* label) { TORVANE_FLAVOUR(card_image_f_setlabel(label), setlabel(label)); }
FRESULT f_mkfs(const TCHAR* path, BYTE opt, DWORD au, void* work, UINT len) {
    TORVANE_FLAVOUR(card_image_f_mkfs(path, opt, au, work, len), mkfs(path, opt, au, work, len));
}
FRESULT f_fdisk(BYTE pdrv, const DWORD* szt, void* work) {
    TORVANE_FLAVOUR(card_image_f_fdisk(pdrv, szt, work), fdisk(pdrv, szt, work));
}
