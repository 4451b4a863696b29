#include "card_image.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace card_image {
namespace {

constexpr uint32_t kSector = 512;

uint32_t le32(const unsigned char* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

bool read_at(const fs::path& file, uint64_t offset, unsigned char* buffer, size_t size) {
    std::ifstream in(file, std::ios::binary);
    in.seekg(std::streamoff(offset));
    return bool(in.read(reinterpret_cast<char*>(buffer), std::streamsize(size)));
}

bool fail(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
    return false;
}

}  // namespace

int run(const std::vector<std::string>& args, std::string* output) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid < 0) {
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        return -1;
    }
    if (pid == 0) {
        dup2(pipe_fds[1], 1);
        dup2(pipe_fds[1], 2);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        setenv("MTOOLS_SKIP_CHECK", "1", 1);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(pipe_fds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        text.append(buffer, size_t(n));
    }
    close(pipe_fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (output != nullptr) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool copy_sparse(const fs::path& from, const fs::path& to, uint64_t offset, uint64_t length) {
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        close(in);
        return false;
    }
    static constexpr size_t kChunk = 64 * 1024;
    static const char zeros[kChunk] = {};
    std::vector<char> chunk(kChunk);
    uint64_t copied = 0;
    bool ok = true;
    while (copied < length) {
        const size_t want = size_t(std::min<uint64_t>(kChunk, length - copied));
        const ssize_t got = pread(in, chunk.data(), want, off_t(offset + copied));
        if (got < 0) ok = false;
        if (got <= 0) break;
        const bool empty = std::memcmp(chunk.data(), zeros, size_t(got)) == 0;
        if (!empty && pwrite(out, chunk.data(), size_t(got), off_t(copied)) != got) {
            ok = false;
            break;
        }
        copied += uint64_t(got);
    }
    ok = ok && ftruncate(out, off_t(copied)) == 0;
    close(in);
    return close(out) == 0 && ok;
}

bool partition(const fs::path& image, int index, Partition* out) {
    unsigned char mbr[kSector];
    if (index < 0 || index > 3 || !read_at(image, 0, mbr, sizeof mbr) || mbr[510] != 0x55 || mbr[511] != 0xAA) return false;
    const unsigned char* entry = mbr + 446 + 16 * index;
    if (entry[4] == 0) return false;
    out->first_sector = le32(entry + 8);
    out->sectors = le32(entry + 12);
    return out->sectors != 0;
}

bool create(const fs::path& image, const Layout& layout, std::string* error) {
    const uint32_t ext_start = layout.backup_start + layout.backup_sectors;
    if (layout.backup_start == 0 || ext_start >= layout.sectors) return fail(error, "the partitions do not fit the card");
    const uint32_t ext_sectors = layout.sectors - ext_start;
    const bool exfat = layout.format == Format::Exfat;
    unsigned char mbr[kSector] = {};
    auto entry = [&](int index, uint8_t type, uint32_t start, uint32_t count) {
        unsigned char* at = mbr + 446 + 16 * index;
        at[4] = type;
        for (int i = 0; i < 4; ++i) {
            at[8 + i] = uint8_t(start >> (8 * i));
            at[12 + i] = uint8_t(count >> (8 * i));
        }
    };
    // Types: 0x06 FAT16, 0x0C FAT32 with LBA, 0x07 exFAT.
    entry(0, exfat ? 0x07 : 0x06, layout.backup_start, layout.backup_sectors);
    entry(1, exfat ? 0x07 : 0x0C, ext_start, ext_sectors);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    {
        std::ofstream out(image, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(mbr), sizeof mbr);
        out.seekp(std::streamoff(layout.sectors) * kSector - 1);
        out.put('\0');
        if (!out) return fail(error, "cannot write the card image '" + image.string() + "'");
    }
    std::string output;
    if (!exfat) {
        if (run({"mkfs.fat", "-F", "16", "-n", "BKP", "--offset", std::to_string(layout.backup_start), image.string(),
                 std::to_string(layout.backup_sectors / 2)},
                &output) != 0 ||
            run({"mkfs.fat", "-F", "32", "-n", "EXT", "--offset", std::to_string(ext_start), image.string(),
                 std::to_string(ext_sectors / 2)},
                &output) != 0) {
            return fail(error, "cannot format the card image (mkfs.fat from dosfstools is needed): " + output);
        }
        return true;
    }
    // mkfs.exfat formats a whole file only: each volume is made on its own, then put in place.
    const struct {
        uint32_t start, sectors;
        const char* label;
    } volumes[2] = {{layout.backup_start, layout.backup_sectors, "BKP"}, {ext_start, ext_sectors, "EXT"}};
    for (const auto& v : volumes) {
        const fs::path part = image.string() + ".part";
        std::error_code ec;
        fs::remove(part, ec);
        {
            std::ofstream p(part, std::ios::binary);
            p.seekp(std::streamoff(v.sectors) * kSector - 1);
            p.put('\0');
        }
        const int made = run({"mkfs.exfat", "-L", v.label, part.string()}, &output);
        bool placed = false;
        if (made == 0) {
            const int in = open(part.c_str(), O_RDONLY | O_CLOEXEC), out = open(image.c_str(), O_WRONLY | O_CLOEXEC);
            placed = in >= 0 && out >= 0;
            std::vector<char> chunk(64 * 1024);
            for (uint64_t at = 0; placed && at < uint64_t(v.sectors) * kSector;) {
                const ssize_t got = pread(in, chunk.data(), chunk.size(), off_t(at));
                if (got <= 0) break;
                placed = pwrite(out, chunk.data(), size_t(got), off_t(uint64_t(v.start) * kSector + at)) == got;
                at += uint64_t(got);
            }
            if (in >= 0) close(in);
            if (out >= 0) close(out);
        }
        fs::remove(part, ec);
        if (!placed) return fail(error, "cannot format the card image (mkfs.exfat from exfatprogs is needed): " + output);
    }
    return true;
}

const char* finding_name(Finding finding) {
    switch (finding) {
        case Finding::Clean: return "clean";
        case Finding::DirtyFlag: return "dirty flag";
        case Finding::LostClusters: return "lost clusters";
        case Finding::Damaged: return "damaged";
    }
    return "?";
}

namespace {

bool starts_with(const std::string& line, const char* prefix) { return line.rfind(prefix, 0) == 0; }

// A finding of fsck.fat: its first line and the indented lines under it (details and what it
// would do).
Finding fat_block(const std::string& head, const std::vector<std::string>& details) {
    if (head == "There are differences between boot sector and its backup.") {
        // Only the dirty flag (offset 65 = 0x41): what an unmount that never came leaves.
        for (const std::string& d : details) {
            const bool difference = d.find(':') != std::string::npos && d.find('/') != std::string::npos;
            if (difference && !starts_with(d, "  65:")) return Finding::Damaged;
        }
        return Finding::DirtyFlag;
    }
    if (starts_with(head, "Dirty bit is set.")) return Finding::DirtyFlag;
    // Space allocated that nothing refers to, a stale free count, or the second FAT a step
    // behind the first: an allocation the cut interrupted.
    if (starts_with(head, "Reclaimed ") || starts_with(head, "Free cluster summary wrong") ||
        head == "FATs differ but appear to be intact.") {
        return Finding::LostClusters;
    }
    if (starts_with(head, "/")) {
        // A file whose chain runs past its size: the file's bytes are whole, the clusters beyond
        // them belong to nothing. A chain shorter than the size, or anything else, is damage.
        bool longer_chain = false;
        for (const std::string& d : details) {
            if (d.find("cluster chain length is > ") != std::string::npos) {
                longer_chain = true;
            } else if (!starts_with(d, "  Truncating file to ")) {
                return Finding::Damaged;
            }
        }
        return longer_chain ? Finding::LostClusters : Finding::Damaged;
    }
    return Finding::Damaged;
}

Finding fat_finding(const std::string& output) {
    Finding worst = Finding::Clean;
    std::vector<std::pair<std::string, std::vector<std::string>>> blocks;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || starts_with(line, "fsck.fat ") || line == "Leaving filesystem unchanged." ||
            line.find(" files, ") != std::string::npos || starts_with(line, "This is mostly harmless")) {
            continue;
        }
        if (line[0] == ' ' && !blocks.empty()) {
            blocks.back().second.push_back(line);
        } else {
            blocks.push_back({line, {}});
        }
    }
    for (const auto& [head, details] : blocks) worst = std::max(worst, fat_block(head, details));
    return worst;
}

// fsck.exfat's words. It passes a volume with its dirty flag set or with clusters allocated to
// nothing without a word; a file whose clusters run past its size it reports, and that is the
// same clusters belonging to nothing. Anything else it says is damage.
Finding exfat_finding(const std::string& output) {
    Finding worst = Finding::Clean;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || starts_with(line, "exfatprogs version") || line.find(": clean. directories ") != std::string::npos ||
            line.find(": corrupted. directories ") != std::string::npos || line.find(": files corrupted ") != std::string::npos) {
            continue;
        }
        const bool longer_chain = starts_with(line, "ERROR: ") && line.find(": more clusters are allocated. truncate to ") != std::string::npos;
        worst = std::max(worst, longer_chain ? Finding::LostClusters : Finding::Damaged);
    }
    return worst;
}

}  // namespace

Check check_volume(const fs::path& volume) {
    Check check;
    unsigned char boot[kSector] = {};
    if (!read_at(volume, 0, boot, sizeof boot)) {
        check.worst = Finding::Damaged;
        check.output = "the volume cannot be read";
        return check;
    }
    const bool exfat = std::memcmp(boot + 3, "EXFAT   ", 8) == 0;
    std::string output;
    const int status = run({exfat ? "fsck.exfat" : "fsck.fat", "-n", volume.string()}, &output);
    if (exfat) {
        check.worst = exfat_finding(output);
        // Its status says something was found; a finding it gave no words for is damage.
        if (status != 0 && check.worst == Finding::Clean) check.worst = Finding::Damaged;
        // VolumeFlags (offset 106), bit 1: VolumeDirty.
        if (check.worst == Finding::Clean && (boot[106] & 0x02) != 0) {
            check.worst = Finding::DirtyFlag;
            output += "VolumeDirty is set in the boot sector's volume flags\n";
        }
    } else {
        check.worst = fat_finding(output);
        // 0: nothing found; 1: something found and left alone; anything else: it could not check.
        if (status != 0 && status != 1) check.worst = Finding::Damaged;
    }
    if (check.worst != Finding::Clean) check.output = output;
    return check;
}

Check check_partition(const fs::path& image, int index, const fs::path& scratch) {
    Partition p;
    if (!partition(image, index, &p) || !copy_sparse(image, scratch, p.first_sector * kSector, p.sectors * kSector)) {
        Check check;
        check.worst = Finding::Damaged;
        check.output = "the partition cannot be read from the image";
        return check;
    }
    Check check = check_volume(scratch);
    std::error_code ec;
    fs::remove(scratch, ec);
    return check;
}

}  // namespace card_image
