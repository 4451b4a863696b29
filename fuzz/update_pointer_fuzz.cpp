// The update pointer file on the card, and the manifest path it names, through the storage
// service's path handling.
#include "device_fuzz.h"
#include "kora/core/record.h"
#include "kora/core/string.h"
#include "toolbox/update_lib/update_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::on_device_with_card_file(data, size, ".sys_update.txt", [] {
        KoraString* path = kora_string_alloc();
        if (update_config_read_pointer_file(static_cast<Storage*>(kora_record_open("storage")), path)) {
            UpdateConfig* config = update_config_alloc();
            (void)update_config_load(config, kora_string_get_cstr(path));
            update_config_free(config);
        }
        kora_record_close("storage");
        kora_string_free(path);
    });
    return 0;
}
