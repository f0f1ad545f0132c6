// The simulator's options by name: what each takes, at its limits.
#include "sim/options.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SimOptions, ValuesAtAndBeyondTheirLimits) {
  struct Case {
    const char* name;
    const char* value;
    bool ok;
  } cases[] = {
      {"loads", "7", true},     {"loads", "15", true},      {"loads", "8", false},
      {"loads", "x", false},    {"loads", "", false},
      {"seed", "0", true},      {"seed", "9223372036854775807", true},
      {"seed", "-1", false},    {"seed", "9223372036854775808", false},
      {"cut", "0", true},       {"cut", "1000", true},      {"cut", "1001", false},     {"cut", "-1", false},
      {"noise", "1000", true},  {"noise", "1001", false},
      {"late", "0", true},      {"late", "3600000", true},  {"late", "3600001", false},
      {"late", "-1", false},    {"late", "40ms", false},    {"late", "", false},
      {"x-wrong", "1000", true}, {"x-wrong", "1001", false},
      {"message", "standard", true}, {"message", "long", true}, {"message", "endless", true},
      {"message", "short", false},   {"message", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    const sim::OptionDef* def = sim::find_option(c.name);
    ASSERT_NE(def, nullptr);
    sim::Options o;
    o.faults.cut_after = 77;  // a refused value leaves everything as it was
    EXPECT_EQ(sim::set_option(*def, c.value, &o), c.ok);
    if (!c.ok) {
      EXPECT_EQ(o.loads, 15);
      EXPECT_EQ(o.seed, 1u);
      EXPECT_EQ(o.faults.cut_after, 77);
      EXPECT_EQ(o.faults.noise_per_mille, 0);
      EXPECT_EQ(o.faults.late_ns, 0);
      EXPECT_EQ(o.faults.x_wrong_first, 0);
      EXPECT_EQ(o.message, sim::MessageKind::standard);
    }
  }
  EXPECT_EQ(sim::find_option("fast"), nullptr);
  EXPECT_EQ(sim::find_option("--late"), nullptr);
}

TEST(SimOptions, EachSetsItsOwnPartOfTheSimulator) {
  sim::Options o;
  for (auto [name, value] : {std::pair{"loads", "7"}, {"seed", "3"}, {"silent", ""}, {"cut", "2"},
                             {"noise", "5"}, {"late", "3600000"}, {"x-ff", ""}, {"x-wrong", "4"},
                             {"message", "endless"}}) {
    const sim::OptionDef* def = sim::find_option(name);
    ASSERT_NE(def, nullptr) << name;
    EXPECT_EQ(def->kind == sim::OptionDef::flag, *value == '\0') << name;
    ASSERT_TRUE(sim::set_option(*def, value, &o)) << name;
  }
  EXPECT_EQ(o.loads, 7);
  EXPECT_EQ(o.seed, 3u);
  EXPECT_TRUE(o.faults.silent);
  EXPECT_EQ(o.faults.cut_after, 2);
  EXPECT_EQ(o.faults.noise_per_mille, 5);
  EXPECT_EQ(o.faults.late_ns, 3600000LL * 1000000);
  EXPECT_TRUE(o.faults.x_ff);
  EXPECT_EQ(o.faults.x_wrong_first, 4);
  EXPECT_EQ(o.message, sim::MessageKind::endless);
}

}  // namespace
