#pragma once
// Header-only: it needs the device layer, which the testing library sits below.
// The simulated MX Master 4 on a node of its own, identified the way discovery does it, and
// what tests ask of it: the requests it received, its state, its notifications.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "hidpp/channel.h"
#include "orvel_device/discover.h"
#include "orvel_device/link.h"
#include "orvel_testing/mouse.h"
#include "orvel_testing/simulated_node.h"
#include "orvel_testing/simulator.h"

namespace orvel_device::testing {

class SimulatedMouse {
public:
    explicit SimulatedMouse(orvel_testing::MouseState state = orvel_testing::mx_master_4(),
                            hidpp::ChannelOptions options = {},
                            orvel_testing::NodeIdentity node = orvel_testing::mouse_node())
        : model_(std::make_shared<orvel_testing::MouseModel>(std::move(state))),
          simulator_(std::make_shared<orvel_testing::Simulator>(model_)),
          node_(std::make_unique<orvel_testing::SimulatedNode>(simulator_, std::move(node))) {
        auto channel = hidpp::Channel::create(node_->transport(), nullptr, options);
        if (!channel) {
            ADD_FAILURE() << "no channel: " << channel.error().debug();
            return;
        }
        auto found = discover::identify(*channel, hidpp::kNodeDeviceIndex);
        if (!found || !*found) {
            ADD_FAILURE() << "the simulated mouse did not identify";
            return;
        }
        link_.emplace(std::move(**found));
    }

    // Drops the link (and with it the channel) before the node goes.
    ~SimulatedMouse() { link_.reset(); }

    const Link& link() const { return *link_; }
    std::optional<Link>& link_slot() { return link_; }
    orvel_testing::Simulator& simulator() const { return *simulator_; }
    orvel_testing::SimulatedNode& node() const { return *node_; }
    const orvel_testing::MouseModel& model() const { return *model_; }

    // Reads or changes the mouse's state while its node serves it.
    template <class F>
    auto state(F&& f) {
        return simulator_->locked([&] { return f(model_->state()); });
    }

    // The feature index of `feature_id` on this mouse.
    std::uint8_t index_of(std::uint16_t feature_id) const { return model_->index_of(feature_id); }

    // Every HID++ request received so far.
    std::vector<hidpp::Message> requests() const { return simulator_->requests(); }

    // Sends notification `event` of `feature_id`, as the mouse does on its own.
    void notify(std::uint16_t feature_id, std::uint8_t event, std::vector<std::uint8_t> params) {
        simulator_->push(model_->notification(hidpp::kNodeDeviceIndex, feature_id, event, std::move(params)));
    }

private:
    std::shared_ptr<orvel_testing::MouseModel> model_;
    std::shared_ptr<orvel_testing::Simulator> simulator_;
    std::unique_ptr<orvel_testing::SimulatedNode> node_;
    std::optional<Link> link_;
};

// The mouse's table without the feature `id`.
inline orvel_testing::MouseState without_feature(std::uint16_t id,
                                                 orvel_testing::MouseState state = orvel_testing::mx_master_4()) {
    std::erase_if(state.features, [&](const orvel_testing::FeatureSlot& slot) { return slot.id == id; });
    return state;
}

}  // namespace orvel_device::testing
