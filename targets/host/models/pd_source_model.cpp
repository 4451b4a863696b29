#include "models/pd_source_model.h"

namespace sim {

namespace {
constexpr uint8_t kGoodCrc = 1, kAccept = 3, kReject = 4, kPsRdy = 6, kGetSinkCap = 8, kWait = 12, kSoftReset = 13,
                  kNotSupported = 16;
constexpr uint8_t kSourceCaps = 1, kRequest = 2, kSinkCaps = 4;
constexpr uint64_t kResponseDelay = 5 * PdSourceModel::kMs;  // our answer to a request

uint16_t header_of(const std::vector<uint8_t>& bytes) { return uint16_t(bytes[0] | bytes[1] << 8); }
uint32_t object_of(const std::vector<uint8_t>& bytes, size_t i) {
    const size_t at = 2 + 4 * i;
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 | uint32_t(bytes[at + 3]) << 24;
}
}  // namespace

uint32_t PdSourceModel::typec_current() const {
    if (scenario_.typec_level == 2) return 1500;
    if (scenario_.typec_level == 3) return 3000;
    return 500;
}

void PdSourceModel::note(const char* event, uint8_t pdo, bool pps) {
    history_.push_back(Contract{sim_.now(), event, vbus_mv_, current_ma_, pdo, pps});
}

void PdSourceModel::set_vbus(uint32_t millivolts, uint32_t milliamps) {
    vbus_mv_ = millivolts;
    current_ma_ = milliamps;
    if (on_vbus) on_vbus(millivolts, milliamps);
}

void PdSourceModel::cancel_all() {
    for (EventId* e : {&retry_event_, &caps_event_, &response_event_, &transition_event_, &pps_event_, &recover_event_}) {
        sim_.cancel(*e);
        *e = {};
    }
    out_.active = false;
}

void PdSourceModel::attach(uint8_t line, const Scenario& scenario) {
    if (line_ != 0) detach();
    scenario_ = scenario;
    line_ = line;
    ++generation_;
    tx_id_ = 0;
    caps_sent_ = 0;
    contract_pdo_ = 0;
    contract_pps_ = false;
    waits_sent_ = 0;
    ucpd_.set_cc(line == 1 ? scenario.typec_level : 0, line == 2 ? scenario.typec_level : 0);
    set_vbus(5000, typec_current());
    note("attach");
    if (!scenario_.pdos.empty()) {
        const uint64_t gen = generation_;
        caps_event_ = sim_.schedule_at(sim_.now() + kFirstSourceCap, [this, gen] {
            caps_event_ = {};
            if (gen == generation_) send_caps();
        });
    }
}

void PdSourceModel::on_device_reset() {
    for (EventId* e : {&retry_event_, &caps_event_, &response_event_, &transition_event_, &pps_event_, &recover_event_}) {
        *e = {};
    }
    out_.active = false;
    history_.clear();  // device time starts again: a history spans one run
    request_times_.clear();
    if (line_ == 0) return;
    const uint8_t line = line_;
    line_ = 0;
    attach(line, Scenario(scenario_));
}

void PdSourceModel::detach() {
    if (line_ == 0) return;
    ++generation_;
    cancel_all();
    line_ = 0;
    contract_pdo_ = 0;
    ucpd_.set_cc(0, 0);
    set_vbus(0, 0);
    note("detach");
}

void PdSourceModel::send(uint8_t type, const std::vector<uint32_t>& objects, std::function<void(bool)> done) {
    const uint16_t header = uint16_t(type | 1u << 5 | uint32_t(scenario_.revision & 3) << 6 | 1u << 8 |
                                     uint32_t(tx_id_ & 7) << 9 | uint32_t(objects.size() & 7) << 12);
    std::vector<uint8_t> bytes{uint8_t(header), uint8_t(header >> 8)};
    for (uint32_t o : objects) {
        for (int b = 0; b < 4; ++b) bytes.push_back(uint8_t(o >> (8 * b)));
    }
    sim_.cancel(retry_event_);
    out_ = Outgoing{std::move(bytes), tx_id_, 0, std::move(done), true};
    transmit_pending();
}

void PdSourceModel::transmit_pending() {
    if (!out_.active || line_ == 0) return;
    ++out_.tries;
    ucpd_.send_to_device(line_, out_.bytes);
    const uint64_t gen = generation_;
    // The line may be busy for a message of the sink's first: allow for one.
    const uint64_t deadline = sim_.now() + 2 * UcpdModel::wire_cycles(out_.bytes.size()) + kReceive;
    retry_event_ = sim_.schedule_at(deadline, [this, gen] {
        retry_event_ = {};
        if (gen != generation_ || !out_.active) return;
        const int attempts = scenario_.revision >= 2 ? 3 : 4;  // 1 + nRetryCount
        if (out_.tries < attempts) {
            transmit_pending();
            return;
        }
        out_.active = false;
        auto done = std::move(out_.done);
        if (done) done(false);
    });
}

void PdSourceModel::send_caps() {
    if (line_ == 0 || !answering_ || caps_sent_ >= kCapsCount) return;
    ++caps_sent_;
    const uint64_t gen = generation_;
    send(kSourceCaps, scenario_.pdos, [this, gen](bool acked) {
        if (gen != generation_) return;
        if (!acked) {
            caps_event_ = sim_.schedule_at(sim_.now() + kSendSourceCap, [this, gen] {
                caps_event_ = {};
                if (gen == generation_) send_caps();
            });
            return;
        }
        caps_sent_ = 0;
        // The sink must ask for something within SenderResponseTimer.
        response_event_ = sim_.schedule_at(sim_.now() + kSenderResponse, [this, gen] {
            response_event_ = {};
            if (gen == generation_ && answering_) hard_reset(false);
        });
    });
}

void PdSourceModel::on_message(const std::vector<uint8_t>& bytes) {
    if (line_ == 0 || !answering_ || bytes.size() < 2) return;
    const uint16_t header = header_of(bytes);
    const uint8_t type = header & 0x1F;
    const uint8_t id = (header >> 9) & 7;
    const size_t count = (header >> 12) & 7;
    if (bytes.size() < 2 + 4 * count) return;
    if (count == 0 && type == kGoodCrc) {
        if (out_.active && id == out_.id) {
            sim_.cancel(retry_event_);
            retry_event_ = {};
            out_.active = false;
            tx_id_ = uint8_t((tx_id_ + 1) & 7);
            if (out_.done) {
                auto done = std::move(out_.done);
                done(true);
            }
        }
        return;
    }
    // Acknowledge at once, then act.
    const uint16_t ack = uint16_t(kGoodCrc | 1u << 5 | uint32_t(scenario_.revision & 3) << 6 | 1u << 8 | uint32_t(id) << 9);
    sim_.schedule_at(sim_.now() + kGoodCrcDelay, [this, ack, gen = generation_] {
        if (gen == generation_ && line_ != 0) ucpd_.send_to_device(line_, {uint8_t(ack), uint8_t(ack >> 8)});
    });
    if (count == 1 && type == kRequest) {
        const uint32_t rdo = object_of(bytes, 0);
        sim_.schedule_at(sim_.now() + kResponseDelay, [this, rdo, gen = generation_] {
            if (gen == generation_) on_request(rdo);
        });
    } else if (count > 0 && type == kSinkCaps) {
        sink_caps_.clear();
        for (size_t i = 0; i < count; ++i) sink_caps_.push_back(object_of(bytes, i));
    } else if (count == 0 && (type == kReject || type == kNotSupported)) {
        ++refusals_;
    } else if (count == 0 && type == kAccept && soft_reset_pending_) {
        soft_reset_pending_ = false;
        sim_.cancel(response_event_);
        response_event_ = {};
        note("soft reset");
        caps_sent_ = 0;
        send_caps();
    } else if (count == 0 && type == kSoftReset) {
        // Our counters start again; after the Accept, the capabilities.
        sim_.schedule_at(sim_.now() + kResponseDelay, [this, gen = generation_] {
            if (gen != generation_) return;
            tx_id_ = 0;
            note("soft reset from the sink");
            send(kAccept, {}, [this, gen](bool acked) {
                if (gen != generation_ || !acked) return;
                caps_sent_ = 0;
                send_caps();
            });
        });
    }
}

void PdSourceModel::send_soft_reset() {
    if (line_ == 0) return;
    tx_id_ = 0;
    const uint64_t gen = generation_;
    soft_reset_pending_ = true;
    send(kSoftReset, {}, [this, gen](bool acked) {
        if (gen != generation_) return;
        response_event_ = sim_.schedule_at(sim_.now() + (acked ? kSenderResponse : 0), [this, gen] {
            response_event_ = {};
            if (gen != generation_ || !soft_reset_pending_) return;
            soft_reset_pending_ = false;
            note("soft reset not accepted");
            hard_reset(false);
        });
    });
}

void PdSourceModel::run_pps_timeout() {
    sim_.cancel(pps_event_);
    pps_event_ = {};
    if (!contract_pps_) return;
    const uint64_t gen = generation_;
    pps_event_ = sim_.schedule_at(sim_.now() + kPpsTimeout, [this, gen] {
        pps_event_ = {};
        if (gen == generation_) {
            note("PPS timeout");
            hard_reset(false);
        }
    });
}

void PdSourceModel::on_request(uint32_t rdo) {
    ++requests_;
    request_times_.push_back(sim_.now());
    sim_.cancel(response_event_);
    response_event_ = {};
    const uint64_t gen = generation_;
    const uint8_t position = uint8_t(rdo >> 28);
    const bool first_supply = position == 1;
    switch (scenario_.policy) {
        case Policy::HardReset: hard_reset(false); return;
        case Policy::Reject:
            if (first_supply) break;
            note("reject");
            send(kReject, {}, nullptr);
            run_pps_timeout();  // back in the ready state of the contract it keeps
            return;
        case Policy::Wait:
            if (first_supply || waits_sent_ >= scenario_.waits) break;
            ++waits_sent_;
            note("wait");
            send(kWait, {}, nullptr);
            run_pps_timeout();
            return;
        case Policy::Accept: break;
    }
    bool valid = position >= 1 && position <= scenario_.pdos.size();
    uint32_t millivolts = 0, milliamps = 0;
    bool pps = false;
    if (valid) {
        const uint32_t pdo = scenario_.pdos[position - 1];
        const uint32_t kind = pdo >> 30;
        if (kind == 0) {
            millivolts = ((pdo >> 10) & 0x3FF) * 50;
            milliamps = ((rdo >> 10) & 0x3FF) * 10;
            valid = milliamps <= (pdo & 0x3FF) * 10;
        } else if (kind == 3 && ((pdo >> 28) & 3) == 0) {
            pps = true;
            millivolts = ((rdo >> 9) & 0xFFF) * 20;
            milliamps = (rdo & 0x7F) * 50;
            valid = millivolts >= ((pdo >> 8) & 0xFF) * 100 && millivolts <= ((pdo >> 17) & 0xFF) * 100 &&
                    milliamps <= (pdo & 0x7F) * 50;
        } else {
            valid = false;
        }
    }
    if (!valid) {
        note("reject (invalid request)");
        send(kReject, {}, nullptr);
        return;
    }
    const bool renewal = pps && contract_pps_ && contract_pdo_ == position && millivolts == vbus_mv_ && milliamps == current_ma_;
    send(kAccept, {}, [this, gen, position, millivolts, milliamps, pps, renewal](bool acked) {
        if (gen != generation_ || !acked) return;
        transition_event_ = sim_.schedule_at(sim_.now() + kSrcTransition, [this, gen, position, millivolts, milliamps, pps, renewal] {
            transition_event_ = {};
            if (gen != generation_) return;
            set_vbus(millivolts, milliamps);
            contract_pdo_ = position;
            contract_pps_ = pps;
            if (!renewal) note("contract", position, pps);
            send(kPsRdy, {}, nullptr);
            run_pps_timeout();
        });
    });
}

void PdSourceModel::request_sink_caps() {
    if (line_ == 0) return;
    send(kGetSinkCap, {}, nullptr);
}

void PdSourceModel::on_hard_reset() {
    if (line_ == 0 || !answering_) return;
    hard_reset(true);
}

void PdSourceModel::hard_reset(bool from_sink) {
    ++generation_;
    cancel_all();
    if (from_sink) {
        ++hard_resets_received_;
    } else {
        ++hard_resets_sent_;
        ucpd_.send_hard_reset_to_device(line_);
    }
    note(from_sink ? "hard reset from the sink" : "hard reset");
    soft_reset_pending_ = false;
    tx_id_ = 0;
    contract_pdo_ = 0;
    contract_pps_ = false;
    const uint64_t gen = generation_;
    recover_event_ = sim_.schedule_at(sim_.now() + kPsHardReset, [this, gen] {
        recover_event_ = {};
        if (gen != generation_) return;
        set_vbus(0, 0);
        recover_event_ = sim_.schedule_at(sim_.now() + kSrcRecover, [this, gen] {
            recover_event_ = {};
            if (gen != generation_) return;
            set_vbus(5000, typec_current());
            note("recovered");
            caps_sent_ = 0;
            if (scenario_.pdos.empty()) return;
            caps_event_ = sim_.schedule_at(sim_.now() + kFirstSourceCap, [this, gen] {
                caps_event_ = {};
                if (gen == generation_) send_caps();
            });
        });
    });
}

}  // namespace sim
