// The runtime pieces the firmware's Kermit sender calls, for the host program.
#pragma once

// Info and debug lines of the sender go to stderr too.
void kermit_tool_set_verbose(bool verbose);
