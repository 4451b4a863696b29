// The graphics library's drive "C": paths after "C:" are storage paths ("C:/ext/icon.png").
#pragma once

// Registers the drive with the library (no read cache, the "storage" record as user data,
// opened here and held).
void lv_storage_driver_init(void);
