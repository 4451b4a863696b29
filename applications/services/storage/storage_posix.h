// The process-wide descriptor table of a POSIX-style file layer: the storage object and an
// ordered map from 16-bit descriptor numbers to handles. Created once at storage start-up.
#pragma once

#include "storage.h"

// A second creation is a fatal check.
void storage_posix_init(Storage* storage);
