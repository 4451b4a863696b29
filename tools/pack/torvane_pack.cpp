// torvane-pack: builds an update package (manifest + the files it names) and can install it on
// a card folder together with the update pointer.
#include <cjson/cJSON.h>

#include "card_image.h"
#include "dfuse.h"
#include "install.h"
#include "tarball.h"

#include <algorithm>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using pack::kManifestName;
using pack::kPointerPath;

void usage(FILE* out) {
    std::fprintf(out,
                 "Usage: torvane-pack --out DIR --name NAME --stage FILE [options]\n"
                 "Builds an update package in DIR: the named files and the manifest %s.\n\n"
                 "Options:\n"
                 "  --out DIR            package folder to write (created; must be empty if it exists)\n"
                 "  --name NAME          the update's name (update_name; also its folder on the card)\n"
                 "  --stage FILE         the updater stage file (its CRC-32 goes into the manifest)\n"
                 "  --target N           hardware target number (default %d, this build's)\n"
                 "  --dfu FILE           main firmware, an existing DfuSe file (checked)\n"
                 "  --dfu-from ADDR:BIN  main firmware built from raw binaries: one element per\n"
                 "                       --dfu-from at flash address ADDR (hex or decimal); the\n"
                 "                       DfuSe file is written as firmware.dfu\n"
                 "  --resources PATH     resources: a folder, packed into a ustar archive (folders\n"
                 "                       before their contents; names over 100 characters continue\n"
                 "                       in the prefix field) with the resource manifest as its\n"
                 "                       member Manifest; or an existing tar archive, taken as it\n"
                 "                       is once the device's own walk accepts it\n"
                 "  --compress W:L       put a packed folder in the compressed container\n"
                 "                       (heatshrink, window 2^W, lookahead 2^L; 4 <= W <= 15,\n"
                 "                       3 <= L < W). The updater's resource stage reads plain\n"
                 "                       archives: use it for archives other readers open\n"
                 "  --sil-fw FILE        co-processor application image\n"
                 "  --sil-radio-fw FILE  co-processor radio (network processor) image\n"
                 "  --install CARD       also place the package on a card folder (made when\n"
                 "                       missing), in ext/update/NAME/, and write the update pointer;\n"
                 "                       CARD may be a card image (a file, or a new NAME.img: 128 MiB\n"
                 "                       with /bkp and /ext), written with mtools\n"
                 "  --help               this text\n",
                 kManifestName, TORVANE_HW_TARGET);
}

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "torvane-pack: %s\n", message.c_str());
    std::exit(1);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read '" + path.string() + "'");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
    if (!out) fail("cannot write '" + path.string() + "'");
}

// A name the card keeps as given: the updater strips surrounding blanks from the manifest's paths
// and FAT drops trailing dots, so such names would not name the file that was placed.
bool valid_name(const std::string& name) {
    if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
    if (name.front() == ' ' || name.back() == ' ' || name.back() == '.') return false;
    for (unsigned char c : name) {
        if (c < 0x20 || std::strchr("\"*:<>?|/\\", c) != nullptr) return false;
    }
    return true;
}

// ---- card images -------------------------------------------------------------------------------

// A card image is a regular file (or a new name ending in ".img"); a card folder is a folder.
bool is_card_image(const fs::path& path) {
    std::error_code ec;
    if (fs::exists(path, ec)) return fs::is_regular_file(path, ec);
    return path.extension() == ".img";
}

// `text` as one word for /bin/sh.
std::string quoted(const std::string& text) {
    std::string q = "'";
    for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

int run(const std::string& command) { return std::system(("MTOOLS_SKIP_CHECK=1 " + command + " > /dev/null 2>&1").c_str()); }

uint32_t le32(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | uint8_t(bytes[at + size_t(i)]);
    return v;
}

// A fresh 128 MiB card: a partition table, "/bkp" (32 MiB, FAT16) and "/ext" (the rest, FAT32).
void create_card_image(const fs::path& image) {
    std::string error;
    if (!card_image::create(image, card_image::Layout{}, &error)) fail(error);
    std::printf("New card image %s\n", image.string().c_str());
}

// Copies the package into "/ext/update/NAME" of a card image with mtools and sets the pointer.
void install_on_image(const fs::path& image, const fs::path& package, const std::string& name) {
    std::error_code ec;
    if (!fs::exists(image, ec)) create_card_image(image);
    const std::string mbr = read_file(image).substr(0, 512);
    if (mbr.size() < 512) fail("'" + image.string() + "' is not a card image");
    // The main volume: the second partition, or the whole card without a partition table.
    uint64_t offset = 0;
    if (uint8_t(mbr[510]) == 0x55 && uint8_t(mbr[511]) == 0xAA && uint8_t(mbr[0]) != 0xEB && uint8_t(mbr[0]) != 0xE9) {
        if (mbr[446 + 16 + 4] == 0) fail("the card image has no second partition for /ext");
        offset = uint64_t(le32(mbr, 446 + 16 + 8)) * 512;
    }
    const std::string volume = quoted(image.string() + "@@" + std::to_string(offset));
    (void)run("mmd -i " + volume + " ::/update");
    (void)run("mdeltree -i " + volume + " " + quoted("::/update/" + name));
    if (run("mcopy -s -o -i " + volume + " " + quoted(package.string()) + " " + quoted("::/update/" + name)) != 0) {
        fail("cannot copy the package onto the card image (mtools is needed)");
    }
    const fs::path pointer = fs::temp_directory_path() / ("torvane-pointer-" + std::to_string(::getpid()));
    write_file(pointer, "/ext/update/" + name + "/" + kManifestName);
    const int copied = run("mcopy -o -i " + volume + " " + quoted(pointer.string()) + " ::/.sys_update.txt");
    fs::remove(pointer, ec);
    if (copied != 0) fail("cannot write the update pointer onto the card image");
    std::printf("Installed on %s: /ext/update/%s/%s\n", image.string().c_str(), name.c_str(), kManifestName);
}

struct Part {
    const char* option;
    const char* key;  // manifest key
};
constexpr Part kParts[] = {
    {"--stage", "updater_stage"},         {"--dfu", "updater_dfu"},
    {"--resources", "updater_resources"}, {"--sil-fw", "updater_sil_fw"},
    {"--sil-radio-fw", "updater_sil_radio_fw"},
};

// The resource archive of a folder, its resource manifest as the member "Manifest" (unpacked to
// /ext/Manifest, which the next update's cleanup reads), optionally in the compressed container.
// The device's walk must accept the archive (names the card cannot hold are refused here).
std::string pack_resources(const fs::path& folder, const std::string& version, int window_sz2, int lookahead_sz2) {
    std::vector<tarball::Member> members;
    std::string error;
    if (!tarball::collect(folder, members, &error)) fail("--resources: " + error);
    for (const tarball::Member& m : members) {
        if (m.name == "Manifest") fail("--resources: the folder holds a Manifest of its own; the builder writes it");
    }
    // Reproducible archives when the build asks for it.
    const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
    const uint64_t timestamp = epoch != nullptr ? std::strtoull(epoch, nullptr, 10) : uint64_t(std::time(nullptr));
    tarball::Member manifest{"Manifest", '0', tarball::resource_manifest(members, version, timestamp), ""};
    members.push_back(manifest);
    const std::string archive = tarball::build(members);
    const std::string problem = tarball::check(archive);
    if (!problem.empty()) fail("--resources: the device would refuse the archive: " + problem);
    return window_sz2 != 0 ? tarball::container(archive, uint8_t(window_sz2), uint8_t(lookahead_sz2)) : archive;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> options;
    std::vector<dfuse::Element> dfu_elements;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        }
        if (arg == "--dfu-from") {
            if (i + 1 >= argc) fail("--dfu-from needs ADDR:FILE");
            const std::string value = argv[++i];
            const size_t colon = value.find(':');
            const std::string address_text = colon == std::string::npos ? "" : value.substr(0, colon);
            char* end = nullptr;
            const unsigned long long address = std::strtoull(address_text.c_str(), &end, 0);
            if (colon == std::string::npos || address_text.empty() || *end != '\0' || address > 0xFFFFFFFFull) {
                fail("--dfu-from needs ADDR:FILE with a 32-bit address, got '" + value + "'");
            }
            dfu_elements.push_back({uint32_t(address), read_file(value.substr(colon + 1))});
            continue;
        }
        const bool known = arg == "--out" || arg == "--name" || arg == "--target" || arg == "--install" || arg == "--compress" ||
                           std::any_of(std::begin(kParts), std::end(kParts), [&](const Part& p) { return arg == p.option; });
        if (!known) {
            usage(stderr);
            fail("unknown option '" + arg + "'");
        }
        if (i + 1 >= argc) fail(arg + " needs a value");
        if (options.count(arg) != 0) fail(arg + " given twice");
        options[arg] = argv[++i];
    }
    for (const char* required : {"--out", "--name", "--stage"}) {
        if (options.count(required) == 0) {
            usage(stderr);
            fail(std::string("missing ") + required);
        }
    }
    if (!dfu_elements.empty() && options.count("--dfu") != 0) fail("give either --dfu or --dfu-from, not both");
    if (!dfu_elements.empty()) {
        const std::string problem = dfuse::check_elements(dfu_elements);
        if (!problem.empty()) fail("--dfu-from: " + problem);
    }
    const std::string name = options["--name"];
    if (!valid_name(name)) fail("'" + name + "' cannot be a folder name on the card");
    long target = TORVANE_HW_TARGET;
    if (options.count("--target") != 0) {
        char* end = nullptr;
        target = std::strtol(options["--target"].c_str(), &end, 10);
        const std::string& text = options["--target"];
        if (text.empty() || *end != '\0' || target < 0 || target > 255) fail("--target needs a number from 0 to 255");
    }

    int window_sz2 = 0, lookahead_sz2 = 0;
    if (options.count("--compress") != 0) {
        if (std::sscanf(options["--compress"].c_str(), "%d:%d", &window_sz2, &lookahead_sz2) != 2 || window_sz2 < 4 ||
            window_sz2 > 15 || lookahead_sz2 < 3 || lookahead_sz2 >= window_sz2) {
            fail("--compress needs W:L with 4 <= W <= 15 and 3 <= L < W");
        }
        std::error_code ec;
        if (options.count("--resources") == 0 || !fs::is_directory(options["--resources"], ec)) {
            fail("--compress goes with --resources FOLDER");
        }
    }

    const fs::path out = options["--out"];
    std::error_code ec;
    if (fs::exists(out, ec) && !fs::is_empty(out, ec)) fail("'" + out.string() + "' exists and is not empty");
    fs::create_directories(out, ec);
    if (ec) fail("cannot create '" + out.string() + "': " + ec.message());

    cJSON* manifest = cJSON_CreateObject();
    cJSON_AddNumberToObject(manifest, "version", 1);
    cJSON_AddNumberToObject(manifest, "target", double(target));
    cJSON_AddStringToObject(manifest, "update_name", name.c_str());
    std::map<std::string, std::string> placed;  // file name in the package -> option
    for (const Part& part : kParts) {
        if (options.count(part.option) == 0) continue;
        const fs::path source = options[part.option];
        std::error_code dir_ec;
        const bool packed = std::strcmp(part.option, "--resources") == 0 && fs::is_directory(source, dir_ec);
        const std::string content = packed ? pack_resources(source, name, window_sz2, lookahead_sz2) : read_file(source);
        const std::string file_name =
            packed ? (window_sz2 != 0 ? "resources.tar.hsds" : "resources.tar") : source.filename().string();
        if (!valid_name(file_name)) fail("'" + file_name + "' cannot be a file name in the package");
        if (std::strcmp(part.option, "--dfu") == 0) {
            const std::string problem = dfuse::check(content);
            if (!problem.empty()) fail("'" + source.string() + "': " + problem);
        }
        if (std::strcmp(part.option, "--resources") == 0 && !packed) {
            // The updater unpacks the archive as a plain tar after the device's own walk.
            const std::string problem = tarball::check(content);
            if (!problem.empty()) fail("'" + source.string() + "': the device would refuse this archive: " + problem);
        }
        const bool taken_by_dfu_from = !dfu_elements.empty() && file_name == "firmware.dfu";
        if (file_name == kManifestName || placed.count(file_name) != 0 || taken_by_dfu_from) {
            fail("two package files would be named '" + file_name + "'");
        }
        placed[file_name] = part.option;
        write_file(out / file_name, content);
        cJSON_AddStringToObject(manifest, part.key, file_name.c_str());
        if (std::strcmp(part.option, "--stage") == 0) {
            cJSON_AddNumberToObject(manifest, "updater_stage_crc32", double(dfuse::crc32_of(content)));
        }
    }
    if (!dfu_elements.empty()) {
        write_file(out / "firmware.dfu", dfuse::build(dfu_elements));
        cJSON_AddStringToObject(manifest, "updater_dfu", "firmware.dfu");
    }
    char* text = cJSON_Print(manifest);
    write_file(out / kManifestName, text);
    cJSON_free(text);
    cJSON_Delete(manifest);
    std::printf("Package '%s' written to %s\n", name.c_str(), out.string().c_str());

    if (options.count("--install") != 0 && is_card_image(options["--install"])) {
        install_on_image(options["--install"], out, name);
    } else if (options.count("--install") != 0) {
        const fs::path card = options["--install"];
        if (!fs::exists(card, ec)) {
            // A new card folder: both partitions formatted and empty (card.ini defaults apply).
            fs::create_directories(card / "bkp", ec);
            fs::create_directories(card / "ext", ec);
            std::printf("New card folder %s\n", card.string().c_str());
        }
        std::string error;
        if (!pack::install_on_card_folder(card, out, name, &error)) fail(error);
        std::printf("Installed on %s: /ext/update/%s/%s\n", card.string().c_str(), name.c_str(), kManifestName);
    }
    return 0;
}
