// torvane-sim: boots the image on the simulated device, prints what leaves the debug UART, and
// reports how the run ended.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <algorithm>
#include <csignal>
#include <thread>

#include "board/board.h"
#include "board/card_package.h"
#include "board/power_scenarios.h"
#include "board/screenshots.h"
#include "demo.h"
#include "report.h"
#include "session.h"
#include "web_panel.h"
#include "kora_hal/kora_hal_nvm.h"
#include "sim/elf_image.h"
#include "sim/image_core.h"
#include "sim/simulation.h"
#include "stm32u5/stm32u5xx.h"

namespace {

// Prints to stdout for --help and to stderr after a bad option. The text is itself the format
// string, so a literal percent sign added to it would have to be doubled. The exit codes listed at
// its end have to agree with exit_status.
void usage(FILE* out) {
    std::fprintf(out,
                 "Usage: torvane-sim [options]\n"
                 "Boots the updater image on the simulated device and runs it until a reset, a\n"
                 "crash, a dead end (every task blocked, nothing scheduled) or the time limit.\n"
                 "The debug log (USART6) is printed as it leaves the device.\n\n"
                 "Options:\n"
                 "  --until MS      device-time limit in milliseconds (default 10000)\n"
                 "  --debug         preset the boot record's debug flag (log level Debug)\n"
                 "  --boot-mode N   preset the boot record's boot mode (0 normal, 1 update)\n"
                 "  --card DIR      the SD card: a card folder (card.ini, bkp/, ext/); default: a\n"
                 "                  fresh demonstration card in build/host/demo-card\n"
                 "  --card-image F  the SD card as an image file of 512-byte sectors (a partition\n"
                 "                  table, FAT volumes); the firmware's FAT module works on it.\n"
                 "                  The report's package checks need a card folder\n"
                 "  --no-card       boot with the card slot empty\n"
                 "  --fault NAME    inject a fault (repeatable); the card faults work on a scratch\n"
                 "                  copy of the card, never on DIR itself (--fault help lists them)\n"
                 "  --battery NAME  the battery behind the charger (--battery help lists them)\n"
                 "  --source NAME   what is plugged into the USB-C port (--source help lists them)\n"
                 "  --cc2           the cable is flipped: the source shows itself on CC2\n"
                 "  --unplug-at MS  the USB-C cable is pulled out at that device time\n"
                 "                  (with --battery, --source or --unplug-at a failed update does not\n"
                 "                  end the run: it goes on to --until)\n"
                 "  --screenshots DIR  PNG pictures of the displays as the panels show them, into DIR:\n"
                 "                  one whenever a panel changes (named by device time), and at each\n"
                 "                  --screenshot-at MS (repeatable)\n"
                 "  --show          draw the front LED matrix in the terminal (true-colour half blocks)\n"
                 "                  each time it shows a new frame\n"
                 "  --cpu-cost      charge the device's cycles for the data-path loops (CRC-32, compare);\n"
                 "                  without it firmware computation takes no device time\n"
                 "  --seed N        seed of the random number generator (the same seed, the same run)\n"
                 "  --cold-backup   the backup domain starts cold, as after a fresh battery: the 32.768 kHz\n"
                 "                  crystal off (about 2 s to start), the real-time clock unclocked, the\n"
                 "                  backup registers and backup SRAM cleared (default: kept running, as\n"
                 "                  the main firmware leaves it)\n"
                 "  --elf FILE      run the device image (build/device/torvane_image.elf) on the simulated\n"
                 "                  Cortex-M33 core instead of the host build: loaded into the device RAM\n"
                 "                  at its addresses and started through its vector table; its own\n"
                 "                  instructions take device time at the core's cycles\n"
                 "  --profile       with --elf: the core's cycles by function (the ELF's symbols) and by\n"
                 "                  thread, at the end of the report\n"
                 "  --trace FILE.vcd  record the board's signal lines into a Value Change Dump (for\n"
                 "                  logic-analyser tools and waveform viewers), every edge at its device time\n"
                 "  --trace-lines LIST  the lines to record, comma-separated (default all): usart2.tx\n"
                 "                  usart2.rx usart6.tx spi1.sck spi1.mosi spi2.sck spi2.mosi i2c1.scl\n"
                 "                  i2c1.sda ucpd1.cc1 ucpd1.cc2 front.le front.dclk front.sdi front.gclk,\n"
                 "                  or a group: usart2, usart6, spi1, spi2, i2c1, ucpd1, front, all\n"
                 "  --trace-from MS, --trace-until MS  record only the edges in that device-time window\n"
                 "  --kernel-demo   run the kernel demonstration instead of the image\n"
                 "  --web PORT      a live panel at http://127.0.0.1:PORT/ (0: a free port; the loopback\n"
                 "                  address only): both displays, the log, the device's state, and\n"
                 "                  controls that act at the device's next millisecond tick. The session\n"
                 "                  runs until the page's 'end' or Ctrl-C; --until does not apply. Takes\n"
                 "                  --card, --no-card, --fault, --battery, --source, --cc2, --debug,\n"
                 "                  --seed and --cpu-cost as the session's set-up\n"
                 "  --speed S       --web's pace to begin with: realtime, x10 or max (default realtime)\n"
                 "  --paused        --web begins paused\n"
                 "  --record FILE   the scenario file the session writes, one control a line (default\n"
                 "                  with --web: last-session.scenario beside the program)\n"
                 "  --replay FILE   plays a scenario back: the same controls at the same device times,\n"
                 "                  as fast as the host can, to the same run (with --web: watched, the\n"
                 "                  panel's controls going on from where the file ends)\n"
                 "  --help          this text\n"                 "\n"
                 "Scenario files (--record, --replay): '# ...' a comment; 'off CONTROL' while the device is\n"
                 "off; 'MS CONTROL' at MS milliseconds of device time since the last power-up.\n"
                 "Controls:\n"
                 "  card DIR | no-card | seed N | debug | cpu-cost   set-up (off only)\n"
                 "  card-insert | card-remove | power-cut | power-up\n"
                 "  battery NAME | source NAME | cable-flip | unplug   (--battery/--source help)\n"
                 "  fault NAME              arm a fault of the board's table (--fault help)\n"
                 "  restart DIR             a fresh board with the card DIR, powered up\n"
                 "  pause | resume | step MS | speed realtime|x10|max   (pace; a replay skips them)\n"
                 "  pause-at TEXT           pause once a log line holds TEXT (pace too)\n"
                 "  end                     the session stops\n"
                 "DIR is a card folder or a package folder (torvane-pack --out), which goes onto a\n"
                 "fresh card. A card folder is never changed: each fresh board works on a copy.\n"
                 "\n"
                 "Exit status: 0 reset, 1 usage error, 2 crash, 3 dead end (or settled without an update error), 4 time limit, 5 update error,\n"
                 "6 livelock (no device time passing), 7 power cut, 8 model error (a peripheral model refused an\n"
                 "access the chip does not allow; the message names the peripheral, register, field and rule).\n");
}

// Maps the way a run ended to the process's exit code. A failed update changes the code only for a
// run that came to rest by itself: Settled with a failed update gives 5, without one 3, while a
// crash stays 2 whether or not the update had failed before it.
int exit_status(sim::Outcome outcome, bool update_failed) {
    if (update_failed && (outcome == sim::Outcome::Settled || outcome == sim::Outcome::DeadEnd)) return 5;
    switch (outcome) {
        case sim::Outcome::Reset:
        case sim::Outcome::Returned: return 0;
        case sim::Outcome::Crash: return 2;
        case sim::Outcome::DeadEnd:
        case sim::Outcome::Settled: return 3;
        case sim::Outcome::TimeLimit: return 4;
        case sim::Outcome::Livelock: return 6;
        case sim::Outcome::PowerCut: return 7;
        case sim::Outcome::ModelError: return 8;
        // Running is no way for a run to end, so it shares the general error code 1 below.
        case sim::Outcome::Running: break;
    }
    return 1;
}

// --battery/--source NAME: "help" lists the named scenarios (exit 0), an unknown name is a
// usage error (exit 1).
int exit_after_pick = 0;
// Looks a name up for --battery or --source and stores the entry found in *out. False means that
// the program should stop now, either because the list was asked for or because the name is
// unknown; exit_after_pick tells the two apart. *out points to the scenario itself, not to a copy,
// and after an unknown name it is null.
template <typename Scenario, typename Table, typename Find>
bool pick_scenario(const char* option, const std::string& name, Table table, Find find, const Scenario** out) {
    if (name == "help") {
        for (const Scenario& s : table) std::printf("  %-12s %s\n", s.name, s.help);
        exit_after_pick = 0;
        return false;
    }
    *out = find(name);
    if (*out == nullptr) {
        std::fprintf(stderr, "torvane-sim: unknown %s '%s' (--%s help lists them)\n", option, name.c_str(), option);
        exit_after_pick = 1;
        return false;
    }
    return true;
}

// Accepts the text only when strtod consumes all of it and the result is not negative: "12.5"
// passes, while "12ms", an empty argument and "-1" do not. NaN fails the last comparison as well.
// The value is written even when the check fails, so callers must look at the result first.
// Because negative input is refused, main can use -1 as its mark for an option that was not given.
bool parse_number(const char* text, double& value) {
    char* end = nullptr;
    value = std::strtod(text, &end);
    return end != text && *end == '\0' && value >= 0;
}

// --web and --replay: a session driven from the panel or played back from a scenario.
int run_session(int web_port, const std::string& replay, std::string record, double speed, bool start_paused,
                const std::string& card_folder, bool no_card, const std::vector<std::string>& faults,
                const sim::BatteryScenario* battery, const sim::SourceScenario* source, bool flipped, bool debug,
                std::optional<uint64_t> seed, bool cpu_cost) {
    // The session's files are placed beside the executable, so they do not depend on the directory
    // the program is started from.
    const std::filesystem::path beside = std::filesystem::canonical("/proc/self/exe").parent_path();
    runner::Session::Options options;
    options.scratch = beside / "session-cards";
    options.echo = true;
    options.speed = speed;
    options.start_paused = start_paused;
    std::string error;
    // The scenario is read in full before the session is built, so a bad file stops the program
    // before anything runs.
    if (!replay.empty() && !runner::read_scenario(replay, &options.replay, &error)) {
        std::fprintf(stderr, "torvane-sim: %s\n", error.c_str());
        return 1;
    }
    // Only a session with a panel records without being asked. A plain replay writes no scenario
    // unless --record names a file.
    if (record.empty() && web_port >= 0) record = (beside / "last-session.scenario").string();
    options.record = record;
    runner::SessionView view;
    // The view links the session with the panel, which gets the same object below. Without a panel
    // the session is given no view.
    if (web_port >= 0) options.view = &view;
    runner::Session session(options);
    // A replay brings its own set-up, and main has already refused to mix it with set-up options.
    // Otherwise the options are turned into the same text lines a scenario file holds and go
    // through the same parser.
    if (replay.empty()) {
        // The set-up from the command line, as the scenario's first lines.
        std::vector<std::string> set_up;
        if (no_card) set_up.push_back("no-card");
        if (!card_folder.empty()) set_up.push_back("card " + std::filesystem::absolute(card_folder).string());
        if (seed) set_up.push_back("seed " + std::to_string(*seed));
        if (debug) set_up.push_back("debug");
        if (cpu_cost) set_up.push_back("cpu-cost");
        for (const std::string& fault : faults) set_up.push_back("fault " + fault);
        if (battery != nullptr) set_up.push_back(std::string("battery ") + battery->name);
        // The flip goes in before the source, so the cable already lies the right way round when
        // the source is plugged in.
        if (flipped) set_up.push_back("cable-flip");
        if (source != nullptr) set_up.push_back(std::string("source ") + source->name);
        // Last of all, since no-card, card, seed, debug and cpu-cost are allowed only while the
        // device is off.
        set_up.push_back("power-up");
        for (const std::string& line : set_up) {
            const std::optional<runner::Control> control = runner::parse_control(line, &error);
            if (!control) {
                std::fprintf(stderr, "torvane-sim: %s\n", error.c_str());
                return 1;
            }
            // The controls are only posted here; session.run comes further down.
            session.post(*control);
        }
    }
    // Ctrl-C or a kill ends the session cleanly (its scenario closed with an "end"): the signals
    // wait for a thread of their own, which tells the session.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // sigwait needs the signals blocked, and a thread inherits the mask of the one that creates
    // it. Blocking them before the waiting thread is made covers both threads, so Ctrl-C is left
    // pending for sigwait instead of killing the process.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Sleeps until the first SIGINT or SIGTERM and then asks the session to stop. It is detached
    // because a session that ends by itself never wakes it, and a join would wait forever.
    std::thread([&session, signals] {
        int signal = 0;
        sigwait(&signals, &signal);
        session.stop();
    }).detach();
    // The panel object is made in either case but started only when a port was given.
    runner::WebPanel panel(session, view);
    if (web_port >= 0) {
        if (!panel.start(web_port, &error)) {
            std::fprintf(stderr, "torvane-sim: %s\n", error.c_str());
            return 1;
        }
        // The port is asked of the panel, because with --web 0 the number is known only once it
        // has started.
        std::printf("[torvane-sim] panel on http://127.0.0.1:%d/\n", panel.port());
        // The address has to show at once even when stdout is a pipe and therefore fully buffered,
        // as the session then runs for as long as the user likes.
        std::fflush(stdout);
    }
    // Blocks until the session is over; the panel is stopped after that, whether or not the run
    // went well.
    const bool ok = session.run(&error);
    panel.stop();
    if (!ok) {
        std::fprintf(stderr, "torvane-sim: %s\n", error.c_str());
        return 1;
    }
    if (!record.empty()) std::printf("[torvane-sim] scenario: %s (torvane-sim --replay plays it back)\n", record.c_str());
    return 0;
}

}  // namespace

// Works in a fixed order: read the options, branch off to run_session for --web or --replay, set
// the board up (image, card, boot record, faults, power, pictures, trace), run it to its end, then
// report. Everything that can be refused is refused before simulation.run, with exit code 1. The
// callbacks given to the board capture locals of this function by reference, which holds because
// the run ends before main returns.
int main(int argc, char** argv) {
    double until_ms = 10000;
    bool debug = false;
    bool kernel_demo = false;
    bool cpu_cost = false;
    bool cold_backup = false;
    // Negative means not given, here as for unplug_ms, web_port and trace_until_ms, since 0 is a
    // valid value for each of them.
    double boot_mode = -1;
    std::optional<uint64_t> seed;
    std::string card_folder;
    std::string card_image;
    std::filesystem::path image_view;  // a copy of a card image's /ext, for the report
    bool no_card = false;
    std::vector<std::string> faults;
    const sim::BatteryScenario* battery = nullptr;
    const sim::SourceScenario* source = nullptr;
    bool flipped = false;
    double unplug_ms = -1;
    std::filesystem::path screenshots;
    bool show = false;
    std::vector<double> screenshot_at;
    int web_port = -1;
    double speed = 1;
    bool start_paused = false;
    std::string record, replay;
    std::string elf_file;
    bool profile = false;
    std::filesystem::path trace_file;
    sim::TraceLineSet trace_lines;
    // All lines are recorded unless --trace-lines says otherwise.
    trace_lines.set();
    double trace_from_ms = 0, trace_until_ms = -1;
    // Kept apart from the set itself, so that --trace-lines without --trace can be refused even if
    // it names every line.
    bool trace_lines_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that needs a value but comes last on the command line matches none of the
        // branches below and ends in the final else, which is why that message says "unknown or
        // incomplete".
        const bool has_value = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else if (arg == "--until" && has_value) {
            if (!parse_number(argv[++i], until_ms) || until_ms <= 0) {
                std::fprintf(stderr, "torvane-sim: --until needs a positive number of milliseconds\n");
                return 1;
            }
        } else if (arg == "--boot-mode" && has_value) {
            // The range is tested before the cast, so int() sees only values it can hold. The last
            // comparison refuses fractions: 2.5 becomes 2, which differs from 2.5.
            if (!parse_number(argv[++i], boot_mode) || boot_mode > 255 || boot_mode != int(boot_mode)) {
                std::fprintf(stderr, "torvane-sim: --boot-mode needs a number from 0 to 255\n");
                return 1;
            }
        } else if (arg == "--seed" && has_value) {
            char* end = nullptr;
            const char* text = argv[++i];
            // Base 0 lets the prefix choose the base: "16", "0x10" and "020" all give the seed 16.
            const unsigned long long value = std::strtoull(text, &end, 0);
            // strtoull would accept "-1" and wrap it round to the largest value, so a leading
            // minus is refused by hand.
            if (end == text || *end != '\0' || text[0] == '-') {
                std::fprintf(stderr, "torvane-sim: --seed needs a whole number\n");
                return 1;
            }
            seed = value;
        } else if (arg == "--card" && has_value) {
            card_folder = argv[++i];
        } else if (arg == "--fault" && has_value) {
            const std::string fault = argv[++i];
            if (fault == "help") {
                for (const sim::BoardFault& f : sim::board_faults()) std::printf("  %-14s %s\n", f.name, f.help);
                return 0;
            }
            // Checking the name here lets the later lookups of the same names use the result
            // without a null test.
            if (sim::board_fault(fault) == nullptr) {
                std::fprintf(stderr, "torvane-sim: unknown fault '%s' (--fault help lists them)\n", fault.c_str());
                return 1;
            }
            faults.push_back(fault);
        } else if (arg == "--battery" && has_value) {
            if (!pick_scenario("battery", argv[++i], sim::battery_scenarios(), sim::battery_scenario, &battery)) return exit_after_pick;
        } else if (arg == "--source" && has_value) {
            if (!pick_scenario("source", argv[++i], sim::source_scenarios(), sim::source_scenario, &source)) return exit_after_pick;
        } else if (arg == "--screenshots" && has_value) {
            screenshots = argv[++i];
        } else if (arg == "--screenshot-at" && has_value) {
            double ms = 0;
            if (!parse_number(argv[++i], ms)) {
                std::fprintf(stderr, "torvane-sim: --screenshot-at needs a number of milliseconds\n");
                return 1;
            }
            screenshot_at.push_back(ms);
        } else if (arg == "--trace" && has_value) {
            trace_file = argv[++i];
        } else if (arg == "--trace-lines" && has_value) {
            std::string error;
            trace_lines_given = true;
            if (!sim::trace_lines_parse(argv[++i], &trace_lines, &error)) {
                std::fprintf(stderr, "torvane-sim: --trace-lines: %s\n", error.c_str());
                return 1;
            }
        } else if ((arg == "--trace-from" || arg == "--trace-until") && has_value) {
            // One branch serves both ends of the window; the option's name picks the variable to
            // fill. Whether the two ends fit together is checked after the loop, as they may come
            // in either order.
            if (!parse_number(argv[++i], arg == "--trace-from" ? trace_from_ms : trace_until_ms)) {
                std::fprintf(stderr, "torvane-sim: %s needs a number of milliseconds\n", arg.c_str());
                return 1;
            }
        } else if (arg == "--show") {
            show = true;
        } else if (arg == "--cc2") {
            flipped = true;
        } else if (arg == "--unplug-at" && has_value) {
            if (!parse_number(argv[++i], unplug_ms)) {
                std::fprintf(stderr, "torvane-sim: --unplug-at needs a number of milliseconds\n");
                return 1;
            }
        } else if (arg == "--card-image" && has_value) {
            card_image = argv[++i];
        } else if (arg == "--no-card") {
            no_card = true;
        } else if (arg == "--debug") {
            debug = true;
        } else if (arg == "--web" && has_value) {
            double port = 0;
            if (!parse_number(argv[++i], port) || port > 65535 || port != int(port)) {
                std::fprintf(stderr, "torvane-sim: --web needs a port number (0: a free one)\n");
                return 1;
            }
            web_port = int(port);
        } else if (arg == "--speed" && has_value) {
            std::string error;
            // Goes through the scenario parser, so the command line takes the same pace names as a
            // scenario's speed control.
            const std::optional<runner::Control> control = runner::parse_control(std::string("speed ") + argv[++i], &error);
            if (!control) {
                std::fprintf(stderr, "torvane-sim: --speed: %s\n", error.c_str());
                return 1;
            }
            speed = control->speed;
        } else if (arg == "--paused") {
            start_paused = true;
        } else if (arg == "--record" && has_value) {
            record = argv[++i];
        } else if (arg == "--replay" && has_value) {
            replay = argv[++i];
        } else if (arg == "--elf" && has_value) {
            elf_file = argv[++i];
        } else if (arg == "--profile") {
            profile = true;
        } else if (arg == "--kernel-demo") {
            kernel_demo = true;
        } else if (arg == "--cpu-cost") {
            cpu_cost = true;
        } else if (arg == "--cold-backup") {
            cold_backup = true;
        } else {
            std::fprintf(stderr, "torvane-sim: unknown or incomplete option '%s'\n", arg.c_str());
            usage(stderr);
            return 1;
        }
    }

    // The session takes over completely here: none of the board set-up below happens for --web or
    // --replay.
    if (web_port >= 0 || !replay.empty()) {
        // Options that a session has no set-up line for are refused instead of being dropped
        // silently. A boot mode or unplug time of 0 counts as given, hence the comparisons with 0.
        if (!card_image.empty() || kernel_demo || cold_backup || boot_mode >= 0 || unplug_ms >= 0 || !screenshots.empty() ||
            show || !elf_file.empty() || !trace_file.empty()) {
            std::fprintf(stderr, "torvane-sim: --web and --replay take --card, --no-card, --fault, --battery, --source, --cc2,\n"
                                 "--debug, --seed and --cpu-cost (the panel has the rest as controls)\n");
            return 1;
        }
        // A replay must follow its file alone to give the same run again, so any set-up option
        // beside it is an error. --speed, --paused and --record are not set-up and may be combined
        // with it.
        const bool set_up = !card_folder.empty() || no_card || !faults.empty() || battery != nullptr || source != nullptr ||
                            flipped || debug || seed || cpu_cost;
        if (!replay.empty() && set_up) {
            std::fprintf(stderr, "torvane-sim: a replayed scenario sets its run up itself\n");
            return 1;
        }
        return run_session(web_port, replay, record, speed, start_paused, card_folder, no_card, faults, battery, source,
                           flipped, debug, seed, cpu_cost);
    }

    // Declared before the board and the core, so it outlives the ImageCore that is built from it.
    sim::ElfImage image;
    if (!elf_file.empty()) {
        if (kernel_demo || cpu_cost) {
            std::fprintf(stderr, "torvane-sim: --elf runs the device image: %s does not apply\n",
                         kernel_demo ? "--kernel-demo" : "--cpu-cost (its instructions take their own cycles)");
            return 1;
        }
        std::string error;
        // The RAM's base and size are passed along for the image to be read against; a file that
        // cannot be used ends the program before a board exists.
        if (!sim::elf_image_read(elf_file, SRAM_BASE, SRAM_SIZE, image, &error)) {
            std::fprintf(stderr, "torvane-sim: %s\n", error.c_str());
            return 1;
        }
    }
    sim::Board simulation;
    // Stays empty for the host build; below, an engaged optional is the test for running on the
    // simulated core. As it is declared after the board, it is destroyed before it.
    std::optional<sim::ImageCore> elf;
    if (!elf_file.empty()) elf.emplace(simulation, image);
    // This check has to come before enable_profile, which would otherwise be called on an empty
    // optional.
    if (profile && !elf) {
        std::fprintf(stderr, "torvane-sim: --profile needs --elf (the host build's cycles are not the device's)\n");
        return 1;
    }
    if (profile) elf->enable_profile();
    if (cold_backup) simulation.cold_backup_domain();  // before the boot record is preset
    if (!card_image.empty()) {
        std::string error;
        if (no_card || !card_folder.empty()) {
            std::fprintf(stderr, "torvane-sim: --card-image takes the place of --card and --no-card\n");
            return 1;
        }
        // Faults with on_card set work by changing files in a card folder, and an image has none
        // to change.
        for (const std::string& name : faults) {
            if (sim::board_fault(name)->on_card) {
                std::fprintf(stderr, "torvane-sim: %s changes a card folder; it does not apply to a card image\n", name.c_str());
                return 1;
            }
        }
        if (!simulation.sd_card.insert_image(card_image, &error)) {
            std::fprintf(stderr, "torvane-sim: %s\n", error.c_str());
            return 1;
        }
        no_card = true;  // nothing below changes a folder
        // The report reads the image's /ext through a copy made with mtools, before and after.
        image_view = std::filesystem::canonical("/proc/self/exe").parent_path() / "image-view";
        // Failing to make this view is not fatal: the device runs on the image itself, and only
        // the checks on the card's files are lost. The empty path tells the later steps that there
        // is no view.
        if (!sim::card_image_view(card_image, image_view, &error)) {
            std::printf("[torvane-sim] the report will not check the card: %s\n", error.c_str());
            image_view.clear();
        }
    } else if (!no_card) {
        if (card_folder.empty()) {
            // A fresh demonstration card beside the program, recreated on every run.
            const std::filesystem::path demo = std::filesystem::canonical("/proc/self/exe").parent_path() / "demo-card";
            std::error_code ec;
            std::filesystem::remove_all(demo, ec);
            // Made from a default CardDescription after the old folder is gone, so no run sees
            // what an earlier one left on the demonstration card.
            sim::SdCard::create(demo, sim::CardDescription{});
            card_folder = demo.string();
        }
        std::error_code ec;
        if (!std::filesystem::is_directory(card_folder, ec)) {
            std::fprintf(stderr, "torvane-sim: no card folder '%s'\n", card_folder.c_str());
            return 1;
        }
        // One card fault among several is enough to need the scratch copy; faults that leave the
        // card alone do not cause a copy.
        const bool card_fault = std::any_of(faults.begin(), faults.end(),
                                            [](const std::string& f) { return sim::board_fault(f)->on_card; });
        if (card_fault) {
            const std::filesystem::path scratch =
                std::filesystem::canonical("/proc/self/exe").parent_path() / "fault-card";
            // The old copy goes first, otherwise files from an earlier run would mix with the new
            // card's.
            std::filesystem::remove_all(scratch, ec);
            std::filesystem::copy(card_folder, scratch, std::filesystem::copy_options::recursive, ec);
            if (ec) {
                std::fprintf(stderr, "torvane-sim: cannot copy the card: %s\n", ec.message().c_str());
                return 1;
            }
            // From here on the slot, the faults and the report all use the copy, so the folder the
            // user named stays as it was.
            card_folder = scratch.string();
            std::printf("[torvane-sim] faults go to a scratch copy of the card: %s\n", card_folder.c_str());
        }
        std::string error;
        if (!simulation.sd_card.insert(card_folder, &error)) {
            std::fprintf(stderr, "torvane-sim: %s\n", error.c_str());
            return 1;
        }
    }
    // The co-processor installs what it receives only when it is what the card's package holds.
    const std::filesystem::path report_card = !image_view.empty() ? image_view : std::filesystem::path(card_folder);
    if (!report_card.empty()) runner::expect_package_images(simulation, report_card);
    if (debug || boot_mode >= 0) {
        // With --debug alone the boot mode is still -1 and is written as 0, the normal mode. The
        // flag constant is a bit number, so it is shifted into a mask.
        simulation.preset_boot_record(uint8_t(boot_mode < 0 ? 0 : boot_mode),
                                      debug ? 1u << KoraHalNvmFlagDebug : 0u);
    }
    // Runs after the card is in the slot and the boot record is set. A fault that needs a card is
    // refused when the slot is empty, before arm is called.
    for (const std::string& name : faults) {
        const sim::BoardFault* fault = sim::board_fault(name);
        std::string error;
        if (fault->on_card && no_card) {
            std::fprintf(stderr, "torvane-sim: %s: there is no card\n", fault->name);
            return 1;
        }
        if (!fault->arm(simulation, card_folder, &error)) {
            std::fprintf(stderr, "torvane-sim: %s: %s\n", fault->name, error.c_str());
            return 1;
        }
    }
    // The power service has work after the update (contracts, keep-alives, a cable pulled out):
    // with a power scenario the run goes on to the time limit instead of settling.
    if (battery != nullptr || source != nullptr || unplug_ms >= 0) simulation.settle_after_update_error = false;
    if (battery != nullptr) battery->apply(simulation);
    // Only here does --cc2 have an effect on this path: it is the flipped argument, so without
    // --source it changes nothing.
    if (source != nullptr) sim::plug_source(simulation, *source, flipped);
    if (!screenshot_at.empty() && screenshots.empty()) {
        std::fprintf(stderr, "torvane-sim: --screenshot-at needs --screenshots DIR\n");
        return 1;
    }
    uint32_t pictures = 0;
    // Saves one panel as a PNG named after the panel and the present device time. "back" selects
    // the back panel and any other name the front matrix. A write that fails is reported and not
    // counted, but the run goes on.
    auto take_picture = [&](const char* panel) {
        std::string error;
        const std::filesystem::path file = screenshots / sim::screenshot_name(panel, simulation.now());
        const sim::Picture picture = std::string_view(panel) == "back"
                                         ? sim::back_panel_picture(simulation)
                                         : sim::front_matrix_picture(simulation.front_chain, simulation.front_scan.lighting());
        if (sim::write_png(file, picture, &error)) {
            ++pictures;
        } else {
            std::fprintf(stderr, "torvane-sim: %s\n", error.c_str());
        }
    };
    if (!screenshots.empty()) {
        std::error_code ec;
        // Made before the callbacks are installed, so a directory that cannot be created stops the
        // program early and not at the first picture.
        std::filesystem::create_directories(screenshots, ec);
        if (ec) {
            std::fprintf(stderr, "torvane-sim: cannot make %s: %s\n", screenshots.c_str(), ec.message().c_str());
            return 1;
        }
        simulation.back_panel.on_change = [&] { take_picture("back"); };
    }
    if (!screenshots.empty() || show) {
        // One callback serves both uses, because on_frame holds a single function: the file for
        // --screenshots, the drawing for --show, or both for the same frame.
        simulation.front_chain.on_frame = [&] {
            if (!screenshots.empty()) take_picture("front");
            if (show) std::fputs(sim::front_matrix_terminal(simulation.front_chain, simulation.front_scan.lighting()).c_str(), stdout);
        };
    }
    // A window or a choice of lines is pointless without a file to record into, so this is
    // refused. --trace-from 0 equals the default and passes unnoticed.
    if (trace_file.empty() && (trace_lines_given || trace_from_ms > 0 || trace_until_ms >= 0)) {
        std::fprintf(stderr, "torvane-sim: --trace-lines, --trace-from and --trace-until need --trace FILE.vcd\n");
        return 1;
    }
    // The end must be strictly later than the start: from 5 until 5 is refused as an empty window.
    // With no end given the value is -1 and the test is skipped.
    if (trace_until_ms >= 0 && trace_until_ms <= trace_from_ms) {
        std::fprintf(stderr, "torvane-sim: --trace-until must come after --trace-from\n");
        return 1;
    }
    if (!trace_file.empty()) {
        std::string error;
        const uint64_t from = static_cast<uint64_t>(trace_from_ms * double(sim::kCyclesPerMs));
        // Times are kept in device cycles from here on. No end given becomes kNever, so the
        // recording stays open until the run is over.
        const uint64_t until = trace_until_ms < 0 ? sim::kNever : static_cast<uint64_t>(trace_until_ms * double(sim::kCyclesPerMs));
        if (!simulation.start_trace(trace_file, trace_lines, from, until, &error)) {
            std::fprintf(stderr, "torvane-sim: --trace: %s\n", error.c_str());
            return 1;
        }
    }
    if (seed) simulation.rng.set_seed(*seed);
    if (cpu_cost) {
        simulation.set_work_costs({std::begin(sim::kDeviceWorkCyclesPerByte), std::end(sim::kDeviceWorkCyclesPerByte)});
    }
    // Passes each piece of the log on as it leaves the UART. Flushing only after a piece that ends
    // a line keeps the output current without a flush for each fragment.
    simulation.log_uart.listener = [](const char* data, size_t size) {
        std::fwrite(data, 1, size, stdout);
        if (size > 0 && data[size - 1] == '\n') std::fflush(stdout);
    };
    const auto limit = static_cast<uint64_t>(until_ms * double(sim::kCyclesPerMs));
    // Taken before the run, so that the report can compare it with the card's files afterwards.
    const std::vector<std::string> files_before = report_card.empty() ? std::vector<std::string>() : runner::ext_files(report_card);
    const auto unplug_at = unplug_ms >= 0 ? static_cast<uint64_t>(unplug_ms * double(sim::kCyclesPerMs)) : sim::kNever;
    const sim::RunResult result = simulation.run(
        [&] {
            // The demonstration takes the place of the image, and returning here also means that
            // no unplugging or timed pictures are scheduled for it.
            if (kernel_demo) return demo::demo_main();
            if (unplug_at != sim::kNever) simulation.schedule_at(unplug_at, [&] { simulation.pd_source.detach(); });
            for (const double ms : screenshot_at) {
                // The time is worked out now and passed by value; the inner lambda does not use
                // ms, which is gone by the time it fires. These pictures are taken whether or not
                // a panel has changed.
                simulation.schedule_at(static_cast<uint64_t>(ms * double(sim::kCyclesPerMs)), [&] {
                    take_picture("back");
                    take_picture("front");
                });
            }
            if (elf) elf->boot();
            sim::board_boot_image();
        },
        limit);
    if (!trace_file.empty()) {
        // Closes the recording before its edges are counted. The line goes to stderr, apart from
        // the log on stdout.
        simulation.finish_trace();
        std::fprintf(stderr, "[torvane-sim] trace: %llu edges in %s\n", static_cast<unsigned long long>(simulation.trace.edges_written()),
                    trace_file.c_str());
    }
    // The demonstration runs no update, so it gets a one-line result instead of the report, and
    // its exit code ignores the update status.
    if (kernel_demo) {
        std::printf("\n[torvane-sim] %s after %.3f ms of device time: %s (in %s)\n", sim::outcome_name(result.outcome),
                    result.device_ms(), result.message.c_str(), result.context.c_str());
        return exit_status(result.outcome, false);
    }
    if (!image_view.empty()) {
        std::string error;
        // The run may have written to the image, so the view made before it is out of date and is
        // made again. If that fails the path is cleared, and the report gets no card instead of a
        // stale one.
        if (!sim::card_image_view(card_image, image_view, &error)) {
            std::printf("[torvane-sim] the report cannot read the card image after the run: %s\n", error.c_str());
            image_view.clear();
        }
    }
    // A card image has set no_card, so without a view the report receives an empty path. The core
    // is passed as a pointer, null for the host build.
    runner::print_report(simulation, result, !image_view.empty() ? image_view : no_card ? std::filesystem::path() : std::filesystem::path(card_folder),
                         files_before, elf ? &*elf : nullptr);
    if (profile) std::fputs(elf->profile_report(25).c_str(), stdout);
    if (!screenshots.empty()) std::printf("  pictures:     %u in %s\n", pictures, screenshots.c_str());
    bool update_failed = false;
    // Whether the update failed is read from the text of the device's log, which the UART model
    // has kept. Only the flag is needed here, so the returned status is ignored.
    runner::last_update_status(simulation.log_uart.text, &update_failed);
    return exit_status(result.outcome, update_failed);
}
