// The service table and the threads start-up makes of it on the booted image: order, names,
// application identities, stacks and priorities as the device's thread table has them.
#include "firmware_applications/svc_startup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FreeRTOS.h"
#include "board/board.h"
#include "firmware_applications/applications.h"
#include "kora/core/thread.h"
#include "kora/torvane.h"
#include "task.h"

int32_t storage_srv(void* context);
int32_t power_srv_app(void* context);
int32_t back_display_srv(void* context);
int32_t front_display_srv(void* context);
int32_t gui_srv(void* context);
int32_t updater_srv(void* context);

namespace {

struct Service {
    KoraThreadCallback app;
    std::string name;
    std::string appid;
    size_t stack;
};

const std::vector<Service> kTable = {
    {storage_srv, "StorageSrv", "storage", 8192},
    {power_srv_app, "PowerSrv", "power_srv", 2048},
    {back_display_srv, "BackDisplaySrv", "back_display", 4096},
    {front_display_srv, "FrontDisplaySrv", "front_display", 4096},
    {gui_srv, "Gui", "gui", 8192},
    {updater_srv, "UpdaterSvc", "updater", 2048},
};

TEST(ServiceTable, HoldsTheSixServicesInStartOrder) {
    ASSERT_EQ(TORVANE_SERVICES_COUNT, kTable.size());
    for (size_t i = 0; i < kTable.size(); ++i) {
        const TorvaneInternalApplication& entry = TORVANE_SERVICES[i];
        SCOPED_TRACE(kTable[i].name);
        EXPECT_EQ(entry.app, kTable[i].app);
        EXPECT_EQ(entry.name, kTable[i].name);
        EXPECT_EQ(entry.appid, kTable[i].appid);
        EXPECT_EQ(entry.stack_size, kTable[i].stack);
        EXPECT_EQ(entry.flags, TorvaneInternalApplicationFlagDefault);
    }
}

// What a running thread looks like from outside: kernel name and priority, and its thread object.
struct Seen {
    bool found = false;
    std::string name;
    std::string appid;
    size_t stack = 0;
    unsigned start_priority = 0;
    unsigned priority = 0;
};

struct Expected {
    std::string name;
    std::string appid;
    size_t stack;
    unsigned start_priority;
    unsigned priority;  // a while after start-up
};

const std::vector<Expected> kThreads = {
    {"Init", "driver", 4096, 4, 4},
    {"StorageSrv", "storage", 8192, 16, 16},
    {"PowerSrv", "power_srv", 2048, 16, 16},
    {"BackDisplaySrv", "back_display", 4096, 16, 17},  // raises itself
    {"FrontDisplaySrv", "front_display", 4096, 16, 16},
    {"Gui", "gui", 8192, 16, 16},
    {"UpdaterSvc", "updater", 2048, 16, 16},
};
std::vector<Seen> g_seen;

// Runs beside the image at the lowest priority above idle and looks at every thread once the
// start-up is long done.
void inspect(void*) {
    vTaskDelay(1000);
    for (const Expected& e : kThreads) {
        Seen seen;
        TaskHandle_t task = xTaskGetHandle(e.name.c_str());
        if (task != nullptr) {
            // A thread is its task's control block.
            auto* thread = reinterpret_cast<KoraThread*>(task);
            seen.found = true;
            seen.name = kora_thread_get_name(thread);
            seen.appid = kora_thread_get_appid(task);
            seen.stack = kora_thread_get_stack_size(thread);
            seen.start_priority = kora_thread_get_priority(thread);
            seen.priority = unsigned(uxTaskPriorityGet(task));
        }
        g_seen.push_back(seen);
    }
    vTaskSuspend(nullptr);
}

TEST(ServiceTable, StartUpMakesEveryThreadWithItsNameStackAndPriority) {
    sim::Board s;
    s.settle_after_update_error = false;
    g_seen.clear();
    const auto r = s.run(
        [] {
            sim::board_install_vectors(*sim::Simulation::current());
            static StaticTask_t tcb;
            static StackType_t stack[512];
            xTaskCreateStatic(inspect, "Inspector", 512, nullptr, 1, stack, &tcb);
            torvane_main();
        },
        1'500 * sim::kCyclesPerMs);
    EXPECT_EQ(r.outcome, sim::Outcome::TimeLimit) << r.message;
    ASSERT_EQ(g_seen.size(), kThreads.size());
    for (size_t i = 0; i < kThreads.size(); ++i) {
        const Expected& e = kThreads[i];
        const Seen& seen = g_seen[i];
        SCOPED_TRACE(e.name);
        ASSERT_TRUE(seen.found);
        EXPECT_EQ(seen.name, e.name);
        EXPECT_EQ(seen.appid, e.appid);
        EXPECT_EQ(seen.stack, e.stack);
        EXPECT_EQ(seen.start_priority, e.start_priority);
        EXPECT_EQ(seen.priority, e.priority);
    }
}

}  // namespace
