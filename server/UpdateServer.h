// A small update server: answers the updater's queries at /cgi/u over HTTP or
// HTTPS from a folder of firmware images. Used by the tests, the demo and by
// anyone who wants a private firmware mirror.
//
// Folder layout (ROOT is the folder given at start):
//   ROOT/SERIAL/BUILD.bird   one image per build of the device SERIAL ("%08X");
//                            the version is read from the image's information
//                            block, the latest build is the highest version
//   ROOT/SERIAL/token.jwt    the device's feature token (first line), for ent_jwt
//   ROOT/fingerprints        lines "W0 W1 W2 W3 SERIAL BUILD" (words and serial
//                            in hexadecimal, build in decimal), for fix
// The firmware identifier of a build is "vtfw-BUILD".
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

// Ways the server can be told to misbehave, for tests of the client.
enum class ServerFault {
  kNone,
  kSlow,          // wait the configured delay, then answer normally
  kHang,          // never answer (until the server stops)
  kCloseMidBody,  // announce the whole body, send half of it, close
  kNotOk,         // status 200 with a first line other than "ok"
  kNotFound,      // status 404 with the body "ok"
  kRedirect,      // status 302 to the same address, body "ok"
  kChunked,       // the normal answer in many small chunks
  kNotBase64,     // bird: "ok" and a line that is not base64
};

// Reads a fault name ("slow", "hang", "close", "notok", "404", "302",
// "chunked", "notbase64", "none"); false for anything else.
bool ParseServerFault(const std::string& name, ServerFault* fault);

struct UpdateServerConfig {
  std::string root;                // firmware folder
  std::string host = "127.0.0.1";  // address to listen on
  int port = 0;                    // 0: pick a free port
  std::string certFile;            // both set: HTTPS with this certificate (PEM)
  std::string keyFile;             // and private key (PEM)
  ServerFault fault = ServerFault::kNone;
  std::string faultOp;             // misbehave only for this op; empty: for every request
  int delayMs = 2000;              // kSlow's delay
  FILE* log = nullptr;             // one line per request when set
  // Every connection must deliver its request head (and finish the TLS
  // handshake) within headTimeoutMs of being accepted, and is closed
  // requestTimeoutMs after it was accepted whatever it is doing, so slow or
  // silent clients cannot hold the server.
  int headTimeoutMs = 10000;
  int requestTimeoutMs = 300000;
  int maxConnections = 64;  // further connections are closed at once
};

struct UpdateServerReply {
  int status = 200;
  std::string body;
};

// One request head as the server reads it: the request line, and for a GET
// of the endpoint its query (percent-decoded, the first value of a key
// winning). status is 0 for such a request, else the error status to answer
// (400 malformed, 405 not GET, 404 another path).
struct UpdateServerRequestHead {
  int status = 0;
  std::string method;
  std::string target;
  std::map<std::string, std::string> params;
};
// head: the bytes before the empty line that ends the head.
UpdateServerRequestHead ParseUpdateServerRequest(const std::string& head);

class UpdateServer {
 public:
  explicit UpdateServer(UpdateServerConfig config);
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // Binds and starts serving on a thread of its own. False with a reason
  // when the port cannot be bound or the certificate cannot be loaded.
  bool Start(std::string* error);
  // Stops serving; requests held by kHang or kSlow are released first.
  void Stop();
  int Port() const { return port; }
  // "http://HOST:PORT/cgi/u" or the https form.
  std::string Url() const;
  // The raw request targets (path and query, as sent) received so far.
  std::vector<std::string> Requests() const;
  // Connections accepted and not closed yet.
  size_t OpenConnections() const;

  // The normal answer to one query, from the folder.
  UpdateServerReply Answer(const std::map<std::string, std::string>& params) const;

 private:
  struct Connection;
  void record(const std::string& target);
  // Waits up to ms milliseconds, less when the server is stopping.
  void pause(int ms);
  void acceptLoop();
  void serve(Connection* connection);
  // Joins the threads of connections that have ended.
  void reap(bool all);

  UpdateServerConfig config;
  SSL_CTX* tls = nullptr;
  int listenFd = -1;
  int wakeFds[2] = {-1, -1};
  std::thread listener;
  int port = 0;
  mutable std::mutex mutex;
  std::condition_variable stopping;
  bool stopRequested = false;
  std::vector<std::string> requests;
  std::list<std::unique_ptr<Connection>> connections;  // under mutex
};
