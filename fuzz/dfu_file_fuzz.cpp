// A DfuSe file on the card: header checks, the CRC walk and the structure walk the device runs
// before it erases anything.
#include "device_fuzz.h"
#include "kora/core/record.h"
#include "services/storage/storage.h"
#include "toolbox/update_lib/dfu_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::on_device_with_card_file(data, size, "fuzz.dfu", [] {
        Storage* storage = static_cast<Storage*>(kora_record_open("storage"));
        File* file = storage_file_alloc(storage);
        if (storage_file_open(file, "/ext/fuzz.dfu", FSAM_READ, FSOM_OPEN_EXISTING)) {
            const uint8_t targets = dfu_file_validate_headers(file, &hlx_dfu_params);
            (void)dfu_file_validate_crc(file, nullptr, nullptr);
            // The walk runs whatever the CRC said: a forged suffix CRC is cheap.
            if (targets > 0) (void)dfu_file_validate_structure(file, targets);
            storage_file_close(file);
        }
        storage_file_free(file);
        kora_record_close("storage");
    });
    return 0;
}
