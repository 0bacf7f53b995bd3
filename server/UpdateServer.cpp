/*
 * Serves device update data over HTTP or HTTPS on the single endpoint /cgi/u, answering GET
 * queries with plain-text bodies read from a folder per device serial, and can misbehave on
 * purpose in ways set by config.fault. Start binds the listening socket and a wake-up pipe, then
 * runs acceptLoop on its own thread; acceptLoop spawns one serve thread per accepted connection,
 * up to maxConnections. serve reads the head under a deadline, parses it with
 * ParseUpdateServerRequest, builds the reply through the fault switch or Answer, writes it and
 * closes the socket. The mutex guards requests, connections, stopRequested and each connection's
 * fd; Stop sets the flag, shuts down the sockets, wakes waiters, joins the listener and then every
 * connection thread.
 */
#include "UpdateServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "BuildList.h"
#include "aText.h"
#include "base64.h"

namespace fs = std::filesystem;

namespace {
const char kEndpoint[] = "/cgi/u";
// Bounds the kHang fault's pause, which also never outlasts the request deadline.
const int kHangLimitMs = 120000;  // a hung request is released after this at the latest

// Refusals still carry HTTP status 200; clients tell success from failure by the body's first
// line, "ok" or "error: ...".
UpdateServerReply error(const char* text) { return {200, std::string("error: ") + text + "\n"}; }

// Empty text fails, so an absent sn or bld is refused; the cast keeps ctype functions away from
// negative char values.
bool allOf(const std::string& text, int (*pred)(int)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [pred](char c) { return pred(static_cast<unsigned char>(c)) != 0; });
}

// The device folder named by an "sn" value, or empty when the value is not
// eight hexadecimal digits or the folder does not exist.
std::string deviceFolder(const std::string& root, const std::string& sn) {
  // Only hex digits pass, so no separator or dot can reach the path; "00a1b2c3" and "00A1B2C3"
  // both map to root/00A1B2C3.
  if (sn.size() != 8 || !allOf(sn, isxdigit)) return "";
  std::string upper = sn;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  std::error_code ec;
  fs::path dir = fs::path(root) / upper;
  // The error_code overload makes a missing root give false instead of throwing.
  return fs::is_directory(dir, ec) ? dir.string() : "";
}

std::string readFile(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  *ok = static_cast<bool>(in) || in.eof();
  return text.str();
}

// Text without CR or LF comes back whole.
std::string firstLine(const std::string& text) { return text.substr(0, text.find_first_of("\r\n")); }

// An absent key and an empty value both give an empty string.
std::string param(const std::map<std::string, std::string>& params, const char* key) {
  auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}
}  // namespace

bool ParseServerFault(const std::string& name, ServerFault* fault) {
  static const std::map<std::string, ServerFault> names = {
      {"none", ServerFault::kNone},        {"slow", ServerFault::kSlow},   {"hang", ServerFault::kHang},
      {"close", ServerFault::kCloseMidBody}, {"notok", ServerFault::kNotOk}, {"404", ServerFault::kNotFound},
      {"302", ServerFault::kRedirect},     {"chunked", ServerFault::kChunked},
      {"notbase64", ServerFault::kNotBase64}};
  auto it = names.find(name);
  // An unknown name leaves *fault as it was.
  if (it == names.end()) return false;
  *fault = it->second;
  return true;
}

UpdateServer::UpdateServer(UpdateServerConfig settings) : config(std::move(settings)) {}

UpdateServer::~UpdateServer() {
  // Threads stop before the TLS context is freed because their sessions were made from it.
  Stop();
  if (tls) SSL_CTX_free(tls);
}

std::string UpdateServer::Url() const {
  bool secure = !config.certFile.empty();
  // port is the one Start read from the bound socket, not necessarily config.port.
  return std::string(secure ? "https://" : "http://") + config.host + ":" + std::to_string(port) + kEndpoint;
}

std::vector<std::string> UpdateServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex);
  // A copy, taken under the lock, so callers never race with connections calling record.
  return requests;
}

void UpdateServer::record(const std::string& target) {
  std::lock_guard<std::mutex> lock(mutex);
  requests.push_back(target);
}

void UpdateServer::pause(int ms) {
  std::unique_lock<std::mutex> lock(mutex);
  // Ends after ms or at once when Stop has set stopRequested, even if the stop came before the
  // wait began.
  stopping.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopRequested; });
}

UpdateServerReply UpdateServer::Answer(const std::map<std::string, std::string>& params) const {
  const std::string op = param(params, "op");
  if (op == "hi") return {200, "ok\n"};

  if (op == "fix") {
    unsigned fp[4];
    // Needs four whitespace-separated hex words of up to eight digits each, e.g. "1 2 3 4".
    if (sscanf(param(params, "fp").c_str(), "%8x %8x %8x %8x", &fp[0], &fp[1], &fp[2], &fp[3]) != 4)
      return error("bad fingerprint");
    // Lines hold four fingerprint words, a hex serial and a decimal build; malformed lines are
    // skipped, the first match wins, and a missing file reads as no match.
    std::ifstream in(fs::path(config.root) / "fingerprints");
    std::string line;
    while (std::getline(in, line)) {
      unsigned w[4], serial;
      unsigned long build;
      if (sscanf(line.c_str(), "%x %x %x %x %x %lu", &w[0], &w[1], &w[2], &w[3], &serial, &build) != 6) continue;
      if (std::equal(w, w + 4, fp)) {
        char text[64];
        // Serial 0x1A2B and build 7 give "ok\n00001A2B\n7\n".
        snprintf(text, sizeof text, "ok\n%08X\n%lu\n", serial, build);
        return {200, text};
      }
    }
    return error("unknown fingerprint");
  }

  // Looked up before the op check, but an unknown op is refused whatever sn holds.
  std::string folder = deviceFolder(config.root, param(params, "sn"));
  if (op == "qu" || op == "builds" || op == "bird" || op == "ent_jwt") {
    if (folder.empty()) return error("unknown device");
  } else {
    return error("unknown operation");
  }

  if (op == "ent_jwt") {
    bool ok = false;
    // Only the token file's first line is sent; an unreadable file or an empty first line is an
    // error.
    std::string token = firstLine(readFile((fs::path(folder) / "token.jwt").string(), &ok));
    if (!ok || token.empty()) return error("no token for device");
    return {200, "ok\n" + token + "\n"};
  }

  BuildList builds = BuildList_FromFolder(folder);
  if (op == "builds") {
    std::string body = "ok\n";
    for (const auto& b : builds) body += BuildList_Line(b.first, b.second) + "\n";
    return {200, body};
  }
  if (op == "qu") {
    if (builds.empty()) return error("no builds for device");
    // The latest build is the first entry of the sorted list, sent as its name and as "vtfw-" plus
    // that name.
    std::string latest = BuildList_SortByVersion(builds).front().first;
    return {200, "ok\n" + latest + "\nvtfw-" + latest + "\n"};
  }
  // bird: the image of the requested build, whole, as one base64 line.
  std::string build = param(params, "bld");
  // bld must be all digits and listed for the device, so the file read is always a digits-only
  // name plus ".bird" inside the folder.
  if (!allOf(build, isdigit) || !builds.count(build)) return error("no such build");
  bool ok = false;
  std::string image = readFile((fs::path(folder) / (build + ".bird")).string(), &ok);
  if (!ok) return error("cannot read build");
  size_t length = 0;
  // The buffer is heap memory released with free below; a null result is reported as out of
  // memory.
  char* text = base64_encode(reinterpret_cast<const unsigned char*>(image.data()), image.size(), &length);
  if (!text) return error("out of memory");
  std::string body = "ok\n" + std::string(text, length) + "\n";
  free(text);
  return {200, body};
}


// ---- Connections -------------------------------------------------------------
//
// One thread per connection, at most maxConnections at a time, each bound by
// two deadlines counted from the accept: the request head (after the TLS
// handshake) by headTimeoutMs, everything by requestTimeoutMs. Every socket
// read or write waits at most until the deadline that applies, so a client
// that trickles bytes holds its thread no longer than the deadline and never
// holds anyone else's.

namespace {
using Clock = std::chrono::steady_clock;
// With more than this buffered and no blank line yet, reading stops and the request gets 431.
const size_t kMaxHeadBytes = 16384;

long msLeft(Clock::time_point deadline) {
  long long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Clamped to 0 once the deadline has passed; callers treat 0 as expired.
  return left > 0 ? static_cast<long>(left) : 0;
}

void setSocketTimeout(int fd, int option, long ms) {
  timeval tv;
  tv.tv_sec = ms / 1000;
  // 2500 ms becomes 2 s and 500000 µs; a zero timeval would mean no timeout, so callers never pass
  // 0.
  tv.tv_usec = (ms % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Bytes of one connection, plain or TLS, each call bound by a deadline.
class Channel {
 public:
  Channel(int socket, SSL* session) : fd(socket), ssl(session) {}

  // Some bytes; 0 or less at the end of the stream, on an error or when the
  // deadline has passed.
  long Read(char* buffer, size_t size, Clock::time_point deadline) {
    // The receive timeout is reset on every call to the time left, so a blocked read returns by
    // the deadline.
    long ms = msLeft(deadline);
    if (ms == 0) return -1;
    setSocketTimeout(fd, SO_RCVTIMEO, ms);
    // TLS reads are capped at 1 MiB to fit SSL_read's int length.
    if (ssl) return SSL_read(ssl, buffer, static_cast<int>(std::min<size_t>(size, 1 << 20)));
    ssize_t n;
    do n = recv(fd, buffer, size, 0);
    while (n < 0 && errno == EINTR && msLeft(deadline) > 0);
    return static_cast<long>(n);
  }

  // Writes until everything is sent, resetting the send timeout to the time left on each pass;
  // false on expiry or any failed write, possibly after part was sent.
  bool WriteAll(const char* data, size_t size, Clock::time_point deadline) {
    while (size > 0) {
      long ms = msLeft(deadline);
      if (ms == 0) return false;
      setSocketTimeout(fd, SO_SNDTIMEO, ms);
      long n;
      if (ssl) {
        n = SSL_write(ssl, data, static_cast<int>(std::min<size_t>(size, 1 << 20)));
      } else {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE on plain sockets.
        do n = static_cast<long>(send(fd, data, size, MSG_NOSIGNAL));
        while (n < 0 && errno == EINTR);
      }
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  bool WriteAll(const std::string& text, Clock::time_point deadline) {
    return WriteAll(text.data(), text.size(), deadline);
  }

 private:
  int fd;
  SSL* ssl;
};

// "%41+b" decodes to "A b"; a '%' without two hex digits after it is kept as is.
std::string percentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size() && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += c == '+' ? ' ' : c;
    }
  }
  return out;
}

// key=value pairs of a query; the first value of a key wins.
std::map<std::string, std::string> parseQuery(const std::string& query) {
  std::map<std::string, std::string> params;
  size_t start = 0;
  // Running to start == size handles a trailing pair; start then passes the end and the loop
  // stops.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(start, end - start);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string key = percentDecode(pair.substr(0, eq));
      std::string value = eq == std::string::npos ? std::string() : percentDecode(pair.substr(eq + 1));
      params.emplace(key, value);
    }
    start = end + 1;
  }
  return params;
}

}  // namespace

// Status 0 means accepted; only the request line is read, so header lines are ignored.
UpdateServerRequestHead ParseUpdateServerRequest(const std::string& head) {
  UpdateServerRequestHead request;
  std::string line = head.substr(0, head.find_first_of("\r\n"));
  std::istringstream words(line);
  std::string version, extra;
  words >> request.method >> request.target >> version >> extra;
  // The line must have exactly three words with the third starting "HTTP/"; a fourth word is a
  // 400.
  if (request.method.empty() || request.target.empty() || version.rfind("HTTP/", 0) != 0 || !extra.empty()) {
    request.status = 400;
    return request;
  }
  if (request.method != "GET") {
    request.status = 405;
    return request;
  }
  size_t question = request.target.find('?');
  // The path must equal the endpoint exactly, so "/cgi/u/" gets 404.
  if (request.target.substr(0, question) != kEndpoint) {
    request.status = 404;
    return request;
  }
  if (question != std::string::npos) request.params = parseQuery(request.target.substr(question + 1));
  return request;
}

namespace {
const char* reasonText(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

std::string peerText(const sockaddr_storage& addr, socklen_t length) {
  char host[NI_MAXHOST] = "?";
  getnameinfo(reinterpret_cast<const sockaddr*>(&addr), length, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
  // "?" stays when the address cannot be converted.
  return host;
}

// Write errors on a connection the client has closed must not end the
// process: the server's threads take SIGPIPE as an error code instead.
void blockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}
}  // namespace

struct UpdateServer::Connection {
  // Closing under the mutex lets Stop shut down only descriptors still owned by this connection.
  int fd = -1;  // -1 once closed; closed under the server's mutex
  std::string peer;
  Clock::time_point accepted;
  std::thread thread;
  bool done = false;
};

void UpdateServer::serve(Connection* connection) {
  // Both deadlines count from the accept, so a slow TLS handshake uses up head time.
  const Clock::time_point headDeadline = connection->accepted + std::chrono::milliseconds(config.headTimeoutMs);
  const Clock::time_point endDeadline = connection->accepted + std::chrono::milliseconds(config.requestTimeoutMs);
  const int fd = connection->fd;
  auto note = [this, connection](const std::string& line) {
    if (config.log) {
      fprintf(config.log, "%s %s\n", connection->peer.c_str(), aText_Escape(line).c_str());
      fflush(config.log);
    }
  };

  SSL* ssl = nullptr;
  bool ready = true;
  if (tls) {
    ssl = SSL_new(tls);
    long ms = msLeft(headDeadline);
    // An expired deadline becomes 1 ms, since 0 would mean waiting forever.
    setSocketTimeout(fd, SO_RCVTIMEO, ms ? ms : 1);
    setSocketTimeout(fd, SO_SNDTIMEO, ms ? ms : 1);
    // On any handshake failure ready is false, so no head is read and no reply is sent.
    if (!ssl || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
      note("- TLS handshake failed");
      ready = false;
    }
    // Leaves no queued OpenSSL errors on this thread for later calls to trip over.
    ERR_clear_error();
  }
  Channel channel(fd, ssl);

  // The request head, up to its empty line, by the head deadline.
  std::string head;
  size_t headEnd = std::string::npos;
  while (ready) {
    // A CRLF blank line is looked for first, then a bare LF one.
    headEnd = head.find("\r\n\r\n");
    if (headEnd == std::string::npos) headEnd = head.find("\n\n");
    if (headEnd != std::string::npos || head.size() > kMaxHeadBytes) break;
    char buffer[4096];
    long n = channel.Read(buffer, sizeof buffer, headDeadline);
    // The connection closes without a reply; only an expired deadline is logged, an early close by
    // the peer is not.
    if (n <= 0) {
      if (msLeft(headDeadline) == 0)
        note("- request head not complete within " + std::to_string(config.headTimeoutMs) + " ms, closed");
      ready = false;
      break;
    }
    head.append(buffer, static_cast<size_t>(n));
  }

  int status = 0;
  std::string method, target;
  std::string location;
  std::string body;
  ServerFault fault = ServerFault::kNone;
  if (ready) {
    UpdateServerRequestHead request;
    // Without a blank line here the head outgrew kMaxHeadBytes.
    if (headEnd == std::string::npos) {
      request.status = 431;
    } else {
      request = ParseUpdateServerRequest(head.substr(0, headEnd));
      method = request.method;
      target = request.target;
    }
    status = request.status;
    switch (status) {
      case 431: body = "error: request head too large\n"; break;
      case 400: body = "error: bad request\n"; break;
      case 405: body = "error: only GET\n"; break;
      case 404: body = "error: not found\n"; break;
      default: break;
    }
    // Only accepted requests are recorded and subject to faults.
    if (status == 0) {
      record(target);
      const std::map<std::string, std::string>& params = request.params;
      // With faultOp empty the fault hits every request; otherwise only those whose op matches.
      bool faulty =
          config.fault != ServerFault::kNone && (config.faultOp.empty() || param(params, "op") == config.faultOp);
      fault = faulty ? config.fault : ServerFault::kNone;
      switch (fault) {
        case ServerFault::kHang:
          // Holds the thread until stop or the lesser of the hang limit and the request deadline,
          // then gives 503.
          pause(static_cast<int>(std::min<long>(kHangLimitMs, msLeft(endDeadline))));
          status = 503;
          body = "error: hung\n";
          break;
        case ServerFault::kNotOk:
          status = 200;
          body = "fail\n";
          break;
        case ServerFault::kNotFound:
          status = 404;
          body = "ok\n";
          break;
        case ServerFault::kRedirect:
          status = 302;
          // The redirect points back at the request target itself.
          location = target;
          body = "ok\n";
          break;
        case ServerFault::kNotBase64:
          status = 200;
          body = "ok\nthis*is*not*base64!\n";
          break;
        default: {
          // kSlow, kCloseMidBody and kChunked also arrive here, so their body is the real answer
          // and only the delay or sending differs.
          if (fault == ServerFault::kSlow) pause(static_cast<int>(std::min<long>(config.delayMs, msLeft(endDeadline))));
          UpdateServerReply reply = Answer(params);
          status = reply.status;
          body = std::move(reply.body);
        }
      }
    }

    // Connection: close means each connection carries one request.
    std::string header = "HTTP/1.1 " + std::to_string(status) + " " + reasonText(status) +
                         "\r\nContent-Type: text/plain\r\nConnection: close\r\n";
    if (!location.empty()) header += "Location: " + location + "\r\n";
    bool sent;
    if (fault == ServerFault::kChunked) {
      header += "Transfer-Encoding: chunked\r\n\r\n";
      sent = channel.WriteAll(header, endDeadline);
      // A 1000-byte body goes out as fifty 20-byte chunks; a 3-byte body as one chunk, the minimum
      // of 7 capping nothing.
      const size_t piece = std::max<size_t>(7, body.size() / 50);
      for (size_t offset = 0; sent && offset < body.size(); offset += piece) {
        size_t n = std::min(piece, body.size() - offset);
        char size[32];
        // Chunk sizes are hexadecimal, so 20 bytes is written "14".
        snprintf(size, sizeof size, "%zx\r\n", n);
        sent = channel.WriteAll(size, endDeadline) && channel.WriteAll(body.data() + offset, n, endDeadline) &&
               channel.WriteAll("\r\n", endDeadline);
        // Returns at once after a stop, letting the remaining pieces go out without delay.
        pause(1);  // separate pieces on the wire
      }
      if (sent) sent = channel.WriteAll("0\r\n\r\n", endDeadline);
    } else {
      header += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      // kCloseMidBody announces the whole body and delivers half of it.
      size_t length = fault == ServerFault::kCloseMidBody ? body.size() / 2 : body.size();
      sent = channel.WriteAll(header, endDeadline) && channel.WriteAll(body.data(), length, endDeadline);
    }
    note(method + " " + target + " -> " + std::to_string(status) + (sent ? "" : " (reply not delivered)"));
  }

  if (ssl) {
    // A close notice is sent only after a successful handshake.
    if (ready) SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
  }
  std::lock_guard<std::mutex> lock(mutex);
  // Done under the lock so Stop never calls shutdown on a descriptor already closed here.
  close(connection->fd);
  connection->fd = -1;
  connection->done = true;
}

size_t UpdateServer::OpenConnections() const {
  std::lock_guard<std::mutex> lock(mutex);
  size_t open = 0;
  for (const auto& c : connections)
    if (!c->done) ++open;
  return open;
}

// Collects entries under the lock but joins outside it, because serve takes the mutex on its way
// out and would otherwise never finish.
void UpdateServer::reap(bool all) {
  std::list<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = connections.begin(); it != connections.end();) {
      auto next = std::next(it);
      if (all || (*it)->done) finished.splice(finished.end(), connections, it);
      it = next;
    }
  }
  for (auto& c : finished)
    if (c->thread.joinable()) c->thread.join();
}

void UpdateServer::acceptLoop() {
  // The mask holds for threads this thread creates afterwards.
  blockSigpipe();  // inherited by every connection thread
  for (;;) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFds[0], POLLIN, 0}};
    // The 500 ms timeout makes the loop check for stop and reap finished connections even when
    // nothing arrives.
    int ready = poll(fds, 2, 500);
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (stopRequested) return;
    }
    reap(false);
    // Wake-pipe activity alone only leads back to the stop check.
    if (ready <= 0 || !(fds[0].revents & POLLIN)) continue;
    sockaddr_storage addr;
    socklen_t length = sizeof addr;
    int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&addr), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      // A full descriptor table leaves the connection pending and the socket ready, so a short
      // sleep keeps the loop from spinning.
      if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    connection->peer = peerText(addr, length);
    connection->accepted = Clock::now();
    std::lock_guard<std::mutex> lock(mutex);
    if (stopRequested) {
      close(fd);
      return;
    }
    // The count includes finished connections not yet reaped.
    if (static_cast<int>(connections.size()) >= config.maxConnections) {
      close(fd);
      if (config.log) {
        fprintf(config.log, "%s - refused: %d connections open\n", connection->peer.c_str(), config.maxConnections);
        fflush(config.log);
      }
      continue;
    }
    Connection* raw = connection.get();
    connections.push_back(std::move(connection));
    // raw stays valid until reap removes the entry, which happens only after done is set or once
    // Stop has joined the listener.
    raw->thread = std::thread([this, raw] { serve(raw); });
  }
}

// One start per object: a second call fails while listenFd is open or the listener thread exists.
bool UpdateServer::Start(std::string* why) {
  auto fail = [this, why](const std::string& text) {
    if (listenFd >= 0) close(listenFd);
    listenFd = -1;
    if (why) *why = text;
    return false;
  };
  if (listenFd >= 0 || listener.joinable()) return fail("already started");
  // Either file asks for HTTPS, and both must then be given.
  if (!config.certFile.empty() || !config.keyFile.empty()) {
    if (config.certFile.empty() || config.keyFile.empty()) return fail("HTTPS needs both a certificate and a key");
    if (!tls) tls = SSL_CTX_new(TLS_server_method());
    if (!tls || SSL_CTX_use_certificate_chain_file(tls, config.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls, config.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(tls) != 1) {
      ERR_clear_error();
      return fail("cannot load certificate " + config.certFile + " or key " + config.keyFile);
    }
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string portText = std::to_string(config.port);
  const std::string where = "cannot listen on " + config.host + ":" + portText;
  if (getaddrinfo(config.host.c_str(), portText.c_str(), &hints, &found) != 0) return fail(where);
  // The first resolved address that binds and listens is used; the rest are closed.
  for (addrinfo* a = found; a && listenFd < 0; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    // Lets a restart bind a port still held by closed connections in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 128) == 0)
      listenFd = fd;
    else
      close(fd);
  }
  freeaddrinfo(found);
  if (listenFd < 0) return fail(where);
  sockaddr_storage bound;
  socklen_t length = sizeof bound;
  getsockname(listenFd, reinterpret_cast<sockaddr*>(&bound), &length);
  // Read back from the socket, so config.port 0 yields the port the system picked.
  port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  // On failure, fail closes the listening socket again.
  if (pipe2(wakeFds, O_CLOEXEC) != 0) return fail("cannot make a wake-up pipe");
  listener = std::thread([this] { acceptLoop(); });
  return true;
}

// Stop can run more than once, as the destructor calls it again; descriptors are set to -1 after
// closing.
void UpdateServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopRequested = true;
    // Wakes connection threads blocked on their sockets.
    for (auto& c : connections)
      if (c->fd >= 0) shutdown(c->fd, SHUT_RDWR);
  }
  stopping.notify_all();
  if (wakeFds[1] >= 0) {
    // The byte only wakes poll; the loop then sees stopRequested and returns.
    ssize_t ignored = write(wakeFds[1], "x", 1);
    (void)ignored;
  }
  // Joined before reap(true) so no connection can be added after the final reap.
  if (listener.joinable()) listener.join();
  reap(true);
  for (int* fd : {&listenFd, &wakeFds[0], &wakeFds[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}
