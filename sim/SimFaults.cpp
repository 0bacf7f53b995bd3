/*
 * Turns device-sim fault options of the form name[=value] into fields of SimFaults and supplies
 * their help text. SimFaults_Split separates name and value at the first '=', and SimFaults_Parse
 * checks each value with a strict unsigned-number reader before writing the fields, so an option
 * that fails leaves the struct unchanged. Options accumulate: each parse call changes only its own
 * fields.
 */
#include "SimFaults.h"

#include <cerrno>
#include <cstdlib>

namespace {
bool sNumber(const std::string& text, uint32_t max, uint32_t* out) {
  // strtoull would accept leading whitespace, a sign and negative numbers wrapped round, so these
  // are rejected before it runs.
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
  errno = 0;
  char* end = nullptr;
  // Base 0 accepts decimal, 0x hexadecimal and a leading 0 as octal: "0x10" and "020" are both 16.
  unsigned long long v = strtoull(text.c_str(), &end, 0);
  // errno catches overflow, *end rejects trailing characters such as "3x", and max bounds the
  // value.
  if (errno || *end || v > max) return false;
  *out = uint32_t(v);
  return true;
}
}  // namespace

const char* SimFaults_Usage() {
  return "  bad-sum=N[:K]        the N-th SUM of the upgrade answers a wrong checksum\n"
         "                       (with K: so do the K-1 SUMs after it)\n"
         "  data-count-mismatch  every upgrade DATA reply reports one byte less than was sent\n"
         "  prepare-size-zero    PREPARE is accepted with a largest write of 0 bytes\n"
         "  no-drop-after-reboot REBOOT starts the new firmware but never drops the link\n"
         "  silent-after=N       after N requests the module answers nothing more\n"
         "  error=CMD[:OPT][=CODE]\n"
         "                       answer requests of command CMD (and UEI option or raw\n"
         "                       sub-command OPT) with the error CODE (default 29,\n"
         "                       aErrInvalidOption)\n"
         "  in-use               the device's interface is already in use: connections are\n"
         "                       refused (a serial line stays silent)\n";
}

// With no '=', substr up to npos yields the whole text as the name and an empty value.
void SimFaults_Split(const std::string& text, std::string* name, std::string* value) {
  size_t eq = text.find('=');
  *name = text.substr(0, eq);
  *value = eq == std::string::npos ? std::string() : text.substr(eq + 1);
}

bool SimFaults_Parse(const std::string& text, SimFaults* f, std::string* why) {
  std::string name, value;
  SimFaults_Split(text, &name, &value);
  uint32_t n = 0;
  auto bad = [&](const char* what) {
    *why = std::string(what) + " [" + text + "]";
    return false;
  };
  // "bad-sum=3:2" gives n = 3 and k = 2, the 3rd and 4th SUM going wrong; "bad-sum=3" finds no
  // colon, substr(0, npos) is "3", and k stays 1.
  if (name == "bad-sum") {
    size_t colon = value.find(':');
    uint32_t k = 1;
    if (colon != std::string::npos && (!sNumber(value.substr(colon + 1), 0xFFFFFFFFu, &k) || k == 0))
      return bad("bad-sum needs a count from 1 after the colon");
    if (!sNumber(value.substr(0, colon), 0xFFFFFFFFu, &n) || n == 0) return bad("bad-sum needs a count from 1");
    f->badSumAt = n;
    f->badSumCount = k;
  } else if (name == "data-count-mismatch" && value.empty()) {
    f->dataCountMismatch = true;
  } else if (name == "prepare-size-zero" && value.empty()) {
    f->prepareBlockSizeZero = true;
  } else if (name == "no-drop-after-reboot" && value.empty()) {
    f->noDropAfterReboot = true;
  } else if (name == "silent-after") {
    if (!sNumber(value, 0xFFFFFFFFu, &n) || n == 0) return bad("silent-after needs a count from 1");
    f->silentAfter = n;
  } else if (name == "in-use" && value.empty()) {
    f->interfaceInUse = true;
  } else if (name == "error") {
    // error=CMD[:OPT][=CODE]: the first '=' split off the name already.
    std::string spec = value, code;
    // "error=5:2=30" arrives as the value "5:2=30": code "30", then command 5 and option 2;
    // "error=5" gives command 5, option -1 (any) and the default code.
    size_t eq2 = spec.find('=');
    if (eq2 != std::string::npos) {
      code = spec.substr(eq2 + 1);
      spec = spec.substr(0, eq2);
    }
    std::string cmd = spec, opt;
    size_t colon = spec.find(':');
    if (colon != std::string::npos) {
      cmd = spec.substr(0, colon);
      opt = spec.substr(colon + 1);
    }
    uint32_t c = 0, o = 0, e = 29;
    if (!sNumber(cmd, 255, &c)) return bad("error needs a command code 0 to 255");
    if (!opt.empty() && !sNumber(opt, 255, &o)) return bad("error needs an option 0 to 255");
    // 0 is refused because errorMatches treats an errorCode of 0 as no fault.
    if (!code.empty() && (!sNumber(code, 127, &e) || e == 0)) return bad("error code must be 1 to 127");
    f->errorCommand = int(c);
    f->errorOption = opt.empty() ? -1 : int(o);
    f->errorCode = uint8_t(e);
  } else {
    return bad("unknown fault");
  }
  return true;
}
