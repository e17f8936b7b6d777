/*
 * Tests for device discovery: a fake sysfs class directory is filled with HID nodes, some bound to
 * simulated mice or receivers, and discover::scan walks it, skips nodes by their descriptor and id
 * files, opens the rest through the Machine's opener and probes each, either directly or slot by
 * slot behind a receiver. The Machine records every node it is asked to open, so a test can show
 * that skipped nodes were never opened, and keeps each simulator by path so the requests a device
 * received can be inspected or faults added. Debug and warning records captured per test show why
 * a probe yielded nothing.
 */
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hidpp/feature/device_information.h"
#include "orvel_device/discover.h"
#include "orvel_log/log.h"
#include "orvel_testing/bolt_receiver.h"
#include "orvel_testing/fake_sysfs.h"
#include "orvel_testing/mouse.h"
#include "orvel_testing/simulated_node.h"
#include "orvel_testing/simulator.h"

namespace orvel_device {
namespace {

using namespace std::chrono_literals;
namespace descriptors = orvel_testing::descriptors;
using orvel_testing::BoltReceiverModel;
using orvel_testing::FakeHidNode;
using orvel_testing::MouseModel;
using orvel_testing::NodeIdentity;
using orvel_testing::SimulatedNode;
using orvel_testing::Simulator;

// Product id shared by every node built with receiver_node.
constexpr std::uint16_t kReceiverProduct = 0xC548;

// A fake sysfs tree whose nodes open onto simulated devices.
class Machine {
public:
    // Adds a node to the tree; when `model` is given, opening it reaches that simulated device.
    std::filesystem::path add(const FakeHidNode& node, std::shared_ptr<orvel_testing::Model> model = nullptr,
                              NodeIdentity identity = {}) {
        // Nodes and simulators are keyed by the path sysfs_ returns, which is the path the opener
        // later looks up from NodeDescription::path.
        const auto path = sysfs_.add(node);
        if (model) {
            auto simulator = std::make_shared<Simulator>(std::move(model));
            // The identity's vendor and product ids are always overwritten with the node's own, so
            // the simulated device agrees with the ids the tree lists whatever the caller passed.
            identity.vendor_id = node.vendor_id;
            identity.product_id = node.product_id;
            // The node and the simulators_ map share one simulator: the node serves transports
            // from it while simulator() hands it out for faults and request checks.
            nodes_.emplace(path, std::make_unique<SimulatedNode>(simulator, identity));
            simulators_.emplace(path, simulator);
        }
        return path;
    }

    // The opener captures `this`, so the returned options must not outlive this Machine.
    discover::Options options() {
        discover::Options options;
        options.class_dir = sysfs_.class_dir();
        options.open = [this](const NodeDescription& node)
            -> std::expected<std::shared_ptr<const hidpp::Transport>, AccessError> {
            // Recorded before the lookup, so opened() counts every attempt, failed ones included.
            opened_.push_back(node);
            const auto found = nodes_.find(node.path);
            // A node added without a model has no entry, so opening it fails with this message;
            // ProbeErrorsCarryTheirKind expects it back as the error's cause.
            if (found == nodes_.end()) return std::unexpected(AccessError{"no such simulated node"});
            return std::shared_ptr<const hidpp::Transport>(found->second->transport());
        };
        // Silent slots and devices answer nothing: do not wait the full 5 s for them.
        options.channel.request_timeout = 200ms;
        return options;
    }

    // Unlike the tree, the opener and the opened list, a simulator exists only for nodes added
    // with a model; at() throws for any other path.
    orvel_testing::FakeSysfs& sysfs() { return sysfs_; }
    const std::vector<NodeDescription>& opened() const { return opened_; }
    Simulator& simulator(const std::filesystem::path& path) { return *simulators_.at(path); }

private:
    orvel_testing::FakeSysfs sysfs_;
    // Owns the simulated nodes; the opener hands out their transports, so they live as long as the
    // Machine.
    std::map<std::filesystem::path, std::unique_ptr<SimulatedNode>> nodes_;
    std::map<std::filesystem::path, std::shared_ptr<Simulator>> simulators_;
    // Every NodeDescription passed to the opener, in call order.
    std::vector<NodeDescription> opened_;
};

FakeHidNode receiver_node(std::string entry) {
    // Only id, name and descriptor are set; every other node field keeps its default.
    return FakeHidNode{.entry = std::move(entry),
                       .product_id = kReceiverProduct,
                       .name = "Logitech USB Receiver",
                       .report_descriptor = descriptors::bolt_receiver()};
}

FakeHidNode bluetooth_node(std::string entry) {
    // Its product id equals mouse_model's default model id, so the node and the device it opens
    // agree.
    return FakeHidNode{.entry = std::move(entry),
                       .bus = 0x0005,
                       .product_id = 0xB042,
                       .name = "MX Master 4",
                       .uniq = "d4:ee:07:11:22:33",
                       .report_descriptor = descriptors::bluetooth_mouse()};
}

// Starts from the simulated mouse state and changes only the model id, so another id makes a
// device of another model, as 0x4082 and 0xC095 do below.
std::shared_ptr<MouseModel> mouse_model(std::uint16_t model_id = 0xB042) {
    auto state = orvel_testing::mx_master_4();
    state.model_id = model_id;
    return std::make_shared<MouseModel>(state);
}

// Gives "<missing>" for an absent field, so a failed expectation prints a readable value instead
// of dereferencing null.
std::string field(const orvel_log::Record& record, std::string_view name) {
    const auto* value = record.find(name);
    return value ? *value : "<missing>";
}

TEST(Discover, FindsADirectlyAttachedMouse) {
    orvel_log::Capture log;
    Machine machine;
    const auto path = machine.add(bluetooth_node("hidraw0"), mouse_model(), orvel_testing::mouse_node());

    const auto links = discover::scan(machine.options());
    ASSERT_TRUE(links) << links.error().debug();
    ASSERT_EQ(links->size(), 1u);
    const Link& link = links->front();
    EXPECT_EQ(link.route(), Route{Route::Direct{}});
    EXPECT_EQ(link.route().debug(), "Direct");
    // A directly attached device is addressed at index 0xFF, which the log prints as 255 in a
    // later test.
    EXPECT_EQ(link.device().device_index(), 0xFF);
    EXPECT_EQ(link.info().model_id, 0xB042);
    EXPECT_TRUE(link.is_connected());

    // The description handed to the opener is the Bluetooth HID++ collection.
    ASSERT_EQ(machine.opened().size(), 1u);
    // Compared as a whole through NodeDescription's equality, so any change in what the scan reads
    // from sysfs or the descriptor shows here.
    EXPECT_EQ(machine.opened()[0],
              (NodeDescription{path, "MX Master 4", "d4:ee:07:11:22:33", 0x046D, 0xB042, 0xFF43, 0x0202}));
    // This message is logged only when a node yields nothing, so its absence confirms the probe
    // succeeded.
    EXPECT_TRUE(log.with_message("HID++ node yielded no MX Master 4").empty());
}

TEST(Discover, FindsTheMouseInAReceiverSlotAmongEmptySilentAndOtherSlots) {
    orvel_log::Capture log;
    Machine machine;
    auto receiver = std::make_shared<BoltReceiverModel>();
    // Slot 2 never answers, slots 3 and 5 hold mice of two model ids, and the others stay empty.
    receiver->set_silent(2);
    receiver->pair(3, mouse_model());
    receiver->pair(5, mouse_model(0x4082));
    machine.add(receiver_node("hidraw3"), receiver, orvel_testing::bolt_receiver_node());

    const auto links = discover::scan(machine.options());
    ASSERT_TRUE(links) << links.error().debug();
    ASSERT_EQ(links->size(), 1u);
    const Link& link = links->front();
    // The length 16 keeps the two trailing NUL bytes; a plain literal would end at the first NUL.
    const std::string identity("BOLT C548 0421\0\0", 16);
    EXPECT_EQ(link.route(), (Route{Route::Bolt{identity, 3}}));
    // debug() prints the NUL bytes as escaped \0.
    EXPECT_EQ(link.route().debug(), "Bolt { receiver: \"BOLT C548 0421\\0\\0\", slot: 3 }");
    EXPECT_EQ(link.device().device_index(), 3);

    const auto slots = log.with_message("pairing slot did not identify");
    // Slots 3 and 5 identified, so only the other four are logged, in ascending slot order.
    ASSERT_EQ(slots.size(), 4u);  // 1, 2, 4, 6
    // Empty slots report that no device is at the index, while the silent slot fails with a
    // channel error instead.
    const std::pair<std::string, std::string> expected[] = {
        {"1", "HID++ handshake failed: there is no device with the specified device index"},
        {"2", "HID++ handshake failed: the HID++ channel returned an error"},
        {"4", "HID++ handshake failed: there is no device with the specified device index"},
        {"6", "HID++ handshake failed: there is no device with the specified device index"},
    };
    for (std::size_t i = 0; i < slots.size(); ++i) {
        EXPECT_EQ(slots[i].level, orvel_log::Level::Debug);
        EXPECT_EQ(slots[i].target, "orvel_device::discover");
        EXPECT_EQ(field(slots[i], "slot"), expected[i].first);
        EXPECT_EQ(field(slots[i], "error"), expected[i].second);
    }
    // A slot of another model is no failure: it logs its index and its model id as lowercase hex
    // without a prefix.
    const auto other = log.with_message("not an MX Master 4");
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0].level, orvel_log::Level::Debug);
    EXPECT_EQ(field(other[0], "index"), "5");
    EXPECT_EQ(field(other[0], "wpid"), "4082");
}

TEST(Discover, TwoMiceOnOneReceiverComeInSlotOrder) {
    Machine machine;
    auto receiver = std::make_shared<BoltReceiverModel>();
    receiver->pair(4, mouse_model());
    // Paired as 4 then 2, yet the links come out sorted by slot.
    receiver->pair(2, mouse_model());
    machine.add(receiver_node("hidraw1"), receiver, orvel_testing::bolt_receiver_node());

    const auto links = discover::scan(machine.options());
    ASSERT_TRUE(links);
    ASSERT_EQ(links->size(), 2u);
    const auto* first = std::get_if<Route::Bolt>(&(*links)[0].route().via);
    const auto* second = std::get_if<Route::Bolt>(&(*links)[1].route().via);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->slot, 2);
    EXPECT_EQ(second->slot, 4);
    // Both links name the same receiver identity.
    EXPECT_EQ(first->receiver, second->receiver);
}

TEST(Discover, LinksFollowTheDirectoryOrder) {
    Machine machine;
    auto receiver = std::make_shared<BoltReceiverModel>();
    receiver->pair(1, mouse_model());
    const auto receiver_path = machine.add(receiver_node("hidraw0"), receiver, orvel_testing::bolt_receiver_node());
    machine.add(bluetooth_node("hidraw1"), mouse_model(), orvel_testing::mouse_node());

    // directory_iterator fixes no order, so the test reads the order itself; canonical() resolves
    // each entry so it can be compared with the path add returned.
    std::vector<bool> receiver_first;
    for (const auto& entry : std::filesystem::directory_iterator(machine.sysfs().class_dir()))
        receiver_first.push_back(std::filesystem::canonical(entry.path()) == receiver_path);

    const auto links = discover::scan(machine.options());
    ASSERT_TRUE(links);
    ASSERT_EQ(links->size(), 2u);
    // If the receiver is listed first, link 0 goes through it and link 1 is direct; otherwise both
    // checks compare false with false, meaning the direct link comes first.
    EXPECT_EQ(std::holds_alternative<Route::Bolt>((*links)[0].route().via), receiver_first[0]);
    EXPECT_EQ(std::holds_alternative<Route::Direct>((*links)[1].route().via), receiver_first[0]);
}

TEST(Discover, SkipsNodesWithoutAHidppCollectionUnopened) {
    orvel_log::Capture log;
    Machine machine;
    // Each would answer as the mouse if it were opened.
    machine.add({.entry = "hidraw0", .vendor_id = 0x1234, .report_descriptor = descriptors::hidpp_device()},
                mouse_model());
    // A boot mouse descriptor carries no HID++ collection.
    machine.add({.entry = "hidraw1", .report_descriptor = descriptors::boot_mouse()}, mouse_model());
    // Short HID++ reports alone are not enough to be opened.
    machine.add({.entry = "hidraw2", .report_descriptor = descriptors::hidpp_short_only()}, mouse_model());
    // Nodes whose files cannot be read or parsed.
    machine.add({.entry = "hidraw3", .omit_hid_id = true, .report_descriptor = descriptors::hidpp_device()});
    // The node has no name.
    machine.add({.entry = "hidraw4", .name = std::nullopt, .report_descriptor = descriptors::hidpp_device()});
    // This hid_id has too few fields to be parsed.
    machine.add({.entry = "hidraw5", .hid_id = "0003:046D", .report_descriptor = descriptors::hidpp_device()});
    machine.add({.entry = "hidraw6", .hid_id = "0003:0001046D:0000C548",
                 .report_descriptor = descriptors::hidpp_device()});
    // There is no descriptor file to read.
    machine.add({.entry = "hidraw7", .omit_report_descriptor = true});
    machine.add({.entry = "hidraw8", .report_descriptor = {0x06, 0x00, 0xFF, 0xA1, 0x01}});

    const auto links = discover::scan(machine.options());
    ASSERT_TRUE(links);
    EXPECT_TRUE(links->empty());
    // Nothing was opened and nothing logged: skipping such nodes is silent.
    EXPECT_TRUE(machine.opened().empty());
    EXPECT_TRUE(log.records().empty());
}

TEST(Discover, FailedProbesAreLoggedAndTheScanGoesOn) {
    orvel_log::Capture log;
    Machine machine;
    // Opening fails.
    machine.add({.entry = "hidraw0", .name = "Unopenable", .report_descriptor = descriptors::hidpp_device()});
    // The node takes no HID++ report kind: no channel.
    machine.add({.entry = "hidraw1", .product_id = 0xC52B, .name = "Not HID++",
                 .report_descriptor = descriptors::hidpp_device()},
                mouse_model(), NodeIdentity{.kinds = hidpp::ReportKinds{false, false}});
    // A receiver whose identity is not UTF-8: no slot is tried.
    orvel_testing::ReceiverState bad_identity;
    // 0xFF never occurs in valid UTF-8, so the whole identity fails to decode.
    bad_identity.identity[0] = 0xFF;
    auto receiver = std::make_shared<BoltReceiverModel>(bad_identity);
    receiver->pair(1, mouse_model());
    const auto receiver_path = machine.add(receiver_node("hidraw2"), receiver, orvel_testing::bolt_receiver_node());
    // And the mouse after them all.
    machine.add(bluetooth_node("hidraw3"), mouse_model(), orvel_testing::mouse_node());

    const auto links = discover::scan(machine.options());
    ASSERT_TRUE(links);
    // Three nodes fail ahead of it, yet the mouse is still found.
    EXPECT_EQ(links->size(), 1u);

    auto failures = log.with_message("HID++ node yielded no MX Master 4");
    ASSERT_EQ(failures.size(), 3u);
    std::map<std::string, std::string> by_name;
    for (const auto& record : failures) {
        EXPECT_EQ(record.level, orvel_log::Level::Debug);
        EXPECT_EQ(record.target, "orvel_device::discover");
        // Failures are matched by name, since their order follows the unfixed directory order.
        by_name[field(record, "name")] = field(record, "error");
    }
    EXPECT_EQ(by_name["Unopenable"], "could not open the HID node");
    EXPECT_EQ(by_name["Not HID++"], "the HID node does not speak HID++");
    // The receiver's failure wraps the HID++1.0 error its identity request met.
    EXPECT_EQ(by_name["Logitech USB Receiver"], "the receiver did not answer: a HID++1.0 error occurred");
    // Only the identity register was asked.
    const auto requests = machine.simulator(receiver_path).requests();
    // The receiver got exactly one request, addressed at 0xFF: after its identity failed, no slot
    // was probed.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].device_index(), 0xFF);
    EXPECT_EQ(requests[0].feature_index(), 0x83);
    EXPECT_EQ(requests[0].function_byte(), 0xFB);
}

TEST(Discover, ProbeErrorsCarryTheirKind) {
    Machine machine;
    const auto path = machine.add({.entry = "hidraw0", .report_descriptor = descriptors::hidpp_device()});
    auto options = machine.options();
    // Built by hand to call probe directly; the node was added without a model, so the opener
    // fails.
    NodeDescription node{path, "x", std::nullopt, 0x046D, 0xC548, 0xFF00, 0x0002};
    const auto result = discover::probe(node, options);
    ASSERT_FALSE(result);
    // The error is of kind Open and keeps the opener's AccessError as its cause.
    EXPECT_EQ(result.error().kind(), DeviceError::Kind::Open);
    ASSERT_NE(result.error().cause(), nullptr);
    EXPECT_EQ(result.error().cause()->message, "no such simulated node");
}

TEST(Discover, DirectlyAttachedDeviceOfAnotherModelYieldsNothing) {
    orvel_log::Capture log;
    Machine machine;
    machine.add({.entry = "hidraw0", .product_id = 0xC095, .name = "G502", .report_descriptor = descriptors::hidpp_device()},
                mouse_model(0xC095));

    const auto links = discover::scan(machine.options());
    ASSERT_TRUE(links);
    EXPECT_TRUE(links->empty());
    const auto other = log.with_message("not an MX Master 4");
    ASSERT_EQ(other.size(), 1u);
    // The index 0xFF prints in decimal while the model id prints in lowercase hex.
    EXPECT_EQ(field(other[0], "index"), "255");
    EXPECT_EQ(field(other[0], "wpid"), "c095");
    // Another model is no failure.
    EXPECT_TRUE(log.with_message("HID++ node yielded no MX Master 4").empty());
    EXPECT_TRUE(log.with_message("directly attached HID++ device did not identify").empty());
}

TEST(Discover, DirectlyAttachedDeviceThatDoesNotIdentifyWarns) {
    orvel_log::Capture log;
    Machine machine;
    // HID++ 1.0 only: the protocol probe answers with an error report.
    auto simulated = std::make_shared<orvel_testing::TableModel>();
    const auto path = machine.add({.entry = "hidraw0", .product_id = 0xC52B, .report_descriptor = descriptors::hidpp_device()},
                                  simulated);
    // Added before the scan, so the very first request already meets the HID++1.0 error.
    machine.simulator(path).add_fault(
        {.match = {}, .error = orvel_testing::ErrorReply{orvel_testing::ErrorReply::Protocol::Hidpp10, 1}});

    const auto links = discover::scan(machine.options());
    ASSERT_TRUE(links);
    EXPECT_TRUE(links->empty());
    const auto warnings = log.with_message("directly attached HID++ device did not identify");
    ASSERT_EQ(warnings.size(), 1u);
    // Only a directly attached device that fails to identify logs at Warn, and it does not also
    // log the general failure.
    EXPECT_EQ(warnings[0].level, orvel_log::Level::Warn);
    EXPECT_EQ(field(warnings[0], "error"), "HID++ handshake failed: the device does not support HID++2.0 or newer");
    EXPECT_TRUE(log.with_message("HID++ node yielded no MX Master 4").empty());
}

TEST(Discover, IdentifyNamesWhatIsMissing) {
    // Each case removes one feature id from the mouse state and expects the DeviceError that names
    // what is missing.
    struct Case {
        const char* name;
        std::function<void(orvel_testing::MouseState&)> change;
        DeviceError error;
    };
    const Case cases[] = {
        {"no FeatureSet", [](auto& s) { std::erase_if(s.features, [](auto& f) { return f.id == 0x0001; }); },
         DeviceError::no_feature_set()},
        {"no DeviceInformation", [](auto& s) { std::erase_if(s.features, [](auto& f) { return f.id == 0x0003; }); },
         DeviceError::no_device_information()},
    };
    for (const auto& c : cases) {
        auto state = orvel_testing::mx_master_4();
        // Each case gets a fresh copy of the mouse state, so removals do not carry over between
        // cases.
        c.change(state);
        auto simulator = std::make_shared<Simulator>(std::make_shared<MouseModel>(state));
        SimulatedNode node(simulator, orvel_testing::mouse_node());
        // value() throws if the channel cannot be created, which ends the test with an exception
        // instead of a failed assertion.
        auto channel = hidpp::Channel::create(node.transport()).value();
        // identify runs straight on a channel at index 0xFF, with no sysfs and no scan.
        const auto found = discover::identify(channel, 0xFF);
        ASSERT_FALSE(found) << c.name;
        EXPECT_EQ(found.error(), c.error) << c.name;
    }
}

TEST(Discover, EmptyClassDirectoryIsNoErrorButAMissingOneIs) {
    Machine machine;
    // A class directory with no entries is a successful scan with no links.
    const auto empty = discover::scan(machine.options());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    auto options = machine.options();
    // A directory under the fake root that was never created.
    options.class_dir = machine.sysfs().root() / "class" / "nothing";
    const auto missing = discover::scan(options);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), DeviceError::Kind::Enumerate);
    EXPECT_EQ(missing.error().message(), "could not enumerate HID devices");
    ASSERT_NE(missing.error().cause(), nullptr);
    // The cause keeps the filesystem's system error text.
    EXPECT_THAT(missing.error().cause()->message, ::testing::HasSubstr("No such file or directory"));
}

TEST(Discover, AnEntryWhoseNodeVanishedIsSkippedButOtherResolveErrorsFailTheScan) {
    {
        // Unplugged between the listing and the resolving: the link dangles.
        Machine machine;
        machine.add(bluetooth_node("hidraw0"), mouse_model(), orvel_testing::mouse_node());
        // Adds a class entry whose target does not exist, as when a device is unplugged between
        // listing and resolving.
        machine.sysfs().add_dangling("hidraw9");
        const auto result = discover::scan(machine.options());
        ASSERT_TRUE(result);
        EXPECT_EQ(result->size(), 1u);
    }
    {
        Machine machine;
        machine.add(bluetooth_node("hidraw0"), mouse_model(), orvel_testing::mouse_node());
        const auto loop = machine.sysfs().class_dir() / "hidraw8";  // ELOOP, not a vanished node
        // A symlink to itself fails to resolve with ELOOP, which, unlike a missing target, fails
        // the whole scan.
        std::filesystem::create_symlink(loop, loop);
        const auto result = discover::scan(machine.options());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), DeviceError::Kind::Enumerate);
        // Even the valid mouse was not opened, so every entry is resolved before any node is
        // opened.
        EXPECT_TRUE(machine.opened().empty());
    }
}

TEST(Discover, RequireHandsOutTheSameObjectOrNamesTheFeature) {
    Machine machine;
    machine.add(bluetooth_node("hidraw0"), mouse_model(), orvel_testing::mouse_node());
    const auto links = discover::scan(machine.options());
    ASSERT_TRUE(links && links->size() == 1);
    const Link& link = links->front();
    const auto first = link.require<hidpp::DeviceInformation>();
    const auto second = link.require<hidpp::DeviceInformation>();
    ASSERT_TRUE(first && second);
    // Both calls yield the same object, so a link hands out one shared feature object and does not
    // build one per call.
    EXPECT_EQ(first->get(), second->get());
}

}  // namespace
}  // namespace orvel_device
