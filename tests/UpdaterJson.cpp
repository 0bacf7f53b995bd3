/*
 * Checks updater JSON output against the shipped schema by writing it to a file in a TempDir and
 * running tests/schema_check.py under python3; that script's status and printed problems become
 * the result. UpdaterDocument and UpdaterProgressEvents parse the output and report each problem
 * as a gtest failure rather than stopping the test.
 */
#include "UpdaterJson.h"

#include <gtest/gtest.h>

#include <fstream>

std::string UpdaterSchemaPath() { return std::string(VT_TEST_SOURCE_DIR) + "/dist/schema/updater.schema.json"; }

namespace {
// Runs the schema check on file (arguments before it in mode); what it finds
// wrong, empty when nothing.
std::string schemaCheck(const std::vector<std::string>& mode, const std::string& file) {
  std::vector<std::string> args = {"/usr/bin/python3", std::string(VT_TEST_SOURCE_DIR) + "/tests/schema_check.py"};
  args.insert(args.end(), mode.begin(), mode.end());
  args.push_back(UpdaterSchemaPath());
  args.push_back(file);
  RunResult r = RunProgram(args, 60000);
  if (r.status == 0) return std::string();
  // A nonzero status with nothing printed means the checker itself failed. For example, a missing
  // interpreter makes ExecProgram exit 127, reported as "schema check did not run (status 127): "
  // followed by stderr.
  return r.out.empty() ? "schema check did not run (status " + std::to_string(r.status) + "): " + r.err : r.out;
}
}  // namespace

std::string UpdaterSchemaProblems(const nlohmann::json& document) {
  TempDir dir;
  std::string file = dir.path() + "/document.json";
  {
    std::ofstream out(file);
    // The replace handler keeps dump from throwing on invalid UTF-8. The inner scope closes and
    // flushes the file before the check reads it.
    out << document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return schemaCheck({}, file);
}

nlohmann::json UpdaterDocument(const RunResult& run) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(run.out);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not one JSON document: " << e.what() << "\n" << run.out << "\n" << run.err;
    return nlohmann::json();
  }
  EXPECT_EQ(UpdaterSchemaProblems(doc), "") << run.out;
  if (doc.is_object() && doc.contains("ok")) {
    EXPECT_EQ(doc["ok"] == true, run.status == 0) << "ok disagrees with exit status " << run.status << "\n" << run.out;
  }
  return doc;
}

std::vector<nlohmann::json> UpdaterProgressEvents(const std::string& err) {
  std::vector<nlohmann::json> events;
  std::string lines;  // the event lines as written, for the schema check
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    std::string line = err.substr(start, end - start);
    start = end + 1;
    // Lines that do not begin with '{' are plain text and are skipped. The last line is handled
    // even without a trailing newline.
    if (line.empty() || line[0] != '{') continue;
    try {
      nlohmann::json event = nlohmann::json::parse(line);
      EXPECT_TRUE(event.is_object()) << line;
      events.push_back(event);
      lines += line + "\n";
    } catch (const std::exception& e) {
      ADD_FAILURE() << "an event line that is not one JSON object: " << line << ": " << e.what();
    }
  }
  if (!lines.empty()) {
    TempDir dir;
    std::string file = dir.path() + "/events.jsonl";
    {
      std::ofstream out(file);
      out << lines;
    }
    EXPECT_EQ(schemaCheck({"--events"}, file), "") << lines;
  }
  return events;
}
