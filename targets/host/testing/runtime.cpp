#include "testing/runtime.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "board/board.h"
#include "kora/core/log.h"
#include "kora/core/thread.h"
#include "kora/kora.h"
#include "kora_hal/kora_hal.h"
#include "kora_hal/kora_hal_clock.h"
#include "stm32u5/memory_map.h"

int32_t storage_srv(void* context);

namespace sim::testing {
namespace {
Runtime* g_runtime = nullptr;
std::function<void()>* g_body = nullptr;

void capture(const uint8_t* data, size_t size, void*) {
    current_runtime().simulation.log_uart.text.append(reinterpret_cast<const char*>(data), size);
}

int32_t test_thread(void*) {
    (*g_body)();
    return 0;
}

int32_t reaper_thread(void*) { kora_background(); }
}  // namespace

Runtime& current_runtime() { return *g_runtime; }

namespace {
// One slot per device interrupt line, so handlers of different lines never share one.
constexpr int kLines = STM32U5_IRQ_COUNT;
std::function<void()> g_handlers[kLines];
template <int N>
void handler_trampoline() {
    g_handlers[N]();
}
template <int... N>
constexpr std::array<void (*)(), sizeof...(N)> make_trampolines(std::integer_sequence<int, N...>) {
    return {handler_trampoline<N>...};
}
constexpr auto trampolines = make_trampolines(std::make_integer_sequence<int, kLines>{});
}  // namespace

void interrupt_at(uint64_t when, int irq, std::function<void()> handler) {
    Simulation* s = Simulation::current();
    if (irq < 0 || irq >= kLines) {
        std::fprintf(stderr, "sim: interrupt_at: no device interrupt line %d\n", irq);
        std::abort();
    }
    g_handlers[irq] = std::move(handler);
    s->set_vector(16 + irq, trampolines[irq]);
    s->set_priority(16 + irq, 6 << 4);
    s->set_enabled(16 + irq, true);
    if (when <= s->now()) {
        s->set_pending(16 + irq);  // taken at once when nothing masks it
    } else {
        s->schedule_at(when, [s, irq] { s->set_pending(16 + irq); });
    }
}

RunResult Runtime::run(std::function<void()> body, uint64_t limit_ms) {
    g_runtime = this;
    g_body = &body;
    RunResult result = simulation.run(
        [this] {
            board_install_vectors(simulation);
            if (before_boot) before_boot();
            kora_init();
            kora_hal_init_early();
            kora_hal_clock_init();  // the core at 160 MHz, as the image runs (its log line goes nowhere)
            kora_log_add_handler({capture, nullptr});
            KoraThread* reaper = kora_thread_alloc_ex("Reaper", 2048, reaper_thread, nullptr);
            kora_thread_set_priority(reaper, KoraThreadPriorityInit);
            kora_thread_start(reaper);
            if (with_storage) {
                KoraThread* storage = kora_thread_alloc_service("StorageSrv", 8192, storage_srv, nullptr);
                kora_thread_set_appid(storage, "storage");
                kora_thread_start(storage);
            }
            KoraThread* test = kora_thread_alloc_ex("Test", 8192, test_thread, nullptr);
            kora_thread_start(test);
            kora_run();
        },
        limit_ms * kCyclesPerMs);
    g_body = nullptr;
    if (result.outcome == Outcome::Crash && !expect_crash) report_unexpected_crash(result);
    return result;
}

__attribute__((weak)) void report_unexpected_crash(const RunResult& result) {
    std::fprintf(stderr, "sim: unexpected crash in %s: %s\n", result.context.c_str(), result.message.c_str());
}

RunResult Runtime::run_with_card(const std::filesystem::path& card, std::function<void()> body) {
    with_storage = true;
    simulation.sd_card.insert(card);
    return run(std::move(body));
}

const std::string& Runtime::log() { return simulation.log_uart.text; }

std::string Runtime::crash_report() {
    const size_t at = log().find("[CRASH]");
    return at == std::string::npos ? std::string() : log().substr(at);
}

std::string Runtime::crash_message(std::function<void()> body) {
    Runtime runtime;
    runtime.expect_crash = true;
    const RunResult result = runtime.run(std::move(body));
    if (result.outcome != Outcome::Crash) return std::string("no crash (") + outcome_name(result.outcome) + ")";
    return result.message;
}

}  // namespace sim::testing
