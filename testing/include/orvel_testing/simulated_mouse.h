#pragma once
// Header-only: it needs the device layer, which the testing library sits below.
// The simulated MX Master 4 on a node of its own, or in a pairing slot of a simulated Bolt
// receiver, found the way discovery does it, and what tests ask of it: the requests it
// received, its state, its notifications.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "hidpp/channel.h"
#include "hidpp/feature/wireless_device_status.h"
#include "orvel_device/discover.h"
#include "orvel_device/link.h"
#include "orvel_testing/bolt_receiver.h"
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

    // Paired to a Bolt receiver in `slot` (1 to 6), the receiver's node found by discovery.
    SimulatedMouse(std::uint8_t slot, orvel_testing::MouseState state, hidpp::ChannelOptions options = {})
        : model_(std::make_shared<orvel_testing::MouseModel>(std::move(state))),
          receiver_(std::make_shared<orvel_testing::BoltReceiverModel>()),
          simulator_(std::make_shared<orvel_testing::Simulator>(receiver_)),
          node_(std::make_unique<orvel_testing::SimulatedNode>(simulator_, orvel_testing::bolt_receiver_node())),
          slot_(slot) {
        receiver_->pair(slot, model_);
        discover::Options discovery;
        discovery.open = [this](const NodeDescription&)
            -> std::expected<std::shared_ptr<const hidpp::Transport>, AccessError> { return node_->transport(); };
        discovery.channel = options;
        auto found = discover::probe(NodeDescription{}, discovery);
        if (!found || found->size() != 1) {
            ADD_FAILURE() << "the simulated mouse was not found behind the receiver";
            return;
        }
        link_.emplace(std::move(found->front()));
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
        simulator_->push(model_->notification(device_index(), feature_id, event, std::move(params)));
    }

    // Behind a receiver: the mouse drops its link (switched off, out of range). The receiver
    // says so and its slot answers nothing until link_back().
    void link_lost() {
        simulator_->locked([&] { receiver_->set_silent(slot_); });
        simulator_->push(connection(false));
    }
    // The mouse is back, having forgotten what was diverted: the receiver says so, and the
    // mouse broadcasts that it reconnected.
    void link_back() {
        simulator_->locked([&] {
            for (auto& control : model_->state().controls) control.divert = false;
            model_->state().thumbwheel_divert = false;
            model_->state().wheel_mode.divert = false;
            receiver_->pair(slot_, model_);
        });
        simulator_->push(connection(true));
        notify(hidpp::WirelessDeviceStatus::kId, 0, {0x01, 0x00, 0x00});
    }

private:
    std::uint8_t device_index() const { return receiver_ ? slot_ : hidpp::kNodeDeviceIndex; }
    // The receiver's connection notification (0x41) for the mouse's slot: a mouse (kind 2),
    // wireless product id 0xB042.
    hidpp::Message connection(bool established) const {
        const std::uint8_t flags = static_cast<std::uint8_t>(0x02 | (established ? 0x00 : 0x40));
        return orvel_testing::BoltReceiverModel::notification(slot_, 0x41, {0x10, flags, 0x42, 0xB0});
    }

    std::shared_ptr<orvel_testing::MouseModel> model_;
    std::shared_ptr<orvel_testing::BoltReceiverModel> receiver_;  // none for a mouse on its own node
    std::shared_ptr<orvel_testing::Simulator> simulator_;
    std::unique_ptr<orvel_testing::SimulatedNode> node_;
    std::uint8_t slot_ = 0;
    std::optional<Link> link_;
};

// The mouse's table without the feature `id`.
inline orvel_testing::MouseState without_feature(std::uint16_t id,
                                                 orvel_testing::MouseState state = orvel_testing::mx_master_4()) {
    std::erase_if(state.features, [&](const orvel_testing::FeatureSlot& slot) { return slot.id == id; });
    return state;
}

}  // namespace orvel_device::testing
