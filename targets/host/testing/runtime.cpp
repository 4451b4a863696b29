#include "testing/runtime.h"

#include "board/board.h"
#include "kora/core/log.h"
#include "kora/core/thread.h"
#include "kora/kora.h"
#include "kora_hal/kora_hal.h"
#include "models/system_models.h"

int32_t storage_srv(void* context);

namespace sim::testing {
namespace {
Runtime* g_runtime = nullptr;
std::function<void()>* g_body = nullptr;

void capture(const uint8_t* data, size_t size, void*) {
    current_runtime().simulation.system().log_uart.text.append(reinterpret_cast<const char*>(data), size);
}

int32_t test_thread(void*) {
    (*g_body)();
    return 0;
}

int32_t reaper_thread(void*) { kora_background(); }
}  // namespace

Runtime& current_runtime() { return *g_runtime; }

namespace {
std::function<void()> g_handlers[8];
template <int N>
void handler_trampoline() {
    g_handlers[N]();
}
constexpr void (*trampolines[8])() = {handler_trampoline<0>, handler_trampoline<1>, handler_trampoline<2>,
                                      handler_trampoline<3>, handler_trampoline<4>, handler_trampoline<5>,
                                      handler_trampoline<6>, handler_trampoline<7>};
}  // namespace

void interrupt_at(uint64_t when, int irq, std::function<void()> handler) {
    Simulation* s = Simulation::current();
    g_handlers[irq % 8] = std::move(handler);
    s->set_vector(16 + irq, trampolines[irq % 8]);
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
            board_install_fault_vectors(simulation);
            if (before_boot) before_boot();
            kora_init();
            kora_hal_init_early();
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
    return result;
}

const std::string& Runtime::log() { return simulation.system().log_uart.text; }

std::string Runtime::crash_report() {
    const size_t at = log().find("[CRASH]");
    return at == std::string::npos ? std::string() : log().substr(at);
}

std::string Runtime::crash_message(std::function<void()> body) {
    Runtime runtime;
    const RunResult result = runtime.run(std::move(body));
    if (result.outcome != Outcome::Crash) return std::string("no crash (") + outcome_name(result.outcome) + ")";
    return result.message;
}

}  // namespace sim::testing
