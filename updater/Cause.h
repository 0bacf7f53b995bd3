// Why a command failed, as one stable word that scripts branch on (the
// "cause" of every --json error object) and the one library error code that
// goes with it. Each cause has exactly one word and one code, whatever the
// command that met it, so that "the server is down" reads the same for -B,
// -G and a fleet update.
#pragma once
#include <cstddef>

#include "aErr.h"

// The order is the table's in Cause.cpp; none is "no failure named yet".
enum class Cause {
  none = 0,
  usage,
  not_found,
  in_use,
  locked,
  no_answer,
  checksum,
  refused_by_device,
  not_confirmed,
  server_unreachable,
  server_refused,
  bad_image,
  wrong_device,
  no_port,
  file_error,
  devices_failed,
  interrupted,
  other,
};

struct CauseInfo {
  Cause cause;
  const char* word;     // what --json writes as "cause"
  aErr code;            // what it writes as "code" (and "name", its text)
  const char* meaning;  // one line for the manual and the schema's description
};

// Every cause but none, in the enum's order.
const CauseInfo* Cause_Table(size_t* count);
// The word ("other" for none), and the code (aErrUnknown for none).
const char* Cause_Word(Cause cause);
aErr Cause_Code(Cause cause);
// The cause of a failed connection to a device from the library's error:
// a device that is not there, that did not answer, or whose interface
// another program holds (a TCP/IP device refuses a second connection).
Cause Cause_OfConnection(aErr err);
