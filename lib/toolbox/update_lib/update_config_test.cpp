// The update pointer and the manifest: loading, every validation result in order, bad input.
#include "toolbox/update_lib/update_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kora/core/record.h"
#include "board/board.h"
#include "testing/card.h"
#include "testing/gnu_tar.h"
#include "testing/runtime.h"
#include "toolbox/crc32_calc.h"
#include "dfuse.h"

using sim::testing::Runtime;
using sim::testing::TempCard;

namespace {

const std::string kStage = "stage file content";

std::string stage_crc() { return std::to_string(crc32_calc_buffer(0, kStage.data(), kStage.size())); }

std::string manifest(const std::string& fields) {
    return "{\"version\": 1, \"target\": " + std::to_string(TORVANE_HW_TARGET) + ", \"updater_stage\": \"stage.bin\", " +
           "\"updater_stage_crc32\": " + stage_crc() + (fields.empty() ? "" : ", " + fields) + "}";
}

// Runs the load of /ext/update/pkg/update.json; returns the result and the log.
struct LoadResult {
    UpdateConfigValidation validation;
    std::string log;
};

LoadResult load(const TempCard& card) {
    static UpdateConfigValidation result;
    Runtime rt;
    rt.with_storage = true;
    rt.simulation.sd_card.insert(card.folder());
    rt.run([] {
        UpdateConfig* config = update_config_alloc();
        result = update_config_load(config, "/ext/update/pkg/update.json");
        update_config_free(config);
    });
    return {result, rt.log()};
}

TEST(UpdateManifest, EveryValidationResultInOrder) {
    const std::string target = std::to_string(TORVANE_HW_TARGET);
    struct Case {
        const char* what;
        std::string manifest;  // empty: no manifest file
        bool stage_file;
        UpdateConfigValidation result;
        std::string log;
    };
    const Case cases[] = {
        {"accepted", manifest(""), true, UpdateConfigValidationOK, "Updater stage from manifest: /ext/update/pkg/stage.bin"},
        {"no manifest", "", true, UpdateConfigValidationManifestPathInvalid,
         "Failed to open manifest '/ext/update/pkg/update.json'"},
        {"not JSON", "{\"version\": 1,", true, UpdateConfigValidationManifestInvalid,
         "Failed to read manifest '/ext/update/pkg/update.json'"},
        {"empty file", " ", true, UpdateConfigValidationManifestInvalid, "Failed to read manifest"},
        {"version 2, wrong target too", "{\"version\": 2, \"target\": 77}", true,
         UpdateConfigValidationOutdatedManifestVersion, "Manifest version mismatch: expected 1, got 2"},
        {"version as a string", "{\"version\": \"1\"}", true, UpdateConfigValidationOutdatedManifestVersion,
         "Manifest version mismatch: expected 1, got 0"},
        {"wrong target", "{\"version\": 1, \"target\": 77}", true, UpdateConfigValidationTargetMismatch,
         "Target mismatch: manifest for '77', device is '" + target + "'"},
        {"no stage path", "{\"version\": 1, \"target\": " + target + "}", true, UpdateConfigValidationStageMissing,
         "Stage path is empty in manifest"},
        {"stage file missing", manifest(""), false, UpdateConfigValidationStageMissing,
         "Failed to open stage file /ext/update/pkg/stage.bin"},
        {"stage CRC differs",
         "{\"version\": 1, \"target\": " + target + ", \"updater_stage\": \"/stage.bin\", \"updater_stage_crc32\": 1}",
         true, UpdateConfigValidationStageIntegrityError, "Stage /ext/update/pkg/stage.bin CRC mismatch: expected 00000001, got "},
        {"huge numbers and wrong types",
         "{\"version\": 1e300, \"target\": [1], \"updater_stage_crc32\": -4}", true,
         UpdateConfigValidationOutdatedManifestVersion, "got 0"},
        // A path key of another type than text is a broken manifest; an empty text or null names
        // no part, as if the key were absent.
        {"stage path is a number", manifest("\"updater_stage\": 5").replace(0, 1, "{\"updater_stage\": 5,"), true,
         UpdateConfigValidationManifestInvalid, "Failed to read manifest"},
        {"DFU path is a number", manifest("\"updater_dfu\": 12"), true, UpdateConfigValidationManifestInvalid,
         "Failed to read manifest"},
        {"DFU path is true", manifest("\"updater_dfu\": true"), true, UpdateConfigValidationManifestInvalid,
         "Failed to read manifest"},
        {"radio path is a list", manifest("\"updater_sil_radio_fw\": [\"r.rps\"]"), true,
         UpdateConfigValidationManifestInvalid, "Failed to read manifest"},
        {"DFU path is empty", manifest("\"updater_dfu\": \"\""), true, UpdateConfigValidationOK,
         "Updater stage from manifest"},
        {"resources path is null", manifest("\"updater_resources\": null"), true, UpdateConfigValidationOK,
         "Updater stage from manifest"},
        {"stage path is null", manifest("").replace(0, 1, "{\"updater_stage\": null,"), true,
         UpdateConfigValidationStageMissing, "Stage path is empty in manifest"},
        // Refused before the parser recurses into it on the worker's small stack.
        {"nested 5000 deep", manifest("\"x\": " + std::string(5000, '[') + std::string(5000, ']')), true,
         UpdateConfigValidationManifestInvalid, "Failed to read manifest"},
        {"larger than 64 KiB", manifest("\"x\": \"" + std::string(70 * 1024, 'a') + "\""), true,
         UpdateConfigValidationManifestInvalid, "Failed to read manifest"},
        {"nested as deep as allowed", manifest("\"x\": " + std::string(15, '[') + std::string(15, ']')), true,
         UpdateConfigValidationOK, "Updater stage from manifest"},
        {"brackets inside strings do not count", manifest("\"x\": \"" + std::string(100, '[') + "\\\"\""), true,
         UpdateConfigValidationOK, "Updater stage from manifest"},
    };
    for (const Case& c : cases) {
        TempCard card;
        if (!c.manifest.empty()) card.write(card.ext("update/pkg/update.json"), c.manifest);
        if (c.stage_file) card.write(card.ext("update/pkg/stage.bin"), kStage);
        const LoadResult r = load(card);
        EXPECT_EQ(r.validation, c.result) << c.what;
        EXPECT_NE(r.log.find(c.log), std::string::npos) << c.what << "\n" << r.log;
    }
}

// The numbers count as the integers they are, or not at all: a fraction, a value out of the
// field's range or another type never reads as a nearby or truncated value that could match.
TEST(UpdateManifest, NumbersMustBeTheExpectedIntegers) {
    const std::string target = std::to_string(TORVANE_HW_TARGET);
    const std::string paths = ", \"updater_stage\": \"stage.bin\", \"updater_stage_crc32\": " + stage_crc() + "}";
    struct Case {
        std::string version;
        std::string target;
        UpdateConfigValidation result;
    };
    const Case cases[] = {
        {"1", target, UpdateConfigValidationOK},
        {"1.0", target + ".0", UpdateConfigValidationOK},  // the same integers, written with a point
        {"1e0", target, UpdateConfigValidationOK},
        {"1.999", target, UpdateConfigValidationOutdatedManifestVersion},
        {"1.9", target, UpdateConfigValidationOutdatedManifestVersion},
        {"4294967297", target, UpdateConfigValidationOutdatedManifestVersion},  // 2^32 + 1
        {"-4294967295", target, UpdateConfigValidationOutdatedManifestVersion},
        {"true", target, UpdateConfigValidationOutdatedManifestVersion},
        {"1", std::to_string(256 + TORVANE_HW_TARGET), UpdateConfigValidationTargetMismatch},
        {"1", std::to_string(TORVANE_HW_TARGET - 256), UpdateConfigValidationTargetMismatch},
        {"1", target + ".7", UpdateConfigValidationTargetMismatch},
        {"1", target + ".0000001", UpdateConfigValidationTargetMismatch},
        {"1", "\"" + target + "\"", UpdateConfigValidationTargetMismatch},
        {"1", "null", UpdateConfigValidationTargetMismatch},
    };
    for (const Case& c : cases) {
        TempCard card;
        card.write(card.ext("update/pkg/update.json"), "{\"version\": " + c.version + ", \"target\": " + c.target + paths);
        card.write(card.ext("update/pkg/stage.bin"), kStage);
        const LoadResult r = load(card);
        EXPECT_EQ(r.validation, c.result) << "version " << c.version << ", target " << c.target << "\n" << r.log;
    }
    // The stage's CRC-32 likewise: its integer part matching is not enough.
    const std::string fraction = "{\"version\": 1, \"target\": " + target +
                                 ", \"updater_stage\": \"stage.bin\", \"updater_stage_crc32\": " + stage_crc() + ".5}";
    TempCard card;
    card.write(card.ext("update/pkg/update.json"), fraction);
    card.write(card.ext("update/pkg/stage.bin"), kStage);
    EXPECT_EQ(load(card).validation, UpdateConfigValidationStageIntegrityError);
}

TEST(UpdateManifest, KeysPathsAndPrefixing) {
    Runtime rt;
    rt.run([] {
        UpdateManifest* m = updater_manifest_alloc();
        const std::string text =
            "{\"version\": 1, \"target\": 2, \"updater_stage_crc32\": 4294967295, \"updater_stage\": \"s.bin\","
            " \"updater_dfu\": \"/fw.dfu\", \"updater_resources\": \" res.tar \", \"update_name\": \"Spring\","
            " \"extra\": true}";
        ASSERT_TRUE(updater_manifest_init_from_memory(m, text.c_str(), text.size()));
        EXPECT_EQ(updater_manifest_get_version(m), 1u);
        EXPECT_EQ(updater_manifest_get_target(m), 2);
        EXPECT_EQ(updater_manifest_get_updater_stage_crc32(m), 4294967295u);
        EXPECT_STREQ(updater_manifest_get_path(m, UpdateManifestPath917), "");  // absent
        updater_manifest_prefix_paths(m, "/ext/update/pkg");
        EXPECT_STREQ(updater_manifest_get_path(m, UpdateManifestPathDfu), "/ext/update/pkg/fw.dfu");
        EXPECT_STREQ(updater_manifest_get_path(m, UpdateManifestPathStage), "/ext/update/pkg/s.bin");
        EXPECT_STREQ(updater_manifest_get_path(m, UpdateManifestPathResources), "/ext/update/pkg/res.tar");
        EXPECT_STREQ(updater_manifest_get_path(m, UpdateManifestPath917), "");  // empty stays empty
        EXPECT_EQ(updater_manifest_get_path(m, UpdateManifestPath(5)), nullptr);
        EXPECT_STREQ(kora_string_get_cstr(m->update_name), "Spring");
        EXPECT_FALSE(updater_manifest_init_from_memory(m, "[1,", 3));
        EXPECT_EQ(updater_manifest_get_version(m), 1u);  // unchanged by a failed parse
        updater_manifest_free(m);
    });
}

struct PointerResult {
    bool ok;
    std::string path;
    std::string log;
};

PointerResult read_pointer(const TempCard& card) {
    static bool ok;
    static std::string path;
    Runtime rt;
    rt.with_storage = true;
    rt.simulation.sd_card.insert(card.folder());
    rt.run([] {
        KoraString* out = kora_string_alloc();
        ok = update_config_read_pointer_file(static_cast<Storage*>(kora_record_open("storage")), out);
        path = kora_string_get_cstr(out);
        kora_string_free(out);
    });
    return {ok, path, rt.log()};
}

TEST(UpdatePointer, ContentIsThePathAsItStands) {
    TempCard card;
    card.write(card.ext(".sys_update.txt"), "/ext/update/pkg/update.json\n");
    PointerResult r = read_pointer(card);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.path, "/ext/update/pkg/update.json\n");  // the line end stays: that manifest cannot be opened

    card.write(card.ext(".sys_update.txt"), std::string(300, 'p'));
    r = read_pointer(card);
    EXPECT_EQ(r.path, std::string(255, 'p'));

    card.write(card.ext(".sys_update.txt"), "");
    r = read_pointer(card);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.log.find("Ptr read failed: OK, Bytes: 0"), std::string::npos) << r.log;

    std::filesystem::remove(card.ext(".sys_update.txt"));
    r = read_pointer(card);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.log.find("Ptr open failed: /ext/.sys_update.txt, Err: file/dir not exist"), std::string::npos) << r.log;
}

// The package builder's output loads and validates on the simulated card.
TEST(UpdatePackage, BuiltByTorvanePackLoadsAndValidates) {
    TempCard card;
    const std::filesystem::path work = card.folder().parent_path();
    card.write(work / "stage.bin", kStage);
    card.write(work / "firmware.bin", std::string(1000, 'f'));
    const std::string command = std::string(TORVANE_PACK_PATH) + " --out " + (work / "pkg").string() +
                                " --name pkg --stage " + (work / "stage.bin").string() + " --dfu-from 0x08000000:" +
                                (work / "firmware.bin").string() + " --install " + card.folder().string() + " > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    static UpdateConfigValidation result;
    static std::string dfu;
    Runtime rt;
    rt.with_storage = true;
    rt.simulation.sd_card.insert(card.folder());
    rt.run([] {
        UpdateConfig* config = update_config_alloc();
        KoraString* path = kora_string_alloc();
        ASSERT_TRUE(update_config_read_pointer_file(config->storage, path));
        result = update_config_load(config, kora_string_get_cstr(path));
        dfu = updater_manifest_get_path(update_config_get_manifest(config), UpdateManifestPathDfu);
        kora_string_free(path);
        update_config_free(config);
    });
    EXPECT_EQ(result, UpdateConfigValidationOK) << rt.log();
    EXPECT_EQ(dfu, "/ext/update/pkg/firmware.dfu");
    EXPECT_EQ(card.read(card.ext(".sys_update.txt")), "/ext/update/pkg/update.json");
}

// The builder refuses what the device would refuse, with the device's own structure check.
TEST(UpdatePackage, TorvanePackRefusesWhatTheDeviceWouldRefuse) {
    TempCard card;
    const std::filesystem::path work = card.folder().parent_path();
    card.write(work / "stage.bin", kStage);
    card.write(work / " stage.bin", kStage);
    card.write(work / "fw.bin", std::string(10000, 'f'));
    // A DfuSe file with a good CRC whose element count claims one element more than it holds.
    std::string lying = dfuse::build({{0x08000000, std::string(100, 'f')}});
    lying[11 + 270] = 2;
    card.write(work / "lying.dfu", dfuse::reseal(lying));
    card.write(work / "longnames" / std::string(120, 'n'), "x");
    const std::string base = std::string(TORVANE_PACK_PATH) + " --name pkg --stage " + (work / "stage.bin").string();
    const std::string fw = (work / "fw.bin").string();
    struct Case {
        const char* what;
        std::string arguments;
        const char* message;
    };
    const Case cases[] = {
        {"unaligned element", " --dfu-from 0x08001000:" + fw, "does not start on a flash page"},
        {"element outside flash", " --dfu-from 0x20000000:" + fw, "is not inside the flash"},
        {"elements sharing a page", " --dfu-from 0x08000000:" + fw + " --dfu-from 0x08002000:" + fw, "share a flash page"},
        {"element beyond page 255", " --dfu-from 0x08200000:" + fw, "above page 255"},
        {"empty target", " --target ''", "--target needs a number"},
        {"file name with a leading blank", " --resources '" + (work / " stage.bin").string() + "'", "cannot be a file name"},
        {"lying structure", " --dfu " + (work / "lying.dfu").string(), "runs into the suffix"},
        {"resource name past the tar name field", " --resources " + (work / "longnames").string(),
         "longer than the 100 characters"},
        {"compression without a folder", " --compress 10:5", "--compress goes with --resources FOLDER"},
        {"compression the decoder refuses", " --resources " + (work / "longnames").string() + " --compress 16:8",
         "4 <= W <= 15"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::filesystem::path out = work / ("out" + std::to_string(n++));
        const std::filesystem::path errors = work / "errors.txt";
        const std::string command = base + " --out " + out.string() + c.arguments + " > /dev/null 2> " + errors.string();
        EXPECT_NE(std::system(command.c_str()), 0) << c.what;
        EXPECT_NE(card.read(errors).find(c.message), std::string::npos) << c.what << ": " << card.read(errors);
    }
}

// --resources FILE: the builder runs the device's own archive walk on an existing archive and
// refuses what the device would refuse, with the device's text; --resources FOLDER refuses a
// folder whose names the card cannot hold.
TEST(UpdatePackage, TorvanePackRunsTheDevicesArchiveWalk) {
    TempCard card;
    const std::filesystem::path work = card.folder().parent_path();
    card.write(work / "stage.bin", kStage);
    const std::string base = std::string(TORVANE_PACK_PATH) + " --name pkg --stage " + (work / "stage.bin").string();
    const std::filesystem::path errors = work / "errors.txt";
    int n = 0;
    auto pack = [&](const std::string& resources) {
        const std::string command = base + " --out " + (work / ("out" + std::to_string(n++))).string() + " --resources '" +
                                    resources + "' > /dev/null 2> " + errors.string();
        return std::system(command.c_str()) == 0;
    };
    for (const sim::testing::GnuTarShape& shape : sim::testing::gnu_tar_shapes()) {
        const std::string archive = sim::testing::gnu_tar_shape(shape);
        ASSERT_FALSE(archive.empty()) << shape.what;
        card.write(work / "res.tar", archive);
        EXPECT_EQ(pack((work / "res.tar").string()), shape.verdict == TarWalkOk) << shape.what;
        if (shape.verdict != TarWalkOk) {
            EXPECT_NE(card.read(errors).find(std::string("the device would refuse this archive: ") +
                                             tar_walk_result_text(shape.verdict)),
                      std::string::npos)
                << shape.what << ": " << card.read(errors);
        }
    }
    card.write(work / "colon" / "a:b.txt", "x");
    EXPECT_FALSE(pack((work / "colon").string()));
    EXPECT_NE(card.read(errors).find(tar_walk_result_text(TarWalkBadName)), std::string::npos) << card.read(errors);
}

}  // namespace
