#include "firmware_applications/svc_startup.h"

#include "firmware_applications/applications.h"
#include "kora/core/log.h"
#include "kora/core/thread.h"

void torvane_init_services(void) {
    constexpr const char* kTag = "SvcStartup";
    KORA_LOG_I(kTag, "Starting %d services", int(TORVANE_SERVICES_COUNT));
    for (size_t i = 0; i < TORVANE_SERVICES_COUNT; ++i) {
        const TorvaneInternalApplication& service = TORVANE_SERVICES[i];
        KORA_LOG_D(kTag, "Starting service %s", service.name);
        KoraThread* thread =
            kora_thread_alloc_service(service.name, uint32_t(service.stack_size), service.app, nullptr);
        kora_thread_set_appid(thread, service.appid);
        kora_thread_start(thread);
    }
}
