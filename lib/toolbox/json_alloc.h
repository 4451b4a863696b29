// cJSON allocates through the system heap like every other firmware allocation.
#pragma once

// Routes cJSON's allocation hooks to the firmware heap (cheap; call before parsing or printing).
void json_use_system_heap(void);
