#include "OptionParser.h"

#include <cstring>

namespace {
size_t hyphens(const char* s) {
  size_t n = 0;
  while (s[n] == '-' && n < 2) n++;
  return n;
}

// The entry the option name selects: an exact match, else the one entry of
// which it is a proper prefix (same number of leading hyphens). Null when
// there is none or the prefix is ambiguous.
const OptionEntry* lookup(const OptionEntry* table, const std::string& name) {
  size_t h = hyphens(name.c_str());
  for (const OptionEntry* e = table; e->id != -1; ++e)
    if (name == e->text) return e;
  const OptionEntry* found = nullptr;
  std::string body = name.substr(h);
  for (const OptionEntry* e = table; e->id != -1; ++e) {
    if (hyphens(e->text) != h) continue;
    const char* entryBody = e->text + h;
    if (body.size() < strlen(entryBody) && strncmp(entryBody, body.c_str(), body.size()) == 0) {
      if (found) return nullptr;
      found = e;
    }
  }
  return found;
}
}  // namespace

std::vector<ParsedOption> ParseOptions(const OptionEntry* table, int argc, char** argv,
                                       std::vector<IgnoredArgument>* ignored) {
  std::vector<ParsedOption> out;
  auto skip = [&](int index, const char* reason) {
    if (ignored) ignored->push_back({index, argv[index] ? argv[index] : "", reason});
  };
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!arg || arg[0] != '-') {  // stray text is skipped
      skip(i, "not an option, nor the value of one");
      continue;
    }

    std::string name(arg), value;
    bool hasValue = false;
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }

    const int at = i;
    const OptionEntry* e = lookup(table, name);
    if (!e) {
      skip(i, "unknown or ambiguous option");
      continue;
    }
    if (e->argKind == 0) {
      if (hasValue) {  // a value given to a flag
        skip(i, "option takes no value");
        continue;
      }
      out.push_back({e, "", false, at});
      continue;
    }
    if (!hasValue) {
      // The value is the next argument, unless that looks like an option:
      // then this option fails and the next argument is read in its own right.
      if (i + 1 >= argc || !argv[i + 1] || argv[i + 1][0] == '-') {
        skip(i, "option without its value");
        continue;
      }
      value = argv[++i];
    }
    out.push_back({e, value, true, at});
  }
  return out;
}
