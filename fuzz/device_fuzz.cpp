#include "device_fuzz.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "testing/runtime.h"

namespace fuzz {
namespace {

const uint8_t* g_data;
size_t g_size;
unsigned g_runs;

// Lives as long as the process (the exit handler still needs it).
const std::filesystem::path& card_folder() {
    static const std::filesystem::path* folder = [] {
        auto* f = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                            ("torvane-fuzz-card-" + std::to_string(::getpid())));
        std::filesystem::remove_all(*f);
        sim::SdCard::create(*f, sim::CardDescription{});
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(card_folder(), ec);
        });
        return f;
    }();
    return *folder;
}

void judge(const sim::RunResult& r, sim::testing::Runtime& rt) {
    // The harness's own runs end as a dead end once the body is done.
    if (r.outcome == sim::Outcome::DeadEnd || r.outcome == sim::Outcome::Returned) return;
    fprintf(stderr, "firmware run ended in %s: %s (in %s)\n%s\n", sim::outcome_name(r.outcome), r.message.c_str(),
            r.context.c_str(), rt.crash_report().c_str());
    abort();
}

}  // namespace

const uint8_t* input() { return g_data; }
size_t input_size() { return g_size; }

// One simulated device for the whole session: every run starts from its reset state anyway.
sim::testing::Runtime& runtime() {
    static sim::testing::Runtime* rt = [] {
        auto* r = new sim::testing::Runtime;
        r->expect_crash = true;  // judged here
        return r;
    }();
    return *rt;
}

void on_device(const uint8_t* data, size_t size, void (*body)()) {
    g_data = data;
    g_size = size;
    sim::testing::Runtime& rt = runtime();
    rt.simulation.log_uart.text.clear();
    judge(rt.run(body, 10'000), rt);
}

void on_device_with_card_file(const uint8_t* data, size_t size, const char* name, void (*body)()) {
    g_data = data;
    g_size = size;
    const std::filesystem::path& card = card_folder();
    if (++g_runs % 1000 == 0) {
        // What earlier inputs wrote goes, so the card does not fill up.
        std::error_code ec;
        std::filesystem::remove_all(card, ec);
        sim::SdCard::create(card, sim::CardDescription{});
    }
    std::ofstream(card / "ext" / name, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), std::streamsize(size));
    sim::testing::Runtime& rt = runtime();
    rt.simulation.log_uart.text.clear();
    rt.with_storage = true;
    rt.simulation.sd_card.insert(card);
    judge(rt.run(body, 10'000), rt);
}

}  // namespace fuzz

// Crashes are judged by the harness, not reported as test failures.
namespace sim::testing {
void report_unexpected_crash(const RunResult&) {}
}  // namespace sim::testing
