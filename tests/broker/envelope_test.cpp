/*
 * Sends an origin and a binary body through envelopeHeader and openEnvelope, and checks that a
 * message one byte short of the header is refused.
 */
#include "broker/envelope.h"

#include <gtest/gtest.h>

namespace quorvel::broker {
namespace {

TEST(EnvelopeTest, OriginAndBodyComeBackAsSent) {
  Origin origin{randomServerId(), 0x0102030405060708ULL, 7, 0xfffffffffffffff0ULL};
  // The length 7 counts the NUL.
  std::string message = envelopeHeader(origin) + std::string("\x81\x05" "a: \0b", 7);
  auto opened = openEnvelope(message);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->origin, origin);
  EXPECT_EQ(message.substr(opened->bodyOffset), std::string("\x81\x05" "a: \0b", 7));
  EXPECT_FALSE(openEnvelope(message.substr(0, envelopeHeaderBytes - 1)));
  EXPECT_NE(randomServerId(), randomServerId());
}

}  // namespace
}  // namespace quorvel::broker
