#include "tlstrust/pem.h"

#include <gtest/gtest.h>

#include "tlstrust/pki.h"

namespace quorvel::tlstrust {
namespace {

std::string bytesOf(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i * 37 + 11));
  return s;
}

TEST(EncodePem, StrictLayoutForEveryLengthModuloThree) {
  for (size_t n : {0u, 1u, 2u, 3u, 47u, 48u, 49u, 138u, 500u}) {
    const std::string der = bytesOf(n);
    const std::string pem = encodePem("PRIVATE KEY", der);
    SCOPED_TRACE(n);
    ASSERT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    ASSERT_GE(pem.size(), 26u);
    EXPECT_EQ(pem.substr(pem.size() - 26), "-----END PRIVATE KEY-----\n");
    // Every body line but the last is exactly 64 characters, and each ends in one "\n".
    std::vector<std::string> lines;
    size_t pos = 0;
    for (size_t nl; (nl = pem.find('\n', pos)) != std::string::npos; pos = nl + 1) lines.push_back(pem.substr(pos, nl - pos));
    EXPECT_EQ(pos, pem.size());
    for (size_t i = 1; i + 2 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 64u);
    if (lines.size() > 2) {
      EXPECT_LE(lines[lines.size() - 2].size(), 64u);
      EXPECT_GT(lines[lines.size() - 2].size(), 0u);
    }
    auto blocks = decodePem(pem);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].type, "PRIVATE KEY");
    EXPECT_EQ(blocks[0].bytes, der);
  }
}

TEST(EncodePem, MatchesOpenSsl) {
  const std::string der = bytesOf(200);
  EXPECT_EQ(encodePem("CERTIFICATE", der), testing::pemBlock("CERTIFICATE", der));
}

TEST(DecodePem, IgnoresTextOutsideBlocksAndKeepsOrder) {
  const std::string text = "leading words\n" + testing::pemBlock("A", "one") + "between\n" +
                           testing::pemBlock("B TYPE", "two") + testing::pemBlock("A", "three") + "trailing";
  auto blocks = decodePem(text);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].type, "A");
  EXPECT_EQ(blocks[0].bytes, "one");
  EXPECT_EQ(blocks[1].type, "B TYPE");
  EXPECT_EQ(blocks[1].bytes, "two");
  EXPECT_EQ(blocks[2].bytes, "three");
}

TEST(DecodePem, ToleratesCrLfHeadersAndMissingFinalNewline) {
  EXPECT_EQ(decodePem("-----BEGIN X-----\r\nb25l\r\n-----END X-----\r\n").at(0).bytes, "one");
  EXPECT_EQ(decodePem("-----BEGIN X-----\nProc-Type: 4,ENCRYPTED\n\nb25l\n-----END X-----").at(0).bytes, "one");
  EXPECT_EQ(decodePem("-----BEGIN X-----\nb2\n5l\n-----END X-----\n").at(0).bytes, "one");
}

TEST(DecodePem, PassesOverMalformedBlocks) {
  const std::string good = testing::pemBlock("GOOD", "ok");
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"end type differs", "-----BEGIN X-----\nb25l\n-----END Y-----\n"},
      {"no end line", "-----BEGIN X-----\nb25l\n"},
      {"bad base64", "-----BEGIN X-----\nb2*l\n-----END X-----\n"},
      {"missing padding", "-----BEGIN X-----\nb24\n-----END X-----\n"},
      {"begin not at line start", "x -----BEGIN X-----\nb25l\n-----END X-----\n"},
      {"begin line without dashes", "-----BEGIN X\nb25l\n-----END X-----\n"},
      {"begin mark alone", "-----BEGIN \nb25l\n-----END X-----\n"},
      {"begin mark and blanks", "-----BEGIN \t \r\nb25l\n-----END -----\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(decodePem(c.text).empty());
    auto blocks = decodePem(c.text + good);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].type, "GOOD");
  }
  // The mark alone as the last line, with and without its line feed.
  EXPECT_TRUE(decodePem("-----BEGIN ").empty());
  EXPECT_TRUE(decodePem("x\n-----BEGIN \n").empty());
}

}  // namespace
}  // namespace quorvel::tlstrust
