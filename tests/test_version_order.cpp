// Build list ordering: newest well-formed version first, then builds whose
// version is not three numbers, by build number.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "BuildList.h"

namespace {
using Order = std::vector<std::pair<std::string, std::string>>;

TEST(VersionOrder, NewestFirstByNumberNotByText) {
  std::map<std::string, std::string> builds = {{"300", "2.10.3"}, {"200", "2.9.15"}, {"100", "10.0.0"}};
  // Parts compare as numbers, not text: 10.0.0 beats 2.10.3, and 2.10.3 beats 2.9.15 because 10 >
  // 9, although "9" sorts after "10" as text.
  EXPECT_EQ(BuildList_SortByVersion(builds),
            (Order{{"100", "10.0.0"}, {"300", "2.10.3"}, {"200", "2.9.15"}}));
}

TEST(VersionOrder, MalformedVersionsComeLastByBuildNumber) {
  std::map<std::string, std::string> builds = {
      {"9", ""},         {"10", "1.2"},     {"1000", "beta"},  {"20", "1.2.3.4"}, {"7", "1.0.0"},
      {"8", "1.0.0"},    {"300", "x.1.2"},  {"11", "0.0.1"},   {"notes", ""},     {"05", "2.0.0"},
  };
  // "05" leads with the newest version; 7 and 8 tie on 1.0.0 and keep build order; malformed
  // versions follow by numeric build number (9, 10, 20, 300, 1000), and the non-numeric build
  // "notes" comes last.
  Order expected = {{"05", "2.0.0"}, {"7", "1.0.0"},   {"8", "1.0.0"},  {"11", "0.0.1"},    {"9", ""},
                    {"10", "1.2"},   {"20", "1.2.3.4"}, {"300", "x.1.2"}, {"1000", "beta"}, {"notes", ""}};
  EXPECT_EQ(BuildList_SortByVersion(builds), expected);
  EXPECT_TRUE(BuildList_SortByVersion({}).empty());
}

TEST(VersionOrder, SplitNeedsExactlyThreeParts) {
  EXPECT_EQ(BuildList_SplitVersion("2.10.3"), (std::vector<std::string>{"2", "10", "3"}));
  // An empty part still counts, so this splits into three.
  EXPECT_EQ(BuildList_SplitVersion("1..2"), (std::vector<std::string>{"1", "", "2"}));
  EXPECT_TRUE(BuildList_SplitVersion("1.2").empty());
  EXPECT_TRUE(BuildList_SplitVersion("1.2.3.4").empty());
  EXPECT_TRUE(BuildList_SplitVersion("").empty());
}
}  // namespace
