/*
 * Simulates a receiver node. Requests to the receiver's own device index get HID++ 1.0 register
 * answers. Requests to device indexes 1 through the slot count go to the pairing slot of that
 * number, and any other index gets an unknown-device error. A paired slot hands the request to its
 * mouse model, whose replies pass through unchanged. notification() builds the receiver's own
 * short or long reports for tests to push.
 */
#include "orvel_testing/bolt_receiver.h"

#include <algorithm>

namespace orvel_testing {
namespace {

constexpr std::uint8_t kIdentityRegister = 0xFB;

hidpp::Message hidpp10_error(const hidpp::Message& request, std::uint8_t code) {
    return error_report(request, {ErrorReply::Protocol::Hidpp10, code});
}

}  // namespace

NodeIdentity bolt_receiver_node() {
    return NodeIdentity{.vendor_id = 0x046D, .product_id = 0xC548, .kinds = hidpp::ReportKinds{true, true}};
}

BoltReceiverModel::BoltReceiverModel(ReceiverState state) : state_(std::move(state)) {}

void BoltReceiverModel::pair(std::uint8_t slot, std::shared_ptr<MouseModel> mouse) {
    // Slots are numbered from 1 but the vector from 0, so slot 0 or a slot past the end makes at()
    // throw std::out_of_range.
    state_.slots.at(slot - 1) = {PairingSlot::Kind::Paired, std::move(mouse)};
}

void BoltReceiverModel::set_silent(std::uint8_t slot) { state_.slots.at(slot - 1) = {PairingSlot::Kind::Silent, nullptr}; }

std::vector<hidpp::Message> BoltReceiverModel::answer(const hidpp::Message& request) {
    const auto index = request.device_index();
    if (index == hidpp::kNodeDeviceIndex) {
        // The receiver itself speaks HID++ 1.0 only.
        if (request.feature_index() == hidpp::kReadLongRegister) {
            // Register 0xFB is the only one the receiver reads back, and any other register byte
            // gets an invalid-address error.
            if (request.function_byte() != kIdentityRegister) return {hidpp10_error(request, kErrorInvalidAddress)};
            std::array<std::uint8_t, hidpp::Message::kLongParams> value{};
            std::copy(state_.identity.begin(), state_.identity.end(), value.begin());
            return {hidpp::Message::make_long(index, hidpp::kReadLongRegister, kIdentityRegister, value)};
        }
        return {hidpp10_error(request, kErrorInvalidSubId)};
    }
    // Index 0 and indexes past the last slot are unknown devices; index 3, for example, maps to
    // slots[2].
    if (index < 1 || index > state_.slots.size()) return {hidpp10_error(request, kErrorUnknownDevice)};
    const auto& slot = state_.slots[index - 1];
    switch (slot.kind) {
        case PairingSlot::Kind::Empty: return {hidpp10_error(request, state_.empty_slot_error)};
        case PairingSlot::Kind::Silent: return {};
        case PairingSlot::Kind::Paired: return slot.mouse->answer(request);
    }
    return {};
}

hidpp::Message BoltReceiverModel::notification(std::uint8_t device_index, std::uint8_t sub_id,
                                               std::vector<std::uint8_t> payload) {
    // An empty payload becomes one zero byte, because byte 0 goes where a request's function byte
    // would be. Up to four bytes make a zero-padded short report: {0x41, 0x04} gives byte 0x41 and
    // parameters {0x04, 0, 0}.
    payload.resize(std::max<std::size_t>(payload.size(), 1));
    if (payload.size() <= 4) {
        payload.resize(4);
        return hidpp::Message::make_short(device_index, sub_id, payload[0], {payload[1], payload[2], payload[3]});
    }
    // Longer payloads are padded or cut to 17 bytes, byte 0 plus 16 parameter bytes, so anything
    // past the 17th byte is dropped.
    payload.resize(17);
    std::array<std::uint8_t, hidpp::Message::kLongParams> params{};
    std::copy(payload.begin() + 1, payload.end(), params.begin());
    return hidpp::Message::make_long(device_index, sub_id, payload[0], params);
}

}  // namespace orvel_testing
