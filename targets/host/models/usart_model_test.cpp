// The USART model refuses what the chip refuses, and a port switched off mid-frame loses the
// frame, as the reference manual describes the peripheral.
#include "models/usart_model.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "board/board.h"
#include "stm32u5/stm32u5xx.h"

namespace {

constexpr uint32_t kBrr115200 = 1389;  // 160 MHz / 115200

// USART3 set up as a driver leaves it: clocked, 115200 8N1, FIFOs on, both directions, enabled.
void enable_port() {
    RCC->APB1ENR1 = RCC->APB1ENR1 | (1u << 18);  // USART3EN
    USART3->BRR = kBrr115200;
    USART3->CR1 = USART_CR1_FIFOEN | USART_CR1_TE | USART_CR1_RE;
    USART3->CR1 = USART3->CR1 | USART_CR1_UE;
}

struct LockCase {
    const char* what;
    void (*change)();
    const char* message;  // the model error an enabled port gives
};

const LockCase kLockCases[] = {
    {"rate", [] { USART3->BRR = 694; }, "USART3 BRR.BRR: changed while UE = 1 (writable only while the USART is disabled, UE = 0)"},
    {"prescaler", [] { USART3->PRESC = 1; },
     "USART3 PRESC.PRESCALER: changed while UE = 1 (writable only while the USART is disabled, UE = 0)"},
    {"oversampling", [] { USART3->CR1 = USART3->CR1 | USART_CR1_OVER8(stm32u5::usart::OVER8::Oversampling8); },
     "USART3 CR1.OVER8: changed while UE = 1 (writable only while the USART is disabled, UE = 0)"},
    {"parity", [] { USART3->CR1 = USART3->CR1 | USART_CR1_PCE; },
     "USART3 CR1.PCE: changed while UE = 1 (writable only while the USART is disabled, UE = 0)"},
    {"word length", [] { USART3->CR1 = USART3->CR1 | USART_CR1_M0(stm32u5::usart::M0::Bit9); },
     "USART3 CR1.M0: changed while UE = 1 (writable only while the USART is disabled, UE = 0)"},
    {"fifo", [] { USART3->CR1 = USART3->CR1 & ~USART_CR1_FIFOEN; },
     "USART3 CR1.FIFOEN: changed while UE = 1 (writable only while the USART is disabled, UE = 0)"},
    {"stop bits", [] { USART3->CR2 = 2u << USART_CR2_STOP_Pos; },
     "USART3 CR2.STOP: changed while UE = 1 (writable only while the USART is disabled, UE = 0)"},
    {"flow control", [] { USART3->CR3 = USART_CR3_RTSE; },
     "USART3 CR3.RTSE: changed while UE = 1 (writable only while the USART is disabled, UE = 0)"},
    {"auto-baud mode while detecting", [] {
         USART3->CR2 = USART_CR2_ABREN;  // the enable itself may change on a running port
         USART3->CR2 = USART_CR2_ABREN | (3u << USART_CR2_ABRMOD_Pos);
     },
     "USART3 CR2.ABRMOD: changed while UE = 1 and ABREN = 1 (writable only when ABREN = 0 or UE = 0)"},
    {"reserved bit", [] { USART3->CR3 = 1u << 16; },
     "USART3 CR3 bit 16: a reserved bit written as 1 (no field of the chip's usart_v4 CR3 holds it; reserved bits must be kept at 0)"},
};

TEST(UsartModel, AChangeToAFieldLockedWhileEnabledIsAModelErrorAndTakesEffectOnADisabledPort) {
    for (const LockCase& c : kLockCases) {
        static const LockCase* current;
        current = &c;
        for (const bool enabled : {true, false}) {
            sim::Board board;
            board.expect_model_error(true);
            static bool on;
            on = enabled;
            const sim::RunResult r = board.run([] {
                enable_port();
                if (!on) USART3->CR1 = USART3->CR1 & ~USART_CR1_UE;
                current->change();
            });
            if (enabled) {
                EXPECT_EQ(r.outcome, sim::Outcome::ModelError) << c.what;
                EXPECT_EQ(r.message, c.message) << c.what;
            } else if (std::string(c.what) != "reserved bit") {
                EXPECT_EQ(r.outcome, sim::Outcome::Returned) << c.what << ": " << r.message;
            }
        }
    }
}

TEST(UsartModel, FieldsTheManualLeavesFreeChangeOnARunningPort) {
    sim::Board board;
    const sim::RunResult r = board.run([] {
        enable_port();
        USART3->CR1 = USART3->CR1 | USART_CR1_RXNEIE | USART_CR1_PEIE;  // interrupt enables
        USART3->CR3 = USART_CR3_EIE | (1u << 7);  // EIE, DMAT
        USART3->CR2 = USART_CR2_ABREN | (1u << 23);  // detection and RTOEN on, mode as it was
        USART3->CR2 = 0;
        USART3->CR1 = USART3->CR1 & ~USART_CR1_TE;  // directions
        USART3->CR1 = USART3->CR1 | USART_CR1_TE;
        USART3->BRR = kBrr115200;  // the value it has: nothing changes
    });
    EXPECT_EQ(r.outcome, sim::Outcome::Returned) << r.message;
}

// What reaches the far end of a port.
struct Listener : sim::SerialPeer {
    std::string text;
    void on_frame(sim::UsartModel&, const sim::WireFrame& frame) override { text.push_back(char(frame.data)); }
};

TEST(UsartModel, SwitchingThePortOffMidFrameLosesTheFrameWaitingForTcKeepsIt) {
    struct Case {
        const char* what;
        uint32_t off;  // the bit cleared half a frame after the byte was written
        bool wait_for_tc;
        const char* received;
        uint64_t aborted;
    };
    static const Case cases[] = {
        {"UE cleared mid-frame", USART_CR1_UE, false, "", 1},
        {"TE cleared mid-frame", USART_CR1_TE, false, "", 1},
        {"UE cleared after TC", USART_CR1_UE, true, "A", 0},
    };
    for (const Case& c : cases) {
        static const Case* current;
        current = &c;
        sim::Board board;
        Listener peer;
        board.usart3.attach(&peer);  // a port without pins: its frames always leave the chip
        const sim::RunResult r = board.run([] {
            enable_port();
            USART3->TDR = 'A';
            sim::Simulation* s = sim::Simulation::current();
            const auto frame_cycles = uint64_t(10 * double(sim::kCpuHz) / sim::Board::current().usart3.baud());
            s->consume(frame_cycles / 2);
            if (current->wait_for_tc) {
                while ((USART3->ISR & USART_ISR_TC) == 0) s->consume(10);
            }
            USART3->CR1 = USART3->CR1 & ~current->off;
            s->consume(2 * frame_cycles);
        });
        EXPECT_EQ(r.outcome, sim::Outcome::Returned) << c.what << ": " << r.message;
        EXPECT_EQ(peer.text, c.received) << c.what;
        EXPECT_EQ(board.usart3.frames_aborted(), c.aborted) << c.what;
    }
}

}  // namespace

// A frame read at a rate other than its sender's is what sampling it finds: three samples around
// the middle of each bit from the start edge, the majority the bit, disagreement noise. The
// reading below is worked out from the sender's bits alone; the model takes most frames from
// their bits without sampling, which must give the same verdict on both sides of the rate
// difference where the samples start to leave their bits (about 4 % over a frame of ten or
// eleven bits).
TEST(UsartModel, AFrameReadAtAnotherRateIsWhatItsSamplesFind) {
    const sim::SerialFormat formats[] = {{8, 'N', 1}, {8, 'E', 1}, {7, 'O', 2}};
    const double offsets[] = {-0.06, -0.045, -0.041, -0.04, -0.03, -0.0022, 0, 0.0022, 0.03, 0.037, 0.04, 0.045, 0.06};
    const uint16_t bytes[] = {0x00, 0x55, 0xAA, 0x7F, 0xFF, 0x0F, 0xF0, 0x80};
    constexpr double kSent = 174;  // device cycles a bit: 919540 baud, the link's divider at 160 MHz
    for (const sim::SerialFormat& format : formats) {
        const int bits = format.data_bits + (format.parity != 'N' ? 1 : 0);
        for (const double offset : offsets) {
            const double read = kSent * (1 + offset);
            for (const uint16_t byte : bytes) {
                const sim::WireFrame frame = sim::make_frame(byte, 1000, kSent, format);
                auto level = [&](double t) {
                    const double at = (t - frame.start) / kSent;
                    return at < 0 || at >= double(frame.bits.size()) || frame.bits[size_t(at)];
                };
                uint16_t data = 0;
                bool noise = false, ones = false, stop = false;
                for (int i = 0; i <= bits + 1; ++i) {
                    const double centre = frame.start + (i + 0.5) * read;
                    const bool a = level(centre - read / 16), b = level(centre), c = level(centre + read / 16);
                    noise |= a != b || b != c;
                    const bool bit = int(a) + int(b) + int(c) >= 2;
                    if (i >= 1 && i <= format.data_bits && bit) data = uint16_t(data | (1u << (i - 1)));
                    if (i >= 1 && i <= bits) ones ^= bit;
                    if (i == bits + 1) stop = bit;
                }
                const std::deque<sim::WireFrame> line = {frame};
                const sim::SampledFrame s = sim::sample_line(line, frame.start, read, format);
                SCOPED_TRACE(testing::Message() << format.data_bits << format.parity << format.stop_bits << " at "
                                                << offset * 100 << " %, byte 0x" << std::hex << byte);
                EXPECT_EQ(s.data, data);
                EXPECT_EQ(s.noise_error, noise);
                EXPECT_EQ(s.framing_error, !stop);
                EXPECT_EQ(s.parity_error, format.parity == 'E' ? ones : format.parity == 'O' ? !ones : false);
            }
        }
    }
}
