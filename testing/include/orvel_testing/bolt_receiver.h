#pragma once
// The Bolt receiver stand-in (USB 0x046D:0xC548): HID++ 1.0 at device index 0xFF with its
// identity register 0xFB, and pairing slots 1 to 6, each empty (answering a HID++ 1.0 error),
// silent (an asleep device: nothing comes back) or paired to a mouse stand-in that answers
// for itself. Its own notifications are built on demand and pushed through the Simulator.
//
//   auto mouse = std::make_shared<MouseModel>();
//   auto receiver = std::make_shared<BoltReceiverModel>();
//   receiver->pair(2, mouse);
//   auto sim = std::make_shared<Simulator>(receiver);
//   SimulatedNode node(sim, bolt_receiver_node());
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "hidpp/protocol.h"
#include "orvel_testing/mouse.h"
#include "orvel_testing/simulator.h"
#include "orvel_testing/socketpair_transport.h"

namespace orvel_testing {

// HID++ 1.0 error codes the stand-in answers with.
inline constexpr std::uint8_t kErrorInvalidSubId = 0x01;
inline constexpr std::uint8_t kErrorInvalidAddress = 0x02;
inline constexpr std::uint8_t kErrorUnknownDevice = 0x08;

struct PairingSlot {
    enum class Kind { Empty, Silent, Paired };
    Kind kind = Kind::Empty;
    std::shared_ptr<MouseModel> mouse;  // when paired
};

struct ReceiverState {
    // Long register 0xFB, as the receiver answers it.
    std::array<std::uint8_t, 16> identity{'B', 'O', 'L', 'T', ' ', 'C', '5', '4', '8', ' ', '0', '4', '2', '1', 0, 0};
    std::array<PairingSlot, 6> slots{};  // slot n is slots[n - 1]
    // What an empty slot answers the protocol probe with.
    std::uint8_t empty_slot_error = kErrorUnknownDevice;
};

// What the host sees of a Bolt receiver's HID++ node.
NodeIdentity bolt_receiver_node();

class BoltReceiverModel : public Model {
public:
    explicit BoltReceiverModel(ReceiverState state = {});

    std::vector<hidpp::Message> answer(const hidpp::Message& request) override;

    // While a node serves this model, touch the state only inside Simulator::locked.
    ReceiverState& state() noexcept { return state_; }
    void pair(std::uint8_t slot, std::shared_ptr<MouseModel> mouse);
    void set_silent(std::uint8_t slot);

    // A receiver notification: sub-id with the payload r0 (the function byte) onwards, from
    // `device_index`; long when the payload has more than 4 bytes.
    static hidpp::Message notification(std::uint8_t device_index, std::uint8_t sub_id,
                                       std::vector<std::uint8_t> payload);

private:
    ReceiverState state_;
};

}  // namespace orvel_testing
