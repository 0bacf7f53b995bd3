// The update server's requests and replies, and the ordering of build lists.
#pragma once
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Cause.h"

class UpdateServerRequest {
 public:
  // Every request goes to url (the server's /cgi/u endpoint), or to the
  // built-in default when url is null. Each returns false on any failure
  // (transfer error, HTTP status other than 200, a first line that does not
  // begin with "ok", or a reply that cannot be read), with the reason in the
  // diagnostic log; none throws.
  static bool ping(const char* url);
  // Latest build and its firmware identifier; a missing line leaves that
  // output as it was.
  static bool QueryBuild(unsigned serial, std::string& build, std::string& firmware, const char* url);
  // The image of one build as base64 text (image is cleared first).
  static bool GetBuild(unsigned serial, const char* firmware, const char* build, std::string& image,
                       const char* url, bool noCalibration);
  // Build number text to version text (builds is cleared first).
  static bool GetBuildList(unsigned serial, std::map<std::string, std::string>& builds, const char* url);
  // Serial number and build for a recovery fingerprint of four words; each
  // output is written only when the reply carries it.
  static bool GetRecoveryInfo(unsigned* fingerprint, unsigned* serial, unsigned* build, const char* url);
  // The device's signed feature token, header.payload.signature.
  static bool GetDeviceJWT(unsigned serial, std::string& token, const char* url);
  // Why the last request made on this thread failed, in one line for the
  // user (for example a refused certificate); empty after a success.
  static std::string LastFailure();
  // The same failure as a cause: server_unreachable when the request could
  // not be made, server_refused when the server answered with no data for
  // it; none after a success.
  static Cause LastCause();

  // Reply reading, shared by the requests above and usable on any text.
  // The lines of a body: split at line feeds, empty lines skipped.
  static std::vector<std::string> SplitReplyLines(const std::string& body);
  // True when the first line begins with "ok".
  static bool ReplyIsOk(const std::vector<std::string>& lines);
  // Lines after "ok" of each reply, as each request reads them.
  static void ParseQueryBuild(const std::vector<std::string>& lines, std::string& build, std::string& firmware);
  static void ParseBuildList(const std::vector<std::string>& lines, std::map<std::string, std::string>& builds);
  static void ParseRecoveryInfo(const std::vector<std::string>& lines, unsigned* serial, unsigned* build);
  static bool ParseDeviceJWT(const std::vector<std::string>& lines, std::string& token);

  // The version order of build lists, kept here for the updater's callers:
  // BuildList_SortByVersion and BuildList_SplitVersion (BuildList.h).
  static std::vector<std::pair<std::string, std::string>> SortBuildsByVersion(
      const std::map<std::string, std::string>& builds);
  static std::vector<std::string> SplitVantoriumVersion(std::string version);
};
