/*
 * Escapes bytes for display: each one outside printable ASCII becomes \xNN, and both other
 * overloads reduce to the pointer-and-length version.
 */
#include "aText.h"

std::string aText_Escape(const char* text, size_t length) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  if (!text) return out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      // High nibble first, so ESC (0x1B) becomes "\x1B" and 0xFF becomes "\xFF".
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string aText_Escape(const std::string& text) { return aText_Escape(text.data(), text.size()); }

std::string aText_EscapeCString(const char* text) {
  if (!text) return std::string();
  size_t n = 0;
  while (text[n]) ++n;
  return aText_Escape(text, n);
}
