// Every reading fault of config.toml, one table per kind: the file and the whole message.
#include <pthread.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config_dir.h"

namespace orvel_core {
namespace {

using testing::ConfigDir;

// One fault case: the text written as config.toml and the frame the reader should produce for it.
// check adds the path prefix, so cases do not depend on where the scratch directory lies.
struct Case {
    // Written byte for byte, so "\\n" in these literals is a TOML escape in the file, not a line
    // break.
    std::string text;
    std::string framed;  // the reader's text after "<path> is not a valid configuration: "
};

// Runs every case against one ConfigDir, rewriting the same config.toml each time, and compares
// whole messages, so any change of wording, caret count or trailing line feed fails. A file that
// loads, or fails in a way other than Parse, gives "(loaded)" or the error's debug text, which
// then shows as the mismatched value.
void check(const std::vector<Case>& cases) {
    const ConfigDir dir;
    for (const Case& c : cases) {
        // Several cases share one test, so the trace names the file text of the one that failed.
        SCOPED_TRACE(c.text);
        // Only the reader's frame varies between cases; parse_message supplies the path and the
        // fixed wording in front of it.
        EXPECT_EQ(dir.fault(c.text), dir.parse_message(c.framed));
    }
}

// The accepted top-level keys, in the order the reader reports them after "expected "; being part
// of whole-message comparisons, the order here must match exactly.
const std::string top_keys =
    "one of `schema_version`, `ring_size`, `device`, `notifications`, `bindings`, `thumbwheel_touch`, "
    "`ring`, `ring_style`, `profiles`";
// Keys of the [device] table, in the order the reader lists them.
const std::string device_keys =
    "one of `dpi_presets`, `dpi_preset`, `smartshift_threshold`, `scroll_force`, `haptic_intensity`, "
    "`haptic_panel_force`, `name`, `invert_scroll`, `smooth_scroll`, `invert_thumbwheel`, `thumbwheel`";
// Every action name, in the same order as ActionKind; a misspelt action anywhere in the file lists
// them all.
const std::string action_names =
    "one of `nothing`, `left_click`, `right_click`, `middle_click`, `mouse_back`, `mouse_forward`, `copy`, "
    "`paste`, `cut`, `undo`, `redo`, `select_all`, `find`, `save`, `browser_back`, `browser_forward`, "
    "`new_tab`, `close_tab`, `reopen_tab`, `next_tab`, `prev_tab`, `reload_page`, `previous_desktop`, "
    "`next_desktop`, `show_desktop`, `overview`, `lock_screen`, `screenshot`, `capture_region`, "
    "`show_actions_ring`, `play_pause`, `next_track`, `prev_track`, `volume_up`, `volume_down`, "
    "`mute_volume`, `cycle_dpi`, `toggle_smartshift`, `switch_host`, `scroll_up`, `scroll_down`, "
    "`scroll_left`, `scroll_right`, `shortcut`, `hold_shortcut`, `launch`";

// Each table refuses keys it does not know, including [notifications], [ring_style] and a profile.
// The caret spans the key itself, so colour gets six carets at column 1. The message lists that
// table's accepted keys, joined by "or" instead of "one of" when there are exactly two.
TEST(ConfigFaults, UnknownFields) {
    // In an inline table the column is where the key starts inside the braces: in device = {
    // volume = 1 } the brace is at column 10, so volume begins at column 12.
    check({
        {"colour = 1",
         "TOML parse error at line 1, column 1\n"
         "  |\n"
         "1 | colour = 1\n"
         "  | ^^^^^^\n"
         "unknown field `colour`, expected " + top_keys + "\n"},
        {"[notifications]\nmute = [\"x\"]",
         "TOML parse error at line 2, column 1\n"
         "  |\n"
         "2 | mute = [\"x\"]\n"
         "  | ^^^^\n"
         "unknown field `mute`, expected one of `vibrate`, `pulse`, `minimum_urgency`, `muted`\n"},
        {"device = { volume = 1 }",
         "TOML parse error at line 1, column 12\n"
         "  |\n"
         "1 | device = { volume = 1 }\n"
         "  |            ^^^^^^\n"
         "unknown field `volume`, expected " + device_keys + "\n"},
        {"[ring_style]\ncolour = \"#fff\"",
         "TOML parse error at line 2, column 1\n"
         "  |\n"
         "2 | colour = \"#fff\"\n"
         "  | ^^^^^^\n"
         "unknown field `colour`, expected one of `panel`, `slot`, `hovered`, `glyph`, `cancel`, "
         "`background`, `animation`, `opening`\n"},
        {"[profiles.work]\nrings = {}",
         "TOML parse error at line 2, column 1\n"
         "  |\n"
         "2 | rings = {}\n"
         "  | ^^^^^\n"
         "unknown field `rings`, expected `bindings` or `ring`\n"},
        // A key's control characters are escaped, so the message keeps its five lines.
        {"\"a\\nb\\u001b[2J\" = 1",
         "TOML parse error at line 1, column 1\n"
         "  |\n"
         "1 | \"a\\nb\\u001b[2J\" = 1\n"
         "  | ^^^^^^^^^^^^^^^\n"
         "unknown field `a\\nb\\u{1b}[2J`, expected " + top_keys + "\n"},
        // A newer schema that also holds a key this build does not know fails on the key.
        {"schema_version = 2\nmouse = {}",
         "TOML parse error at line 2, column 1\n"
         "  |\n"
         "2 | mouse = {}\n"
         "  | ^^^^^\n"
         "unknown field `mouse`, expected " + top_keys + "\n"},
    });
}

// A value of the wrong type is marked from its first character to its last, quotes included. The
// message gives the found type and the expected one: strings quoted, other scalars backquoted,
// sequences named without contents. The expected side is a struct name for fixed tables, "a map"
// for name-keyed tables such as ring, bindings and profiles, or an integer width such as u8 or
// u16. A float is not taken for an integer, even 2.0 for a host.
TEST(ConfigFaults, InvalidTypes) {
    // Example: in device = "fast" the string opens at column 10 and is six characters with its
    // quotes, hence six carets.
    check({
        {"notifications = 5",
         "TOML parse error at line 1, column 17\n"
         "  |\n"
         "1 | notifications = 5\n"
         "  |                 ^\n"
         "invalid type: integer `5`, expected struct Notifications\n"},
        {"device = \"fast\"",
         "TOML parse error at line 1, column 10\n"
         "  |\n"
         "1 | device = \"fast\"\n"
         "  |          ^^^^^^\n"
         "invalid type: string \"fast\", expected struct Device\n"},
        {"ring_style = true",
         "TOML parse error at line 1, column 14\n"
         "  |\n"
         "1 | ring_style = true\n"
         "  |              ^^^^\n"
         "invalid type: boolean `true`, expected struct Style\n"},
        {"[profiles]\nwork = 1",
         "TOML parse error at line 2, column 8\n"
         "  |\n"
         "2 | work = 1\n"
         "  |        ^\n"
         "invalid type: integer `1`, expected struct Profile\n"},
        {"profiles = []",
         "TOML parse error at line 1, column 12\n"
         "  |\n"
         "1 | profiles = []\n"
         "  |            ^^\n"
         "invalid type: sequence, expected a map\n"},
        {"ring = 5",
         "TOML parse error at line 1, column 8\n"
         "  |\n"
         "1 | ring = 5\n"
         "  |        ^\n"
         "invalid type: integer `5`, expected a map\n"},
        {"[ring]\ntop = \"copy\"",
         "TOML parse error at line 2, column 7\n"
         "  |\n"
         "2 | top = \"copy\"\n"
         "  |       ^^^^^^\n"
         "invalid type: string \"copy\", expected struct Entry\n"},
        {"bindings = 5",
         "TOML parse error at line 1, column 12\n"
         "  |\n"
         "1 | bindings = 5\n"
         "  |            ^\n"
         "invalid type: integer `5`, expected a map\n"},
        {"[bindings]\nmiddle = \"copy\"",
         "TOML parse error at line 2, column 10\n"
         "  |\n"
         "2 | middle = \"copy\"\n"
         "  |          ^^^^^^\n"
         "invalid type: string \"copy\", expected a map\n"},
        {"[bindings.middle]\ntap = \"copy\"",
         "TOML parse error at line 2, column 7\n"
         "  |\n"
         "2 | tap = \"copy\"\n"
         "  |       ^^^^^^\n"
         "invalid type: string \"copy\", expected internally tagged enum Action\n"},
        {"thumbwheel_touch = [\"copy\"]",
         "TOML parse error at line 1, column 20\n"
         "  |\n"
         "1 | thumbwheel_touch = [\"copy\"]\n"
         "  |                    ^^^^^^^^\n"
         "invalid type: sequence, expected internally tagged enum Action\n"},
        // A number never picks an action by its index.
        {"thumbwheel_touch = { action = 6 }",
         "TOML parse error at line 1, column 31\n"
         "  |\n"
         "1 | thumbwheel_touch = { action = 6 }\n"
         "  |                               ^\n"
         "invalid type: integer `6`, expected variant identifier\n"},
        {"ring_size = 360.0",
         "TOML parse error at line 1, column 13\n"
         "  |\n"
         "1 | ring_size = 360.0\n"
         "  |             ^^^^^\n"
         "invalid type: floating point `360.0`, expected u16\n"},
        {"[notifications]\nvibrate = \"yes\"",
         "TOML parse error at line 2, column 11\n"
         "  |\n"
         "2 | vibrate = \"yes\"\n"
         "  |           ^^^^^\n"
         "invalid type: string \"yes\", expected a boolean\n"},
        {"[notifications]\nvibrate = 1979-05-27",
         "TOML parse error at line 2, column 11\n"
         "  |\n"
         "2 | vibrate = 1979-05-27\n"
         "  |           ^^^^^^^^^^\n"
         "invalid type: date `1979-05-27`, expected a boolean\n"},
        {"[notifications]\nmuted = \"slack\"",
         "TOML parse error at line 2, column 9\n"
         "  |\n"
         "2 | muted = \"slack\"\n"
         "  |         ^^^^^^^\n"
         "invalid type: string \"slack\", expected a sequence\n"},
        {"[notifications]\nmuted = [\"slack\", 1]",
         "TOML parse error at line 2, column 19\n"
         "  |\n"
         "2 | muted = [\"slack\", 1]\n"
         "  |                   ^\n"
         "invalid type: integer `1`, expected a string\n"},
        {"[device]\ndpi_presets = [800, \"x\"]",
         "TOML parse error at line 2, column 21\n"
         "  |\n"
         "2 | dpi_presets = [800, \"x\"]\n"
         "  |                     ^^^\n"
         "invalid type: string \"x\", expected u16\n"},
        {"[bindings.back.up]\naction = \"switch_host\"\nhost = 2.0",
         "TOML parse error at line 3, column 8\n"
         "  |\n"
         "3 | host = 2.0\n"
         "  |        ^^^\n"
         "invalid type: floating point `2.0`, expected u8\n"},
        {"[bindings.back.up]\naction = \"switch_host\"\nhost = \"2\"",
         "TOML parse error at line 3, column 8\n"
         "  |\n"
         "3 | host = \"2\"\n"
         "  |        ^^^\n"
         "invalid type: string \"2\", expected u8\n"},
        {"[thumbwheel_touch]\naction = \"launch\"\nprogram = \"x\"\nargs = \"--new\"",
         "TOML parse error at line 4, column 8\n"
         "  |\n"
         "4 | args = \"--new\"\n"
         "  |        ^^^^^^^\n"
         "invalid type: string \"--new\", expected a sequence\n"},
        {"[thumbwheel_touch]\naction = \"launch\"\nprogram = 5",
         "TOML parse error at line 3, column 11\n"
         "  |\n"
         "3 | program = 5\n"
         "  |           ^\n"
         "invalid type: integer `5`, expected a string\n"},
        {"[thumbwheel_touch]\naction = \"launch\"\nprogram = \"x\"\nname = true",
         "TOML parse error at line 4, column 8\n"
         "  |\n"
         "4 | name = true\n"
         "  |        ^^^^\n"
         "invalid type: boolean `true`, expected a string\n"},
        // A digit key is written as text.
        {"[thumbwheel_touch]\naction = \"shortcut\"\nkey = 5",
         "TOML parse error at line 3, column 7\n"
         "  |\n"
         "3 | key = 5\n"
         "  |       ^\n"
         "invalid type: integer `5`, expected a string\n"},
        {"[thumbwheel_touch]\naction = \"shortcut\"\nkey = \"c\"\nctrl = \"yes\"",
         "TOML parse error at line 4, column 8\n"
         "  |\n"
         "4 | ctrl = \"yes\"\n"
         "  |        ^^^^^\n"
         "invalid type: string \"yes\", expected a boolean\n"},
        {"[ring.top]\naction = \"copy\"\nicon = 5",
         "TOML parse error at line 3, column 8\n"
         "  |\n"
         "3 | icon = 5\n"
         "  |        ^\n"
         "invalid type: integer `5`, expected a string\n"},
        {"[ring_style]\npanel = 5",
         "TOML parse error at line 2, column 9\n"
         "  |\n"
         "2 | panel = 5\n"
         "  |         ^\n"
         "invalid type: integer `5`, expected a string\n"},
        {"[ring_style]\nopening = \"fast\"",
         "TOML parse error at line 2, column 11\n"
         "  |\n"
         "2 | opening = \"fast\"\n"
         "  |           ^^^^^^\n"
         "invalid type: string \"fast\", expected u16\n"},
    });
}

// Integers TOML can read but the field's width cannot hold give "invalid value", not "invalid
// type". Examples are 256 and -2 for u8 fields, 70000 and 65536 for u16 fields, and -1 for the u32
// schema version. The caret covers the number with its sign.
TEST(ConfigFaults, IntegersOutOfRange) {
    // In device = [[800], -1] the device table is read from a sequence by position: [800] goes to
    // the first key, dpi_presets, and -1 meets the second, dpi_preset, which takes a u64.
    check({
        {"schema_version = -1",
         "TOML parse error at line 1, column 18\n"
         "  |\n"
         "1 | schema_version = -1\n"
         "  |                  ^^\n"
         "invalid value: integer `-1`, expected u32\n"},
        {"ring_size = 70000",
         "TOML parse error at line 1, column 13\n"
         "  |\n"
         "1 | ring_size = 70000\n"
         "  |             ^^^^^\n"
         "invalid value: integer `70000`, expected u16\n"},
        {"[device]\nhaptic_intensity = 256",
         "TOML parse error at line 2, column 20\n"
         "  |\n"
         "2 | haptic_intensity = 256\n"
         "  |                    ^^^\n"
         "invalid value: integer `256`, expected u8\n"},
        {"[device]\nhaptic_intensity = -1",
         "TOML parse error at line 2, column 20\n"
         "  |\n"
         "2 | haptic_intensity = -1\n"
         "  |                    ^^\n"
         "invalid value: integer `-1`, expected u8\n"},
        {"[device]\ndpi_presets = [800, 70000]",
         "TOML parse error at line 2, column 21\n"
         "  |\n"
         "2 | dpi_presets = [800, 70000]\n"
         "  |                     ^^^^^\n"
         "invalid value: integer `70000`, expected u16\n"},
        {"device = [[800], -1]",
         "TOML parse error at line 1, column 18\n"
         "  |\n"
         "1 | device = [[800], -1]\n"
         "  |                  ^^\n"
         "invalid value: integer `-1`, expected u64\n"},
        {"[bindings.back.up]\naction = \"switch_host\"\nhost = 256",
         "TOML parse error at line 3, column 8\n"
         "  |\n"
         "3 | host = 256\n"
         "  |        ^^^\n"
         "invalid value: integer `256`, expected u8\n"},
        {"[bindings.back.up]\naction = \"switch_host\"\nhost = -2",
         "TOML parse error at line 3, column 8\n"
         "  |\n"
         "3 | host = -2\n"
         "  |        ^^\n"
         "invalid value: integer `-2`, expected u8\n"},
        {"[ring_style]\nopening = 65536",
         "TOML parse error at line 2, column 11\n"
         "  |\n"
         "2 | opening = 65536\n"
         "  |           ^^^^^\n"
         "invalid value: integer `65536`, expected u16\n"},
    });
}

// Enum names match exactly, so a change of case or a trailing control character fails, and the
// message lists every accepted name in order. The same holds for a name written as a table key ({
// Zoom = {} }), for the control and gesture pieces of a [bindings] header, and for slot names
// under [ring]. Found names are shown escaped, as tick\r and back\n.
TEST(ConfigFaults, UnknownNames) {
    // In [bindings.Middle.tap] the bracket and "bindings." fill columns 1 to 10, so the caret sits
    // on Middle at column 11; in [bindings.middle.click] the gesture begins at column 18.
    check({
        {"[notifications]\npulse = \"Double\"",
         "TOML parse error at line 2, column 9\n"
         "  |\n"
         "2 | pulse = \"Double\"\n"
         "  |         ^^^^^^^^\n"
         "unknown variant `Double`, expected one of `tick`, `double`, `triple`, `firm`, `knock`, `chime`, "
         "`alarm`, `done`, `jingle`, `wave`, `firework`\n"},
        {"[notifications]\nminimum_urgency = \"urgent\"",
         "TOML parse error at line 2, column 19\n"
         "  |\n"
         "2 | minimum_urgency = \"urgent\"\n"
         "  |                   ^^^^^^^^\n"
         "unknown variant `urgent`, expected one of `low`, `normal`, `critical`\n"},
        {"[device]\nthumbwheel = \"Zoom\"",
         "TOML parse error at line 2, column 14\n"
         "  |\n"
         "2 | thumbwheel = \"Zoom\"\n"
         "  |              ^^^^^^\n"
         "unknown variant `Zoom`, expected one of `scroll`, `volume`, `zoom`, `tabs`, `desktops`\n"},
        {"[device]\nthumbwheel = { Zoom = {} }",
         "TOML parse error at line 2, column 16\n"
         "  |\n"
         "2 | thumbwheel = { Zoom = {} }\n"
         "  |                ^^^^\n"
         "unknown variant `Zoom`, expected one of `scroll`, `volume`, `zoom`, `tabs`, `desktops`\n"},
        {"[ring_style]\nanimation = \"slide\"",
         "TOML parse error at line 2, column 13\n"
         "  |\n"
         "2 | animation = \"slide\"\n"
         "  |             ^^^^^^^\n"
         "unknown variant `slide`, expected one of `none`, `fade`, `grow`\n"},
        {"[bindings.middle]\ntap = { action = \"Middle_Click\" }",
         "TOML parse error at line 2, column 18\n"
         "  |\n"
         "2 | tap = { action = \"Middle_Click\" }\n"
         "  |                  ^^^^^^^^^^^^^^\n"
         "unknown variant `Middle_Click`, expected " + action_names + "\n"},
        {"[bindings.Middle.tap]\naction = \"copy\"",
         "TOML parse error at line 1, column 11\n"
         "  |\n"
         "1 | [bindings.Middle.tap]\n"
         "  |           ^^^^^^\n"
         "unknown variant `Middle`, expected one of `middle`, `back`, `forward`, `gesture_button`, "
         "`mode_shift`, `virtual_gesture`, `haptic_panel`\n"},
        {"[bindings.middle.click]\naction = \"copy\"",
         "TOML parse error at line 1, column 18\n"
         "  |\n"
         "1 | [bindings.middle.click]\n"
         "  |                  ^^^^^\n"
         "unknown variant `click`, expected one of `up`, `down`, `left`, `right`, `tap`\n"},
        {"[notifications]\npulse = \"tick\\r\"",
         "TOML parse error at line 2, column 9\n"
         "  |\n"
         "2 | pulse = \"tick\\r\"\n"
         "  |         ^^^^^^^^\n"
         "unknown variant `tick\\r`, expected one of `tick`, `double`, `triple`, `firm`, `knock`, `chime`, "
         "`alarm`, `done`, `jingle`, `wave`, `firework`\n"},
        {"[bindings.\"back\\n\".tap]\naction = \"copy\"",
         "TOML parse error at line 1, column 11\n"
         "  |\n"
         "1 | [bindings.\"back\\n\".tap]\n"
         "  |           ^^^^^^^^\n"
         "unknown variant `back\\n`, expected one of `middle`, `back`, `forward`, `gesture_button`, "
         "`mode_shift`, `virtual_gesture`, `haptic_panel`\n"},
        {"[ring]\ncentre = { action = \"copy\" }",
         "TOML parse error at line 2, column 1\n"
         "  |\n"
         "2 | centre = { action = \"copy\" }\n"
         "  | ^^^^^^\n"
         "unknown variant `centre`, expected one of `top`, `top_right`, `right`, `bottom_right`, `bottom`, "
         "`bottom_left`, `left`, `top_left`\n"},
    });
}

// A missing required field is reported against the table that lacks it: a [header] table is marked
// across its header line, an inline table across its braces. action is required in bindings and
// ring slots, host for switch_host, program for launch and key for hold_shortcut, where a modifier
// flag alone is not enough.
TEST(ConfigFaults, MissingFields) {
    // Example: "thumbwheel_touch = " takes 19 columns, so the inline table opens at column 20, and
    // { action = "switch_host" } is 26 characters, hence 26 carets.
    check({
        {"[bindings.back.up]\nhost = 2",
         "TOML parse error at line 1, column 1\n"
         "  |\n"
         "1 | [bindings.back.up]\n"
         "  | ^^^^^^^^^^^^^^^^^^\n"
         "missing field `action`\n"},
        {"thumbwheel_touch = { action = \"switch_host\" }",
         "TOML parse error at line 1, column 20\n"
         "  |\n"
         "1 | thumbwheel_touch = { action = \"switch_host\" }\n"
         "  |                    ^^^^^^^^^^^^^^^^^^^^^^^^^^\n"
         "missing field `host`\n"},
        {"thumbwheel_touch = { action = \"launch\", args = [\"-x\"] }",
         "TOML parse error at line 1, column 20\n"
         "  |\n"
         "1 | thumbwheel_touch = { action = \"launch\", args = [\"-x\"] }\n"
         "  |                    ^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^\n"
         "missing field `program`\n"},
        {"[thumbwheel_touch]\naction = \"hold_shortcut\"\nctrl = true",
         "TOML parse error at line 1, column 1\n"
         "  |\n"
         "1 | [thumbwheel_touch]\n"
         "  | ^^^^^^^^^^^^^^^^^^\n"
         "missing field `key`\n"},
        // The slot takes `icon` for itself, so nothing names an action.
        {"[ring.top]\nicon = \"a.png\"",
         "TOML parse error at line 1, column 1\n"
         "  |\n"
         "1 | [ring.top]\n"
         "  | ^^^^^^^^^^\n"
         "missing field `action`\n"},
    });
}

// An enum name may also be written as a table whose one key is the name, with an empty table or
// array as its value. Each way of breaking that form has its own message: no key, several keys, a
// non-empty table or array, a scalar value, or a bare number in place of a string or table. The
// first two mark the whole table, the rest only the offending value.
TEST(ConfigFaults, NamesWrittenAsTables) {
    // In pulse = { double = { a = 1 } } the name double is valid, so only the inner table at
    // column 20 is marked.
    check({
        {"[device]\nthumbwheel = {}",
         "TOML parse error at line 2, column 14\n"
         "  |\n"
         "2 | thumbwheel = {}\n"
         "  |              ^^\n"
         "wanted exactly 1 element, found 0 elements\n"},
        {"[device]\nthumbwheel = { zoom = {}, tabs = {} }",
         "TOML parse error at line 2, column 14\n"
         "  |\n"
         "2 | thumbwheel = { zoom = {}, tabs = {} }\n"
         "  |              ^^^^^^^^^^^^^^^^^^^^^^^^\n"
         "wanted exactly 1 element, more than 1 element\n"},
        {"[notifications]\npulse = { double = { a = 1 } }",
         "TOML parse error at line 2, column 20\n"
         "  |\n"
         "2 | pulse = { double = { a = 1 } }\n"
         "  |                    ^^^^^^^^^\n"
         "expected empty table\n"},
        {"[notifications]\nminimum_urgency = { low = [1] }",
         "TOML parse error at line 2, column 27\n"
         "  |\n"
         "2 | minimum_urgency = { low = [1] }\n"
         "  |                           ^^^\n"
         "expected empty array\n"},
        {"[ring_style]\nanimation = { fade = 1 }",
         "TOML parse error at line 2, column 22\n"
         "  |\n"
         "2 | animation = { fade = 1 }\n"
         "  |                      ^\n"
         "expected table, found integer\n"},
        {"[notifications]\npulse = 3",
         "TOML parse error at line 2, column 9\n"
         "  |\n"
         "2 | pulse = 3\n"
         "  |         ^\n"
         "wanted string or table\n"},
    });
}

// Rules the types alone do not express. ring_size must lie within 240 to 720 inclusive, so 239 and
// 721 both fail and the message states the range. A slot may not hold nothing or open the Actions
// Ring, also in a profile's ring, and a colour must take one of the three written forms. Each
// fault is marked at the value that breaks the rule.
TEST(ConfigFaults, RingRules) {
    // The colour text is echoed escaped, so a trailing line feed shows as \n, and a time value is
    // refused by the colour rule rather than as a wrong type.
    check({
        {"ring_size = 239",
         "TOML parse error at line 1, column 13\n"
         "  |\n"
         "1 | ring_size = 239\n"
         "  |             ^^^\n"
         "a ring of 239 points is outside the 240-720 range\n"},
        {"ring_size = 721",
         "TOML parse error at line 1, column 13\n"
         "  |\n"
         "1 | ring_size = 721\n"
         "  |             ^^^\n"
         "a ring of 721 points is outside the 240-720 range\n"},
        {"ring_size = 100",
         "TOML parse error at line 1, column 13\n"
         "  |\n"
         "1 | ring_size = 100\n"
         "  |             ^^^\n"
         "a ring of 100 points is outside the 240-720 range\n"},
        {"[ring]\nbottom = { action = \"nothing\" }",
         "TOML parse error at line 2, column 21\n"
         "  |\n"
         "2 | bottom = { action = \"nothing\" }\n"
         "  |                     ^^^^^^^^^\n"
         "an empty Actions Ring slot is written by leaving it out\n"},
        // Checked in slot order: right (2) comes before left (6), whatever the file's order.
        {"[ring]\nleft = { action = \"nothing\" }\nright = { action = \"show_actions_ring\" }",
         "TOML parse error at line 3, column 20\n"
         "  |\n"
         "3 | right = { action = \"show_actions_ring\" }\n"
         "  |                    ^^^^^^^^^^^^^^^^^^^\n"
         "an Actions Ring cannot open another Actions Ring\n"},
        {"[profiles.work.ring]\ntop = { action = \"show_actions_ring\" }",
         "TOML parse error at line 2, column 18\n"
         "  |\n"
         "2 | top = { action = \"show_actions_ring\" }\n"
         "  |                  ^^^^^^^^^^^^^^^^^^^\n"
         "an Actions Ring cannot open another Actions Ring\n"},
        {"[ring_style]\npanel = \"#ggg\"",
         "TOML parse error at line 2, column 9\n"
         "  |\n"
         "2 | panel = \"#ggg\"\n"
         "  |         ^^^^^^\n"
         "a colour is written `#rgb`, `#rrggbb` or `#rrggbbaa`, not `#ggg`\n"},
        {"[ring_style]\npanel = \"#fff\\n\"",
         "TOML parse error at line 2, column 9\n"
         "  |\n"
         "2 | panel = \"#fff\\n\"\n"
         "  |         ^^^^^^^^\n"
         "a colour is written `#rgb`, `#rrggbb` or `#rrggbbaa`, not `#fff\\n`\n"},
        // A date or time stands as its text, which never begins with the sign.
        {"[ring_style]\nglyph = 07:32:00",
         "TOML parse error at line 2, column 9\n"
         "  |\n"
         "2 | glyph = 07:32:00\n"
         "  |         ^^^^^^^^\n"
         "a colour is written `#rgb`, `#rrggbb` or `#rrggbbaa`, not `07:32:00`\n"},
    });
}

// A key or [table] header given twice is refused at its second occurrence with a single caret: at
// the value for a key, at the opening bracket for a table. Non-ASCII characters where TOML wants
// '=', a digit or a known escape are refused with the found character quoted.
TEST(ConfigFaults, Syntax) {
    // Used only by the prefix check at the end; each check call makes its own directory.
    const ConfigDir dir;
    // Columns count characters: in café = 1, é is the fourth character, so the caret is at column
    // 4 though it takes two bytes.
    check({
        {"ring_size = 300\nring_size = 400",
         "TOML parse error at line 2, column 13\n"
         "  |\n"
         "2 | ring_size = 400\n"
         "  |             ^\n"
         "duplicate key\n"},
        {"[device]\nname = \"a\"\n[device]\nname = \"b\"",
         "TOML parse error at line 3, column 1\n"
         "  |\n"
         "3 | [device]\n"
         "  | ^\n"
         "duplicate key\n"},
    });
    // Non-ASCII letters outside strings (toml++ would test them as white space, which it
    // cannot for U+00A1 to U+0499 and two other blocks), and after a backslash in a
    // multi-line string.
    check({
        {"caf\u00e9 = 1",
         "TOML parse error at line 1, column 4\n"
         "  |\n"
         "1 | caf\u00e9 = 1\n"
         "  |    ^\n"
         "error while parsing key-value pair: expected '=', saw '\u00e9'\n"},
        {"[device]\nthumbwh\u00dcel = {}",
         "TOML parse error at line 2, column 8\n"
         "  |\n"
         "2 | thumbwh\u00dcel = {}\n"
         "  |        ^\n"
         "error while parsing key-value pair: expected '=', saw '\u00dc'\n"},
        {"ring_size = 3\u04516",
         "TOML parse error at line 1, column 14\n"
         "  |\n"
         "1 | ring_size = 3\u04516\n"
         "  |              ^\n"
         "error while parsing decimal integer: expected digit, saw '\u0451'\n"},
        // The other blocks toml++'s test cannot take: CJK punctuation, Arabic forms.
        {"ring_size = 360\u3002",
         "TOML parse error at line 1, column 16\n"
         "  |\n"
         "1 | ring_size = 360\u3002\n"
         "  |                ^\n"
         "error while parsing decimal integer: expected digit, saw '\u3002'\n"},
        {"[ne]\nn\ufef8 = 1",
         "TOML parse error at line 2, column 2\n"
         "  |\n"
         "2 | n\ufef8 = 1\n"
         "  |  ^\n"
         "error while parsing key-value pair: expected '=', saw '\ufef8'\n"},
        {"[device]\nname = \"\"\"x\\\u00e9\"\"\"",
         "TOML parse error at line 2, column 13\n"
         "  |\n"
         "2 | name = \"\"\"x\\\u00e9\"\"\"\n"
         "  |             ^\n"
         "error while parsing string: unknown escape sequence '\\\u00e9'\n"},
    });
    // The reason of other syntax faults is the TOML reader's; the frame is ours.
    EXPECT_TRUE(dir.fault("ring_size 360").starts_with(
        dir.parse_message("TOML parse error at line 1, column 11\n  |\n1 | ring_size 360\n  |           ^\n")));
}

// Loads on a thread with the 2 MiB stack of a library thread.
std::string fault_on_small_stack(const ConfigDir& dir, const std::string& text) {
    // Written on the new thread and read here only after pthread_join has waited for it.
    std::string fault;
    // 2 << 20 is 2,097,152 bytes, the stack size set below.
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setstacksize(&attr, 2 << 20);
    // Pointers to this frame's objects, handed to the thread as its one void* argument; the frame
    // outlives the thread because of the join below.
    struct Job {
        const ConfigDir* dir;
        const std::string* text;
        std::string* fault;
    } job{&dir, &text, &fault};
    pthread_t thread;
    // A non-zero result from pthread_create is recorded as a test failure instead of ending the
    // test.
    EXPECT_EQ(::pthread_create(
                  &thread, &attr,
                  [](void* arg) -> void* {
                      // The lambda captures nothing, so it converts to the plain start-routine
                      // pointer pthread_create takes, and reaches its inputs through the Job.
                      auto* j = static_cast<Job*>(arg);
                      *j->fault = j->dir->fault(*j->text);
                      return nullptr;
                  },
                  &job),
              0);
    ::pthread_join(thread, nullptr);
    ::pthread_attr_destroy(&attr);
    // The fault text set on the thread, for instance the depth message in the deep cases.
    return fault;
}

// Example: repeated("a", 3, ".") gives "a.a.a". The separator goes only between pieces, so times =
// 0 gives an empty string and times = 1 no separator.
std::string repeated(std::string_view piece, std::size_t times, std::string_view between = "") {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) {
        if (i > 0) text += between;
        text += piece;
    }
    return text;
}

// Nesting that would take toml++ past the stack is refused before it parses, at the key or
// bracket that goes one level too deep.
TEST(ConfigFaults, DeepNesting) {
    // One directory serves all four cases and the closing check; each load rewrites config.toml.
    const ConfigDir dir;
    // About 100,000 characters: 50,000 "a" joined by dots in one header. The k-th "a" stands at
    // column 2k, so column 130 is the 65th.
    const std::string header = "[" + repeated("a", 50000, ".") + "]";
    // Without the bracket the k-th "a" is at column 2k - 1, so column 129 is again the 65th.
    const std::string dotted = repeated("a", 50000, ".") + " = 1";
    // The brackets are never closed. "ring = " takes seven columns, so the k-th "[" is at column 7
    // + k and column 72 is the 65th.
    const std::string arrays = "ring = " + repeated("[", 50000);
    const std::string mixed = "[" + repeated("a", 58, ".") + "]\nb.c.d = { e = [[{ f = 1 }]] }";
    const struct {
        // Refers to the strings above, which live for the whole test, so the 100,000-character
        // texts are not copied.
        const std::string& text;
        std::size_t line, column;
    } cases[] = {{header, 1, 130}, {dotted, 1, 129}, {arrays, 1, 72}, {mixed, 2, 19}};
    for (const auto& c : cases) {
        // Only the first 80 characters go into the trace, since the whole texts would flood a
        // failure report.
        SCOPED_TRACE(c.text.substr(0, 80));
        // The frame quotes only the faulty line, so for the two-line case the expected line is the
        // text after the first line feed.
        const std::string line(c.line == 1 ? c.text : c.text.substr(c.text.find('\n') + 1));
        const std::string number = std::to_string(c.line);
        // The marker line is "  |" followed by column spaces and the caret, which puts the caret
        // under the given column after the four-character "1 | " or "2 | " gutter.
        EXPECT_EQ(fault_on_small_stack(dir, c.text),
                  dir.parse_message("TOML parse error at line " + number + ", column " + std::to_string(c.column) +
                                    "\n  |\n" + number + " | " + line + "\n  |" + std::string(c.column, ' ') +
                                    "^\ntables and arrays nested deeper than 64 levels\n"));
    }
    // Up to the limit, the file is read (and its unknown key refused).
    EXPECT_NE(dir.fault("[" + repeated("a", 64, ".") + "]").find("unknown field `a`"), std::string::npos);
}

// Entries are read in the order they stand in the file, not in the order of their keys.
TEST(ConfigFaults, FirstFaultInTheFileWins) {
    check({
        {"zeta = 1\nring_size = 100",
         "TOML parse error at line 1, column 1\n"
         "  |\n"
         "1 | zeta = 1\n"
         "  | ^^^^\n"
         "unknown field `zeta`, expected " + top_keys + "\n"},
        {"[device]\nthumbwheel = \"Zoom\"\nname = 5",
         "TOML parse error at line 2, column 14\n"
         "  |\n"
         "2 | thumbwheel = \"Zoom\"\n"
         "  |              ^^^^^^\n"
         "unknown variant `Zoom`, expected one of `scroll`, `volume`, `zoom`, `tabs`, `desktops`\n"},
        {"[ring_style]\npanel = \"red\"\n[device]\nname = 5",
         "TOML parse error at line 2, column 9\n"
         "  |\n"
         "2 | panel = \"red\"\n"
         "  |         ^^^^^\n"
         "a colour is written `#rgb`, `#rrggbb` or `#rrggbbaa`, not `red`\n"},
        // An action's name is settled before its fields.
        {"[bindings.back.up]\nhost = \"x\"\naction = \"switch\"",
         "TOML parse error at line 3, column 10\n"
         "  |\n"
         "3 | action = \"switch\"\n"
         "  |          ^^^^^^^^\n"
         "unknown variant `switch`, expected " + action_names + "\n"},
    });
}

// Checks how the frame is laid out rather than which fault is found. A CRLF line is echoed and
// measured without its carriage return, and found text is escaped the same way in every part of
// the frame.
TEST(ConfigFaults, FrameLayout) {
    // In the Mäuschen case "Zoom" opens at column 44, counting ä as one character; in bytes it
    // would be 45. In bindings = [ 1, the array starts at column 12, and "[ 1," gets four carets.
    check({
        // A two-digit line number widens the gutter.
        {"\n\n\n\n\n\n\n\n\nring_size = 100",
         "TOML parse error at line 10, column 13\n"
         "   |\n"
         "10 | ring_size = 100\n"
         "   |             ^^^\n"
         "a ring of 100 points is outside the 240-720 range\n"},
        // Columns and carets count characters, not bytes.
        {"device = { name = \"Mäuschen\", thumbwheel = \"Zoom\" }",
         "TOML parse error at line 1, column 44\n"
         "  |\n"
         "1 | device = { name = \"Mäuschen\", thumbwheel = \"Zoom\" }\n"
         "  |                                            ^^^^^^\n"
         "unknown variant `Zoom`, expected one of `scroll`, `volume`, `zoom`, `tabs`, `desktops`\n"},
        // A fault over several lines is marked to the end of its first line.
        {"bindings = [ 1,\n 2 ]",
         "TOML parse error at line 1, column 12\n"
         "  |\n"
         "1 | bindings = [ 1,\n"
         "  |            ^^^^\n"
         "invalid type: sequence, expected a map\n"},
        {"ring_size = 100\r\n",
         "TOML parse error at line 1, column 13\n"
         "  |\n"
         "1 | ring_size = 100\n"
         "  |             ^^^\n"
         "a ring of 100 points is outside the 240-720 range\n"},
        // Control characters in a found text are escaped, so the message stays on its lines.
        {"device = \"a\\nb\\u0007\"",
         "TOML parse error at line 1, column 10\n"
         "  |\n"
         "1 | device = \"a\\nb\\u0007\"\n"
         "  |          ^^^^^^^^^^^^\n"
         "invalid type: string \"a\\nb\\u{7}\", expected struct Device\n"},
    });
}

}  // namespace
}  // namespace orvel_core
