#include "update_app.h"

#include <stdlib.h>

#include "kora/core/check.h"
#include "kora/core/event_loop.h"
#include "kora/core/log.h"
#include "kora/core/record.h"
#include "kora/core/string.h"
#include "worker/update_task.h"

namespace {

struct Updater {
    Storage* storage;
    KoraEventLoop* event_loop;
    UpdateTask* update_task;
    KoraString* startup_arg;
    KoraString* shown_status;  // what the log last showed
    int shown_percent;
};

// Until the progress screen exists the reports go to the log, where the engineer sees them;
// like a screen, the log only changes when what it would show changes.
void updater_task_on_progress(const char* status, uint8_t percent, bool failed, void* context) {
    kora_check(context != nullptr);
    auto* updater = static_cast<Updater*>(context);
    const char* text = status != nullptr ? status : "";
    if (!failed && percent == updater->shown_percent && kora_string_equal_str(updater->shown_status, text)) return;
    updater->shown_percent = percent;
    kora_string_set_str(updater->shown_status, text);
    if (failed) {
        KORA_LOG_I("Updater", "Error: %s, failed at %d%%", status != nullptr ? status : "Unknown error", int(percent));
    } else {
        KORA_LOG_I("Updater", "%s, update progress: %d%%", status != nullptr ? status : "Unknown stage", int(percent));
    }
}

Updater* updater_alloc(const char* argument) {
    auto* updater = static_cast<Updater*>(malloc(sizeof(Updater)));
    updater->storage = static_cast<Storage*>(kora_record_open("storage"));
    updater->startup_arg = kora_string_alloc_set_str(argument != nullptr ? argument : "");
    updater->shown_status = kora_string_alloc();
    updater->shown_percent = -1;
    updater->update_task = update_task_alloc();
    updater->event_loop = kora_event_loop_alloc();
    update_task_set_progress_cb(updater->update_task, updater_task_on_progress, updater);
    update_task_start(updater->update_task);
    return updater;
}

void updater_free(Updater* updater) {
    kora_check(updater != nullptr);
    if (updater->update_task != nullptr) {
        update_task_set_progress_cb(updater->update_task, nullptr, nullptr);
        update_task_free(updater->update_task);
    }
    kora_event_loop_free(updater->event_loop);
    kora_string_free(updater->startup_arg);
    kora_string_free(updater->shown_status);
    kora_record_close("storage");
    free(updater);
}

}  // namespace

int32_t updater_srv(void* argument) {
    Updater* updater = updater_alloc(static_cast<const char*>(argument));
    kora_event_loop_run(updater->event_loop);
    updater_free(updater);
    return 0;
}
