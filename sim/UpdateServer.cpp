/*
 * Answers the updater's HTTP queries from a folder tree: root/fingerprints maps hardware
 * fingerprints to serials, and each root/SERIAL folder holds BUILD.bird images and token.jwt.
 * Start builds an httplib server, HTTPS when certificate and key are given, whose single GET
 * handler records the target, may apply the configured fault, then calls Answer for the reply
 * body. Answer is const and reads the disk on each call, so folder changes show up on the next
 * request. The mutex guards both the request log and stopRequested, and Stop wakes any handler
 * waiting in pause before it joins the listener thread.
 */
#include "UpdateServer.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "BirdFile.h"
#include "UpdateServerRequest.h"
#include "base64.h"

namespace fs = std::filesystem;

namespace {
const char kEndpoint[] = "/cgi/u";
const int kHangLimitMs = 120000;  // a hung request is released after this at the latest

// Errors still carry status 200; a client can tell them apart only by the "error: " prefix of the
// body.
UpdateServerReply error(const char* text) { return {200, std::string("error: ") + text + "\n"}; }

bool allOf(const std::string& text, int (*pred)(int)) {
  // Empty text fails, so an empty "bld" or a file named ".bird" is rejected.
  return !text.empty() && std::all_of(text.begin(), text.end(), [pred](char c) { return pred(static_cast<unsigned char>(c)) != 0; });
}

// The device folder named by an "sn" value, or empty when the value is not
// eight hexadecimal digits or the folder does not exist.
std::string deviceFolder(const std::string& root, const std::string& sn) {
  if (sn.size() != 8 || !allOf(sn, isxdigit)) return "";
  std::string upper = sn;
  // Folder names are upper case: sn "40f5849a" looks for root/40F5849A.
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  std::error_code ec;
  fs::path dir = fs::path(root) / upper;
  return fs::is_directory(dir, ec) ? dir.string() : "";
}

// Build number text to version text for every BUILD.bird in a device folder.
std::map<std::string, std::string> listBuilds(const std::string& folder) {
  std::map<std::string, std::string> builds;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".bird" || !it->is_regular_file(ec)) continue;
    std::string build = p.stem().string();
    // Keys compare as strings, so build "10" sorts before "9" in the map and in the "builds"
    // reply.
    if (!allOf(build, isdigit)) continue;
    BirdFile image;
    std::string version;
    // A file that does not load as an image is still listed, with an empty version.
    if (BirdFile::TryLoad(p.string().c_str(), image, nullptr)) version = image.GetVersion();
    builds[build] = version;
  }
  return builds;
}

std::string readFile(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  *ok = static_cast<bool>(in) || in.eof();
  return text.str();
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find_first_of("\r\n")); }

std::string param(const std::map<std::string, std::string>& params, const char* key) {
  auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}
}  // namespace

bool ParseServerFault(const std::string& name, ServerFault* fault) {
  static const std::map<std::string, ServerFault> names = {
      {"none", ServerFault::kNone},        {"slow", ServerFault::kSlow},   {"hang", ServerFault::kHang},
      {"close", ServerFault::kCloseMidBody}, {"notok", ServerFault::kNotOk}, {"404", ServerFault::kNotFound},
      {"302", ServerFault::kRedirect},     {"chunked", ServerFault::kChunked}};
  auto it = names.find(name);
  if (it == names.end()) return false;
  *fault = it->second;
  return true;
}

UpdateServer::UpdateServer(UpdateServerConfig config) : config(std::move(config)) {}

UpdateServer::~UpdateServer() { Stop(); }

std::string UpdateServer::Url() const {
  bool tls = !config.certFile.empty();
  // Meaningful only after Start: port is the one actually bound, so port 0 in the config shows
  // here as the chosen port.
  return std::string(tls ? "https://" : "http://") + config.host + ":" + std::to_string(port) + kEndpoint;
}

std::vector<std::string> UpdateServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex);
  return requests;
}

void UpdateServer::record(const std::string& target) {
  std::lock_guard<std::mutex> lock(mutex);
  requests.push_back(target);
}

void UpdateServer::pause(int ms) {
  std::unique_lock<std::mutex> lock(mutex);
  // Returns after ms milliseconds, or at once when Stop has set stopRequested, so Stop never waits
  // out a long delay.
  stopping.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopRequested; });
}

UpdateServerReply UpdateServer::Answer(const std::map<std::string, std::string>& params) const {
  const std::string op = param(params, "op");
  if (op == "hi") return {200, "ok\n"};

  if (op == "fix") {
    unsigned fp[4];
    // Four hex words of up to eight digits each, separated by spaces.
    if (sscanf(param(params, "fp").c_str(), "%8x %8x %8x %8x", &fp[0], &fp[1], &fp[2], &fp[3]) != 4)
      return error("bad fingerprint");
    std::ifstream in(fs::path(config.root) / "fingerprints");
    std::string line;
    while (std::getline(in, line)) {
      unsigned w[4], serial;
      unsigned long build;
      // Each line holds four words, the serial and the build; a line that does not parse is
      // skipped, and the first matching line wins. For example "1 2 3 4 ab 3001" answers fp "1 2 3
      // 4" with "ok\n000000AB\n3001\n".
      if (sscanf(line.c_str(), "%x %x %x %x %x %lu", &w[0], &w[1], &w[2], &w[3], &serial, &build) != 6) continue;
      if (std::equal(w, w + 4, fp)) {
        char text[64];
        snprintf(text, sizeof text, "ok\n%08X\n%lu\n", serial, build);
        return {200, text};
      }
    }
    return error("unknown fingerprint");
  }

  std::string folder = deviceFolder(config.root, param(params, "sn"));
  // "hi" and "fix" need no serial; the other four need an existing device folder, and any other op
  // is refused whatever sn holds.
  if (op == "qu" || op == "builds" || op == "bird" || op == "ent_jwt") {
    if (folder.empty()) return error("unknown device");
  } else {
    return error("unknown operation");
  }

  if (op == "ent_jwt") {
    bool ok = false;
    std::string token = firstLine(readFile((fs::path(folder) / "token.jwt").string(), &ok));
    if (!ok || token.empty()) return error("no token for device");
    return {200, "ok\n" + token + "\n"};
  }

  std::map<std::string, std::string> builds = listBuilds(folder);
  if (op == "builds") {
    std::string body = "ok\n";
    for (const auto& b : builds) body += b.first + ";" + b.second + "\n";
    return {200, body};
  }
  if (op == "qu") {
    if (builds.empty()) return error("no builds for device");
    // The first entry of SortBuildsByVersion is the one offered; for build 3001 the reply is
    // "ok\n3001\nvtfw-3001\n".
    std::string latest = UpdateServerRequest::SortBuildsByVersion(builds).front().first;
    return {200, "ok\n" + latest + "\nvtfw-" + latest + "\n"};
  }
  // bird: the image of the requested build, whole, as one base64 line.
  std::string build = param(params, "bld");
  // Only a build already listed from the folder is read, so "bld" never names any other file.
  if (!allOf(build, isdigit) || !builds.count(build)) return error("no such build");
  bool ok = false;
  std::string image = readFile((fs::path(folder) / (build + ".bird")).string(), &ok);
  if (!ok) return error("cannot read build");
  size_t length = 0;
  char* text = base64_encode(reinterpret_cast<const unsigned char*>(image.data()), image.size(), &length);
  if (!text) return error("out of memory");
  std::string body = "ok\n" + std::string(text, length) + "\n";
  // base64_encode hands back a malloc'd buffer, hence free rather than delete.
  free(text);
  return {200, body};
}

bool UpdateServer::Start(std::string* why) {
  auto fail = [why](const std::string& text) {
    if (why) *why = text;
    return false;
  };
  if (server) return fail("already started");
  if (!config.certFile.empty() || !config.keyFile.empty()) {
    if (config.certFile.empty() || config.keyFile.empty()) return fail("HTTPS needs both a certificate and a key");
    auto tls = std::make_unique<httplib::SSLServer>(config.certFile.c_str(), config.keyFile.c_str());
    if (!tls->is_valid()) return fail("cannot load certificate " + config.certFile + " or key " + config.keyFile);
    server = std::move(tls);
  } else {
    server = std::make_unique<httplib::Server>();
  }
  // One request per connection: httplib closes each connection after it has answered once.
  server->set_keep_alive_max_count(1);
  if (config.log) {
    FILE* log = config.log;
    server->set_logger([log](const httplib::Request& req, const httplib::Response& res) {
      fprintf(log, "%s %s %s -> %d\n", req.remote_addr.c_str(), req.method.c_str(), req.target.c_str(), res.status);
      fflush(log);
    });
  }
  server->Get(kEndpoint, [this](const httplib::Request& req, httplib::Response& res) {
    record(req.target);
    std::map<std::string, std::string> params;
    // req.params may hold repeated keys; emplace does not overwrite, so a later duplicate is
    // ignored.
    for (const auto& p : req.params) params.emplace(p.first, p.second);  // first value of a key wins
    // With faultOp set only requests of that op get the fault, e.g. faultOp "bird" leaves "qu" and
    // "builds" answering normally.
    bool faulty = config.fault != ServerFault::kNone && (config.faultOp.empty() || param(params, "op") == config.faultOp);
    ServerFault fault = faulty ? config.fault : ServerFault::kNone;
    switch (fault) {
      case ServerFault::kHang:
        // Held for up to two minutes, or until Stop, then answered with 503.
        pause(kHangLimitMs);
        res.status = 503;
        res.set_content("error: hung\n", "text/plain");
        return;
      case ServerFault::kSlow:
        pause(config.delayMs);
        break;
      case ServerFault::kNotOk:
        res.set_content("fail\n", "text/plain");
        return;
      case ServerFault::kNotFound:
        res.status = 404;
        res.set_content("ok\n", "text/plain");
        return;
      case ServerFault::kRedirect:
        res.status = 302;
        res.set_header("Location", req.target);
        res.set_content("ok\n", "text/plain");
        return;
      default:
        break;
    }
    UpdateServerReply reply = Answer(params);
    res.status = reply.status;
    auto body = std::make_shared<std::string>(std::move(reply.body));
    if (fault == ServerFault::kCloseMidBody) {
      // Announce the whole length, deliver half, then drop the connection.
      res.set_content_provider(body->size(), "text/plain", [body](size_t offset, size_t, httplib::DataSink& sink) {
        // Example: an 11-byte body announces Content-Length 11, sends bytes 0 to 4, then returning
        // false makes httplib abandon the connection.
        size_t half = body->size() / 2;
        if (offset < half) sink.write(body->data() + offset, half - offset);
        return offset < half;
      });
    } else if (fault == ServerFault::kChunked) {
      res.set_chunked_content_provider("text/plain", [this, body](size_t offset, httplib::DataSink& sink) {
        // One fiftieth of the body, at least 7 bytes: a 1000-byte body goes out in 20-byte chunks,
        // a 100-byte one in 7-byte chunks.
        const size_t kPiece = std::max<size_t>(7, body->size() / 50);
        if (offset >= body->size()) {
          sink.done();
          return true;
        }
        sink.write(body->data() + offset, std::min(kPiece, body->size() - offset));
        pause(1);  // separate pieces on the wire
        return true;
      });
    } else {
      res.set_content(*body, "text/plain");
    }
  });

  // bind_to_any_port returns the port it picked; with a fixed port, the bind below reports whether
  // it worked.
  port = config.port == 0 ? server->bind_to_any_port(config.host) : config.port;
  if (port <= 0 || (config.port != 0 && !server->bind_to_port(config.host, config.port))) {
    server.reset();
    port = 0;
    return fail("cannot listen on " + config.host + ":" + std::to_string(config.port));
  }
  // The loop runs on its own thread; Stop ends it with server->stop() and joins here.
  listener = std::thread([this] { server->listen_after_bind(); });
  // httplib ignores stop() until its loop runs, so a server stopped right
  // after starting would never end: wait for the loop (bounded).
  for (int i = 0; i < 5000 && !server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!server->is_running()) {
    Stop();
    return fail("the server did not start");
  }
  return true;
}

void UpdateServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Set under the mutex so a pause waiting on the condition sees it before the notify.
    stopRequested = true;
  }
  stopping.notify_all();
  if (server) server->stop();
  if (listener.joinable()) listener.join();
  // Also called by the destructor and after a failed Start; each step checks first, so calling it
  // again does nothing more.
  server.reset();
}
