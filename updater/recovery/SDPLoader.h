// Client of the Serial Download Protocol in the boot ROM of i.MX processors:
// builds the 17-byte command packets (HID report 1) and the data packets
// (report 2), sends them through a transport (USB HID or a serial line) and
// reads the response words out of the answers. Used to put a recovery loader
// into the processor's RAM and start it, and to read the fuse words that hold
// the processor's unique identifier.
//
// Every wait on the processor is bounded; a failed operation leaves a one-line
// reason in LastError().
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// How the packets travel. readData appends whatever arrives within the
// window to buffer; getDataFromBuffer ORs the response word of a complete
// answer into value (false when buffer is not one).
class SDPLoader_Interface {
 public:
  virtual ~SDPLoader_Interface() = default;
  virtual bool init() = 0;
  // The whole packet, report id first; the bytes sent, or -1.
  virtual long writeData(const std::vector<uint8_t>& packet) = 0;
  virtual long readData(std::vector<uint8_t>& buffer, uint32_t timeoutMs) = 0;
  virtual bool getDataFromBuffer(const std::vector<uint8_t>& buffer, uint32_t offset, uint32_t& value) = 0;
  // What the last failure of the transport was, for messages.
  const std::string& lastError() const { return error; }

 protected:
  std::string error;
};

class SDPLoader {
 public:
  // Result codes of the operations (0 = success).
  enum : int {
    kOk = 0,
    kNoTransport = 1,
    kNoStatus = 2,        // the processor does not answer the status command
    kDataPhase = 3,       // the processor sent something during the data phase
    kNoCompletion = 4,    // no WRITE_FILE completion word after the data
    kNotOpened = 6,       // the transport could not be opened
    kNoRegister = 7,      // a register read returned no response word
    kWriteFailed = 8,     // a packet could not be sent whole
  };
  enum : uint32_t {
    kWriteComplete = 0x88888888,
    kStatusOk = 0xF0F0F0F0,
    kUniqueIdLow = 0x401F4410,
    kUniqueIdHigh = 0x401F4420,
    kDataPacketBytes = 1024,
    kCommandBytes = 17,
    kReplyWindowMs = 100,
    kCompletionMs = 2000,  // the most a WRITE_FILE completion is awaited after the data
    kStatusTries = 5,
  };
  enum : uint8_t {
    kReadRegister = 0x01,
    kWriteFile = 0x04,
    kErrorStatus = 0x05,
    kJumpAddress = 0x0B,
  };

  SDPLoader() = default;
  ~SDPLoader();
  SDPLoader(const SDPLoader&) = delete;
  SDPLoader& operator=(const SDPLoader&) = delete;

  // Takes ownership; false for null or when a transport is already set (the
  // first one is kept, the refused one is destroyed).
  bool setLoader(SDPLoader_Interface* transport);
  int init();
  // Writes image into the processor's memory at loadAddress.
  int writeLoader(const std::vector<uint8_t>& image, uint32_t loadAddress);
  // Sends JUMP_ADDRESS and reads (and ignores) what comes back in 100 ms.
  void startLoader(uint32_t entryAddress);
  // ORs the 64-bit unique identifier from the fuse words into id.
  int getFingerprint(uint64_t& id);

  const std::string& LastError() const { return lastError; }

  // The packets exactly as sent (report id included, zero padded).
  static std::vector<uint8_t> _create4ByteReadRegisterPacket(uint32_t address);
  static std::vector<uint8_t> _createWriteFilePacket(uint32_t address, uint32_t count);
  static std::vector<uint8_t> _createStatusPacket();
  static std::vector<uint8_t> _createJumpPacket(uint32_t address);

  bool _isConnectionAlive();
  static void _printBuffer(const std::vector<uint8_t>& buffer);

 private:
  static std::vector<uint8_t> _fillCommand(uint8_t type, uint32_t address, uint8_t format, uint32_t count,
                                           uint32_t data);
  bool _expectResponse(const std::vector<uint8_t>& answer, uint32_t* word);
  bool _expectSuccess(const std::vector<uint8_t>& answer);
  bool _expectAck(const std::vector<uint8_t>& answer);
  bool _send(const std::vector<uint8_t>& packet, const char* what);
  int _readRegister(uint32_t address, uint32_t* value);
  int fail(int code, const std::string& why);

  SDPLoader_Interface* transport = nullptr;
  std::string lastError;
};
