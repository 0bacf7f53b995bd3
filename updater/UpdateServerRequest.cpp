/*
 * Builds each update-server request as a map of GET parameters, sends it through serverRequest,
 * and reads the reply's lines after "ok" with the public Parse helpers, so the same reading works
 * on any text. serverRequest resets and then records the reason for a failure in thread-local
 * lastFailure and lastCause, which LastFailure and LastCause return for the calling thread's last
 * request. GetDeviceJWT also sets them itself when a token has the wrong shape. Build-list
 * ordering and version splitting are passed straight on to the BuildList functions.
 */
#include "UpdateServerRequest.h"

#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "BuildList.h"
#include "FrontEnd.h"
#include "HTTPRequest.h"
#include "Log.h"
#include "aText.h"

std::vector<std::string> UpdateServerRequest::SplitVantoriumVersion(std::string version) {
  return BuildList_SplitVersion(version);
}

std::vector<std::pair<std::string, std::string>> UpdateServerRequest::SortBuildsByVersion(
    const std::map<std::string, std::string>& builds) {
  return BuildList_SortByVersion(builds);
}

// ---- Requests and replies --------------------------------------------------

std::vector<std::string> UpdateServerRequest::SplitReplyLines(const std::string& body) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Each line ends at the next line feed or at the body's end; nothing between adjacent line feeds
  // is kept, so "ok\n\nx" gives "ok" and "x". A carriage return before a line feed stays in its
  // line.
  while (start < body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    if (end > start) lines.push_back(body.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool UpdateServerRequest::ReplyIsOk(const std::vector<std::string>& lines) {
  // Only the first two characters are compared, so a first line "okay" also counts as ok, and a
  // one-character line "o" does not.
  return !lines.empty() && lines[0].compare(0, 2, "ok") == 0;
}

namespace {
// Text of a line up to its first carriage return.
std::string untilCR(const std::string& line) { return line.substr(0, line.find('\r')); }

// Thread-local, so worker threads making requests at the same time each keep their own failure.
thread_local std::string lastFailure;
thread_local Cause lastCause = Cause::none;

// One request: GET, then the status and "ok" checks every reply shares.
bool serverRequest(const char* name, const char* url, std::map<std::string, std::string>& params,
                   std::vector<std::string>& lines) {
  if (!url) url = UPDATE_SERVER_HTTP_URL;
  // Reset before each request, so a success leaves an empty reason and Cause::none.
  lastFailure.clear();
  lastCause = Cause::none;
  try {
    HTTPResponse response = HTTPRequest::GET(url, params);
    if (response.get_status() != 200) {
      lastFailure = "the server answered with HTTP status " + std::to_string(response.get_status());
      lastCause = Cause::server_refused;
      // The ping logs under the fixed tag PING; every other request logs under its own name.
      if (strcmp(name, "ping") == 0)
        Log::log(DEBUG_ServerComm, "PING ==> [%d] [%s]\n", static_cast<int>(response.get_status()),
                 aText_Escape(response.get_response(), response.get_response_length()).c_str());
      else
        Log::log(DEBUG_ServerComm, "%s ==> [%d] [%s]\n", name, static_cast<int>(response.get_status()),
                 aText_Escape(response.get_response(), response.get_response_length()).c_str());
      return false;
    }
    // The body is taken with its length, so bytes after an embedded NUL still reach the split.
    lines = UpdateServerRequest::SplitReplyLines(std::string(response.get_response(), response.get_response_length()));
    if (!UpdateServerRequest::ReplyIsOk(lines)) {
      lastFailure = "the server refused the request";
      lastCause = Cause::server_refused;
      Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", name, response.get_request());
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    // Name lookup, connection, certificate, time-out or a cut-off body: the
    // server could not be asked, whatever it would have said.
    lastFailure = e.what();
    lastCause = Cause::server_unreachable;
    Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
    return false;
  }
}

std::string serialText(unsigned serial) {
  char text[16];
  // Eight upper-case hex digits, zero-padded: serial 0x1A2B gives "00001A2B".
  snprintf(text, sizeof text, "%08X", serial);
  return text;
}
}  // namespace

void UpdateServerRequest::ParseQueryBuild(const std::vector<std::string>& lines, std::string& build,
                                          std::string& firmware) {
  if (lines.size() > 1) build = lines[1];
  if (lines.size() > 2) firmware = untilCR(lines[2]);
}

void UpdateServerRequest::ParseBuildList(const std::vector<std::string>& lines,
                                         std::map<std::string, std::string>& builds) {
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetBuildList", aText_Escape(line).c_str());
    std::string build, version;
    // Lines that BuildList_ParseLine rejects are skipped without ending the list.
    if (!BuildList_ParseLine(line, &build, &version)) continue;
    Log::log(DEBUG_ServerComm, "%s [%.10s][%.10s]\n", "GetBuildList", aText_Escape(build).c_str(),
             aText_Escape(version).c_str());
    builds.emplace(build, version);  // the first listing of a build wins
  }
}

void UpdateServerRequest::ParseRecoveryInfo(const std::vector<std::string>& lines, unsigned* serial,
                                            unsigned* build) {
  // Gives empty text for a line the reply lacks, so the log always has three fields to print.
  auto shown = [&lines](size_t i) { return i < lines.size() ? aText_Escape(lines[i]) : std::string(); };
  Log::log(DEBUG_ServerComm, "%s [%.20s][%.20s][%.20s]\n", "GetRecoveryInfo", shown(0).c_str(), shown(1).c_str(),
           shown(2).c_str());
  // The serial is read as hex; the build uses base 0, so "0x10" reads 16 and "010" reads 8. Text
  // with no digits gives 0.
  if (lines.size() > 1 && serial) *serial = static_cast<unsigned>(strtoul(lines[1].c_str(), nullptr, 16));
  if (lines.size() > 2 && build) *build = static_cast<unsigned>(strtoul(lines[2].c_str(), nullptr, 0));
}

bool UpdateServerRequest::ParseDeviceJWT(const std::vector<std::string>& lines, std::string& token) {
  // The reply needs the ok line plus the token line.
  if (lines.size() < 2) return false;
  std::string line = untilCR(lines[1]);
  Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetDeviceJWT", aText_Escape(line).c_str());
  size_t first = line.find('.');
  if (first == std::string::npos) return false;
  size_t second = line.find('.', first + 1);
  if (second == std::string::npos) return false;
  std::string header = line.substr(0, first);
  std::string payload = line.substr(first + 1, second - first - 1);
  std::string signature = line.substr(second + 1);
  // Each of the three parts split at the first two dots must hold at least two characters; any
  // further dot stays inside the signature.
  if (header.size() < 2 || payload.size() < 2 || signature.size() < 2) return false;
  token = header + "." + payload + "." + signature;
  return true;
}

std::string UpdateServerRequest::LastFailure() { return lastFailure; }
Cause UpdateServerRequest::LastCause() { return lastCause; }

bool UpdateServerRequest::ping(const char* url) {
  std::map<std::string, std::string> params{{"op", "hi"}, {"rv", "2"}};
  std::vector<std::string> lines;
  return serverRequest("ping", url, params, lines);
}

bool UpdateServerRequest::QueryBuild(unsigned serial, std::string& build, std::string& firmware, const char* url) {
  std::map<std::string, std::string> params{{"op", "qu"}, {"sn", serialText(serial)}};
  std::vector<std::string> lines;
  if (!serverRequest("QueryBuild", url, params, lines)) return false;
  ParseQueryBuild(lines, build, firmware);
  return true;
}

bool UpdateServerRequest::GetBuild(unsigned serial, const char* firmware, const char* build, std::string& image,
                                   const char* url, bool noCalibration) {
  image.clear();
  std::map<std::string, std::string> params{{"op", "bird"},
                                            {"sn", serialText(serial)},
                                            {"fw", firmware ? firmware : ""},
                                            {"bld", build ? build : ""},
                                            {"no_cal", noCalibration ? "true" : "false"}};
  std::vector<std::string> lines;
  if (!serverRequest("GetBuild", url, params, lines)) return false;
  // A reply of only the ok line still succeeds, with image left empty.
  if (lines.size() > 1) image = lines[1];
  return true;
}

bool UpdateServerRequest::GetBuildList(unsigned serial, std::map<std::string, std::string>& builds,
                                       const char* url) {
  builds.clear();
  std::map<std::string, std::string> params{{"op", "builds"}, {"sn", serialText(serial)}};
  std::vector<std::string> lines;
  if (!serverRequest("GetBuildList", url, params, lines)) return false;
  ParseBuildList(lines, builds);
  return true;
}

bool UpdateServerRequest::GetRecoveryInfo(unsigned* fingerprint, unsigned* serial, unsigned* build,
                                          const char* url) {
  // fingerprint must point to four words; null fails before any request is made.
  if (!fingerprint) return false;
  char fp[64];
  // Each word becomes eight hex digits, and the words are joined by the literal text %20, since %%
  // writes a single percent sign.
  snprintf(fp, sizeof fp, "%08X%%20%08X%%20%08X%%20%08X", fingerprint[0], fingerprint[1], fingerprint[2],
           fingerprint[3]);
  std::map<std::string, std::string> params{{"op", "fix"}, {"fp", fp}, {"brief", "true"}};
  std::vector<std::string> lines;
  if (!serverRequest("GetRecoveryInfo", url, params, lines)) return false;
  ParseRecoveryInfo(lines, serial, build);
  return true;
}

bool UpdateServerRequest::GetDeviceJWT(unsigned serial, std::string& token, const char* url) {
  std::map<std::string, std::string> params{{"op", "ent_jwt"}, {"sn", serialText(serial)}, {"json", "false"}};
  std::vector<std::string> lines;
  if (!serverRequest("GetDeviceJWT", url, params, lines)) return false;
  if (ParseDeviceJWT(lines, token)) return true;
  // The transfer itself succeeded, so the failure for a malformed token is recorded here as
  // server_refused.
  lastFailure = "the server's token is not header.payload.signature";
  lastCause = Cause::server_refused;
  return false;
}
