/*
 * Shows the kernel's scheduling on the simulated CPU with three tasks, a queue and a one-shot
 * timer, each step printed with its device time. The producer sends three samples to the
 * higher-priority consumer, which preempts it on each one, while the lowest-priority task burns
 * time in between. demo_main must enable the cycle counter before the scheduler starts, because
 * busy_us polls it.
 */
#include "demo.h"

#include <cstdio>

#include "FreeRTOS.h"
#include "queue.h"
#include "sim/simulation.h"
#include "stm32u5/core_cm33.h"
#include "task.h"
#include "timers.h"

// Host code standing in for firmware until the runtime exists: it prints with the host's
// stdio, stamped with device time.
namespace demo {
namespace {

void say(const char* text) {
    const sim::Simulation* s = sim::Simulation::current();
    std::printf("%10.3f ms  tick %5lu  [%-9s] %s\n", double(s->now()) / double(sim::kCyclesPerMs),
                static_cast<unsigned long>(xTaskGetTickCount()), pcTaskGetName(nullptr), text);
}

// Burns CPU time by polling the cycle counter, as drivers do for short delays.
void busy_us(uint32_t us) {
    // The unsigned difference stays right when the counter wraps: from 0xFFFFFFF0 to 0x10 it gives
    // 32 cycles.
    const uint32_t start = DWT->CYCCNT;
    while (DWT->CYCCNT - start < us * (configCPU_CLOCK_HZ / 1000000)) {
    }
}

StaticQueue_t queue_buffer;
uint8_t queue_storage[4 * sizeof(uint32_t)];
QueueHandle_t queue;
StaticTask_t tcbs[3];
// Each row is 512 entries, the depth passed to xTaskCreateStatic; the two must change together.
StackType_t stacks[3][512];
StaticTimer_t timer_buffer;

void producer(void*) {
    for (uint32_t n = 1; n <= 3; ++n) {
        say("produces a sample, then works 1.5 ms");
        busy_us(1500);
        xQueueSend(queue, &n, portMAX_DELAY);
        vTaskDelay(pdMS_TO_TICKS(5));
    }
    say("done");
    vTaskDelete(nullptr);
}

void consumer(void*) {
    uint32_t n = 0;
    // The samples come less than 50 ms apart, so the timeout is reached only after the third.
    while (xQueueReceive(queue, &n, pdMS_TO_TICKS(50)) == pdPASS) {
        char text[64];
        std::snprintf(text, sizeof text, "preempts and takes sample %lu", static_cast<unsigned long>(n));
        say(text);
    }
    say("no sample for 50 ms: stops");
    // A FreeRTOS task function must not return, so each task deletes itself at its end.
    vTaskDelete(nullptr);
}

void background(void*) {
    for (int i = 0; i < 4; ++i) {
        say("background work 3 ms (preemptible)");
        busy_us(3000);
    }
    say("done");
    vTaskDelete(nullptr);
}

void timer_fired(TimerHandle_t) { say("timer callback, 7 ms after start"); }

}  // namespace

void demo_main() {
    std::printf("Booting the simulated device: 3 tasks, 1 queue, 1 software timer\n");
    queue = xQueueCreateStatic(4, sizeof(uint32_t), queue_storage, &queue_buffer);
    DWT->CTRL = DWT->CTRL | DWT_CTRL_CYCCNTENA_Msk;
    xTaskCreateStatic(consumer, "consumer", 512, nullptr, 3, stacks[0], &tcbs[0]);
    xTaskCreateStatic(producer, "producer", 512, nullptr, 2, stacks[1], &tcbs[1]);
    xTaskCreateStatic(background, "backgrnd", 512, nullptr, 1, stacks[2], &tcbs[2]);
    TimerHandle_t t = xTimerCreateStatic("demo", pdMS_TO_TICKS(7), pdFALSE, nullptr, timer_fired, &timer_buffer);
    xTimerStart(t, 0);
    vTaskStartScheduler();
}

}  // namespace demo
