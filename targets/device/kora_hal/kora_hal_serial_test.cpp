// The serial port driver and the serial control on the USART models, with a peer on the wire.
#include "kora_hal/kora_hal_serial.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "kora/core/base.h"
#include "kora/core/check.h"
#include "kora/core/kernel.h"
#include "kora/core/log.h"
#include "kora/core/thread.h"
#include "kora_hal/kora_hal_serial_control.h"
#include "models/usart_model.h"
#include "stm32u5/stm32u5xx.h"
#include "testing/runtime.h"

using sim::testing::Runtime;

namespace {

// The far end of a port: decodes what the device sends at its own rate and format.
struct Peer : sim::SerialPeer {
    double baud = 115200;
    sim::SerialFormat format;
    std::string text;
    std::vector<double> starts;
    int unreadable = 0;
    void on_frame(sim::UsartModel&, const sim::WireFrame& frame) override {
        const auto data = sim::UsartModel::decode_at(frame, baud, format);
        if (data) {
            text.push_back(char(*data));
        } else {
            unreadable++;
        }
        starts.push_back(frame.start);
    }
};

KoraHalSerialHandle g_usart2{KoraHalSerialIdUsart2, false};
KoraHalSerialHandle g_usart3{KoraHalSerialIdUsart3, false};

// Runs `body` on the booted runtime with `peer` on USART2.
sim::RunResult run_with_peer(Runtime& rt, Peer& peer, std::function<void()> body) {
    g_usart2 = {KoraHalSerialIdUsart2, false};
    g_usart3 = {KoraHalSerialIdUsart3, false};
    rt.simulation.usart2.attach(&peer);
    return rt.run(std::move(body));
}

// The peer sends `text` at `baud`, starting `delay_us` from now.
void peer_sends_later(sim::UsartModel& port, std::string text, double baud, uint32_t delay_us,
                      sim::SerialFormat format = {}) {
    sim::Simulation* s = sim::Simulation::current();
    s->schedule_at(s->now() + uint64_t(delay_us) * (sim::kCpuHz / 1000000), [&port, text, baud, format] {
        for (char c : text) port.send(uint8_t(c), baud, format);
    });
}

// ---- baud-rate arithmetic ------------------------------------------------------------------

TEST(Serial, BaudRateArithmeticBothWaysAcrossTheSupportedRange) {
    struct Case {
        uint32_t rate;
        uint32_t presc;
        bool over8;
        uint32_t brr;
    };
    static const Case cases[] = {
        {10, 11, false, 62500},        // 160 MHz / 256 / 10
        {300, 5, false, 53333},        // divider 10
        {9600, 0, false, 16667},
        {115200, 0, false, 1389},
        {230400, 0, false, 694},
        {921600, 0, false, 174},
        {4000000, 0, false, 40},
        {10000000, 0, false, 16},
        {10000001, 0, true, 0x20},     // 8-times oversampling: usartdiv 32
        {20000000, 0, true, 0x10},
    };
    static std::vector<uint32_t> got, presc, over8, brr;
    static bool supported[4];
    got.clear(), presc.clear(), over8.clear(), brr.clear();
    Runtime rt;
    const auto r = rt.run([] {
        kora_hal_serial_init(&g_usart3, 115200);
        for (const Case& c : cases) {
            kora_hal_serial_set_baud_rate(&g_usart3, c.rate);
            got.push_back(kora_hal_serial_get_baud_rate(&g_usart3));
            presc.push_back(USART3->PRESC);
            over8.push_back(USART_CR1_OVER8.of(USART3->CR1) == stm32u5::usart::OVER8::Oversampling8);
            brr.push_back(USART3->BRR);
        }
        supported[0] = kora_hal_serial_is_baud_rate_supported(&g_usart3, 9);
        supported[1] = kora_hal_serial_is_baud_rate_supported(&g_usart3, 10);
        supported[2] = kora_hal_serial_is_baud_rate_supported(&g_usart3, 20000000);
        supported[3] = kora_hal_serial_is_baud_rate_supported(&g_usart3, 20000001);
        kora_hal_serial_deinit(&g_usart3);
    });
    ASSERT_EQ(r.outcome, sim::Outcome::DeadEnd) << r.message;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(presc[i], c.presc) << c.rate;
        EXPECT_EQ(over8[i], c.over8) << c.rate;
        EXPECT_EQ(brr[i], c.brr) << c.rate;
        EXPECT_NEAR(double(got[i]), double(c.rate), double(c.rate) * 0.005) << c.rate;
    }
    EXPECT_FALSE(supported[0]);
    EXPECT_TRUE(supported[1]);
    EXPECT_TRUE(supported[2]);
    EXPECT_FALSE(supported[3]);
    for (uint32_t rate : {9u, 20000001u}) {
        static uint32_t bad;
        bad = rate;
        EXPECT_EQ(Runtime::crash_message([] {
                      kora_hal_serial_init(&g_usart3, 115200);
                      kora_hal_serial_set_baud_rate(&g_usart3, bad);
                  }),
                  "kora_check failed")
            << rate;
    }
}

TEST(Serial, MisuseIsAFatalCheckWithItsText) {
    struct Case {
        void (*body)();
        const char* message;
    };
    const Case cases[] = {
        {[] {
             static KoraHalSerialHandle h{KoraHalSerialId(6), false};
             kora_hal_serial_init(&h, 115200);
         },
         "Invalid serial id"},
        {[] {
             kora_hal_serial_init(&g_usart3, 115200);
             kora_hal_serial_set_transfer_direction(&g_usart3, KoraHalSerialDirection(4));
         },
         "Serial: Invalid transfer direction"},
        {[] {
             kora_hal_serial_init(&g_usart3, 115200);
             kora_hal_serial_set_config(&g_usart3, KoraHalSerialConfigDataBits(3), KoraHalSerialConfigParityNone,
                                        KoraHalSerialConfigStopBits_1);
         },
         "Serial: Invalid data bits"},
        {[] {
             kora_hal_serial_init(&g_usart3, 115200);
             kora_hal_serial_set_config(&g_usart3, KoraHalSerialConfigDataBits8, KoraHalSerialConfigParity(3),
                                        KoraHalSerialConfigStopBits_1);
         },
         "Serial: Invalid parity"},
        {[] {
             kora_hal_serial_init(&g_usart3, 115200);
             kora_hal_serial_set_config(&g_usart3, KoraHalSerialConfigDataBits8, KoraHalSerialConfigParityNone,
                                        KoraHalSerialConfigStopBits(4));
         },
         "Serial: Invalid stop bits"},
        {[] {
             kora_hal_serial_init(&g_usart3, 115200);
             kora_hal_serial_init(&g_usart3, 115200);
         },
         "kora_check failed"},
        {[] { (void)kora_hal_serial_rx_available(&g_usart3); }, "kora_check failed"},  // not initialised
    };
    for (const Case& c : cases) {
        g_usart3 = {KoraHalSerialIdUsart3, false};
        EXPECT_EQ(Runtime::crash_message(c.body), c.message);
    }
}

// ---- transmit --------------------------------------------------------------------------------

TEST(Serial, TransmitPutsEachFrameOnTheWireAtTheConfiguredRate) {
    Runtime rt;
    Peer peer;
    static size_t written;
    static uint64_t returned_after;
    const auto r = run_with_peer(rt, peer, [] {
        kora_hal_serial_init(&g_usart2, 115200);
        const uint64_t t0 = sim::Simulation::current()->now();
        written = kora_hal_serial_tx(&g_usart2, reinterpret_cast<const uint8_t*>("hello"), 5, KoraWaitForever);
        returned_after = sim::Simulation::current()->now() - t0;
        kora_delay_ms(2);
    });
    ASSERT_EQ(r.outcome, sim::Outcome::DeadEnd) << r.message;
    EXPECT_EQ(written, 5u);
    EXPECT_EQ(peer.text, "hello");
    // Five bytes fit the FIFO: the call is back long before the first frame has left.
    EXPECT_LT(returned_after, uint64_t(sim::kCpuHz / 115200));
    // Back-to-back frames of ten bits at the rate the divider gives (160 MHz / 1389).
    const double bit = 1389.0;
    ASSERT_EQ(peer.starts.size(), 5u);
    for (size_t i = 1; i < peer.starts.size(); ++i) EXPECT_NEAR(peer.starts[i] - peer.starts[i - 1], 10 * bit, 1.0);
}

TEST(Serial, TransmitStopsWhenItsTimeLimitRunsOut) {
    Runtime rt;
    Peer peer;
    peer.baud = 10;
    static size_t written;
    static uint64_t took;
    const auto r = run_with_peer(rt, peer, [] {
        kora_hal_serial_init(&g_usart2, 10);  // one frame a second
        static uint8_t bytes[20] = {};
        const uint64_t t0 = sim::Simulation::current()->now();
        written = kora_hal_serial_tx(&g_usart2, bytes, sizeof bytes, 100);
        took = sim::Simulation::current()->now() - t0;
        kora_hal_serial_deinit(&g_usart2);
    });
    ASSERT_EQ(r.outcome, sim::Outcome::DeadEnd) << r.message;
    EXPECT_EQ(written, 9u);  // one frame in the shifter, eight in the FIFO
    EXPECT_GE(took, 100 * sim::kCyclesPerMs);
    EXPECT_LT(took, 101 * sim::kCyclesPerMs);
}

TEST(Serial, ChangingTheFrameOfAnEnabledPortSuspendsAndResumesIt) {
    Runtime rt;
    Peer peer;
    peer.format = {8, 'O', 2};
    static bool enabled_after;
    const auto r = run_with_peer(rt, peer, [] {
        kora_hal_serial_init(&g_usart2, 115200);
        // Nine bits on the wire with odd parity: eight of data and the parity bit.
        kora_hal_serial_set_config(&g_usart2, KoraHalSerialConfigDataBits9, KoraHalSerialConfigParityOdd,
                                   KoraHalSerialConfigStopBits_2);
        enabled_after = (USART2->CR1 & USART_CR1_UE) != 0;
        kora_hal_serial_tx(&g_usart2, reinterpret_cast<const uint8_t*>("Z"), 1, KoraWaitForever);
        kora_delay_ms(1);
    });
    ASSERT_EQ(r.outcome, sim::Outcome::DeadEnd) << r.message;
    EXPECT_TRUE(enabled_after);
    EXPECT_EQ(peer.text, "Z");
    EXPECT_EQ(rt.simulation.usart2.format().parity, 'O');
    EXPECT_EQ(rt.simulation.usart2.format().stop_bits, 2.0);
}

// ---- receive ---------------------------------------------------------------------------------

struct RxLog {
    std::vector<uint32_t> events;
    std::string data;
    int skip_drain = 0;  // callbacks that leave the data where it is
};
RxLog g_rx;

void on_rx(KoraHalSerialHandle* handle, KoraHalSerialRxEvent event, void*) {
    g_rx.events.push_back(event);
    if (g_rx.skip_drain > 0) {
        g_rx.skip_drain--;
        return;
    }
    while (kora_hal_serial_rx_available(handle)) g_rx.data.push_back(char(kora_hal_serial_rx(handle)));
}

uint32_t all_events() {
    uint32_t all = 0;
    for (uint32_t e : g_rx.events) all |= e;
    return all;
}

TEST(Serial, ReceivedBytesReachTheCallbackWhichMustDrainThem) {
    g_rx = {};
    g_rx.skip_drain = 1;
    Runtime rt;
    Peer peer;
    const auto r = run_with_peer(rt, peer, [] {
        kora_hal_serial_init(&g_usart2, 115200);
        kora_hal_serial_set_callback(&g_usart2, nullptr, on_rx, nullptr);
        kora_hal_serial_async_rx_start(&g_usart2, true);
        peer_sends_later(sim::Board::current().usart2, "A", 115200, 100);
        kora_delay_ms(2);
        peer_sends_later(sim::Board::current().usart2, "bc", 115200, 0);
        kora_delay_ms(2);
        kora_hal_serial_async_rx_stop(&g_usart2);
        peer_sends_later(sim::Board::current().usart2, "d", 115200, 0);  // nobody listens any more
        kora_delay_ms(2);
    });
    ASSERT_EQ(r.outcome, sim::Outcome::DeadEnd) << r.message;
    EXPECT_EQ(g_rx.data, "Abc");
    // The undrained first byte raised the interrupt again at once.
    ASSERT_GE(g_rx.events.size(), 3u);
    EXPECT_EQ(g_rx.events[0], KoraHalSerialRxEventData);
    EXPECT_EQ(g_rx.events[1], KoraHalSerialRxEventData);
    EXPECT_EQ(all_events(), uint32_t(KoraHalSerialRxEventData));
}

TEST(Serial, APeerAtAnotherRateIsSeenAsLineErrors) {
    for (const bool report_errors : {true, false}) {
        g_rx = {};
        Runtime rt;
        Peer peer;
        static bool report;
        report = report_errors;
        const auto r = run_with_peer(rt, peer, [] {
            kora_hal_serial_init(&g_usart2, 115200);
            kora_hal_serial_set_callback(&g_usart2, nullptr, on_rx, nullptr);
            kora_hal_serial_async_rx_start(&g_usart2, report);
            peer_sends_later(sim::Board::current().usart2, "UUUU", 76800, 0);  // a third slower
            kora_delay_ms(3);
        });
        ASSERT_EQ(r.outcome, sim::Outcome::DeadEnd) << r.message;
        EXPECT_NE(g_rx.data, "UUUU");
        EXPECT_NE(all_events() & (KoraHalSerialRxEventFrameError | KoraHalSerialRxEventNoiseError), 0u);
        // Without error reporting the errors only ride along with data, never alone.
        for (uint32_t e : g_rx.events) {
            if (!report_errors) EXPECT_NE(e & KoraHalSerialRxEventData, 0u);
        }
    }
}

TEST(Serial, AFifoNobodyDrainsOverruns) {
    g_rx = {};
    Runtime rt;
    Peer peer;
    const auto r = run_with_peer(rt, peer, [] {
        kora_hal_serial_init(&g_usart2, 921600);
        peer_sends_later(sim::Board::current().usart2, "0123456789AB", 921600, 0);
        kora_delay_ms(2);
        kora_hal_serial_set_callback(&g_usart2, nullptr, on_rx, nullptr);
        kora_hal_serial_async_rx_start(&g_usart2, true);
        kora_delay_ms(1);
    });
    ASSERT_EQ(r.outcome, sim::Outcome::DeadEnd) << r.message;
    EXPECT_EQ(g_rx.data, "01234567");  // the FIFO's eight; the rest were lost
    EXPECT_NE(all_events() & KoraHalSerialRxEventOverrunError, 0u);
}

// The divider and the oversampling only take a write while the port is off: a rate change on a
// running port lets the byte on the wire finish at the old rate and sends the next at the new.
struct RatePeer : sim::SerialPeer {
    std::vector<std::pair<char, double>> frames;  // byte and the rate it came at
    void on_frame(sim::UsartModel&, const sim::WireFrame& frame) override {
        frames.push_back({char(frame.data), double(sim::kCpuHz) / frame.bit_cycles});
    }
};

TEST(Serial, ARateChangeOnARunningPortFinishesTheByteInFlightAndTakesEffect) {
    Runtime rt;
    RatePeer peer;
    g_usart3 = {KoraHalSerialIdUsart3, false};
    rt.simulation.usart3.attach(&peer);
    const auto r = rt.run([] {
        kora_hal_serial_init(&g_usart3, 115200);
        kora_hal_serial_tx(&g_usart3, reinterpret_cast<const uint8_t*>("ab"), 2, KoraWaitForever);
        kora_hal_serial_set_baud_rate(&g_usart3, 921600);  // 20000000 takes 8-times oversampling
        kora_hal_serial_tx(&g_usart3, reinterpret_cast<const uint8_t*>("c"), 1, KoraWaitForever);
        kora_hal_serial_set_baud_rate(&g_usart3, 20000000);
        kora_hal_serial_tx(&g_usart3, reinterpret_cast<const uint8_t*>("d"), 1, KoraWaitForever);
        kora_delay_ms(1);
    });
    ASSERT_EQ(r.outcome, sim::Outcome::DeadEnd) << r.message;
    ASSERT_EQ(peer.frames.size(), 4u);
    const double expected[] = {115200, 115200, 921600, 20000000};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(peer.frames[i].first, "abcd"[i]);
        EXPECT_NEAR(peer.frames[i].second, expected[i], expected[i] * 0.01) << i;
    }
    EXPECT_EQ(rt.simulation.usart3.frames_aborted(), 0u);
}

// A leader written just before the detection starts still reaches the peer (the port is only
// switched off once it has left), and the peer's answer is measured.
struct LeaderPeer : sim::SerialPeer {
    std::string heard;
    void on_frame(sim::UsartModel& port, const sim::WireFrame& frame) override {
        heard.push_back(char(frame.data));
        // A chip answers a few microseconds after the leader's stop bit.
        sim::Simulation* s = sim::Simulation::current();
        s->schedule_at(s->now() + 20 * (sim::kCpuHz / 1000000), [&port] { port.send('U', 460800); });
    }
};

TEST(Serial, ALeaderWrittenBeforeTheDetectionReachesThePeer) {
    g_rx = {};
    Runtime rt;
    LeaderPeer peer;
    g_usart2 = {KoraHalSerialIdUsart2, false};
    rt.simulation.usart2.attach(&peer);
    static bool detected;
    const auto r = rt.run([] {
        kora_hal_serial_init(&g_usart2, 460800);
        kora_hal_serial_set_callback(&g_usart2, nullptr, on_rx, nullptr);
        kora_hal_serial_async_rx_start(&g_usart2, true);
        kora_hal_serial_tx(&g_usart2, reinterpret_cast<const uint8_t*>("U"), 1, KoraWaitForever);
        detected = kora_hal_serial_set_auto_baud_rate(&g_usart2, KoraHalSerialAutoBaudRateMode0x55Frame, 50);
        kora_delay_ms(1);
    });
    ASSERT_EQ(r.outcome, sim::Outcome::DeadEnd) << r.message;
    EXPECT_EQ(peer.heard, "U");
    EXPECT_TRUE(detected);
    EXPECT_EQ(rt.simulation.usart2.frames_aborted(), 0u);
}

// ---- automatic baud-rate detection -------------------------------------------------------

struct AutoBaudCase {
    KoraHalSerialAutoBaudRateMode mode;
    char pattern;  // what the peer sends first
};

TEST(Serial, AutoBaudMeasuresThePeerInEachModeAtEachSpeed) {
    const AutoBaudCase modes[] = {
        {KoraHalSerialAutoBaudRateMode0x55Frame, 0x55},
        {KoraHalSerialAutoBaudRateMode0x7FFrame, 0x7F},
        {KoraHalSerialAutoBaudRateModeStartBit, 'U'},     // any byte whose first bit is 1
        {KoraHalSerialAutoBaudRateModeFallingEdge, 'E'},  // 0b...01: start, 1, 0
    };
    for (const AutoBaudCase& mode : modes) {
        for (const double rate : {921600.0, 460800.0, 230400.0, 115200.0}) {
            g_rx = {};
            Runtime rt;
            Peer peer;
            static AutoBaudCase m;
            static double peer_rate;
            static bool detected;
            static uint32_t measured;
            m = mode;
            peer_rate = rate;
            const auto r = run_with_peer(rt, peer, [] {
                kora_hal_serial_init(&g_usart2, 9600);
                kora_hal_serial_set_callback(&g_usart2, nullptr, on_rx, nullptr);
                kora_hal_serial_async_rx_start(&g_usart2, true);
                peer_sends_later(sim::Board::current().usart2, std::string(1, m.pattern), peer_rate, 500);
                detected = kora_hal_serial_set_auto_baud_rate(&g_usart2, m.mode, 100);
                measured = kora_hal_serial_get_baud_rate(&g_usart2);
                // The line works at the measured rate from then on.
                peer_sends_later(sim::Board::current().usart2, "ok", peer_rate, 100);
                kora_delay_ms(2);
            });
            ASSERT_EQ(r.outcome, sim::Outcome::DeadEnd) << r.message;
            EXPECT_TRUE(detected) << int(mode.mode) << " at " << rate;
            EXPECT_NEAR(double(measured), rate, rate * 0.01) << int(mode.mode) << " at " << rate;
            EXPECT_NE(g_rx.data.find("ok"), std::string::npos) << int(mode.mode) << " at " << rate << ": " << g_rx.data;
        }
    }
}

TEST(Serial, AutoBaudReportsFailureOnAWrongPatternAndWhenTheTimeRunsOut) {
    for (const bool silent : {false, true}) {
        g_rx = {};
        Runtime rt;
        Peer peer;
        static bool quiet, detected;
        static uint32_t rate_after;
        static uint64_t took;
        quiet = silent;
        const auto r = run_with_peer(rt, peer, [] {
            kora_hal_serial_init(&g_usart2, 115200);
            kora_hal_serial_set_callback(&g_usart2, nullptr, on_rx, nullptr);
            kora_hal_serial_async_rx_start(&g_usart2, true);
            if (!quiet) peer_sends_later(sim::Board::current().usart2, "U", 230400, 200);  // 0x55, not 0x7F
            const uint64_t t0 = sim::Simulation::current()->now();
            detected = kora_hal_serial_set_auto_baud_rate(&g_usart2, KoraHalSerialAutoBaudRateMode0x7FFrame, 50);
            took = sim::Simulation::current()->now() - t0;
            rate_after = kora_hal_serial_get_baud_rate(&g_usart2);
            // A detection that found nothing is over: what comes next is data at the old rate,
            // not another attempt at measuring.
            if (quiet) peer_sends_later(sim::Board::current().usart2, "ok", 115200, 100);
            kora_delay_ms(2);
        });
        ASSERT_EQ(r.outcome, sim::Outcome::DeadEnd) << r.message;
        EXPECT_FALSE(detected) << (silent ? "silent peer" : "wrong pattern");
        if (silent) {
            EXPECT_GE(took, 50 * sim::kCyclesPerMs);
            EXPECT_NEAR(double(rate_after), 115200.0, 115200 * 0.005);  // the rate stays as it was
            EXPECT_EQ(g_rx.data, "ok");
        } else {
            EXPECT_LT(took, 5 * sim::kCyclesPerMs);
        }
    }
}

// ---- serial control ----------------------------------------------------------------------

TEST(SerialControl, AcquiringTheLogPortStopsTheLogAndReleasingBringsItBack) {
    Runtime rt;
    Peer terminal;
    terminal.baud = 230400;
    rt.simulation.usart6.attach(&terminal);
    static KoraHalSerialHandle* first;
    static KoraHalSerialHandle* second;
    static KoraHalSerialHandle* usart2_again;
    static bool busy_while_held;
    const auto r = rt.run([] {
        kora_hal_serial_control_init();
        kora_hal_serial_control_set_logging_config(KoraHalSerialIdUsart6, 230400);
        KORA_LOG_I("T", "one");
        first = kora_hal_serial_control_acquire(KoraHalSerialIdUsart6);
        second = kora_hal_serial_control_acquire(KoraHalSerialIdUsart6);
        busy_while_held = kora_hal_serial_control_is_busy(first);
        KORA_LOG_I("T", "two");
        kora_delay_ms(5);
        kora_hal_serial_control_release(first);
        KORA_LOG_I("T", "three");
        KoraHalSerialHandle* usart2 = kora_hal_serial_control_acquire(KoraHalSerialIdUsart2);
        usart2_again = kora_hal_serial_control_acquire(KoraHalSerialIdUsart2);
        kora_hal_serial_control_release(usart2);
        kora_delay_ms(5);
    });
    ASSERT_EQ(r.outcome, sim::Outcome::DeadEnd) << r.message;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->id, KoraHalSerialIdUsart6);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(usart2_again, nullptr);
    EXPECT_TRUE(busy_while_held);
    EXPECT_NE(terminal.text.find("[T] \033[0mone\r\n"), std::string::npos) << terminal.text;
    EXPECT_EQ(terminal.text.find("two"), std::string::npos) << terminal.text;
    EXPECT_NE(terminal.text.find("[T] \033[0mthree\r\n"), std::string::npos) << terminal.text;
    EXPECT_EQ(terminal.unreadable, 0);
}

TEST(SerialControl, ALogRateOutsideItsRangeIsAFatalCheck) {
    EXPECT_EQ(Runtime::crash_message([] {
                  kora_hal_serial_control_init();
                  kora_hal_serial_control_set_logging_config(KoraHalSerialIdUsart6, 4000001);
              }),
              "kora_check failed");
    EXPECT_EQ(Runtime::crash_message([] {
                  kora_hal_serial_control_init();
                  kora_hal_serial_control_release(kora_hal_serial_control_acquire(KoraHalSerialIdUsart1));
                  static KoraHalSerialHandle stray{KoraHalSerialIdUsart1, false};
                  kora_hal_serial_control_release(&stray);
              }),
              "kora_check failed");
}

// The serial port refuses an empty write (a check); the log's pieces can be empty (an empty
// message, a thread without a name in a crash report) and must not end the device or the report.
TEST(SerialControl, EmptyPiecesOfTheLogAndOfACrashReportAreSkippedOnTheLogPort) {
    Runtime rt;
    rt.expect_crash = true;
    Peer terminal;
    terminal.baud = 230400;
    rt.simulation.usart6.attach(&terminal);
    const auto r = rt.run([] {
        kora_hal_serial_control_init();
        kora_hal_serial_control_set_logging_config(KoraHalSerialIdUsart6, 230400);
        KORA_LOG_I("T", "%s", "");
        KORA_LOG_I("T", "after the empty line");
        KoraThread* nameless = kora_thread_alloc_ex("", 1024, [](void*) -> int32_t {
            kora_check(false, "");
            return 0;
        }, nullptr);
        kora_thread_start(nameless);
        kora_delay_ms(100);
    });
    ASSERT_EQ(r.outcome, sim::Outcome::Crash) << r.message;
    EXPECT_EQ(r.message, "");
    EXPECT_NE(terminal.text.find("[T] \033[0m\r\n"), std::string::npos) << terminal.text;
    EXPECT_NE(terminal.text.find("[T] \033[0mafter the empty line\r\n"), std::string::npos) << terminal.text;
    EXPECT_NE(terminal.text.find("[CRASH][] \r\n\tr0 : "), std::string::npos) << terminal.text;
    // The last bytes are still in the port's FIFO when the core halts.
    EXPECT_NE(terminal.text.find("\r\nSystem halted. Connect debugger"), std::string::npos) << terminal.text;
}

}  // namespace
