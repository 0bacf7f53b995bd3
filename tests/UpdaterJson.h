// What every test of updater --json checks of a document: standard output is
// exactly one JSON object, of schema 2, that the schema file shipped with the
// program (dist/schema/updater.schema.json) accepts; and of --progress json:
// each event line on standard error is one JSON object that the same file's
// $defs/progressEvent accepts.
#pragma once
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Subprocess.h"

// The schema file in the source tree.
std::string UpdaterSchemaPath();

// What the schema file finds wrong with the document, one line per problem;
// empty when it accepts it.
std::string UpdaterSchemaProblems(const nlohmann::json& document);

// Standard output of an updater --json run as its document. A test failure
// (and null) when it is not exactly one JSON document; a test failure when
// the schema does not accept it or its "ok" disagrees with the exit status.
nlohmann::json UpdaterDocument(const RunResult& run);

// The progress events (--progress json) in a run's standard error: the lines
// that begin with '{', each parsed on its own, in the order written. A test
// failure for a line that is not one JSON object and for every event the
// schema file does not accept.
std::vector<nlohmann::json> UpdaterProgressEvents(const std::string& err);
