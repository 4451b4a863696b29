#include "power_usb_pd.h"

#include <stdlib.h>
#include <string.h>

#include "kora/core/check.h"
#include "kora/core/log.h"
#include "kora/core/mutex.h"
#include "kora/core/record.h"
#include "kora/core/semaphore.h"
#include "kora/core/thread.h"
#include "kora/core/timer.h"
#include "kora_hal/kora_hal_bus.h"
#include "kora_hal/kora_hal_cortex.h"
#include "kora_hal/kora_hal_dma.h"
#include "kora_hal/kora_hal_gpio.h"
#include "kora_hal/kora_hal_interrupt.h"
#include "kora_hal/kora_hal_resources_pins.h"
#include "power.h"
#include "stm32u5/stm32u5xx.h"

#define TAG "UsbPD"

namespace {

using namespace stm32u5;
constexpr uint32_t kCcPollMs = 500;
constexpr uint32_t kPpsKeepAliveMs = 10'000;
constexpr uint32_t kSinkRequestMs = 100;  // tSinkRequest: a request again after a Wait
constexpr uint32_t kTypecStartUs = 10'000;  // the analog front end reports within microseconds
constexpr uint32_t kQueueSlots = 16;
constexpr uint32_t kMessageInterrupts =
    UCPD_SR_RXORDDET | UCPD_SR_RXMSGEND | UCPD_SR_TXMSGSENT | UCPD_SR_TXMSGDISC;
constexpr uint32_t kRxDataRegister = UCPD1_BASE + offsetof(UCPD_TypeDef, RXDR);
constexpr uint32_t kTxDataRegister = UCPD1_BASE + offsetof(UCPD_TypeDef, TXDR);
constexpr uint8_t kOrderedSetSop = 0;
}  // namespace

struct PowerUsbPd {
    KoraMessageQueue* message_queue;
    KoraThreadId owner;  // the power thread: the only one that takes from message_queue
    KoraTimer* cc_poll_timer;
    KoraTimer* pps_keep_alive_timer;
    KoraTimer* sink_request_timer;  // one-shot, tSinkRequest after a Wait
    KoraSemaphore* tx_idle_sem;
    KoraMutex* cap_mutex;
    PowerUsbPdCapability caps;
    uint8_t req_cap_id;
    uint32_t req_voltage;
    uint32_t req_current;
    bool req_pps;           // the request is for a programmable supply
    bool request_pending;   // our Request waits for Accept, Reject or Wait
    bool request_again;     // a Wait asked for it again after the sink request time
    // The contract in force (5 V at the passive current's expectations after any reset): what a
    // rejected request leaves in place.
    uint32_t contract_voltage;
    uint32_t contract_current;
    bool contract_pps;
    uint32_t rx_dma_ch;
    uint32_t tx_dma_ch;
    uint8_t cc_line;
    uint8_t cc_line_level;
    uint8_t cc_irq_last;
    PdMessage rx_msg;
    uint8_t rx_irq_ord_set;
    alignas(4) uint8_t tx_buf[32];
    uint8_t tx_len;
    uint8_t tx_ord_set;
    uint8_t tx_msg_id;
    uint8_t src_rev_id;
    uint8_t hrst_count;
    bool started;
    bool pps_keep_alive;
};

namespace {

uint32_t passive_current(uint8_t level) {
    if (level == 2) return 1500;
    if (level == 3) return 3000;
    return 500;
}

// The line a source shows itself on: exactly one CC line with a voltage state.
uint8_t active_line(uint8_t cc1, uint8_t cc2, uint8_t* level) {
    if (cc1 != 0 && cc2 == 0) {
        *level = cc1;
        return 1;
    }
    if (cc2 != 0 && cc1 == 0) {
        *level = cc2;
        return 2;
    }
    *level = 0;
    return 0;
}

PdMessage pd_event(PdEventId event) {
    PdMessage message;
    memset(&message, 0, sizeof message);
    message.event = event;
    return message;
}

void report_to_power(uint32_t voltage_mv, uint32_t current_ma) {
    auto* power = static_cast<Power*>(kora_record_open("power"));
    power_on_usb_pd_update(power, voltage_mv, current_ma);
    kora_record_close("power");
}

// ---- DMA ---------------------------------------------------------------------------------------

DMA_Channel_TypeDef& channel(uint32_t number) { return GPDMA1->CH[number]; }

void dma_stop(uint32_t number) {
    DMA_Channel_TypeDef& ch = channel(number);
    ch.CR = ch.CR | DMA_CCR_SUSP;
    ch.CR = DMA_CCR_RESET;
}

void rx_dma_arm(PowerUsbPd* pd) {
    DMA_Channel_TypeDef& ch = channel(pd->rx_dma_ch);
    ch.CR = DMA_CCR_RESET;
    ch.TR1 = DMA_CTR1_SDW(gpdma::DW::Byte) | DMA_CTR1_DDW(gpdma::DW::Byte) | DMA_CTR1_DINC;  // peripheral address fixed
    ch.TR2 = DMA_CTR2_REQSEL(GPDMA1_REQUEST_UCPD1_RX) | DMA_CTR2_DREQ(gpdma::DREQ::SourcePeripheral);
    ch.SAR = kRxDataRegister;
    ch.DAR = uint32_t(uintptr_t(pd->rx_msg.rx_done.data));
    ch.BR1 = sizeof pd->rx_msg.rx_done.data;
    ch.CR = DMA_CCR_PRIO(gpdma::PRIO::High) | DMA_CCR_EN;
}

void ucpd_dma_init(PowerUsbPd* pd) {
    kora_hal_dma_allocate_gpdma_channel(&pd->rx_dma_ch);
    kora_hal_dma_allocate_gpdma_channel(&pd->tx_dma_ch);
    kora_assert(pd->rx_dma_ch != 0 && pd->tx_dma_ch != 0);
    DMA_Channel_TypeDef& tx = channel(pd->tx_dma_ch);
    tx.CR = DMA_CCR_RESET;
    tx.TR1 = DMA_CTR1_SDW(gpdma::DW::Byte) | DMA_CTR1_SINC | DMA_CTR1_DDW(gpdma::DW::Byte);
    tx.TR2 = DMA_CTR2_REQSEL(GPDMA1_REQUEST_UCPD1_TX) | DMA_CTR2_DREQ(gpdma::DREQ::DestinationPeripheral);
    tx.DAR = kTxDataRegister;
}

// ---- transmit ------------------------------------------------------------------------------------

void ucpd_transmit(PowerUsbPd* pd, const uint8_t* data, uint8_t length, uint8_t ord_set) {
    kora_assert(ord_set == kOrderedSetSop);
    DMA_Channel_TypeDef& tx = channel(pd->tx_dma_ch);
    tx.CR = DMA_CCR_RESET;
    tx.TR1 = DMA_CTR1_SDW(gpdma::DW::Byte) | DMA_CTR1_SINC | DMA_CTR1_DDW(gpdma::DW::Byte);
    tx.TR2 = DMA_CTR2_REQSEL(GPDMA1_REQUEST_UCPD1_TX) | DMA_CTR2_DREQ(gpdma::DREQ::DestinationPeripheral);
    tx.SAR = uint32_t(uintptr_t(data));
    tx.DAR = kTxDataRegister;
    tx.BR1 = length;
    tx.CR = DMA_CCR_PRIO(gpdma::PRIO::High) | DMA_CCR_EN;
    UCPD1->TX_ORDSETR = UCPD_TX_ORDSET_SOP;
    UCPD1->TX_PAYSZR = length;
    UCPD1->CR = UCPD1->CR | UCPD_CR_TXSEND;
}

// Builds our message in tx_buf (the transmitter taken first) and sends it.
void pd_send(PowerUsbPd* pd, uint8_t msg_type, const uint32_t* objects, uint8_t count) {
    kora_check(kora_semaphore_acquire(pd->tx_idle_sem, KoraWaitForever) == KoraStatusOk);
    const PdHeaderSop0 header = pd_sink_header(msg_type, pd->src_rev_id, pd->tx_msg_id, count);
    pd->tx_len = uint8_t(pd_msg_build(pd->tx_buf, header, objects));
    pd->tx_ord_set = kOrderedSetSop;
    ucpd_transmit(pd, pd->tx_buf, pd->tx_len, pd->tx_ord_set);
}

// From the interrupt: the acknowledgement goes out at once, whether the transmitter was free.
void pd_send_goodcrc(PowerUsbPd* pd, uint8_t msg_id) {
    static uint8_t goodcrc[2];
    (void)kora_semaphore_acquire(pd->tx_idle_sem, 0);
    pd_msg_build(goodcrc, pd_sink_header(PdCtrlGoodCrc, pd->src_rev_id, msg_id, 0), nullptr);
    ucpd_transmit(pd, goodcrc, sizeof goodcrc, kOrderedSetSop);
}

void pd_send_not_supported(PowerUsbPd* pd) {
    pd_send(pd, pd->src_rev_id == pd_revision_3_0 ? PdCtrlNotSupported : PdCtrlReject, nullptr, 0);
}

void pd_send_sink_caps(PowerUsbPd* pd) { pd_send(pd, PdDataSinkCapabilities, pd_sink_caps, 2); }

// ---- interrupt -----------------------------------------------------------------------------------

void post_from_isr(PowerUsbPd* pd, const PdMessage& message, bool* posted = nullptr) {
    const bool ok = kora_message_queue_put(pd->message_queue, &message, 0) == KoraStatusOk;
    if (posted != nullptr) *posted = ok;
}

void ucpd_irq_handler(void* context) {
    auto* pd = static_cast<PowerUsbPd*>(context);
    const uint32_t sr = UCPD1->SR;
    const uint32_t imr = UCPD1->IMR;
    if (sr & (UCPD_SR_TYPECEVT1 | UCPD_SR_TYPECEVT2)) {
        UCPD1->ICR = UCPD_SR_TYPECEVT1 | UCPD_SR_TYPECEVT2;
        const uint32_t now = UCPD1->SR;
        const uint8_t cc1 = uint8_t(UCPD_SR_TYPEC_VSTATE_CC1.of(now));
        const uint8_t cc2 = uint8_t(UCPD_SR_TYPEC_VSTATE_CC2.of(now));
        UCPD1->CR = UCPD1->CR | UCPD_CR_CC1TCDIS | UCPD_CR_CC2TCDIS;
        const uint8_t states = uint8_t(cc1 << 2 | cc2);
        if (states != pd->cc_irq_last) {
            pd->cc_irq_last = states;
            PdMessage message = pd_event(PdEventIdCCState);
            message.cc_state.cc1 = cc1;
            message.cc_state.cc2 = cc2;
            post_from_isr(pd, message);
        }
    }
    if ((sr & UCPD_SR_RXORDDET) && (imr & UCPD_SR_RXORDDET)) {
        pd->rx_irq_ord_set = uint8_t(UCPD_RX_ORDSETR_RXORDSET.of(UCPD1->RX_ORDSETR));
        UCPD1->ICR = UCPD_SR_RXORDDET;
    }
    if ((sr & UCPD_SR_RXMSGEND) && (imr & UCPD_SR_RXMSGEND)) {
        dma_stop(pd->rx_dma_ch);
        if (sr & UCPD_SR_RXOVR) UCPD1->ICR = UCPD_SR_RXOVR;
        UCPD1->ICR = UCPD_SR_RXMSGEND;
        // A message shorter than its header says (or longer than the buffer) would be read with
        // the previous message's bytes behind it: it counts as a receive error, unacknowledged.
        const uint32_t size = UCPD1->RX_PAYSZR;
        const bool whole = size >= 2 && size <= sizeof pd->rx_msg.rx_done.data &&
                           size >= pd_msg_size(pd_msg_header(pd->rx_msg.rx_done.data));
        if ((sr & UCPD_SR_RXERR) || !whole) {
            post_from_isr(pd, pd_event(PdEventIdRxError));
        } else {
            pd->rx_msg.event = PdEventIdRxDone;
            pd->rx_msg.rx_done.ord_set_type = pd->rx_irq_ord_set;
            bool posted = false;
            post_from_isr(pd, pd->rx_msg, &posted);
            const PdHeaderSop0 header = pd_msg_header(pd->rx_msg.rx_done.data);
            if (posted && pd->rx_irq_ord_set == kOrderedSetSop && pd_is_ack_required(header, &pd->src_rev_id)) {
                pd_send_goodcrc(pd, uint8_t(header.msg_id));
            }
        }
        rx_dma_arm(pd);
    }
    if (sr & UCPD_SR_RXHRSTDET) {
        UCPD1->ICR = UCPD_SR_RXHRSTDET;
        post_from_isr(pd, pd_event(PdEventIdHrst));
    }
    if ((sr & UCPD_SR_TXMSGSENT) && (imr & UCPD_SR_TXMSGSENT)) {
        UCPD1->ICR = UCPD_SR_TXMSGSENT;
        kora_semaphore_release(pd->tx_idle_sem);
    }
    if ((sr & UCPD_SR_TXMSGDISC) && (imr & UCPD_SR_TXMSGDISC)) {
        UCPD1->ICR = UCPD_SR_TXMSGDISC;
        // The message never went out: the transmitter is free again, and PD's own retry and
        // timeout rules take over from here.
        kora_semaphore_release(pd->tx_idle_sem);
    }
}

// ---- CC lines ------------------------------------------------------------------------------------

// PD off on this port: receiver, receive DMA and the message interrupts (Type-C detection stays).
void pd_phy_off(PowerUsbPd* pd) {
    UCPD1->CR = UCPD1->CR & ~UCPD_CR_PHYRXEN;
    dma_stop(pd->rx_dma_ch);
    UCPD1->IMR = UCPD1->IMR & ~kMessageInterrupts;
}

// No contract: the line and the CC advertisement's current, told to the power service.
void pd_report_passive(PowerUsbPd* pd, uint32_t passive) {
    kora_mutex_acquire(pd->cap_mutex, KoraWaitForever);
    pd->caps.cc_line = pd->cc_line;
    pd->caps.passive_mode_current = passive;
    pd->caps.cap_number = 0;
    pd->caps.cap_id_current = 0;
    kora_mutex_release(pd->cap_mutex);
    report_to_power(5000, passive);
}

void pd_cc_line_change(PowerUsbPd* pd) {
    uint32_t passive = 500;
    if (pd->cc_line != 0) {
        UCPD1->CR = UCPD_CR_PHYCCSEL.with(UCPD1->CR, pd->cc_line == 1 ? ucpd::PHYCCSEL::Cc1 : ucpd::PHYCCSEL::Cc2);
        pd->tx_msg_id = 0;
        pd->src_rev_id = pd_revision_3_0;
        rx_dma_arm(pd);
        UCPD1->IMR = UCPD1->IMR | kMessageInterrupts;
        passive = passive_current(pd->cc_line_level);
    } else {
        pd_phy_off(pd);
    }
    pd_report_passive(pd, passive);
}

void pd_fallback(PowerUsbPd* pd) {
    pd_phy_off(pd);
    pd_report_passive(pd, passive_current(pd->cc_line_level));
}

void reset_expectations(PowerUsbPd* pd) {
    pd->req_voltage = 5000;
    pd->req_current = 0;
    pd->req_pps = false;
    pd->request_pending = false;
    pd->request_again = false;
    pd->contract_voltage = 5000;
    pd->contract_current = 0;
    pd->contract_pps = false;
}

void on_cc_state(PowerUsbPd* pd, uint8_t cc1, uint8_t cc2) {
    uint8_t level = 0;
    const uint8_t line = active_line(cc1, cc2, &level);
    if (line == pd->cc_line) return;
    pd->cc_line = line;
    pd->cc_line_level = level;
    KORA_LOG_D(TAG, "CC change line:%u level:%u", unsigned(line), unsigned(level));
    pd->pps_keep_alive = false;
    pd->hrst_count = 0;
    reset_expectations(pd);
    pd_cc_line_change(pd);
    if (line != 0) UCPD1->CR = UCPD1->CR | UCPD_CR_PHYRXEN;
}

// ---- start ---------------------------------------------------------------------------------------

void ucpd_init(PowerUsbPd* pd) {
    kora_hal_gpio_init_simple(&gpio_ucpd_cc1, GpioModeAnalog);
    kora_hal_gpio_init_simple(&gpio_ucpd_cc2, GpioModeAnalog);
    kora_hal_bus_enable(KoraHalBusUCPD1);
    kora_hal_bus_enable(KoraHalBusCRC);
    UCPD1->CFGR1 = UCPD_CFGR1_PSC_USBPDCLK(ucpd::PSC_USBPDCLK::Div2) | UCPD_CFGR1_TRANSWIN(9) | UCPD_CFGR1_IFRGAP(14) |
                   UCPD_CFGR1_HBITCLKDIV(13);
    UCPD1->CR = UCPD1->CR & ~UCPD_CR_FRSRXEN;
    ucpd_dma_init(pd);
    UCPD1->IMR = UCPD_SR_TYPECEVT1 | UCPD_SR_TYPECEVT2 | UCPD_SR_RXHRSTDET;
    UCPD1->CFGR1 = UCPD_CFGR1_RXORDSETEN.with(UCPD1->CFGR1, 0x009u);  // SOP and hard reset
    PWR->UCPDR = PWR->UCPDR | PWR_UCPDR_UCPD_DBDIS;
    UCPD1->CFGR1 = UCPD1->CFGR1 | UCPD_CFGR1_UCPDEN;
    UCPD1->CR = UCPD_CR_ANAMODE.with(UCPD_CR_ANASUBMODE.with(UCPD_CR_CCENABLE.with(UCPD1->CR, ucpd::CCENABLE::Both), 1),
                                     ucpd::ANAMODE::Sink);
    UCPD1->CFGR1 = UCPD1->CFGR1 | UCPD_CFGR1_RXDMAEN | UCPD_CFGR1_TXDMAEN;
    // The detectors flag a change of a line's voltage state: with nothing on either line (a
    // cable pulled just now) none comes. Waited for a while only; the CC polling catches up.
    const KoraHalCortexTimer timer = kora_hal_cortex_timer_get(kTypecStartUs);
    while ((UCPD1->SR & (UCPD_SR_TYPECEVT1 | UCPD_SR_TYPECEVT2)) == 0) {
        if (kora_hal_cortex_timer_is_expired(timer)) {
            KORA_LOG_W(TAG, "No Type-C event at start");
            break;
        }
        kora_hal_cortex_timer_spin(timer);
    }
    UCPD1->ICR = UCPD_SR_TYPECEVT1 | UCPD_SR_TYPECEVT2;
    kora_hal_interrupt_set_isr_ex(KoraHalInterruptIdUCPD1, KoraHalInterruptPriorityHighest, ucpd_irq_handler, pd);
}

void pd_reset_source(PowerUsbPd* pd) {
    const uint32_t sr = UCPD1->SR;
    const uint8_t cc1 = uint8_t(UCPD_SR_TYPEC_VSTATE_CC1.of(sr));
    const uint8_t cc2 = uint8_t(UCPD_SR_TYPEC_VSTATE_CC2.of(sr));
    pd->cc_irq_last = uint8_t(cc1 << 2 | cc2);
    pd->cc_line = active_line(cc1, cc2, &pd->cc_line_level);
    pd_cc_line_change(pd);
    if (pd->cc_line != 0) {
        UCPD1->CR = UCPD1->CR | UCPD_CR_TXHRST;
        UCPD1->CR = UCPD1->CR | UCPD_CR_PHYRXEN;
    }
}

void on_start(PowerUsbPd* pd) {
    kora_check(!pd->started);
    ucpd_init(pd);
    pd_reset_source(pd);
    UCPD1->CR = UCPD1->CR | UCPD_CR_CC1TCDIS | UCPD_CR_CC2TCDIS;
    kora_check(kora_timer_start(pd->cc_poll_timer, kCcPollMs) == KoraStatusOk);
    reset_expectations(pd);
    pd->started = true;
}

// ---- requests ------------------------------------------------------------------------------------

void pd_send_request(PowerUsbPd* pd, uint32_t voltage_mv, uint32_t current_ma) {
    kora_mutex_acquire(pd->cap_mutex, KoraWaitForever);
    const int index = pd_select_capability(&pd->caps, voltage_mv, current_ma);
    if (index < 0) {
        kora_mutex_release(pd->cap_mutex);
        return;
    }
    const PowerUsbPdCapabilityEntry entry = pd->caps.cap[index];
    kora_mutex_release(pd->cap_mutex);
    if (current_ma == 0) current_ma = entry.current_max;
    pd->req_voltage = voltage_mv;
    pd->req_current = current_ma;
    pd->req_cap_id = entry.pdo_id;
    pd->req_pps = !entry.is_fixed;
    pd->request_pending = true;
    pd->request_again = false;
    if (entry.is_fixed) {
        KORA_LOG_D(TAG, "Request fixed cap %u", unsigned(entry.pdo_id));
        kora_timer_stop(pd->pps_keep_alive_timer);
        pd->pps_keep_alive = false;
        const uint32_t rdo = pd_request_fixed(entry.pdo_id, current_ma).raw;
        pd_send(pd, PdDataRequest, &rdo, 1);
    } else {
        KORA_LOG_D(TAG, "Request PPS cap %u", unsigned(entry.pdo_id));
        const uint32_t rdo = pd_request_pps(entry.pdo_id, voltage_mv, current_ma).raw;
        pd_send(pd, PdDataRequest, &rdo, 1);
        kora_check(kora_timer_start(pd->pps_keep_alive_timer, kPpsKeepAliveMs) == KoraStatusOk);
    }
}

// The keep-alive runs while the contract is for a programmable supply (from a new request's
// point on: a rejected one leaves the contract as it was).
void pps_keep_alive_follow_contract(PowerUsbPd* pd) {
    pd->pps_keep_alive = false;
    if (pd->contract_pps) {
        kora_check(kora_timer_start(pd->pps_keep_alive_timer, kPpsKeepAliveMs) == KoraStatusOk);
    } else {
        kora_timer_stop(pd->pps_keep_alive_timer);
    }
}

// Reject or Wait: the answer to our Request (anything else is refused as unsupported). Either
// leaves the contract in force; after a Wait the same request goes again after tSinkRequest,
// while there is a contract to stay in meanwhile (without one the source starts over with new
// capabilities).
bool on_request_answer(PowerUsbPd* pd, uint8_t msg_type) {
    if (!pd->request_pending) return false;
    pd->request_pending = false;
    kora_mutex_acquire(pd->cap_mutex, KoraWaitForever);
    const uint8_t contract_cap_id = pd->caps.cap_id_current;
    kora_mutex_release(pd->cap_mutex);
    if (msg_type == PdCtrlWait && contract_cap_id != 0) {
        KORA_LOG_D(TAG, "Source busy, request again in %lu ms", (unsigned long)kSinkRequestMs);
        pd->request_again = true;
        kora_check(kora_timer_start(pd->sink_request_timer, kSinkRequestMs) == KoraStatusOk);
        return true;
    }
    KORA_LOG_W(TAG, "Request %s, contract kept", msg_type == PdCtrlWait ? "answered with Wait" : "rejected");
    pd->req_voltage = pd->contract_voltage;
    pd->req_current = pd->contract_current;
    pd->req_cap_id = contract_cap_id;
    pd->req_pps = pd->contract_pps;
    pps_keep_alive_follow_contract(pd);
    return true;
}

void on_hard_reset(PowerUsbPd* pd) {
    reset_expectations(pd);
    pd->pps_keep_alive = false;
    kora_timer_stop(pd->pps_keep_alive_timer);
    kora_mutex_acquire(pd->cap_mutex, KoraWaitForever);
    pd->caps.cap_id_current = 0;
    kora_mutex_release(pd->cap_mutex);
    KORA_LOG_W(TAG, "HRST");
    if (++pd->hrst_count > 2) {
        pd->hrst_count = 0;
        pd_fallback(pd);
        KORA_LOG_W(TAG, "Fallback to passive mode");
    }
}

void on_message(PowerUsbPd* pd, const PdMessage& message) {
    if (pd->cc_line == 0) return;
    if (message.rx_done.ord_set_type != kOrderedSetSop) {
        KORA_LOG_W(TAG, "Unknown Ordered Set type %u", unsigned(message.rx_done.ord_set_type));
        return;
    }
    const uint8_t* data = message.rx_done.data;
    const PdHeaderSop0 header = pd_msg_header(data);
    if (header.power_role != 1 || header.data_role != 1) return;
    if (header.extended) {
        pd_send_not_supported(pd);
        KORA_LOG_W(TAG, "Unsupported ext msg %u", unsigned(header.msg_type));
        return;
    }
    if (header.nb_objects == 0) {
        switch (header.msg_type) {
            case PdCtrlGoodCrc: pd->tx_msg_id = uint8_t((pd->tx_msg_id + 1) % 8); return;
            case PdCtrlAccept:
                pd->request_pending = false;
                kora_mutex_acquire(pd->cap_mutex, KoraWaitForever);
                pd->caps.cap_id_current = pd->req_cap_id;
                kora_mutex_release(pd->cap_mutex);
                return;
            case PdCtrlPsRdy:
                pd->contract_voltage = pd->req_voltage;
                pd->contract_current = pd->req_current;
                pd->contract_pps = pd->req_pps;
                if (pd->pps_keep_alive) {
                    pd->pps_keep_alive = false;
                } else {
                    report_to_power(pd->req_voltage, pd->req_current);
                }
                return;
            case PdCtrlReject:
            case PdCtrlWait:
                if (on_request_answer(pd, uint8_t(header.msg_type))) return;
                break;
            case PdCtrlGetSinkCap: pd_send_sink_caps(pd); return;
            default: break;
        }
        pd_send_not_supported(pd);
        KORA_LOG_W(TAG, "Unsupported control msg %u", unsigned(header.msg_type));
        return;
    }
    if (header.msg_type == PdDataSourceCapabilities) {
        uint32_t objects[pd_max_objects];
        for (uint8_t i = 0; i < header.nb_objects; ++i) objects[i] = pd_msg_object(data, i);
        kora_mutex_acquire(pd->cap_mutex, KoraWaitForever);
        const bool parsed = pd_msg_parse_capabilities(&pd->caps, objects, uint8_t(header.nb_objects));
        kora_mutex_release(pd->cap_mutex);
        // Asked at once: this thread is the queue's only reader, and a full queue would never
        // make room for a request posted to it.
        if (parsed) pd_send_request(pd, 5000, 0);
        return;
    }
    pd_send_not_supported(pd);
    KORA_LOG_W(TAG, "Unsupported data msg %u", unsigned(header.msg_type));
}

void post_from_timer(PowerUsbPd* pd, PdEventId event) {
    const PdMessage message = pd_event(event);
    (void)kora_message_queue_put(pd->message_queue, &message, 0);
}

void pd_cc_poll_callback(void* context) { post_from_timer(static_cast<PowerUsbPd*>(context), PdEventIdCCPoll); }
void pd_pps_keep_alive_callback(void* context) {
    post_from_timer(static_cast<PowerUsbPd*>(context), PdEventIdPpsKeepAlive);
}
void pd_sink_request_callback(void* context) { post_from_timer(static_cast<PowerUsbPd*>(context), PdEventIdRequestAgain); }

}  // namespace

PowerUsbPd* power_usb_pd_alloc(KoraMessageQueue** queue) {
    kora_assert(queue != nullptr);
    auto* pd = static_cast<PowerUsbPd*>(malloc(sizeof(PowerUsbPd)));
    memset(pd, 0, sizeof(PowerUsbPd));
    pd->message_queue = kora_message_queue_alloc(kQueueSlots, sizeof(PdMessage));
    pd->cc_poll_timer = kora_timer_alloc(pd_cc_poll_callback, KoraTimerTypePeriodic, pd);
    pd->pps_keep_alive_timer = kora_timer_alloc(pd_pps_keep_alive_callback, KoraTimerTypeOnce, pd);
    pd->sink_request_timer = kora_timer_alloc(pd_sink_request_callback, KoraTimerTypeOnce, pd);
    pd->tx_idle_sem = kora_semaphore_alloc(1, 1);
    pd->cap_mutex = kora_mutex_alloc(KoraMutexTypeNormal);
    pd->src_rev_id = pd_revision_3_0;
    pd->owner = kora_thread_get_current_id();
    reset_expectations(pd);
    *queue = pd->message_queue;
    return pd;
}

// Start and requests run at once on the power thread: posting them to the sink's queue, which
// only this thread empties, could wait for room forever.
void power_usb_pd_start(PowerUsbPd* sink) {
    kora_assert(sink != nullptr);
    kora_check(kora_thread_get_current_id() == sink->owner);
    on_start(sink);
}

void power_usb_pd_request_power(PowerUsbPd* sink, uint32_t voltage_mv, uint32_t current_ma) {
    kora_assert(sink != nullptr);
    kora_check(kora_thread_get_current_id() == sink->owner);
    pd_send_request(sink, voltage_mv, current_ma);
}

void power_usb_pd_get_capabilities(PowerUsbPd* sink, PowerUsbPdCapability* caps) {
    kora_assert(sink != nullptr && caps != nullptr);
    kora_mutex_acquire(sink->cap_mutex, KoraWaitForever);
    *caps = sink->caps;
    kora_mutex_release(sink->cap_mutex);
}

void power_usb_pd_msg_handler(void* object, void* context) {
    auto* pd = static_cast<PowerUsbPd*>(context);
    kora_assert(pd != nullptr && object == pd->message_queue);
    PdMessage message;
    kora_check(kora_message_queue_get(pd->message_queue, &message, 0) == KoraStatusOk);
    switch (message.event) {
        case PdEventIdCCState: on_cc_state(pd, message.cc_state.cc1, message.cc_state.cc2); break;
        case PdEventIdRxDone: on_message(pd, message); break;
        case PdEventIdRxError: KORA_LOG_W(TAG, "Rx error"); break;
        case PdEventIdHrst: on_hard_reset(pd); break;
        case PdEventIdCCPoll: UCPD1->CR = UCPD1->CR & ~(UCPD_CR_CC1TCDIS | UCPD_CR_CC2TCDIS); break;
        case PdEventIdStart: on_start(pd); break;
        case PdEventIdRequest:
            pd_send_request(pd, message.request_power.voltage_mv, message.request_power.current_ma);
            break;
        case PdEventIdPpsKeepAlive:
            pd->pps_keep_alive = true;
            pd_send_request(pd, pd->req_voltage, pd->req_current);
            break;
        case PdEventIdRequestAgain:
            // Only while the Wait's request still stands (no reset or newer request since).
            if (pd->request_again) pd_send_request(pd, pd->req_voltage, pd->req_current);
            break;
        default: break;
    }
}
