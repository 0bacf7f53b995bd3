// The serial-line transport of the Serial Download Protocol: commands go out
// as the 16 bytes after the report id, data as bare bytes, and the processor
// answers with 4 bytes of security state and a 4-byte response word. The
// line runs raw at 115200 baud, 8 data bits, no flow control.
#pragma once
#include <cstdint>

#include "SDPLoader.h"

struct PrivateSerial_SDPLoader;

class Serial_SDPLoader : public SDPLoader_Interface {
 public:
  // How long one packet may take to leave, beyond its line time, before the
  // write gives up (a line that takes nothing would otherwise hold it).
  enum : uint32_t { kWriteSlackMs = 1000 };
  // The most bytes one read collects.
  enum : size_t { kMaxReadBytes = 4096 };

  // path must stay valid while the transport lives.
  explicit Serial_SDPLoader(const char* path);
  ~Serial_SDPLoader() override;
  Serial_SDPLoader(const Serial_SDPLoader&) = delete;
  Serial_SDPLoader& operator=(const Serial_SDPLoader&) = delete;

  bool init() override;
  // Sends the packet without its report id, every byte of it: the count
  // sent (packet length - 1), or -1 when the line would not take it in time.
  long writeData(const std::vector<uint8_t>& packet) override;
  // Appends every byte that arrives within timeoutMs (what is there already
  // when it is 0).
  long readData(std::vector<uint8_t>& buffer, uint32_t timeoutMs) override;
  bool getDataFromBuffer(const std::vector<uint8_t>& buffer, uint32_t offset, uint32_t& value) override;

 private:
  PrivateSerial_SDPLoader* d;
};
