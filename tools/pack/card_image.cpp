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

// fsck.fat's words. Lines that follow a finding and belong to it (indented: its details and what
// it would do) take the finding's class.
Finding fat_finding(const std::string& output) {
    Finding worst = Finding::Clean;
    Finding current = Finding::Clean;
    bool in_boot_difference = false;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || starts_with(line, "fsck.fat ") || line == "Leaving filesystem unchanged." ||
            line.find(" files, ") != std::string::npos) {
            in_boot_difference = false;
            continue;
        }
        if (line[0] == ' ') {
            // The boot sector and its backup differ only in the dirty flag (offset 65 = 0x41):
            // what an unmount that never came leaves.
            if (in_boot_difference && line.find(':') != std::string::npos && line.find('/') != std::string::npos &&
                !starts_with(line, "  65:")) {
                current = Finding::Damaged;
            }
        } else if (line == "There are differences between boot sector and its backup.") {
            in_boot_difference = true;
            current = Finding::DirtyFlag;
        } else if (in_boot_difference && starts_with(line, "This is mostly harmless")) {
            continue;
        } else if (starts_with(line, "Dirty bit is set.")) {
            in_boot_difference = false;
            current = Finding::DirtyFlag;
        } else if (starts_with(line, "Reclaimed ") || starts_with(line, "Free cluster summary wrong") ||
                   line == "FATs differ but appear to be intact.") {
            // Space allocated that nothing refers to, a stale free count, or the second FAT a
            // step behind the first: an allocation the cut interrupted.
            in_boot_difference = false;
            current = Finding::LostClusters;
        } else {
            in_boot_difference = false;
            current = Finding::Damaged;
        }
        worst = std::max(worst, current);
    }
    return worst;
}

// fsck.exfat's words: it passes a volume with its dirty flag set or with clusters allocated to
// nothing without a word, so anything it says beyond its version and summary is damage.
Finding exfat_finding(const std::string& output) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || starts_with(line, "exfatprogs version") || line.find(": clean. directories ") != std::string::npos) continue;
        return Finding::Damaged;
    }
    return Finding::Clean;
}

}  // namespace

Check check_partition(const fs::path& image, int index, const fs::path& scratch) {
    Check check;
    Partition p;
    if (!partition(image, index, &p) || !copy_sparse(image, scratch, p.first_sector * kSector, p.sectors * kSector)) {
        check.worst = Finding::Damaged;
        check.output = "the partition cannot be read from the image";
        return check;
    }
    unsigned char boot[kSector] = {};
    const bool exfat = read_at(scratch, 0, boot, sizeof boot) && std::memcmp(boot + 3, "EXFAT   ", 8) == 0;
    std::string output;
    const int status = run({exfat ? "fsck.exfat" : "fsck.fat", "-n", scratch.string()}, &output);
    std::error_code ec;
    fs::remove(scratch, ec);
    if (exfat) {
        check.worst = exfat_finding(output);
        if (status != 0) check.worst = Finding::Damaged;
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

}  // namespace card_image
