/*
 * Turns the levels that device models draw on named signal lines into one time-ordered Value
 * Change Dump. A pin passes its edges to the recorder, which queues them per line and merges them
 * into the writer once they lie before both the present and the oldest hold. Periodic sources are
 * asked to draw up to the same moment first, so their edges take part in the merge. open() has to
 * come before pin(), because a pin taken from a closed trace is empty, and finish() writes what
 * remains and closes the file.
 */
#include "trace/line_trace.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "sim/simulation.h"

namespace sim {

namespace {

// Indexed by TraceLine, so the order must match the enum. Lines of one group stay adjacent, since
// the error text names a group whenever it differs from the line before.
constexpr const char* kNames[kTraceLines] = {
    "usart2.tx", "usart2.rx", "usart6.tx", "spi1.sck",  "spi1.mosi", "spi2.sck",  "spi2.mosi", "i2c1.scl",
    "i2c1.sda",  "ucpd1.cc1", "ucpd1.cc2", "front.le",  "front.dclk", "front.sdi", "front.gclk",
};

// Picoseconds of one device cycle (160 MHz): 6.25 ns.
constexpr double kPsPerCycle = 1e12 / double(kCpuHz);

}  // namespace

std::span<const char* const> trace_line_names() { return kNames; }

bool trace_lines_parse(std::string_view list, TraceLineSet* lines, std::string* error) {
    lines->reset();
    size_t begin = 0;
    // The bound includes size(), and the last name moves begin to size() + 1, which ends the loop.
    // Empty names are skipped, so a trailing comma is accepted.
    while (begin <= list.size()) {
        const size_t comma = std::min(list.find(',', begin), list.size());
        const std::string_view name = list.substr(begin, comma - begin);
        begin = comma + 1;
        if (name.empty()) continue;
        bool known = false;
        for (size_t i = 0; i < kTraceLines; ++i) {
            const std::string_view line = kNames[i];
            const std::string_view group = line.substr(0, line.find('.'));
            if (name == "all" || name == line || name == group) {
                lines->set(i);
                known = true;
            }
        }
        if (!known) {
            *error = "unknown line '" + std::string(name) + "' (lines: all";
            std::string_view previous_group;
            for (const char* line : kNames) {
                const std::string_view group = std::string_view(line).substr(0, std::string_view(line).find('.'));
                if (group != previous_group) *error += ", " + std::string(group);
                previous_group = group;
                *error += std::string(", ") + line;
            }
            *error += ")";
            return false;
        }
    }
    if (lines->none()) {
        *error = "no line named";
        return false;
    }
    return true;
}

// ---- the file --------------------------------------------------------------------------------

VcdWriter::VcdWriter(std::FILE* out, const std::vector<std::string>& names) : out_(out) {
    // No date: two runs of the same device give the same file.
    std::fputs("$version torvane-sim line trace $end\n$timescale 1ps $end\n$scope module torvane $end\n", out_);
    for (size_t i = 0; i < names.size(); ++i) {
        // Identifiers are printable characters from '!' on, in base 94.
        std::string id;
        size_t n = i;
        do {
            id += char('!' + n % 94);
            n /= 94;
        } while (n > 0);
        ids_.push_back(id);
        std::fprintf(out_, "$var wire 1 %s %s $end\n", id.c_str(), names[i].c_str());
    }
    std::fputs("$upscope $end\n$enddefinitions $end\n", out_);
}

void VcdWriter::time(uint64_t ps) {
    if (timed_ && ps == time_) return;
    std::fprintf(out_, "#%llu\n", static_cast<unsigned long long>(ps));
    time_ = ps;
    timed_ = true;
}

void VcdWriter::dump_initial(uint64_t ps, const std::vector<bool>& levels) {
    time(ps);
    std::fputs("$dumpvars\n", out_);
    for (size_t i = 0; i < levels.size(); ++i) std::fprintf(out_, "%c%s\n", levels[i] ? '1' : '0', ids_[i].c_str());
    std::fputs("$end\n", out_);
}

void VcdWriter::change(uint64_t ps, size_t line, bool level) {
    time(ps);
    std::fprintf(out_, "%c%s\n", level ? '1' : '0', ids_[line].c_str());
}

void VcdWriter::end(uint64_t ps) { time(ps); }

// ---- pins ------------------------------------------------------------------------------------

void TracePin::set(double cycles, bool level) const {
    if (trace_ != nullptr) trace_->set(line_, cycles, level);
}
void TracePin::hold(double cycles) const {
    if (trace_ != nullptr) trace_->hold(line_, cycles);
}
void TracePin::release() const {
    if (trace_ != nullptr) trace_->release(line_);
}
void TracePin::truncate(double cycles) const {
    if (trace_ != nullptr) trace_->truncate(line_, cycles);
}

// ---- the recorder ----------------------------------------------------------------------------

LineTrace::~LineTrace() {
    // Reads the simulation's clock, so the simulation must still exist when an open trace is
    // destroyed.
    if (out_ != nullptr) finish(sim_.now());
}

// Rounds to the nearest picosecond and clamps negative times to 0; 4.5 cycles of 6250 ps give
// 28125.
uint64_t LineTrace::picoseconds(double cycles) { return uint64_t(std::llround(std::max(cycles, 0.0) * kPsPerCycle)); }

bool LineTrace::open(const std::filesystem::path& file, const TraceLineSet& lines, uint64_t from_cycles,
                     uint64_t until_cycles, std::string* error) {
    out_ = std::fopen(file.c_str(), "wb");
    if (out_ == nullptr) {
        *error = "cannot write " + file.string() + ": " + std::strerror(errno);
        return false;
    }
    buffer_.resize(1 << 20);
    // The stream uses this buffer until fclose, so it must not be resized or freed while the file
    // is open.
    std::setvbuf(out_, buffer_.data(), _IOFBF, buffer_.size());
    std::vector<std::string> names;
    for (size_t i = 0; i < kTraceLines; ++i) {
        lines_[i] = Line{};
        lines_[i].recorded = lines[i];
        if (lines[i]) {
            // The column is the number of names so far: usart2.tx, i2c1.scl and i2c1.sda get 0, 1
            // and 2, and unselected lines between them take no column.
            columns_.push_back(names.size());
            names.emplace_back(kNames[i]);
        } else {
            columns_.push_back(SIZE_MAX);
        }
    }
    vcd_ = std::make_unique<VcdWriter>(out_, names);
    from_ps_ = picoseconds(double(from_cycles));
    until_ps_ = until_cycles == kNever ? UINT64_MAX : picoseconds(double(until_cycles));
    started_ = false;
    horizon_ = 0;
    generated_until_ = 0;
    edges_written_ = 0;
    return true;
}

TracePin LineTrace::pin(TraceLine line, bool idle) {
    Line& l = lines_[size_t(line)];
    if (out_ == nullptr || !l.recorded) return {};
    l.idle = l.written = l.queued = idle;
    return TracePin(this, size_t(line));
}

void LineTrace::set(size_t line, double cycles, bool level) {
    if (out_ == nullptr) return;  // finished: the models' pins draw into nothing
    Line& l = lines_[line];
    if (level == l.queued) return;
    const uint64_t ps = picoseconds(cycles);
    // With nothing pending on this line the bound is the last edge taken from any line, as the
    // file cannot go back behind it.
    const uint64_t last = l.pending.empty() ? horizon_ : l.pending.back().ps;
    if (ps < last) {
        // A model that draws behind what is final would make the file lie: loud, not patched.
        std::fprintf(stderr, "sim: trace line %s drawn out of order (%.3f ns after %.3f ns)\n", kNames[line], double(ps) / 1e3,
                     double(last) / 1e3);
        std::abort();
    }
    l.pending.push_back({ps, level});
    l.queued = level;
    flush();
}

void LineTrace::run_generators(uint64_t until_cycles) {
    if (generating_) return;  // a generator's own edges: it is drawing already
    generating_ = true;
    for (const auto& draw : generators_) draw(until_cycles);
    generating_ = false;
}

void LineTrace::catch_up() {
    if (out_ != nullptr) flush();
}

void LineTrace::flush() {
    if (generating_) return;
    uint64_t hold = UINT64_MAX;
    for (const Line& l : lines_) hold = std::min(hold, l.hold);
    generate_until(sim_.now(), hold);
    // The limit is exclusive, so an edge at the present instant stays pending and can still be
    // truncated.
    flush(std::min(picoseconds(double(sim_.now())), hold));
}

void LineTrace::generate_until(uint64_t until_cycles, uint64_t hold) {
    // A millisecond at a time: a source that went long without anything else drawing is
    // written as it is drawn, never held whole.
    constexpr uint64_t kStep = kCyclesPerMs;
    while (!generators_.empty() && generated_until_ < until_cycles) {
        const uint64_t step = std::min(until_cycles, generated_until_ + kStep);
        run_generators(step);
        generated_until_ = step;
        flush(std::min(picoseconds(double(step)), hold));
    }
}

// A second hold can only move the mark earlier; holds are not counted, so one release() drops them
// all.
void LineTrace::hold(size_t line, double cycles) { lines_[line].hold = std::min(lines_[line].hold, picoseconds(cycles)); }

void LineTrace::release(size_t line) { lines_[line].hold = UINT64_MAX; }

void LineTrace::truncate(size_t line, double cycles) {
    Line& l = lines_[line];
    const uint64_t ps = picoseconds(cycles);
    while (!l.pending.empty() && l.pending.back().ps >= ps) l.pending.pop_back();
    // Edges low, high, low, high at cycles 1 to 4, cut at 3, leave the line high from cycle 2.
    // With none left pending, the level last written counts.
    l.queued = l.pending.empty() ? l.written : l.pending.back().level;
}

// Takes the earliest front edge of all lines again and again; each queue is in time order, so
// comparing the fronts is enough. On a tie the lower line index goes first.
void LineTrace::flush(uint64_t limit) {
    for (;;) {
        size_t first = kTraceLines;
        for (size_t i = 0; i < kTraceLines; ++i) {
            const Line& l = lines_[i];
            if (l.pending.empty() || l.pending.front().ps >= limit) continue;
            if (first == kTraceLines || l.pending.front().ps < lines_[first].pending.front().ps) first = i;
        }
        if (first == kTraceLines) return;
        const Edge edge = lines_[first].pending.front();
        lines_[first].pending.pop_front();
        horizon_ = edge.ps;
        write(edge.ps, first, edge.level);
    }
}

void LineTrace::write(uint64_t ps, size_t line, bool level) {
    Line& l = lines_[line];
    if (ps > until_ps_) return;
    // Before the window an edge only updates the level that the initial dump will show. With a
    // window from cycle 2 to 5, a fall at 1 shows as 0 in the dump, one at 3 is written as a
    // change, and an edge at 6 is dropped.
    if (ps < from_ps_) {
        l.written = level;
        return;
    }
    // Must precede the assignment below, or the dump would already show the level this change
    // leads to.
    start_file();
    l.written = level;
    vcd_->change(ps, columns_[line], level);
    edges_written_++;
}

void LineTrace::start_file() {
    if (started_) return;
    std::vector<bool> levels;
    for (const Line& each : lines_) {
        if (each.recorded) levels.push_back(each.written);
    }
    vcd_->dump_initial(from_ps_, levels);
    started_ = true;
}

void LineTrace::finish(uint64_t end_cycles) {
    if (out_ == nullptr) return;
    const uint64_t end = picoseconds(double(end_cycles));
    generate_until(end_cycles, UINT64_MAX);
    // Holds no longer count once the run is over. The + 1 lets an edge exactly at the end through
    // the exclusive limit; later ones are discarded when the lines are reset below.
    flush(end + 1);
    start_file();
    // A run ending at cycle 20 with a window up to 5 is marked at 31250 ps; one that ends before
    // the window opens is marked at the window's start, so time never runs backwards.
    vcd_->end(std::max(from_ps_, std::min(end, until_ps_)));
    std::fclose(out_);
    out_ = nullptr;
    vcd_.reset();
    for (Line& l : lines_) l = Line{};
    columns_.clear();
    generators_.clear();
}

}  // namespace sim
