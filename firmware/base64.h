// Base64 (standard alphabet, "=" padding) for firmware images carried in
// update server replies.
#pragma once
#include <cstddef>

// Decodes length characters. Returns a heap buffer of *outLength bytes plus a
// terminating zero that the caller frees with free(), or nullptr when the text
// is not valid base64: a length that is not a multiple of 4, a character
// outside the alphabet (white space included), or "=" anywhere but in the
// last two places. An empty text decodes to an empty buffer.
unsigned char* base64_decode(const char* text, size_t length, size_t* outLength);

// Encodes length bytes into 4 x ceil(length / 3) characters plus a
// terminating zero, in a heap buffer the caller frees with free().
char* base64_encode(const unsigned char* data, size_t length, size_t* outLength);
