// Starts every service of the table in order, without waiting for readiness.
#pragma once

void torvane_init_services(void);
