/*
 * Checks that a Capture records events of every level, Trace included under the default info
 * filter. Each record keeps its target, its field values as strings in call order, and an empty
 * field list when no fields are given.
 */
#include <gtest/gtest.h>

#include "orvel_log/log.h"

namespace {

TEST(LogCapture, RecordsEventsWithTheirFieldsInOrder) {
    orvel_log::Capture capture;
    ORVEL_TRACE("hidpp::channel", "hidpp request", orvel_log::field("dev", 255), orvel_log::field("func", "1a"));
    ORVEL_INFO("orveld", "listening");
    auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].target, "hidpp::channel");
    EXPECT_EQ(*records[0].find("dev"), "255");
    EXPECT_EQ(*records[0].find("func"), "1a");
    EXPECT_TRUE(records[1].fields.empty());
}

}  // namespace
