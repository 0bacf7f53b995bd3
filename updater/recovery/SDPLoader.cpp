/*
 * Drives the i.MX Serial Download Protocol over any SDPLoader_Interface transport: the
 * _create*Packet builders shape 17-byte commands through _fillCommand, _send and readData carry
 * them, and the _expect* helpers pull the response word out of an answer. writeLoader and
 * getFingerprint first probe the processor with the status command through _isConnectionAlive,
 * then run their own exchange. Each failure goes through fail, which stores a one-line reason in
 * lastError and returns the result code; each success clears lastError.
 */
#include "SDPLoader.h"

#include <cstdio>

#include "Log.h"

namespace {

// Writes v big-endian into p[at..at+3]; p must already hold at + 4 bytes.
void sPutBig(std::vector<uint8_t>& p, size_t at, uint32_t v) {
  p[at] = uint8_t(v >> 24);
  p[at + 1] = uint8_t(v >> 16);
  p[at + 2] = uint8_t(v >> 8);
  p[at + 3] = uint8_t(v);
}

}  // namespace

SDPLoader::~SDPLoader() { delete transport; }

bool SDPLoader::setLoader(SDPLoader_Interface* t) {
  if (!t) return false;
  if (transport) {
    // The transport is destroyed here, so the caller must not use t after any non-null call.
    delete t;  // owned from the call on, kept or not
    return false;
  }
  transport = t;
  return true;
}

int SDPLoader::fail(int code, const std::string& why) {
  lastError = why;
  // Appends the transport's own reason in parentheses, so both layers show in one line.
  if (transport && !transport->lastError().empty()) lastError += " (" + transport->lastError() + ")";
  return code;
}

int SDPLoader::init() {
  if (!transport) return fail(kNoTransport, "no transport to the processor");
  if (!transport->init()) return fail(kNotOpened, "the connection to the processor could not be opened");
  return kOk;
}

std::vector<uint8_t> SDPLoader::_fillCommand(uint8_t type, uint32_t address, uint8_t format, uint32_t count,
                                             uint32_t data) {
  std::vector<uint8_t> p(kCommandBytes, 0);
  // Layout: report id 1, the type twice (a 16-bit field), address at 3..6, format at 7, count at
  // 8..11, data at 12..15, byte 16 left zero. For example, _createJumpPacket(0x20000000) starts 01
  // 0B 0B 20 00 00 00 00.
  p[0] = 1;
  p[1] = p[2] = type;
  sPutBig(p, 3, address);
  p[7] = format;
  sPutBig(p, 8, count);
  sPutBig(p, 12, data);
  return p;
}

std::vector<uint8_t> SDPLoader::_create4ByteReadRegisterPacket(uint32_t address) {
  return _fillCommand(kReadRegister, address, 0x20, 4, 0);
}

std::vector<uint8_t> SDPLoader::_createWriteFilePacket(uint32_t address, uint32_t count) {
  return _fillCommand(kWriteFile, address, 0x20, count, 0);
}

std::vector<uint8_t> SDPLoader::_createStatusPacket() { return _fillCommand(kErrorStatus, 0, 0, 0, 0); }

std::vector<uint8_t> SDPLoader::_createJumpPacket(uint32_t address) {
  return _fillCommand(kJumpAddress, address, 0, 0, 0);
}

void SDPLoader::_printBuffer(const std::vector<uint8_t>& buffer) {
  // Checked first so that nothing is formatted per byte when this debug channel is off.
  if (!Log::IsActive(DEBUG_iMXSerial)) return;
  for (uint8_t b : buffer) Log::log(DEBUG_iMXSerial, "%X ", unsigned(b));
  Log::log(DEBUG_iMXSerial, "\n");
}

bool SDPLoader::_expectResponse(const std::vector<uint8_t>& answer, uint32_t* word) {
  uint32_t value = 0;
  // getDataFromBuffer ORs into value, so it must start at 0; *word is left untouched when the
  // answer is incomplete.
  if (!transport->getDataFromBuffer(answer, 0, value)) return false;
  *word = value;
  return true;
}

bool SDPLoader::_expectSuccess(const std::vector<uint8_t>& answer) {
  uint32_t word = 0;
  return _expectResponse(answer, &word) && word == kWriteComplete;
}

bool SDPLoader::_expectAck(const std::vector<uint8_t>& answer) {
  uint32_t word = 0;
  return _expectResponse(answer, &word) && word == kStatusOk;
}

bool SDPLoader::_send(const std::vector<uint8_t>& packet, const char* what) {
  long n = transport->writeData(packet);
  Log::log(DEBUG_iMXSerial, "bytesWritten: %ld\n", n);
  _printBuffer(packet);
  // A transport sends a packet whole or reports a failure; a short count
  // means the processor did not get the packet and what follows would be
  // read as part of it.
  if (n <= 0) {
    fail(kWriteFailed, std::string("could not send ") + what);
    return false;
  }
  return true;
}

bool SDPLoader::_isConnectionAlive() {
  if (!transport) return false;
  for (unsigned attempt = 0; attempt < kStatusTries; ++attempt) {
    // A packet that cannot be sent still uses up one of the kStatusTries attempts.
    if (!_send(_createStatusPacket(), "the status command")) continue;
    std::vector<uint8_t> answer;
    long n = transport->readData(answer, kReplyWindowMs);
    Log::log(DEBUG_iMXSerial, "Read Data: %ld\n", n);
    _printBuffer(answer);
    uint32_t word = 0;
    // Any complete answer counts as alive; the word itself is not compared.
    if (_expectResponse(answer, &word)) return true;
  }
  Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
  return false;
}

int SDPLoader::writeLoader(const std::vector<uint8_t>& image, uint32_t loadAddress) {
  if (!transport) return fail(kNoTransport, "no transport to the processor");
  if (!_isConnectionAlive())
    return fail(kNoStatus, "the i.MX boot ROM did not answer the status command (5 tries of 100 ms)");
  long res = transport->writeData(_createWriteFilePacket(loadAddress, uint32_t(image.size())));
  Log::log(DEBUG_iMXSerial, "Write Res: %ld\n", res);
  if (res <= 0) return fail(kWriteFailed, "could not send the WRITE_FILE command");
  size_t sent = 0;
  int loop = 0;
  while (sent < image.size()) {
    // The processor says nothing while it takes data: anything it sends now
    // is an error report, and the rest of the image would be wasted.
    std::vector<uint8_t> unexpected;
    // A zero timeout only drains bytes already waiting; a failing read that leaves the buffer
    // empty is not taken as an error report.
    if (transport->readData(unexpected, 0) > 0 || !unexpected.empty()) {
      Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
      _printBuffer(unexpected);
      char text[128];
      snprintf(text, sizeof text, "the i.MX boot ROM sent %zu bytes during the data phase after %zu of %zu bytes",
               unexpected.size(), sent, image.size());
      return fail(kDataPhase, text);
    }
    const size_t most = kDataPacketBytes;
    // The image goes out in slices of at most kDataPacketBytes: 2500 bytes leave as 1024, 1024 and
    // 452.
    size_t n = image.size() - sent < most ? image.size() - sent : most;
    std::vector<uint8_t> packet;
    packet.reserve(n + 1);
    // Report id 2 marks a data packet; the serial transport drops this first byte before sending.
    packet.push_back(2);
    packet.insert(packet.end(), image.begin() + long(sent), image.begin() + long(sent + n));
    res = transport->writeData(packet);
    if (res <= 0) {
      char text[96];
      snprintf(text, sizeof text, "could not send the data after %zu of %zu bytes", sent, image.size());
      return fail(kWriteFailed, text);
    }
    sent += n;
    ++loop;
    Log::log(DEBUG_iMXSerial, "Write Res: %ld , Total: %d, Loop: %d, tell: %ld, size: %zu\n", res, int(sent), loop,
             long(sent), n);
  }
  Log::log(DEBUG_iMXSerial, "Written Bytes: %d\n", int(sent));
  // The last packets may still be on their way (a serial line at 115200 baud
  // needs 89 ms for each 1024 bytes the driver holds): wait for the answer to
  // start, in reply windows, up to the completion bound.
  std::vector<uint8_t> answer;
  // kCompletionMs / kReplyWindowMs gives 20 windows of 100 ms, and the loop stops at the first
  // window that brings any byte.
  for (unsigned window = 0; window < kCompletionMs / kReplyWindowMs && answer.empty(); ++window)
    transport->readData(answer, kReplyWindowMs);
  _printBuffer(answer);
  if (!_expectSuccess(answer)) {
    Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
    uint32_t word = 0;
    char text[128];
    // Tells a wrong word apart from no complete answer at all, so the message says which one
    // happened.
    if (_expectResponse(answer, &word))
      snprintf(text, sizeof text, "the i.MX boot ROM answered 0x%08X instead of the WRITE_FILE completion", word);
    else
      snprintf(text, sizeof text, "no WRITE_FILE completion from the i.MX boot ROM within %u ms after the data",
               unsigned(kCompletionMs));
    return fail(kNoCompletion, text);
  }
  Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
  lastError.clear();
  return kOk;
}

void SDPLoader::startLoader(uint32_t entryAddress) {
  if (!transport) return;
  if (!_send(_createJumpPacket(entryAddress), "the JUMP_ADDRESS command")) return;
  std::vector<uint8_t> answer;
  // Whatever comes back within one window is read off the line and only logged; the result is not
  // checked.
  transport->readData(answer, kReplyWindowMs);
  _printBuffer(answer);
}

int SDPLoader::_readRegister(uint32_t address, uint32_t* value) {
  char text[96];
  snprintf(text, sizeof text, "the READ_REGISTER command of 0x%08X", address);
  // _send has already set lastError, so only the code is passed on.
  if (!_send(_create4ByteReadRegisterPacket(address), text)) return kWriteFailed;
  std::vector<uint8_t> answer;
  transport->readData(answer, kReplyWindowMs);
  _printBuffer(answer);
  if (!_expectResponse(answer, value)) {
    snprintf(text, sizeof text, "no answer to the read of register 0x%08X", address);
    return fail(kNoRegister, text);
  }
  return kOk;
}

int SDPLoader::getFingerprint(uint64_t& id) {
  if (!transport) return fail(kNoTransport, "no transport to the processor");
  if (!_isConnectionAlive())
    return fail(kNoStatus, "the i.MX boot ROM did not answer the status command (5 tries of 100 ms)");
  uint32_t low = 0, high = 0;
  int r = _readRegister(kUniqueIdLow, &low);
  if (r != kOk) return r;
  r = _readRegister(kUniqueIdHigh, &high);
  if (r != kOk) return r;
  // The fuse word at kUniqueIdHigh fills the upper half: high 0x1 and low 0x2 OR
  // 0x0000000100000002 into id, so the caller should pass id as 0.
  id |= uint64_t(high) << 32 | low;
  lastError.clear();
  return kOk;
}
