// A compressed resource container (its header and the compressed stream) unpacked onto the card.
#include <stdlib.h>

#include "device_fuzz.h"
#include "kora/core/record.h"
#include "toolbox/tar/tar_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::on_device_with_card_file(data, size, "fuzz.hsds", [] {
        Storage* storage = static_cast<Storage*>(kora_record_open("storage"));
        TarArchive* archive = tar_archive_alloc(storage);
        if (tar_archive_open(archive, "/ext/fuzz.hsds", TarOpenModeReadHeatshrink)) (void)tar_archive_unpack_to(archive, "/ext/out", nullptr);
        tar_archive_free(archive);
        kora_record_close("storage");
    });
    return 0;
}
