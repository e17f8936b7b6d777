/*
 * Exercises Config's defaults, Config::load on TOML text and files, and the ConfigError values it
 * reports. Most tests take a ConfigDir, which writes text to a file in a scratch directory and
 * loads it. They then compare the result against a Config built in code, either field by field or
 * as a whole. Error tests pick the variant out of ConfigError::kind() with std::get_if and check
 * message(), cause() and debug() together, because each view carries a different part of the same
 * error.
 */
#include "orvel_core/config.h"

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../src/detail/file.h"
#include "config_dir.h"

namespace orvel_core {
namespace {

using testing::ConfigDir;

// Builds an Action that carries only its kind, for actions without parameters; despite the name it
// is bound to any gesture, as in tap(ActionKind::Overview) under Gesture::Up.
Action tap(ActionKind kind) { return Action(kind); }

TEST(ConfigDefaults, EveryKeyHasItsDefault) {
    // A value-initialised Config with no file behind it; later tests compare loaded results
    // against Config{} to mean "all defaults".
    const Config config;
    EXPECT_EQ(config.schema_version, 1u);
    EXPECT_EQ(config.ring_size, 360);

    const Device& device = config.device;
    EXPECT_EQ(device.dpi_presets, (std::vector<std::uint16_t>{800, 1600, 2400}));
    EXPECT_EQ(device.dpi_preset, 0u);
    // Unlike the other optional device fields checked here, smartshift_threshold has a value by
    // default, so leaving it out gives 10 rather than nullopt.
    EXPECT_EQ(device.smartshift_threshold, std::optional<std::uint8_t>(10));
    EXPECT_EQ(device.scroll_force, std::nullopt);
    EXPECT_EQ(device.haptic_intensity, 60);
    EXPECT_EQ(device.haptic_panel_force, std::nullopt);
    EXPECT_EQ(device.name, std::nullopt);
    // One expectation covers three booleans and fails if any of them defaults to true.
    EXPECT_FALSE(device.invert_scroll || device.smooth_scroll || device.invert_thumbwheel);
    EXPECT_EQ(device.thumbwheel, ThumbwheelMode::Scroll);

    EXPECT_FALSE(config.notifications.vibrate);
    EXPECT_EQ(config.notifications.pulse, HapticPattern::Double);
    EXPECT_EQ(config.notifications.minimum_urgency, Urgency::Normal);
    EXPECT_TRUE(config.notifications.muted.empty());

    EXPECT_EQ(config.bindings, default_bindings());
    EXPECT_EQ(config.thumbwheel_touch, std::nullopt);
    EXPECT_EQ(config.ring, default_ring());
    EXPECT_TRUE(config.profiles.empty());

    const Style& style = config.ring_style;
    // Colours are four channels with alpha last, as the hex cases below show, where "#11223344"
    // yields alpha 0x44.
    EXPECT_EQ(style.panel, (Colour{15, 15, 15, 209}));
    EXPECT_EQ(style.slot, (Colour{41, 41, 41, 250}));
    EXPECT_EQ(style.hovered, (Colour{87, 87, 87, 255}));
    EXPECT_EQ(style.glyph, (Colour{250, 250, 250, 255}));
    EXPECT_EQ(style.cancel, (Colour{51, 51, 51, 250}));
    EXPECT_EQ(style.background, std::nullopt);
    EXPECT_EQ(style.animation, Animation::Grow);
    EXPECT_EQ(style.opening, 120);
}

TEST(ConfigLoad, MissingEmptyAndCommentOnlyFilesGiveTheDefaults) {
    const ConfigDir dir;
    // A path that does not exist is not an error; load succeeds and returns the defaults.
    const auto missing = Config::load(dir.path("absent.toml"));
    ASSERT_TRUE(missing) << missing.error().debug();
    EXPECT_EQ(*missing, Config{});
    // The third text declares empty tables, which leave every field at its default rather than
    // clearing anything.
    for (const char* text : {"", "# nothing set yet\n\n   # still nothing\n", "[device]\n[notifications]\n"}) {
        SCOPED_TRACE(text);
        const auto loaded = dir.load(text);
        ASSERT_TRUE(loaded) << loaded.error().debug();
        EXPECT_EQ(*loaded, Config{});
    }
}

// Every table and key of the file, read back into the value it describes.
TEST(ConfigLoad, FullExampleReadsBackAsWritten) {
    const ConfigDir dir;
    const auto loaded = dir.load(R"(
schema_version = 1
ring_size = 480
thumbwheel_touch = { action = "launch", program = "/usr/bin/kitty", args = ["-e", "htop"], name = "Monitor" }

[device]
dpi_presets = [400, 1200, 3200, 6400]
dpi_preset = 2
smartshift_threshold = 25
scroll_force = 70
haptic_intensity = 80
haptic_panel_force = 40
name = "Work Mouse"
invert_scroll = true
smooth_scroll = true
invert_thumbwheel = true
thumbwheel = "zoom"

[notifications]
vibrate = true
pulse = "firework"
minimum_urgency = "low"
muted = ["Slack", "", "Slack"]

[bindings.middle]
tap = { action = "middle_click" }

[bindings.gesture_button]
up = { action = "overview" }
down = { action = "show_desktop", icon = "ignored.svg", colour = 5 }
left = { action = "switch_host", host = 2 }
right = { action = "shortcut", key = " Tab ", alt = true }
tap = { action = "show_actions_ring" }

[bindings.haptic_panel.tap]
action = "hold_shortcut"
key = "Enter"
meta = true
shift = true
ctrl = true
alt = true

[bindings.back]

[ring.top]
action = "copy"
icon = "/usr/share/icons/copy.svg"

[ring.bottom_left]
action = "launch"
program = "firefox"

[ring_style]
panel = "#102030"
slot = "#abc"
hovered = "#11223344"
glyph = "#FfFfFf"
cancel = "#000000ff"
background = "/home/me/Pictures/ring.png"
animation = { fade = {} }
opening = 0

[profiles.games.bindings.forward]
tap = { action = "cycle_dpi" }

[profiles.games.ring]
right = { action = "next_track" }

[profiles.empty]
)");
    ASSERT_TRUE(loaded) << loaded.error().message();

    Config expected;
    expected.ring_size = 480;
    // An inline table with action = "launch" becomes a Launch holding program, args and name in
    // that order.
    expected.thumbwheel_touch = Action(Launch{"/usr/bin/kitty", {"-e", "htop"}, "Monitor"});
    expected.device = Device{
        .dpi_presets = {400, 1200, 3200, 6400},
        .dpi_preset = 2,
        .smartshift_threshold = 25,
        .scroll_force = 70,
        .haptic_intensity = 80,
        .haptic_panel_force = 40,
        .name = "Work Mouse",
        .invert_scroll = true,
        .smooth_scroll = true,
        .invert_thumbwheel = true,
        .thumbwheel = ThumbwheelMode::Zoom,
    };
    // muted keeps the list exactly as written, with the empty string and the duplicate included.
    expected.notifications = Notifications{true, HapticPattern::Firework, Urgency::Low, {"Slack", "", "Slack"}};
    // Details this expectation pins down: the empty [bindings.back] still creates an empty entry
    // for Back; icon and colour on show_desktop are dropped, so Down equals a bare ShowDesktop;
    // shortcut keys are trimmed and lower-cased, turning " Tab " into "tab"; "Enter" becomes
    // "return"; and alt = true lands in the third flag.
    expected.bindings = {
        {Control::Middle, {{Gesture::Tap, tap(ActionKind::MiddleClick)}}},
        {Control::Back, {}},
        {Control::GestureButton,
         {
             {Gesture::Up, tap(ActionKind::Overview)},
             {Gesture::Down, tap(ActionKind::ShowDesktop)},
             {Gesture::Left, Action(SwitchHost{2})},
             {Gesture::Right, Action(ActionKind::Shortcut, Shortcut{"tab", false, false, true, false})},
             {Gesture::Tap, tap(ActionKind::ShowActionsRing)},
         }},
        {Control::HapticPanel,
         {{Gesture::Tap, Action(ActionKind::HoldShortcut, Shortcut{"return", true, true, true, true})}}},
    };
    // A ring entry without icon gets nullopt, and a launch without args or name gets an empty list
    // and nullopt.
    expected.ring = {
        {Slot::Top, Entry{"/usr/share/icons/copy.svg", tap(ActionKind::Copy)}},
        {Slot::BottomLeft, Entry{std::nullopt, Action(Launch{"firefox", {}, std::nullopt})}},
    };
    // Three hex digits are each doubled, so #abc gives 0xAA, 0xBB, 0xCC. Six digits get alpha 255,
    // and eight take alpha from the last pair. Case does not matter. Fade is chosen by the single
    // key of the animation table, and opening = 0 is kept rather than replaced by 120.
    expected.ring_style = Style{
        .panel = {0x10, 0x20, 0x30, 255},
        .slot = {0xAA, 0xBB, 0xCC, 255},
        .hovered = {0x11, 0x22, 0x33, 0x44},
        .glyph = {255, 255, 255, 255},
        .cancel = {0, 0, 0, 255},
        .background = "/home/me/Pictures/ring.png",
        .animation = Animation::Fade,
        .opening = 0,
    };
    // [profiles.empty] yields a Profile with no bindings and no ring.
    expected.profiles = {
        {"games",
         Profile{{{Control::Forward, {{Gesture::Tap, tap(ActionKind::CycleDpi)}}}},
                 Ring{{Slot::Right, Entry{std::nullopt, tap(ActionKind::NextTrack)}}}}},
        {"empty", Profile{}},
    };
    EXPECT_EQ(*loaded, expected);
}

// A table with a fixed set of keys may be written as its values in the order of its keys.
TEST(ConfigLoad, ArrayFormsFillFieldsInKeyOrder) {
    const ConfigDir dir;
    const auto loaded = dir.load(R"(
device = [[400, 800]]
notifications = [true]
ring_style = ["#fff", "#000"]
[profiles]
work = [{ back = { tap = { action = "copy" } } }]
)");
    ASSERT_TRUE(loaded) << loaded.error().message();
    // Each one-element array fills only the first key of its table: dpi_presets for device and
    // vibrate for notifications. The two-element ring_style array fills panel and then slot;
    // everything else stays at its default.
    Device device;
    device.dpi_presets = {400, 800};
    EXPECT_EQ(loaded->device, device);
    Notifications notifications;
    notifications.vibrate = true;
    EXPECT_EQ(loaded->notifications, notifications);
    Style style;
    style.panel = {255, 255, 255, 255};
    style.slot = {0, 0, 0, 255};
    EXPECT_EQ(loaded->ring_style, style);
    // A profile's array form puts the bindings table first, and the ring left unfilled is nullopt.
    EXPECT_EQ(loaded->profiles.at("work"),
              (Profile{{{Control::Back, {{Gesture::Tap, tap(ActionKind::Copy)}}}}, std::nullopt}));

    // Values past the last key are ignored.
    const auto twelve = dir.load(R"(device = [[1], 1, 1, 1, 1, 1, "n", true, true, true, "tabs", "extra"])");
    ASSERT_TRUE(twelve) << twelve.error().message();
    EXPECT_EQ(twelve->device, (Device{{1}, 1, 1, 1, 1, 1, "n", true, true, true, ThumbwheelMode::Tabs}));
    // An empty array sets no field, so the whole Config equals the defaults.
    const auto empty = dir.load("device = []\nring_style = []");
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_EQ(*empty, Config{});
}

TEST(ConfigLoad, AcceptsWhatOnlyTheMouseOrTheExecutorRefuses) {
    const ConfigDir dir;
    const auto accepted = dir.load(R"(
ring_size = 720
thumbwheel_touch = { action = "switch_host", host = 0 }
[device]
dpi_presets = []
dpi_preset = 9
haptic_intensity = 150
thumbwheel = { desktops = [] }
[ring_style]
animation = { none = {} }
background = "/nowhere/at/all.png"
[ring]
)");
    ASSERT_TRUE(accepted) << accepted.error().message();
    EXPECT_EQ(accepted->ring_size, 720);
    // A second load from the same ConfigDir sees only its own text: ring_size is 240 here, not
    // 720.
    EXPECT_EQ(dir.load("ring_size = 240")->ring_size, 240);
    EXPECT_EQ(accepted->thumbwheel_touch, Action(SwitchHost{0}));
    EXPECT_TRUE(accepted->device.dpi_presets.empty());
    EXPECT_EQ(accepted->device.dpi_preset, 9u);
    EXPECT_EQ(accepted->device.haptic_intensity, 150);
    // A thumbwheel table selects the mode by its single key; the value under that key, here an
    // empty list, is not kept.
    EXPECT_EQ(accepted->device.thumbwheel, ThumbwheelMode::Desktops);
    EXPECT_EQ(accepted->ring_style.animation, Animation::None);
    // Setting only animation and background leaves the colours and opening at their defaults.
    EXPECT_EQ(accepted->ring_style.panel, Style{}.panel);
    EXPECT_EQ(accepted->ring_style.opening, 120);
    EXPECT_TRUE(accepted->ring.empty());

    // A section header naming the key under thumbwheel selects the mode the same way the inline
    // table does.
    const auto section = dir.load("[device.thumbwheel.tabs]\n");
    ASSERT_TRUE(section) << section.error().message();
    EXPECT_EQ(section->device.thumbwheel, ThumbwheelMode::Tabs);
}

// Non-ASCII text where toml++ asks whether a code point is white space: right after a
// line-ending backslash's white space in a multi-line string.
TEST(ConfigLoad, NonAsciiAfterALineEndingBackslash) {
    const ConfigDir dir;
    // Each line-ending backslash removes itself, the newline and the spaces or tab that follow.
    // The next word, which starts with a non-ASCII letter, must therefore survive that white-space
    // scan.
    const auto loaded = dir.load("[device]\nname = \"\"\"Maus \\\n    \u00c4rger \\\n\t\u00e9t\u00e9 \U0001F42D\"\"\"\n"
                                 "[notifications]\nmuted = [\"\u00c4rger\", \"\"\"caf\u00e9\"\"\"]\n");
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->device.name, "Maus \u00c4rger \u00e9t\u00e9 \U0001F42D");
    // The second element is a multi-line basic string written inline in an array and is read like
    // a plain one.
    EXPECT_EQ(loaded->notifications.muted, (std::vector<std::string>{"\u00c4rger", "caf\u00e9"}));
}

TEST(ConfigLoad, SchemaVersions) {
    const ConfigDir dir;
    // Version 0 loads just as 1 does; 2 is refused below.
    for (const char* text : {"schema_version = 0", "schema_version = 1"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(dir.load(text));
    }
    const auto future = dir.load("schema_version = 2");
    ASSERT_FALSE(future);
    // The refusal is the FromTheFuture variant, which carries both the file's number and the one
    // this build knows.
    const auto* kind = std::get_if<ConfigError::FromTheFuture>(&future.error().kind());
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(kind->found, 2u);
    EXPECT_EQ(kind->known, 1u);
    EXPECT_EQ(future.error().message(),
              dir.path().string() + " was written by a newer version (schema 2, this build knows 1)");
    // Unlike Io errors, where cause() holds the system's text, this variant has no cause.
    EXPECT_EQ(future.error().cause(), std::nullopt);
    EXPECT_EQ(future.error().debug(),
              "FromTheFuture { path: \"" + dir.path().string() + "\", found: 2, known: 1 }");
}

// Read by name, ordered by number, logged by their debug form.
TEST(ConfigLoad, Urgencies) {
    const ConfigDir dir;
    const struct {
        const char* name;
        Urgency urgency;
        std::string_view debug;
    } cases[] = {
        {"low", Urgency::Low, "Low"},
        {"normal", Urgency::Normal, "Normal"},
        {"critical", Urgency::Critical, "Critical"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto loaded = dir.load(std::string("notifications = { minimum_urgency = \"") + c.name + "\" }");
        ASSERT_TRUE(loaded) << loaded.error().message();
        EXPECT_EQ(loaded->notifications.minimum_urgency, c.urgency);
        EXPECT_EQ(debug(c.urgency), c.debug);
    }
    EXPECT_LT(Urgency::Low, Urgency::Normal);
    EXPECT_LT(Urgency::Normal, Urgency::Critical);
}

// Checks a failed load for the Io variant with the given errno, a message naming shown_path, and a
// cause equal to the generic-category text for that errno. An ASSERT_ failure here returns only
// from this helper, while the calling test goes on.
void expect_io(const std::expected<Config, ConfigError>& loaded, const std::string& shown_path, int error) {
    ASSERT_FALSE(loaded);
    const auto* io = std::get_if<ConfigError::Io>(&loaded.error().kind());
    ASSERT_NE(io, nullptr) << loaded.error().debug();
    EXPECT_EQ(io->source.value(), error);
    EXPECT_EQ(loaded.error().message(), "could not access " + shown_path);
    EXPECT_EQ(loaded.error().cause(), std::generic_category().message(error));
}

TEST(ConfigLoad, UnreadableFilesAreIoErrors) {
    const ConfigDir dir;
    std::filesystem::create_directory(dir.path("a directory"));
    // Opening a directory is reported as EISDIR, with the path shown as given.
    expect_io(Config::load(dir.path("a directory")), dir.path("a directory").string(), EISDIR);

    // Not UTF-8: an input error, not a parse error.
    expect_io(Config::load(dir.write("name = \"\xC3\x28\"\n")), dir.path().string(), EILSEQ);
    // Bytes inside a TOML comment are checked too, so the check runs over the raw file rather than
    // over parsed values.
    expect_io(Config::load(dir.write("# \xED\xA0\x80 is a surrogate\n")), dir.path().string(), EILSEQ);
    expect_io(Config::load(dir.write("# \xC0\xAF is overlong\n")), dir.path().string(), EILSEQ);

    // Only a regular file is read: a FIFO without a writer would block for good, an endless
    // file would grow a string until allocation fails, a large one is no configuration.
    const auto fifo = dir.path("fifo.toml");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto endless = dir.path("endless.toml");
    // The symlink points at a character device, and the result is the same NotRegular refusal
    // given for the FIFO.
    std::filesystem::create_symlink("/dev/zero", endless);
    const auto large = dir.path("large.toml");
    // 2 << 20 is 2 MiB, twice the limit named in the expected debug text.
    std::filesystem::resize_file(dir.write("", "large.toml"), 2 << 20);
    const struct {
        std::filesystem::path path;
        std::error_code cause;
        std::string debug;
    } refused[] = {
        {fifo, detail::FileError::NotRegular, "Custom { error: \"not a regular file\" }"},
        {endless, detail::FileError::NotRegular, "Custom { error: \"not a regular file\" }"},
        {large, detail::FileError::TooLarge,
         "Custom { error: \"larger than the 1 MiB a file read here may hold\" }"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.path.string());
        const auto loaded = Config::load(r.path);
        ASSERT_FALSE(loaded);
        const auto* io = std::get_if<ConfigError::Io>(&loaded.error().kind());
        ASSERT_NE(io, nullptr) << loaded.error().debug();
        // These causes are custom codes from detail::FileError rather than errno values, and the
        // debug form ends with a Custom entry holding their text.
        EXPECT_EQ(io->source, r.cause);
        EXPECT_EQ(loaded.error().message(), "could not access " + r.path.string());
        EXPECT_EQ(loaded.error().cause(), r.cause.message());
        EXPECT_TRUE(loaded.error().debug().ends_with(r.debug + " }")) << loaded.error().debug();
    }
    // Up to the limit a file is read.
    EXPECT_EQ(dir.fault(std::string(1 << 20, '\n')), "(loaded)");

    // A path that is not UTF-8 shows the replacement character.
    const std::string odd = "conf\xFF.toml";
    std::filesystem::create_directory(dir.path(odd));
    expect_io(Config::load(dir.path(odd)), dir.path("conf\xEF\xBF\xBD.toml").string(), EISDIR);
}

TEST(ConfigLoad, FileWithoutReadPermissionIsAnIoError) {
    const ConfigDir dir;
    const auto path = dir.write("ring_size = 300\n");
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    // Only for a non-root user does chmod 0 stop the read, and this branch returns before the
    // fork.
    if (::geteuid() != 0) {
        expect_io(Config::load(path), path.string(), EACCES);
        return;
    }
    // Root reads every file: check as an unprivileged user, in a child process.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // setgid must come before setuid, since after giving up root the process could no longer
        // change its group. Exit code 2 for a failed drop is kept distinct from 1 for a wrong
        // result.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const auto loaded = Config::load(path);
        const auto* io = loaded ? nullptr : std::get_if<ConfigError::Io>(&loaded.error().kind());
        ::_exit(io != nullptr && io->source.value() == EACCES &&
                        loaded.error().message() == "could not access " + path.string()
                    ? 0
                    : 1);
    }
    int status = 0;
    // Only a normal exit with status 0 counts as success; a crash or signal fails WIFEXITED.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ConfigError, DebugFormNamesTheVariantAndItsFields) {
    const ConfigError io(ConfigError::Io{"/x/config.toml", std::make_error_code(std::errc::is_a_directory)});
    // An error_code shows in debug as Os with its number and system message.
    EXPECT_EQ(io.debug(), "Io { path: \"/x/config.toml\", source: Os { code: 21, message: \"Is a directory\" } }");
    const ConfigError parse(ConfigError::Parse{"/x/config.toml", "line\n"});
    // Strings in debug are escaped, so the trailing newline appears as \n.
    EXPECT_EQ(parse.debug(), "Parse { path: \"/x/config.toml\", message: \"line\\n\" }");
    EXPECT_EQ(parse.cause(), std::nullopt);
    // Encode carries no path; its message is fixed, and cause() holds the detail text.
    const ConfigError encode(ConfigError::Encode{"no dates"});
    EXPECT_EQ(encode.message(), "could not encode the configuration");
    EXPECT_EQ(encode.debug(), "Encode(\"no dates\")");
    EXPECT_EQ(encode.cause(), "no dates");
    // Formatting with fmt uses message(), not the debug form.
    EXPECT_EQ(fmt::format("{}", encode), "could not encode the configuration");
}

}  // namespace
}  // namespace orvel_core
