#pragma once
// Keymap texts for the tests: layouts that libxkbcommon compiles from their names, and small
// hand-written keymaps whose keys the test chooses.
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

namespace orvel_inject_test {

// The full text of a layout such as "us" or "de", as a compositor would hand it over.
inline std::string layout_text(const char* layout, const char* variant = "") {
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    const xkb_rule_names names{"evdev", "pc105", layout, variant, ""};
    xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    std::string text;
    if (keymap) {
        char* s = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
        text = s;
        std::free(s);
        xkb_keymap_unref(keymap);
    }
    xkb_context_unref(context);
    return text;
}

// A keymap of a few keys: `keycodes` like "<A> = 38;", `symbols` like "key <A> { [ a ] };".
inline std::string hand_keymap(std::string_view keycodes, std::string_view symbols) {
    return fmt::format(
        "xkb_keymap {{\n"
        "  xkb_keycodes \"test\" {{ {} }};\n"
        "  xkb_types \"test\" {{ include \"basic\" }};\n"
        "  xkb_compat \"test\" {{ }};\n"
        "  xkb_symbols \"test\" {{ {} }};\n"
        "}};\n",
        keycodes, symbols);
}

}  // namespace orvel_inject_test
