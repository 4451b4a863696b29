// Line traces: the board's signal lines, each edge at its device time, streamed into a Value
// Change Dump (IEEE 1364) that logic-analyser tools and waveform viewers read.
//
// Models drive the lines through TracePin handles from what they put on the wire; a pin of a
// line that is not recorded is empty, and a model skips its drawing on it, so a run without a
// trace pays one test per frame or byte. Edges are kept only until no model can still add an
// earlier one: a model draws a frame or a byte as it starts (never before the device's present),
// and a model that learns a byte's content only when the byte is over (an I2C target's answer)
// holds its lines from the byte's start until then. What lies before the oldest hold and the
// present goes to the file at once, in time order, so a long run never keeps its edges.
#pragma once

#include <bitset>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

class Simulation;

// The board's traceable lines, in the order the file declares them.
enum class TraceLine : uint8_t {
    Usart2Tx,
    Usart2Rx,
    Usart6Tx,
    Spi1Sck,
    Spi1Mosi,
    Spi2Sck,
    Spi2Mosi,
    I2c1Scl,
    I2c1Sda,
    Ucpd1Cc1,
    Ucpd1Cc2,
    FrontLe,
    FrontDclk,
    FrontSdi,
    FrontGclk,
};
inline constexpr size_t kTraceLines = 15;
using TraceLineSet = std::bitset<kTraceLines>;

// The lines' names ("usart2.tx", ...), in TraceLine order.
std::span<const char* const> trace_line_names();
// A comma-separated list of line names and groups (a name's part before the dot: "usart2",
// "i2c1", "front"; "all") as the set it selects. An unknown name gives false and an error that
// lists every valid one.
bool trace_lines_parse(std::string_view list, TraceLineSet* lines, std::string* error);

// Writes a Value Change Dump: the header, then value changes in time order. Times are in
// picoseconds (the file's timescale, exact for the 6.25 ns device cycle); the lines are
// single-bit wires of one scope, named as the option takes them.
class VcdWriter {
public:
    VcdWriter(std::FILE* out, const std::vector<std::string>& names);
    // The levels at the first time written (once, before any change).
    void dump_initial(uint64_t ps, const std::vector<bool>& levels);
    void change(uint64_t ps, size_t line, bool level);
    // The trace ends here (a last time mark so that viewers show its whole length).
    void end(uint64_t ps);

private:
    void time(uint64_t ps);
    std::FILE* out_;
    std::vector<std::string> ids_;
    uint64_t time_ = 0;
    bool timed_ = false;
};

class LineTrace;

// A model's handle on one line: empty (false) when the line is not recorded.
class TracePin {
public:
    TracePin() = default;
    explicit operator bool() const { return trace_ != nullptr; }
    // The line is at `level` from device time `cycles` (a fraction of a cycle where the line's
    // own timing has one) on; repeated levels are no edge. Every call does nothing on an empty pin.
    void set(double cycles, bool level) const;
    // Nothing before `cycles` on this line is final until release(): the model will draw there.
    void hold(double cycles) const;
    void release() const;
    // What was drawn from `cycles` on never happens (a frame cut off, a peer's queued bytes
    // dropped); the line keeps the level it had before.
    void truncate(double cycles) const;

private:
    friend class LineTrace;
    TracePin(LineTrace* trace, size_t line) : trace_(trace), line_(line) {}
    LineTrace* trace_ = nullptr;
    size_t line_ = 0;
};

class LineTrace {
public:
    explicit LineTrace(const Simulation& sim) : sim_(sim) {}
    ~LineTrace();
    LineTrace(const LineTrace&) = delete;
    LineTrace& operator=(const LineTrace&) = delete;

    // Starts recording `lines` into `file`, the edges from device time `from` up to `until`.
    bool open(const std::filesystem::path& file, const TraceLineSet& lines, uint64_t from_cycles, uint64_t until_cycles,
              std::string* error);
    bool recording() const { return out_ != nullptr; }
    // The pin of a line, empty when it is not recorded; `idle` is its level before anything drives it.
    TracePin pin(TraceLine line, bool idle);
    // A source that draws from time rather than from events (a periodic signal no event marks):
    // `draw(until)` draws its edges up to device time `until` (cycles). The trace has it catch
    // up before writing anything later, and whenever catch_up() is called (before the source's
    // configuration changes).
    void generate(std::function<void(uint64_t until)> draw) { generators_.push_back(std::move(draw)); }
    void catch_up();
    // Writes what was drawn up to `end_cycles` (the run's end) and closes the file; edges
    // drawn beyond it never happened.
    void finish(uint64_t end_cycles);
    uint64_t edges_written() const { return edges_written_; }

private:
    friend class TracePin;
    struct Edge {
        uint64_t ps;
        bool level;
    };
    struct Line {
        bool recorded = false;
        bool idle = false;
        bool written = false;      // the level in the file (or before `from`)
        bool queued = false;       // the level after the last pending edge
        std::deque<Edge> pending;  // in time order
        uint64_t hold = UINT64_MAX;
    };
    static uint64_t picoseconds(double cycles);
    void set(size_t line, double cycles, bool level);
    void hold(size_t line, double cycles);
    void release(size_t line);
    void truncate(size_t line, double cycles);
    // Has the generators draw up to now, then writes every pending edge before `limit` (and
    // before every hold), all lines merged in time order.
    void flush();
    void flush(uint64_t limit);
    void run_generators(uint64_t until_cycles);
    void generate_until(uint64_t until_cycles, uint64_t hold);
    void write(uint64_t ps, size_t line, bool level);
    // The header's initial levels, once, before the first change.
    void start_file();

    const Simulation& sim_;
    std::FILE* out_ = nullptr;
    std::vector<char> buffer_;
    std::unique_ptr<VcdWriter> vcd_;
    std::vector<size_t> columns_;  // the recorded lines' file columns
    Line lines_[kTraceLines];
    uint64_t from_ps_ = 0, until_ps_ = UINT64_MAX;
    bool started_ = false;  // the initial levels are in the file
    uint64_t horizon_ = 0;  // the last edge taken from the pending ones: nothing may come before it
    uint64_t edges_written_ = 0;
    std::vector<std::function<void(uint64_t)>> generators_;
    bool generating_ = false;
    uint64_t generated_until_ = 0;  // cycles
};

}  // namespace sim
