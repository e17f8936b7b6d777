/*
 * Tests Filter parsing and matching against a fixed probe table, then the process-wide effects.
 * These are: disabled events never evaluate their fields, target directives choose what is
 * written, init_from_env reads ORVELD_LOG and NO_COLOR, and a Capture overrides the filter only
 * while it lives.
 */
#include <gtest/gtest.h>

#include "orvel_log/log.h"
#include "orvel_testing/scoped_env.h"
#include "sink.h"

namespace {

using orvel_log::Filter;
using orvel_log::Level;
using orvel_testing::ScopedEnv;
using orvel_log_test::Sink;

// What each filter lets through, probed at a few levels and targets.
struct Probe {
    Level level;
    const char* target;
};
// There are seven probes, and each let_through string has one character per probe in this order.
constexpr Probe kProbes[] = {
    {Level::Info, "orveld"},           {Level::Debug, "orveld"},
    {Level::Warn, "orveld::ring::client"}, {Level::Debug, "orveld::ring::client"},
    {Level::Trace, "hidpp::channel"},  {Level::Info, "hidpp::channel::pending"},
    {Level::Error, "hidpp_bench"},
};

// Worked row: "orveld::ring::c=debug,orveld=off" has no bare level, so the hidpp probes meet a
// default that admits nothing. The orveld probes match orveld=off. orveld::ring::client matches
// both prefixes and takes the longer one's debug, giving "..yy...".
TEST(LogFilter, TableOfEnvironmentValues) {
    struct Case {
        const char* value;       // nullptr: unset
        const char* let_through; // one character per probe: 'y' or '.'
    } cases[] = {
        {nullptr, "y.y..yy"},                      // unset: info
        {"\xff" "debug", "y.y..yy"},               // not UTF-8: info
        {"", "......."},                           // empty: nothing at all
        {",,", "......."},                         // only commas: nothing at all
        {"debug", "yyyy.yy"},
        {"TRACE", "yyyyyyy"},
        {"off", "......."},
        {"warn", "..y...y"},
        {"hidpp=trace", "....yyy"},                // no bare level: other targets off
        {"hidpp=trace,info", "y.y.yyy"},
        {"hidpp::chan=trace", "....yy."},          // a target is a prefix of the text,
        {"hidpp_b=error", "......y"},              // not of whole path segments
        {"orveld::ring::c=debug,orveld=off", "..yy..."},
        {"info,hidpp::channel::pending=off", "y.y...y"},
        {"orveld=debug,orveld::ring=warn", "yyy...."},
        {"orveld::ring::client=debug,error", "..yy..y"},
        {" hidpp = trace ", "y.y..yy"},            // a space inside a piece makes it invalid
        {" hidpp=trace , warn ", "..y.yyy"},       // spaces around pieces are trimmed
        {"info,bogus", "y.y..yy"},                 // one bad piece: info for everything
        {"hidpp=trace,orveld=loud", "y.y..yy"},
        {"=debug", "y.y..yy"},
        {"hidpp=", "y.y..yy"},
        {"a=b=trace", "y.y..yy"},
        {"hidpp[span]=trace", "y.y..yy"},
        {"hidpp:channel=trace", "y.y..yy"},
        {"info,,debug", "yyyy.yy"},                // later bare level wins
    };
    for (const auto& c : cases) {
        const Filter filter = Filter::from_env(c.value);
        std::string got;
        // Builds the pattern by asking enabled for each probe. from_env falls back to info for
        // unset, non-UTF-8 or unparsable values, but keeps an empty parse as it is.
        for (const auto& p : kProbes) got += filter.enabled(p.level, p.target) ? 'y' : '.';
        EXPECT_EQ(got, c.let_through) << "ORVELD_LOG=" << (c.value ? c.value : "<unset>");
    }
}

TEST(LogFilter, ParseRefusesTheWholeValueForOneBadDirective) {
    EXPECT_FALSE(Filter::parse("hidpp=trace,nonsense").has_value());
    ASSERT_TRUE(Filter::parse("hidpp=trace").has_value());
    // max_level takes the highest of the default and the targets, so Trace from hidpp beats warn.
    EXPECT_EQ(Filter::parse("hidpp=trace,warn")->max_level(), static_cast<std::uint8_t>(Level::Trace));
    // An empty value parses to a filter that admits nothing.
    EXPECT_EQ(Filter::parse("")->max_level(), 0);
}

TEST(LogFilter, DisabledEventsAreNeverFormatted) {
    Sink sink;
    // Replaces the Sink's trace filter, so trace and debug are off.
    orvel_log::set_filter(*Filter::parse("info"));
    int formatted = 0;
    // Counts evaluations. The test passes only if the log macros skip their field arguments when
    // the level is off.
    auto costly = [&] {
        ++formatted;
        return 1;
    };
    ORVEL_TRACE("hidpp::channel", "sent", orvel_log::field("n", costly()));
    ORVEL_DEBUG("orveld", "noise", orvel_log::field("n", costly()));
    EXPECT_EQ(formatted, 0);
    EXPECT_FALSE(orvel_log::enabled(Level::Trace, "hidpp::channel"));
    EXPECT_EQ(sink.out(), "");
}

TEST(LogFilter, TargetDirectivesDecideWhatIsWritten) {
    Sink sink;
    // Only the hidpp trace line and the warn line are expected. Info for orveld falls below warn.
    orvel_log::set_filter(*Filter::parse("hidpp=trace,warn"));
    ORVEL_TRACE("hidpp::channel", "sent");
    ORVEL_INFO("orveld", "listening");
    ORVEL_WARN("orveld", "the mouse is gone; waiting for it to come back");
    EXPECT_EQ(sink.out(),
              "2025-03-01T08:05:09.041230Z TRACE hidpp::channel: sent\n"
              "2025-03-01T08:05:09.041230Z  WARN orveld: the mouse is gone; waiting for it to come back\n");
}

TEST(LogFilter, InitFromEnvironmentReadsFilterAndNoColor) {
    struct Case {
        const char* orveld_log;
        const char* no_color;
        bool written;
        bool coloured;
    } cases[] = {
        {nullptr, nullptr, true, true},
        {nullptr, "1", true, false},
        {nullptr, "", true, true},             // set but empty: colours stay on
        {nullptr, "\xff", true, true},         // not UTF-8: colours stay on
        {"", "1", false, false},               // empty filter: nothing at all
        {"warn", nullptr, false, true},
        {"warn,junk=", nullptr, true, true},   // invalid: info
    };
    for (const auto& c : cases) {
        // A fresh Sink sets the filter to trace and colour off, then init_from_env overrides both.
        // Those settings outlive the ScopedEnv values, which are put back at the closing brace.
        Sink sink;
        {
            ScopedEnv log("ORVELD_LOG", c.orveld_log);
            ScopedEnv colour("NO_COLOR", c.no_color);
            orvel_log::init_from_env();
        }
        ORVEL_INFO("orveld", "configuration loaded");
        const std::string out = sink.out();
        SCOPED_TRACE(::testing::Message() << "ORVELD_LOG=" << (c.orveld_log ? c.orveld_log : "<unset>")
                                          << " NO_COLOR=" << (c.no_color ? c.no_color : "<unset>"));
        EXPECT_EQ(!out.empty(), c.written);
        if (c.written) {
            // Colour is detected by any escape byte in the line.
            EXPECT_EQ(out.find('\x1b') != std::string::npos, c.coloured);
        }
    }
}

TEST(LogFilter, CaptureSeesEverythingAndTheFilterReturnsAfterIt) {
    Sink sink;
    // Only error passes outside the capture, so the trace event below is seen by the capture alone
    // and never written.
    orvel_log::set_filter(*Filter::parse("error"));
    {
        orvel_log::Capture capture;
        ORVEL_TRACE("hidpp::channel", "sent");
        EXPECT_EQ(capture.with_message("sent").size(), 1u);
    }
    // Destroying the capture restored the error bound.
    EXPECT_FALSE(orvel_log::enabled(Level::Trace, "hidpp::channel"));
    EXPECT_TRUE(orvel_log::enabled(Level::Error, "hidpp::channel"));
    EXPECT_EQ(sink.out(), "");
}

}  // namespace
