// The pending-request table on its own: admission, completion, reservation and takeover.
#include <gtest/gtest.h>

#include "../src/channel/pending.h"

namespace {

using namespace std::chrono_literals;
using hidpp::Message;
using hidpp::detail::Admitted;
using hidpp::detail::Clock;
using hidpp::detail::Header;
using hidpp::detail::Parked;
using hidpp::detail::ParkedUntil;
using hidpp::detail::PendingEntry;
using hidpp::detail::PendingTable;
using hidpp::detail::WaitStatus;

constexpr auto kReservation = 1000ms;

// Pairs the entry handed to the table with the receiving end of its one-shot, so a test can see
// what the table delivered to that request.
struct Made {
    PendingEntry entry;
    hidpp::detail::OneShotReceiver<Message> reply;
};

// The sender moves into the entry and the caller keeps the receiver. The header comes from the
// request, and the matcher is the HID++2.0 one for that request.
Made entry(std::uint64_t id, const Message& request, bool distinguish = false) {
    auto [sender, receiver] = hidpp::detail::make_oneshot<Message>();
    return {PendingEntry{hidpp::ReplyMatcher::hidpp20(request), id, 0, std::move(sender), Header::of(request), request,
                         distinguish},
            std::move(receiver)};
}

Message reply_to(const Message& request, std::uint8_t p0 = 0) {
    return Message::make_long(request.device_index(), request.feature_index(), request.function_byte(), {p0});
}

// A deadline of now makes this a non-blocking check: only a value already sent counts, and any
// other status yields nullopt.
std::optional<Message> received(hidpp::detail::OneShotReceiver<Message>& reply) {
    auto r = reply.wait_until(Clock::now(), {});
    return r.status == WaitStatus::Value ? r.value : std::nullopt;
}

// Every time given to the table is an offset from this one instant, so deadlines compare exactly.
const auto t0 = Clock::now();
const Message kCount = Message::make_short(0xFF, 0x01, 0x01, {0, 0, 0});

// park() returns the receiver that completion signals. After the first request completes with id
// 1, the parked waiter wakes and the same entry is admitted on retry.
TEST(PendingTable, ParksASecondRequestWithTheSameHeaderUntilTheFirstEnds) {
    PendingTable table(kReservation);
    auto first = entry(1, kCount);
    auto second = entry(2, kCount);
    ASSERT_TRUE(std::holds_alternative<Admitted>(table.admit(first.entry, t0)));
    ASSERT_TRUE(std::holds_alternative<Parked>(table.admit(second.entry, t0)));
    auto wake = table.park();

    EXPECT_EQ(table.complete(reply_to(kCount), t0), 1u);
    EXPECT_EQ(wake.wait_until(Clock::now(), {}).status, WaitStatus::Value);
    EXPECT_TRUE(std::holds_alternative<Admitted>(table.admit(second.entry, t0)));
}

// Report both matches a's error form (feature 0xFF, function byte 0x05, param 0x1A) and b's plain
// reply. Only the older entry gets it, and the newer stays in flight.
TEST(PendingTable, CompletesTheOldestOfTwoAcceptingRequests) {
    PendingTable table(kReservation);
    // Distinct headers (so both are admitted) with matchers that accept the same report.
    const auto a = Message::make_short(0xFF, 0x05, 0x1A, {});
    const auto b = Message::make_short(0xFF, 0xFF, 0x05, {0x1A});
    auto older = entry(1, a);
    auto newer = entry(2, b);
    ASSERT_TRUE(std::holds_alternative<Admitted>(table.admit(older.entry, t0)));
    ASSERT_TRUE(std::holds_alternative<Admitted>(table.admit(newer.entry, t0)));
    const auto both = Message::make_long(0xFF, 0xFF, 0x05, {0x1A, 0x05});
    EXPECT_EQ(table.complete(both, t0), 1u);
    EXPECT_EQ(received(older.reply), both);
    EXPECT_EQ(received(newer.reply), std::nullopt);
    EXPECT_EQ(table.inflight().size(), 1u);
}

// Release leaves a reservation with count 1, which parks a re-admission 10ms later until t0 +
// 1000ms. The late reply completes nothing, so the caller then offers it to absorb_stale, which
// swallows it and drops the reservation.
TEST(PendingTable, AReleasedRequestReservesItsHeaderAndSwallowsItsLateReply) {
    PendingTable table(kReservation);
    auto first = entry(1, kCount);
    table.admit(first.entry, t0);
    table.release(1, t0);
    ASSERT_EQ(table.stale().size(), 1u);
    EXPECT_EQ(table.stale()[0].count, 1u);

    auto again = entry(2, kCount);
    const auto admission = table.admit(again.entry, t0 + 10ms);
    ASSERT_TRUE(std::holds_alternative<ParkedUntil>(admission));
    EXPECT_EQ(std::get<ParkedUntil>(admission).deadline, t0 + kReservation);

    // The late reply completes nothing; the reservation swallows it and ends.
    EXPECT_EQ(table.complete(reply_to(kCount), t0), std::nullopt);
    EXPECT_TRUE(table.absorb_stale(reply_to(kCount)));
    EXPECT_TRUE(table.stale().empty());
    EXPECT_TRUE(std::holds_alternative<Admitted>(table.admit(again.entry, t0 + 20ms)));
}

// Reservations past their deadline still swallow replies until an admission purges them. Admission
// exactly at the deadline purges both, after which the other request's reply is no longer
// absorbed.
TEST(PendingTable, AnExpiredReservationSwallowsUntilTheNextAdmissionPurgesIt) {
    PendingTable table(kReservation);
    const auto other = Message::make_short(0xFF, 0x02, 0x11, {});
    for (auto [id, request] : {std::pair{1u, kCount}, std::pair{2u, other}}) {
        auto e = entry(id, request);
        table.admit(e.entry, t0);
        table.release(id, t0);
    }
    // Long past both deadlines, but no admission has purged them yet.
    EXPECT_TRUE(table.absorb_stale(reply_to(kCount)));

    auto third = entry(3, Message::make_short(0xFF, 0x03, 0x12, {}));
    table.admit(third.entry, t0 + kReservation);
    EXPECT_TRUE(table.stale().empty());
    EXPECT_FALSE(table.absorb_stale(reply_to(other)));
}

// A distinguished request for the identical message is admitted at once and carries count 1 from
// the reservation it replaces. After the reply with p0 = 1 completes id 2, a new reservation due
// 1000ms after that completion absorbs the reply with p0 = 2.
TEST(PendingTable, DistinguishedRequestTakesOverAReservationForTheIdenticalMessage) {
    PendingTable table(kReservation);
    auto first = entry(1, kCount, true);
    table.admit(first.entry, t0);
    table.release(1, t0);

    auto same = entry(2, kCount, true);
    ASSERT_TRUE(std::holds_alternative<Admitted>(table.admit(same.entry, t0 + 10ms)));
    EXPECT_TRUE(table.stale().empty());
    EXPECT_EQ(table.inflight().front().count, 1u);

    // The first matching reply completes it; its takeover becomes a reservation for the second.
    EXPECT_EQ(table.complete(reply_to(kCount, 1), t0 + 20ms), 2u);
    ASSERT_EQ(table.stale().size(), 1u);
    EXPECT_EQ(table.stale()[0].deadline, t0 + 20ms + kReservation);
    EXPECT_TRUE(table.absorb_stale(reply_to(kCount, 2)));
    EXPECT_TRUE(table.stale().empty());
}

// A different message (param 5) gets no takeover. It parks until the reservation's deadline and is
// admitted at exactly that time.
TEST(PendingTable, DistinguishedRequestWithAnotherMessageParksUntilTheReservationEnds) {
    PendingTable table(kReservation);
    auto first = entry(1, kCount, true);
    table.admit(first.entry, t0);
    table.release(1, t0);

    auto other = entry(2, Message::make_short(0xFF, 0x01, 0x01, {5, 0, 0}), true);
    const auto admission = table.admit(other.entry, t0 + 10ms);
    ASSERT_TRUE(std::holds_alternative<ParkedUntil>(admission));
    EXPECT_EQ(std::get<ParkedUntil>(admission).deadline, t0 + kReservation);
    EXPECT_TRUE(std::holds_alternative<Admitted>(table.admit(other.entry, t0 + kReservation)));
}

// A completed request has nothing left to reserve, so releasing it afterwards leaves both lists
// empty.
TEST(PendingTable, ReleasingAnAnsweredRequestChangesNothing) {
    PendingTable table(kReservation);
    auto first = entry(1, kCount);
    table.admit(first.entry, t0);
    table.complete(reply_to(kCount), t0);
    table.release(1, t0);
    EXPECT_TRUE(table.inflight().empty());
    EXPECT_TRUE(table.stale().empty());
}

// parked_count includes waiters whose receiver is already dropped. wake_parked clears them all and
// signals only the one still held.
TEST(PendingTable, WakingSkipsParkedRequestsThatHaveGone) {
    PendingTable table(kReservation);
    { auto gone = table.park(); }
    auto waiting = table.park();
    EXPECT_EQ(table.parked_count(), 2u);
    table.wake_parked();
    EXPECT_EQ(table.parked_count(), 0u);
    EXPECT_EQ(waiting.wait_until(Clock::now(), {}).status, WaitStatus::Value);
}

}  // namespace
