// One simulated module: its options and entities, the dispatch of each
// request, UEI gets, sets and calls with byte transfers, module queries,
// error replies on demand, I2C, firmware upgrade and reboot, and streams.
// Store slots and factory data are in SimModuleStore.cpp.
#include "SimModule.h"

#include <chrono>

#include "aErr.h"
#include "aVersion.h"

namespace {

// Width classes of option values: sWidth gives 1, 2 or 4 bytes for the number types and 0 for
// kVoid and kBytes, so a kVoid set carries no value bytes and a kBytes option travels as a
// multi-packet byte transfer.
enum Type : uint8_t { kVoid, kU8, kU16, kU32, kBytes };

// One entry per command and option pair; get and set say which request directions are allowed, and
// handleUEI and the hasUEI query refuse the other direction with aErrInvalidOption.
struct OptionDef {
  uint8_t command, option, type;
  bool get, set;
  // getValue refuses a sub-index at or above subs with aErrIndexRange, setValue expects one extra
  // sub byte when subs is above 0, and tick streams one sample per sub-index.
  uint8_t subs;  // sub-indices 0..subs-1; 0: none
};

// Every value the module has. Numbers without a live source keep what was last
// set, starting from the defaults of sDefault.
const OptionDef kOptions[] = {
    {kSimCmdSystem, 1, kU8, true, false, 0},   {kSimCmdSystem, 2, kU8, true, true, 0},
    {kSimCmdSystem, 3, kU8, true, true, 0},    {kSimCmdSystem, 4, kU8, true, true, 0},
    {kSimCmdSystem, 6, kU8, true, true, 0},    {kSimCmdSystem, 7, kU32, true, false, 0},
    {kSimCmdSystem, 8, kU8, true, false, 0},   {kSimCmdSystem, 9, kU32, true, false, 0},
    {kSimCmdSystem, 10, kVoid, false, true, 0}, {kSimCmdSystem, 11, kVoid, false, true, 0},
    {kSimCmdSystem, 12, kU32, true, false, 0}, {kSimCmdSystem, 13, kU8, true, false, 0},
    {kSimCmdSystem, 14, kU8, true, false, 0},  {kSimCmdSystem, 15, kU8, true, true, 0},
    {kSimCmdSystem, 16, kU8, true, false, 0},  {kSimCmdSystem, 20, kU8, false, true, 0},
    {kSimCmdSystem, 21, kU32, true, false, 0}, {kSimCmdSystem, 22, kU32, true, false, 0},
    {kSimCmdSystem, 23, kU32, true, false, 0}, {kSimCmdSystem, 24, kVoid, false, true, 0},
    {kSimCmdSystem, 25, kU32, true, false, 0}, {kSimCmdSystem, 26, kU32, true, false, 0},
    {kSimCmdSystem, 27, kU32, true, false, 0}, {kSimCmdSystem, 28, kU32, true, false, 0},
    {kSimCmdSystem, 29, kU8, true, false, 0},  {kSimCmdSystem, 30, kU8, true, true, 0},
    {kSimCmdSystem, 31, kBytes, true, true, 0}, {kSimCmdSystem, 32, kBytes, true, true, 0},
    {kSimCmdSystem, 33, kU32, true, false, 0}, {kSimCmdSystem, 34, kU32, true, true, 0},
    {kSimCmdSystem, 35, kU32, true, false, 0}, {kSimCmdSystem, 37, kVoid, false, true, 0},
    {kSimCmdSystem, 38, kU8, true, true, 0},   {kSimCmdSystem, 39, kU32, true, false, 4},
    {kSimCmdSystem, 40, kU32, true, false, 0}, {kSimCmdSystem, 41, kU32, true, false, 0},
    {kSimCmdSystem, 42, kU8, true, true, 0},   {kSimCmdSystem, 43, kU32, true, false, 0},
    {kSimCmdSystem, 45, kU32, true, false, 0},
    {kSimCmdSensor, 1, kU8, true, false, 0},   {kSimCmdSensor, 2, kU16, true, false, 0},
    {kSimCmdSensor, 3, kU32, true, false, 0},  {kSimCmdSensor, 4, kU8, true, false, 4},
    {kSimCmdSensor, 5, kU16, true, false, 4},  {kSimCmdSensor, 6, kU32, true, false, 4},
    {kSimCmdSensor, 7, kBytes, true, false, 0},
    {kSimCmdUpgrade, 10, kBytes, false, true, 0},
    {kSimCmdStore, 0, kU32, false, true, 0},   {kSimCmdStore, 1, kU32, false, true, 0},
    {kSimCmdStore, 2, kU32, false, true, 0},
    {kSimCmdStream, 1, kU32, true, true, 0},   {kSimCmdStream, 2, kU32, false, true, 0},
};

// Entities of the module, one of each class at index 0.
const uint8_t kEntities[] = {kSimCmdSystem, kSimCmdSlot, kSimCmdI2C, kSimCmdSensor,
                             kSimCmdStore,  kSimCmdStream, kSimCmdFactory, kSimCmdUpgrade};

// sendBytes splits values at 24 bytes, and setBytes requires every packet but the last to be
// exactly 28 bytes (three header bytes, 24 data bytes, one trailing sequence byte); a 40-byte
// value goes as 24 + 16.
const size_t kChunk = 24;        // bytes per byte-transfer packet
// Longest name storeBytes accepts for system option 32; a longer one answers aErrSize.
const size_t kNameMax = 32;
// storeBytes takes a power configuration of up to 64 bytes in whole 4-byte elements: 12 bytes are
// accepted, 10 or 68 answer aErrSize.
const size_t kPowerConfigMax = 64;  // 16 elements

// Packs command, option and sub-index into one map key (command in bits 16-23, option in 8-15, sub
// in 0-7); setNumber's entity reset relies on this layout when it compares key >> 16 with a
// command.
uint32_t sKey(uint8_t cmd, uint8_t opt, uint8_t sub) { return uint32_t(cmd) << 16 | uint32_t(opt) << 8 | sub; }

// Linear search of kOptions for the first matching pair; null when the table has no such option,
// which callers must check before dereferencing.
const OptionDef* sFind(uint8_t cmd, uint8_t opt) {
  for (const OptionDef& d : kOptions)
    if (d.command == cmd && d.option == opt) return &d;
  return nullptr;
}

// Only index 0 exists for each listed class; any index of an unlisted command is not an entity.
bool sHasEntity(uint8_t cmd, uint8_t index) {
  for (uint8_t c : kEntities)
    if (c == cmd) return index == 0;
  return false;
}

size_t sWidth(uint8_t type) { return type == kU8 ? 1 : type == kU16 ? 2 : type == kU32 ? 4 : 0; }

// Appends the low width bytes of v most significant first: v = 0x12345678 with width 2 appends
// 0x56 0x78, and higher bits are dropped.
void sPutValue(std::vector<uint8_t>* d, uint32_t v, size_t width) {
  for (size_t i = width; i-- > 0;) d->push_back(uint8_t(v >> (8 * i)));
}

// Big-endian read of width bytes; the caller must make sure p has that many bytes, and width 0
// gives 0.
uint32_t sGetValue(const uint8_t* p, size_t width) {
  uint32_t v = 0;
  for (size_t i = 0; i < width; ++i) v = v << 8 | p[i];
  return v;
}

// Whether the module offers the option at all: the name (system option 32)
// came with firmware 2.10.4, and the UEI form of upgrade data only when
// configured. Requests and hasUEI answers both go by this.
bool sOffered(const OptionDef* def, uint32_t version, bool ueiData) {
  // An option missing from the table is never offered.
  if (!def) return false;
  // The name is hidden when the version word parses to anything below 2.10.4, each field compared
  // after truncation to 8 bits.
  if (def->command == kSimCmdSystem && def->option == 32 &&
      !aVersion_IsAtLeastCompare(uint8_t(aVersion_ParseMajor(version)), uint8_t(aVersion_ParseMinor(version)),
                                 uint8_t(aVersion_ParsePatch(version)), 2, 10, 4))
    return false;
  // Every option of the upgrade command needs ueiData; all other table options are offered.
  return def->command != kSimCmdUpgrade || ueiData;
}

// Steady-clock milliseconds; only differences from startMs_ are used, so wall-clock changes do not
// move uptime or readings.
uint64_t sNowMs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch()).count());
}

}  // namespace

// upgrade_ is given config_.faults, the module's own copy of the faults.
SimModule::SimModule(const Config& config)
    : config_(config), upgrade_(config.upgrade, config_.faults), startMs_(sNowMs()),
      version_(config.version), build_(config.build), name_(config.name) {
  resetSettings();
  // Snapshot of the defaults, so a reset or a store restore before any save brings them back.
  saved_ = numbers_;
  presetStores();
  // Starting in the loader puts the upgrade engine into loader state, and the firmware is marked
  // as not running.
  if (config_.startInLoader) {
    upgrade_.enterLoader();
    firmwareRuns_ = false;
  }
}

// Clears every stored number and writes the defaults of the settable system options; any other key
// has no entry, so readNumber reports no value for it until it is set, and the power configuration
// returns to its two 4-byte elements.
void SimModule::resetSettings() {
  numbers_.clear();
  numbers_[sKey(kSimCmdSystem, 2, 0)] = config_.router;
  numbers_[sKey(kSimCmdSystem, 3, 0)] = 10;
  numbers_[sKey(kSimCmdSystem, 4, 0)] = 1;
  numbers_[sKey(kSimCmdSystem, 6, 0)] = 0;
  numbers_[sKey(kSimCmdSystem, 15, 0)] = 0;
  numbers_[sKey(kSimCmdSystem, 30, 0)] = 0;
  numbers_[sKey(kSimCmdSystem, 34, 0)] = 15000;
  numbers_[sKey(kSimCmdSystem, 38, 0)] = 0;
  numbers_[sKey(kSimCmdSystem, 42, 0)] = 255;
  powerConfig_ = {0, 0, 0, 1, 0, 0, 0, 2};
}

// Time since construction or the last reboot (reboot moves startMs_), with millisecond resolution,
// so the result is always a multiple of 1000.
uint64_t SimModule::micros() const { return (sNowMs() - startMs_) * 1000; }

// An option with no value reads as 0 here, the same as a stored zero.
uint32_t SimModule::value(uint8_t command, uint8_t option, uint8_t sub) const {
  uint32_t v = 0;
  readNumber(command, option, sub, &v);
  return v;
}

// Slots are keyed by store in the high byte and slot in the low byte; a missing slot gives an
// empty vector.
std::vector<uint8_t> SimModule::slot(uint8_t store, uint8_t slot) const {
  auto it = slots_.find(uint16_t(store << 8 | slot));
  return it == slots_.end() ? std::vector<uint8_t>() : it->second;
}

// Packets go out in call order, addressed from this module; setValue alone puts its reply at the
// front.
void SimModule::reply(SimOutput* out, std::vector<uint8_t> data) {
  out->packets.push_back(SimPacket{config_.address, std::move(data)});
}

// ---- dispatch -------------------------------------------------------------

void SimModule::handle(const SimPacket& request, SimOutput* out) {
  const std::vector<uint8_t>& d = request.data;
  if (d.empty()) return;
  // Every non-empty packet counts, even ones later ignored; with silentAfter 3, requests 1 to 3
  // are handled and the fourth and later get nothing.
  ++requests_;
  if (config_.faults.silentAfter && requests_ > config_.faults.silentAfter) return;
  // Raw commands pass through rawFault first and are handled only when no error is forced;
  // everything else is handled as UEI.
  switch (d[0]) {
    case kSimCmdInfo:
      if (!rawFault(d, out)) handleInfo(d, out);
      return;
    case kSimCmdDebug:
      if (!rawFault(d, out)) reply(out, d);
      return;
    case kSimCmdSlot:
      if (!rawFault(d, out)) handleSlot(d, out);
      return;
    case kSimCmdFactory:
      if (!rawFault(d, out)) handleFactory(d, out);
      return;
    case kSimCmdI2C:
      if (!rawFault(d, out)) handleI2C(d, out);
      return;
    case kSimCmdUpgrade:
      // Operation codes are below 0x40; a set of option 10 is the UEI form.
      if (d.size() >= 3 && (d[1] & 0xC0) && (d[2] & 0x20)) {
        handleUEI(d, out);
      } else if (!rawFault(d, out)) {
        handleUpgrade(d, out);
      }
      return;
    default:
      // handleUEI applies forced errors itself, because it has to treat the packets of a byte
      // transfer specially.
      handleUEI(d, out);
  }
}

// Error replies on demand for raw commands, in each command's own error form.
bool SimModule::rawFault(const std::vector<uint8_t>& d, SimOutput* out) {
  // d is non-empty here (handle checks), and a one-byte packet gets operation 0.
  uint8_t op = d.size() > 1 ? d[1] : 0;
  const SimFaults& f = config_.faults;
  // When the forced error does not apply, the caller handles the request normally.
  if (!f.errorMatches(d[0], op)) return false;
  uint8_t code = f.errorCode;
  switch (d[0]) {
    case kSimCmdSlot:
      // Slot operations 1 to 4 with at least four bytes echo two parameter bytes; others echo one;
      // packets shorter than three bytes get no reply at all.
      if (op >= 1 && op <= 4 && d.size() >= 4)
        reply(out, {d[0], uint8_t(op | 0x80), d[2], d[3], code});
      else if (d.size() >= 3)
        reply(out, {d[0], uint8_t(op | 0x80), d[2], code});
      break;
    case kSimCmdFactory:
      // Factory errors keep the low nibble of the operation with 0x80 set: operation 0x13 answers
      // 0x83, and operation 0x20 answers 0xA0.
      reply(out, {d[0], uint8_t(op == 0x20 ? 0xA0 : ((op & 0x0F) | 0x80)), code});
      break;
    case kSimCmdI2C:
      // Same layout as handleI2C's status reply, with 0x80 added to the code.
      if (d.size() >= 3) reply(out, {d[0], d[1], d[2], 0, uint8_t(0x80 | code)});
      break;
    case kSimCmdInfo:
      if (op == 1 && d.size() >= 6) reply(out, {d[0], 1, d[2], d[3], d[4], code});
      break;
    case kSimCmdUpgrade:
      // Only upgrade operations 3, 4 and 5 have an error reply, all as operation 7.
      if (op == 3 || op == 4 || op == 5) reply(out, {d[0], 7, code});
      break;
    default:
      break;  // the echo test and the rest have no error form: silence
  }
  // True even when no reply was sent, so a matched request is always consumed.
  return true;
}

// ---- UEI ------------------------------------------------------------------

void SimModule::handleUEI(const std::vector<uint8_t>& d, SimOutput* out) {
  // A UEI packet needs at least command, option byte and spec byte.
  if (d.size() < 3) return;
  uint8_t cmd = d[0], optByte = d[1], spec = d[2];
  // Only requests: replies, stream packets and anything from the wrong side are ignored.
  if (!(spec & 0x20) || (spec & 0xC0)) return;
  bool isSet = optByte & 0x80, isGet = optByte & 0x40;
  // Exactly one of set (0x80) and get (0x40) must be present; both or neither are dropped without
  // reply.
  if (isSet == isGet) return;
  // The option is the low 6 bits (0 to 63) and the index the low 5 bits (0 to 31).
  uint8_t opt = optByte & 0x3F, idx = spec & 0x1F;
  uint8_t replyOpt = isSet ? uint8_t(opt | 0xC0) : opt;
  // Error replies carry the index with 0x80 set and the code as the fourth byte.
  auto error = [&](uint8_t code) { reply(out, {cmd, replyOpt, uint8_t(idx | 0x80), code}); };

  const OptionDef* def = sFind(cmd, opt);
  // Byte sets arrive as several packets whose trailing byte has 0x80 while more follow; the checks
  // below answer only the last packet, so one transfer gets one error.
  bool byteForm = def && def->type == kBytes && isSet;
  if (config_.faults.errorMatches(cmd, opt)) {
    // A byte transfer is refused once, after its last packet.
    if (byteForm && (d.back() & 0x80)) return;
    error(config_.faults.errorCode);
    return;
  }
  if (!sHasEntity(cmd, idx)) {
    if (!(byteForm && (d.back() & 0x80))) error(aErrInvalidEntity);
    return;
  }
  // def may be null here; sOffered is false for null, so the dereferences after it are never
  // reached.
  bool known = sOffered(def, version_, config_.ueiData);
  if (!known || (isGet && !def->get) || (isSet && !def->set)) {
    if (!(byteForm && (d.back() & 0x80))) error(aErrInvalidOption);
    return;
  }
  if (isGet) {
    // A get carries at most one sub-index byte; a fourth byte means one is given.
    if (d.size() > 4) return error(aErrPacket);
    getValue(cmd, opt, idx, d.size() == 4 ? d[3] : 0, d.size() == 4, out);
  } else if (def->type == kBytes) {
    setBytes(d, out);
  } else {
    setValue(d, out);
  }
}

// Computes live values from the time since start or reboot; returns false when there is no value,
// leaving *v unchanged.
bool SimModule::readNumber(uint8_t cmd, uint8_t opt, uint8_t sub, uint32_t* v) const {
  uint64_t ms = sNowMs() - startMs_;
  if (cmd == kSimCmdSensor) {
    // Slowly changing readings, different per channel.
    uint32_t t = uint32_t(ms / 10);
    switch (opt) {
      case 1: *v = uint8_t(t); return true;
      case 2: *v = uint16_t(1000 + t); return true;
      case 3: *v = 100000 + t; return true;
      case 4: *v = uint8_t(t + 16 * sub); return true;
      case 5: *v = uint16_t(2000 + t + 256 * sub); return true;
      case 6: *v = 200000 + t + 65536 * sub; return true;
    }
    // Other sensor options have no numeric value.
    return false;
  }
  if (cmd == kSimCmdStream && opt == 1) {
    *v = streams_.empty() ? 0 : 1;
    return true;
  }
  // Only the system command has further numbers.
  if (cmd != kSimCmdSystem) return false;
  switch (opt) {
    case 1: *v = config_.address; return true;
    case 7: *v = version_; return true;
    case 8: *v = config_.model; return true;
    case 9:
      *v = upgrade_.state() == SimUpgrade::kLoader && !config_.loaderKnowsSerial ? 0xDEADDEAD : config_.serialNumber;
      return true;
    case 12: *v = 5000000; return true;           // input voltage, microvolts
    case 13: *v = 0; return true;
    case 14: *v = config_.address; return true;
    case 16: *v = config_.router; return true;
    case 21: *v = 120000; return true;            // input current, microamps
    case 22: *v = uint32_t(ms / 1000); return true;
    case 23: *v = 41000; return true;             // millidegrees
    case 25: *v = 12000000; return true;
    // Stored as two's complement, so it reads as -5000 when taken as signed.
    case 26: *v = uint32_t(-5000); return true;   // a small reverse current
    // Cycles from 35500 to 35590 in steps of 10, once a second: 13 s after start it reads 35530.
    case 27: *v = 35500 + uint32_t(ms / 1000 % 10) * 10; return true;
    case 28: *v = uint32_t(-10000); return true;
    case 29: *v = 1; return true;
    case 33: *v = 15000; return true;
    case 35: *v = 0; return true;
    // Chip identifier words for sub-indices 0 to 3; any other sub reads 0.
    case 39: *v = sub < 4 ? config_.chipId[sub] : 0; return true;
    case 40: *v = 0x00010002; return true;
    case 41: *v = errors_; return true;
    case 43: *v = build_; return true;
    // Bit 0 is always set; the top bit says pooled packets are configured.
    case 45: *v = 0x00000001u | (config_.pooledPackets ? 0x80000000u : 0); return true;
  }
  // Everything else comes from the stored numbers for that sub-index; unset keys report no value.
  auto it = numbers_.find(sKey(cmd, opt, sub));
  if (it == numbers_.end()) return false;
  *v = it->second;
  return true;
}

// Three byte-valued options have contents; any other pair returns false with out untouched.
bool SimModule::readBytes(uint8_t cmd, uint8_t opt, std::vector<uint8_t>* out) const {
  if (cmd == kSimCmdSystem && opt == 32) {
    out->assign(name_.begin(), name_.end());
  } else if (cmd == kSimCmdSystem && opt == 31) {
    *out = powerConfig_;
  } else if (cmd == kSimCmdSensor && opt == 7) {
    // A 40-sample waveform: two packets, so it streams as a byte transfer.
    uint8_t phase = uint8_t((sNowMs() - startMs_) / 10);
    out->resize(40);
    for (size_t i = 0; i < out->size(); ++i) (*out)[i] = uint8_t(phase + 6 * i);
  } else {
    return false;
  }
  return true;
}

// def is non-null here because handleUEI checked sOffered first; sensor option 4 with sub 3 is
// read, with sub 4 it is refused.
void SimModule::getValue(uint8_t cmd, uint8_t opt, uint8_t idx, uint8_t sub, bool hasSub, SimOutput* out) {
  const OptionDef* def = sFind(cmd, opt);
  if (hasSub && (def->subs == 0 || sub >= def->subs)) {
    reply(out, {cmd, opt, uint8_t(idx | 0x80), uint8_t(aErrIndexRange)});
    return;
  }
  // Byte options are always answered in transfer form, even when they fit one packet.
  if (def->type == kBytes) {
    std::vector<uint8_t> bytes;
    readBytes(cmd, opt, &bytes);
    sendBytes(cmd, opt, idx, bytes, out);
    return;
  }
  uint32_t v = 0;
  // The value stays 0 when readNumber has nothing.
  readNumber(cmd, opt, sub, &v);
  std::vector<uint8_t> data = {cmd, opt, idx};
  // The stream status reads as one byte, whatever its set form carries.
  sPutValue(&data, v, cmd == kSimCmdStream ? 1 : sWidth(def->type));
  reply(out, std::move(data));
}

// The do-while sends at least one packet, even for an empty value; each packet carries up to 24
// bytes and a trailing byte with 0x80 while more follow and the sequence 0 to 127; 40 bytes give
// trailers 0x80 and 0x01.
void SimModule::sendBytes(uint8_t cmd, uint8_t opt, uint8_t spec, const std::vector<uint8_t>& bytes, SimOutput* out) {
  size_t offset = 0;
  uint8_t sequence = 0;
  do {
    size_t n = bytes.size() - offset < kChunk ? bytes.size() - offset : kChunk;
    bool more = offset + n < bytes.size();
    std::vector<uint8_t> data = {cmd, opt, spec};
    data.insert(data.end(), bytes.begin() + long(offset), bytes.begin() + long(offset + n));
    data.push_back(uint8_t((more ? 0x80 : 0) | (sequence & 0x7F)));
    reply(out, std::move(data));
    offset += n;
    // Sequence numbers wrap from 127 to 0, which setBytes accepts as a continuation.
    sequence = uint8_t((sequence + 1) & 0x7F);
    if (!more) break;
  } while (true);
}

// def is non-null here; the packet must be exactly header, optional sub byte and value: a U32
// option without subs needs 7 bytes, a call 3.
void SimModule::setValue(const std::vector<uint8_t>& d, SimOutput* out) {
  uint8_t cmd = d[0], opt = d[1] & 0x3F, idx = d[2] & 0x1F;
  const OptionDef* def = sFind(cmd, opt);
  uint8_t replyOpt = uint8_t(opt | 0xC0);
  size_t width = sWidth(def->type);
  bool hasSub = def->subs > 0;
  if (d.size() != 3 + width + (hasSub ? 1 : 0)) {
    reply(out, {cmd, replyOpt, uint8_t(idx | 0x80), uint8_t(aErrPacket)});
    return;
  }
  uint8_t sub = hasSub ? d[3] : 0;
  // The value follows the sub byte, big-endian; a call carries none and gets 0.
  uint32_t v = sGetValue(d.data() + 3 + (hasSub ? 1 : 0), width);
  // Calls and number sets both return 0 on success or an error code.
  uint8_t err = def->type == kVoid ? call(cmd, opt, out) : setNumber(cmd, opt, sub, v, out);
  if (err) {
    reply(out, {cmd, replyOpt, uint8_t(idx | 0x80), err});
    return;
  }
  std::vector<uint8_t> data = {cmd, replyOpt, idx};
  sPutValue(&data, v, width);
  // A reset answers first and then goes away, so the reply goes before the drop.
  out->packets.insert(out->packets.begin(), SimPacket{config_.address, std::move(data)});
}

uint8_t SimModule::setNumber(uint8_t cmd, uint8_t opt, uint8_t sub, uint32_t v, SimOutput* out) {
  if (cmd == kSimCmdStream) {
    // The value packs address, command, option and index from the top byte down: 0x04130200 is
    // address 4, command 0x13, option 2, index 0.
    Stream s{uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    // A subscription for another address changes nothing.
    if (uint8_t(v >> 24) != config_.address) return aErrParam;
    if (opt == 1) {
      streams_.insert(s);
      // The first subscription zeroes the schedule, so the next tick streams at once.
      if (streams_.size() == 1) nextStreamMs_ = 0;
    } else {
      // Unsubscribing removes every match of command and index; option 255 removes all options of
      // that entity.
      for (auto it = streams_.begin(); it != streams_.end();) {
        bool match = it->command == s.command && it->index == s.index && (s.option == 255 || it->option == s.option);
        it = match ? streams_.erase(it) : std::next(it);
      }
    }
    return 0;
  }
  if (cmd == kSimCmdStore) {
    // The value names an entity: its command in bits 8-15 and its index in bits 0-7.
    uint8_t entityCmd = uint8_t(v >> 8), entityIdx = uint8_t(v);
    if (!sHasEntity(entityCmd, entityIdx)) return aErrInvalidEntity;
    // Only settable numeric options of that entity that hold a value take part: option 0 saves
    // each, option 2 restores each that was saved.
    for (const OptionDef& def : kOptions) {
      if (def.command != entityCmd || !def.set || def.type == kVoid || def.type == kBytes) continue;
      uint32_t key = sKey(entityCmd, def.option, 0);
      if (!numbers_.count(key)) continue;
      if (opt == 0) saved_[key] = numbers_[key];
      if (opt == 2 && saved_.count(key)) numbers_[key] = saved_[key];
    }
    // Option 1 resets everything, then puts back the values of keys whose command (key >> 16) is
    // not this entity's.
    if (opt == 1) {
      // Factory defaults for this entity only.
      std::map<uint32_t, uint32_t> keep = numbers_;
      resetSettings();
      for (auto& kv : keep)
        if ((kv.first >> 16) != entityCmd) numbers_[kv.first] = kv.second;
    }
    return 0;
  }
  if (cmd == kSimCmdSystem && opt == 20) {
    // Kept apart from the numbers; any non-zero value turns routing on.
    routeToMe_ = v != 0;
    return 0;
  }
  // Options 3 and 38 are one byte wide, so values above 255 answer aErrRange; others are stored
  // without a range check.
  if (cmd == kSimCmdSystem && (opt == 3 || opt == 38) && v > 255) return aErrRange;
  numbers_[sKey(cmd, opt, sub)] = v;
  return 0;
}

uint8_t SimModule::call(uint8_t cmd, uint8_t opt, SimOutput* out) {
  if (cmd != kSimCmdSystem) return aErrInvalidOption;
  switch (opt) {
    case 10:  // save
      // Replaces the saved settings as a whole with the current ones.
      saved_ = numbers_;
      return 0;
    case 11:  // reset: answer, then drop the link and come back with the saved settings
      reboot(false, out);
      if (!out->dropLink) {
        out->dropLink = true;
        out->downMs = config_.downMs;
      }
      return 0;
    case 24:  // log events: nothing to keep in a simulation
      return 0;
    // Factory defaults: numbers, saved numbers and name go back to the configuration, without a
    // reboot.
    case 37:
      resetSettings();
      saved_ = numbers_;
      name_ = config_.name;
      return 0;
  }
  return aErrInvalidOption;
}

// Collects the packets of one transfer per command and option in byteIn_ until a packet arrives
// whose trailing byte lacks 0x80.
void SimModule::setBytes(const std::vector<uint8_t>& d, SimOutput* out) {
  uint8_t cmd = d[0], opt = d[1] & 0x3F, idx = d[2] & 0x1F;
  uint8_t replyOpt = uint8_t(opt | 0xC0);
  if (d.size() < 4) {
    reply(out, {cmd, replyOpt, uint8_t(idx | 0x80), uint8_t(aErrPacket)});
    return;
  }
  uint8_t trailing = d.back();
  uint8_t sequence = trailing & 0x7F;
  bool more = trailing & 0x80;
  auto found = byteIn_.find(sKey(cmd, opt, 0));
  // Sequence 0 starts a transfer, unless one is under way and expects 0 after
  // 127: long transfers wrap their numbers.
  if (sequence == 0 && (found == byteIn_.end() || found->second.sequence != 0)) found = byteIn_.end();
  // insert_or_assign discards leftovers of an earlier transfer.
  if (found == byteIn_.end()) found = byteIn_.insert_or_assign(sKey(cmd, opt, 0), ByteIn()).first;
  ByteIn& in = found->second;
  // A lost or repeated packet spoils the transfer; it is refused once, after
  // its last packet.
  if (sequence != in.sequence) in.failed = true;
  // Every packet but the last must carry a whole chunk.
  if (more && d.size() != 4 + kChunk) in.failed = true;
  // Data lies between the three header bytes and the trailing byte; after a failure it is dropped,
  // but the expected sequence keeps moving.
  if (!in.failed) in.bytes.insert(in.bytes.end(), d.begin() + 3, d.end() - 1);
  in.sequence = uint8_t((sequence + 1) & 0x7F);
  // Packets before the last get no reply.
  if (more) return;
  uint8_t err = in.failed ? uint8_t(aErrPacket) : storeBytes(cmd, opt, in.bytes);
  // The state goes either way, so the next sequence 0 starts a new transfer.
  byteIn_.erase(sKey(cmd, opt, 0));
  if (err)
    reply(out, {cmd, replyOpt, uint8_t(idx | 0x80), err});
  else
    reply(out, {cmd, replyOpt, idx});
}

uint8_t SimModule::storeBytes(uint8_t cmd, uint8_t opt, const std::vector<uint8_t>& bytes) {
  if (cmd == kSimCmdSystem && opt == 32) {
    if (bytes.size() > kNameMax) return aErrSize;
    name_.assign(bytes.begin(), bytes.end());
    return 0;
  }
  if (cmd == kSimCmdSystem && opt == 31) {
    if (bytes.size() > kPowerConfigMax || bytes.size() % 4) return aErrSize;
    powerConfig_ = bytes;
    return 0;
  }
  if (cmd == kSimCmdUpgrade && opt == 10) {
    // Upgrade data is refused with aErrMode while the firmware runs; data the engine does not
    // accept answers aErrOverrun.
    if (upgrade_.state() == SimUpgrade::kRunning) return aErrMode;
    return upgrade_.acceptData(bytes.data(), bytes.size()) ? 0 : uint8_t(aErrOverrun);
  }
  return aErrInvalidOption;
}

// ---- module queries --------------------------------------------------------

void SimModule::handleInfo(const std::vector<uint8_t>& d, SimOutput* out) {
  // Malformed or unknown queries are dropped without reply.
  if (d.size() < 2) return;
  switch (d[1]) {
    case 0xFF:
      if (d.size() != 2) return;
      // The build number, most significant byte first.
      reply(out, {d[0], 0xFF, uint8_t(build_ >> 24), uint8_t(build_ >> 16), uint8_t(build_ >> 8), uint8_t(build_)});
      return;
    case 1: {
      if (d.size() != 6) return;
      uint8_t cmd = d[2], opt = d[3], idx = d[4], flags = d[5];
      uint8_t answer = 0;
      const OptionDef* def = sFind(cmd, opt);
      // Only the get bit 0x40 or the set bit 0x80 may be set, never both: flags 0x40 ask whether a
      // get is allowed, 0 only whether the option exists, 0xC0 or 0x01 answer aErrParam.
      if ((flags & 0x3F) || (flags & 0xC0) == 0xC0) {
        answer = aErrParam;
      } else if (!sHasEntity(cmd, idx)) {
        answer = aErrInvalidEntity;
      } else if (!sOffered(def, version_, config_.ueiData) || ((flags & 0x40) && !def->get) ||
                 ((flags & 0x80) && !def->set)) {
        answer = aErrInvalidOption;
      }
      reply(out, {d[0], 1, cmd, opt, idx, answer});
      return;
    }
    case 4:
      if (d.size() != 3) return;
      reply(out, {d[0], 4, d[2], uint8_t(sHasEntity(d[2], 0) ? 1 : 0)});
      return;
    case 5: {
      if (d.size() != 4) return;
      // Sub-indices of the entity: the chip identifier words, the sensor channels.
      uint8_t count = 0;
      // Four sub-indices for system and sensor, none for other entities; an unknown entity also
      // answers 0.
      if (sHasEntity(d[2], d[3])) count = (d[2] == kSimCmdSystem || d[2] == kSimCmdSensor) ? 4 : 0;
      reply(out, {d[0], 5, d[2], d[3], count});
      return;
    }
    case 6:
      if (d.size() != 4) return;
      reply(out, {d[0], 6, d[2], d[3], 0});
      return;
  }
}

// ---- I2C ---------------------------------------------------------------------------

void SimModule::handleI2C(const std::vector<uint8_t>& d, SimOutput* out) {
  if (d.size() < 4) return;
  uint8_t idx = d[1], addr = d[2];
  // A status of 0 means success; otherwise the code is sent with 0x80 set.
  auto status = [&](uint8_t code) { reply(out, {d[0], idx, addr, 0, uint8_t(code ? 0x80 | code : 0)}); };
  if (!sHasEntity(kSimCmdI2C, idx)) return status(aErrInvalidEntity);
  if (d.size() == 4) {  // pull-up: [8, index, 1, on]
    if (addr != 1 || d[3] > 1) return status(aErrParam);
    return status(0);
  }
  uint8_t length = d[3];
  // Acknowledged only when a bus callback is set and the address without its read bit is non-zero;
  // the callback gets the address with bit 0 cleared.
  bool ack = bus_ && (addr & 0xFE) != 0 && bus_(uint8_t(addr & 0xFE));
  // An odd address is a read: exactly five bytes, at most 23 requested, answered with that many
  // zero bytes after the header.
  if (addr & 1) {
    if (d.size() != 5 || length > 23) return status(aErrPacket);
    if (!ack) return status(aErrIO);
    std::vector<uint8_t> data = {d[0], idx, addr, length, 0};
    data.insert(data.end(), length, uint8_t(0));
    reply(out, std::move(data));
    return;
  }
  // A write must be exactly 5 + length bytes: length 2 needs 7.
  if (d.size() != size_t(5) + length || length > 23) return status(aErrPacket);
  status(ack ? 0 : uint8_t(aErrIO));
}

// ---- upgrade -------------------------------------------------------------------------

void SimModule::handleUpgrade(const std::vector<uint8_t>& d, SimOutput* out) {
  std::vector<std::vector<uint8_t>> replies;
  // The upgrade engine fills the replies and names what the module must do next.
  SimUpgrade::Action action = upgrade_.handle(d, &replies);
  for (auto& r : replies) reply(out, std::move(r));
  if (action == SimUpgrade::kStartLoader) {
    // Over USB the loader sends no reply packet: the link drops and re-enumerates with the serial,
    // or 0xDEADDEAD as readNumber answers in the loader.
    if (config_.usb) {
      // The loader answers by leaving the bus and coming back as itself.
      out->dropLink = true;
      out->downMs = config_.downMs;
      out->leaveBus = true;
      out->enumerateSerial = config_.loaderKnowsSerial ? config_.serialNumber : 0xDEADDEAD;
    } else {
      reply(out, {d[0], 2, 0});
    }
  } else if (action == SimUpgrade::kReboot) {
    reboot(true, out);
  }
}

// Counts each boot; newFirmware takes the installed image, otherwise the saved settings come back
// and any upgrade is aborted.
void SimModule::reboot(bool newFirmware, SimOutput* out) {
  ++boots_;
  if (newFirmware) {
    FirmwareDescriptor desc;
    std::string problem;
    if (upgrade_.installed(config_.serialNumber, &desc, &problem)) {
      version_ = desc.version;
      build_ = desc.build;
      name_ = desc.name;
      bootProblem_.clear();
      // Bit 0 of the error word reports a refused image; a good install clears it.
      errors_ &= ~1u;
      firmwareRuns_ = true;
    } else {
      // The simulated boot ROM refuses firmware that is not this device's:
      // the old firmware keeps running and the error word says why.
      bootProblem_ = problem;
      errors_ |= 1u;
    }
  } else {
    upgrade_.abort();
    numbers_ = saved_;
  }
  // Every reboot drops subscriptions, partial transfers, handles and routing, and restarts the
  // clock, so uptime and sensor readings start again.
  streams_.clear();
  byteIn_.clear();
  handles_.clear();
  routeToMe_ = false;
  startMs_ = sNowMs();
  // The link drops on every reboot except a new-firmware one with noDropAfterReboot.
  if (!newFirmware || !config_.faults.noDropAfterReboot) {
    out->dropLink = true;
    out->downMs = config_.downMs;
  }
}

// ---- streams ---------------------------------------------------------------------------

void SimModule::tick(uint64_t nowMs, SimOutput* out) {
  // nextStreamMs_ is 0 after the first subscription, so that tick sends at once.
  if (streams_.empty() || nowMs < nextStreamMs_) return;
  // Uses >= where handle uses >, so streaming stops as soon as the count reaches silentAfter.
  if (config_.faults.silentAfter && requests_ >= config_.faults.silentAfter) return;
  // A period of 0 is taken as 1 ms.
  nextStreamMs_ = nowMs + (config_.streamPeriodMs ? config_.streamPeriodMs : 1);
  // All samples of one tick share this timestamp.
  uint64_t ts = micros();
  for (const OptionDef& def : kOptions) {
    if (!def.get || def.command == kSimCmdStream) continue;
    bool wanted = false;
    for (const Stream& s : streams_)
      if (s.command == def.command && s.index == 0 && (s.option == 255 || s.option == def.option)) wanted = true;
    if (!wanted) continue;
    if (def.type == kBytes) {
      std::vector<uint8_t> bytes;
      // A byte value streams in its transfer form; one that fits a single packet
      // would look like a plain sample, so only longer ones are streamed.
      if (readBytes(def.command, def.option, &bytes) && bytes.size() > kChunk)
        sendBytes(def.command, def.option, 0x40, bytes, out);
      continue;
    }
    size_t width = sWidth(def.type);
    // Kind 1, 2 or 3 by width, plus 4 when a sub-index byte follows.
    uint8_t kind = uint8_t(width == 1 ? 1 : width == 2 ? 2 : 3);
    for (uint8_t sub = 0; sub < (def.subs ? def.subs : 1); ++sub) {
      uint32_t v = 0;
      if (!readNumber(def.command, def.option, sub, &v)) continue;
      // A sensor option 5 sample is 3 + 1 + 1 + 8 + 2 + 1 = 16 bytes, kind 6, one per channel 0 to
      // 3.
      std::vector<uint8_t> data = {def.command, def.option, 0x40, uint8_t(def.subs ? kind + 4 : kind)};
      if (def.subs) data.push_back(sub);
      // The 64-bit microsecond timestamp, high word first.
      sPutValue(&data, uint32_t(ts >> 32), 4);
      sPutValue(&data, uint32_t(ts), 4);
      sPutValue(&data, v, width);
      data.push_back(0x00);
      reply(out, std::move(data));
    }
  }
}
