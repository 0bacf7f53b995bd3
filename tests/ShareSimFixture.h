// A simulated device (a full simulated node on TCP loopback), its direct link,
// and a link server publishing that link, with the caller's first client link
// to it: what the object layer sets up for a link with sharing on. Further
// clients connect with aLink_CreateClient(address(), port(), 0).
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "SimLinkFixture.h"
#include "SimNode.h"
#include "aLinkTestSeam.h"
#include "aPacket.h"
#include "aServer.h"

class ShareSim {
 public:
  static SimModule::Config Module();  // address 4, model 0x13, serial 0x40F5849A

  ShareSim();
  ~ShareSim();
  // Serves the device and publishes it; false with a reason.
  bool start(std::string* why, const SimModule::Config& module = Module());
  // Only serves the device (sim, node), for tests that publish it themselves.
  bool serveDevice(std::string* why, const SimModule::Config& module = Module(),
                   SimTransport transport = SimTransport::kTcp);
  // Destroys the first client link (and with it server and device link).
  void stop();

  uint16_t port() const { return port_; }
  uint32_t address() const { return address_; }  // network byte order
  uint32_t deviceId() const { return deviceId_; }

  std::unique_ptr<SimLink> sim;
  std::unique_ptr<SimNode> node;
  uint32_t clientId = 0;

 private:
  uint32_t deviceId_ = 0;
  uint16_t port_ = 0;
  uint32_t address_ = 0;
};

// A UEI get of the sensor entity's option 1 with the entity index as a tag:
// the reply (a value for index 0, an error for any other) repeats the index,
// so each reply shows whose request it answers.
std::vector<uint8_t> TaggedGet(uint8_t tag);
// The tag of a reply to TaggedGet; -1 when the packet is no such reply.
int ReplyTag(const aPacket* packet);
// The packets of a byte set of the system name (option 32) carrying text:
// whole chunks with the continue flag, then the last.
std::vector<std::vector<uint8_t>> NameSetPackets(const std::string& text, uint8_t index = 0);

// A test fixture with the device served and published, and its link server
// at hand for the server's own state (clients, pools, queue).
class ShareServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(share.start(&why)) << why;
    server = aLinkTestSeam_GetServer(share.deviceId());
    ASSERT_NE(server, nullptr);
  }
  ShareSim share;
  aServer* server = nullptr;
};
