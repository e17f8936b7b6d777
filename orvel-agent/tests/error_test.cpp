/*
 * Tests orveld::Error and its helpers. chain builds a nested error whose outermost message is the
 * first string, and the tests compare its three renderings: message alone, the colon-joined
 * alternate form and the multi-line report. They also cover context added to library errors and to
 * successful results, the parameterised context texts, and exit_status writing the final report to
 * a given descriptor.
 */
#include "orveld/error.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include "orvel_inject/keymap.h"
#include "orvel_inject/virtual_input.h"

namespace {

using orveld::Error;

// Builds inside out: {a, b, c} starts as Error(c), gets context b and then a, so message() is a
// and the causes are b then c. The vector must not be empty.
Error chain(std::vector<std::string> messages) {
    Error e(messages.back());
    for (auto it = messages.rbegin() + 1; it != messages.rend(); ++it) e = std::move(e).context(*it);
    return e;
}

// A single cause is printed under "Caused by:" without an index; two or more are numbered from 0.
// The alternate form joins every level with ": ".
TEST(ErrorChain, ThreeRenderings) {
    struct Case {
        std::vector<std::string> chain;
        std::string plain;
        std::string alternate;
        std::string report;
    } cases[] = {
        {{"locating the configuration"}, "locating the configuration", "locating the configuration",
         "locating the configuration"},
        {{"claiming sole ownership", "another orveld is already running (pid 4242)"},
         "claiming sole ownership",
         "claiming sole ownership: another orveld is already running (pid 4242)",
         "claiming sole ownership\n\nCaused by:\n    another orveld is already running (pid 4242)"},
        {{"claiming sole ownership", "could not use the lock at <runtime dir>",
          "neither $HOME nor the XDG base directories are set"},
         "claiming sole ownership",
         "claiming sole ownership: could not use the lock at <runtime dir>: neither $HOME nor the XDG base "
         "directories are set",
         "claiming sole ownership\n\nCaused by:\n"
         "    0: could not use the lock at <runtime dir>\n"
         "    1: neither $HOME nor the XDG base directories are set"},
    };
    for (const auto& c : cases) {
        const Error e = chain(c.chain);
        EXPECT_EQ(e.message(), c.plain);
        EXPECT_EQ(fmt::format("{}", e), c.plain);
        EXPECT_EQ(e.alternate(), c.alternate);
        EXPECT_EQ(fmt::format("{:#}", e), c.alternate);
        EXPECT_EQ(e.report(), c.report);
    }
}

// With eleven causes the indices run from 0 to 10, and the expected text right-aligns them: "
// 9:" has one more leading space than "   10:".
TEST(ErrorChain, IndicesPastNineKeepTheirColumn) {
    std::vector<std::string> messages{"top"};
    for (int i = 0; i < 11; ++i) messages.push_back("cause " + std::to_string(i));
    const std::string report = chain(messages).report();
    EXPECT_NE(report.find("\n    9: cause 9\n   10: cause 10"), std::string::npos) << report;
}

TEST(ErrorChain, LibraryErrorsBringTheirCauses) {
    // A KeymapError brings its own nested cause, so wrapping it adds one context level above two
    // numbered causes.
    const auto keymap = orveld::with_context(
        std::expected<int, orvel_inject::KeymapError>(std::unexpected(orvel_inject::KeymapError::no_compositor("No such file or directory"))),
        orveld::context::kReadingKeyboardLayout);
    ASSERT_FALSE(keymap.has_value());
    EXPECT_EQ(keymap.error().report(),
              "reading the compositor's keyboard layout\n\nCaused by:\n"
              "    0: no Wayland compositor to ask for the keyboard layout\n"
              "    1: No such file or directory");

    const auto no_keyboard = orveld::with_context(
        std::expected<void, orvel_inject::KeymapError>(std::unexpected(orvel_inject::KeymapError::no_keyboard())),
        orveld::context::kReadingKeyboardLayout);
    EXPECT_EQ(no_keyboard.error().alternate(),
              "reading the compositor's keyboard layout: the compositor advertised no keyboard");

    const auto uinput = orveld::with_context(
        std::expected<void, orvel_inject::InjectError>(
            std::unexpected(orvel_inject::InjectError::uinput(std::make_error_code(std::errc::permission_denied)))),
        orveld::context::kCreatingVirtualInput);
    EXPECT_EQ(uinput.error().alternate(),
              "creating the virtual input device: could not create the virtual input device \u2014 check access "
              "to /dev/uinput: Permission denied");
}

TEST(ErrorChain, ContextOnAnErrorChainAndOnSuccess) {
    // Context wraps an existing Error chain; on a value the context is dropped and 7 passes
    // through unchanged.
    orveld::Result<int> inner = std::unexpected(Error("could not create /state/orvel"));
    const auto outer = orveld::with_context(std::move(inner), "setting up");
    EXPECT_EQ(outer.error().alternate(), "setting up: could not create /state/orvel");
    EXPECT_EQ(orveld::with_context(orveld::Result<int>(7), "unused").value(), 7);
}

TEST(ErrorChain, ParameterisedContexts) {
    EXPECT_EQ(orveld::context::reading("/home/u/.config/orvel/config.toml"),
              "reading /home/u/.config/orvel/config.toml");
    EXPECT_EQ(orveld::context::could_not_create("/s/orvel"), "could not create /s/orvel");
    EXPECT_EQ(orveld::context::could_not_write("/s/orvel/kwin-cursor.js"), "could not write /s/orvel/kwin-cursor.js");
    EXPECT_EQ(orveld::context::diverting("Gesture Button"), "diverting Gesture Button");
}

// An anonymous memfd takes the place of stderr; reading with pread at offset 0 returns everything
// written so far, whatever the write offset is.
TEST(ErrorChain, ExitStatusAndFinalReport) {
    const int err = memfd_create("stderr", MFD_CLOEXEC);
    ASSERT_GE(err, 0);
    auto text = [err] {
        std::string out(4096, '\0');
        const ssize_t n = ::pread(err, out.data(), out.size(), 0);
        // A failed or empty read yields an empty string.
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return out;
    };
    // Success returns 0 and writes nothing; a failure returns 1 and writes the report prefixed
    // with "Error: " and ended by a newline.
    EXPECT_EQ(orveld::exit_status(orveld::Result<void>(), err), 0);
    EXPECT_EQ(text(), "");
    EXPECT_EQ(orveld::exit_status(std::unexpected(chain({"claiming sole ownership",
                                                         "another orveld is already running (pid 31)"})),
                                  err),
              1);
    EXPECT_EQ(text(), "Error: claiming sole ownership\n\nCaused by:\n    another orveld is already running (pid 31)\n");
    ::close(err);
}

}  // namespace
