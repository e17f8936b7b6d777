#pragma once
// A private session bus: a real dbus-daemon in a directory of its own, ended with the object
// or with the test process.
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "orvel_testing/scratch_dir.h"

namespace orvel_testing {

class PrivateBus {
public:
    // Starts dbus-daemon and waits until it prints its address. `policy` is extra XML placed
    // in the default policy after the rules that allow everything (for example a <deny/>).
    // Empty on failure, with the reason in `error`.
    static std::unique_ptr<PrivateBus> start(std::string& error, std::string_view policy = {});
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // The address to give DBUS_SESSION_BUS_ADDRESS or sd_bus_set_address.
    const std::string& address() const { return address_; }
    pid_t pid() const { return pid_; }

private:
    PrivateBus() = default;

    ScratchDir dir_;
    std::string address_;
    pid_t pid_ = -1;
};

}  // namespace orvel_testing
