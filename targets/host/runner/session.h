// A session on the simulated device that someone drives while it runs: controls (the card
// pulled out, the power cut, a charger plugged in, a fault armed, ...) reach the device at a
// device time, and each one is written to a scenario file that plays the same session back.
//
// The device keeps to the host's main thread. Other threads (the web panel's server) only post
// controls into the session's queue and read what it publishes; the device picks the queued
// controls up at its next tick (every kTickMs of device time), so a control always acts at a
// whole tick and a replay, fed from the file at the same ticks, repeats the run exactly.
//
// Scenario file: one control a line, "# ..." a comment.
//   off CONTROL      while the device is off (its setup, before a power-up)
//   MS CONTROL       at MS milliseconds of device time since the last power-up
// Controls:
//   card DIR | no-card     the card for the next power-up (a scratch copy of DIR is used)
//   seed N | debug | cpu-cost    the run's set-up, as the options of the same names
//   card-insert | card-remove
//   power-cut | power-up
//   battery NAME | source NAME | cable-flip | unplug      (NAME as --battery / --source list)
//   fault NAME              arms a fault of the board's table (as --fault lists them)
//   restart DIR             a fresh board with the card DIR, powered up
//   pause | resume | step MS | speed realtime|x10|max     (the session's pace; a replay runs
//   pause-at TEXT                                          as fast as it can whatever they say)
//                           pauses at the tick after a log line that holds TEXT (once)
//   end                     the session stops
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.h"
#include "board/power_scenarios.h"

namespace runner {

inline constexpr uint64_t kTickMs = 1;
inline constexpr uint64_t kTickCycles = kTickMs * sim::kCyclesPerMs;

enum class ControlKind {
    Card, NoCard, Seed, Debug, CpuCost,
    CardInsert, CardRemove, PowerCut, PowerUp, Battery, Source, CableFlip, Unplug, Fault, Restart,
    Pause, Resume, Step, Speed, PauseAt, End,
};

struct Control {
    ControlKind kind = ControlKind::End;
    std::string argument;  // a folder, a scenario or fault name, a number, a speed
    uint64_t number = 0;   // seed, step milliseconds
    double speed = 1;      // Speed: device seconds per host second, 0 as fast as possible
};

// Parses a control as a scenario line or the panel writes it ("fault dfu-crc"); names and
// numbers are checked against the board's tables. Empty optional with `error` set otherwise.
std::optional<Control> parse_control(const std::string& text, std::string* error);
// The control as text, the way parse_control reads it back.
std::string control_text(const Control& control);

// A scenario line: the control and its device time (nullopt: while the device is off).
struct ScenarioLine {
    std::optional<uint64_t> cycles;
    Control control;
};
// `text` as a JSON string literal, quotes included. The session's JSON is written by hand: cJSON
// allocates through whatever the booted image set its hooks to, the device's heap.
std::string json_string(std::string_view text);

// Reads a scenario file; false with `error` naming the line when one does not parse.
bool read_scenario(const std::filesystem::path& file, std::vector<ScenarioLine>* lines, std::string* error);

// What the session shows: the panel reads it from any thread (under `mutex`).
struct SessionView {
    std::mutex mutex;
    std::string state_json;  // the state as one JSON object
    uint64_t state_version = 0;
    std::string log;         // everything the session logged, from the start
    std::string oled_png, front_png;
    uint64_t oled_version = 0, front_version = 0;
};

class Session {
public:
    struct Options {
        // Where copies of card folders go (one per power-up of a fresh card).
        std::filesystem::path scratch;
        // The scenario file written as the session goes (none: empty).
        std::filesystem::path record;
        // Replay: these lines instead of the queue (the queue still takes controls).
        std::vector<ScenarioLine> replay;
        // The session's speed to begin with (device seconds per host second, 0 as fast as
        // possible) and whether it begins paused.
        double speed = 1;
        bool start_paused = false;
        // Publish pictures and state into `view` (the web panel) at most this often.
        SessionView* view = nullptr;
        std::chrono::milliseconds publish_every{50};
        // Echo the log to standard output.
        bool echo = false;
        // Called on the host's turn at every tick (device time in cycles): tests post controls
        // at chosen device times from here.
        std::function<void(uint64_t cycles)> on_tick;
    };

    explicit Session(Options options);
    ~Session();

    // Any thread: queues a control; it acts at the device's next tick.
    void post(Control control);
    // Any thread (a signal handler's watcher too): the session ends at the next tick.
    void stop();

    // Runs the session on the calling thread until an "end" control, stop(), or the end of
    // the replay. Returns false with `error` set when the session could not begin.
    bool run(std::string* error);

    // The session's whole log: the device's debug line over every power-up, with a line for
    // each control as it acted.
    const std::string& log() const { return log_; }
    // How each power-up's run ended, in order.
    const std::vector<sim::RunResult>& results() const { return results_; }
    sim::Board* board() { return board_.get(); }

private:
    struct Pending {
        Control control;
        bool from_replay = false;
    };
    bool next_control(Pending* out, bool wait, std::chrono::steady_clock::time_point until);
    void record(const Control& control, bool off);
    void note(const std::string& text);
    void flush_notes();
    void append_log(std::string_view text);
    bool apply_off(const Control& control, std::string* error);
    void apply_in_run(const Control& control);
    bool power_up(std::string* error);
    bool new_board(std::string* error);
    void host_turn();
    void tick();
    void publish(bool force);
    std::string state_json() const;

    Options options_;
    std::unique_ptr<sim::Board> board_;
    std::string log_;
    std::string held_notes_;
    std::vector<sim::RunResult> results_;
    size_t log_published_ = 0;

    // Set-up for the next fresh board.
    std::string card_source_;
    bool no_card_ = false;
    std::optional<uint64_t> seed_;
    bool debug_ = false, cpu_cost_ = false;
    std::filesystem::path card_;  // the scratch copy the board uses
    unsigned card_copies_ = 0;
    const sim::SourceScenario* source_ = nullptr;
    const sim::BatteryScenario* battery_ = nullptr;
    bool flipped_ = false;
    std::vector<std::string> faults_;  // armed since the last fresh board

    // The run.
    bool running_ = false;
    unsigned runs_ = 0;
    std::string outcome_ = "off";
    std::vector<Control> due_;  // controls for the device, applied in its context at this tick
    bool halt_ = false;         // the tick ends the run (power cut, restart, end)
    std::vector<Control> after_halt_;  // what the host does once the run has ended (a restart)
    bool ended_ = false;

    // Pace.
    bool paused_ = false;
    uint64_t steps_left_ = 0;
    double speed_ = 1;
    std::chrono::steady_clock::time_point anchor_wall_;
    uint64_t anchor_cycles_ = 0;
    std::chrono::steady_clock::time_point last_publish_;
    bool oled_dirty_ = true, front_dirty_ = true;

    // pause-at: the text, and whether a line held it since the last tick.
    std::string pause_at_;
    bool pause_at_seen_ = false;

    // What the updater said last.
    std::string stage_;
    int percent_ = -1;

    FILE* record_file_ = nullptr;
    size_t replay_next_ = 0;

    std::mutex queue_mutex_;
    std::condition_variable queue_cv_;
    std::deque<Control> queue_;
    bool stop_requested_ = false;
};

}  // namespace runner
