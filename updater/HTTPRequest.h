// One blocking HTTP or HTTPS GET request through libcurl, with the query
// built from a table of parameters, and the response it hands back.
#pragma once
#include <map>
#include <string>

class HTTPResponse {
 public:
  explicit HTTPResponse(const char* url) : request(url ? url : "") {}

  void process(const char* data, size_t length) { response.append(data, length); }
  void set_status(long code) { status = code; }
  const char* get_response() const { return response.c_str(); }
  // The body's length: a body may hold zero bytes that get_response() hides.
  size_t get_response_length() const { return response.size(); }
  long get_status() const { return status; }
  const char* get_request() const { return request.c_str(); }

 private:
  std::string request;
  long status = 0;
  std::string response;
};

class HTTPRequest {
 public:
  // GET url?key=value&... with the pairs in key order, each followed by "&";
  // url unchanged for an empty table. Values are sent as given (no
  // percent-encoding). Any HTTP status comes back in the response; a transfer
  // that fails (name lookup, connection, certificate, time-out, cut-off body)
  // throws std::runtime_error with libcurl's text.
  //
  // Server certificates are always verified against the system's certificate
  // authorities (and host names checked). A connection attempt gives up after
  // 30 seconds, and a transfer that receives less than 1 byte per second for
  // 60 seconds is aborted, and no request lasts more than an hour, so a server
  // that stops answering cannot hang the caller forever.
  //
  // A reply larger than MaxReplyBytes() is refused (runtime error) as soon
  // as it is announced or grows past it, before it is all held in memory.
  static HTTPResponse GET(const char* url, std::map<std::string, std::string>& params);

  // The largest reply taken: a firmware image of the largest size the image
  // reader accepts, base64-encoded, with room for the reply's other lines.
  static size_t MaxReplyBytes();

  // For tests only; no command-line option or environment variable reaches
  // these. A certificate authority file (PEM) used in place of the system's
  // bundle file (the system's certificate folder stays in use), so tests can
  // reach a local HTTPS server; empty text removes it.
  static void SetTestTrustedCA(const std::string& pemFile);
  // Shorter connect and stall limits, in seconds, so tests of unresponsive
  // servers finish quickly; 0 restores the defaults.
  static void SetTestTimeouts(long connectSeconds, long stallSeconds);
  // A smaller reply limit, so tests need not send 90 MB; 0 restores it.
  static void SetTestMaxReplyBytes(size_t bytes);
};
