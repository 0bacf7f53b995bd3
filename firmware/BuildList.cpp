/*
 * Turns image folders and reply lines into build lists, and orders them for offering.
 * BuildList_FromFolder fills the map from image files, and BuildList_ParseLine and BuildList_Line
 * read and write one reply line. BuildList_SortByVersion converts each version once into a key
 * through BuildList_SplitVersion and toComponent. It puts well-formed keys first, in descending
 * component order, and falls back to the build number on ties. A version component that fails to
 * convert is reported through FirmwareTrace under the build list topic.
 */
#include "BuildList.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "BirdFile.h"
#include "FirmwareTrace.h"
#include "aText.h"

namespace fs = std::filesystem;

std::vector<std::string> BuildList_SplitVersion(const std::string& version) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = version.find('.', start);
    parts.push_back(version.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) parts.clear();
  return parts;
}

namespace {
// One version component: leading white space and a sign allowed, digits up to
// the first non-digit, at least one digit; kept modulo 256 as devices do.
bool toComponent(const std::string& text, uint8_t* out) {
  const char* s = text.c_str();
  while (isspace(static_cast<unsigned char>(*s))) s++;
  const char* digits = s + ((*s == '+' || *s == '-') ? 1 : 0);
  if (!isdigit(static_cast<unsigned char>(*digits))) return false;
  // strtoll starts at s, not at digits, so the sign counts: "-1" becomes 255 and "257" becomes 1.
  // It stops at the first non-digit, so "3rc" gives 3.
  long long v = strtoll(s, nullptr, 10);
  *out = static_cast<uint8_t>(v & 0xFF);
  return true;
}

struct SortKey {
  bool wellFormed = false;
  uint8_t v[3] = {0, 0, 0};
};

SortKey keyOf(const std::string& version) {
  SortKey k;
  std::vector<std::string> parts = BuildList_SplitVersion(version);
  if (parts.size() != 3) return k;
  for (int i = 0; i < 3; ++i)
    if (!toComponent(parts[i], &k.v[i])) {
      // Traces only a component that fails to convert; a wrong part count returns silently above.
      FirmwareTrace(FirmwareTopic::kBuildList, "%s: Exception converting version: %s\n", "_sortVersion",
                    aText_Escape(version).c_str());
      return SortKey{};
    }
  k.wellFormed = true;
  return k;
}

// Build numbers compare numerically when both are numbers, else as text.
bool buildBefore(const std::string& a, const std::string& b) {
  bool an = !a.empty() && std::all_of(a.begin(), a.end(), ::isdigit);
  bool bn = !b.empty() && std::all_of(b.begin(), b.end(), ::isdigit);
  if (an && bn) {
    // Leading zeros are dropped so that the longer digit run is the larger number, and "9" sorts
    // before "10". An all-zero text becomes empty. When the stripped texts match, as with "007"
    // and "7", the text comparison below decides, and "007" comes first.
    std::string ta = a.substr(std::min(a.find_first_not_of('0'), a.size()));
    std::string tb = b.substr(std::min(b.find_first_not_of('0'), b.size()));
    if (ta.size() != tb.size()) return ta.size() < tb.size();
    if (ta != tb) return ta < tb;
  }
  return a < b;
}

bool allDigits(const std::string& text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return isdigit(static_cast<unsigned char>(c)) != 0; });
}
}  // namespace

std::vector<std::pair<std::string, std::string>> BuildList_SortByVersion(const BuildList& builds) {
  struct Entry {
    std::pair<std::string, std::string> item;
    SortKey key;
  };
  std::vector<Entry> entries;
  entries.reserve(builds.size());
  // Keys are computed once per entry, so a malformed version traces once rather than once per
  // comparison.
  for (const auto& b : builds) entries.push_back({b, keyOf(b.second)});
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    // Well-formed entries come first. Between two of them, the first differing component wins
    // descending, so 1.10.0 precedes 1.2.3.
    if (a.key.wellFormed != b.key.wellFormed) return a.key.wellFormed;
    if (a.key.wellFormed) {
      for (int i = 0; i < 3; ++i)
        if (a.key.v[i] != b.key.v[i]) return a.key.v[i] > b.key.v[i];
    }
    return buildBefore(a.item.first, b.item.first);
  });
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(std::move(e.item));
  return out;
}

bool BuildList_ParseLine(const std::string& line, std::string* build, std::string* version) {
  if (line.size() < 3) return false;
  // The pieces between separators; runs of separators count as one.
  std::vector<std::string> pieces;
  size_t start = 0;
  // Stops after two pieces, so "12;1.0.0;x" ignores "x".
  while (start < line.size() && pieces.size() < 2) {
    size_t end = line.find_first_of(";\r\n", start);
    if (end == std::string::npos) end = line.size();
    // Empty pieces between separators are skipped, so "12;;1.0.0\r\n" gives "12" and "1.0.0", and
    // leading separators are passed over too.
    if (end > start) pieces.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  // Only separators, as in ";;;", leave no piece; the outputs are assigned only past this point.
  if (pieces.empty()) return false;
  *build = pieces[0];
  *version = pieces.size() > 1 ? pieces[1] : std::string();
  return true;
}

// Reads back as the same pair only when the build is non-empty and neither text contains ';', CR
// or LF.
std::string BuildList_Line(const std::string& build, const std::string& version) { return build + ";" + version; }

BuildList BuildList_FromFolder(const std::string& folder) {
  BuildList builds;
  std::error_code ec;
  // The error_code overloads throw nothing; the first error ends the loop and keeps what was
  // collected so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".bird" || !it->is_regular_file(ec)) continue;
    std::string build = p.stem().string();
    // The build stays text, so "0042.bird" and "42.bird" are separate entries.
    if (!allDigits(build)) continue;
    BirdFile image;
    std::string version;
    if (BirdFile::TryLoad(p.string().c_str(), image, nullptr)) version = image.GetVersion();
    builds[build] = version;
  }
  return builds;
}
