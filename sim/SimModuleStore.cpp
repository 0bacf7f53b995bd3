// A simulated module's stores: its store slots (opened by handle, read and
// written in chunks, the written bytes kept when the handle closes) and its
// factory data (records of sixteen kinds, read or written as a sequence of
// chunks ended by the byte count), with what the factory left in them.
#include "SimModule.h"

#include "aErr.h"

namespace {

const size_t kSlotChunk = 25;    // bytes per slot read
const size_t kFactoryChunk = 26; // bytes per factory data packet
const uint16_t kSlotCapacity[2] = {1024, 512};
const uint8_t kSlots[2] = {4, 2};

std::vector<uint8_t> sPattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = uint8_t(seed + 7 * i);
  return out;
}

}  // namespace

void SimModule::presetStores() {
  // Store 1 slot 0 holds a log from the factory; factory data kinds 0 and 1
  // hold calibration records (kind 1 exactly two full packets long).
  slots_[uint16_t(1 << 8 | 0)] = sPattern(300, 0x11);
  factory_[0] = sPattern(40, 0x30);
  factory_[1] = sPattern(2 * kFactoryChunk, 0x50);
}

// ---- store slots -------------------------------------------------------------

void SimModule::handleSlot(const std::vector<uint8_t>& d, SimOutput* out) {
  if (d.size() < 2) return;
  uint8_t sub = d[1];
  if (sub >= 1 && sub <= 4) {
    if (d.size() != 4) return;
    uint8_t store = d[2], slotNo = d[3];
    auto fail = [&](uint8_t code) { reply(out, {d[0], uint8_t(sub | 0x80), store, slotNo, code}); };
    if (store > 1 || slotNo >= kSlots[store]) return fail(aErrRange);
    uint16_t key = uint16_t(store << 8 | slotNo);
    if (sub == 1 || sub == 2) {
      uint16_t v = sub == 1 ? kSlotCapacity[store] : uint16_t(slots_[key].size());
      reply(out, {d[0], sub, store, slotNo, uint8_t(v >> 8), uint8_t(v)});
      return;
    }
    for (auto& h : handles_)
      if (h.second.store == store && h.second.slot == slotNo) return fail(aErrBusy);
    uint8_t handle = 0;
    while (handles_.count(handle)) ++handle;
    if (handle >= 4) return fail(aErrResource);
    handles_[handle] = Handle{store, slotNo, sub == 4, 0, {}};
    reply(out, {d[0], sub, store, slotNo, handle});
    return;
  }
  if (d.size() < 3) return;
  uint8_t h = d[2];
  auto it = handles_.find(h);
  auto fail = [&](uint8_t code) { reply(out, {d[0], uint8_t(sub | 0x80), h, code}); };
  if (sub < 6 || sub > 8) return fail(aErrUnimplemented);
  if (it == handles_.end()) return fail(aErrParam);
  Handle& hd = it->second;
  uint16_t key = uint16_t(hd.store << 8 | hd.slot);
  if (sub == 6) {
    if (d.size() != 3) return fail(aErrPacket);
    if (hd.write) return fail(aErrMode);
    const std::vector<uint8_t>& bytes = slots_[key];
    size_t n = bytes.size() - hd.offset < kSlotChunk ? bytes.size() - hd.offset : kSlotChunk;
    std::vector<uint8_t> data = {d[0], 6, h};
    data.insert(data.end(), bytes.begin() + long(hd.offset), bytes.begin() + long(hd.offset + n));
    hd.offset += n;
    reply(out, std::move(data));
  } else if (sub == 7) {
    if (d.size() < 4 || d.size() > 3 + kSlotChunk) return fail(aErrPacket);
    if (!hd.write) return fail(aErrMode);
    if (hd.written.size() + d.size() - 3 > kSlotCapacity[hd.store]) return fail(aErrOverrun);
    uint8_t sum = 0;
    for (size_t i = 3; i < d.size(); ++i) sum = uint8_t(sum + d[i]);
    hd.written.insert(hd.written.end(), d.begin() + 3, d.end());
    reply(out, {d[0], 7, h, sum});
  } else {
    if (hd.write) slots_[key] = hd.written;
    handles_.erase(it);
    reply(out, {d[0], 8, h, 0});
  }
}

// ---- factory data --------------------------------------------------------------

void SimModule::handleFactory(const std::vector<uint8_t>& d, SimOutput* out) {
  if (d.size() < 2) return;
  uint8_t b = d[1];
  if (b == 0x20) {
    // End of a transfer: the host's count must match what travelled.
    if (d.size() != 4) return;
    size_t count = size_t(d[2]) << 8 | d[3];
    uint8_t err = 0;
    if (factoryKind_ & 0x10) {
      if (count != factoryIn_.size()) err = aErrSize;
      else factory_[factoryKind_ & 0x0F] = factoryIn_;
    } else if (factoryKind_ & 0x40) {
      if (count != factoryOut_) err = aErrSize;
    } else {
      err = aErrMode;
    }
    factoryKind_ = 0;
    factoryIn_.clear();
    if (err) reply(out, {d[0], 0xA0, err});
    else reply(out, {d[0], 0x20});
    return;
  }
  uint8_t kind = b & 0x0F;
  bool first = b & 0x40, write = b & 0x10;
  if (write) {
    if (first) {
      factoryIn_.clear();
      factoryKind_ = uint8_t(kind | 0x10);
    } else if (factoryKind_ != (kind | 0x10)) {
      reply(out, {d[0], uint8_t(kind | 0x80), uint8_t(aErrMode)});
      return;
    }
    if (d.size() > 2 + kFactoryChunk || factoryIn_.size() + d.size() - 2 > 0xFFFF) {
      reply(out, {d[0], uint8_t(kind | 0x80), uint8_t(aErrOverrun)});
      return;
    }
    factoryIn_.insert(factoryIn_.end(), d.begin() + 2, d.end());
    reply(out, {d[0], kind});
    return;
  }
  if (first) {
    factoryOut_ = 0;
    factoryKind_ = uint8_t(kind | 0x40);
  } else if (factoryKind_ != (kind | 0x40)) {
    reply(out, {d[0], uint8_t(kind | 0x80), uint8_t(aErrMode)});
    return;
  }
  const std::vector<uint8_t>& src = factory_[kind];
  size_t n = src.size() - factoryOut_ < kFactoryChunk ? src.size() - factoryOut_ : kFactoryChunk;
  std::vector<uint8_t> data = {d[0], kind};
  data.insert(data.end(), src.begin() + long(factoryOut_), src.begin() + long(factoryOut_ + n));
  factoryOut_ += n;
  reply(out, std::move(data));
}
