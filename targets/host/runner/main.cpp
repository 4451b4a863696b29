// torvane-sim: boots the image on the simulated device and reports how the run ended.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "demo.h"
#include "sim/simulation.h"

namespace {

void usage(FILE* out) {
    std::fprintf(out,
                 "Usage: torvane-sim [options]\n"
                 "Boots the simulated device and runs it until a reset, a crash, a dead end\n"
                 "(every task blocked, nothing scheduled) or the time limit.\n\n"
                 "Options:\n"
                 "  --until MS    device-time limit in milliseconds (default 10000)\n"
                 "  --help        this text\n\n"
                 "Exit status: 0 reset or clean end, 1 usage error, 2 crash, 3 dead end, 4 time limit.\n");
}

int exit_status(sim::Outcome outcome) {
    switch (outcome) {
        case sim::Outcome::Reset:
        case sim::Outcome::Returned: return 0;
        case sim::Outcome::Crash: return 2;
        case sim::Outcome::DeadEnd: return 3;
        case sim::Outcome::TimeLimit: return 4;
        case sim::Outcome::Running: break;
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    double until_ms = 10000;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        }
        if (arg == "--until" && i + 1 < argc) {
            char* end = nullptr;
            until_ms = std::strtod(argv[++i], &end);
            if (end == argv[i] || *end != '\0' || until_ms <= 0) {
                std::fprintf(stderr, "torvane-sim: --until needs a positive number of milliseconds\n");
                return 1;
            }
            continue;
        }
        std::fprintf(stderr, "torvane-sim: unknown option '%s'\n", arg.c_str());
        usage(stderr);
        return 1;
    }

    sim::Simulation simulation;
    const sim::RunResult result =
        simulation.run(demo::demo_main, static_cast<uint64_t>(until_ms * double(sim::kCyclesPerMs)));
    std::printf("\nOutcome: %s after %.3f ms of device time (%s, in %s), %llu context switches\n",
                sim::outcome_name(result.outcome), result.device_ms(), result.message.c_str(),
                result.context.c_str(), static_cast<unsigned long long>(result.context_switches));
    return exit_status(result.outcome);
}
