// A USB PD source at the far end of the Type-C cable (a charger): Rp on one CC line (the cable's
// orientation), VBUS, and the source side of the PD protocol with the timing the sink relies
// on: Source_Capabilities after attach and after every hard reset, resent until a GoodCRC
// comes (nCapsCount); GoodCRC for every message it receives; retries when its own message is
// not acknowledged within tReceive; Accept, the supply transition and PS_RDY for a valid
// request, Reject for an invalid one; a hard reset when no request follows the capabilities
// (SenderResponseTimer) or when a programmable supply is not asked again within tPPSTimeout;
// after a hard reset VBUS drops to 0 V and comes back at 5 V.
//
// A Soft_Reset from the sink is accepted and the capabilities follow. Its behaviour is the
// scenario's: which supplies it offers, PD 2.0 or 3.0, whether it rejects or (for a while) waits
// on requests above 5 V, answers requests with hard resets, or stops answering altogether.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "models/ucpd_model.h"
#include "sim/simulation.h"

namespace sim {

class PdSourceModel : public PdPartner {
public:
    // A source always gives its first supply (vSafe5V) to a valid request, so that the sink has
    // a contract; Reject and Wait are for the supplies above it. After either, a source in a
    // contract keeps it (it is back in its ready state, a programmable supply's timeout starting
    // again).
    enum class Policy : uint8_t {
        Accept,     // valid requests are accepted
        Reject,     // every request above the first supply is rejected
        Wait,       // the first `waits` requests above the first supply are answered with Wait
        HardReset,  // every request is answered with a hard reset
    };
    struct Scenario {
        std::vector<uint32_t> pdos;  // Source_Capabilities objects; empty: a Type-C source, no PD
        uint8_t revision = 2;        // header revision: 1 PD 2.0, 2 PD 3.0
        uint8_t typec_level = 3;     // Rp: 1 default USB, 2 1.5 A, 3 3.0 A
        Policy policy = Policy::Accept;
        uint8_t waits = 3;  // Policy::Wait: Wait answers before the source accepts
    };
    // One line of the contract history.
    struct Contract {
        uint64_t cycles;       // device time
        std::string event;     // "attach", "contract", "reject", "wait", "hard reset", "detach", …
        uint32_t millivolts;   // VBUS after the event
        uint32_t milliamps;    // current the source allows
        uint8_t pdo = 0;       // position of the supply in the contract
        bool pps = false;
    };

    // Source power data objects as a source lists them: a fixed supply, a programmable one.
    static constexpr uint32_t fixed_pdo(uint32_t millivolts, uint32_t milliamps) {
        return (millivolts / 50) << 10 | (milliamps / 10);
    }
    static constexpr uint32_t pps_pdo(uint32_t min_millivolts, uint32_t max_millivolts, uint32_t milliamps) {
        return 3u << 30 | (max_millivolts / 100) << 17 | (min_millivolts / 100) << 8 | (milliamps / 50);
    }

    static constexpr uint64_t kMs = kCpuHz / 1000;
    static constexpr uint64_t kFirstSourceCap = 150 * kMs;        // attach (or recovery) to the first caps
    static constexpr uint64_t kSendSourceCap = 150 * kMs;         // tTypeCSendSourceCap
    static constexpr uint32_t kCapsCount = 50;                    // nCapsCount
    static constexpr uint64_t kReceive = 1 * kMs + kMs / 10;      // tReceive: GoodCRC expected within
    static constexpr uint64_t kSenderResponse = 27 * kMs;         // request expected within
    static constexpr uint64_t kSrcTransition = 30 * kMs;          // Accept to the new voltage
    static constexpr uint64_t kPsHardReset = 30 * kMs;            // hard reset to VBUS off
    static constexpr uint64_t kSrcRecover = 700 * kMs;            // VBUS off to back at 5 V
    static constexpr uint64_t kPpsTimeout = 15'000 * kMs;         // a PPS contract's request period
    static constexpr uint64_t kGoodCrcDelay = kMs / 10;           // our acknowledgement

    PdSourceModel(Simulation& sim, UcpdModel& ucpd) : sim_(sim), ucpd_(ucpd) { ucpd_.attach_partner(this); }

    // The cable: plugged with the source's Rp on `line` (1 or 2), or unplugged.
    void attach(uint8_t line, const Scenario& scenario);
    void detach();
    // A source that stops answering: from now on it neither acknowledges nor sends anything.
    void set_answering(bool answering) { answering_ = answering; }
    // Asks the sink for its capabilities (once the line is idle); the answer lands in sink_caps().
    void request_sink_caps();
    // Sends a Soft_Reset: a sink that accepts gets the capabilities again; anything else within
    // SenderResponseTimer ends in a hard reset.
    void send_soft_reset();

    // Called whenever VBUS changes (millivolts 0: off) with the current the source allows.
    std::function<void(uint32_t millivolts, uint32_t milliamps)> on_vbus;

    uint8_t line() const { return line_; }
    uint32_t vbus_mv() const { return vbus_mv_; }
    const std::vector<Contract>& history() const { return history_; }
    const std::vector<uint32_t>& sink_caps() const { return sink_caps_; }
    uint32_t hard_resets_received() const { return hard_resets_received_; }
    uint32_t hard_resets_sent() const { return hard_resets_sent_; }
    uint32_t requests() const { return requests_; }
    // Device time of each request's arrival.
    const std::vector<uint64_t>& request_times() const { return request_times_; }
    // Messages the sink refused (Reject or Not_Supported) and types it sent we did not expect.
    uint32_t refusals() const { return refusals_; }

    // Called at each device reset (device time starts again at 0, pending events are gone): a
    // source still plugged in starts its sequence over, as after a hard reset, and its history
    // starts again with the run.
    void on_device_reset();

    void on_message(const std::vector<uint8_t>& bytes) override;
    void on_hard_reset() override;

private:
    void send(uint8_t type, const std::vector<uint32_t>& objects, std::function<void(bool acked)> done);
    void transmit_pending();
    void send_caps();
    void on_request(uint32_t rdo);
    void run_pps_timeout();
    void hard_reset(bool from_sink);
    void set_vbus(uint32_t millivolts, uint32_t milliamps);
    void note(const char* event, uint8_t pdo = 0, bool pps = false);
    uint32_t typec_current() const;
    void cancel_all();

    Simulation& sim_;
    UcpdModel& ucpd_;
    Scenario scenario_;
    uint8_t line_ = 0;
    bool answering_ = true;
    uint32_t vbus_mv_ = 0, current_ma_ = 0;
    uint8_t tx_id_ = 0;
    // The message waiting for its GoodCRC.
    struct Outgoing {
        std::vector<uint8_t> bytes;
        uint8_t id = 0;
        int tries = 0;
        std::function<void(bool)> done;
        bool active = false;
    } out_;
    EventId retry_event_, caps_event_, response_event_, transition_event_, pps_event_, recover_event_;
    uint32_t caps_sent_ = 0;
    bool contract_pps_ = false;
    bool soft_reset_pending_ = false;
    uint8_t contract_pdo_ = 0;
    std::vector<Contract> history_;
    std::vector<uint32_t> sink_caps_;
    uint32_t hard_resets_received_ = 0, hard_resets_sent_ = 0, requests_ = 0, refusals_ = 0;
    uint32_t waits_sent_ = 0;
    std::vector<uint64_t> request_times_;
    uint64_t generation_ = 0;  // bumps on detach and hard reset: stale events do nothing
};

}  // namespace sim
