#include "SimDevice.h"

#include <algorithm>
#include <chrono>

#include "aLink.h"

namespace {

const size_t kMaxRecorded = 65536;

uint64_t sNowMs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

std::vector<uint8_t> sWire(uint8_t address, const uint8_t* data, size_t length) {
  std::vector<uint8_t> bytes;
  bytes.reserve(length + 2);
  bytes.push_back(address);
  bytes.push_back(uint8_t(length));
  bytes.insert(bytes.end(), data, data + length);
  return bytes;
}

bool sIsHeartbeatAnswer(const SimPacket& p) {
  return p.data.size() == 2 && p.data[0] == 0 && (p.data[1] == 2 || p.data[1] == 3);
}

}  // namespace

SimDevice::SimDevice(const Config& config) : config_(config), assembler_(aPacket_Create()) {
  nextHeartbeatMs_ = sNowMs() + config_.heartbeatMs;
  worker_ = std::thread([this] { workerLoop(); });
}

SimDevice::~SimDevice() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  worker_.join();
  aPacket_Destroy(&assembler_);
}

void SimDevice::attach(Sink sink) {
  std::lock_guard<std::mutex> guard(sinkLock_);
  sink_ = std::move(sink);
  aPacket_Reset(assembler_);
  {
    std::lock_guard<std::mutex> g(lock_);
    nextHeartbeatMs_ = sNowMs() + config_.heartbeatMs;
  }
  changed_.notify_all();
}

void SimDevice::detach() {
  std::lock_guard<std::mutex> guard(sinkLock_);
  sink_ = nullptr;
  changed_.notify_all();
}

bool SimDevice::attached() {
  std::lock_guard<std::mutex> guard(sinkLock_);
  return bool(sink_);
}

void SimDevice::emit(const uint8_t* bytes, size_t length) {
  std::lock_guard<std::mutex> guard(sinkLock_);
  if (sink_) sink_(bytes, length);
}

void SimDevice::receive(const uint8_t* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (aPacket_AddByte(assembler_, bytes[i]) != aErrNone) {
      // A device cannot resynchronise a host; it drops what it cannot parse.
      aPacket_Reset(assembler_);
      continue;
    }
    if (!aPacket_IsComplete(assembler_)) continue;
    SimPacket packet;
    packet.address = assembler_->address;
    packet.data.assign(assembler_->data, assembler_->data + assembler_->dataSize);
    aPacket_Reset(assembler_);
    handlePacket(packet);
  }
}

void SimDevice::handlePacket(const SimPacket& packet) {
  PacketHandler handler;
  bool silent;
  {
    std::lock_guard<std::mutex> guard(lock_);
    received_.push_back(packet);
    if (received_.size() > kMaxRecorded) received_.pop_front();
    ++receivedCount_;
    ++generation_;
    silent = silent_;
    handler = handler_;
    if (packet.address == cmdFORCEROUTE && packet.data.size() == 1) routeValues_.push_back(packet.data[0]);
    if (packet.address == cmdMAGIC && packet.data.empty()) ++identityQueries_;
    if (packet.address == config_.address && sIsHeartbeatAnswer(packet)) {
      if (expectedHeartbeatAnswer_ == packet.data[1]) {
        ++heartbeatAnswersOk_;
      } else {
        ++heartbeatAnswersBad_;
      }
      expectedHeartbeatAnswer_ = -1;
    }
  }
  changed_.notify_all();
  if (silent) return;
  if (packet.address == cmdFORCEROUTE) return;
  if (packet.address == cmdMAGIC) {
    if (packet.data.empty()) send(config_.address, nullptr, 0);
    return;
  }
  if (packet.address == config_.address && sIsHeartbeatAnswer(packet)) return;
  if (handler && handler(*this, packet)) return;
  if (!handler && config_.echo && packet.address == config_.address) {
    send(config_.address, packet.data.data(), packet.data.size());
  }
}

void SimDevice::send(uint8_t address, const uint8_t* data, size_t length) {
  if (length > aPACKET_MAX_DATA) return;
  std::vector<uint8_t> bytes = sWire(address, data, length);
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (silent_) return;
    if (replyDelayMs_ || !delayed_.empty()) {
      // Late answers keep their order behind earlier late answers.
      delayed_.push_back(Timed{sNowMs() + replyDelayMs_, std::move(bytes)});
      changed_.notify_all();
      return;
    }
  }
  emit(bytes.data(), bytes.size());
}

void SimDevice::sendRaw(const std::vector<uint8_t>& bytes) { emit(bytes.data(), bytes.size()); }

void SimDevice::sendGarbage() {
  // Address, then a length of 0x3F that no packet can have, then filler.
  const std::vector<uint8_t> garbage = {config_.address, 0x3F, 0x11, 0x22, 0x33, 0x44, 0x55};
  sendRaw(garbage);
}

void SimDevice::sendOddAddress() { sendRaw({uint8_t(config_.address | 1), 0x00}); }

void SimDevice::setHandler(PacketHandler handler) {
  std::lock_guard<std::mutex> guard(lock_);
  handler_ = std::move(handler);
}

void SimDevice::setSilent(bool silent) {
  std::lock_guard<std::mutex> guard(lock_);
  silent_ = silent;
  if (silent) delayed_.clear();
}

void SimDevice::setReplyDelayMs(uint32_t ms) {
  std::lock_guard<std::mutex> guard(lock_);
  replyDelayMs_ = ms;
}

void SimDevice::setHeartbeatMs(uint32_t ms) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    config_.heartbeatMs = ms;
    nextHeartbeatMs_ = sNowMs() + ms;
  }
  changed_.notify_all();
}

void SimDevice::workerLoop() {
  std::unique_lock<std::mutex> guard(lock_);
  while (!stopping_) {
    uint64_t now = sNowMs();
    std::vector<std::vector<uint8_t>> due;
    while (!delayed_.empty() && delayed_.front().dueMs <= now) {
      due.push_back(std::move(delayed_.front().bytes));
      delayed_.pop_front();
    }
    if (config_.heartbeatMs && now >= nextHeartbeatMs_) {
      nextHeartbeatMs_ = now + config_.heartbeatMs;
      if (!silent_) {
        // Heartbeats alternate between up (0) and down (1).
        uint8_t hb[2] = {0, nextHeartbeat_};
        expectedHeartbeatAnswer_ = nextHeartbeat_ + 2;
        nextHeartbeat_ ^= 1;
        ++heartbeatsSent_;
        ++generation_;
        due.push_back(sWire(config_.address, hb, 2));
      }
    }
    if (!due.empty()) {
      guard.unlock();
      for (auto& b : due) emit(b.data(), b.size());
      guard.lock();
      continue;
    }
    uint64_t wake = UINT64_MAX;
    if (!delayed_.empty()) wake = delayed_.front().dueMs;
    if (config_.heartbeatMs) wake = std::min(wake, nextHeartbeatMs_);
    if (wake == UINT64_MAX) {
      changed_.wait(guard);
    } else if (wake > now) {
      changed_.wait_for(guard, std::chrono::milliseconds(wake - now));
    }
  }
}

std::vector<SimPacket> SimDevice::received() {
  std::lock_guard<std::mutex> guard(lock_);
  return std::vector<SimPacket>(received_.begin(), received_.end());
}

uint64_t SimDevice::receivedCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return receivedCount_;
}

std::vector<uint8_t> SimDevice::routeValues() {
  std::lock_guard<std::mutex> guard(lock_);
  return routeValues_;
}

uint64_t SimDevice::identityQueries() {
  std::lock_guard<std::mutex> guard(lock_);
  return identityQueries_;
}

uint64_t SimDevice::heartbeatsSent() {
  std::lock_guard<std::mutex> guard(lock_);
  return heartbeatsSent_;
}

uint64_t SimDevice::heartbeatAnswersOk() {
  std::lock_guard<std::mutex> guard(lock_);
  return heartbeatAnswersOk_;
}

uint64_t SimDevice::heartbeatAnswersBad() {
  std::lock_guard<std::mutex> guard(lock_);
  return heartbeatAnswersBad_;
}

void SimDevice::clearRecords() {
  std::lock_guard<std::mutex> guard(lock_);
  received_.clear();
  receivedCount_ = 0;
  routeValues_.clear();
  identityQueries_ = 0;
  heartbeatsSent_ = heartbeatAnswersOk_ = heartbeatAnswersBad_ = 0;
}

bool SimDevice::waitFor(const std::function<bool()>& cond, uint32_t timeoutMs) {
  uint64_t deadline = sNowMs() + timeoutMs;
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> guard(lock_);
      seen = generation_;
    }
    if (cond()) return true;
    uint64_t now = sNowMs();
    if (now >= deadline) return false;
    // Woken by every change; the slice covers changes made outside the lock.
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait_for(guard, std::chrono::milliseconds(std::min<uint64_t>(deadline - now, 20)),
                      [&] { return generation_ != seen; });
  }
}
