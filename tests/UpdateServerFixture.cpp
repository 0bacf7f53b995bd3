/*
 * Prepares what update-server tests need: firmware images written by BirdWriter or the birdtool
 * program, per-serial folders of them, and certificates made with openssl. It also runs servers,
 * either in-process through StartTestServer or as the update-server executable through
 * ServerProcess. Both server paths clear the proxy variables first. ServerProcess learns its port
 * only from the first line the server prints, so Start must succeed before Url or Port mean
 * anything.
 */
#include "UpdateServerFixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "BirdWriter.h"
#include "Subprocess.h"

bool WriteTestImage(const std::string& path, unsigned build, const std::string& version, unsigned serial,
                    size_t firmwareBytes) {
  BirdWriter writer;
  // The uint8_t casts keep only the low byte of build, so builds 3001 and 3257 (both 185 modulo
  // 256) pass the same pattern arguments.
  writer.AddLoader(0x10000000, BirdWriter::Pattern(64, static_cast<uint8_t>(build)));
  writer.AddFirmware(0, BirdWriter::Pattern(firmwareBytes, static_cast<uint8_t>(build + 1)));
  if (!writer.AddInfo(build, version, serial, "VT-TEST")) return false;
  return writer.WriteFile(path) == aErrNone;
}

RunResult WriteLargeGatewayImage(const std::string& path) {
  std::vector<std::string> tool = {BuildTreeProgram("birdtool"), "-o", path, "--loader-pattern", "0x10000000:300",
                                   "--flags", "2", "--firmware-pattern", "0x8000:3000", "--firmware-pattern",
                                   "0x9000:700"};
  for (unsigned i = 0; i < 8; ++i) {
    char block[32];
    // i = 0 gives "0x10000:16384" and i = 7 gives "0x2C000:16384"; the 0x4000 step equals the
    // 16384 in each argument.
    snprintf(block, sizeof block, "0x%X:16384", 0x10000 + i * 0x4000);
    tool.insert(tool.end(), {"--firmware-pattern", block});
  }
  tool.insert(tool.end(), {"--serial-offsets", "0x8200:0x8220", "--build", "3001", "--version", "2.13.1", "--serial",
                           "FFFFFFFF", "--model", "VT-Gateway", "--descriptor", "2.13.1:3001:Fresh"});
  return RunProgram(tool);
}

bool AddDeviceBuilds(const std::string& root, unsigned serial,
                     const std::vector<std::pair<unsigned, std::string>>& builds) {
  char name[16];
  // %08X with room for its terminator: serial 255 names the folder 000000FF and 0x40F5849A names
  // 40F5849A.
  snprintf(name, sizeof name, "%08X", serial);
  std::string folder = root + "/" + name;
  std::error_code ec;
  // An existing folder is not an error. The first image that fails stops the loop, and the files
  // already written stay in place.
  std::filesystem::create_directories(folder, ec);
  if (ec) return false;
  for (const auto& b : builds)
    if (!WriteTestImage(folder + "/" + std::to_string(b.first) + ".bird", b.first, b.second, serial)) return false;
  return true;
}

void ClearProxyEnvironment() {
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    unsetenv(name);
}

std::unique_ptr<UpdateServer> StartTestServer(const std::string& root, ServerFault fault, const std::string& faultOp,
                                              const std::string& cert, const std::string& key) {
  ClearProxyEnvironment();
  UpdateServerConfig config;
  config.root = root;
  config.fault = fault;
  config.faultOp = faultOp;
  config.certFile = cert;
  config.keyFile = key;
  config.delayMs = 300;
  auto server = std::make_unique<UpdateServer>(config);
  std::string why;
  // EXPECT rather than ASSERT: a failed start is recorded, but the server is still returned, so
  // the caller gets an object either way.
  EXPECT_TRUE(server->Start(&why)) << why;
  return server;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool WriteWholeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

TestCertificates MakeTestCertificates(const std::string& dir) {
  TestCertificates c;
  const std::string openssl = "/usr/bin/openssl";
  c.caCert = dir + "/ca.pem";
  std::string caKey = dir + "/ca.key";
  c.serverCert = dir + "/server.pem";
  c.serverKey = dir + "/server.key";
  c.selfCert = dir + "/self.pem";
  c.selfKey = dir + "/self.key";
  std::string csr = dir + "/server.csr";
  std::string ext = dir + "/server.ext";
  // Without the extension file nothing is run and ok stays false, even though the paths are
  // already filled in.
  if (!WriteWholeFile(ext, "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"))
    return c;
  // The ec options go in at position 2, right after the subcommand, e.g. openssl req -newkey ec
  // ... -nodes -x509 ... The x509 signing step makes no new key.
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  auto run = [](std::vector<std::string> args) { return RunProgram(args, 20000).status == 0; };
  std::vector<std::string> ca = {openssl, "req", "-x509", "-days", "2", "-subj", "/CN=vt test authority",
                                 "-keyout", caKey, "-out", c.caCert};
  ca.insert(ca.begin() + 2, ec.begin(), ec.end());
  std::vector<std::string> req = {openssl, "req", "-subj", "/CN=127.0.0.1", "-keyout", c.serverKey, "-out", csr};
  req.insert(req.begin() + 2, ec.begin(), ec.end());
  std::vector<std::string> sign = {openssl, "x509", "-req", "-in", csr, "-CA", c.caCert, "-CAkey", caKey,
                                   "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", c.serverCert};
  std::vector<std::string> self = {openssl, "req", "-x509", "-days", "2", "-subj", "/CN=127.0.0.1",
                                   "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", c.selfKey, "-out", c.selfCert};
  self.insert(self.begin() + 2, ec.begin(), ec.end());
  // && stops at the first command that fails, so ok is true only when all four exited with 0.
  c.ok = run(ca) && run(req) && run(sign) && run(self);
  return c;
}

bool ServerProcess::Start(const std::vector<std::string>& args, const std::string& logFile, int timeoutMs) {
  ClearProxyEnvironment();
  int out[2];
  if (args.empty() || pipe(out) != 0) return false;
  pid = fork();
  // Only stdout is piped, for the URL line. stderr goes to the log when that file opened;
  // otherwise it stays the test's own.
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(devnull, 0);
    dup2(out[1], 1);
    if (log >= 0) dup2(log, 2);
    close(out[0]);
    ExecProgram(args);
  }
  // Closing the write end lets read return 0 when the child exits, so a server that dies before
  // its first line fails at once instead of at the deadline.
  close(out[1]);
  outFd = out[0];
  if (pid < 0) return false;
  // The first line names the URL: "... listening on http://HOST:PORT/cgi/u".
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (line.find('\n') == std::string::npos) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) return false;
    struct pollfd p = {outFd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) continue;
    char buf[256];
    ssize_t n = read(outFd, buf, sizeof buf);
    if (n <= 0) return false;
    line.append(buf, static_cast<size_t>(n));
  }
  size_t at = line.find("http");
  if (at == std::string::npos) return false;
  url = line.substr(at, line.find('\n', at) - at);
  size_t colon = url.rfind(':');
  port = colon == std::string::npos ? 0 : atoi(url.c_str() + colon + 1);
  return port > 0;
}

int ServerProcess::Stop() {
  // The read end is closed first so the child cannot stay blocked writing to a pipe that nobody
  // reads.
  if (outFd >= 0) {
    close(outFd);
    outFd = -1;
  }
  if (pid <= 0) return -1;
  kill(pid, SIGTERM);
  int status = 0;
  // 500 checks 10 ms apart give the 5 seconds. Setting pid to -1 on either path makes a second
  // Stop, such as the destructor's, return -1 at once.
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  pid = -1;
  return -1;
}

std::string LoopbackAddress(const UpdateServer& server) { return "127.0.0.1:" + std::to_string(server.Port()); }

RunResult RunUpdaterWithServer(const std::string& serverAddress, const std::string& storeDir,
                               const std::vector<std::string>& args) {
  std::vector<std::string> argv = {BuildTreeProgram("updater"), "-u", serverAddress, "-i", storeDir};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, 30000);
}
