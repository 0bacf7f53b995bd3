// Fuzz target: the text lines of the LPC boot loader's ISP protocol, as the
// recovery client reads them: UU-encoded data lines, return-code lines and
// error replies. The first input byte sets the room the decoder is given;
// the rest is the line. A decoded line never writes past its room and
// survives re-encoding; any bytes survive an encode/decode round trip.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "NXPSerial.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  unsigned room = data[0] % 64;
  const char* line = reinterpret_cast<const char*>(data + 1);
  size_t length = size - 1;

  // Exactly room bytes, so that a write past them is caught by the sanitizer.
  std::vector<unsigned char> out(room);
  int n = NXPSerialClass::uudecode(line, length, out.data(), room);
  if (n > int(room)) abort();
  if (n >= 0) {
    std::string again = NXPSerialClass::uuencode(out.data(), unsigned(n));
    std::vector<unsigned char> back(static_cast<size_t>(n));
    if (n <= 45 && (NXPSerialClass::uudecode(again.data(), again.size(), back.data(), unsigned(n)) != n ||
                    (n && memcmp(back.data(), out.data(), size_t(n)) != 0)))
      abort();
  }

  // The input itself as data: encoded, then decoded to the same bytes.
  unsigned count = unsigned(length < 45 ? length : 45);
  std::string encoded = NXPSerialClass::uuencode(data + 1, count);
  std::vector<unsigned char> decoded(count);
  if (NXPSerialClass::uudecode(encoded.data(), encoded.size(), decoded.data(), count) != int(count)) abort();
  if (count && memcmp(decoded.data(), data + 1, count) != 0) abort();

  std::string text(line, length);
  unsigned code = 0;
  if (NXPSerialClass::ParseReturnCode(text, &code) && std::to_string(code).size() > text.size()) abort();
  if (!NXPSerialClass::GetErrorText(text.c_str())) abort();
  return 0;
}
