// Safe display of text that comes from outside the program: files, devices,
// server replies, request lines. Such text may hold terminal escape
// sequences or line breaks that would forge output; shown escaped, it reads
// as what it is.
#pragma once
#include <cstddef>
#include <string>

// Returns the text with every byte below 0x20, DEL (0x7F) and every byte from
// 0x80 up written as \xNN (two upper-case hex digits). Printable ASCII,
// the space included, is kept as it is.
std::string aText_Escape(const char* text, size_t length);
std::string aText_Escape(const std::string& text);
// Same for a NUL-terminated string; a null pointer gives "".
std::string aText_EscapeCString(const char* text);
