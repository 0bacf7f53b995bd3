#include "SimNode.h"

#include <chrono>

namespace {
uint64_t sNowMs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch()).count());
}
}  // namespace

SimNode::SimNode(const SimModule::Config& linkModule) : link_(new SimModule(linkModule)) {
  link_->setBus([this](uint8_t address) {
    // Called with lock_ held, from handle().
    auto it = bus_.find(address);
    if (it == bus_.end()) return false;
    auto down = downUntil_.find(address);
    return down == downUntil_.end() || sNowMs() >= down->second;
  });
}

SimNode::~SimNode() { detach(); }

SimModule* SimNode::addBusModule(const SimModule::Config& config) {
  std::lock_guard<std::mutex> guard(lock_);
  uint8_t a = config.address;
  if (a == 0 || (a & 1) || a == link_->address() || bus_.count(a)) return nullptr;
  // A module on the bus is routed through the routing device: that is the
  // router address it reports (unless one was given).
  SimModule::Config routed = config;
  if (!routed.router) routed.router = link_->address();
  SimModule* m = new SimModule(routed);
  bus_[a].reset(m);
  return m;
}

SimModule* SimNode::module(uint8_t address) {
  std::lock_guard<std::mutex> guard(lock_);
  if (address == link_->address()) return link_.get();
  auto it = bus_.find(address);
  return it == bus_.end() ? nullptr : it->second.get();
}

void SimNode::handle(const SimPacket& packet, SimOutput* out) {
  std::lock_guard<std::mutex> guard(lock_);
  if (packet.address == link_->address()) {
    link_->handle(packet, out);
    return;
  }
  auto it = bus_.find(packet.address);
  if (it == bus_.end()) return;  // nobody there: the routing device drops it
  auto down = downUntil_.find(packet.address);
  if (down != downUntil_.end()) {
    if (sNowMs() < down->second) return;
    downUntil_.erase(down);
  }
  SimOutput routed;
  it->second->handle(packet, &routed);
  // A routed module that resets or reboots is away for a while, but the
  // routing device's link stays up.
  if (routed.dropLink) downUntil_[packet.address] = sNowMs() + routed.downMs;
  out->packets.insert(out->packets.end(), routed.packets.begin(), routed.packets.end());
}

void SimNode::tick(uint64_t nowMs, SimOutput* out) {
  std::lock_guard<std::mutex> guard(lock_);
  link_->tick(nowMs, out);
  for (auto& kv : bus_) kv.second->tick(nowMs, out);
}

void SimNode::attach(SimDevice& device, Hooks hooks) {
  detach();
  std::function<void()> refuse = hooks.refuseConnections;
  {
    std::lock_guard<std::mutex> guard(runLock_);
    device_ = &device;
    hooks_ = std::move(hooks);
    stop_ = false;
    resumeAt_ = 0;
  }
  device.setHandler([this](SimDevice& d, const SimPacket& p) { return handlePacket(d, p); });
  // Held by another host: the transport refuses connections where it can,
  // and whatever reaches the device anyway gets no answer at all, not even to
  // the handshake.
  if (link_->config().faults.interfaceInUse) {
    device.setSilent(true);
    if (refuse) refuse();
  }
  thread_ = std::thread([this] { run(); });
}

void SimNode::detach() {
  SimDevice* device = nullptr;
  {
    std::lock_guard<std::mutex> guard(runLock_);
    device = device_;
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (device) device->setHandler(nullptr);
  std::lock_guard<std::mutex> guard(runLock_);
  device_ = nullptr;
}

bool SimNode::handlePacket(SimDevice& device, const SimPacket& packet) {
  SimOutput out;
  handle(packet, &out);
  apply(device, out);
  return true;
}

void SimNode::apply(SimDevice& device, SimOutput& out) {
  for (const SimPacket& p : out.packets) device.send(p.address, p.data.data(), p.data.size());
  if (!out.dropLink) return;
  Hooks hooks;
  {
    std::lock_guard<std::mutex> guard(runLock_);
    hooks = hooks_;
    resumeAt_ = sNowMs() + (out.downMs ? out.downMs : 1);
  }
  // The module is away: it answers nothing until it is back.
  device.setSilent(true);
  if (out.leaveBus && hooks.reenumerate)
    hooks.reenumerate(out.enumerateSerial, out.downMs);
  else if (hooks.dropLink)
    hooks.dropLink();
  wake_.notify_all();
}

uint32_t SimNode::comebacks() {
  std::lock_guard<std::mutex> guard(runLock_);
  return comebacks_;
}

void SimNode::run() {
  std::unique_lock<std::mutex> guard(runLock_);
  while (!stop_) {
    wake_.wait_for(guard, std::chrono::milliseconds(5));
    if (stop_) break;
    SimDevice* device = device_;
    uint64_t now = sNowMs();
    if (resumeAt_ && now >= resumeAt_ && !link_->config().faults.interfaceInUse) {
      resumeAt_ = 0;
      device->setSilent(false);
      ++comebacks_;
    }
    bool away = resumeAt_ != 0;
    guard.unlock();
    if (!away) {
      SimOutput out;
      tick(now, &out);
      for (const SimPacket& p : out.packets) device->send(p.address, p.data.data(), p.data.size());
    }
    guard.lock();
  }
}
