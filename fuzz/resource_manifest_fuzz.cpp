// The resource manifest on the card, read forwards to its end and back again.
#include "device_fuzz.h"
#include "kora/core/record.h"
#include "toolbox/update_lib/resources/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::on_device_with_card_file(data, size, "Manifest", [] {
        ResourceManifestReader* reader = resource_manifest_reader_alloc(static_cast<Storage*>(kora_record_open("storage")));
        if (resource_manifest_reader_open(reader, "/ext/Manifest")) {
            int n = 0;
            while (n < 10000 && resource_manifest_reader_next(reader) != nullptr) ++n;
            while (n-- > 0 && resource_manifest_reader_previous(reader) != nullptr) {
            }
        }
        resource_manifest_reader_free(reader);
        kora_record_close("storage");
    });
    return 0;
}
