#include <stdlib.h>
#include <string.h>

#include "drivers/bq25798.h"
#include "kora/core/check.h"
#include "kora/core/critical.h"
#include "kora/core/event_loop.h"
#include "kora/core/kernel.h"
#include "kora/core/log.h"
#include "kora/core/mutex.h"
#include "kora/core/record.h"
#include "kora/core/semaphore.h"
#include "kora_hal/kora_hal_cortex.h"
#include "kora_hal/kora_hal_gpio.h"
#include "kora_hal/kora_hal_i2c.h"
#include "kora_hal/kora_hal_power.h"
#include "kora_hal/kora_hal_resources_pins.h"
#include "power.h"
#include "power_usb_pd.h"

#define TAG "Power"

namespace {
constexpr uint32_t kTickMs = 1000;
constexpr uint32_t kInitialInputLimitMa = 500;
constexpr uint32_t kInitialChargeLimitMa = 1500;
constexpr uint32_t kChargeVoltageLimitMv = 4200;
}  // namespace

struct Power {
    KoraEventLoop* event_loop;
    KoraMessageQueue* message_queue;
    KoraSemaphore* gpio_semaphore;
    PowerUsbPd* usb_pd;
    KoraPubSub* event_pubsub;
    struct {
        bool charger_alive;
        bool battery_ready;
        bool usb_connected;
        bool pd_initialized;
    } state;
    PowerInfo info;
    PowerPdInfo pd_info;
    uint32_t input_current_limit;
    uint32_t charger_current_limit;
    bool charger_enabled;
    PowerBatteryState battery_state;
    // The sink's newest report, waiting for the loop (kPdReportEvent); each report holds the
    // whole state, so a newer one replaces an older one not yet applied.
    struct {
        uint32_t voltage_mv;
        uint32_t current_ma;
    } pd_report;
};

static_assert(sizeof(void*) != 4 || sizeof(PowerMessage) == 16, "a request is 16 bytes on the device");
static_assert(sizeof(void*) != 4 || sizeof(PowerPdInfo) == 128);

namespace {

KoraHalI2cBusHandle* const bus = &kora_hal_i2c_handle_1;
// The loop's custom event: the sink's report in pd_report.
constexpr uint32_t kPdReportEvent = 0x01;

// Whole millivolts or milliamps as the log shows them: "9.000".
struct Milli {
    unsigned long whole, thousandths;
};
Milli milli(uint32_t value) { return Milli{value / 1000, value % 1000}; }

void publish(Power* power, PowerEventType type) {
    PowerEvent event = {type};
    kora_pubsub_publish(power->event_pubsub, &event);
}

void power_gpio_isr(void* context) {
    kora_assert(context != nullptr);
    kora_semaphore_release(static_cast<Power*>(context)->gpio_semaphore);
}

bool charging_status(uint8_t chg_stat) {
    return chg_stat == Bq25798ChargerStatusChargeStatTrickle || chg_stat == Bq25798ChargerStatusChargeStatPre ||
           chg_stat == Bq25798ChargerStatusChargeStatFast || chg_stat == Bq25798ChargerStatusChargeStatTaper ||
           chg_stat == Bq25798ChargerStatusChargeStatTopOff;
}

bool pd_qualifying_status(uint8_t chg_stat) {
    return chg_stat == Bq25798ChargerStatusChargeStatFast || chg_stat == Bq25798ChargerStatusChargeStatTaper ||
           chg_stat == Bq25798ChargerStatusChargeStatTopOff || chg_stat == Bq25798ChargerStatusChargeStatTermination;
}

void power_battery_state_transition(Power* power, PowerBatteryState next) {
    const PowerBatteryState old = power->battery_state;
    if (next == old) return;
    KORA_LOG_D(TAG, "Battery state transition: %s -> %s", power_battery_state_name(old), power_battery_state_name(next));
    static constexpr PowerEventType kStop[] = {PowerEventBatteryNormalStop, PowerEventBatteryLowStop,
                                               PowerEventBatteryCriticalStop};
    static constexpr PowerEventType kStart[] = {PowerEventBatteryNormalStart, PowerEventBatteryLowStart,
                                                PowerEventBatteryCriticalStart};
    if (old <= PowerBatteryStateCritical) publish(power, kStop[old]);
    power->battery_state = next;
    if (next <= PowerBatteryStateCritical) publish(power, kStart[next]);
}

// The charger's interrupt flags (registers 0x22-0x25 as one word): the word, then a line for
// each set flag the chip defines.
void power_print_interrupt_flags(uint32_t flags) {
    static const char* const kFlagNames[32] = {
        "\tVbus present",     "\tAC1 present",         "\tAC2 present",         "\tPower good",
        "\tPoor source",      "\tWatchdog",            "\tVindpm Votg",         "\tIindpm Iotg",
        "\tBC1.2 done",       "\tVbat present",        "\tThermal regulation",  nullptr,
        "\tVbus status",      nullptr,                 "\tICO status",          "\tCharge status",
        "\tTop off timer",    "\tPre charge timer",    "\tTrickle charge timer", "\tFast charge timer",
        "\tVsys min regulation", "\tADC done",         "\tDP DM done",          nullptr,
        "\tThermal shutdown", "\tThermal warm",        "\tThermal cool",        "\tThermal cold",
        "\tVbat OTG low",     nullptr,                 nullptr,                 nullptr,
    };
    KORA_LOG_D(TAG, "Charger Interrupt flags: %08lX", (unsigned long)flags);
    for (unsigned bit = 0; bit < 32; ++bit) {
        if ((flags & (1u << bit)) && kFlagNames[bit] != nullptr) KORA_LOG_D(TAG, "%s", kFlagNames[bit]);
    }
}

void power_on_interrupt(void* object, void* context) {
    kora_assert(context != nullptr);
    auto* power = static_cast<Power*>(context);
    kora_assert(object == power->gpio_semaphore);
    kora_check(kora_semaphore_acquire(power->gpio_semaphore, 0) == KoraStatusOk);
    kora_hal_i2c_acquire(bus);
    uint32_t flags = 0;
    bq25798_get_charger_irq_flags(bus, &flags);
    power_print_interrupt_flags(flags);
    Bq25798ChargerStatus status;
    memset(&status, 0, sizeof status);
    bq25798_get_charger_status(bus, &status);
    if (flags & 1u) {
        if (status.vbus_present) bq25798_set_input_current_limit(bus, power->input_current_limit);
        const bool connected = status.vbus_present != 0;
        const bool changed = connected != power->state.usb_connected;
        power->state.usb_connected = connected;
        if (changed) publish(power, PowerEventUsbConnectionStateUpdate);
    }
    bq25798_adc_enable(bus, true);
    kora_hal_i2c_release(bus);
}

// A charger that stops answering must not stop the device (it may be writing flash): the
// cycle is skipped, the last values stay and the failures in a row are counted.
bool power_read_charger(Power* power, Bq25798ChargerStatus* status, Bq25798AdcValues* adc) {
    Bq25798ChargerFault fault;
    kora_hal_i2c_acquire(bus);
    const bool ok = bq25798_get_charger_status(bus, status) && bq25798_get_charger_fault(bus, &fault) &&
                    bq25798_get_adc_values(bus, adc);
    kora_hal_i2c_release(bus);
    if (!ok) {
        ++power->info.charger_read_failures;
        KORA_LOG_E(TAG, "Charger read failed (%lu in a row), update skipped",
                   (unsigned long)power->info.charger_read_failures);
        return false;
    }
    power->info.charger_read_failures = 0;
    memcpy(power->info.debug.charger_fault, &fault, sizeof fault);
    memcpy(power->info.debug.charger_status, status, sizeof *status);
    return true;
}

void power_update_info(Power* power) {
    Bq25798ChargerStatus status;
    Bq25798AdcValues adc;
    memset(&status, 0, sizeof status);
    memset(&adc, 0, sizeof adc);
    if (!power_read_charger(power, &status, &adc)) return;

    if (!power->state.battery_ready && status.vbat_present_stat) {
        power->state.battery_ready = true;
        publish(power, PowerEventBatteryPresent);
        KORA_LOG_I(TAG, "Battery is ready");
    } else if (power->state.battery_ready && !status.vbat_present_stat) {
        power->state.battery_ready = false;
        publish(power, PowerEventBatteryNotPresent);
        KORA_LOG_I(TAG, "Battery is not present");
    }
    power->state.usb_connected = status.vbus_present != 0;

    PowerInfo& info = power->info;
    info.voltage_battery = power_filter_battery_voltage(info.voltage_battery, float(adc.bat_v));

    const bool charging = charging_status(status.chg_stat);
    if (charging != info.is_charging) {
        info.is_charging = charging;
        publish(power, PowerEventChargingStateUpdate);
    }
    const uint8_t charge = power_get_battery_charge(adc.bat_v, adc.bat_i, charging);
    if (charge != info.charge) {
        info.charge = charge;
        publish(power, PowerEventChargeAmountUpdate);
    }
    info.is_full_charged = status.chg_stat == Bq25798ChargerStatusChargeStatTermination;
    info.current_battery = adc.bat_i;
    info.current_usb = adc.usb_i;
    info.voltage_usb = float(adc.usb_v);
    info.temperature_charger = adc.temp_charger;
    info.temperature_battery = adc.temp_bat_pct;
    const uint32_t filtered_mv = uint32_t(info.voltage_battery);
    info.charge = power_get_battery_charge(filtered_mv, adc.bat_i, charging);
    info.charge_ilim_usb = power->input_current_limit;
    info.charge_ilim_battery = power->charger_current_limit;
    info.charge_enabled = power->charger_enabled;

    if (pd_qualifying_status(status.chg_stat) && !power->state.pd_initialized) {
        KORA_LOG_I(TAG, "Initializing USB PD");
        power->state.pd_initialized = true;
        power_usb_pd_start(power->usb_pd);
    }
    power_battery_state_transition(power, power_next_battery_state(power->battery_state, filtered_mv, charging));
}

void power_tick_callback(void* context) { power_update_info(static_cast<Power*>(context)); }

void power_handle_reboot(PowerRebootMode mode) {
    switch (mode) {
        case PowerRebootHardware:
            kora_hal_i2c_acquire(bus);
            bq25798_power_switch(bus, Bq25798PowerReset);
            kora_hal_i2c_release(bus);
            kora_delay_ms(100);
            kora_crash("Should never happen");
        case PowerRebootNormal:
            kora_hal_power_reset_917(false);
            kora_hal_power_reset();
        case PowerRebootNormalU5: kora_hal_power_reset();
        case PowerRebootNormal917: kora_hal_power_reset_917(false); break;
        case PowerRebootDfuU5: kora_hal_cortex_jump(KoraHalCortexJumpTypeSystemBootloader);
        case PowerRebootDfu917: kora_hal_power_reset_917(true); break;
    }
}

void power_handle_pd_update(Power* power, uint32_t voltage_mv, uint32_t current_ma) {
    const Milli v = milli(voltage_mv), a = milli(current_ma);
    KORA_LOG_I(TAG, "USB PD Mode: %lu.%03luV %lu.%03luA", v.whole, v.thousandths, a.whole, a.thousandths);
    PowerUsbPdCapability caps;
    power_usb_pd_get_capabilities(power->usb_pd, &caps);
    const Milli passive = milli(caps.passive_mode_current);
    KORA_LOG_I(TAG, "PD Capabilities: %u (default %lu.%03luA)", unsigned(caps.cap_number), passive.whole,
               passive.thousandths);
    for (uint8_t i = 0; i < caps.cap_number; ++i) {
        const PowerUsbPdCapabilityEntry& e = caps.cap[i];
        const Milli lo = milli(e.voltage_min), hi = milli(e.voltage_max), cur = milli(e.current_max);
        if (e.is_fixed) {
            KORA_LOG_I(TAG, "[%u] fixed %lu.%03luV %lu.%03luA", unsigned(e.pdo_id), hi.whole, hi.thousandths, cur.whole,
                       cur.thousandths);
        } else {
            KORA_LOG_I(TAG, "[%u] PPS %lu.%03lu-%lu.%03luV %lu.%03luA", unsigned(e.pdo_id), lo.whole, lo.thousandths,
                       hi.whole, hi.thousandths, cur.whole, cur.thousandths);
        }
    }
    PowerPdInfo& pd = power->pd_info;
    pd.voltage_set = voltage_mv;
    pd.current_max = current_ma;
    pd.cc_line = caps.cc_line;
    pd.cap_id = caps.cap_id_current;
    pd.passive_mode_current = caps.passive_mode_current;
    pd.cap_number = caps.cap_number;
    memcpy(pd.cap, caps.cap, sizeof pd.cap);
    if (voltage_mv == 5000 && caps.cap_number > 1 && power->state.pd_initialized) {
        power_usb_pd_request_power(power->usb_pd, 9000, 0);
    }
    power->input_current_limit = current_ma;
    kora_hal_i2c_acquire(bus);
    bq25798_set_input_current_limit(bus, current_ma);
    kora_hal_i2c_release(bus);
}

void power_custom_event_callback(uint32_t events, void* context) {
    auto* power = static_cast<Power*>(context);
    if (events & kPdReportEvent) {
        uint32_t voltage_mv, current_ma;
        {
            KoraCriticalSection critical;
            voltage_mv = power->pd_report.voltage_mv;
            current_ma = power->pd_report.current_ma;
        }
        power_handle_pd_update(power, voltage_mv, current_ma);
    }
}

void power_message_callback(void* object, void* context) {
    auto* power = static_cast<Power*>(context);
    kora_assert(power != nullptr && object == power->message_queue);
    PowerMessage message;
    kora_check(kora_message_queue_get(power->message_queue, &message, 0) == KoraStatusOk);
    switch (message.type) {
        case PowerMessageTypeOff:
            kora_hal_i2c_acquire(bus);
            bq25798_power_switch(bus, Bq25798PowerOff);
            kora_hal_i2c_release(bus);
            break;
        case PowerMessageTypeReboot: power_handle_reboot(message.reboot_mode); break;
        case PowerMessageTypeGetInfo:
            kora_assert(message.power_info != nullptr);
            *message.power_info = power->info;
            break;
        case PowerMessageTypeIsUsbConnected: *message.param_bool = power->state.usb_connected; break;
        case PowerMessageTypeIsBatteryReady: *message.param_bool = power->state.battery_ready; break;
        case PowerMessageTypeChargeEnable:
            power->charger_enabled = *message.param_bool;
            kora_hal_i2c_acquire(bus);
            bq25798_charge_enable(bus, power->charger_enabled);
            kora_hal_i2c_release(bus);
            break;
        case PowerMessageTypeSetChargeCurrent:
            power->charger_current_limit = uint32_t(*message.param_int);
            kora_hal_i2c_acquire(bus);
            bq25798_set_charge_current_limit(bus, power->charger_current_limit);
            kora_hal_i2c_release(bus);
            break;
        case PowerMessageTypePdGetInfo:
            kora_assert(message.pd_info != nullptr);
            *message.pd_info = power->pd_info;
            break;
        case PowerMessageTypePdRequest:
            if (power->state.battery_ready && power->state.pd_initialized) {
                power_usb_pd_request_power(power->usb_pd, uint32_t(*message.param_int), 0);
            }
            break;
        case PowerMessageTypeUsbPdUpdate:
            power_handle_pd_update(power, message.pd_mode.voltage, message.pd_mode.current);
            break;
        default: kora_crash();
    }
    if (message.lock != nullptr) kora_api_lock_release(message.lock);
}

Power* power_alloc() {
    auto* power = static_cast<Power*>(malloc(sizeof(Power)));
    memset(power, 0, sizeof(Power));
    power->event_loop = kora_event_loop_alloc();
    power->gpio_semaphore = kora_semaphore_alloc(1, 0);
    power->message_queue = kora_message_queue_alloc(4, sizeof(PowerMessage));
    power->input_current_limit = kInitialInputLimitMa;
    power->charger_current_limit = kInitialChargeLimitMa;
    power->charger_enabled = true;
    power->battery_state = PowerBatteryStateNormal;
    kora_event_loop_subscribe_message_queue(power->event_loop, power->message_queue, KoraEventLoopEventIn,
                                            power_message_callback, power);
    KoraMessageQueue* pd_queue = nullptr;
    power->usb_pd = power_usb_pd_alloc(&pd_queue);
    kora_event_loop_subscribe_message_queue(power->event_loop, pd_queue, KoraEventLoopEventIn,
                                            power_usb_pd_msg_handler, power->usb_pd);
    kora_event_loop_tick_set(power->event_loop, kTickMs, power_tick_callback, power);
    kora_event_loop_set_custom_event_callback(power->event_loop, power_custom_event_callback, power);
    power->event_pubsub = kora_pubsub_alloc();
    return power;
}

void power_run(Power* power) {
    KORA_LOG_I(TAG, "Configuring interrupt source");
    kora_event_loop_subscribe_semaphore(power->event_loop, power->gpio_semaphore, KoraEventLoopEventIn,
                                        power_on_interrupt, power);
    kora_hal_gpio_init(&gpio_bq25798_irq, GpioModeInterruptFall, GpioPullNo, GpioSpeedLow);
    kora_hal_gpio_add_int_callback(&gpio_bq25798_irq, power_gpio_isr, power);

    KORA_LOG_I(TAG, "Initializing charger");
    kora_hal_i2c_acquire(bus);
    power->state.charger_alive = bq25798_init(bus);
    if (power->state.charger_alive) {
        KORA_LOG_I(TAG, "Charger is ready");
        bq25798_reset(bus);
        bq25798_set_cfg(bus);
    } else {
        KORA_LOG_E(TAG, "Charger is absent");
    }
    Bq25798ChargerStatus status;
    memset(&status, 0, sizeof status);
    bq25798_get_charger_status(bus, &status);
    power->state.usb_connected = status.vbus_present != 0;
    if (status.vbat_present_stat) {
        power->state.battery_ready = true;
        publish(power, PowerEventBatteryPresent);
        KORA_LOG_I(TAG, "Battery is present");
    } else {
        power->state.battery_ready = false;
        publish(power, PowerEventBatteryNotPresent);
        KORA_LOG_I(TAG, "Battery is not present");
    }
    power->state.pd_initialized = false;
    power->info.voltage_battery = 0;
    bq25798_set_charge_current_limit(bus, power->charger_current_limit);
    bq25798_set_charge_voltage_limit(bus, kChargeVoltageLimitMv);
    kora_hal_i2c_release(bus);

    kora_record_create("power", power);
    KORA_LOG_I(TAG, "Running event loop");
    kora_event_loop_run(power->event_loop);
}

}  // namespace

int32_t power_srv_app(void* argument) {
    (void)argument;
    power_run(power_alloc());
    return 0;
}

void power_send_and_wait(Power* power, PowerMessage* message) {
    kora_assert(power != nullptr && message != nullptr);
    message->lock = kora_api_lock_alloc();
    kora_check(kora_message_queue_put(power->message_queue, message, KoraWaitForever) == KoraStatusOk);
    kora_api_lock_wait_and_free(message->lock);
}

bool power_is_battery_ready(Power* power) {
    bool ready = false;
    PowerMessage message;
    memset(&message, 0, sizeof message);
    message.type = PowerMessageTypeIsBatteryReady;
    message.param_bool = &ready;
    power_send_and_wait(power, &message);
    return ready;
}

// The sink reports on the power thread itself, which must not wait for room in its own request
// queue: the report goes to a slot of its own, and the loop applies the newest.
void power_on_usb_pd_update(Power* power, uint32_t voltage_mv, uint32_t current_ma) {
    kora_assert(power != nullptr);
    {
        KoraCriticalSection critical;
        power->pd_report.voltage_mv = voltage_mv;
        power->pd_report.current_ma = current_ma;
    }
    kora_event_loop_set_custom_event(power->event_loop, kPdReportEvent);
}

KoraPubSub* power_get_pubsub(Power* power) {
    kora_assert(power != nullptr);
    return power->event_pubsub;
}
