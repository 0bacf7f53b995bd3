#include "SimPtyPort.h"

#include "aCobs.h"

namespace {

// The device's sink: frames every packet in the bytes it is given.
void sFramePackets(int fd, const uint8_t* bytes, size_t length) {
  size_t at = 0;
  while (at + 2 <= length) {
    size_t packetLength = size_t(bytes[at + 1]) + 2;
    if (bytes[at + 1] > aPACKET_MAX_DATA || at + packetLength > length) {
      // Raw bytes that are no packet (garbage): framed as they are, so the
      // host's CRC check sees them.
      packetLength = length - at;
      if (packetLength > aCOBS_MAX_DECODED - 1) packetLength = aCOBS_MAX_DECODED - 1;
    }
    uint8_t plain[aCOBS_MAX_DECODED];
    for (size_t i = 0; i < packetLength; ++i) plain[i] = bytes[at + i];
    plain[packetLength] = crc8_create(plain, packetLength);
    uint8_t frame[aCOBS_MAX_ENCODED + 2];
    size_t encoded = cobs_encode(plain, packetLength + 1, frame);
    frame[encoded++] = 0;
    // A full pty (host not reading) drops the frame, as a serial line would lose it.
    SimPty_Write(fd, frame, encoded);
    at += packetLength;
  }
}

}  // namespace

SimPtyPort::SimPtyPort(SimDevice& device) : device_(device) {}

SimPtyPort::~SimPtyPort() { stop(); }

bool SimPtyPort::start() {
  if (running_) return true;
  if (!SimPty_Open(&pty_)) return false;
  // Without its wake-up the reader could never be stopped.
  if (!wakeup_.open()) {
    SimPty_Close(&pty_);
    return false;
  }
  running_ = true;
  int fd = pty_.master;
  port_ = device_.attach([fd](const uint8_t* bytes, size_t length) { sFramePackets(fd, bytes, length); });
  thread_ = std::thread([this] { run(); });
  return true;
}

void SimPtyPort::stop() {
  if (!running_) return;
  running_ = false;
  wakeup_.ring();
  thread_.join();
  device_.detach(port_);
  port_ = 0;
  wakeup_.close();
  SimPty_Close(&pty_);
}

void SimPtyPort::frameByte(uint8_t byte) {
  if (byte != 0) {
    if (frame_.size() < aCOBS_MAX_ENCODED) {
      frame_.push_back(byte);
    } else {
      frameTooLong_ = true;
    }
    return;
  }
  if (frame_.empty()) return;
  uint8_t plain[aCOBS_MAX_ENCODED];
  size_t decoded = frameTooLong_ ? 0 : cobs_decode(frame_.data(), frame_.size(), plain);
  frame_.clear();
  frameTooLong_ = false;
  // A frame with a bad CRC, length or encoding is dropped.
  if (decoded < 3 || decoded != size_t(plain[1]) + 3 || !crc8_check(plain, decoded - 1, plain[decoded - 1])) return;
  device_.receive(port_, plain, decoded - 1);
}

void SimPtyPort::run() {
  uint8_t buffer[4096];
  while (running_) {
    ssize_t got = SimPty_Read(pty_.master, wakeup_, buffer, sizeof buffer, -1);
    if (got < 0) break;
    for (ssize_t i = 0; i < got; ++i) frameByte(buffer[i]);
  }
}
