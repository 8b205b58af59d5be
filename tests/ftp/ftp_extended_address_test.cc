// EPSV and EPRT with Extensions on, over IPv4 and IPv6, and what PORT and PASV
// do beside them.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/text.h"
#include "tests/ftp/ftp_test_support.h"

namespace {

constexpr const char* kOpening = "150 File status okay; about to open data connection.\r\n";
constexpr const char* kClosing = "226 Closing data connection.\r\n";
constexpr const char* kSyntax = "501 Syntax error in parameters or arguments.\r\n";
constexpr const char* kOtherHost =
    "500 Illegal EPRT command: the host is not the client's address.\r\n";
// Answers a well-formed EPRT whose port is below 1024 or is the server's own control port.
constexpr const char* kRefusedPort = "504 Command not implemented for that parameter.\r\n";
constexpr const char* kEprtOk = "200 EPRT Command successful.\r\n";

// The port of a "229 Entering Extended Passive Mode (|||port|)" reply, 0 when
// the reply is not that.
int ExtendedPassivePort(const std::string& reply) {
  const std::string head = "229 Entering Extended Passive Mode (|||";
  const std::string tail = "|)\r\n";
  // The size test comes before the compare, so the subtraction there cannot wrap, and it demands
  // at least one character for the port.
  if (reply.rfind(head, 0) != 0 || reply.size() <= head.size() + tail.size() ||
      reply.compare(reply.size() - tail.size(), tail.size(), tail) != 0) {
    // The failure does not stop the test; the caller gets the 0 and its own checks run on.
    ADD_FAILURE() << "not an EPSV reply: " << reply;
    return 0;
  }
  return StrToInt(reply.substr(head.size(), reply.size() - head.size() - tail.size()));
}

// Adds the extended commands to the server of FtpServerTest. Helpers take the host for data
// connections from host_, which stays at IPv4 unless ServeOnIPv6 changes it.
class ExtendedAddressTest : public FtpServerTest {
 protected:
  ExtendedAddressTest() { server_.SetExtensions(true); }

  // Serves on ::1 instead of 127.0.0.1; false (the test then skips) when this
  // machine cannot bind ::1.
  bool ServeOnIPv6() {
    {
      // Binding to port 0 asks the system for any free port, so a port in use cannot be mistaken
      // for a missing address. The probe's lifetime ends with this block, before the server is
      // given the address.
      TQnSocketHandle probe;
      probe.OpenSocket(kSocketTypeStream, kProtocolDefault, kAddressFamilyInet6);
      probe.SetIP("::1");
      probe.SetPort(0);
      if (!probe.AttemptBind()) return false;
    }
    // The server's binding and the data connections must use the same address. The callers do this
    // before they log in, so that the control connection runs over IPv6 as well.
    host_ = "::1";
    server_.Bindings().BindingAt(0).SetIP(host_);
    return true;
  }

  // A download over EPSV and one over EPRT, each checked byte for byte.
  void DownloadBothWays(FtpControl& control) {
    tree_.Put("/f", AllByteValues());
    // The order is that of the protocol: the channel is set up first, 150 announces the transfer,
    // and 226 follows when the data connection is done.
    const int port = ExtendedPassivePort(control.Command("EPSV"));
    EXPECT_EQ(control.Command("RETR f"), kOpening);
    EXPECT_EQ(ReadDataFrom(port, host_), AllByteValues());
    EXPECT_EQ(control.ReadReply(), kClosing);

    // Created before the EPRT goes out, because the argument names its port and the server
    // connects to it for RETR.
    ActiveListener listener(host_);
    EXPECT_EQ(control.Command("EPRT " + listener.EprtArgument()), kEprtOk);
    EXPECT_EQ(control.Command("RETR f"), kOpening);
    EXPECT_EQ(listener.AcceptAndRead(), AllByteValues());
    EXPECT_EQ(control.ReadReply(), kClosing);
  }
};

TEST_F(ExtendedAddressTest, TransfersOverEpsvAndEprtOnIPv4) {
  std::unique_ptr<FtpControl> control = LoggedIn();
  DownloadBothWays(*control);
  // An upload, with the family named as the client may name it.
  const int port = ExtendedPassivePort(control->Command("EPSV 1"));
  EXPECT_EQ(control->Command("STOR up"), kOpening);
  SendDataTo(port, "uploaded", host_);
  EXPECT_EQ(control->ReadReply(), kClosing);
  EXPECT_EQ(tree_.Get("/up"), "uploaded");
}

TEST_F(ExtendedAddressTest, TransfersOverEpsvAndEprtOnIPv6) {
  if (!ServeOnIPv6()) GTEST_SKIP() << "this machine cannot bind ::1";
  std::unique_ptr<FtpControl> control = LoggedIn();
  DownloadBothWays(*control);
  const int port = ExtendedPassivePort(control->Command("EPSV 2"));
  EXPECT_EQ(control->Command("STOR up"), kOpening);
  SendDataTo(port, "uploaded", host_);
  EXPECT_EQ(control->ReadReply(), kClosing);
  EXPECT_EQ(tree_.Get("/up"), "uploaded");
}

// A refused EPRT or EPSV changes nothing: the channel before it still serves.
TEST_F(ExtendedAddressTest, RefusesBadArgumentsOnIPv4AndKeepsTheChannel) {
  std::unique_ptr<FtpControl> control = LoggedIn();
  const std::string control_port = std::to_string(Port());
  const Step kRefused[] = {
      {"EPRT |2|::1|6000|", "522 Network protocol not supported, use (1)\r\n"},
      {"EPRT |3|x|6000|", "522 Network protocol not supported, use (1)\r\n"},
      {"EPRT |1|10.0.0.5|6000|", kOtherHost},
      {"EPRT |1|127.0.0.2|6000|", kOtherHost},
      {"EPRT |1|127.0.0.1|1023|", kRefusedPort},
      {"EPRT |1|127.0.0.1|21|", kRefusedPort},
      {"EPRT |1|127.0.0.1|0|", kSyntax},
      {"EPRT |1|127.0.0.1|65536|", kSyntax},
      {"EPRT |1|127.0.0.1|+6000|", kSyntax},
      {"EPRT |1|127.0.0.1|6000", kSyntax},
      {"EPRT |1|127.0.0.1|6000|x", kSyntax},
      {"EPRT |1|127.0.0.1|60|00|", kSyntax},
      {"EPRT |1|bogus|6000|", kSyntax},
      {"EPRT |1|1.2.3|6000|", kSyntax},
      {"EPRT |1||6000|", kSyntax},
      {"EPRT |x|127.0.0.1|6000|", kSyntax},
      {"EPRT ||127.0.0.1|6000|", kSyntax},
      {"EPRT  |1|127.0.0.1|6000|", kSyntax},  // a blank is no delimiter
      {"EPRT", kSyntax},
      {"EPSV 2", "522 Network protocol not supported, use (1)\r\n"},
      {"EPSV 3", "522 Network protocol not supported, use (1)\r\n"},
      {"EPSV x", kSyntax},
      {"EPSV -1", kSyntax},
  };
  tree_.Put("/f", "content");
  // Opened before the refusals and used after them: RETR works only if none of them replaced or
  // closed the channel.
  const int port = ExtendedPassivePort(control->Command("EPSV"));
  for (const Step& step : kRefused) EXPECT_EQ(control->Command(step.send), step.want) << step.send;
  const std::string own_port = "EPRT |1|127.0.0.1|" + control_port + "|";
  EXPECT_EQ(control->Command(own_port), kRefusedPort) << "the server's own control port";
  EXPECT_EQ(control->Command("RETR f"), kOpening);
  EXPECT_EQ(ReadDataFrom(port), "content");
  EXPECT_EQ(control->ReadReply(), kClosing);

  // Any delimiter from "!" to "~", and the client's address however written.
  for (const char* good : {"EPRT |1|127.0.0.1|6000|", "EPRT !1!127.0.0.1!6000!",
                           "EPRT |1|127.000.0.01|6000|"}) {
    EXPECT_EQ(control->Command(good), kEprtOk) << good;
  }
}

// PORT and PASV cannot name an IPv6 address: over IPv6 they point the client
// to EPRT and EPSV.
TEST_F(ExtendedAddressTest, RefusesBadArgumentsAndTheIPv4CommandsOnIPv6) {
  if (!ServeOnIPv6()) GTEST_SKIP() << "this machine cannot bind ::1";
  std::unique_ptr<FtpControl> control = LoggedIn();
  const Step kRefused[] = {
      {"EPRT |1|127.0.0.1|6000|", "522 Network protocol not supported, use (2)\r\n"},
      {"EPRT |2|::2|6000|", kOtherHost},
      {"EPRT |2|::ffff:127.0.0.1|6000|", kOtherHost},
      {"EPRT |2|::1|80|", kRefusedPort},
      {"EPRT |2|::g|6000|", kSyntax},
      {"EPRT |2|::1%lo|6000|", kSyntax},
      {"EPRT |2|::1|6000", kSyntax},
      {"EPSV 1", "522 Network protocol not supported, use (2)\r\n"},
      {"PASV", "522 Network protocol not supported, use EPSV.\r\n"},
      {"PORT 127,0,0,1,23,112", "522 Network protocol not supported, use EPRT.\r\n"},
  };
  tree_.Put("/f", "content");
  const int port = ExtendedPassivePort(control->Command("EPSV"));
  for (const Step& step : kRefused) EXPECT_EQ(control->Command(step.send), step.want) << step.send;
  EXPECT_EQ(control->Command("RETR f"), kOpening);
  EXPECT_EQ(ReadDataFrom(port, host_), "content");
  EXPECT_EQ(control->ReadReply(), kClosing);
  // The long spelling equals the client's ::1 because the addresses are compared by value.
  EXPECT_EQ(control->Command("EPRT |2|0:0:0:0:0:0:0:1|6000|"), kEprtOk);
  EXPECT_EQ(control->Command("EPRT !2!::1!6000!"), kEprtOk);
}

TEST_F(ExtendedAddressTest, EpsvAllLeavesOnlyEpsvToSetUpDataConnections) {
  std::unique_ptr<FtpControl> control = LoggedIn();
  // The steps build on each other: the first puts the session in a state where the other three are
  // refused. ALL is read without regard to case.
  const Step kSteps[] = {
      {"EPSV all", "200 EPSV ALL command successful.\r\n"},
      {"PASV", "503 PASV not allowed after EPSV ALL.\r\n"},
      {"PORT 127,0,0,1,23,112", "503 PORT not allowed after EPSV ALL.\r\n"},
      {"EPRT |1|127.0.0.1|6000|", "503 EPRT not allowed after EPSV ALL.\r\n"},
  };
  for (const Step& step : kSteps) EXPECT_EQ(control->Command(step.send), step.want) << step.send;
  tree_.Put("/f", "still served");
  const int port = ExtendedPassivePort(control->Command("EPSV"));
  EXPECT_EQ(control->Command("RETR f"), kOpening);
  EXPECT_EQ(ReadDataFrom(port), "still served");
  EXPECT_EQ(control->ReadReply(), kClosing);
}

TEST_F(ExtendedAddressTest, EpsvTakesAPortOfThePassiveRange) {
  int port = 0;
  {
    TQnSocketHandle probe;  // a port that is free now
    probe.OpenSocket();
    probe.SetIP("127.0.0.1");
    // Port 0 lets the system choose; the number is read while the probe is still bound and used
    // after the probe has gone.
    probe.SetPort(0);
    probe.BindLocal();
    port = probe.Port();
  }
  // A range of one port leaves the server no choice, so the reply must name exactly this one.
  server_.SetPassivePortRange(port, port);
  tree_.Put("/f", "ranged");
  std::unique_ptr<FtpControl> control = LoggedIn();
  EXPECT_EQ(ExtendedPassivePort(control->Command("EPSV")), port);
  EXPECT_EQ(control->Command("RETR f"), kOpening);
  EXPECT_EQ(ReadDataFrom(port), "ranged");
  EXPECT_EQ(control->ReadReply(), kClosing);
}

TEST_F(ExtendedAddressTest, BothCommandsNeedALoginAndAreListedInHelp) {
  std::unique_ptr<FtpControl> control = Connect();
  EXPECT_EQ(control->Command("EPSV"), "530 Not logged in.\r\n");
  EXPECT_EQ(control->Command("EPRT |1|127.0.0.1|6000|"), "530 Not logged in.\r\n");
  const std::string help = control->Command("HELP");
  // HELP answers without a log-in. A reply of several lines opens with the code and a dash and
  // closes with the code and a blank, which the first and last checks look for.
  EXPECT_EQ(help.rfind("214-The following commands are recognized:\r\n", 0), 0u) << help;
  for (const char* word : {" USER", " RETR", " SIZE", " EPSV", " EPRT"}) {
    EXPECT_NE(help.find(word), std::string::npos) << word << " missing in " << help;
  }
  const std::string last = "214 HELP Command\r\n";
  EXPECT_EQ(help.substr(help.size() - last.size()), last) << help;
}

// Without Extensions the command set is the classic one.
TEST_F(FtpServerTest, ExtendedAddressCommandsAreUnknownWithoutExtensions) {
  // The test uses FtpServerTest itself, so the constructor that turns Extensions on does not run.
  std::unique_ptr<FtpControl> control = LoggedIn();
  for (const char* line : {"EPSV", "EPSV ALL", "EPRT |1|127.0.0.1|6000|"}) {
    EXPECT_EQ(control->Command(line), "500 Syntax error, command unrecognized.\r\n") << line;
  }
  EXPECT_EQ(control->Command("HELP"), "214 HELP Command\r\n");
  EXPECT_EQ(control->Command("PORT 127,0,0,1,23,112"), "200 PORT Command successful.\r\n");
}

}  // namespace
