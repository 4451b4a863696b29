// The SiWx917 co-processor as the updater meets it: on the far end of USART2, wired to its reset
// (PA4) and boot-select (PC7) lines. Released from reset with boot select low it runs its UART
// bootloader: a text menu at 115200 baud, the speed change with a 'U' leader at the new rate,
// image type and slot, a Kermit receiver (its own, from the protocol) and, after an install time,
// "Upgradation Successful" or "Upgradation Failed". Released with boot select high it starts its
// application. What it received is kept per image type and slot; faults make it misbehave the
// ways a real link and chip do.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/gpio_model.h"
#include "models/kermit_receiver.h"
#include "models/usart_model.h"
#include "sim/simulation.h"

namespace sim {

class Siwx917Model : public SerialPeer {
public:
    enum class Step { Banner, Menu, SpeedList, NewRate, ImageSlot, Transfer, Install };
    // What the chip takes to install a received image (benchmarks measure against it).
    static constexpr uint64_t kNwpInstallCycles = 8000 * (kCpuHz / 1000);
    static constexpr uint64_t kM4InstallCycles = 4000 * (kCpuHz / 1000);

    struct Faults {
        std::optional<Step> silent_from;           // says nothing more from this step on
        std::optional<uint32_t> nak_data_packet;   // refuses this data packet (0-based) with a NAK
        bool garbage = false;                      // noise bytes between its menu lines
        uint32_t lossy_above_baud = 0;             // above this rate a byte in 500 from the device is lost
        bool install_fails = false;                // "Upgradation Failed" whatever it received
        uint64_t install_cycles = 0;               // install time (0: the default of the image type)
        bool back_to_back = false;                 // the menu's prompt right behind the speed confirmation
        bool quiet_install = false;                // nothing between the last acknowledgement and the verdict
        bool leader_unanswered = false;            // no 'U' back for the leader at the new rate; the next is confirmed
        uint64_t chatter_cycles = 0;               // after an upload: a progress line this often, for ever, no verdict
    };

    struct Image {
        std::vector<uint8_t> data;
        std::string file_name;
        uint32_t baud = 0;            // the link rate of the transfer
        std::vector<uint32_t> bauds;  // the link rate of every transfer, in order
        uint32_t attempts = 0;        // transfers started for this image type and slot
        bool complete = false;        // the receiver got the whole file (else `data` is what arrived)
        bool installed = false;       // reported "Upgradation Successful"
        std::string error;            // why the last transfer failed, as the receiver saw it
    };

    Siwx917Model(Simulation& sim, GpioModel& gpio, UsartModel& port);

    void on_frame(UsartModel& port, const WireFrame& frame) override;
    void on_reset() override;

    // What the package on the card holds for each image type: a received image is installed only
    // when it equals it. Without an expectation any complete transfer installs.
    void expect(bool nwp, std::vector<uint8_t> image) { expected_[nwp] = std::move(image); }
    Faults faults;
    // Test hook: called with each data packet's index (0-based) as the receiver takes it.
    std::function<void(uint32_t data_packet)> on_data_packet;

    // Keyed by image type ('B' NWP, '4' M4) and slot character.
    const std::map<std::pair<char, char>, Image>& images() const { return images_; }
    uint32_t bootloader_entries() const { return bootloader_entries_; }
    uint32_t application_starts() const { return application_starts_; }
    // Everything the chip printed, in order (for tests and reports).
    const std::string& transcript() const { return transcript_; }

private:
    void reset_line_changed(bool high);
    void start_bootloader();
    void say(const std::string& text);
    void take_char(uint8_t c);
    void show_menu();
    void finish_install();
    void chatter();
    // Once it has gone quiet it stays quiet until the next reset.
    bool silent() {
        if (faults.silent_from && step_ >= *faults.silent_from) muted_ = true;
        return muted_;
    }

    Simulation& sim_;
    GpioModel& gpio_;
    UsartModel& port_;
    std::map<bool, std::vector<uint8_t>> expected_;
    std::map<std::pair<char, char>, Image> images_;

    bool held_in_reset_ = false;
    bool muted_ = false;
    bool in_bootloader_ = false;
    Step step_ = Step::Banner;
    double baud_ = 115200;
    bool awaiting_leader_ = false;   // at the new rate, before its 'U'
    bool announced_success_ = false;  // the speed change was confirmed; the menu comes with the next 'U'
    char image_type_ = 0;
    char slot_ = 0;
    std::unique_ptr<KermitReceiver> receiver_;
    EventId pending_;
    uint64_t bytes_from_device_ = 0;
    uint32_t bootloader_entries_ = 0;
    uint32_t application_starts_ = 0;
    std::string transcript_;
};

}  // namespace sim
