#include "models/siwx917_model.h"

#include <cctype>

namespace sim {
namespace {

constexpr double kMenuBaud = 115200;
constexpr uint64_t kMs = kCpuHz / 1000;
// What the chip takes from reset release to its first words.
constexpr uint64_t kBootCycles = 12 * kMs;
constexpr uint64_t kPromptPauseCycles = 20 * kMs;
constexpr uint32_t kLossyEvery = 500;

// The bootloader's speed list: menu digit -> rate.
double rate_of_choice(char c) {
    switch (c) {
        case '0': return 9600;
        case '1': return 38400;
        case '2': return 230400;
        case '3': return 460800;
        case '4': return 921600;
        case '5': return 115200;
        default: return 0;
    }
}

// Lines pulled up on the chip's side: a pin the MCU does not drive reads high.
bool effective_level(const GpioModel& gpio, char port, int pin) {
    return gpio.mode(port, pin) != GpioModel::Mode::Output || gpio.level(port, pin);
}

}  // namespace

Siwx917Model::Siwx917Model(Simulation& sim, GpioModel& gpio, UsartModel& port) : sim_(sim), gpio_(gpio), port_(port) {
    gpio.listen([this](const GpioModel::Change& change) {
        if (change.port == 'A' && change.pin == 4) reset_line_changed(effective_level(gpio_, 'A', 4));
    });
    port.attach(this);
}

void Siwx917Model::on_reset() {
    // The board powers up: the chip runs its application, nothing received yet.
    held_in_reset_ = false;
    in_bootloader_ = false;
    step_ = Step::Banner;
    baud_ = kMenuBaud;
    awaiting_leader_ = false;
    receiver_.reset();
    pending_ = {};
    bytes_from_device_ = 0;
    images_.clear();
    bootloader_entries_ = 0;
    application_starts_ = 0;
    transcript_.clear();
}

void Siwx917Model::reset_line_changed(bool high) {
    if (!high) {
        if (held_in_reset_) return;
        held_in_reset_ = true;
        in_bootloader_ = false;
        receiver_.reset();
        sim_.cancel(pending_);
        port_.cancel_sends();
        return;
    }
    if (!held_in_reset_) return;
    held_in_reset_ = false;
    // The boot mode is sampled as the chip leaves reset.
    if (!effective_level(gpio_, 'C', 7)) {
        start_bootloader();
    } else {
        application_starts_++;
    }
}

void Siwx917Model::start_bootloader() {
    in_bootloader_ = true;
    muted_ = false;
    bootloader_entries_++;
    step_ = Step::Banner;
    baud_ = kMenuBaud;
    awaiting_leader_ = false;
    pending_ = sim_.schedule_at(sim_.now() + kBootCycles, [this] {
        pending_ = {};
        say("\r\n\r\nSiWx917 BootLoader\r\nEnter 'U' to start communication\r\n");
    });
}

void Siwx917Model::say(const std::string& text) {
    if (silent()) return;
    if (faults.garbage) {
        static const uint8_t noise[] = {0xFF, 0x00, 0x13, 0x8F, 0x7E};
        for (uint8_t b : noise) port_.send(b, baud_);
    }
    transcript_ += text;
    for (char c : text) port_.send(uint8_t(c), baud_);
}

void Siwx917Model::show_menu() {
    say("\r\nBootLoader Version 1.0.0.0.18\r\n"
        "1 Load Wireless Firmware (Image No : 0-f)\r\n"
        "B Burn Wireless Firmware (Image No : 0-f)\r\n"
        "4 Burn M4 Firmware (Image No : 1-f)\r\n"
        "7 Select Default Wireless Firmware\r\n"
        "b Change UART Baud Rate\r\n"
        "Enter Next Command\r\n");
}

void Siwx917Model::on_frame(UsartModel&, const WireFrame& frame) {
    if (held_in_reset_ || !in_bootloader_) return;
    const std::optional<uint16_t> data = UsartModel::decode_at(frame, baud_);
    if (!data) return;  // a frame at another rate: noise to the chip
    bytes_from_device_++;
    if (faults.lossy_above_baud != 0 && baud_ > faults.lossy_above_baud && bytes_from_device_ % kLossyEvery == 0) return;
    take_char(uint8_t(*data));
}

void Siwx917Model::take_char(uint8_t c) {
    switch (step_) {
        case Step::Banner:
            if (c == 'U') {
                if (!sim_.fault_point(FaultPoint::PeerStep)) return;
                step_ = Step::Menu;
                show_menu();
            }
            return;
        case Step::Menu:
            if (c == 'b') {
                if (!sim_.fault_point(FaultPoint::PeerStep)) return;
                step_ = Step::SpeedList;
                say("\r\nSelect Baud Rate\r\n0 9600\r\n1 38400\r\n2 230400\r\n3 460800\r\n4 921600\r\n5 115200\r\n");
            } else if (c == 'B' || c == '4') {
                if (!sim_.fault_point(FaultPoint::PeerStep)) return;
                image_type_ = char(c);
                step_ = Step::ImageSlot;
                say(c == 'B' ? "\r\nEnter Wireless Image No(0-f)\r\n" : "\r\nEnter M4 Image No(1-f)\r\n");
            }
            return;
        case Step::SpeedList: {
            const double rate = rate_of_choice(char(c));
            if (rate == 0) return;
            if (!sim_.fault_point(FaultPoint::PeerStep)) return;
            baud_ = rate;
            awaiting_leader_ = true;
            step_ = Step::NewRate;
            return;
        }
        case Step::NewRate:
            if (c != 'U') return;
            if (awaiting_leader_) {
                // The leader at the new rate: answered with one, so the other side can measure it.
                awaiting_leader_ = false;
                if (!faults.leader_unanswered && !silent()) port_.send('U', baud_);
                return;
            }
            step_ = Step::Menu;
            say("Baud Rate was updated successfully!\r\n");
            if (faults.back_to_back) {
                say("\r\nEnter Next Command\r\n");
                return;
            }
            // The prompt comes after a pause, on its own.
            pending_ = sim_.schedule_at(sim_.now() + kPromptPauseCycles, [this] {
                pending_ = {};
                say("\r\nEnter Next Command\r\n");
            });
            return;
        case Step::ImageSlot: {
            if (!std::isxdigit(c)) return;
            if (!sim_.fault_point(FaultPoint::PeerStep)) return;
            slot_ = char(c);
            Image& image = images_[{image_type_, slot_}];
            image.attempts++;
            image.baud = uint32_t(baud_);
            image.bauds.push_back(image.baud);
            image.data.clear();
            image.complete = false;
            image.installed = false;
            image.error.clear();
            receiver_ = std::make_unique<KermitReceiver>();
            if (faults.nak_data_packet) {
                const uint32_t refused = *faults.nak_data_packet;
                receiver_->nak_data_packet = [refused](uint32_t index) { return index == refused; };
            }
            step_ = Step::Transfer;
            say(image_type_ == 'B' ? "\r\nSend NWP firmware(*.rps) " : "\r\nSend MCU firmware(*.rps) ");
            return;
        }
        case Step::Transfer: {
            const uint32_t data_packets = receiver_->data_packets();
            const std::string reply = receiver_->feed(c);
            if (!reply.empty() && !silent()) {
                if (faults.garbage) port_.send(0xFF, baud_);
                for (char r : reply) port_.send(uint8_t(r), baud_);
            }
            if (on_data_packet && receiver_->data_packets() != data_packets) on_data_packet(data_packets);
            Image& image = images_[{image_type_, slot_}];
            if (receiver_->state() == KermitReceiver::State::Failed) {
                image.data = receiver_->data();
                image.error = receiver_->error();
                step_ = Step::Menu;
                return;
            }
            if (receiver_->state() != KermitReceiver::State::Done) return;
            if (!sim_.fault_point(FaultPoint::PeerStep)) return;
            image.data = receiver_->data();
            image.file_name = receiver_->file_name();
            image.complete = true;
            step_ = Step::Install;
            const uint64_t install =
                faults.install_cycles != 0 ? faults.install_cycles : image_type_ == 'B' ? kNwpInstallCycles : kM4InstallCycles;
            if (faults.chatter_cycles != 0) {
                chatter();
            } else if (faults.quiet_install) {
                pending_ = sim_.schedule_at(sim_.now() + install, [this] {
                    pending_ = {};
                    finish_install();
                });
            } else {
                pending_ = sim_.schedule_at(sim_.now() + 50 * kMs, [this, install] {
                    say("\r\nBurning the image...\r\n");
                    pending_ = sim_.schedule_at(sim_.now() + install, [this] {
                        pending_ = {};
                        finish_install();
                    });
                });
            }
            return;
        }
        case Step::Install: return;
    }
}

// A chip stuck in its install, reporting progress and never its verdict, until the next reset.
void Siwx917Model::chatter() {
    pending_ = sim_.schedule_at(sim_.now() + faults.chatter_cycles, [this] {
        say("Burning the image...\r\n");
        chatter();
    });
}

void Siwx917Model::finish_install() {
    Image& image = images_[{image_type_, slot_}];
    const auto expected = expected_.find(image_type_ == 'B');
    const bool matches = expected == expected_.end() || expected->second == image.data;
    image.installed = !faults.install_fails && matches;
    step_ = Step::Menu;
    say(image.installed ? "\r\nUpgradation Successful\r\n" : "\r\nUpgradation Failed\r\n");
}

}  // namespace sim
