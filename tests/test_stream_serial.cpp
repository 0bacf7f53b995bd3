// Serial streams through a real pseudo-terminal pair.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "PtyPair.h"
#include "Subprocess.h"
#include "aStream.h"

namespace {

typedef std::chrono::steady_clock Clock;
long sMsSince(Clock::time_point t0) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// Pairs the arguments given to aStream_CreateSerial with the termios speed constant and
// character-size flag expected back, e.g. baudIndex 6 with dataBits 0 expects B115200 and CS8.
struct LineCase {
  uint32_t baudIndex;
  bool parity;
  uint32_t dataBits, stopBits;
  speed_t speed;
  tcflag_t size;
};

TEST(StreamSerial, AppliesLineSettings) {
  // The second case turns everything on at once: index 2 gives B9600, parity with dataBits 1 gives
  // CS7, and stopBits 1 must set CSTOPB.
  const LineCase cases[] = {
      {6, false, 0, 0, B115200, CS8},
      {2, true, 1, 1, B9600, CS7},
      {7, false, 0, 1, B230400, CS8},
  };
  for (const LineCase& c : cases) {
    // A fresh pty per case, so no setting left by an earlier case can make a later one pass.
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    aStream* s = nullptr;
    ASSERT_EQ(aStream_CreateSerial(pty.slaveName().c_str(), c.baudIndex, c.parity, c.dataBits, c.stopBits, &s),
              aErrNone);
    // Opens the slave a second time to read back what the stream applied: termios settings belong
    // to the terminal, not to a descriptor, so this probe sees them, and O_NOCTTY keeps the test
    // from taking the pty as its controlling terminal.
    int probe = open(pty.slaveName().c_str(), O_RDWR | O_NOCTTY);
    termios t;
    ASSERT_EQ(tcgetattr(probe, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(cfgetispeed(&t), c.speed);
    // A pseudo-terminal keeps its own character size and parity, so those
    // can only be checked for 8N1.
    if (c.size == CS8 && !c.parity) {
      EXPECT_EQ(t.c_cflag & CSIZE, c.size);
      EXPECT_FALSE(t.c_cflag & PARENB);
    }
    // Stop bits are checked in every case, 8N1 or not: stopBits 1 sets CSTOPB and 0 clears it.
    EXPECT_EQ(bool(t.c_cflag & CSTOPB), c.stopBits == 1);
    EXPECT_TRUE(t.c_cflag & CREAD);
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    // Raw input: no line buffering and no echo, so bytes reach the stream as they arrive.
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
    // VMIN 0 with VTIME 0 makes a read return at once with whatever is there, which is what lets
    // aStream_Read answer aErrNotReady without blocking below.
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    close(probe);
    EXPECT_EQ(aStream_Destroy(&s), aErrNone);
  }
}

TEST(StreamSerial, ArgumentAndNameErrors) {
  PtyPair pty;
  // Starts as a non-null pointer so the next check proves a failed create writes nullptr into the
  // output.
  aStream* s = reinterpret_cast<aStream*>(1);
  // Bad arguments are aErrParam, whichever.
  EXPECT_EQ(aStream_CreateSerial(pty.slaveName().c_str(), 6, false, 2, 0, &s), aErrParam);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(aStream_CreateSerial(pty.slaveName().c_str(), 6, false, 0, 2, &s), aErrParam);
  EXPECT_EQ(aStream_CreateSerial(nullptr, 6, false, 0, 0, &s), aErrParam);
  EXPECT_EQ(aStream_CreateSerial(pty.slaveName().c_str(), 6, false, 0, 0, nullptr), aErrParam);
  EXPECT_EQ(aStream_CreateSerial_Packetized(pty.slaveName().c_str(), 6, false, 0, 0, nullptr), aErrParam);
  // A path that does not exist is aErrNotFound, kept apart from parameter errors, for the plain
  // and the packetized variant alike.
  EXPECT_EQ(aStream_CreateSerial("/dev/no-such-serial-port", 6, false, 0, 0, &s), aErrNotFound);
  EXPECT_EQ(aStream_CreateSerial_Packetized("/dev/no-such-serial-port", 6, false, 0, 0, &s), aErrNotFound);
}

TEST(StreamSerial, PortWithoutAccessRightsIsPermissionError) {
  TempDir dir;
  std::string node = dir.path() + "/ttyLOCKED";
  close(open(node.c_str(), O_CREAT | O_WRONLY, 0600));
  // The folder must be searchable by others so the unprivileged child reaches the node and is
  // refused by the node's own mode.
  chmod(dir.path().c_str(), 0755);
  if (geteuid() != 0) {
    chmod(node.c_str(), 0);
    aStream* s = nullptr;
    EXPECT_EQ(aStream_CreateSerial(node.c_str(), 6, false, 0, 0, &s), aErrPermission);
    return;
  }
  // Root may open anything: try as an unprivileged user in a child process.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first because after setuid the process may no longer change it; exit status 2
    // tells a failed drop apart from a wrong result, which is 1.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    aStream* s = nullptr;
    _exit(aStream_CreateSerial(node.c_str(), 6, false, 0, 0, &s) == aErrPermission ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // WIFEXITED rules out a child that crashed, whose status would carry no exit code.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(StreamSerial, BytesBothWaysGetAnswersAtOnceWaitSleeps) {
  PtyPair pty;
  aStream* s = nullptr;
  ASSERT_EQ(aStream_CreateSerial(pty.slaveName().c_str(), 6, false, 0, 0, &s), aErrNone);
  uint8_t b;
  auto t0 = Clock::now();
  EXPECT_EQ(aStream_Read(s, &b, 1), aErrNotReady);
  EXPECT_LT(sMsSince(t0), 50);
  // With nothing pending the wait must sleep out its full 60 ms; the 55 ms lower bound leaves
  // clock slack and catches a wait that returns early or spins.
  EXPECT_EQ(aStream_WaitForInput(s, 60), aErrNotReady);
  EXPECT_GE(sMsSince(t0), 55);

  // 300 bytes cycling a to z, so lost or reordered bytes show in the comparison.
  std::string sent(300, 'x');
  for (size_t i = 0; i < sent.size(); i++) sent[i] = char('a' + i % 26);
  ASSERT_EQ(write(pty.masterFd(), sent.data(), sent.size()), ssize_t(sent.size()));
  t0 = Clock::now();
  ASSERT_EQ(aStream_WaitForInput(s, 2000), aErrNone);
  EXPECT_LT(sMsSince(t0), 1000);
  std::string got;
  // The pty may hand the bytes over in pieces, so this reads one byte at a time and waits up to
  // 100 ms when none is ready, giving up after 2 s in all.
  while (got.size() < sent.size() && sMsSince(t0) < 2000) {
    if (aStream_Read(s, &b, 1) == aErrNone)
      got += char(b);
    else
      aStream_WaitForInput(s, 100);
  }
  EXPECT_EQ(got, sent);

  ASSERT_EQ(aStream_Write(s, reinterpret_cast<const uint8_t*>("ping"), 4), aErrNone);
  char in[8] = {};
  // The buffer is zeroed and larger than the 4 bytes expected, so the string comparison has its
  // terminator.
  ASSERT_EQ(read(pty.masterFd(), in, sizeof in), 4);
  EXPECT_STREQ(in, "ping");
  EXPECT_EQ(aStream_Destroy(&s), aErrNone);
}

}  // namespace
