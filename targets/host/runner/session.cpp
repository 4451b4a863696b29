#include "session.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "board/card_package.h"
#include "install.h"
#include "kora_hal/kora_hal_nvm.h"
#include "board/screenshots.h"
#include "report.h"

namespace runner {

namespace {

struct ControlName {
    const char* name;
    ControlKind kind;
    enum { None, Folder, Battery, Source, Fault, Number, Speed, Text } argument;
    bool off_only;  // set-up: only while the device is off
};

constexpr ControlName kControls[] = {
    {"card", ControlKind::Card, ControlName::Folder, true},
    {"no-card", ControlKind::NoCard, ControlName::None, true},
    {"seed", ControlKind::Seed, ControlName::Number, true},
    {"debug", ControlKind::Debug, ControlName::None, true},
    {"cpu-cost", ControlKind::CpuCost, ControlName::None, true},
    {"card-insert", ControlKind::CardInsert, ControlName::None, false},
    {"card-remove", ControlKind::CardRemove, ControlName::None, false},
    {"power-cut", ControlKind::PowerCut, ControlName::None, false},
    {"power-up", ControlKind::PowerUp, ControlName::None, false},
    {"battery", ControlKind::Battery, ControlName::Battery, false},
    {"source", ControlKind::Source, ControlName::Source, false},
    {"cable-flip", ControlKind::CableFlip, ControlName::None, false},
    {"unplug", ControlKind::Unplug, ControlName::None, false},
    {"fault", ControlKind::Fault, ControlName::Fault, false},
    {"restart", ControlKind::Restart, ControlName::Folder, false},
    {"pause", ControlKind::Pause, ControlName::None, false},
    {"resume", ControlKind::Resume, ControlName::None, false},
    {"step", ControlKind::Step, ControlName::Number, false},
    {"speed", ControlKind::Speed, ControlName::Speed, false},
    {"pause-at", ControlKind::PauseAt, ControlName::Text, false},
    {"end", ControlKind::End, ControlName::None, false},
};

const ControlName& control_name(ControlKind kind) {
    for (const ControlName& c : kControls) {
        if (c.kind == kind) return c;
    }
    std::abort();  // every kind has its row
}

struct Speed {
    const char* name;
    double factor;
};
constexpr Speed kSpeeds[] = {{"realtime", 1}, {"x10", 10}, {"max", 0}};

const char* speed_name(double factor) {
    for (const Speed& s : kSpeeds) {
        if (s.factor == factor) return s.name;
    }
    return "realtime";
}

std::string trim(const std::string& text) {
    const size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return "";
    return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

// A package folder (torvane-pack --out): its manifest, and no card partitions.
bool package_folder(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path / pack::kManifestName, ec) && !std::filesystem::is_directory(path / "ext", ec);
}

// A card folder (a partition folder or a description), or a package folder to install on a fresh
// card.
bool card_folder(const std::string& folder, std::string* error) {
    std::error_code ec;
    const std::filesystem::path path(folder);
    if (!std::filesystem::is_directory(path, ec) ||
        !(std::filesystem::is_directory(path / "ext", ec) || std::filesystem::is_directory(path / "bkp", ec) ||
          std::filesystem::is_regular_file(path / "card.ini", ec) || package_folder(path))) {
        *error = "'" + folder + "' is neither a card folder (ext/, bkp/ or card.ini) nor a package (" +
                 pack::kManifestName + ")";
        return false;
    }
    return true;
}

// Controls of the session's pace, not of the device: a replay skips them.
bool paces(ControlKind kind) {
    return kind == ControlKind::Pause || kind == ControlKind::Resume || kind == ControlKind::Step ||
           kind == ControlKind::Speed || kind == ControlKind::PauseAt;
}

}  // namespace

std::optional<Control> parse_control(const std::string& line, std::string* error) {
    const std::string text = trim(line);
    const size_t space = text.find_first_of(" \t");
    const std::string word = text.substr(0, space);
    const std::string argument = space == std::string::npos ? "" : trim(text.substr(space));
    for (const ControlName& c : kControls) {
        if (word != c.name) continue;
        Control control;
        control.kind = c.kind;
        control.argument = argument;
        if (c.argument == ControlName::None) {
            if (!argument.empty()) {
                *error = word + " takes nothing after it";
                return std::nullopt;
            }
            return control;
        }
        if (argument.empty()) {
            *error = word + " needs a value";
            return std::nullopt;
        }
        switch (c.argument) {
            case ControlName::None: break;
            case ControlName::Folder:
                if (!card_folder(argument, error)) return std::nullopt;
                break;
            case ControlName::Battery:
                if (sim::battery_scenario(argument) == nullptr) {
                    *error = "unknown battery '" + argument + "'";
                    return std::nullopt;
                }
                break;
            case ControlName::Source:
                if (sim::source_scenario(argument) == nullptr) {
                    *error = "unknown source '" + argument + "'";
                    return std::nullopt;
                }
                break;
            case ControlName::Fault:
                if (sim::board_fault(argument) == nullptr) {
                    *error = "unknown fault '" + argument + "'";
                    return std::nullopt;
                }
                break;
            case ControlName::Number: {
                char* end = nullptr;
                control.number = std::strtoull(argument.c_str(), &end, 10);
                if (end == argument.c_str() || *end != '\0' || argument[0] == '-' ||
                    (c.kind == ControlKind::Step && (control.number == 0 || control.number > 3'600'000))) {
                    *error = word + " needs a whole number" + (c.kind == ControlKind::Step ? " of milliseconds (1 to 3600000)" : "");
                    return std::nullopt;
                }
                break;
            }
            case ControlName::Text:
                // One line of plain text (the scenario file holds it as it is).
                for (const char ch : argument) {
                    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) {
                        *error = word + " takes one line of plain text";
                        return std::nullopt;
                    }
                }
                if (argument.size() > 200) {
                    *error = word + " takes at most 200 characters";
                    return std::nullopt;
                }
                break;
            case ControlName::Speed: {
                bool known = false;
                for (const Speed& s : kSpeeds) {
                    if (argument == s.name) {
                        control.speed = s.factor;
                        known = true;
                    }
                }
                if (!known) {
                    *error = "speed is realtime, x10 or max";
                    return std::nullopt;
                }
                break;
            }
        }
        return control;
    }
    *error = "unknown control '" + word + "'";
    return std::nullopt;
}

std::string control_text(const Control& control) {
    const ControlName& c = control_name(control.kind);
    if (c.argument == ControlName::None) return c.name;
    if (c.argument == ControlName::Number) return std::string(c.name) + " " + std::to_string(control.number);
    if (c.argument == ControlName::Speed) return std::string(c.name) + " " + speed_name(control.speed);
    return std::string(c.name) + " " + control.argument;
}

bool read_scenario(const std::filesystem::path& file, std::vector<ScenarioLine>* lines, std::string* error) {
    std::ifstream in(file);
    if (!in) {
        *error = "cannot read " + file.string();
        return false;
    }
    std::string line;
    unsigned number = 0;
    while (std::getline(in, line)) {
        ++number;
        const std::string text = trim(line);
        if (text.empty() || text[0] == '#') continue;
        const size_t space = text.find_first_of(" \t");
        const std::string when = text.substr(0, space);
        ScenarioLine parsed;
        std::string why;
        if (when != "off") {
            char* end = nullptr;
            const double ms = std::strtod(when.c_str(), &end);
            if (end == when.c_str() || *end != '\0' || !(ms >= 0) || ms > 1e12) {
                *error = file.string() + ":" + std::to_string(number) + ": a line starts with 'off' or a device time in ms";
                return false;
            }
            parsed.cycles = uint64_t(std::llround(ms * double(sim::kCyclesPerMs)));
        }
        const std::optional<Control> control = parse_control(space == std::string::npos ? "" : text.substr(space), &why);
        if (!control) {
            *error = file.string() + ":" + std::to_string(number) + ": " + why;
            return false;
        }
        if (parsed.cycles && control_name(control->kind).off_only) {
            *error = file.string() + ":" + std::to_string(number) + ": " + control_name(control->kind).name +
                     " is set up while the device is off";
            return false;
        }
        parsed.control = *control;
        lines->push_back(std::move(parsed));
    }
    return true;
}

Session::Session(Options options) : options_(std::move(options)) {
    speed_ = options_.speed;
    paused_ = options_.start_paused;
}

Session::~Session() {
    if (record_file_ != nullptr) std::fclose(record_file_);
}

void Session::post(Control control) {
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        queue_.push_back(std::move(control));
    }
    queue_cv_.notify_all();
}

void Session::stop() {
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        stop_requested_ = true;
    }
    queue_cv_.notify_all();
}

// The next control for now: a replay line that is due (at the tick that reaches its time, or
// while off for an "off" line), else one from the queue. With `wait`, waits for the queue until
// `until` (a stop ends the wait with an "end").
bool Session::next_control(Pending* out, bool wait, std::chrono::steady_clock::time_point until) {
    if (replay_next_ < options_.replay.size()) {
        const ScenarioLine& line = options_.replay[replay_next_];
        const bool due = running_ ? (line.cycles && *line.cycles <= board_->now()) : true;
        if (due) {
            out->from_replay = true;
            out->control = line.control;
            ++replay_next_;
            return true;
        }
    }
    std::unique_lock<std::mutex> lock(queue_mutex_);
    // Nobody watching and nothing left to do: a session off with nothing queued, or a replay
    // past its last line, ends (a replay without an "end" stops where its file does).
    const bool replay_done = replay_next_ >= options_.replay.size();
    const bool unattended = options_.view == nullptr && replay_done && queue_.empty();
    if (unattended && (!running_ || !options_.replay.empty())) wait = false;
    auto ready = [&] { return stop_requested_ || !queue_.empty(); };
    if (wait && !ready()) queue_cv_.wait_until(lock, until, ready);
    if (stop_requested_ || (unattended && queue_.empty() && (!running_ || !options_.replay.empty()))) {
        stop_requested_ = false;
        out->from_replay = false;
        out->control = Control{};  // End
        return true;
    }
    if (queue_.empty()) return false;
    out->from_replay = false;
    out->control = std::move(queue_.front());
    queue_.pop_front();
    return true;
}

void Session::record(const Control& control, bool off) {
    char when[48];
    if (off) {
        std::snprintf(when, sizeof when, "off");
    } else {
        std::snprintf(when, sizeof when, "%.3f", double(board_->now()) / double(sim::kCyclesPerMs));
    }
    const std::string text = control_text(control);
    if (record_file_ != nullptr) {
        std::fprintf(record_file_, "%s %s\n", when, text.c_str());
        std::fflush(record_file_);  // a session killed from outside still leaves its scenario
    }
    note(std::string(off ? "(off)" : std::string(when) + " ms") + ": " + text);
}

// A line of the session's own; while the device is half-way through a line of its log, it waits
// for that line's end.
void Session::note(const std::string& text) {
    held_notes_ += "[torvane-sim] " + text + "\n";
    if (!running_ || log_.empty() || log_.back() == '\n') flush_notes();
}

void Session::flush_notes() {
    if (held_notes_.empty()) return;
    if (!log_.empty() && log_.back() != '\n') append_log("\n");  // the device's line ended with the run
    std::string notes;
    notes.swap(held_notes_);
    append_log(notes);
}

void Session::append_log(std::string_view text) {
    log_ += text;
    if (options_.echo) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        if (!text.empty() && text.back() == '\n') std::fflush(stdout);
    }
}

bool Session::new_board(std::string* error) {
    board_.reset();  // its models go before the next board's
    board_ = std::make_unique<sim::Board>();
    card_.clear();
    faults_.clear();
    stage_.clear();
    percent_ = -1;
    if (!no_card_) {
        // A scratch copy per fresh board: the update changes the card, and a replay must find
        // it as the live session did.
        std::error_code ec;
        card_ = options_.scratch / ("card-" + std::to_string(++card_copies_));
        std::filesystem::remove_all(card_, ec);
        std::filesystem::create_directories(card_.parent_path(), ec);
        if (card_source_.empty()) {
            sim::SdCard::create(card_, sim::CardDescription{});
        } else if (package_folder(card_source_)) {
            error->clear();
            // A package goes onto a fresh card, in a folder of its own name, as the main
            // firmware would leave it.
            const std::filesystem::path package = std::filesystem::weakly_canonical(card_source_, ec);
            if (!sim::SdCard::create(card_, sim::CardDescription{}) ||
                !pack::install_on_card_folder(card_, package, package.filename().string(), error)) {
                if (error->empty()) *error = "cannot make a card for the package " + card_source_;
                return false;
            }
        } else {
            std::filesystem::copy(card_source_, card_, std::filesystem::copy_options::recursive, ec);
            if (ec) {
                *error = "cannot copy the card " + card_source_ + ": " + ec.message();
                return false;
            }
        }
        if (!board_->sd_card.insert(card_, error)) return false;
        expect_package_images(*board_, card_);
    }
    if (debug_) board_->preset_boot_record(0, 1u << KoraHalNvmFlagDebug);
    if (seed_) board_->rng.set_seed(*seed_);
    if (cpu_cost_) {
        board_->set_work_costs({std::begin(sim::kDeviceWorkCyclesPerByte), std::end(sim::kDeviceWorkCyclesPerByte)});
    }
    // The device keeps running after an update error: someone is watching, and may put the
    // card back or plug a charger in.
    board_->settle_after_update_error = false;
    if (battery_ != nullptr) battery_->apply(*board_);
    if (source_ != nullptr) sim::plug_source(*board_, *source_, flipped_);
    board_->log_uart.listener = [this](const char* data, size_t size) {
        append_log(std::string_view(data, size));
        if (size > 0 && data[size - 1] == '\n') flush_notes();
    };
    board_->log_uart.line_listener = [this](std::string_view line) {
        if (!pause_at_.empty() && line.find(pause_at_) != std::string_view::npos) pause_at_seen_ = true;
        static constexpr std::string_view kMarker = "[I][Updater] \033[0m";
        const size_t at = line.find(kMarker);
        if (at == std::string_view::npos) return;
        const std::string_view status = line.substr(at + kMarker.size());
        // "Writing flash, update progress: 42%", "Error: SD I/O error #[3-5], failed at 5%"
        static constexpr std::string_view kProgress = ", update progress: ";
        const size_t progress = status.find(kProgress);
        stage_ = std::string(status.substr(0, progress));
        if (progress != std::string_view::npos) {
            percent_ = std::atoi(std::string(status.substr(progress + kProgress.size())).c_str());
        }
    };
    board_->back_panel.on_change = [this] { oled_dirty_ = true; };
    board_->front_chain.on_frame = [this] { front_dirty_ = true; };
    oled_dirty_ = front_dirty_ = true;
    return true;
}

// While the device is off (or its run ended): set-up and the controls that need no running device.
bool Session::apply_off(const Control& control, std::string* error) {
    switch (control.kind) {
        case ControlKind::Card: card_source_ = control.argument; no_card_ = false; return true;
        case ControlKind::NoCard: no_card_ = true; return true;
        case ControlKind::Seed: seed_ = control.number; return true;
        case ControlKind::Debug: debug_ = true; return true;
        case ControlKind::CpuCost: cpu_cost_ = true; return true;
        case ControlKind::Restart:
            card_source_ = control.argument;
            no_card_ = false;
            return new_board(error) && power_up(error);
        case ControlKind::PowerUp: return power_up(error);
        case ControlKind::End: ended_ = true; return true;
        case ControlKind::Pause: paused_ = true; return true;
        case ControlKind::Resume: paused_ = false; steps_left_ = 0; return true;
        case ControlKind::Step: paused_ = false; steps_left_ = control.number / kTickMs; return true;
        case ControlKind::Speed: speed_ = control.speed; return true;
        case ControlKind::PauseAt: pause_at_ = control.argument; pause_at_seen_ = false; return true;
        case ControlKind::PowerCut: return true;  // already off
        default:
            if (!board_ && !new_board(error)) return false;
            apply_in_run(control);
            return true;
    }
}

// A control that changes the board, applied in the device's own context at a tick (or while it
// is off).
void Session::apply_in_run(const Control& control) {
    sim::Board& board = *board_;
    switch (control.kind) {
        case ControlKind::CardInsert:
            if (!board.sd_card.present() && !card_.empty()) {
                std::string error;
                if (!board.sd_card.insert(card_, &error)) note("the card does not go in: " + error);
            }
            break;
        case ControlKind::CardRemove: board.sd_card.eject(); break;
        case ControlKind::Battery:
            battery_ = sim::battery_scenario(control.argument);
            battery_->apply(board);
            break;
        case ControlKind::Source:
            if (source_ != nullptr) board.pd_source.detach();
            source_ = sim::source_scenario(control.argument);
            sim::plug_source(board, *source_, flipped_);
            break;
        case ControlKind::CableFlip:
            flipped_ = !flipped_;
            if (source_ != nullptr) {
                board.pd_source.detach();
                sim::plug_source(board, *source_, flipped_);
            }
            break;
        case ControlKind::Unplug:
            if (source_ != nullptr) board.pd_source.detach();
            source_ = nullptr;
            break;
        case ControlKind::Fault: {
            const sim::BoardFault* fault = sim::board_fault(control.argument);
            std::string error;
            if (fault->on_card && card_.empty()) {
                note(control.argument + ": there is no card");
            } else if (!fault->arm(board, card_, &error)) {
                note(control.argument + ": " + error);
            } else {
                faults_.push_back(control.argument);
            }
            break;
        }
        default: break;
    }
}

bool Session::power_up(std::string* error) {
    if (!board_ && !new_board(error)) return false;
    running_ = true;
    halt_ = false;
    ++runs_;
    outcome_ = "running";
    stage_.clear();
    percent_ = -1;
    anchor_wall_ = std::chrono::steady_clock::now();
    anchor_cycles_ = 0;
    sim::RunResult result = board_->run([this] {
        board_->schedule_at(kTickCycles, [this] { tick(); });
        sim::board_boot_image();
    });
    while (result.outcome == sim::Outcome::Running) {
        host_turn();
        result = board_->resume();
    }
    running_ = false;
    flush_notes();
    results_.push_back(result);
    outcome_ = sim::outcome_name(result.outcome);
    char line[160];
    std::snprintf(line, sizeof line, "%.3f ms: the run ended: %s (%s)", result.device_ms(), outcome_.c_str(),
                  result.message.c_str());
    note(line);
    publish(true);
    return true;
}

// The device's tick: the host takes its turn (controls, pace, the panel), then the controls it
// picked act here, in the device's context.
void Session::tick() {
    board_->pause();
    {
        std::vector<Control> due;
        due.swap(due_);
        for (const Control& control : due) apply_in_run(control);
    }
    if (halt_) {
        board_->halt(ended_ ? sim::Outcome::TimeLimit : sim::Outcome::PowerCut,
                     ended_ ? "the session ended" : "the power was cut");
    }
    board_->schedule_at(board_->now() + kTickCycles, [this] { tick(); });
}

void Session::host_turn() {
    using clock = std::chrono::steady_clock;
    if (steps_left_ > 0 && --steps_left_ == 0) {
        paused_ = true;
    }
    if (pause_at_seen_) {
        pause_at_seen_ = false;
        pause_at_.clear();
        paused_ = true;
        steps_left_ = 0;
    }
    if (options_.on_tick) options_.on_tick(board_->now());
    for (;;) {
        publish(paused_);
        clock::time_point until = clock::now();
        const bool paced = !paused_ && speed_ > 0 && options_.replay.size() <= replay_next_;
        if (paused_) {
            until = clock::now() + std::chrono::milliseconds(200);
        } else if (paced) {
            const double device_s = double(board_->now() - anchor_cycles_) / double(sim::kCpuHz);
            until = anchor_wall_ + std::chrono::microseconds(int64_t(device_s / speed_ * 1e6));
            // Far behind (the host is slower, or a breakpoint held it): start counting again.
            if (clock::now() - until > std::chrono::milliseconds(500)) {
                anchor_wall_ = clock::now();
                anchor_cycles_ = board_->now();
            }
        }
        Pending pending;
        if (!next_control(&pending, paused_ || paced, until)) {
            if (paused_) continue;
            return;
        }
        const Control& control = pending.control;
        record(control, false);
        if (paces(control.kind)) {
            // A replay runs as fast as it can: its own pace controls are only recorded.
            if (pending.from_replay) continue;
            std::string unused;
            apply_off(control, &unused);
            anchor_wall_ = clock::now();
            anchor_cycles_ = board_->now();
            if (control.kind == ControlKind::Step) return;
            continue;
        }
        switch (control.kind) {
            case ControlKind::PowerCut:
            case ControlKind::Restart:
                halt_ = true;
                after_halt_.push_back(control);
                return;
            case ControlKind::End:
                halt_ = true;
                ended_ = true;
                return;
            case ControlKind::PowerUp:
                break;  // it is on
            default:
                if (control_name(control.kind).off_only) {
                    note(control_text(control) + ": only while the device is off");
                } else {
                    due_.push_back(control);
                }
        }
    }
}

bool Session::run(std::string* error) {
    std::error_code ec;
    std::filesystem::create_directories(options_.scratch, ec);
    if (!options_.record.empty()) {
        std::filesystem::create_directories(std::filesystem::absolute(options_.record).parent_path(), ec);
        record_file_ = std::fopen(options_.record.c_str(), "w");
        if (record_file_ == nullptr) {
            *error = "cannot write the scenario " + options_.record.string();
            return false;
        }
        std::fprintf(record_file_,
                     "# torvane-sim scenario: 'off CONTROL' while the device is off, 'MS CONTROL' at MS ms of\n"
                     "# device time since the last power-up (torvane-sim --help lists the controls)\n");
    }
    while (!ended_) {
        Pending pending;
        if (!next_control(&pending, true, std::chrono::steady_clock::now() + std::chrono::milliseconds(200))) {
            publish(true);
            continue;
        }
        record(pending.control, true);
        if (pending.from_replay && paces(pending.control.kind)) continue;
        std::string why;
        if (!apply_off(pending.control, &why)) {
            if (board_ == nullptr || options_.view == nullptr) {
                *error = why;
                return false;
            }
            note(control_text(pending.control) + ": " + why);
        }
        // What the run's tick left for after the run: a power cut leaves the device off; a
        // restart brings a fresh board up.
        while (!after_halt_.empty()) {
            const Control after = after_halt_.front();
            after_halt_.erase(after_halt_.begin());
            if (after.kind == ControlKind::Restart && !apply_off(after, &why)) note(control_text(after) + ": " + why);
        }
    }
    publish(true);
    return true;
}

void Session::publish(bool force) {
    if (options_.view == nullptr) return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - last_publish_ < options_.publish_every) return;
    last_publish_ = now;
    std::string oled, front, error;
    const bool oled_new = board_ && oled_dirty_ && sim::encode_png(sim::back_panel_picture(*board_), &oled, &error);
    const bool front_new =
        board_ && front_dirty_ &&
        sim::encode_png(sim::front_matrix_picture(board_->front_chain, board_->front_scan.lighting()), &front, &error);
    oled_dirty_ = oled_dirty_ && !oled_new;
    front_dirty_ = front_dirty_ && !front_new;
    const std::string state = state_json();
    SessionView& view = *options_.view;
    std::lock_guard<std::mutex> lock(view.mutex);
    view.log.append(log_, log_published_, std::string::npos);
    log_published_ = log_.size();
    view.state_json = state;
    ++view.state_version;
    if (oled_new) {
        view.oled_png = std::move(oled);
        ++view.oled_version;
    }
    if (front_new) {
        view.front_png = std::move(front);
        ++view.front_version;
    }
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (byte < 0x20 || byte == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += ch;  // UTF-8 passes as it is; a stray byte is the browser's to replace
        }
    }
    return out + "\"";
}

std::string Session::state_json() const {
    char number[64];
    std::snprintf(number, sizeof number, "%.3f", board_ ? double(board_->now()) / double(sim::kCyclesPerMs) : 0.0);
    std::string faults = "[";
    for (const std::string& f : faults_) faults += (faults.size() > 1 ? "," : "") + json_string(f);
    faults += "]";
    auto flag = [](bool value) { return value ? "true" : "false"; };
    return std::string("{\"time_ms\":") + number + ",\"runs\":" + std::to_string(runs_) +
           ",\"outcome\":" + json_string(outcome_) + ",\"running\":" + flag(running_) + ",\"paused\":" + flag(paused_) +
           ",\"speed\":" + json_string(speed_name(speed_)) + ",\"stage\":" + json_string(stage_) +
           ",\"percent\":" + std::to_string(percent_) + ",\"card\":" + flag(board_ && board_->sd_card.present()) +
           ",\"card_folder\":" + json_string(card_source_.empty() ? "(a fresh empty card)" : card_source_) +
           ",\"battery\":" + json_string(battery_ ? battery_->name : "normal") +
           ",\"source\":" + json_string(source_ ? source_->name : "none") + ",\"flipped\":" + flag(flipped_) +
           ",\"power\":" + json_string(board_ ? sim::power_report(*board_) : "") + ",\"faults\":" + faults +
           ",\"pause_at\":" + json_string(pause_at_) + ",\"scenario\":" + json_string(options_.record.string()) + "}";
}

}  // namespace runner
