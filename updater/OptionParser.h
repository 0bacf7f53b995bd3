// The command line's option parser. It follows the tool's own rules, which no
// stock parser matches: exact or unique-prefix matching, "-x=value", a value
// never starts with "-", no clumping, and every parse error skipped. What was
// skipped is handed back, so that the caller can at least say so.
#pragma once
#include <string>
#include <vector>

struct OptionEntry {
  int id;            // caller's identifier; -1 ends the table
  const char* text;  // "-B", "--help", ...
  int argKind;       // 0 = no argument, 1 = one required argument
};

struct ParsedOption {
  const OptionEntry* entry;
  std::string value;  // empty for options without an argument
  bool hasValue;
  int index;          // position of the option in argv
};

// One argument the rules skipped, and why.
struct IgnoredArgument {
  int index;           // position in argv
  std::string text;    // the argument as given
  const char* reason;  // "unknown option", "missing value", ...
};

// Reads argv[1..argc-1] against the table and returns the accepted options in
// command-line order. Arguments that are not options and are not consumed as
// values, and options that fail to parse, are left out; when ignored is
// given they are appended to it, in command-line order.
std::vector<ParsedOption> ParseOptions(const OptionEntry* table, int argc, char** argv,
                                       std::vector<IgnoredArgument>* ignored = nullptr);
