// Fuzzes the reading of update server replies and base64: every request's
// reply parser over the same body, base64 decoding of the body, and an
// encode/decode round trip. A test includes this file with
// VT_FUZZ_NO_ENTRY defined to replay seeds through FuzzServerReply.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "UpdateServerRequest.h"
#include "base64.h"

static int FuzzServerReply(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines = UpdateServerRequest::SplitReplyLines(body);
  for (const std::string& line : lines)
    if (line.empty() || line.find('\n') != std::string::npos) abort();
  if (UpdateServerRequest::ReplyIsOk(lines)) {
    std::string build = "b", firmware = "f", token;
    UpdateServerRequest::ParseQueryBuild(lines, build, firmware);
    std::map<std::string, std::string> builds;
    UpdateServerRequest::ParseBuildList(lines, builds);
    unsigned serial = 0, number = 0;
    UpdateServerRequest::ParseRecoveryInfo(lines, &serial, &number);
    if (UpdateServerRequest::ParseDeviceJWT(lines, token) && token.size() < 8) abort();
    UpdateServerRequest::SortBuildsByVersion(builds);
  }

  size_t decodedLength = 0;
  unsigned char* decoded = base64_decode(body.data(), body.size(), &decodedLength);
  if (decoded) {
    // Whatever decodes must encode back to the same length.
    size_t encodedLength = 0;
    char* encoded = base64_encode(decoded, decodedLength, &encodedLength);
    if (!encoded || encodedLength != body.size()) abort();
    free(encoded);
    free(decoded);
  }

  size_t encodedLength = 0;
  char* encoded = base64_encode(data, size, &encodedLength);
  if (!encoded) abort();
  unsigned char* back = base64_decode(encoded, encodedLength, &decodedLength);
  if (!back || decodedLength != size || (size && memcmp(back, data, size) != 0)) abort();
  free(back);
  free(encoded);
  return 0;
}

#ifndef VT_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzServerReply(data, size); }
#endif
