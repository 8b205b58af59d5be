#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ftp/ftp_server.h"
#include "net/socket_handle.h"
#include "tests/ftp/ftp_test_support.h"
#include "tests/ftp/tls_test_support.h"

namespace {

constexpr const char* kOpening = "150 File status okay; about to open data connection.\r\n";
constexpr const char* kClosing = "226 Closing data connection.\r\n";

// The fixture's server with a second binding, on which TLS starts at connect.
class ImplicitTlsTest : public FtpServerTest {
 protected:
  ImplicitTlsTest() {
    server_.LoadTlsCertificate(certificate_.CertificateFile(), certificate_.KeyFile());
    TQnSocketHandle probe;  // a port that was free a moment ago
    probe.OpenSocket();
    probe.SetIP("127.0.0.1");
    probe.SetPort(0);
    probe.BindLocal();
    implicit_port_ = probe.Port();
    probe.ReleaseSocket();
    TQnSocketHandle& binding = server_.Bindings().AddBinding();
    binding.SetIP("127.0.0.1");
    binding.SetPort(implicit_port_);
    server_.SetImplicitTlsPort(implicit_port_);
    Start();
  }

  TestCertificate certificate_;
  int implicit_port_ = 0;
};

TEST_F(ImplicitTlsTest, TlsStartsAtConnectAndDataIsProtectedByDefault) {
  tree_.Put("/f", "sealed");
  FtpControl control(implicit_port_);
  TlsClient tls(control.Connection());  // before any byte of the server's
  ASSERT_TRUE(tls.HandshakeDone());
  EXPECT_EQ(tls.ReadReply(), "220 QNT FTP Server ready.\r\n");
  const Step kSteps[] = {
      {"AUTH TLS", "503 Already using TLS.\r\n"},
      {"USER user", "331 User name okay, need password.\r\n"},
      {"PASS secret", "230 User logged in, proceed.\r\n"},
  };
  for (const Step& step : kSteps) EXPECT_EQ(tls.Command(step.send), step.want) << step.send;

  // No PBSZ and PROT: the data connection runs TLS all the same.
  TQnTCPClient data;
  data.SetHost("127.0.0.1");
  data.SetPort(PassivePort(tls.Command("PASV")));
  EXPECT_EQ(tls.Command("RETR f"), kOpening);
  data.OpenConnection();
  {
    TlsClient link(data, tls.Session());
    ASSERT_TRUE(link.HandshakeDone());
    EXPECT_EQ(link.ReadAll(), "sealed");
  }
  data.CloseConnection();
  EXPECT_EQ(tls.ReadReply(), kClosing);

  // PBSZ and PROT as after AUTH TLS: PROT C turns protection off.
  const Step kProtection[] = {
      {"PROT C", "503 Bad sequence of commands.\r\n"},
      {"PBSZ 0", "200 PBSZ=0\r\n"},
      {"PROT C", "200 Protection level set to Clear.\r\n"},
  };
  for (const Step& step : kProtection) EXPECT_EQ(tls.Command(step.send), step.want) << step.send;
  const int port = PassivePort(tls.Command("PASV"));
  EXPECT_EQ(tls.Command("RETR f"), kOpening);
  EXPECT_EQ(ReadDataFrom(port), "sealed");
  EXPECT_EQ(tls.ReadReply(), kClosing);
}

TEST_F(ImplicitTlsTest, APlainClientOnTheTlsPortGetsNothingInTheClear) {
  FtpControl plain(implicit_port_);
  plain.Send("USER user");
  EXPECT_TRUE(plain.ClosedByServer());
  // The other binding goes on as before: a plain greeting, AUTH TLS offered.
  std::unique_ptr<FtpControl> control = Connect();
  EXPECT_EQ(control->Command("AUTH TLS"), "234 AUTH TLS successful.\r\n");
}

}  // namespace
