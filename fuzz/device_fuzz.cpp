#include "device_fuzz.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "testing/runtime.h"

namespace fuzz {
namespace {

constexpr uint64_t kLongRunMs = uint64_t(1) << 40;

const uint8_t* g_data;
size_t g_size;
unsigned g_inputs;
void (*g_body)();

// In memory when the host offers it: every input is written to the card and most are read,
// unpacked or removed there, and a disk-backed folder makes the host's file system cost several
// times what the firmware does with the input. Lives as long as the process (the exit handler
// still needs it).
const std::filesystem::path& card_folder() {
    static const std::filesystem::path* folder = [] {
        std::error_code ec;
        const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
                                               ? std::filesystem::path("/dev/shm")
                                               : std::filesystem::temp_directory_path();
        auto* f = new std::filesystem::path(base / ("torvane-fuzz-card-" + std::to_string(::getpid())));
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

// One long device run for the whole session: the Test thread takes the inputs one after the
// other and pauses the simulation after each, so an input costs what the firmware does with it,
// not a boot. What one input leaves behind (heap, card contents) is there for the next, as on a
// device that keeps running: a leak shows up as a heap that runs out.
sim::testing::Runtime& runtime() {
    static sim::testing::Runtime* rt = [] {
        auto* r = new sim::testing::Runtime;
        r->expect_crash = true;  // judged here
        return r;
    }();
    return *rt;
}

void feed(bool with_storage) {
    sim::testing::Runtime& rt = runtime();
    rt.simulation.log_uart.text.clear();
    sim::RunResult r;
    if (rt.simulation.paused()) {
        r = rt.simulation.resume();
    } else {
        rt.with_storage = with_storage;
        if (with_storage) rt.simulation.sd_card.insert(card_folder());
        r = rt.run(
            [] {
                for (;;) {
                    g_body();
                    sim::Simulation::current()->pause();
                }
            },
            kLongRunMs);
    }
    if (r.outcome == sim::Outcome::Running) return;  // paused after this input
    // The run never ends by itself: whatever ended it (a crash, a livelock, every task blocked)
    // came from this input.
    fprintf(stderr, "firmware run ended in %s: %s (in %s)\n%s\n", sim::outcome_name(r.outcome), r.message.c_str(),
            r.context.c_str(), rt.crash_report().c_str());
    abort();
}

}  // namespace

const uint8_t* input() { return g_data; }
size_t input_size() { return g_size; }

void on_device(const uint8_t* data, size_t size, void (*body)()) {
    g_data = data;
    g_size = size;
    g_body = body;
    feed(false);
}

void on_device_with_card_file(const uint8_t* data, size_t size, const char* name, void (*body)()) {
    g_data = data;
    g_size = size;
    g_body = body;
    const std::filesystem::path& card = card_folder();
    if (++g_inputs % 1000 == 0) {
        // What earlier inputs unpacked goes, so the card does not fill up (nothing is open
        // between inputs).
        std::error_code ec;
        std::filesystem::remove_all(card / "ext" / "out", ec);
    }
    const std::string path = (card / "ext" / name).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, data, size) != ssize_t(size) || ::close(fd) != 0) {
        perror(path.c_str());
        abort();
    }
    feed(true);
}

}  // namespace fuzz

// Crashes are judged by the harness, not reported as test failures.
namespace sim::testing {
void report_unexpected_crash(const RunResult&) {}
}  // namespace sim::testing
