// What the co-processor sends back to the firmware's Kermit sender: its ACK/NAK packets and
// whatever else comes down the line.
#include <string.h>

#include "device_fuzz.h"
#include "system/updater/kermit/kermit.h"

namespace {
int32_t file_read(void* context, uint8_t* buffer, size_t length) {
    size_t* left = static_cast<size_t*>(context);
    const size_t n = length < *left ? length : *left;
    memset(buffer, 0x5A, n);
    *left -= n;
    return int32_t(n);
}
int32_t send(void*, const uint8_t*, size_t length) { return int32_t(length); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::on_device(data, size, [] {
        static const kermit_io_t io = {file_read, send, nullptr};
        size_t file_left = 20000;
        kermit_t* k = kermit_alloc(&io, &file_left);
        if (kermit_start(k, 10)) {
            // The peer's bytes arrive in pieces, as the serial driver hands them over.
            const uint8_t* p = fuzz::input();
            size_t left = fuzz::input_size();
            while (left > 0 && kermit_is_active(k)) {
                const size_t n = left < 7 ? left : 7;
                if (!kermit_feed_serial_data(k, p, n)) break;
                p += n;
                left -= n;
            }
        }
        kermit_free(k);
    });
    return 0;
}
