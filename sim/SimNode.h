// One simulated device as the host reaches it: its link module (the module at
// the other end of the link) and, for a routing device, further modules on
// the link module's I2C bus. Packets the host sends to a bus module's address
// over the routing device's link are answered by that module; the link
// module's I2C entity acknowledges exactly the bus addresses where a module
// answers. The node can be attached to a SimDevice as its packet handler; it
// then also sends stream samples on a thread of its own and carries out the
// modules' events through the transport's hooks.
#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "SimDevice.h"
#include "SimModule.h"

class SimNode {
 public:
  // What the transport does for the node's events; any may be empty.
  struct Hooks {
    std::function<void()> dropLink;  // close the host's current connection
    // USB: leave the bus, come back after downMs under the serial number.
    std::function<void(uint32_t serial, uint32_t downMs)> reenumerate;
    // The in-use fault: the device is held by another host, so the transport
    // refuses whoever connects (USB: the interface claim fails; TCP: each
    // connection is closed at once). Without it the device only stays silent,
    // as on a serial line, which cannot refuse anyone.
    std::function<void()> refuseConnections;
  };

  explicit SimNode(const SimModule::Config& linkModule);
  ~SimNode();
  SimNode(const SimNode&) = delete;
  SimNode& operator=(const SimNode&) = delete;

  // A module on the bus; its address must be even, non-zero and free.
  // Returns null otherwise.
  SimModule* addBusModule(const SimModule::Config& config);
  SimModule& linkModule() { return *link_; }
  SimModule* module(uint8_t address);

  // Transport-independent use: one host packet in, the answers out.
  void handle(const SimPacket& packet, SimOutput* out);
  void tick(uint64_t nowMs, SimOutput* out);

  // Serves the node through device (its handler), with hooks for events.
  // The device must outlive the node or detach() must be called first.
  void attach(SimDevice& device, Hooks hooks);
  void detach();

  // Serialises access to the modules for callers that inspect them while the
  // node is attached.
  std::mutex& lock() { return lock_; }

  // How often the link module has come back from being away (after a reset
  // or a reboot that dropped its link), for tests that wait for it.
  uint32_t comebacks();

 private:
  bool handlePacket(SimDevice& device, const SimPacket& packet);
  void apply(SimDevice& device, SimOutput& out);
  void run();

  std::mutex lock_;  // the modules and downUntil_
  std::unique_ptr<SimModule> link_;
  std::map<uint8_t, std::unique_ptr<SimModule>> bus_;
  std::map<uint8_t, uint64_t> downUntil_;  // bus modules away after a reset or reboot

  std::mutex runLock_;  // everything below
  std::condition_variable wake_;
  SimDevice* device_ = nullptr;
  Hooks hooks_;
  uint64_t resumeAt_ = 0;  // the link module is away until then (0: it is not)
  uint32_t comebacks_ = 0;
  bool stop_ = false;
  std::thread thread_;
};
