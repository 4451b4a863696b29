// The updater service: creates the update task, builds the progress screen on both displays
// (two lines of text on the back panel; a 72 x 16 bar with the percentage on the front matrix)
// and shows every progress report of the task on it; then idles.
#pragma once

#include <stdint.h>

typedef struct Updater Updater;

int32_t updater_srv(void* argument);

// Opens "storage" and "gui", builds the screen and starts the update task.
Updater* updater_alloc(const char* argument);
// Stops the task (waiting for its worker) and frees the screen.
void updater_free(Updater* updater);
// The task's progress callback (context: the Updater); runs in the update worker thread and
// takes the gui lock, so it must not be called with the lock held.
void updater_task_on_progress(const char* status, uint8_t percent, bool failed, void* context);
