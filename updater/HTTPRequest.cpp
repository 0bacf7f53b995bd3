#include "HTTPRequest.h"

#include <curl/curl.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "BirdFile.h"
#include "Log.h"
#include "aText.h"

namespace {
const long kConnectTimeoutSeconds = 30;
const long kStallSeconds = 60;  // abort when below 1 byte/s for this long
// A server that trickles just enough to pass the stall check still cannot
// hold a request for more than this.
const long kTransferLimitSeconds = 3600;

std::mutex testMutex;
std::string testCAFile;
std::atomic<long> testConnectSeconds{0};
std::atomic<long> testStallSeconds{0};
std::atomic<size_t> testMaxReplyBytes{0};

// Room for the "ok" line and line ends around the base64 image.
const size_t kReplyOverhead = 4096;

// What the write callback sees: the response, and the limit it enforces.
struct Receiver {
  HTTPResponse* response;
  size_t limit;
  bool tooLarge;
};

// libcurl's global state must be set up once before handles are made on
// several threads.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}
}  // namespace

static size_t _rcv_data(char* data, size_t size, size_t count, void* user) {
  Receiver* receiver = static_cast<Receiver*>(user);
  HTTPResponse* response = receiver->response;
  size_t total = size * count;
  Log::log(DEBUG_ServerComm, "rcv_data called (..., %d, %d, %08X) [%100.100s]\n", static_cast<int>(size),
           static_cast<int>(count), static_cast<unsigned>(reinterpret_cast<uintptr_t>(user)),
           aText_Escape(data, total < 100 ? total : 100).c_str());
  if (total > receiver->limit || response->get_response_length() > receiver->limit - total) {
    // Returning less than was given makes libcurl end the transfer.
    receiver->tooLarge = true;
    Log::log(DEBUG_ServerComm, "rcv_data refuses a reply above %zu bytes\n", receiver->limit);
    return 0;
  }
  response->process(data, total);
  Log::log(DEBUG_ServerComm, "rcv_data returns %d\n", static_cast<int>(total));
  return total;
}

void HTTPRequest::SetTestTrustedCA(const std::string& pemFile) {
  std::lock_guard<std::mutex> lock(testMutex);
  testCAFile = pemFile;
}

size_t HTTPRequest::MaxReplyBytes() {
  size_t limit = testMaxReplyBytes.load();
  if (limit) return limit;
  return (BirdFile::kMaxFileSize + 2) / 3 * 4 + kReplyOverhead;
}

void HTTPRequest::SetTestMaxReplyBytes(size_t bytes) { testMaxReplyBytes = bytes; }

void HTTPRequest::SetTestTimeouts(long connectSeconds, long stallSeconds) {
  testConnectSeconds = connectSeconds;
  testStallSeconds = stallSeconds;
}

HTTPResponse HTTPRequest::GET(const char* url, std::map<std::string, std::string>& params) {
  globalInit();
  CURL* curl = curl_easy_init();
  std::string request = url ? url : "";
  if (!params.empty()) {
    request += "?";
    for (const auto& p : params) request += p.first + "=" + p.second + "&";
  }
  HTTPResponse response(request.c_str());
  if (!curl) throw std::runtime_error("Could not create curl instance");

  std::string caFile;
  {
    std::lock_guard<std::mutex> lock(testMutex);
    caFile = testCAFile;
  }
  long connectSeconds = testConnectSeconds ? testConnectSeconds.load() : kConnectTimeoutSeconds;
  long stallSeconds = testStallSeconds ? testStallSeconds.load() : kStallSeconds;

  char errorText[CURL_ERROR_SIZE] = "";
  Receiver receiver{&response, MaxReplyBytes(), false};
  CURLcode rc = curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, _rcv_data);
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_WRITEDATA, &receiver);
  // A reply that announces its size is refused before any of it is taken.
  if (rc == CURLE_OK)
    rc = curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(receiver.limit));
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_URL, request.c_str());
  // Both the chain and the host name are checked: firmware must come only
  // from the server it claims to come from.
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYSTATUS, 0L);
  if (rc == CURLE_OK && !caFile.empty()) {
    // Replaces the bundle file only; the system's certificate folder stays
    // in use.
    rc = curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
  }
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, connectSeconds);
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stallSeconds);
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTransferLimitSeconds);
  // Worker threads must not get signals from libcurl's resolver time-outs.
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  long status = 0;
  if (rc == CURLE_OK) {
    Log::log(DEBUG_ServerComm, "GET(%s)\n", request.c_str());
    rc = curl_easy_perform(curl);
  }
  if (rc == CURLE_OK) rc = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_FILESIZE_EXCEEDED || (rc == CURLE_WRITE_ERROR && receiver.tooLarge)) {
    curl_easy_cleanup(curl);
    throw std::runtime_error("the server's reply is larger than " + std::to_string(receiver.limit) +
                             " bytes, more than any firmware image needs");
  }
  if (rc != CURLE_OK) {
    std::string text = curl_easy_strerror(rc);
    if (errorText[0]) text += std::string(": ") + errorText;
    curl_easy_cleanup(curl);
    throw std::runtime_error(text);
  }
  response.set_status(status);
  curl_easy_cleanup(curl);
  return response;
}
