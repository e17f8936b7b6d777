#pragma once
// Notifications felt on the mouse (stand-in until the monitor arrives: no arrivals ever).
#include <chrono>
#include <optional>
#include <string>

#include "hidpp/sync.h"
#include "orvel_core/config.h"
#include "orvel_device/link.h"

namespace orveld {

struct Arrival {
    std::string app;
    orvel_core::Urgency urgency = orvel_core::Urgency::Normal;
};

class Notifier {
public:
    static Notifier start(orvel_core::Notifications settings);

    hidpp::sync::Receiver<Arrival>& arrivals() { return arrivals_; }
    std::optional<std::chrono::steady_clock::time_point> due() const { return std::nullopt; }
    void arrived(const Arrival&, const orvel_device::Link&) {}
    void tick(const orvel_device::Link&) {}
    void reconfigure(orvel_core::Notifications settings, const orvel_device::Link*) { settings_ = std::move(settings); }

private:
    Notifier(orvel_core::Notifications settings, hidpp::sync::Receiver<Arrival> arrivals)
        : settings_(std::move(settings)), arrivals_(std::move(arrivals)) {}
    orvel_core::Notifications settings_;
    hidpp::sync::Receiver<Arrival> arrivals_;
    std::optional<hidpp::sync::Sender<Arrival>> sender_;
};

inline Notifier Notifier::start(orvel_core::Notifications settings) {
    auto [sender, receiver] = hidpp::sync::make_queue<Arrival>();
    Notifier notifier(std::move(settings), std::move(receiver));
    notifier.sender_.emplace(std::move(sender));
    return notifier;
}

}  // namespace orveld
