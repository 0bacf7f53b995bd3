// Helpers for tests against the bundled update server: firmware folders,
// test certificates and the update-server executable as a child process.
#pragma once
#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Subprocess.h"
#include "UpdateServer.h"

// Writes a small valid image with the given information block.
bool WriteTestImage(const std::string& path, unsigned build, const std::string& version, unsigned serial,
                    size_t firmwareBytes = 512);

// Writes, with birdtool, an image for any VT-Gateway (build 3001, 2.13.1)
// large enough that its transfer (some 130 KiB in 26-byte packets, each
// answered) is still going when a test interrupts it; the birdtool run's
// result.
RunResult WriteLargeGatewayImage(const std::string& path);

// ROOT/SERIAL/BUILD.bird for every (build, version); true when all were written.
bool AddDeviceBuilds(const std::string& root, unsigned serial,
                     const std::vector<std::pair<unsigned, std::string>>& builds);

// libcurl would send loopback requests through a proxy named in the
// environment; the tests (and the updaters they start) talk directly. Called
// by StartTestServer and ServerProcess::Start.
void ClearProxyEnvironment();

// The bundled server model on a loopback port serving root (a test failure
// when it cannot start).
std::unique_ptr<UpdateServer> StartTestServer(const std::string& root, ServerFault fault = ServerFault::kNone,
                                              const std::string& faultOp = "", const std::string& cert = "",
                                              const std::string& key = "");

// "127.0.0.1:PORT" of a server on loopback.
std::string LoopbackAddress(const UpdateServer& server);
// build/updater -u serverAddress -i storeDir args...
RunResult RunUpdaterWithServer(const std::string& serverAddress, const std::string& storeDir,
                               const std::vector<std::string>& args);

// The whole content of a file, or empty text.
std::string ReadWholeFile(const std::string& path);
bool WriteWholeFile(const std::string& path, const std::string& content);

// A test certificate authority and a server certificate it signed for
// 127.0.0.1, plus a self-signed certificate for the same address, made with
// the openssl command in dir.
struct TestCertificates {
  bool ok = false;
  std::string caCert;
  std::string serverCert, serverKey;
  std::string selfCert, selfKey;
};
TestCertificates MakeTestCertificates(const std::string& dir);

// build/update-server run as a child; its standard error goes to logFile.
class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess() { Stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the server with these arguments and waits (at most timeoutMs)
  // for the line that names its URL.
  bool Start(const std::vector<std::string>& args, const std::string& logFile, int timeoutMs = 10000);
  // SIGTERM, then SIGKILL when it has not ended within 5 seconds. The exit
  // status, or -1 when it had to be killed or never ran.
  int Stop();
  const std::string& Url() const { return url; }
  int Port() const { return port; }

 private:
  pid_t pid = -1;
  int outFd = -1;
  std::string url;
  int port = 0;
};
