// The channel over a simulated node: requests and replies, the reader thread, observers, the
// hook, time-outs, reservations, parking, and shutdown.
#include <gtest/gtest.h>

#include "orvel_testing/interrupt_probe.h"
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <future>

#include "../src/channel/pending.h"
#include "hidpp/feature.h"
#include "hidpp/protocol/v10.h"
#include "orvel_log/log.h"
#include "support.h"

namespace {

using namespace hidpp_test;
using hidpp::ChannelError;
using hidpp::Message;
using hidpp::ReplyMatcher;
using hidpp::Request;
using orvel_testing::ErrorReply;
using orvel_testing::Fault;
using orvel_testing::Match;
using orvel_testing::NodeIdentity;
using orvel_testing::TableModel;

// Callers use it only on errors that carry a channel error, since the pointer is dereferenced as
// is.
ChannelError::Kind kind_of(const hidpp::FeatureError& e) { return e.channel_error()->kind(); }

// Requests that ended unanswered and whose header is still reserved, counted under the pending
// table's lock.
std::size_t stale_count(hidpp::Channel& channel) { return channel.pending().lock()->stale().size(); }
// Requests waiting to be sent because their header is in flight or reserved.
std::size_t parked_count(hidpp::Channel& channel) { return channel.pending().lock()->parked_count(); }

// Options for tests that need time-outs: 50 ms to answer by default, and a header reserved for a
// second after its request is abandoned.
hidpp::ChannelOptions short_timeout(std::chrono::milliseconds timeout = 50ms,
                                    std::chrono::milliseconds reservation = 1000ms) {
    hidpp::ChannelOptions options;
    options.request_timeout = timeout;
    options.stale_reservation = reservation;
    return options;
}

// Sixteen calls on one channel: ids count 1 to 15 and the sixteenth wraps to 1, so 0 is never
// used.
TEST(Channel, SoftwareIdsRunFromOneToFifteenThenStartOver) {
    Rig rig;
    hidpp::Feature feature(rig.channel, 0xFF, 0x01);
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(feature.call(0).has_value());
    std::vector<int> ids;
    for (const auto& m : rig.sim->requests()) ids.push_back(m.software_id());
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 1}));
}

// Watch yields what observers saw in order; the reply comes first marked matched, then an
// unsolicited report marked unmatched.
TEST(Channel, ObserversSeeRepliesAsMatchedAndOtherReportsAsUnmatched) {
    Rig rig;
    Watch watch(*rig.channel);
    const auto reply = hidpp::Feature(rig.channel, 0xFF, 0x04).call(0, {1, 2, 3});
    ASSERT_TRUE(reply.has_value());
    auto seen = watch.next();
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->matched);
    EXPECT_EQ(seen->message, *reply);

    // Same feature index as the finished call, but with no request waiting it can match nothing.
    const auto notification = Message::make_short(0xFF, 0x04, 0x00, {9, 9, 9});
    rig.sim->push(notification);
    seen = watch.next();
    ASSERT_TRUE(seen);
    EXPECT_FALSE(seen->matched);
    EXPECT_EQ(seen->message, notification);
}

TEST(Channel, ReportThatIsNotHidppIsDroppedBeforeTheObservers) {
    orvel_log::Capture capture;
    auto hook = std::make_shared<RecordingHook>();
    Rig rig(std::make_shared<orvel_testing::EchoModel>(), {}, {}, hook);
    Watch watch(*rig.channel);
    std::vector<std::uint8_t> wrong(7, 0);
    // 0x11 is the long report id, but a long report is 20 bytes; at seven bytes this report fits
    // neither form.
    wrong[0] = 0x11;
    rig.sim->push(wrong);
    // Reports are read in order, so if the marker is the first thing seen, the wrong report was
    // dropped before any observer.
    const auto marker = Message::make_short(0xFF, 0x01, 0x00);
    rig.sim->push(marker);

    const auto seen = watch.next();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->message, marker);  // the wrong report never reached the observer
    const auto dropped = capture.with_message("report not HID++ — dropped");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(*dropped[0].find("len"), "7");
    const auto events = hook->events();
    ASSERT_FALSE(events.empty());
    const auto* not_hidpp = std::get_if<hidpp::ChannelEvent::NotHidpp>(&events.front().event);
    ASSERT_NE(not_hidpp, nullptr);
    // The hook still gets the dropped report, with its length.
    EXPECT_EQ(not_hidpp->report.length, 7u);
}

TEST(Channel, HookSeesEachRequestSentReceivedAndEnded) {
    auto hook = std::make_shared<RecordingHook>();
    Rig rig(std::make_shared<orvel_testing::EchoModel>(), {}, {}, hook);
    hidpp::Feature feature(rig.channel, 0xFF, 0x03);
    ASSERT_TRUE(feature.call(1).has_value());
    ASSERT_TRUE(feature.call(2).has_value());
    // Three events per call: sent, received and outcome. The reader's event may come after the
    // requester's, so this polls instead of checking once.
    ASSERT_TRUE(eventually([&] { return hook->events().size() == 6; }));

    // The requesting thread tells "sent" and the outcome; the reader tells "received", in
    // between or just after the outcome.
    std::vector<std::string> requester, reader;
    for (const auto& e : hook->events()) {
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, hidpp::ChannelEvent::Sent>)
                    requester.push_back(fmt::format("sent {} {}", v.report.length, v.request_id.value_or(0)));
                else if constexpr (std::is_same_v<T, hidpp::ChannelEvent::Outcome>)
                    requester.push_back(fmt::format("outcome {} {}", v.request_id, static_cast<int>(v.code)));
                else if constexpr (std::is_same_v<T, hidpp::ChannelEvent::Received>)
                    reader.push_back(fmt::format("received {} {}", v.report.length, v.request_id.value_or(0)));
                else
                    reader.push_back("not hidpp");
            },
            e.event);
    }
    // Each request goes out as a 7-byte short report with its request id, and both end with
    // outcome code 0.
    EXPECT_EQ(requester, (std::vector<std::string>{"sent 7 1", "outcome 1 0", "sent 7 2", "outcome 2 0"}));
    // The echo model answers each with a 20-byte long report, tied to the same request ids.
    EXPECT_EQ(reader, (std::vector<std::string>{"received 20 1", "received 20 2"}));
}

// Throws on every event it is given, on whichever thread reports it.
class ThrowingHook : public hidpp::ChannelObserver {
public:
    void observe(hidpp::ChannelEvent) override { throw std::runtime_error("hook failed"); }
};

TEST(Channel, HookThatThrowsIsTracedAndIgnored) {
    orvel_log::Capture capture;
    Rig rig(std::make_shared<orvel_testing::EchoModel>(), {}, {}, std::make_shared<ThrowingHook>());
    // The request still succeeds although the hook throws on each of its events.
    EXPECT_TRUE(hidpp::Feature(rig.channel, 0xFF, 0x03).call(1).has_value());
    const auto ignored = capture.with_message("channel observer panicked — observation ignored");
    ASSERT_GE(ignored.size(), 2u);  // sent, and the outcome on this thread at least
    EXPECT_EQ(ignored[0].target, "hidpp::channel::observation");
}

TEST(Channel, ObserverThatThrowsIsTracedAndTheReaderGoesOn) {
    orvel_log::Capture capture;
    Rig rig;
    // The registration is kept in a variable because dropping it would unregister the observer at
    // once.
    const auto throwing = rig.channel->observe([](const Message&, bool) { throw std::runtime_error("observer failed"); });
    Watch watch(*rig.channel);
    for (int i = 0; i < 2; ++i) rig.sim->push(Message::make_short(0xFF, 0x01, 0x00));
    // Both pushed reports got past the throwing observer to the Watch.
    ASSERT_TRUE(watch.next() && watch.next());
    // The reader read the reply after it had offered both reports to every observer.
    EXPECT_TRUE(hidpp::Feature(rig.channel, 0xFF, 0x03).call(1).has_value());
    const auto ignored = capture.with_message("channel observer panicked — observation ignored");
    ASSERT_GE(ignored.size(), 2u);
    EXPECT_EQ(ignored[0].target, "hidpp::channel::observation");
}

// Dropping a registration while its observer runs returns only once the call has returned, so
// nothing the observer uses is gone under it.
TEST(Channel, DroppingARegistrationWaitsForItsObserverToReturn) {
    Rig rig;
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, may_return = false, returned = false;
    // The observer blocks only on its first call, until may_return is set; any later call returns
    // at once because entered is already true.
    auto registration = std::make_unique<hidpp::ObserverRegistration>(rig.channel->observe([&](const Message&, bool) {
        std::unique_lock lock(mutex);
        if (entered) return;
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return may_return; });
        returned = true;
    }));
    rig.sim->push(Message::make_short(0xFF, 0x01, 0x00));
    {
        std::unique_lock lock(mutex);
        // Waits until the observer is inside its first call and blocked there.
        ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return entered; }));
    }
    // Set just before reset, so the main thread knows the drop has begun before it lets the
    // observer go.
    std::atomic<bool> dropping = false;
    auto dropped = std::async(std::launch::async, [&] {
        dropping = true;
        registration.reset();
        std::lock_guard lock(mutex);
        // Read after reset has returned: true only if reset waited for the observer to finish.
        return returned;
    });
    ASSERT_TRUE(eventually([&] { return dropping.load(); }));
    {
        std::lock_guard lock(mutex);
        may_return = true;
    }
    changed.notify_all();
    EXPECT_TRUE(dropped.get());
}

TEST(Channel, AnObserverMayUnregisterItselfWhileItRuns) {
    Rig rig;
    Watch watch(*rig.channel);
    // The count and the registration live in shared pointers the observer captures, so they stay
    // valid for it on the reader thread.
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto own = std::make_shared<hidpp::ObserverRegistration>();
    *own = rig.channel->observe([calls, own](const Message&, bool) {
        ++*calls;
        *own = hidpp::ObserverRegistration();  // drops this very observer
    });
    // Two reports, but only the first may reach the observer; the Watch shows both were handled
    // before the count is checked.
    for (int i = 0; i < 2; ++i) rig.sim->push(Message::make_short(0xFF, 0x01, 0x00));
    ASSERT_TRUE(watch.next() && watch.next());
    EXPECT_EQ(calls->load(), 1);
}

// Holds the last share of its channel and drops it from the reader thread.
class LastShareHook : public hidpp::ChannelObserver {
public:
    void observe(hidpp::ChannelEvent event) override {
        // On the first received report it releases the only channel pointer, so the channel is
        // destroyed on the reader thread itself.
        if (std::holds_alternative<hidpp::ChannelEvent::Received>(event.event)) channel.reset();
    }
    std::shared_ptr<hidpp::Channel> channel;
};

TEST(Channel, DroppingTheLastShareOnTheReaderThreadLetsTheReaderEnd) {
    auto sim = std::make_shared<orvel_testing::Simulator>(std::make_shared<orvel_testing::EchoModel>());
    orvel_testing::SimulatedNode node(sim);
    // Does not keep the transport alive, so its use count shows who else still holds it.
    const std::weak_ptr<const hidpp::Transport> transport = node.transport();
    auto hook = std::make_shared<LastShareHook>();
    // The hook holds the only share of the channel.
    hook->channel = hidpp::Channel::create(node.transport(), hook).value();
    sim->push(Message::make_short(0xFF, 0x01, 0x00));
    // The reader ends on its own and lets go of its share of the transport.
    EXPECT_TRUE(eventually([&] { return transport.use_count() == 1; }));
}

TEST(Channel, OlderOfTwoAcceptingRequestsGetsTheReportAndTheNewerKeepsWaiting) {
    Rig rig(std::make_shared<TableModel>());  // answers nothing
    // Distinct headers, so both are in flight, whose matchers both accept `both`.
    const auto a = Request::make_short(0xFF, 0x05, 1, 0xA);
    const auto b = Request::make_short(0xFF, 0xFF, 0, 5, {0x1A, 0, 0});
    auto older = std::async(std::launch::async, [&] { return rig.channel->request(a, ReplyMatcher::hidpp20(a.message()), false); });
    // Waits until a is on the wire, so it is the older of the two.
    ASSERT_TRUE(rig.sim->wait_received(1, 5s));
    auto newer = std::async(std::launch::async, [&] { return rig.channel->request(b, ReplyMatcher::hidpp20(b.message()), false); });
    ASSERT_TRUE(rig.sim->wait_received(2, 5s));

    // both uses b's feature index 0xFF and byte 0x05 and names a's feature 0x05 and byte 0x1A in
    // its parameters, so each matcher accepts it and age decides.
    const auto both = Message::make_long(0xFF, 0xFF, 0x05, {0x1A, 0x05});
    rig.sim->push(both);
    EXPECT_EQ(older.get(), both);
    // Checks without blocking that the newer request is still waiting.
    EXPECT_EQ(newer.wait_for(0s), std::future_status::timeout);
    // Only b is left waiting, and it takes this report.
    const auto own = Message::make_long(0xFF, 0xFF, 0x05, {0x77});
    rig.sim->push(own);
    EXPECT_EQ(newer.get(), own);
}

TEST(Channel, TimedOutRequestIsTracedAndItsLateReplySwallowedButStillObserved) {
    orvel_log::Capture capture;
    auto hook = std::make_shared<RecordingHook>();
    Rig rig(std::make_shared<orvel_testing::EchoModel>(), short_timeout(), {}, hook);
    // The simulator keeps each reply until released, so the request surely times out.
    rig.sim->add_fault({.hold = true});
    Watch watch(*rig.channel);

    const auto result = hidpp::Feature(rig.channel, 0xFF, 0x02).call(0);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(kind_of(result.error()), ChannelError::Kind::Timeout);
    // The hook records one outcome, a time-out.
    EXPECT_EQ(hook->outcomes(), std::vector{hidpp::OutcomeCode::Timeout});
    const auto no_response = capture.with_message("hidpp no response");
    ASSERT_EQ(no_response.size(), 1u);
    EXPECT_EQ(no_response[0].target, "hidpp::channel::pending");
    EXPECT_EQ(*no_response[0].find("error"), "Timeout");
    // After the time-out the header stays reserved, as one stale entry.
    EXPECT_EQ(stale_count(*rig.channel), 1u);

    // The device may take the request in only after the time-out; its reply is held from then.
    ASSERT_TRUE(rig.sim->wait_received(1, 5s));
    // Releases the one held reply, which arrives after its request gave up.
    ASSERT_EQ(rig.sim->release_held(), 1u);
    const auto seen = watch.next();
    ASSERT_TRUE(seen);
    EXPECT_FALSE(seen->matched);
    const auto raw = capture.with_message("raw report received");
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(*raw[0].find("stale"), "true");
    EXPECT_EQ(*raw[0].find("matched"), "false");
    // The late reply is logged as stale and unmatched, with no request pending.
    EXPECT_EQ(*raw[0].find("pending_count"), "0");
    EXPECT_EQ(*raw[0].find("len"), "20");
    // The payload starts 0x11, 0xFF, 0x02, 0x01: the long report id, device 0xFF, feature index
    // 0x02, and the function byte carrying software id 1.
    EXPECT_EQ(*raw[0].find("payload"), "[11, ff, 02, 01, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00]");
    // The late reply frees the reserved header.
    EXPECT_EQ(stale_count(*rig.channel), 0u);
}

// A time-out costs its request: the next request of the sequence goes after a ping that the
// node answers. A node that misses the ping, or a second request, or the grace after the first
// time-out, stops the sequence: the rest is not sent.
TEST(Channel, ASequenceGoesOnAfterALostReplyAndStopsWhenTheNodeFallsSilent) {
    using Clock = std::chrono::steady_clock;
    // The answered requests too must come back within the time-out on a loaded machine.
    constexpr auto kTimeout = 4s;
    // Function 1 of feature index 0, the same request the probe sends.
    const auto ping = Match{.feature_index = 0x00, .function = 1};
    const auto request = [](std::uint8_t function) { return Match{.feature_index = 0x02, .function = function}; };
    struct Case {
        const char* name;
        std::vector<Fault> faults;
        bool third_answered;
        // Sent: the two calls, then the ping and what the sequence still sent.
        std::size_t sent;
        unsigned third_unsent;  // the node never saw it
    };
    // With one lost reply, calls 0 and 1, the ping and call 2 make four sent. With a silent ping,
    // call 2 is never sent, three in all. With call 2 also silent, four are sent, but the sequence
    // stalls after its second unanswered request.
    const Case cases[] = {
        {"one lost reply", {{.match = request(1), .silent = true}}, true, 4, 0},
        {"the node silent from then on",
         {{.match = request(1), .silent = true}, {.match = ping, .silent = true}}, false, 3, 1},
        {"a second request unanswered",
         {{.match = request(1), .silent = true}, {.match = request(2), .silent = true}}, false, 4, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh channel and fault list for each case, so no case inherits another's state.
        Rig rig(std::make_shared<orvel_testing::EchoModel>(), short_timeout(kTimeout));
        for (const auto& fault : c.faults) rig.sim->add_fault(fault);
        const hidpp::Feature feature(rig.channel, 0xFF, 0x02);
        {
            // Covers this thread's requests until it leaves scope.
            hidpp::Channel::Sequence sequence(*rig.channel);
            EXPECT_TRUE(feature.call(0).has_value());
            // Call 1 is the one whose reply is lost.
            ASSERT_FALSE(feature.call(1).has_value());
            EXPECT_FALSE(sequence.stalled());
            // One request has gone unanswered, but a single time-out does not stall the sequence.
            EXPECT_EQ(sequence.unanswered(), 1u);
            const auto timed_out = Clock::now();
            const auto third = feature.call(2);
            // Whatever the node does, the rest of the sequence ends within the grace, and the
            // slack of a loaded machine, not a time-out.
            EXPECT_LT(Clock::now() - timed_out, rig.channel->options().after_timeout + 1500ms);
            EXPECT_EQ(third.has_value(), c.third_answered);
            EXPECT_EQ(sequence.unsent(), c.third_unsent);
            EXPECT_EQ(sequence.stalled(), !c.third_answered);
            {
                hidpp::Channel::Sequence inner(*rig.channel);  // joins the open one
                EXPECT_EQ(inner.stalled(), !c.third_answered);
            }
            if (!c.third_answered) {
                // Once stalled, a further call in the sequence is refused as cancelled without
                // being sent, and counted as unsent.
                const auto skipped = feature.call(3);
                ASSERT_FALSE(skipped.has_value());
                EXPECT_EQ(kind_of(skipped.error()), ChannelError::Kind::Cancelled);
                EXPECT_EQ(sequence.unsent(), c.third_unsent + 1);
                // Another thread's requests are not part of it.
                std::thread([&] { EXPECT_TRUE(feature.call(4).has_value()); }).join();
                // The other thread's success does not lift this thread's stall.
                EXPECT_TRUE(rig.channel->sequence_stalled());
            }
            EXPECT_EQ(rig.sim->requests().size(), c.sent + (c.third_answered ? 0 : 1));
        }
        // Leaving the scope ends the sequence and its stall.
        EXPECT_FALSE(rig.channel->sequence_stalled());
        rig.sim->clear_faults();
        // With faults cleared, a call outside any sequence is sent and answered.
        EXPECT_TRUE(feature.call(5).has_value());  // a new sequence, or none, sends again
    }
}

TEST(Channel, ASequencesStopAbandonsTheRequestInFlightAndSendsNothingMore) {
    // With a 60 s time-out and a node that never answers, only the stop can end the call quickly.
    Rig rig(std::make_shared<orvel_testing::EchoModel>(), short_timeout(60s));
    rig.sim->add_fault({.silent = true});
    const hidpp::Feature feature(rig.channel, 0xFF, 0x02);
    std::stop_source stop;
    // The sequence carries the stop token, so stopping ends the request in flight as well as the
    // sequence.
    hidpp::Channel::Sequence sequence(*rig.channel, stop.get_token());
    std::thread stopper([&] {
        // Stops only once the node has the request, so the stop meets a request in flight.
        EXPECT_TRUE(rig.sim->wait_received(1, 20s));
        stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    const auto abandoned = feature.call(0);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // not the request's own 60 s
    ASSERT_FALSE(abandoned.has_value());
    EXPECT_EQ(kind_of(abandoned.error()), ChannelError::Kind::Cancelled);
    EXPECT_TRUE(sequence.stalled());
    EXPECT_FALSE(feature.call(1).has_value());
    // Nothing after the stop reached the node: one request in total.
    EXPECT_EQ(rig.sim->requests().size(), 1u);
}

TEST(Channel, RepliesThatMatchNoRequestOnlyReachTheObservers) {
    struct Case {
        const char* name;
        Fault fault;
        bool answered;
    };
    const Case cases[] = {
        {"a duplicate after the reply", {.copies = 2}, true},
        {"a wrong software id", {.software_id = 9}, false},
    };
    for (const auto& c : cases) {
        Rig rig(std::make_shared<orvel_testing::EchoModel>(), short_timeout(300ms));
        rig.sim->add_fault(c.fault);
        Watch watch(*rig.channel);
        const auto r = hidpp::Feature(rig.channel, 0xFF, 0x02).call(0);
        EXPECT_EQ(r.has_value(), c.answered) << c.name;
        std::vector<bool> matched;
        // The answered case expects two observed reports, matched then unmatched; the other only
        // the unmatched reply.
        for (std::size_t i = 0; i < (c.answered ? 2u : 1u); ++i) {
            const auto seen = watch.next();
            ASSERT_TRUE(seen) << c.name;
            matched.push_back(seen->matched);
        }
        EXPECT_EQ(matched, (c.answered ? std::vector{true, false} : std::vector{false})) << c.name;
    }
}

TEST(Channel, RequestWithTheHeaderOfATimedOutOneWaitsForTheReservation) {
    orvel_log::Capture capture;
    auto model = std::make_shared<TableModel>();
    // The reservation is long enough that the second request surely meets it even on a loaded
    // machine, and the time-out longer still, so that it is answered after its wait.
    Rig rig(model, short_timeout(600ms, 250ms));
    const auto request = Request::make_short(0xFF, 0x02, 0, 3);
    const auto start = Clock::now();
    ASSERT_EQ(rig.channel->request(request, ReplyMatcher::hidpp20(request.message()), false).error().kind(),
              ChannelError::Kind::Timeout);

    rig.sim->locked([&] { model->add({}); });  // from now on the device answers
    // The same header again, so this request waits out the reservation before it is sent, then is
    // answered.
    EXPECT_TRUE(rig.channel->request(request, ReplyMatcher::hidpp20(request.message()), false).has_value());
    // Timed out at 600 ms at the earliest, then reserved for 250 ms.
    EXPECT_GE(Clock::now() - start, 850ms);
    // One parking line, for the wait on the reservation.
    EXPECT_EQ(capture.with_message("hidpp request parked — replies with its header are still outstanding").size(), 1u);
}

TEST(Channel, LateReplyEndsTheReservationEarlyWithoutAnsweringTheParkedRequest) {
    Rig rig(std::make_shared<orvel_testing::EchoModel>(), short_timeout(5s, 60s));
    // times = 1 holds only the first reply; the second request's reply comes at once.
    rig.sim->add_fault({.times = 1, .hold = true});
    const auto first = Request::make_short(0xFF, 0x02, 0, 3, {1, 0, 0});
    const auto second = Request::make_short(0xFF, 0x02, 0, 3, {2, 0, 0});
    // Abandoned unanswered, like a timed-out request: its header is reserved for a minute.
    ASSERT_EQ(rig.channel->request(first, ReplyMatcher::hidpp20(first.message()), false, {.deadline = Clock::now() + 30ms})
                  .error().kind(),
              ChannelError::Kind::Cancelled);

    // second differs from first only in its parameters, so it shares the reserved header and parks
    // instead of being sent.
    auto parked = std::async(std::launch::async, [&] {
        return rig.channel->request(second, ReplyMatcher::hidpp20(second.message()), false, {});
    });
    ASSERT_TRUE(eventually([&] { return parked_count(*rig.channel) == 1; }));
    ASSERT_TRUE(rig.sim->wait_received(1, 5s));  // the first reply is held only once the device has the request
    ASSERT_EQ(rig.sim->release_held(), 1u);
    // Releasing the late reply ended the reservation; second was then sent and answered.
    const auto reply = parked.get();
    ASSERT_TRUE(reply.has_value()) << reply.error().debug();
    EXPECT_EQ(reply->param(0), 2);  // its own reply, not the late one
}

TEST(Channel, RequestsSharingAHeaderGoOutOneAfterAnother) {
    orvel_log::Capture capture;
    Rig rig;
    rig.sim->add_fault({.hold = true});
    // Three identical requests share one header.
    const auto request = Request::make_short(0xFF, 0x06, 2, 7);
    const auto ask = [&] {
        return std::async(std::launch::async,
                          [&] { return rig.channel->request(request, ReplyMatcher::hidpp20(request.message()), false); });
    };
    auto first = ask();
    ASSERT_TRUE(rig.sim->wait_received(1, 5s));
    auto second = ask();
    auto third = ask();
    // The second and third are parked while the first is on the wire.
    ASSERT_TRUE(eventually([&] { return parked_count(*rig.channel) == 2; }));
    // The parking line is written after the table is unlocked, so it may trail the count.
    EXPECT_TRUE(eventually([&] {
        return capture.with_message("hidpp request parked — same header in flight").size() == 2u;
    }));

    // Each released reply lets exactly one parked request go out, which the next round's
    // wait_received confirms.
    for (std::size_t sent = 1; sent <= 3; ++sent) {
        ASSERT_TRUE(rig.sim->wait_received(sent, 5s));
        // received() holds the reports the node has taken; matching the count allowed so far shows
        // no two were in flight together.
        EXPECT_EQ(rig.sim->received().size(), sent);  // never two of them on the wire at once
        ASSERT_EQ(rig.sim->release_held(), 1u);
    }
    EXPECT_TRUE(first.get().has_value());
    EXPECT_TRUE(second.get().has_value());
    EXPECT_TRUE(third.get().has_value());
}

TEST(Channel, AbandonedRequestIsCancelledAndKeepsItsHeaderReserved) {
    struct Case {
        const char* name;
        bool by_stop;
    };
    // Each case abandons the request one way: a stop after it is sent, or a 30 ms deadline against
    // a node that answers nothing.
    for (const auto& c : {Case{"stop token", true}, Case{"deadline", false}}) {
        auto hook = std::make_shared<RecordingHook>();
        Rig rig(std::make_shared<TableModel>(), {}, {}, hook);
        std::stop_source stop;
        hidpp::Cancel cancel{stop.get_token()};
        if (!c.by_stop) cancel.deadline = Clock::now() + 30ms;
        auto result = std::async(std::launch::async, [&] { return hidpp::Feature(rig.channel, 0xFF, 0x02).call(0, {}, cancel); });
        ASSERT_TRUE(rig.sim->wait_received(1, 5s)) << c.name;
        if (c.by_stop) stop.request_stop();
        const auto r = result.get();
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(kind_of(r.error()), ChannelError::Kind::Cancelled) << c.name;
        EXPECT_EQ(hook->outcomes(), std::vector{hidpp::OutcomeCode::Cancelled}) << c.name;
        // An abandoned request keeps its header reserved, like a timed-out one.
        EXPECT_EQ(stale_count(*rig.channel), 1u) << c.name;
    }
}

// A node that takes no report: its socket is full and nobody reads the device end.
struct StalledNode {
    // A sequenced-packet pair keeps each report a separate message. The channel's end is filled
    // with non-blocking sends until one fails, so a later write cannot finish while nobody reads
    // the device end.
    StalledNode() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
        // The device end stays open so the node still looks connected, and closes with the node.
        device = fds[1];
        // A 20-byte filler: the long report id, then zeros.
        const std::array<std::uint8_t, 20> filler{hidpp::kLongReportId};
        while (::send(fds[0], filler.data(), filler.size(), MSG_DONTWAIT) > 0) {
        }
        transport = std::make_shared<orvel_testing::SocketpairTransport>(fds[0], orvel_testing::NodeIdentity{});
    }
    ~StalledNode() { ::close(device); }
    int device;
    std::shared_ptr<orvel_testing::SocketpairTransport> transport;
};

TEST(Channel, StalledWriteEndsAtTheTimeOutOrTheCallersStop) {
    struct Case {
        const char* name;
        bool by_stop;
        ChannelError::Kind kind;
        hidpp::OutcomeCode outcome;
    };
    for (const auto& c : {Case{"time-out", false, ChannelError::Kind::Timeout, hidpp::OutcomeCode::Timeout},
                          Case{"stop", true, ChannelError::Kind::Cancelled, hidpp::OutcomeCode::Cancelled}}) {
        StalledNode node;
        auto hook = std::make_shared<RecordingHook>();
        // The stop case gets 60 s so that only the stop can end it in time.
        const auto timeout = c.by_stop ? 60s : 100ms;
        auto channel = hidpp::Channel::create(node.transport, hook, {.request_timeout = timeout}).value();
        std::stop_source stop;
        const auto started = Clock::now();
        auto result = std::async(std::launch::async, [&] {
            return hidpp::Feature(channel, 0xFF, 0x02).call(0, {}, hidpp::Cancel{stop.get_token()});
        });
        if (c.by_stop) {
            // Waits for the first hook event so that the stop comes while the write is stuck.
            ASSERT_TRUE(eventually([&] { return !hook->events().empty(); })) << c.name;  // it is writing
            stop.request_stop();
        }
        const auto r = result.get();
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(kind_of(r.error()), c.kind) << c.name;
        EXPECT_EQ(hook->outcomes(), std::vector{c.outcome}) << c.name;
        // A send that waits for no reply is bounded by the time-out too.
        if (!c.by_stop) {
            // The time-out case waited at least its 100 ms.
            EXPECT_GE(Clock::now() - started, timeout) << c.name;
            const auto sent = channel->send_no_reply(Message::make_short(0xFF, 0x02, 0x01));
            ASSERT_FALSE(sent) << c.name;
            EXPECT_EQ(sent.error().kind(), ChannelError::Kind::Timeout) << c.name;
        }
    }
}

TEST(Channel, FailedWriteIsAnImplementationErrorAndReservesTheHeader) {
    orvel_log::Capture capture;
    auto hook = std::make_shared<RecordingHook>();
    Rig rig(std::make_shared<orvel_testing::EchoModel>(), {}, {}, hook);
    // With the device end closed, the write fails outright rather than stalling.
    rig.node.close_device_end();
    const auto r = hidpp::Feature(rig.channel, 0xFF, 0x02).call(0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(kind_of(r.error()), ChannelError::Kind::Implementation);
    // The outcome is a channel error, and the header stays reserved afterwards.
    EXPECT_EQ(hook->outcomes(), std::vector{hidpp::OutcomeCode::ChannelError});
    EXPECT_EQ(stale_count(*rig.channel), 1u);
    const auto logged = capture.with_message("hidpp no response");
    ASSERT_EQ(logged.size(), 1u);
    // The log records an Implementation error, with its detail in parentheses.
    EXPECT_TRUE(logged[0].find("error")->starts_with("Implementation(")) << *logged[0].find("error");
}

TEST(Channel, MessageKindsFollowWhatTheNodeAccepts) {
    orvel_log::Capture capture;
    {
        // A node that takes only long reports.
        Rig long_only(std::make_shared<orvel_testing::EchoModel>(), {}, NodeIdentity{.kinds = hidpp::ReportKinds{false, true}});
        ASSERT_TRUE(hidpp::Feature(long_only.channel, 0xFF, 0x02).call(1, {7, 8, 9}).has_value());
        const auto sent = long_only.sim->received().at(0);
        ASSERT_EQ(sent.size(), 20u);
        // The short call goes out as a long report: 0x11 the long report id, device 0xFF, feature
        // index 0x02, 0x11 for function 1 with software id 1, the three parameters, then zeros to
        // 20 bytes.
        EXPECT_EQ(std::vector(sent.begin(), sent.begin() + 7), (std::vector<std::uint8_t>{0x11, 0xFF, 0x02, 0x11, 7, 8, 9}));
        EXPECT_TRUE(std::all_of(sent.begin() + 7, sent.end(), [](auto b) { return b == 0; }));
        const auto traced = capture.with_message("hidpp request");
        ASSERT_EQ(traced.size(), 1u);
        // The traced func is that whole function byte, 0x11, in decimal: 17.
        EXPECT_EQ(*traced[0].find("func"), "17");
    }
    capture.clear();
    {
        Rig short_only(std::make_shared<orvel_testing::EchoModel>(), {}, NodeIdentity{.kinds = hidpp::ReportKinds{true, false}});
        // A long call on a short-only node is refused before anything is logged or sent.
        const auto r = hidpp::Feature(short_only.channel, 0xFF, 0x02).call_long(1, {});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(kind_of(r.error()), ChannelError::Kind::MessageTypeNotSupported);
        EXPECT_EQ(short_only.channel->send_no_reply(Message::make_long(0xFF, 2, 0x11)).error().kind(),
                  ChannelError::Kind::MessageTypeNotSupported);
        EXPECT_TRUE(capture.records().empty());
        EXPECT_TRUE(short_only.sim->received().empty());
    }
}

TEST(Channel, ReportKindsComeFromTheDescriptorWhenTheTransportDoesNotSay) {
    struct Case {
        const char* name;
        NodeIdentity identity;
        std::optional<hidpp::ReportKinds> kinds;  // none: creation fails with `error`
        ChannelError::Kind error;
    };
    // With no kinds from the transport, they come from the parsed descriptor. {0xA1, 0x01} opens a
    // Collection that never closes, which the parser rejects as unbalanced; an empty descriptor
    // parses to no reports, so neither kind is found.
    const std::vector<Case> cases = {
        {"long only", {.kinds = std::nullopt, .descriptor = orvel_testing::hidpp_report_descriptor(false, true)},
         hidpp::ReportKinds{false, true}, {}},
        {"both", {.kinds = std::nullopt, .descriptor = orvel_testing::hidpp_report_descriptor()},
         hidpp::ReportKinds{true, true}, {}},
        {"neither", {.kinds = std::nullopt, .descriptor = {}}, std::nullopt, ChannelError::Kind::HidppNotSupported},
        {"unreadable", {.kinds = std::nullopt, .descriptor_error = "no descriptor"}, std::nullopt,
         ChannelError::Kind::Implementation},
        {"unparsable", {.kinds = std::nullopt, .descriptor = {0xA1, 0x01}}, std::nullopt,
         ChannelError::Kind::ReportDescriptor},
        {"told neither", {.kinds = hidpp::ReportKinds{false, false}}, std::nullopt,
         ChannelError::Kind::HidppNotSupported},
    };
    for (const auto& c : cases) {
        orvel_testing::SimulatedNode node(std::make_shared<orvel_testing::Simulator>(std::make_shared<TableModel>()),
                                          c.identity);
        // Taken before create, so a failed creation can be checked for a leftover reader thread.
        const auto threads = thread_count();
        auto channel = hidpp::Channel::create(node.transport());
        ASSERT_EQ(channel.has_value(), c.kinds.has_value()) << c.name;
        if (channel) {
            EXPECT_EQ((*channel)->short_ok(), c.kinds->short_reports) << c.name;
            EXPECT_EQ((*channel)->long_ok(), c.kinds->long_reports) << c.name;
        } else {
            EXPECT_EQ(channel.error().kind(), c.error) << c.name;
            EXPECT_EQ(thread_count(), threads) << c.name << ": no reader thread may start";
        }
    }
}

// The reader starts with every signal blocked, even when the thread that made the channel had
// SIGINT unblocked then: a SIGINT that the program later blocks and reads through a signalfd
// would otherwise go to the reader, whose default action ends the process.
TEST(Channel, ReaderThreadTakesNoSignal) {
    // The check passes only when the probe returns an empty string.
    EXPECT_EQ(orvel_testing::interrupt_reaches_only_the_signalfd([](const auto& raise) {
                  Rig rig;
                  // The signal comes once the channel, and so its reader, exists.
                  raise();
                  // A round trip through the reader before the signal is read.
                  return hidpp::Feature(rig.channel, 0xFF, 0x03).call(1).has_value();
              }),
              "");
}

TEST(Channel, DestroyingItStopsTheWaitingReaderBeforeReturning) {
    Rig rig;
    const auto transport = rig.node.transport();
    // Counted with the reader still running, so one fewer is expected after the reset.
    const auto threads = thread_count();
    const auto reads = transport->reads_completed();
    // Drops the only channel pointer; its destruction stops the reader.
    rig.channel.reset();
    // Joined; the kernel drops the thread's entry a moment after.
    EXPECT_TRUE(eventually([&] { return thread_count() == threads - 1; }));

    // Nothing reads the node any more: a report pushed now stays in the socket.
    rig.sim->push(Message::make_short(0xFF, 0x01, 0x00));
    std::array<std::uint8_t, 20> buffer{};
    // A fresh eventfd that nothing signals, given as the stop descriptor so the read is not cut
    // short.
    hidpp::sync::EventFd stop;
    const auto read = transport->read_report(buffer, stop.fd());
    ASSERT_TRUE(read.has_value() && read->has_value());
    // The pushed short report is still there: seven bytes.
    EXPECT_EQ(**read, 7u);
    // Only this read completed; the reader did not take the report.
    EXPECT_EQ(transport->reads_completed(), reads + 1);
}

TEST(Channel, ReaderIdlesOnceTheDeviceIsGoneAndStillShutsDown) {
    Rig rig;
    const auto transport = rig.node.transport();
    rig.node.close_device_end();
    // Waits until the transport sees the device gone.
    ASSERT_TRUE(eventually([&] { return !transport->is_connected(); }));
    const auto reads = transport->reads_completed();
    // Waiting on an eventfd nothing signals serves as a 50 ms sleep.
    hidpp::sync::EventFd().wait_for(50ms);  // a spinning reader would read thousands of times meanwhile
    // No reads during the wait: the reader idles instead of retrying a device that is gone.
    EXPECT_EQ(transport->reads_completed(), reads);
    const auto start = Clock::now();
    rig.channel.reset();
    EXPECT_LT(Clock::now() - start, 10s);  // a reader that misses the stop waits for ever
}

// Fails every read at once, as a broken node might.
class FailingTransport : public hidpp::Transport {
public:
    // Reports fixed ids, accepts every write without sending anything, and fails every read.
    std::uint16_t vendor_id() const override { return 0x046D; }
    std::uint16_t product_id() const override { return 0xC548; }
    hidpp::WriteResult write_report(std::span<const std::uint8_t>, const hidpp::WriteLimit& = {}) const override {
        return true;
    }
    hidpp::ReadResult read_report(std::span<std::uint8_t, hidpp::kMaxReportLength>, int) const override {
        ++reads;
        return std::unexpected(hidpp::TransportError{"Input/output error"});
    }
    bool is_connected() const override { return true; }
    std::optional<hidpp::ReportKinds> report_kinds() const override { return hidpp::ReportKinds{true, true}; }
    std::expected<std::size_t, hidpp::TransportError> report_descriptor(std::span<std::uint8_t>) const override {
        return std::unexpected(hidpp::TransportError{"unused"});
    }

    // Atomic and mutable because the const read_report bumps it on the reader thread while the
    // test reads it.
    mutable std::atomic<int> reads{0};
};

TEST(Channel, ReaderBacksOffFromATransportThatFailsEveryRead) {
    orvel_log::Capture capture;
    auto transport = std::make_shared<FailingTransport>();
    hidpp::ChannelOptions options;
    // Caps the retry delay at 20 ms.
    options.read_retry_limit = 20ms;
    auto channel = hidpp::Channel::create(transport, nullptr, options).value();
    // A 100 ms sleep, during which reads are counted.
    hidpp::sync::EventFd().wait_for(100ms);
    // 1 + 1 + 2 + 4 + 8 + 16 + 20 + 20 + ... ms: about ten reads, not millions.
    EXPECT_GE(transport->reads.load(), 3);
    // Loose enough for scheduling delays, yet far below what retrying without delay would reach.
    EXPECT_LE(transport->reads.load(), 20);
    const auto start = Clock::now();
    channel.reset();
    EXPECT_LT(Clock::now() - start, 10s);  // a reader that misses the stop waits for ever
    // The logged error is the transport's own text.
    EXPECT_EQ(*capture.with_message("read_report error").at(0).find("error"), "Input/output error");
}

TEST(Feature, ErrorReportsBecomeFeatureErrors) {
    struct Case {
        ErrorReply::Protocol protocol;
        std::uint8_t code;
        hidpp::FeatureError expected;
    };
    using P = ErrorReply::Protocol;
    // HID++ 1.0's form is what a receiver answers for an empty or sleeping slot.
    for (const auto& c : {Case{P::Hidpp20, 5, hidpp::FeatureError::feature(5)},
                          Case{P::Hidpp20, 0x0B, hidpp::FeatureError::unsupported_response()},
                          Case{P::Hidpp10, 8, hidpp::FeatureError::feature(8)},
                          Case{P::Hidpp10, 0x0B, hidpp::FeatureError::unsupported_response()}}) {
        orvel_log::Capture capture;
        Rig rig(std::make_shared<orvel_testing::EchoModel>(), {.request_timeout = 60s});
        // Every request gets the given error reply in place of the echo.
        rig.sim->add_fault({.error = ErrorReply{c.protocol, c.code}});
        const auto r = hidpp::Feature(rig.channel, 0xFF, 0x04).call(2);
        ASSERT_FALSE(r.has_value());
        // Codes 5 and 8 come through as feature errors in either form; 0x0B becomes
        // unsupported_response in both.
        EXPECT_EQ(r.error(), c.expected) << int(c.code);
        EXPECT_EQ(capture.with_message("hidpp response").size(), 1u);  // a reply at the channel's level
    }
}

TEST(Probe, ReadsTheVersionOrTheHidpp10ErrorOfTheDeviceIndex) {
    struct Case {
        const char* name;
        std::optional<Fault> fault;
        std::expected<hidpp::ProtocolVersion, hidpp::ProbeError> expected;
    };
    const auto error = [](std::uint8_t code) {
        return Fault{.error = ErrorReply{ErrorReply::Protocol::Hidpp10, code}};
    };
    // A HID++ 1.0 error 1 means HID++ 1.0 only, error 9 no device, and silence a time-out after
    // 500 ms.
    const std::vector<Case> cases = {
        {"answers", std::nullopt, hidpp::ProtocolVersion{4, 5}},
        {"HID++ 1.0 only", error(1), std::unexpected(hidpp::ProbeError::hidpp10_only())},
        {"no device", error(9), std::unexpected(hidpp::ProbeError::no_device())},
        {"silent", Fault{.silent = true},
         std::unexpected(hidpp::ProbeError::channel(ChannelError::of(ChannelError::Kind::Timeout)))},
    };
    for (const auto& c : cases) {
        // The table answers function 1 of feature index 0 with 4, 5, 0, read as version 4.5.
        Rig rig(std::make_shared<TableModel>(std::vector<TableModel::Entry>{
                    {.match = {.feature_index = 0, .function = 1}, .params = {4, 5, 0}}}),
                short_timeout(500ms));
        if (c.fault) rig.sim->add_fault(*c.fault);
        EXPECT_EQ(hidpp::protocol::probe(*rig.channel, 0x02), c.expected) << c.name;
        const auto sent = rig.sim->requests().at(0);
        // Sent to index 0x02 in every case: feature index 0 and byte 0x11, function 1 with
        // software id 1.
        EXPECT_EQ(sent, Message::make_short(0x02, 0x00, 0x11, {0, 0, 0})) << c.name;
    }
}

TEST(RegisterRead, YieldsTheLongReplyOrTheHidpp10Error) {
    std::array<std::uint8_t, 16> value{};
    // Sixteen bytes 'a' to 'p', easy to tell from padding.
    for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>('a' + i);
    struct Case {
        const char* name;
        std::optional<std::uint8_t> error_code;
        std::optional<hidpp::RegisterError> expected_error;
    };
    // Error 2 keeps its code; error 13 becomes unsupported_response.
    const Case cases[] = {
        {"value", std::nullopt, std::nullopt},
        {"error 2", 2, hidpp::RegisterError::hidpp10(2)},
        {"error 13", 13, hidpp::RegisterError::unsupported_response()},
    };
    for (const auto& c : cases) {
        Rig rig(std::make_shared<TableModel>(std::vector<TableModel::Entry>{
            {.match = {.feature_index = 0x83}, .params = std::vector(value.begin(), value.end())}}));
        if (c.error_code) rig.sim->add_fault({.error = ErrorReply{ErrorReply::Protocol::Hidpp10, *c.error_code}});
        const auto r = hidpp::v10::read_long_register(*rig.channel, 0xFF, 0xFB);
        // A short report with sub-id 0x83, register 0xFB and two zero parameters after it.
        EXPECT_EQ(rig.sim->requests().at(0), Message::make_short(0xFF, 0x83, 0xFB, {0, 0, 0})) << c.name;
        if (c.expected_error) {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error(), *c.expected_error) << c.name;
        } else {
            ASSERT_TRUE(r.has_value()) << c.name;
            EXPECT_EQ(std::vector(r->params().begin(), r->params().end()), std::vector(value.begin(), value.end()));
        }
    }
}

TEST(Channel, SendNoReplyWritesWithoutWaitingOrRegistering) {
    // The node takes only long reports, so the short message must go out as long.
    Rig rig(std::make_shared<TableModel>(), {}, NodeIdentity{.kinds = hidpp::ReportKinds{false, true}});
    ASSERT_TRUE(rig.channel->send_no_reply(Message::make_short(0xFF, 0x09, 0x15, {2, 0, 0})).has_value());
    ASSERT_TRUE(rig.sim->wait_received(1, 5s));
    // The long report equals the short message padded with zeros, parameters 2, 0, 0 becoming 2
    // followed by zeros.
    EXPECT_EQ(rig.sim->requests().at(0), Message::make_long(0xFF, 0x09, 0x15, {2}));
    // Nothing is reserved or in flight afterwards, as no reply was awaited.
    EXPECT_EQ(stale_count(*rig.channel), 0u);
    EXPECT_TRUE(rig.channel->pending().lock()->inflight().empty());
}

}  // namespace
