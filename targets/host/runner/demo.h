// The demonstration program: a few tasks of different priorities sharing the simulated CPU.
#pragma once

namespace demo {
// Entry of the reset context: creates the tasks and starts the scheduler.
void demo_main();
}  // namespace demo
