/*
 * Tests the written line end to end through a Sink. It covers the plain and coloured layouts,
 * level padding and colours, and the timestamp with a missing or custom clock. It also covers
 * escaping of control and non-UTF-8 bytes in field values, going on after a failed write, and
 * whole lines under concurrent logging.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <thread>

#include "orvel_log/log.h"
#include "sink.h"

namespace {

using orvel_log::Level;
using orvel_log_test::Sink;

TEST(LogLine, PlainLayoutIsTimestampLevelTargetMessageAndFields) {
    Sink sink;
    ORVEL_INFO("orveld", "mouse found", orvel_log::field("dpi", 1600),
               orvel_log::field("path", "/dev/hidraw3"));
    // INFO has four letters, so right-alignment to five columns puts two spaces after the
    // timestamp.
    EXPECT_EQ(sink.out(), "2025-03-01T08:05:09.041230Z  INFO orveld: mouse found dpi=1600 path=/dev/hidraw3\n");
    EXPECT_EQ(sink.err(), "");
}

TEST(LogLine, LevelIsRightAlignedInFiveColumns) {
    Sink sink;
    ORVEL_TRACE("t", "m");
    ORVEL_DEBUG("t", "m");
    ORVEL_INFO("t", "m");
    ORVEL_WARN("t", "m");
    ORVEL_ERROR("t", "m");
    const std::string ts = "2025-03-01T08:05:09.041230Z";
    EXPECT_EQ(sink.out(), ts + " TRACE t: m\n" + ts + " DEBUG t: m\n" + ts + "  INFO t: m\n" +
                              ts + "  WARN t: m\n" + ts + " ERROR t: m\n");
}

TEST(LogLine, ColouredLayoutClosesEveryStyledPieceWithAReset) {
    Sink sink;
    // The Sink starts with colour off.
    orvel_log::set_colour(true);
    ORVEL_WARN("orveld::notify", "notifications will not be felt", orvel_log::field("error", "no bus"));
    ORVEL_TRACE("hidpp::channel", "sent");
    EXPECT_EQ(sink.out(),
              "\x1b[2m2025-03-01T08:05:09.041230Z\x1b[0m \x1b[33m WARN\x1b[0m "
              "\x1b[2morveld::notify:\x1b[0m notifications will not be felt "
              "\x1b[3merror\x1b[0m\x1b[2m=\x1b[0mno bus\n"
              "\x1b[2m2025-03-01T08:05:09.041230Z\x1b[0m \x1b[35mTRACE\x1b[0m "
              "\x1b[2mhidpp::channel:\x1b[0m sent\n");
}

TEST(LogLine, LevelColours) {
    struct Case {
        Level level;
        const char* coloured;
    } cases[] = {
        {Level::Trace, "\x1b[35mTRACE\x1b[0m"}, {Level::Debug, "\x1b[34mDEBUG\x1b[0m"},
        {Level::Info, "\x1b[32m INFO\x1b[0m"},  {Level::Warn, "\x1b[33m WARN\x1b[0m"},
        {Level::Error, "\x1b[31mERROR\x1b[0m"},
    };
    for (const auto& c : cases) {
        Sink sink;
        orvel_log::set_colour(true);
        orvel_log::emit(c.level, "t", "m");
        // Skipping two characters keeps the leading escape byte and bracket out of the failure
        // message.
        EXPECT_NE(sink.out().find(c.coloured), std::string::npos) << c.coloured + 2;
    }
}

TEST(LogLine, UnreadableClockGivesUnknownTime) {
    Sink sink;
    orvel_log::set_clock([] { return std::optional<std::chrono::system_clock::time_point>(); });
    ORVEL_INFO("orveld", "listening");
    // The placeholder takes the timestamp's place, and the rest of the layout is unchanged.
    EXPECT_EQ(sink.out(), "<unknown time>  INFO orveld: listening\n");
}

TEST(LogLine, TimestampKeepsLeadingZerosOfEveryPart) {
    Sink sink;
    orvel_log::set_clock([] {
        using namespace std::chrono;
        // 2001-02-03T04:05:06.000007Z
        return std::optional(system_clock::time_point(seconds(981173106) + microseconds(7)));
    });
    ORVEL_INFO("t", "m");
    // Seven microseconds print as .000007, and every date and time part keeps its zero padding.
    EXPECT_EQ(sink.out(), "2001-02-03T04:05:06.000007Z  INFO t: m\n");
}

TEST(LogLine, ControlCharactersInFieldsCannotForgeALine) {
    struct Case {
        std::string value;
        std::string shown;
    } cases[] = {
        {"two\n2025-03-01T08:05:09.041230Z ERROR orveld: forged",
         "two\\n2025-03-01T08:05:09.041230Z ERROR orveld: forged"},
        {"a\rb\tc", "a\\rb\\tc"},
        {"\x1b[31mred", "\\u{1b}[31mred"},
        {std::string("nul\0end", 7), "nul\\u{0}end"},
        {"del\x7f", "del\\u{7f}"},
        {"c1 \xc2\x9b" "2J", "c1 \\u{9b}2J"},        // U+009B, a CSI to some terminals
        {"raw \x9b" "2J \xff", "raw \\x9b2J \\xff"},  // bytes that are not UTF-8
        {"caf\xc3\xa9 \xe2\x80\x94 ok", "caf\xc3\xa9 \xe2\x80\x94 ok"},
        {"C:\\path", "C:\\path"},
    };
    for (const auto& c : cases) {
        Sink sink;
        ORVEL_INFO("t", "m", orvel_log::field("app", c.value));
        EXPECT_EQ(sink.out(), "2025-03-01T08:05:09.041230Z  INFO t: m app=" + c.shown + "\n");
    }
}

TEST(LogLine, FailedWriteIsNotedOnStandardErrorAndLoggingGoesOn) {
    Sink sink;
    // Writes to /dev/full fail with ENOSPC, so the first line fails and produces the note on the
    // Sink's error file.
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    orvel_log::set_output(full, sink.err_fd());
    ORVEL_INFO("orveld", "lost");
    // Pointing output back shows that logging goes on after the failure.
    orvel_log::set_output(sink.out_fd(), sink.err_fd());
    ORVEL_INFO("orveld", "kept");
    ::close(full);
    EXPECT_EQ(sink.err(), "could not write a log line: No space left on device\n");
    EXPECT_EQ(sink.out(), "2025-03-01T08:05:09.041230Z  INFO orveld: kept\n");
}

TEST(LogLine, LinesFromManyThreadsNeverInterleave) {
    Sink sink;
    constexpr int kThreads = 4, kLines = 300;
    {
        // The jthreads join when the inner scope closes, so every line is written before the
        // output is read.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t] {
                for (int i = 0; i < kLines; ++i)
                    ORVEL_DEBUG("worker", "tick", orvel_log::field("thread", t), orvel_log::field("i", i));
            });
    }
    const std::string out = sink.out();
    std::size_t lines = 0;
    // Every line must end in a newline and start with the complete prefix. Four threads times 300
    // lines gives 1200.
    for (std::size_t at = 0; at < out.size(); ++lines) {
        const auto end = out.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        const std::string_view line(out.data() + at, end - at);
        EXPECT_TRUE(line.starts_with("2025-03-01T08:05:09.041230Z DEBUG worker: tick thread=")) << line;
        at = end + 1;
    }
    EXPECT_EQ(lines, std::size_t{kThreads * kLines});
}

}  // namespace
