// Stand-in for the serial layer until it exists: the log handler hands its bytes to the far
// end of the debug line as if they left USART6 at the configured rate. The logging context
// spends the line time (10 bits per byte), so device timing matches a blocking transmit.
// Replaced by kora_hal_serial_control when the serial ports are built.
#include "kora/core/check.h"
#include "kora/core/log.h"
#include "kora_hal/kora_hal_serial_control.h"
#include "board/board.h"
#include "sim/simulation.h"

namespace {

struct LineState {
    uint32_t baud_rate;
    uint64_t remainder;  // fraction of a cycle carried between chunks, in units of 1/baud
};
LineState line;

void transmit(const uint8_t* data, size_t size, void*) {
    sim::Board* s = &sim::Board::current();
    const uint64_t numerator = uint64_t(size) * 10 * sim::kCpuHz + line.remainder;
    line.remainder = numerator % line.baud_rate;
    s->consume(numerator / line.baud_rate);
    sim::SerialCapture& capture = s->log_uart;
    capture.text.append(reinterpret_cast<const char*>(data), size);
    if (capture.listener) capture.listener(reinterpret_cast<const char*>(data), size);
}

}  // namespace

void kora_hal_serial_control_set_logging_config(KoraHalSerialId serial_id, uint32_t baud_rate) {
    kora_check(serial_id <= KoraHalSerialIdMax);
    kora_check(baud_rate >= 9600 && baud_rate <= 4000000);
    line = {baud_rate, 0};
    kora_log_add_handler({transmit, nullptr});
}
