// System init: the version block, the boot mode, the services.
#pragma once

#include "version/version.h"

// The image's entry: runtime, early board, the Init thread, the scheduler; never returns.
int torvane_main(void);
// What the Init thread runs after the board bring-up: version, boot mode, the services.
void torvane_init(void);
// One Info line with tag "Torvane"; "No build info for <target>" without a record.
void torvane_print_version(const char* target, const Version* version);
