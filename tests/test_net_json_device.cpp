// --json for the commands that talk to devices: -D over USB, over TCP/IP and
// through a routing device, and -U, run by device-sim with simulated devices
// visible to the updater. Standard output is read with a real JSON parser and
// its fields are checked against the simulated devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "DeviceSimRunFixture.h"
#include "Subprocess.h"
#include "UpdaterJson.h"

using Json = nlohmann::json;

namespace {

class JsonDevice : public DeviceSimRunTest {
 protected:
  static Json document(const RunResult& r) { return UpdaterDocument(r); }
  // The devices of a -D document, by serial number.
  static std::vector<Json> devices(const Json& doc) {
    std::vector<Json> list;
    if (doc.contains("discover")) list = doc["discover"]["devices"].get<std::vector<Json>>();
    std::sort(list.begin(), list.end(),
              [](const Json& a, const Json& b) { return a.value("serial", "") < b.value("serial", ""); });
    return list;
  }
};

TEST_F(JsonDevice, DiscoveryOverUsbTcpAndThroughARouter) {
  RunResult usb = run({"--usb", "--serial", "40F5849A", "--address", "6", "--model", "0x13", "--version", "2.10.4",
                       "--build", "777", "--name", "Bench \"A\"\t1", "--device", "--usb", "--serial", "00C0FFEE",
                       "--fault", "in-use"},
                      {"-D", "--json"});
  SKIP_IF_NO_SIM(usb);
  ASSERT_EQ(usb.status, 0) << usb.out << usb.err;
  Json doc = document(usb);
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(doc["discover"]["transport"], "USB");
  std::vector<Json> list = devices(doc);
  ASSERT_EQ(list.size(), 2u) << usb.out;
  EXPECT_EQ(list[0]["serial"], "00C0FFEE");
  // The device held by another program, as the text report's "Error (5)" says.
  EXPECT_EQ(list[0]["error"]["cause"], "in_use") << list[0];
  EXPECT_EQ(list[0]["error"]["name"], "aErrBusy") << list[0];
  // What could not be read is not known: null, not 0.0.0, 0 or "".
  for (const char* unknown : {"module", "router", "version", "build", "name"})
    EXPECT_TRUE(list[0][unknown].is_null()) << unknown << ": " << list[0];
  Json expected = {{"transport", "USB"}, {"serial", "40F5849A"}, {"module", 6},     {"router", 0},
                   {"model", 0x13},      {"model_name", "VT-Gateway"},           {"version", "2.10.4"},
                   {"build", 777},       {"name", "Bench \"A\"\t1"},            {"error", nullptr}};
  EXPECT_EQ(list[1], expected);
  // The report lines went to standard error; standard output is the document.
  EXPECT_NE(usb.err.find("Discovered Devices: (USB)"), std::string::npos) << usb.err;

  RunResult tcp = run({"--netns", "--tcp", "--serial", "0BADCAFE", "--address", "8", "--model", "0x0D", "--version",
                       "2.10.3", "--build", "12"},
                      {"-D", "-t", "TCP", "--json"});
  SKIP_IF_NO_SIM(tcp);
  ASSERT_EQ(tcp.status, 0) << tcp.out << tcp.err;
  list = devices(document(tcp));
  ASSERT_EQ(list.size(), 1u) << tcp.out;
  EXPECT_EQ(list[0]["transport"], "TCPIP");
  EXPECT_EQ(list[0]["serial"], "0BADCAFE");
  EXPECT_EQ(list[0]["ip"], "10.77.0.2");
  EXPECT_EQ(list[0]["model_name"], "VT-Ether");
  EXPECT_EQ(list[0]["build"], 12);
  // Below 2.10.4 a device is not asked its name: it is not known.
  EXPECT_TRUE(list[0]["name"].is_null()) << list[0];

  RunResult routed = run({"--usb", "--serial", "52000001", "--address", "2", "--model", "3", "--module", "0x10",
                          "--serial", "52000010", "--version", "2.10.4", "--build", "31", "--model", "4"},
                         {"-D", "-r", "52000001", "--json"});
  SKIP_IF_NO_SIM(routed);
  ASSERT_EQ(routed.status, 0) << routed.out << routed.err;
  doc = document(routed);
  EXPECT_EQ(doc["discover"]["router_serial"], "52000001");
  list = devices(doc);
  ASSERT_EQ(list.size(), 1u) << routed.out;
  EXPECT_EQ(list[0]["serial"], "52000010");
  EXPECT_EQ(list[0]["network_address"], 0x10);
  EXPECT_EQ(list[0]["router_serial"], "52000001");
  EXPECT_EQ(list[0]["model_name"], "VT-IO16");
  EXPECT_EQ(list[0]["build"], 31);

  // A routing device that is not there is an error, not an empty network.
  RunResult absent = run({"--usb", "--serial", "52000001", "--address", "2", "--model", "3"},
                         {"-D", "-r", "0BADCAFE", "--json"});
  SKIP_IF_NO_SIM(absent);
  EXPECT_EQ(absent.status, 1) << absent.out << absent.err;
  doc = document(absent);
  EXPECT_EQ(doc["error"]["cause"], "not_found") << absent.out;
  EXPECT_EQ(doc["error"]["message"], "Routing device 0BADCAFE not found") << absent.out;
}

TEST_F(JsonDevice, UpdateReportsWhatWasSentAndWhatTheDeviceRunsAfterwards) {
  RunResult r = run({"--usb", "--serial", "40F5849A", "--down", "100"},
                    {"-U", "-d", "40F5849A", "-f", generic, "--json"});
  SKIP_IF_NO_SIM(r);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Json doc = document(r);
  EXPECT_EQ(doc["ok"], true);
  Json u = doc["update"];
  EXPECT_EQ(u["serial"], "40F5849A");
  EXPECT_EQ(u["result"], "updated");
  // What it ran before, as the device told it (the simulated device's default build).
  EXPECT_EQ(u["old_build"], 1000);
  EXPECT_EQ(u["new_build"], 3001);
  EXPECT_EQ(u["build"], 3001);
  EXPECT_EQ(u["version"], "2.13.1");
  // Two firmware blocks, each with its four address bytes.
  EXPECT_EQ(u["blocks"], 2);
  EXPECT_EQ(u["bytes"], 3004 + 704);
  EXPECT_TRUE(u["update_time_ms"].is_number_unsigned()) << u;
  EXPECT_EQ(u["confirmed"], Json({{"version", "2.13.1"}, {"build", 3001}}));

  // Through a routing device.
  RunResult routed = run({"--usb", "--serial", "52000001", "--address", "2", "--model", "3", "--module", "0x10",
                          "--serial", "52000010", "--down", "100"},
                         {"-U", "-d", "52000010", "-r", "52000001", "-f", generic, "--json"});
  SKIP_IF_NO_SIM(routed);
  ASSERT_EQ(routed.status, 0) << routed.out << routed.err;
  u = document(routed)["update"];
  EXPECT_EQ(u["transport"], "ROUTED");
  EXPECT_EQ(u["old_build"], 1000);
  EXPECT_EQ(u["serial"], "52000010");
  EXPECT_EQ(u["router_serial"], "52000001");
  EXPECT_EQ(u["confirmed"], Json({{"version", "2.13.1"}, {"build", 3001}}));

  // A device that cannot be reached: a failure document, status 1 as without --json.
  RunResult busy = run({"--netns", "--serial", "1234ABCD", "--fault", "in-use"},
                       {"-U", "-d", "1234ABCD", "-f", generic, "--json"});
  SKIP_IF_NO_SIM(busy);
  EXPECT_EQ(busy.status, 1) << busy.out << busy.err;
  doc = document(busy);
  EXPECT_EQ(doc["ok"], false);
  EXPECT_EQ(doc["update"]["result"], "failed");
  EXPECT_EQ(doc["error"]["cause"], "in_use");
  EXPECT_EQ(doc["error"]["message"],
            "Failed to connect to module [1234ABCD]: the connection was refused or did not come up");
}

// A transfer that fails names its cause in words in the last line and as a
// word in the document, whatever code the step that failed returned.
TEST_F(JsonDevice, FailedTransferNamesItsCause) {
  struct Case {
    const char* fault;
    std::vector<std::string> extra;
    const char* cause;
    const char* words;  // what the message says after "Update of device 1234ABCD failed: "
  } cases[] = {
      {"bad-sum=2:5", {}, "checksum", "checksum mismatch: the device computed "},
      {"data-count-mismatch", {"--no-uei-data"}, "refused_by_device",
       "the device did not take the data: it kept accepting 25 of 26 bytes after 5 tries ["},
      {"error=0x5F:3", {}, "refused_by_device", "the device refused the block at address "},
      {"silent-after=3", {}, "no_answer", "the device stopped answering before anything was sent: "},
      {"silent-after=20", {}, "no_answer", "the device stopped answering during the transfer ["},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    std::vector<std::string> device = {"--netns", "--serial", "1234ABCD", "--down", "100", "--fault", c.fault};
    device.insert(device.end(), c.extra.begin(), c.extra.end());
    RunResult r = run(device, {"-U", "-d", "1234ABCD", "-f", generic, "--json"});
    SKIP_IF_NO_SIM(r);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    Json doc = document(r);
    EXPECT_EQ(doc["update"]["result"], "failed") << doc;
    EXPECT_EQ(doc["error"]["cause"], c.cause) << doc;
    std::string message = doc["error"].value("message", "");
    EXPECT_EQ(message.rfind(std::string("Update of device 1234ABCD failed: ") + c.words, 0), 0u) << message;
    // The same words end standard error: the last line is the cause.
    EXPECT_NE(r.err.find(message + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Birdfile failed validation"), std::string::npos) << r.err;
  }
}

}  // namespace
