// The update manifest (JSON) on the card, as the device reads, parses and validates it.
#include "device_fuzz.h"
#include "kora/core/record.h"
#include "services/storage/storage.h"
#include "toolbox/update_lib/update_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::on_device_with_card_file(data, size, "update.json", [] {
        Storage* storage = static_cast<Storage*>(kora_record_open("storage"));
        File* file = storage_file_alloc(storage);
        if (storage_file_open(file, "/ext/update.json", FSAM_READ, FSOM_OPEN_EXISTING)) {
            UpdateManifest* m = updater_manifest_alloc();
            if (updater_manifest_init_from_file(m, file)) {
                updater_manifest_prefix_paths(m, "/ext/update/x");
                for (int p = 0; p <= UpdateManifestPathDfu; ++p) (void)updater_manifest_get_path(m, UpdateManifestPath(p));
            }
            updater_manifest_free(m);
            storage_file_close(file);
        }
        storage_file_free(file);
        kora_record_close("storage");
    });
    return 0;
}
