// Event-loop dispatches per host second, with one and with many ready items.
#include <benchmark/benchmark.h>

#include <vector>

#include "kora/core/event_loop.h"
#include "kora/core/semaphore.h"
#include "testing/runtime.h"

namespace {

constexpr int kDispatches = 200'000;
int g_items;
int g_count;
KoraEventLoop* g_loop;

// Each callback takes the count and gives it back: the item stays ready and is served again.
void serve(void* object, void*) {
    auto* semaphore = static_cast<KoraSemaphore*>(object);
    kora_semaphore_acquire(semaphore, 0);
    kora_semaphore_release(semaphore);
    if (++g_count == kDispatches) kora_event_loop_stop(g_loop);
}

void BM_EventLoopDispatch(benchmark::State& state) {
    g_items = int(state.range(0));
    sim::testing::Runtime rt;
    int64_t dispatches = 0;
    for (auto _ : state) {
        g_count = 0;
        rt.run([] {
            g_loop = kora_event_loop_alloc();
            std::vector<KoraSemaphore*> items;
            for (int i = 0; i < g_items; ++i) {
                items.push_back(kora_semaphore_alloc(1, 1));
                kora_event_loop_subscribe_semaphore(g_loop, items.back(), KoraEventLoopEventIn, serve, nullptr);
            }
            kora_event_loop_run(g_loop);
            for (KoraSemaphore* s : items) {
                kora_event_loop_unsubscribe(g_loop, s);
                kora_semaphore_free(s);
            }
        });
        dispatches += g_count;
    }
    state.counters["dispatches/s"] = benchmark::Counter(double(dispatches), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EventLoopDispatch)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
