// What the device library shows to programs. The library is built with every
// symbol hidden; each installed header puts its declarations between
// aAPI_BEGIN and aAPI_END, which makes exactly those visible, so that the
// engine's own functions (and a program's functions of the same name, when
// it links the static library) never meet. In the shared library they carry
// the version node VANTORIUM_2.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define aAPI_BEGIN _Pragma("GCC visibility push(default)")
#define aAPI_END _Pragma("GCC visibility pop")
// A type a public header has to name but that stays the library's own (a
// class's private implementation).
#define aAPI_HIDDEN __attribute__((visibility("hidden")))
#else
#define aAPI_BEGIN
#define aAPI_END
#define aAPI_HIDDEN
#endif
