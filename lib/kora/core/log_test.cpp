// Log lines byte for byte, filtering, handlers, number printers, and crash reports.
#include "kora/core/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kora/core/check.h"
#include "kora/core/kernel.h"
#include "kora/core/mutex.h"
#include "kora_hal/kora_hal_cortex.h"
#include "sim/simulation.h"
#include "stm32u5/core_cm33.h"
#include "testing/firmware_libc.h"
#include "testing/runtime.h"

using sim::testing::Runtime;

namespace {

std::vector<std::string> g_pieces;

// A register block where the bus has no peripheral: touching it is a bus error.
struct NowhereBlock {
    stm32u5::Reg32 word;
};
void touch_nowhere() { (void)uint32_t(STM32U5_BLOCK(NowhereBlock, 0x50000000u)->word); }
void record_piece(const uint8_t* data, size_t size, void* context) {
    g_pieces.push_back((context ? "B:" : "A:") + std::string(reinterpret_cast<const char*>(data), size));
}

TEST(Log, LineFormatIsTickColourLetterTagMessageCrLf) {
    Runtime rt;
    rt.run([] {
        kora_delay_ms(1233);  // tick 1234
        kora_log_print_format(KoraLogLevelInfo, "StorageSrv", "mounted %s", "/ext");
        kora_log_print_format(KoraLogLevelError, "E", "%d", -1);
        kora_log_print_format(KoraLogLevelWarn, "W", "w");
        kora_log_set_level(KoraLogLevelTrace);
        kora_log_print_format(KoraLogLevelDebug, "D", "d");
        kora_log_print_format(KoraLogLevelTrace, "T", "t");
        kora_log_print_format(KoraLogLevelDefault, "0", "zero");
        kora_log_print_format(KoraLogLevelNone, "1", "one");
    });
    EXPECT_EQ(rt.log(),
              "1234 \033[0;32m[I][StorageSrv] \033[0mmounted /ext\r\n"
              "1234 \033[0;31m[E][E] \033[0m-1\r\n"
              "1234 \033[0;33m[W][W] \033[0mw\r\n"
              "1234 \033[0;34m[D][D] \033[0md\r\n"
              "1234 \033[0;35m[T][T] \033[0mt\r\n"
              "1234 \033[0m[ ][0] \033[0mzero\r\n"
              "1234 \033[0m[ ][1] \033[0mone\r\n");
}

TEST(Log, LevelFiltersAndLevelSetting) {
    Runtime rt;
    rt.run([] {
        EXPECT_EQ(kora_log_get_level(), KoraLogLevelInfo);
        kora_log_print_format(KoraLogLevelDebug, "X", "dropped");
        kora_log_print_format(KoraLogLevelTrace, "X", "dropped");
        kora_log_set_level(KoraLogLevelDebug);
        kora_log_set_level(KoraLogLevelDefault);  // means Info
        EXPECT_EQ(kora_log_get_level(), KoraLogLevelInfo);
        kora_log_print_format(KoraLogLevelDebug, "X", "dropped too");
    });
    EXPECT_EQ(rt.log(), "");
    EXPECT_EQ(Runtime::crash_message([] { kora_log_set_level(7); }), "kora_check failed");
    EXPECT_EQ(Runtime::crash_message([] { kora_log_add_handler({nullptr, nullptr}); }), "kora_check failed");
    EXPECT_EQ(Runtime::crash_message([] { kora_log_puts(nullptr); }), "kora_check failed");
}

TEST(Log, HandlersAreUniqueNewestFirstAndGetThePiecesOfALine) {
    g_pieces.clear();
    static int context;
    Runtime rt;
    rt.run([] {
        EXPECT_TRUE(kora_log_add_handler({record_piece, nullptr}));
        EXPECT_FALSE(kora_log_add_handler({record_piece, nullptr}));
        EXPECT_TRUE(kora_log_add_handler({record_piece, &context}));
        kora_log_print_format(KoraLogLevelInfo, "Tag", "m");
        EXPECT_TRUE(kora_log_remove_handler({record_piece, &context}));
        EXPECT_FALSE(kora_log_remove_handler({record_piece, &context}));
        kora_log_puts("raw");
        EXPECT_TRUE(kora_log_remove_handler({record_piece, nullptr}));
        kora_log_puts("gone");
    });
    EXPECT_EQ(g_pieces, (std::vector<std::string>{"B:0 \033[0;32m[I][Tag] \033[0m", "A:0 \033[0;32m[I][Tag] \033[0m",
                                                  "B:m", "A:m", "B:\r\n", "A:\r\n", "A:raw"}));
}

TEST(Log, NumberPrinters) {
    Runtime rt;
    rt.run([] {
        for (uint32_t v : {0u, 7u, 1234u, 4294967295u}) {
            kora_log_putu32(v);
            kora_log_puts(" ");
        }
        for (uint32_t v : {0u, 0xABCDu, 0xFFFFFFFFu}) {
            kora_log_puthex32(v);
            kora_log_puts(" ");
        }
    });
    EXPECT_EQ(rt.log(), "0 7 1234 4294967295 0 abcd ffffffff ");
}

TEST(Log, LinesFromInterruptHandlersAreDropped) {
    Runtime rt;
    rt.run([] {
        sim::testing::interrupt_at(0, 7, [] { kora_log_print_format(KoraLogLevelError, "Isr", "never printed"); });
        kora_log_puts("after");
    });
    EXPECT_EQ(rt.log(), "after");
}

// ---- crash reports ---------------------------------------------------------------------------

TEST(Crash, EverySourceEndsWithItsText) {
    struct Case {
        std::function<void()> body;
        const char* message;
    };
    const std::vector<Case> cases = {
        {[] { kora_check(1 + 1 == 3); }, "kora_check failed"},
        {[] { kora_check(false, "custom text"); }, "custom text"},
        {[] { kora_assert(false); }, "kora_assert failed"},
        {[] { kora_crash(); }, "Fatal Error"},
        {[] { torvane_fw_abort(); }, "AbortHandler"},
        {[] { vAssertCalled(__FILE__, __LINE__); }, "FreeRTOS Assert"},
        {[] { __wrap___assert_func(__FILE__, __LINE__, "f", "count > 0"); }, "count > 0"},
        {touch_nowhere, "HardFault"},
    };
    for (const auto& c : cases) EXPECT_EQ(Runtime::crash_message(c.body), c.message);
}

TEST(Crash, ReportNamesTheThreadAndGivesRegistersStackAndHeap) {
    Runtime rt;
    rt.expect_crash = true;
    auto r = rt.run([] { kora_check(false); });
    EXPECT_EQ(r.outcome, sim::Outcome::Crash);
    EXPECT_EQ(r.context, "Test");
    const std::string report = rt.crash_report();
    EXPECT_EQ(report.rfind("[CRASH][Test] kora_check failed\r\n\tr0 : 0\r\n\tr1 : 0\r\n", 0), 0u) << report;
    EXPECT_NE(report.find("\r\n\tr11 : 0\r\n\tlr : "), std::string::npos);
    EXPECT_NE(report.find("\r\n\tstack watermark: "), std::string::npos);
    EXPECT_NE(report.find("\r\n\t     heap total: 2128368\r\n\t      heap free: "), std::string::npos);
    EXPECT_NE(report.find("\r\n\t heap watermark: "), std::string::npos);
    const std::string tail =
        "\r\n\nNo additional crash handler defined.\r\n\r\nSystem halted. Connect debugger for more info\r\n\033[0m\r\n";
    ASSERT_GE(report.size(), tail.size());
    EXPECT_EQ(report.substr(report.size() - tail.size()), tail);
    EXPECT_EQ(rt.log().rfind("\r\n\033[0;31m[CRASH][Test]", 0), 0u);
}

TEST(Crash, FromAnInterruptNamesItAndOmitsTheStack) {
    Runtime rt;
    rt.expect_crash = true;
    rt.run([] { sim::testing::interrupt_at(0, 7, [] { kora_check(false, "in a handler"); }); });
    EXPECT_EQ(rt.crash_report().rfind("[CRASH][ISR FLASH_S] in a handler", 0), 0u) << rt.crash_report();
    EXPECT_EQ(rt.crash_report().find("stack watermark"), std::string::npos);
}

TEST(Crash, BusFaultPrintsItsFaultLinesFirst) {
    Runtime rt;
    rt.expect_crash = true;
    auto r = rt.run([] {
        SCB->SHCSR = SCB->SHCSR | (1u << 17);  // bus faults get their own handler
        touch_nowhere();
    });
    EXPECT_EQ(r.message, "BusFault");
    EXPECT_NE(rt.log().find("\r\n\033[0;31mBus fault:\r\n - precise data access\r\n -- at 0x"), std::string::npos)
        << rt.log();
    EXPECT_NE(rt.log().find("[CRASH][ISR BusFault] BusFault"), std::string::npos);
}

// A firmware pointer into the null region is the device's memory fault, reported like one, and
// the test process lives on.
TEST(Crash, NullPointerAccessIsAMemoryFault) {
    Runtime rt;
    rt.expect_crash = true;
    const auto r = rt.run([] {
        SCB->SHCSR = SCB->SHCSR | (1u << 16);  // memory faults get their own handler
        *reinterpret_cast<volatile uint32_t*>(uintptr_t(0x10)) = 1;
    });
    EXPECT_EQ(r.message, "MemManage");
    EXPECT_NE(rt.log().find(" - data access violation\r\n"), std::string::npos) << rt.log();
    EXPECT_NE(rt.log().find(" -- at 0x10\r\n -- NULL pointer dereference"), std::string::npos) << rt.log();
    // Disabled, it escalates to HardFault.
    EXPECT_EQ(Runtime::crash_message([] { (void)*reinterpret_cast<volatile uint32_t*>(uintptr_t(0x20)); }), "HardFault");
}

void crash_inside_a_line(const uint8_t* data, size_t size, void*) {
    if (std::string(reinterpret_cast<const char*>(data), size) == "boom") kora_check(false, "while logging");
}

// The crashing thread holds the log's mutex; with interrupts off for good nothing else could
// ever finish that line, so the report is delivered anyway.
TEST(Crash, ReportIsDeliveredEvenWhenTheCrashingThreadHoldsTheLog) {
    Runtime rt;
    rt.expect_crash = true;
    auto r = rt.run([] {
        kora_log_add_handler({crash_inside_a_line, nullptr});
        kora_log_print_format(KoraLogLevelInfo, "Tag", "boom");
    });
    EXPECT_EQ(r.message, "while logging");
    EXPECT_NE(rt.crash_report().find("[CRASH][Test] while logging"), std::string::npos);
}

}  // namespace
