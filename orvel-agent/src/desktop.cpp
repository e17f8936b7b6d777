#include "orveld/desktop.h"

#include <string>
#include <system_error>

#include <fmt/format.h>

#include "orvel_log/log.h"

namespace orveld::desktop {
namespace {

constexpr std::string_view kTarget = "orveld::desktop";

std::string errno_text(int rc) { return std::system_category().message(rc < 0 ? -rc : rc); }

// The bus library's view of a failed call: the error reply's name and message when there was
// one, else the system error.
std::string call_failure(const sd_bus_error& error, int rc) {
    if (!sd_bus_error_is_set(&error)) return errno_text(rc);
    if (error.message == nullptr || *error.message == '\0') return error.name;
    return fmt::format("{}: {}", error.name, error.message);
}

struct ErrorFree {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~ErrorFree() { sd_bus_error_free(&error); }
};

}  // namespace

Result<Bus> connect(int interrupt) {
    sd_bus* raw = nullptr;
    const int rc = sd_bus_open_user(&raw);
    Bus bus(raw);
    if (rc < 0) return std::unexpected(Error(errno_text(rc)).context(context::kConnectingSessionBus));
    // Ready means the bus has answered Hello and given the connection its name.
    if (auto ready = await_ready(bus.get(), interrupt); !ready)
        return std::unexpected(std::move(ready.error()).context(context::kConnectingSessionBus));
    return bus;
}

Result<void> invoke_shortcut(sd_bus* bus, std::string_view component, std::string_view name,
                             std::chrono::microseconds timeout) {
    const std::string path = fmt::format("/component/{}", component);
    ORVEL_DEBUG(kTarget, "invoking a global shortcut", orvel_log::field("component", component),
                orvel_log::field("name", name));
    const auto fail = [&](std::string cause) {
        return std::unexpected(Error(cause).context(fmt::format("asking Plasma for \"{}\" ({})", name, component)));
    };

    sd_bus_message* raw = nullptr;
    int rc = sd_bus_message_new_method_call(bus, &raw, "org.kde.kglobalaccel", path.c_str(),
                                            "org.kde.kglobalaccel.Component", "invokeShortcut");
    if (rc < 0) return fail(errno_text(rc));
    BusMessage call(raw);
    const std::string shortcut(name);
    if ((rc = sd_bus_message_append(call.get(), "s", shortcut.c_str())) < 0) return fail(errno_text(rc));

    // Nothing else reads this connection: hand what arrived between calls (the bus's signals,
    // anyone's calls to our name, which get an error reply) to the library so it does not pile up.
    while (sd_bus_process(bus, nullptr) > 0) {
    }

    ErrorFree error;
    sd_bus_message* reply = nullptr;
    // At least a microsecond: 0 would mean the library's default, not "at once".
    const auto usec = static_cast<std::uint64_t>(std::max<std::int64_t>(timeout.count(), 1));
    rc = sd_bus_call(bus, call.get(), usec, &error.error, &reply);
    BusMessage answer(reply);  // its body, if any, means nothing here
    if (rc < 0) return fail(call_failure(error.error, rc));
    return {};
}

}  // namespace orveld::desktop
