// The heap: block accounting, first fit with splitting and merging, zero-filling, the crash
// rules, tracing, and that firmware allocations of every kind land in the device's heap region.
#include "kora/core/memmgr_heap.h"

#include <gtest/gtest.h>

#include <cstring>

#include "FreeRTOS.h"
#include "kora/core/asan.h"
#include "kora/core/string.h"
#include "kora_hal/kora_hal_memory.h"
#include "sim/simulation.h"
#include "stm32u5/core_cm33.h"
#include "testing/firmware_libc.h"
#include "testing/runtime.h"

using sim::testing::Runtime;

namespace {

// A fresh heap on a bare simulated device (no runtime): its first block starts at the region.
sim::RunResult on_fresh_heap(std::function<void()> body) {
    sim::Board s;
    return s.run(std::move(body));
}

std::string crash_on_fresh_heap(std::function<void()> body) {
    const auto r = on_fresh_heap(std::move(body));
    return r.outcome == sim::Outcome::Crash ? r.message : "no crash";
}

// Reads a heap byte whatever the sanitizer thinks of it (freed memory, a header).
KORA_NO_SANITIZE_ADDRESS uint8_t peek(const uint8_t* at) { return *at; }

TEST(Heap, BlocksTakeTheirSizePlusAnEightByteHeaderRoundedToEight) {
    on_fresh_heap([] {
        void* first = pvPortMalloc(1);
        const size_t total = xPortGetTotalHeapSize();
        EXPECT_EQ(total, 2128368u);
        const size_t free_after_one = xPortGetFreeHeapSize();
        void* p = pvPortMalloc(1);
        EXPECT_EQ(free_after_one - xPortGetFreeHeapSize(), 16u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
        EXPECT_EQ(static_cast<uint8_t*>(p) - static_cast<uint8_t*>(first), 16);
        vPortFree(p);
        vPortFree(first);
    });
}

TEST(Heap, FirstFitSplitsOnlyWhenMoreThanSixteenBytesRemain) {
    on_fresh_heap([] {
        uint8_t* hole = static_cast<uint8_t*>(pvPortMalloc(32));  // a 40-byte block
        void* guard = pvPortMalloc(8);
        vPortFree(hole);
        size_t before = xPortGetFreeHeapSize();
        void* whole = pvPortMalloc(17);  // wants 32: the 8 left over stay with the block
        EXPECT_EQ(whole, hole);
        EXPECT_EQ(before - xPortGetFreeHeapSize(), 40u);
        vPortFree(whole);
        before = xPortGetFreeHeapSize();
        void* part = pvPortMalloc(8);  // wants 16: 24 bytes stay free
        EXPECT_EQ(part, hole);
        EXPECT_EQ(before - xPortGetFreeHeapSize(), 16u);
        void* rest = pvPortMalloc(16);  // fits the 24-byte remainder exactly
        EXPECT_EQ(rest, hole + 16);
        vPortFree(part);
        vPortFree(rest);
        vPortFree(guard);
    });
}

TEST(Heap, AdjacentFreeBlocksMergeInEitherOrder) {
    for (bool forward : {true, false}) {
        on_fresh_heap([forward] {
            uint8_t* a = static_cast<uint8_t*>(pvPortMalloc(24));
            uint8_t* b = static_cast<uint8_t*>(pvPortMalloc(24));
            void* guard = pvPortMalloc(8);
            vPortFree(forward ? a : b);
            vPortFree(forward ? b : a);
            EXPECT_EQ(pvPortMalloc(56), a);  // 64 bytes: only the merged block holds it there
            vPortFree(guard);
        });
    }
}

TEST(Heap, FreedAndNewBlocksReadAsZero) {
    on_fresh_heap([] {
        auto* p = static_cast<uint8_t*>(pvPortMalloc(64));
        std::memset(p, 0xAB, 64);
        vPortFree(p);
        for (int i = 0; i < 64; ++i) ASSERT_EQ(peek(p + i), 0) << i;
        auto* again = static_cast<uint8_t*>(pvPortMalloc(64));
        EXPECT_EQ(again, p);
        auto* c = static_cast<uint8_t*>(torvane_fw_calloc(4, 8));
        for (int i = 0; i < 32; ++i) ASSERT_EQ(c[i], 0);
    });
}

TEST(Heap, ReallocAlwaysMovesAndKeepsTheContents) {
    on_fresh_heap([] {
        vPortFree(pvPortMalloc(8));  // sets the heap up
        const size_t start = xPortGetFreeHeapSize();
        char* p = static_cast<char*>(torvane_fw_realloc(nullptr, 10));
        std::strcpy(p, "torvane");
        char* q = static_cast<char*>(torvane_fw_realloc(p, 100));
        EXPECT_NE(p, q);
        EXPECT_STREQ(q, "torvane");
        char* r = static_cast<char*>(torvane_fw_realloc(q, 3));
        EXPECT_EQ(std::string(r, 3), "tor");
        EXPECT_EQ(torvane_fw_realloc(r, 0), nullptr);
        EXPECT_EQ(xPortGetFreeHeapSize(), start);
    });
}

// What realloc adds is zero like every allocation, also when the old block's rounding slack
// holds old bytes: here the header of a block that was merged into its free neighbour.
TEST(Heap, ReallocGrowthReadsAsZero) {
    on_fresh_heap([] {
        auto* a = static_cast<uint8_t*>(pvPortMalloc(16));  // two 24-byte blocks in a row
        void* b = pvPortMalloc(16);
        void* guard = pvPortMalloc(8);
        vPortFree(a);
        vPortFree(b);  // merged into a's block; b's header stays behind at a + 16
        auto* p = static_cast<uint8_t*>(pvPortMalloc(17));  // takes the whole 48-byte block
        ASSERT_EQ(p, a);
        std::memset(p, 0x5A, 17);
        auto* q = static_cast<uint8_t*>(torvane_fw_realloc(p, 100));
        for (int i = 0; i < 17; ++i) ASSERT_EQ(q[i], 0x5A) << i;
        for (int i = 17; i < 100; ++i) ASSERT_EQ(q[i], 0) << i;
        vPortFree(q);
        vPortFree(guard);
    });
}

TEST(Heap, LowWaterMarkNeverRises) {
    on_fresh_heap([] {
        void* a = pvPortMalloc(1000);
        const size_t low = xPortGetMinimumEverFreeHeapSize();
        vPortFree(a);
        EXPECT_EQ(xPortGetMinimumEverFreeHeapSize(), low);
        EXPECT_GT(xPortGetFreeHeapSize(), low);
    });
}

TEST(Heap, CrashRules) {
    EXPECT_EQ(crash_on_fresh_heap([] { pvPortMalloc(0); }), "malloc(0)");
    EXPECT_EQ(crash_on_fresh_heap([] { pvPortMalloc(3'000'000); }), "out of memory");
    EXPECT_EQ(crash_on_fresh_heap([] { pvPortMalloc(0x80000001u); }), "out of memory");
    EXPECT_EQ(crash_on_fresh_heap([] {
                  void* p = pvPortMalloc(10);
                  vPortFree(p);
                  vPortFree(p);
              }),
              "FreeRTOS Assert");
    // count × size that overflows 32 bits must not turn into a small block.
    EXPECT_EQ(crash_on_fresh_heap([] { torvane_fw_calloc(0x10000, 0x10001); }), "out of memory");
    EXPECT_EQ(crash_on_fresh_heap([] { torvane_fw_calloc(0x80000000u, 2); }), "out of memory");
    EXPECT_EQ(crash_on_fresh_heap([] { torvane_fw_strdup(nullptr); }), "kora_check failed");
    EXPECT_EQ(Runtime::crash_message([] { sim::testing::interrupt_at(0, 7, [] { pvPortMalloc(4); }); }),
              "memmgt in ISR");
}

TEST(Heap, FirmwareAllocationsOfEveryKindLandInTheHeapRegion) {
    on_fresh_heap([] {
        const KoraHalMemoryRegion region = kora_hal_memory_get_region(0);
        EXPECT_EQ(region.start, 0x20068000u);
        EXPECT_EQ(region.size_bytes, 2128368u);
        auto inside = [&](const void* p) {
            const auto at = reinterpret_cast<uintptr_t>(p);
            return at >= region.start && at < region.start + region.size_bytes;
        };
        EXPECT_TRUE(inside(torvane_fw_malloc(5)));
        EXPECT_TRUE(inside(torvane_fw_strdup("x")));
        EXPECT_TRUE(inside(torvane_fw_new(40)));
        KoraString* s = kora_string_alloc_set_str("text");
        EXPECT_TRUE(inside(s));
        EXPECT_TRUE(inside(kora_string_get_cstr(s)));
    });
}

TEST(Heap, TracingCountsAThreadsOutstandingBlocks) {
    Runtime rt;
    rt.run([] {
        TaskHandle_t self = xTaskGetCurrentTaskHandle();
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), 0xFFFFFFFFu);
        memmgr_heap_enable_thread_trace(self);
        void* a = pvPortMalloc(10);
        void* b = pvPortMalloc(20);
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), 30u);
        vPortFree(a);
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), 20u);
        memmgr_heap_disable_thread_trace(self);
        vPortFree(b);
    });
    EXPECT_EQ(Runtime::crash_message([] {
                  memmgr_heap_enable_thread_trace(xTaskGetCurrentTaskHandle());
                  memmgr_heap_enable_thread_trace(xTaskGetCurrentTaskHandle());
              }),
              "kora_check failed");
    EXPECT_EQ(Runtime::crash_message([] { memmgr_heap_disable_thread_trace(xTaskGetCurrentTaskHandle()); }),
              "kora_check failed");
}

#if defined(KORA_ASAN)
// The device heap lives in simulated RAM, out of the sanitizer's sight unless the allocator marks
// it: an overflow past what was asked for, or a use after free, must be reported.
TEST(HeapSanitizer, MisuseOfAFirmwareAllocationIsReported) {
    EXPECT_DEATH(on_fresh_heap([] {
                     auto* p = static_cast<volatile uint8_t*>(pvPortMalloc(10));
                     p[10] = 1;  // inside the block's rounding, outside the allocation
                 }),
                 "use-after-poison|buffer-overflow");
    EXPECT_DEATH(on_fresh_heap([] {
                     auto* p = static_cast<volatile uint8_t*>(pvPortMalloc(16));
                     vPortFree(const_cast<uint8_t*>(p));
                     p[0] = 1;
                 }),
                 "use-after-poison");
    EXPECT_DEATH(on_fresh_heap([] {
                     auto* p = static_cast<volatile uint8_t*>(pvPortMalloc(16));
                     p[-1] = 0;  // the block's header
                 }),
                 "use-after-poison");
}
#endif

}  // namespace
