#pragma once
#include <memory>

#include "hidpp/channel.h"

namespace hidpp::detail {

// Tells the hook about `event` (when there is a hook); an exception escaping it is traced and
// the event lost.
void notify(ChannelObserver* hook, ChannelEvent event) noexcept;

}  // namespace hidpp::detail
