// The update server's requests and replies, and the ordering of build lists.
#pragma once
#include <map>
#include <string>
#include <utility>
#include <vector>

class UpdateServerRequest {
 public:
  // Build list entries, newest version first. Entries whose version is not
  // three numbers come after all well-formed ones, by build number, so the
  // order is total and the same on every run.
  static std::vector<std::pair<std::string, std::string>> SortBuildsByVersion(
      const std::map<std::string, std::string>& builds);
  // The three dot-separated parts of a version, or an empty list.
  static std::vector<std::string> SplitVantoriumVersion(std::string version);
};
