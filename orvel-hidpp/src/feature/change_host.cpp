// ChangeHost (0x1814).
#include "hidpp/feature/change_host.h"

namespace hidpp {

ChangeHost::ChangeHost(std::shared_ptr<Channel> channel, std::uint8_t device_index, std::uint8_t feature_index)
    : feature_(std::move(channel), device_index, feature_index) {}

std::expected<void, FeatureError> ChangeHost::set_current_host(std::uint8_t host) const {
    auto& channel = feature_.channel();
    // The function byte is built by hand, with function 1 in the high nibble and the software id
    // in the low nibble; software id 2 gives 0x12. The message is sent without waiting for any
    // reply.
    const auto function_byte = static_cast<std::uint8_t>(1 << 4 | channel.next_software_id());
    auto sent = channel.send_no_reply(
        Message::make_short(feature_.device_index(), feature_.feature_index(), function_byte, {host, 0, 0}));
    if (!sent) return std::unexpected(FeatureError::channel(std::move(sent.error())));
    return {};
}

}  // namespace hidpp
