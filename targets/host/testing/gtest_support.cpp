// Linked into every test program: a firmware crash that a test did not announce fails that test,
// so a crash in mid-test can never pass as a test whose remaining expectations were skipped.
#include <gtest/gtest.h>

#include "testing/runtime.h"

namespace sim::testing {

void report_unexpected_crash(const RunResult& result) {
    ADD_FAILURE() << "the firmware crashed in " << result.context << ": " << result.message;
}

}  // namespace sim::testing

namespace sim {

// A model that refuses an access fails the test that made the firmware try it.
void report_model_error(std::string_view message) { ADD_FAILURE() << "the board refused: " << message; }

}  // namespace sim
