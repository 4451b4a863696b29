// Line traces: the file is the Value Change Dump viewers read (header, initial levels, changes in
// time order, whatever order the models drew in), and a real decoder (sigrok) reads back from a
// traced update exactly the bytes the firmware and the outside-device models exchanged.
#include "trace/line_trace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "testing/card.h"
#include "board/power_scenarios.h"

namespace fs = std::filesystem;

namespace {

using sim::testing::bytes_pattern;
using sim::testing::write_host_file;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

fs::path temp_path(const std::string& name) {
    return fs::temp_directory_path() / ("line-trace-" + std::to_string(::getpid()) + "-" + name);
}

TEST(LineTrace, LineListsNameLinesAndGroupsAndRefuseUnknownNames) {
    struct Case {
        const char* list;
        const char* lines;  // the set, TraceLine order as 0/1 from the first line; "" when refused
    };
    const Case cases[] = {
        {"all", "111111111111111"},
        {"usart2", "110000000000000"},
        {"i2c1.sda,usart6.tx", "001000001000000"},
        {"front,ucpd1.cc2", "000000000011111"},
        {"spi1,spi1.sck,", "000110000000000"},
        {"usart2.tx,uart2", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        sim::TraceLineSet lines;
        std::string error;
        const bool ok = sim::trace_lines_parse(c.list, &lines, &error);
        EXPECT_EQ(ok, *c.lines != '\0') << error;
        if (!ok) continue;
        std::string set;
        for (size_t i = 0; i < sim::kTraceLines; ++i) set += lines[i] ? '1' : '0';
        EXPECT_EQ(set, c.lines);
    }
    sim::TraceLineSet lines;
    std::string error;
    EXPECT_FALSE(sim::trace_lines_parse("uart2", &lines, &error));
    EXPECT_EQ(error,
              "unknown line 'uart2' (lines: all, usart2, usart2.tx, usart2.rx, usart6, usart6.tx, spi1, spi1.sck, spi1.mosi, "
              "spi2, spi2.sck, spi2.mosi, i2c1, i2c1.scl, i2c1.sda, ucpd1, ucpd1.cc1, ucpd1.cc2, front, front.le, front.dclk, "
              "front.sdi, front.gclk)");
}

// What models draw (per line in their own order, with holds and frames cut off) against the
// exact file: lines merged in time order, repeated levels dropped, one time mark per instant,
// the window's levels at its start, the end marked.
TEST(LineTrace, FileHasTheHeaderInitialLevelsAndChangesInTimeOrder) {
    const std::string header =
        "$version torvane-sim line trace $end\n$timescale 1ps $end\n$scope module torvane $end\n"
        "$var wire 1 ! usart2.tx $end\n$var wire 1 \" i2c1.scl $end\n$var wire 1 # i2c1.sda $end\n"
        "$upscope $end\n$enddefinitions $end\n";
    struct Case {
        const char* name;
        uint64_t from, until, end;  // cycles
        std::function<void(sim::Board& board, const sim::TracePin& tx, const sim::TracePin& scl, const sim::TracePin& sda)> draw;
        std::string body;
    };
    const Case cases[] = {
        {"lines merged by time; a level repeated is no edge", 0, sim::kNever, 10,
         [](sim::Board&, const sim::TracePin& tx, const sim::TracePin& scl, const sim::TracePin& sda) {
             tx.set(2, false);
             tx.set(3, false);
             tx.set(4.5, true);  // 28.125 ns
             sda.set(1, false);
             scl.set(2, false);
         },
         "#0\n$dumpvars\n1!\n1\"\n1#\n$end\n#6250\n0#\n#12500\n0!\n0\"\n#28125\n1!\n#62500\n"},
        {"a held line keeps later edges of other lines until it is drawn", 0, sim::kNever, 20,
         [](sim::Board& board, const sim::TracePin& tx, const sim::TracePin& scl, const sim::TracePin& sda) {
             sda.hold(1);
             board.advance_to(10);
             tx.set(10, false);
             sda.set(1, false);  // behind the present, in front of the hold
             sda.release();
             board.advance_to(11);
             scl.set(12, false);
         },
         "#0\n$dumpvars\n1!\n1\"\n1#\n$end\n#6250\n0#\n#62500\n0!\n#75000\n0\"\n#125000\n"},
        {"a cut frame leaves the level it had before", 0, sim::kNever, 20,
         [](sim::Board&, const sim::TracePin& tx, const sim::TracePin&, const sim::TracePin&) {
             tx.set(1, false);
             tx.set(2, true);
             tx.set(3, false);
             tx.set(4, true);
             tx.truncate(3);
         },
         "#0\n$dumpvars\n1!\n1\"\n1#\n$end\n#6250\n0!\n#12500\n1!\n#125000\n"},
        {"a window starts with the levels at its start and ends at its end", 2, 5, 20,
         [](sim::Board&, const sim::TracePin& tx, const sim::TracePin& scl, const sim::TracePin&) {
             tx.set(1, false);
             scl.set(3, false);
             scl.set(6, true);
         },
         "#12500\n$dumpvars\n0!\n1\"\n1#\n$end\n#18750\n0\"\n#31250\n"},
        {"the run ends before what was drawn beyond it", 0, sim::kNever, 3,
         [](sim::Board&, const sim::TracePin& tx, const sim::TracePin&, const sim::TracePin&) {
             tx.set(1, false);
             tx.set(9, true);
         },
         "#0\n$dumpvars\n1!\n1\"\n1#\n$end\n#6250\n0!\n#18750\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Board board;  // not running: device time moves only when a case moves it
        const fs::path file = temp_path("format.vcd");
        sim::TraceLineSet lines;
        std::string error;
        ASSERT_TRUE(sim::trace_lines_parse("usart2.tx,i2c1", &lines, &error));
        ASSERT_TRUE(board.trace.open(file, lines, c.from, c.until, &error)) << error;
        const sim::TracePin tx = board.trace.pin(sim::TraceLine::Usart2Tx, true);
        const sim::TracePin scl = board.trace.pin(sim::TraceLine::I2c1Scl, true);
        const sim::TracePin sda = board.trace.pin(sim::TraceLine::I2c1Sda, true);
        EXPECT_FALSE(board.trace.pin(sim::TraceLine::Usart2Rx, true));
        c.draw(board, tx, scl, sda);
        board.trace.finish(c.end);
        EXPECT_EQ(read_file(file), header + c.body);
        fs::remove(file);
    }
}

#ifdef TORVANE_SIGROK_CLI

// ---- decoded by sigrok -----------------------------------------------------------------------

constexpr double kFastBaud = 921600;

// What sigrok-cli writes to stdout for `arguments` on the trace.
std::string sigrok(const fs::path& trace, const std::string& arguments) {
    // Samples of 10 ns (the file counts picoseconds), a hundred to a bit at 921600 baud; quiet
    // stretches longer than 50 us shrink to 50 us, far more than any frame here keeps a line still.
    const fs::path out = temp_path("sigrok.out");
    const std::string command = std::string(TORVANE_SIGROK_CLI) + " -I vcd:downsample=10000:compress=5000 -i " +
                                trace.string() + " " + arguments + " > " + out.string() + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command << "\n" << read_file(out);
    const std::string text = read_file(out);
    fs::remove(out);
    return text;
}

// The charger on I2C1 as the firmware meets it, with every byte that crosses the bus noted as a
// decoder prints it.
class I2cTap : public sim::I2cDevice {
public:
    explicit I2cTap(sim::I2cDevice& device) : device_(device) {}
    bool start(bool read) override {
        const bool ack = device_.start(read);
        char text[64];
        std::snprintf(text, sizeof text, "Address %s: 6B\n", read ? "read" : "write");
        exchanged += text;
        return ack;
    }
    bool write(uint8_t byte) override {
        note("Data write", byte);
        return device_.write(byte);
    }
    uint8_t read() override {
        const uint8_t byte = device_.read();
        note("Data read", byte);
        return byte;
    }
    void stop() override { device_.stop(); }
    uint64_t stretch() override { return device_.stretch(); }
    std::string exchanged;

private:
    void note(const char* what, uint8_t byte) {
        char text[32];
        std::snprintf(text, sizeof text, "%s: %02X\n", what, byte);
        exchanged += text;
    }
    sim::I2cDevice& device_;
};

// The co-processor on USART2, with the device's frames noted on their way to it.
class SerialTap : public sim::SerialPeer {
public:
    explicit SerialTap(sim::SerialPeer& peer) : peer_(peer) {}
    void on_frame(sim::UsartModel& port, const sim::WireFrame& frame) override {
        frames.push_back(frame);
        peer_.on_frame(port, frame);
    }
    void on_reset() override { peer_.on_reset(); }
    std::vector<sim::WireFrame> frames;

private:
    sim::SerialPeer& peer_;
};

// The bytes of the frames at `baud` from `from` on.
std::string bytes_at(const std::vector<sim::WireFrame>& frames, double baud, double from) {
    std::string out;
    for (const sim::WireFrame& f : frames) {
        if (f.start >= from && std::abs(f.bit_cycles - double(sim::kCpuHz) / baud) < 1) out += char(f.data);
    }
    return out;
}

// An update with both co-processor images on the card, run until the co-processor has taken its
// first Kermit data packet: the speed change to 921600 baud, the menu, the first packets.
struct Dialogue {
    fs::path dir = temp_path("dialogue");
    std::string nwp = bytes_pattern(6 * 1024, 2), m4 = bytes_pattern(3 * 1024, 3);
    bool made = false;
    Dialogue() {
        fs::remove_all(dir);
        write_host_file(dir / "fw.bin", bytes_pattern(16 * 1024, 1));
        write_host_file(dir / "nwp.rps", nwp);
        write_host_file(dir / "m4.rps", m4);
        write_host_file(dir / "stage.bin", "stage");
        const std::string pack = std::string(TORVANE_PACK_PATH) + " --name trace --stage " + (dir / "stage.bin").string() +
                                 " --dfu-from 0x08000000:" + (dir / "fw.bin").string() + " --sil-radio-fw " +
                                 (dir / "nwp.rps").string() + " --sil-fw " + (dir / "m4.rps").string() + " --out " +
                                 (dir / "pkg").string() + " --install " + (dir / "card").string() + " > " +
                                 (dir / "log").string() + " 2>&1";
        made = std::system(pack.c_str()) == 0;
    }
    ~Dialogue() { fs::remove_all(dir); }

    struct Run {
        sim::RunResult result;
        std::string log;
        std::vector<sim::WireFrame> to_peer, from_peer;
        std::string i2c;
        uint64_t first_packet = 0;  // when the co-processor took its first data packet
    };
    // One run from a fresh board; traced when `trace` is set.
    Run run(uint64_t limit, const fs::path& trace = {}, const std::string& lines = "", uint64_t from = 0) const {
        Run r;
        sim::Board board;
        std::string error;
        EXPECT_TRUE(board.sd_card.insert(dir / "card", &error)) << error;
        board.siwx917.expect(true, std::vector<uint8_t>(nwp.begin(), nwp.end()));
        board.siwx917.expect(false, std::vector<uint8_t>(m4.begin(), m4.end()));
        SerialTap tap(board.siwx917);
        board.usart2.attach(&tap);
        board.usart2.on_peer_frame = [&r](const sim::WireFrame& frame) { r.from_peer.push_back(frame); };
        I2cTap charger(board.charger);
        board.i2c1.attach(sim::Bq25798Model::kAddress, &charger);
        board.siwx917.on_data_packet = [&r, &board](uint32_t index) {
            if (index == 0 && r.first_packet == 0) r.first_packet = board.now();
        };
        if (!trace.empty()) {
            sim::TraceLineSet set;
            EXPECT_TRUE(sim::trace_lines_parse(lines, &set, &error)) << error;
            EXPECT_TRUE(board.start_trace(trace, set, from, sim::kNever, &error)) << error;
        }
        board.preset_boot_record(1, 0);
        r.result = board.run(sim::board_boot_image, limit);
        if (!trace.empty()) board.finish_trace();
        r.log = board.log_uart.text;
        r.to_peer = tap.frames;
        r.i2c = charger.exchanged;
        return r;
    }
};

// The first frame either side sends at the fast rate: the window the decoder reads at 921600.
double fast_rate_start(const Dialogue::Run& run) {
    double start = -1;
    for (const auto* frames : {&run.to_peer, &run.from_peer}) {
        for (const sim::WireFrame& f : *frames) {
            if (std::abs(f.bit_cycles - double(sim::kCpuHz) / kFastBaud) < 1) {
                if (start < 0 || f.start < start) start = f.start;
                break;
            }
        }
    }
    return start;
}

TEST(LineTraceDecoded, SigrokReadsTheCoprocessorDialogueAndTheChargerTransfers) {
    const Dialogue dialogue;
    ASSERT_TRUE(dialogue.made) << read_file(dialogue.dir / "log");
    // Where the dialogue goes: found once untraced, then traced from the speed change on.
    const Dialogue::Run plain = dialogue.run(60'000 * sim::kCyclesPerMs);
    EXPECT_EQ(plain.result.outcome, sim::Outcome::Reset) << plain.result.message;  // installed, restarted
    ASSERT_NE(plain.first_packet, 0u) << plain.log;
    const double fast = fast_rate_start(plain);
    ASSERT_GT(fast, 0);
    const uint64_t limit = plain.first_packet + sim::kCyclesPerMs;
    const fs::path file = temp_path("dialogue.vcd");
    // A quarter of a bit early: the window opens on idle lines, the first start bit a few
    // samples into it, where the decoder sees it fall.
    const uint64_t from = uint64_t(fast) - 40;
    const Dialogue::Run traced = dialogue.run(limit, file, "usart2,i2c1", from);
    EXPECT_EQ(traced.result.outcome, sim::Outcome::TimeLimit);

    // USART2 both ways at 921600: the co-processor's menu and acknowledgements, the device's
    // choices and Kermit packets, byte for byte.
    const std::string from_peer = bytes_at(traced.from_peer, kFastBaud, fast);
    const std::string to_peer = bytes_at(traced.to_peer, kFastBaud, fast);
    EXPECT_NE(from_peer.find("Send NWP firmware(*.rps)"), std::string::npos);
    EXPECT_NE(to_peer.find("FIRMWA.RPS"), std::string::npos);  // the file header, the data after it
    const std::string uart = "-P uart:rx=usart2.rx:tx=usart2.tx:baudrate=921600 ";
    EXPECT_EQ(sigrok(file, uart + "-B uart=rx"), from_peer);
    EXPECT_EQ(sigrok(file, uart + "-B uart=tx"), to_peer);

    // I2C1 from the start of the trace: the charger's transfers at 0x6B, every byte both ways.
    const fs::path i2c_file = temp_path("charger.vcd");
    const Dialogue::Run charger = dialogue.run(limit, i2c_file, "i2c1");
    ASSERT_FALSE(charger.i2c.empty());
    std::string decoded;
    std::istringstream lines(sigrok(i2c_file, "-P i2c:scl=i2c1.scl:sda=i2c1.sda -A i2c"));
    for (std::string line; std::getline(lines, line);) {
        // The addresses and data bytes; not the conditions, bits and acknowledges around them.
        if (line.rfind("i2c-1: Address ", 0) == 0 || line.rfind("i2c-1: Data ", 0) == 0) decoded += line.substr(7) + "\n";
    }
    EXPECT_EQ(decoded, charger.i2c);

    // Tracing changes nothing on the device: the same log and end, and the same file twice.
    EXPECT_EQ(traced.log, dialogue.run(limit).log);
    EXPECT_EQ(charger.log, traced.log);
    const fs::path again = temp_path("again.vcd");
    (void)dialogue.run(limit, again, "usart2,i2c1", from);
    EXPECT_EQ(read_file(again), read_file(file));
    fs::remove(file);
    fs::remove(i2c_file);
    fs::remove(again);
}

// The USB-C port with a PD charger plugged in (its CC lines in biphase mark code) and the front
// matrix's scan (its line codes on SPI2, paced by TIM5 alone): both drawn the way the decoders
// for the real buses read them.
TEST(LineTraceDecoded, SigrokReadsThePowerContractAndTheScanLineCodes) {
    sim::TraceLineSet lines;
    std::string error;
    {
        sim::Board board;
        board.sd_card.eject();
        board.settle_after_update_error = false;  // the port's work goes on after the update gives up
        plug_source(board, *sim::source_scenario("5-9-15v"), false);
        const fs::path file = temp_path("contract.vcd");
        ASSERT_TRUE(sim::trace_lines_parse("ucpd1", &lines, &error));
        ASSERT_TRUE(board.start_trace(file, lines, 0, sim::kNever, &error)) << error;
        const sim::RunResult result = board.run(sim::board_boot_image, 2500 * sim::kCyclesPerMs);
        board.finish_trace();
        ASSERT_EQ(result.outcome, sim::Outcome::TimeLimit) << result.message;
        ASSERT_FALSE(board.pd_source.history().empty());
        // The messages by type and sender, each with a good CRC and its end of packet (a
        // warning line otherwise).
        const std::string pd = sigrok(file, "-P usb_power_delivery:cc1=ucpd1.cc1:cc2=ucpd1.cc2 -A usb_power_delivery=src:snk:warnings");
        for (const char* message : {"SRC[0]: SOURCE CAP", "SNK[1]: REQUEST", "ACCEPT", "PS RDY", "GOOD CRC"}) {
            EXPECT_NE(pd.find(message), std::string::npos) << message << " in\n" << pd;
        }
        EXPECT_EQ(pd.find("usb_power_delivery-1: No"), std::string::npos) << pd;
        EXPECT_EQ(pd.find("Bad CRC"), std::string::npos) << pd;
        fs::remove(file);
    }
    // A whole round of the scan's line codes, in the order of the scan list, from a few
    // milliseconds of the scan once it runs.
    sim::Board board;
    const fs::path file = temp_path("scan.vcd");
    ASSERT_TRUE(sim::trace_lines_parse("spi2", &lines, &error));
    ASSERT_TRUE(board.start_trace(file, lines, 290 * sim::kCyclesPerMs, sim::kNever, &error)) << error;
    const sim::RunResult result = board.run(sim::board_boot_image, 300 * sim::kCyclesPerMs);
    board.finish_trace();
    EXPECT_EQ(result.outcome, sim::Outcome::TimeLimit) << result.message;
    const std::vector<uint8_t> codes = board.front_scan.line_codes();
    ASSERT_EQ(codes.size(), size_t(sim::FrontScanModel::kLines));
    std::string round;
    for (const uint8_t code : codes) {
        char text[24];
        std::snprintf(text, sizeof text, "spi-1: %02X\n", code);
        round += text;
    }
    const std::string spi = sigrok(file, "-P spi:clk=spi2.sck:mosi=spi2.mosi -A spi=mosi-data");
    EXPECT_NE(spi.find(round), std::string::npos) << spi.substr(0, 400);
    fs::remove(file);
}

#endif

}  // namespace
