// Build lists: which builds of a device's firmware exist and which version
// each one carries, as a mirror's device folder holds them and as its
// "builds" reply lists them (one "BUILD;VERSION" line per build), and the
// order in which they are offered: newest version first.
#pragma once
#include <map>
#include <string>
#include <utility>
#include <vector>

// Build number text to version text.
typedef std::map<std::string, std::string> BuildList;

// The three dot-separated parts of a version, or an empty list.
std::vector<std::string> BuildList_SplitVersion(const std::string& version);

// Build list entries, newest version first. Entries whose version is not
// three numbers come after all well-formed ones, by build number, so the
// order is total and the same on every run.
std::vector<std::pair<std::string, std::string>> BuildList_SortByVersion(const BuildList& builds);

// One line of a build list reply: the build and its version, separated by
// ';'. Runs of separators (';', CR, LF) count as one and anything after the
// version is ignored. False, outputs untouched, for a line shorter than
// three characters or one without a build; a missing version reads as "".
bool BuildList_ParseLine(const std::string& line, std::string* build, std::string* version);
// The line BuildList_ParseLine reads, without its line feed.
std::string BuildList_Line(const std::string& build, const std::string& version);

// The builds in a device folder: every BUILD.bird whose BUILD is all digits,
// with the version from the image's information block ("" when the image
// cannot be read). A folder that cannot be read lists nothing.
BuildList BuildList_FromFolder(const std::string& folder);
