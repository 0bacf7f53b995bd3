#include "UpdaterJson.h"

#include <gtest/gtest.h>

#include <fstream>

std::string UpdaterSchemaPath() { return std::string(VT_TEST_SOURCE_DIR) + "/dist/schema/updater.schema.json"; }

std::string UpdaterSchemaProblems(const nlohmann::json& document) {
  TempDir dir;
  std::string file = dir.path() + "/document.json";
  {
    std::ofstream out(file);
    out << document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  RunResult r = RunProgram({"/usr/bin/python3", std::string(VT_TEST_SOURCE_DIR) + "/tests/schema_check.py",
                            UpdaterSchemaPath(), file},
                           60000);
  if (r.status == 0) return std::string();
  return r.out.empty() ? "schema check did not run (status " + std::to_string(r.status) + "): " + r.err : r.out;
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
