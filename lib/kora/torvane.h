// System init: the version block, the boot mode, the services.
#pragma once

#include "version/version.h"

void torvane_init(void);
// One Info line with tag "Torvane"; "No build info for <target>" without a record.
void torvane_print_version(const char* target, const Version* version);
