/*
 * Converts between bytes and standard base64 in malloc'd buffers, each with one extra zero byte.
 * The decoder counts the trailing '=' first, sizes its output from that, then maps each group of
 * four characters to 24 bits. The encoder pads the last group with '='.
 */
#include "base64.h"

#include <cstdlib>

static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of one alphabet character, or -1 for anything else.
static int _value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

unsigned char* base64_decode(const char* text, size_t length, size_t* outLength) {
  if (outLength) *outLength = 0;
  // A null text is accepted only with length 0. That case gives a one-byte buffer holding just the
  // terminator.
  if (length % 4 != 0 || (length && !text)) return nullptr;
  size_t padding = 0;
  if (length >= 1 && text[length - 1] == '=') padding++;
  if (length >= 2 && text[length - 2] == '=') padding++;
  // "x=y=" style padding: the last character must be '=' when the one
  // before it is.
  if (padding == 1 && length >= 2 && text[length - 1] != '=') return nullptr;
  // Each quad yields three bytes minus padding: "QQ==" gives 1.
  size_t out = length / 4 * 3 - padding;
  unsigned char* result = static_cast<unsigned char*>(malloc(out + 1));
  if (!result) return nullptr;
  size_t written = 0;
  for (size_t i = 0; i < length; i += 4) {
    unsigned bits = 0;
    for (size_t j = 0; j < 4; ++j) {
      unsigned char c = static_cast<unsigned char>(text[i + j]);
      int v = _value(c);
      if (v < 0) {
        // Only the final padding may stand outside the alphabet.
        if (!(c == '=' && i + j >= length - padding)) {
          free(result);
          return nullptr;
        }
        v = 0;
      }
      bits = (bits << 6) | static_cast<unsigned>(v);
    }
    // The cap on written drops the zero bytes that padding adds to the last quad.
    for (int k = 2; k >= 0 && written < out; --k) result[written++] = static_cast<unsigned char>(bits >> (8 * k));
  }
  result[out] = 0;
  if (outLength) *outLength = out;
  return result;
}

char* base64_encode(const unsigned char* data, size_t length, size_t* outLength) {
  if (outLength) *outLength = 0;
  if (length && !data) return nullptr;
  // Rounds up to whole quads: 4 bytes take 8 characters, the last group "xx==".
  size_t out = (length + 2) / 3 * 4;
  char* result = static_cast<char*>(malloc(out + 1));
  if (!result) return nullptr;
  size_t o = 0;
  for (size_t i = 0; i < length; i += 3) {
    unsigned bits = static_cast<unsigned>(data[i]) << 16;
    if (i + 1 < length) bits |= static_cast<unsigned>(data[i + 1]) << 8;
    if (i + 2 < length) bits |= data[i + 2];
    result[o++] = kAlphabet[(bits >> 18) & 0x3F];
    result[o++] = kAlphabet[(bits >> 12) & 0x3F];
    result[o++] = i + 1 < length ? kAlphabet[(bits >> 6) & 0x3F] : '=';
    result[o++] = i + 2 < length ? kAlphabet[bits & 0x3F] : '=';
  }
  result[out] = 0;
  if (outLength) *outLength = out;
  return result;
}
