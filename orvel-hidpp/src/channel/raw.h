#pragma once
#include <expected>
#include <optional>

#include "hidpp/channel.h"

namespace hidpp::detail {

// Reads and parses the node's report descriptor for the kinds it accepts.
std::expected<ReportKinds, ChannelError> report_kinds_from_descriptor(const Transport& transport);

// The message as the node takes it: a short one becomes long on a node that takes only long
// reports; nothing when the node does not take its kind.
std::optional<Message> fit_kind(const Message& message, ReportKinds kinds) noexcept;

}  // namespace hidpp::detail
