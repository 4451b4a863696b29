// What the updater's threads do, measured on the core where stack sizes are real: the update
// worker's manifest load (a recursive JSON parse) in a stack of the worker's size.
#include <stdlib.h>
#include <string.h>

#include "kora/core/thread.h"
#include "target_test.h"
#include "toolbox/update_lib/update_manifest.h"

namespace {

constexpr uint32_t kWorkerStack = 5120;  // the update worker's stack

struct Load {
    unsigned depth;
    bool accepted;
    uint32_t version;
};

// A manifest whose "extra" key holds arrays nested so that the whole text is `depth` deep.
int32_t load_manifest(void* context) {
    auto* load = static_cast<Load*>(context);
    static constexpr char kHead[] = "{\"version\":7,\"target\":1,\"updater_dfu\":\"firmware.dfu\",\"update_name\":\"nested\",\"extra\":";
    const size_t length = sizeof(kHead) - 1 + 2 * (load->depth - 1) + 1;
    char* text = static_cast<char*>(malloc(length + 1));
    char* end = text;
    memcpy(end, kHead, sizeof(kHead) - 1);
    end += sizeof(kHead) - 1;
    memset(end, '[', load->depth - 1);
    end += load->depth - 1;
    memset(end, ']', load->depth - 1);
    end += load->depth - 1;
    *end++ = '}';
    *end = '\0';
    UpdateManifest* manifest = updater_manifest_alloc();
    load->accepted = updater_manifest_init_from_memory(manifest, text, length);
    load->version = load->accepted ? updater_manifest_get_version(manifest) : 0;
    updater_manifest_free(manifest);
    free(text);
    return 0;
}

}  // namespace

TARGET_TEST(Workload, ManifestLoadFitsTheWorkerStack) {
    // The deepest manifest the loader accepts, in a thread with the worker's stack.
    Load deepest{kUpdateManifestMaxDepth, false, 0};
    target_test_join_and_free(target_test_thread("ManifestLoad", kWorkerStack, KoraThreadPriorityNormal,
                                                 load_manifest, &deepest));
    TT_CHECK(deepest.accepted);
    TT_CHECK_EQ(deepest.version, 7);
    // A card's manifest nested far deeper is refused before the recursive parse could run the
    // stack out.
    Load hostile{45, true, 0};
    target_test_join_and_free(target_test_thread("ManifestLoad", kWorkerStack, KoraThreadPriorityNormal,
                                                 load_manifest, &hostile));
    TT_CHECK(!hostile.accepted);
}
