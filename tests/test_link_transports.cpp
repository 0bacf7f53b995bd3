// The link engine over TCP on loopback and over a pseudo-terminal with COBS
// framing, against the simulated device (cases in LinkTransportCases.h).
#include "LinkTransportCases.h"

INSTANTIATE_TEST_SUITE_P(Transports, LinkTransportTest, ::testing::Values(SimTransport::kTcp, SimTransport::kPty),
                         [](const ::testing::TestParamInfo<SimTransport>& transport) {
                           return std::string(SimTransportName(transport.param));
                         });
