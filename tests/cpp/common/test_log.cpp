/*
 * Checks the log filter, the test capture, and that nothing is formatted before logging is
 * installed. A spec is a comma-separated list of bare levels and module=level directives.
 * level_for picks the directive whose module is the longest whole-segment prefix of the target,
 * falling back to the bare level and then to info. max_level gives the most verbose level that any
 * directive allows.
 */
#include <gtest/gtest.h>

#include "common/log.hpp"

using tamsio::log::Filter;
using tamsio::log::Level;

TEST(LogFilter, DirectivesDecideByLongestModulePrefix) {
  struct Case {
    const char* spec;
    const char* target;
    Level expected;
  };
  // A bare module name such as spn turns that module up to trace; spaces and letter case are
  // ignored; and a directive with an unknown level does not stop the bare error level from
  // applying.
  const Case cases[] = {
      {"", "nimbar_pipeline::frame_assembler", Level::Info},
      {"debug", "udp_base::udp_receiver", Level::Debug},
      {"off", "udp_base::udp_receiver", Level::Off},
      {"nimbar_pipeline=debug,warn", "nimbar_pipeline::frame_assembler", Level::Debug},
      {"nimbar_pipeline=debug,warn", "nimbar_receiver::nimbar_receiver", Level::Warn},
      {"nimbar_pipeline=debug,nimbar_pipeline::frame_assembler=error", "nimbar_pipeline::frame_assembler",
       Level::Error},
      {"nimbar_pipeline=debug,nimbar_pipeline::frame_assembler=error", "nimbar_pipeline::nimbar_bridge",
       Level::Debug},
      // Whole segments only: `nimbar` is not a prefix of `nimbar_client`.
      {"nimbar=trace", "nimbar_client::nimbar_client", Level::Info},
      {"spn", "spn::spn", Level::Trace},
      {" WARN , spn = Debug ", "spn::spn", Level::Debug},
      {"bogus=loud,error", "spn::spn", Level::Error},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Filter::parse(c.spec).level_for(c.target), c.expected) << c.spec << " / " << c.target;
  }
  // With warn as the default and spn at trace, the most verbose level anywhere is trace.
  EXPECT_EQ(Filter::parse("warn,spn=trace").max_level(), Level::Trace);
  EXPECT_EQ(Filter::parse("off").max_level(), Level::Off);
}

TEST(LogCapture, RecordsEveryLevelWithItsTarget) {
  tamsio::log::Capture capture;
  // The {} placeholder writes 0.0001 as "0.0001", the text that contains() matches below.
  TLOG_INFO("nimbar_dsp::dsp_config", "Using Probability of False Alarm: {}", 0.0001);
  TLOG_TRACE("spn::spn", "t{}", 1);
  ASSERT_EQ(capture.records().size(), 2u);
  EXPECT_TRUE(capture.contains(Level::Info, "nimbar_dsp::dsp_config", "Using Probability of False Alarm: 0.0001"));
  EXPECT_EQ(capture.messages("spn::spn"), std::vector<std::string>{"t1"});
}

TEST(Log, NothingIsFormattedBeforeInstallation) {
  ASSERT_FALSE(tamsio::log::is_initialized());
  int formatted = 0;
  auto count = [&] { return ++formatted; };
  // count() is an argument of the macro, yet formatted stays 0, so before installation the macro
  // evaluates none of its format arguments.
  TLOG_ERROR("spn::spn", "{}", count());
  EXPECT_EQ(formatted, 0);
}
