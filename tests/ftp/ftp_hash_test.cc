// HASH with OPTS HASH and RANG, and the X* checksum commands, on files the
// application hands over through OnHashFile.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/digest.h"
#include "platform/exceptions.h"
#include "platform/text.h"
#include "tests/ftp/ftp_test_support.h"

namespace {

constexpr int kDataSize = 300000;  // more than one read block

// The tests compute their expected digests from the bytes they name, so a wrong range shows up as
// a different digest.
std::string Hex(TDigestAlgorithm algorithm, const std::string& bytes) {
  TDigest digest(algorithm);
  digest.Update(bytes.data(), bytes.size());
  return digest.HexValue();
}

// A server with Extensions on whose OnHashFile opens the files of the tree;
// "/busy" is held by someone else.
class HashTest : public FtpServerTest {
 protected:
  HashTest() {
    server_.SetExtensions(true);
    // Three outcomes for the server: a stream it owns from here on, an exception whose message it
    // sends with 450, or no stream at all, which it answers with 550.
    server_.OnHashFile = [this](TQnFTPServerThread&, const std::string& path,
                                std::unique_ptr<TStream>& stream) {
      tree_.Record("hash " + path);
      if (path == "/busy") {
        throw EFOpenError("Cannot open file \"/busy\". Resource temporarily unavailable");
      }
      if (std::optional<std::string> content = tree_.Get(path)) {
        stream = std::make_unique<TreeStream>(tree_, path, *content, false);
      }
    };
    // The step i * 7 alone would repeat every 256 bytes; i / 251 shifts it, so byte 0 is 0 but
    // byte 256 is 1, and neighbouring stretches of the file differ.
    for (int i = 0; i < kDataSize; ++i) data_ += static_cast<char>((i * 7 + i / 251) & 0xff);
    tree_.AddFolder("/pub");
    tree_.Put("/pub/data", data_);
    tree_.Put("/empty", "");
  }

  std::string data_;
};

TEST_F(HashTest, FeatListsTheAlgorithmsWithTheSessionsChoiceAndTheXCommands) {
  std::unique_ptr<FtpControl> control = Connect();
  const std::string features = control->Command("FEAT");
  EXPECT_NE(features.find("\r\n HASH SHA-256*;SHA-512;SHA-1;MD5;CRC32\r\n"), std::string::npos)
      << features;
  // The X commands follow UTF8 in one run up to the closing line, so an extra feature between them
  // would fail here.
  EXPECT_NE(features.find(" UTF8\r\n XCRC\r\n XMD5\r\n XSHA1\r\n XSHA256\r\n XSHA512\r\n211 End"),
            std::string::npos)
      << features;
  // Chosen before log-in, as clients do right after FEAT.
  const Step kSteps[] = {
      {"OPTS HASH", "200 SHA-256\r\n"},
      {"OPTS HASH sha-512", "200 SHA-512\r\n"},
      {"OPTS HASH SHA-3", "501 Unknown algorithm, current selection not changed.\r\n"},
      {"OPTS HASH", "200 SHA-512\r\n"},
  };
  // The choice survives a refused name: after SHA-3 the answer is still SHA-512.
  for (const Step& step : kSteps) EXPECT_EQ(control->Command(step.send), step.want) << step.send;
  // The star moves with the choice while the order of the names stays.
  EXPECT_NE(control->Command("FEAT").find(" HASH SHA-256;SHA-512*;SHA-1;MD5;CRC32\r\n"),
            std::string::npos);
  EXPECT_EQ(control->Command("USER user").substr(0, 3), "331");
  EXPECT_EQ(control->Command("PASS secret").substr(0, 3), "230");
  EXPECT_EQ(control->Command("REIN").substr(0, 3), "220");
  EXPECT_EQ(control->Command("OPTS HASH"), "200 SHA-256\r\n");  // a new log-in starts afresh
}

TEST_F(HashTest, HashNamesAlgorithmRangeDigestAndFileAndLetsTheFileGoFirst) {
  std::unique_ptr<FtpControl> control = LoggedIn();
  ASSERT_EQ(control->Command("CWD /pub").substr(0, 3), "250");
  // Each turn hashes the whole file: the range is inclusive, 0-299999 for 300000 bytes, and the
  // name comes back as the client typed it, not as /pub/data.
  for (const TDigestAlgorithm algorithm : kDigestAlgorithms) {
    const std::string name = DigestName(algorithm);
    ASSERT_EQ(control->Command("OPTS HASH " + name), "200 " + name + "\r\n");
    tree_.ClearLog();
    EXPECT_EQ(control->Command("HASH data"),
              StrFormat("213 %s 0-%d %s data\r\n", name.c_str(), kDataSize - 1,
                        Hex(algorithm, data_).c_str()));
    // Read once, and freed before the reply went out.
    EXPECT_EQ(tree_.Log(), (std::vector<std::string>{"hash /pub/data", "freed /pub/data"}));
  }
  // CRC32 is the choice left by the last turn of the loop.
  EXPECT_EQ(control->Command("HASH /empty"),
            "213 CRC32 0-0 00000000 /empty\r\n");  // an empty file: the range of one byte
}

TEST_F(HashTest, RangServesTheNextHashOnly) {
  std::unique_ptr<FtpControl> control = LoggedIn();
  const std::string whole = StrFormat("213 SHA-256 0-%d %s pub/data\r\n", kDataSize - 1,
                                      Hex(TDigestAlgorithm::kSha256, data_).c_str());
  // Both offsets of a RANG are included, so 10 to 19 covers 19 - 10 + 1 = 10 bytes.
  const auto ranged = [this](int first, int last) {
    return StrFormat("213 SHA-256 %d-%d %s pub/data\r\n", first, last,
                     Hex(TDigestAlgorithm::kSha256, data_.substr(first, last - first + 1)).c_str());
  };
  const std::string kSyntax = "501 Syntax error in parameters or arguments.\r\n";
  const std::string kBeyond = "501 The range lies beyond the end of the file.\r\n";
  struct Case {
    std::string send;
    std::string want;
  };
  // The rows build on each other, as a RANG waits in the session for the next HASH. RANG itself
  // does not look at a file: 299990 400000 is accepted, and HASH then cuts it to the last ten
  // bytes. 300000 is the first offset past the end, so that HASH fails. RANG 1 0 withdraws the 100
  // 200 before it.
  const Case kCases[] = {
      {"RANG 10 19", "350 Restarting at 10. Ending at 19.\r\n"},
      {"HASH pub/data", ranged(10, 19)},
      {"HASH pub/data", whole},  // used up
      {"RANG 0 0", "350 Restarting at 0. Ending at 0.\r\n"},
      {"HASH pub/data", ranged(0, 0)},
      {"RANG 299990 400000", "350 Restarting at 299990. Ending at 400000.\r\n"},
      {"HASH pub/data", ranged(299990, kDataSize - 1)},  // cut at the last byte
      {"RANG 300000 300001", "350 Restarting at 300000. Ending at 300001.\r\n"},
      {"HASH pub/data", kBeyond},
      {"HASH pub/data", whole},  // a failed HASH used it up too
      {"RANG 100 200", "350 Restarting at 100. Ending at 200.\r\n"},
      {"RANG 1 0", "350 Restarting at 0. Ending at the end of the file.\r\n"},
      {"HASH pub/data", whole},
      {"RANG 5 4", kSyntax},
      {"RANG 5", kSyntax},
      {"HASH", kSyntax},
  };
  for (const Case& c : kCases) EXPECT_EQ(control->Command(c.send), c.want) << c.send;
}

TEST_F(HashTest, XCommandsDigestFromTheStartUpToTheEndOffset) {
  std::unique_ptr<FtpControl> control = LoggedIn();
  // The end offset here is the first byte left out, unlike that of RANG: 10 and 20 give 20 - 10 =
  // 10 bytes, the same ones as RANG 10 19.
  const auto reply = [this](TDigestAlgorithm algorithm, size_t start, size_t end) {
    return "250 " + Hex(algorithm, data_.substr(start, end - start)) + "\r\n";
  };
  const std::string kSyntax = "501 Syntax error in parameters or arguments.\r\n";
  struct Case {
    std::string send;
    std::string want;
  };
  // An end past the file is cut back to its size, but a start past it is refused. 7 7 is an empty
  // range and yields the digest of no bytes. The closing NOOP shows that the control connection
  // still answers in step after the failures.
  const Case kCases[] = {
      {"XCRC pub/data", reply(TDigestAlgorithm::kCrc32, 0, kDataSize)},
      {"XMD5 /pub/data 1000", reply(TDigestAlgorithm::kMd5, 0, 1000)},
      {"XSHA1 pub/data 1000 270000", reply(TDigestAlgorithm::kSha1, 1000, 270000)},
      {"XSHA256 pub/data, 10, 20", reply(TDigestAlgorithm::kSha256, 10, 20)},
      {"xsha512 \"pub/data\" 5 9", reply(TDigestAlgorithm::kSha512, 5, 9)},
      {"XCRC pub/data 7 7", reply(TDigestAlgorithm::kCrc32, 7, 7)},
      {"XCRC pub/data 400000", reply(TDigestAlgorithm::kCrc32, 0, kDataSize)},
      {"XCRC pub/data 400000 500000", "501 The range lies beyond the end of the file.\r\n"},
      {"XCRC pub/data 20 10", kSyntax},
      {"XMD5", kSyntax},
      {"XMD5 nothing", "550 /nothing: No such file or directory.\r\n"},
      {"XSHA1 busy", "450 Cannot open file \"/busy\". Resource temporarily unavailable\r\n"},
      {"HASH busy", "450 Cannot open file \"/busy\". Resource temporarily unavailable\r\n"},
      {"HASH pub", "550 /pub: No such file or directory.\r\n"},  // a folder
      {"NOOP", "200 NOOP Command successful.\r\n"},
  };
  for (const Case& c : kCases) EXPECT_EQ(control->Command(c.send), c.want) << c.send;
}

TEST_F(HashTest, EveryChecksumCommandNeedsALogIn) {
  std::unique_ptr<FtpControl> control = Connect();
  for (const char* line : {"HASH pub/data", "RANG 0 1", "XCRC pub/data", "XMD5 pub/data",
                           "XSHA1 pub/data", "XSHA256 pub/data", "XSHA512 pub/data"}) {
    EXPECT_EQ(control->Command(line), "530 Not logged in.\r\n") << line;
  }
  // The refusal comes before a file is opened: the handler was never asked for this path.
  EXPECT_FALSE(tree_.Logged("hash /pub/data"));
}

TEST_F(HashTest, WithoutTheEventNothingIsOfferedAndTheCommandsAnswer502) {
  // Extensions stay on; the missing handler alone takes HASH out of FEAT and turns the commands
  // into 502.
  server_.OnHashFile = nullptr;
  std::unique_ptr<FtpControl> control = LoggedIn();
  EXPECT_EQ(control->Command("FEAT").find("HASH"), std::string::npos);
  EXPECT_EQ(control->Command("HASH pub/data"), "502 \"HASH\" Command not implemented.\r\n");
  EXPECT_EQ(control->Command("XCRC pub/data"), "502 \"XCRC\" Command not implemented.\r\n");
}

}  // namespace
