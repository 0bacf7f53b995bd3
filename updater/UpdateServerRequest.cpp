#include "UpdateServerRequest.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "Log.h"

std::vector<std::string> UpdateServerRequest::SplitVantoriumVersion(std::string version) {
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
  std::vector<std::string> parts = UpdateServerRequest::SplitVantoriumVersion(version);
  if (parts.size() != 3) return k;
  for (int i = 0; i < 3; ++i)
    if (!toComponent(parts[i], &k.v[i])) {
      Log::log(DEBUG_ServerComm, "%s: Exception converting version: %s\n", "_sortVersion", version.c_str());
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
    std::string ta = a.substr(std::min(a.find_first_not_of('0'), a.size()));
    std::string tb = b.substr(std::min(b.find_first_not_of('0'), b.size()));
    if (ta.size() != tb.size()) return ta.size() < tb.size();
    if (ta != tb) return ta < tb;
  }
  return a < b;
}
}  // namespace

std::vector<std::pair<std::string, std::string>> UpdateServerRequest::SortBuildsByVersion(
    const std::map<std::string, std::string>& builds) {
  struct Entry {
    std::pair<std::string, std::string> item;
    SortKey key;
  };
  std::vector<Entry> entries;
  entries.reserve(builds.size());
  for (const auto& b : builds) entries.push_back({b, keyOf(b.second)});
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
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
