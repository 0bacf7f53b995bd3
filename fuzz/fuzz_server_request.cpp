// Fuzzes the bundled update server's reading of request heads: the request
// line, the endpoint check and the query, then the answer to that query
// from a folder that does not exist (so nothing is read), and the escaping
// of the target for the log. A test includes this file with
// LLVMFuzzerTestOneInput renamed to replay seeds.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "UpdateServer.h"
#include "aText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string head(reinterpret_cast<const char*>(data), size);
  UpdateServerRequestHead request = ParseUpdateServerRequest(head);
  if (request.status != 0 && request.status != 400 && request.status != 404 && request.status != 405) abort();
  if (request.status == 0) {
    if (request.method != "GET" || request.target.compare(0, 6, "/cgi/u") != 0) abort();
    UpdateServerConfig config;
    config.root = "/nonexistent/vt-fuzz-root";
    UpdateServer server(config);
    UpdateServerReply reply = server.Answer(request.params);
    // Without a folder only the ping can succeed.
    bool ping = request.params.count("op") && request.params.at("op") == "hi";
    if (reply.status != 200 || (reply.body.rfind("ok\n", 0) == 0) != ping) abort();
  }
  for (char c : aText_Escape(request.target))
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) abort();
  return 0;
}
