#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "ftp/ftp_server.h"
#include "platform/exceptions.h"
#include "platform/memory_stream.h"
#include "tests/ftp/ftp_test_support.h"
#include "tests/ftp/tls_test_support.h"

namespace {

constexpr const char* kAuthOk = "234 AUTH TLS successful.\r\n";
constexpr const char* kOpening = "150 File status okay; about to open data connection.\r\n";
constexpr const char* kClosing = "226 Closing data connection.\r\n";
constexpr const char* kAbnormal = "426 Data connection closed abnormally.\r\n";
constexpr const char* kNotReused =
    "425 Can't open data connection: TLS session of the control connection not reused.\r\n";

using NoTlsTest = FtpServerTest;

// Uses the plain fixture, which loads no certificate. The TLS commands must then look just like
// commands the server does not know, even before log-in.
TEST_F(NoTlsTest, WithoutACertificateTheTlsCommandsStayUnknown) {
  EXPECT_FALSE(server_.TlsConfigured());
  std::unique_ptr<FtpControl> control = Connect();
  for (const char* line : {"AUTH TLS", "PBSZ 0", "PROT P", "CCC"}) {
    EXPECT_EQ(control->Command(line), "500 Syntax error, command unrecognized.\r\n") << line;
  }
}

class TlsTest : public FtpServerTest {
 protected:
  // The base class has already built server_, and certificate_ is ready before this body runs. The
  // server is still off at this point.
  TlsTest() { server_.LoadTlsCertificate(certificate_.CertificateFile(), certificate_.KeyFile()); }

  // AUTH TLS and the handshake on a new control connection.
  std::unique_ptr<TlsClient> Secure(FtpControl& control) {
    // AUTH and its 234 still travel in the clear; the handshake starts only after that reply has
    // been read.
    EXPECT_EQ(control.Command("AUTH TLS"), kAuthOk);
    // The TlsClient works on the connection owned by `control`, so `control` must outlive it, and
    // further commands have to go through the TlsClient.
    auto tls = std::make_unique<TlsClient>(control.Connection());
    EXPECT_TRUE(tls->HandshakeDone());
    return tls;
  }
  // Log-in, PBSZ 0 and PROT P over TLS.
  void LogInProtected(TlsClient& tls) {
    EXPECT_EQ(tls.Command("USER user"), "331 User name okay, need password.\r\n");
    EXPECT_EQ(tls.Command("PASS secret"), "230 User logged in, proceed.\r\n");
    // PBSZ has to come before PROT, which is otherwise answered with 503.
    EXPECT_EQ(tls.Command("PBSZ 0"), "200 PBSZ=0\r\n");
    EXPECT_EQ(tls.Command("PROT P"), "200 Protection level set to Private.\r\n");
  }
  // Connects to a passive port of the server.
  static std::unique_ptr<TQnTCPClient> DataConnection(TlsClient& control) {
    // The client is returned with its address set but not yet opened. The caller opens it after
    // the transfer command's 150.
    auto data = std::make_unique<TQnTCPClient>();
    data->SetHost("127.0.0.1");
    data->SetPort(PassivePort(control.Command("PASV")));
    return data;
  }
  // A passive download under PROT P whose data session offers `session`:
  // the bytes and the final reply.
  std::pair<std::string, std::string> Download(TlsClient& control, const std::string& name,
                                               SSL_SESSION* session) {
    std::unique_ptr<TQnTCPClient> data = DataConnection(control);
    EXPECT_EQ(control.Command("RETR " + name), kOpening);
    data->OpenConnection();
    std::string bytes;
    {
      // The inner scope ends the TLS link before the connection under it is closed. A null
      // `session` offers nothing to resume, so the data connection makes a full handshake.
      TlsClient link(*data, session);
      bytes = link.ReadAll();
      // Overwritten by each Download, so a test must look at it before the next one.
      clean_end_ = link.CleanEnd();
    }
    data->CloseConnection();
    return {bytes, control.ReadReply()};
  }

  TestCertificate certificate_;
  bool clean_end_ = false;  // the last Download's data ended with close_notify
};

TEST_F(TlsTest, RepliesOfTheTlsCommandsInEveryState) {
  std::unique_ptr<FtpControl> control = Connect();
  // Sent in the clear on one connection; none of these may switch TLS on, since Secure sends its
  // AUTH TLS on the same connection afterwards.
  const Step kBefore[] = {
      {"PBSZ 0", "503 Bad sequence of commands.\r\n"},
      {"PROT P", "503 Bad sequence of commands.\r\n"},
      {"AUTH", "501 Syntax error in parameters or arguments.\r\n"},
      {"AUTH KERBEROS_V4", "504 AUTH mechanism not supported; use AUTH TLS.\r\n"},
      {"CCC", "534 Request denied for policy reasons.\r\n"},
  };
  for (const Step& step : kBefore) EXPECT_EQ(control->Command(step.send), step.want) << step.send;

  std::unique_ptr<TlsClient> tls = Secure(*control);
  // The order matters, as the rows share one session: PROT is refused until a PBSZ succeeds, and
  // any size asked for is answered with 0. Levels are taken in either case, as "PROT c" shows.
  const Step kAfter[] = {
      {"PROT P", "503 Bad sequence of commands.\r\n"},  // PBSZ first
      {"PBSZ x", "501 Syntax error in parameters or arguments.\r\n"},
      {"PBSZ 4096", "200 PBSZ=0\r\n"},
      {"PROT S", "536 Requested PROT level not supported by mechanism.\r\n"},
      {"PROT E", "536 Requested PROT level not supported by mechanism.\r\n"},
      {"PROT Q", "504 Command not implemented for that parameter.\r\n"},
      {"PROT c", "200 Protection level set to Clear.\r\n"},
      {"PROT P", "200 Protection level set to Private.\r\n"},
      {"AUTH TLS", "503 Already using TLS.\r\n"},
      {"AUTH SSL", "503 Already using TLS.\r\n"},
      {"CCC", "534 Request denied for policy reasons.\r\n"},
      {"USER user", "331 User name okay, need password.\r\n"},
      {"PASS secret", "230 User logged in, proceed.\r\n"},
      // REIN resets the log-in and keeps TLS: the next log-in runs over it.
      {"REIN", "220 Service ready for new user.\r\n"},
      {"PWD", "530 Not logged in.\r\n"},
      {"USER user", "331 User name okay, need password.\r\n"},
      {"PASS secret", "230 User logged in, proceed.\r\n"},
      {"PWD", "257 \"/\" is  is working directory.\r\n"},
  };
  for (const Step& step : kAfter) EXPECT_EQ(tls->Command(step.send), step.want) << step.send;
}

TEST_F(TlsTest, FeatListsTheTlsCommandsWithTheModernCommandSet) {
  server_.SetExtensions(true);  // read when the command table is built
  std::unique_ptr<FtpControl> control = Connect();
  const std::string features = control->Command("FEAT");
  // The line breaks on both sides make each search match a whole feature line with its leading
  // blank, not part of another one.
  for (const char* line : {"\r\n AUTH TLS\r\n", "\r\n PBSZ\r\n", "\r\n PROT\r\n"}) {
    EXPECT_NE(features.find(line), std::string::npos) << line << " in " << features;
  }
  EXPECT_LT(features.find(" AUTH TLS"), features.find(" EPRT"));  // in order of their names
}

TEST_F(TlsTest, AuthTlsCAndAuthSslAreAcceptedToo) {
  for (const char* line : {"AUTH TLS-C", "AUTH ssl"}) {
    // A new connection for each spelling, because a second AUTH on a protected one gets 503.
    std::unique_ptr<FtpControl> control = Connect();
    EXPECT_EQ(control->Command(line), kAuthOk) << line;
    TlsClient tls(control->Connection());
    EXPECT_TRUE(tls.HandshakeDone()) << line;
    EXPECT_EQ(tls.Command("NOOP"), "200 NOOP Command successful.\r\n") << line;
  }
}

TEST_F(TlsTest, ProtectedAndClearTransfersMoveEveryByte) {
  // 536 + 3145728 + 536 = 3146800 bytes. A TLS record holds at most 16384 bytes of content, so
  // each protected transfer needs at least 193 records.
  const std::string bytes = AllByteValues() + std::string(3 << 20, 'x') + AllByteValues();
  tree_.Put("/all.bin", bytes);
  std::unique_ptr<FtpControl> control = Connect();
  std::unique_ptr<TlsClient> tls = Secure(*control);
  LogInProtected(*tls);

  // The name has no slash; the log-in handler's current directory "/" makes it "/all.bin" in the
  // tree.
  const auto [received, final_reply] = Download(*tls, "all.bin", nullptr);
  EXPECT_EQ(final_reply, kClosing);
  EXPECT_TRUE(clean_end_) << "the download ended without close_notify";
  // Compared inside EXPECT_TRUE so that a failure prints two sizes and not megabytes of content.
  EXPECT_TRUE(received == bytes) << received.size() << " bytes of " << bytes.size();

  std::unique_ptr<TQnTCPClient> data = DataConnection(*tls);
  EXPECT_EQ(tls->Command("STOR up.bin"), kOpening);
  data->OpenConnection();
  {
    TlsClient link(*data);
    ASSERT_TRUE(link.HandshakeDone());
    link.Write(bytes);
    // The close_notify marks the upload as complete; without it the server answers 426 and not
    // 226.
    link.Shutdown();
    // The server answers the close_notify with its own.
    link.ReadAll();
    EXPECT_TRUE(link.CleanEnd());
  }
  data->CloseConnection();
  EXPECT_EQ(tls->ReadReply(), kClosing);
  // The content reaches the tree only when the server frees its stream, so this also shows that
  // the stream is freed before the 226 goes out.
  EXPECT_TRUE(tree_.Get("/up.bin") == bytes);

  // PROT C: the data connection is plain again.
  EXPECT_EQ(tls->Command("PROT C"), "200 Protection level set to Clear.\r\n");
  const int port = PassivePort(tls->Command("PASV"));
  EXPECT_EQ(tls->Command("RETR up.bin"), kOpening);
  // Reads without TLS, while the commands and the final reply still run over the protected control
  // connection.
  EXPECT_TRUE(ReadDataFrom(port) == bytes);
  EXPECT_EQ(tls->ReadReply(), kClosing);
}

// A file that shrank after its size was taken: it claims more than it holds.
class ShrunkStream : public TMemoryStream {
 public:
  ShrunkStream(const std::string& content, int64_t claimed)
      : TMemoryStream(content), claimed_(claimed) {}
  int64_t Size() override { return claimed_; }

 private:
  const int64_t claimed_;
};

TEST_F(TlsTest, AProtectedDownloadOfAFileThatShrankSendsWhatWasReadAndFails) {
  // Large enough for the download to be encrypted on a thread of its own.
  const std::string held = AllByteValues() + std::string(5 << 20, 's') + AllByteValues();
  server_.OnRetrieveFile = [&held](TQnFTPServerThread&, const std::string&,
                                   std::unique_ptr<TStream>& stream) {
    stream = std::make_unique<ShrunkStream>(held, int64_t{16} << 20);
  };
  std::unique_ptr<FtpControl> control = Connect();
  std::unique_ptr<TlsClient> tls = Secure(*control);
  LogInProtected(*tls);
  const auto [received, final_reply] = Download(*tls, "shrunk.bin", nullptr);
  EXPECT_TRUE(received == held) << received.size() << " bytes of " << held.size();
  EXPECT_NE(final_reply, kClosing);
  EXPECT_EQ(final_reply.substr(0, 1), "4") << final_reply;
  EXPECT_EQ(tls->Command("NOOP"), "200 NOOP Command successful.\r\n");
}

TEST_F(TlsTest, RequireReuseServesOnlyTheControlConnectionsSession) {
  server_.SetTlsRequireReuse(true);
  tree_.Put("/f", "protected content");
  std::unique_ptr<FtpControl> control = Connect();
  std::unique_ptr<TlsClient> tls = Secure(*control);
  LogInProtected(*tls);
  // A second client of the same server holds a genuine session, but not the one of the control
  // connection that asks for the transfer.
  std::unique_ptr<FtpControl> other_control = Connect();
  std::unique_ptr<TlsClient> other = Secure(*other_control);
  LogInProtected(*other);

  enum Offer { kControl, kFresh, kOtherClient };
  struct Case {
    const char* what;
    Offer offer;
    std::string bytes;
    std::string reply;
  };
  const Case kCases[] = {
      {"the control session", kControl, "protected content", kClosing},
      {"a fresh session", kFresh, "", kNotReused},
      {"another client's session", kOtherClient, "", kNotReused},
      // A ticket is used once; the server gives a new one with each 150.
      {"the control session again", kControl, "protected content", kClosing},
      {"and again", kControl, "protected content", kClosing},
  };
  for (const Case& c : kCases) {
    // Asked for anew in each round, so that a case offers the session the client holds now and not
    // one that an earlier transfer has used.
    SSL_SESSION* session = c.offer == kControl       ? tls->Session()
                           : c.offer == kOtherClient ? other->Session()
                                                     : nullptr;
    // Download expects the 150 in the refused cases too: the server can judge the session only
    // once the data handshake has begun, so the refusal arrives as the final reply, with no bytes.
    const auto [bytes, reply] = Download(*tls, "f", session);
    EXPECT_EQ(bytes, c.bytes) << c.what;
    EXPECT_EQ(reply, c.reply) << c.what;
  }

  // A second control connection that resumes the first one's session is the
  // same client: its data connections resume that session as well.
  std::unique_ptr<FtpControl> again_control = Connect();
  // Done by hand, because Secure has no way to offer a session.
  EXPECT_EQ(again_control->Command("AUTH TLS"), kAuthOk);
  TlsClient again(again_control->Connection(), tls->Session());
  ASSERT_TRUE(again.HandshakeDone());
  EXPECT_TRUE(again.Reused());
  LogInProtected(again);
  EXPECT_EQ(Download(again, "f", again.Session()).second, kClosing);
  // The first control connection must go on working after another one has resumed its session.
  EXPECT_EQ(tls->Command("NOOP"), "200 NOOP Command successful.\r\n");
}

TEST_F(TlsTest, RequireRefusesLogInAndDataInTheClear) {
  server_.SetTlsRequired(true);
  tree_.Put("/f", "secret content");
  std::unique_ptr<FtpControl> control = Connect();
  const char* kRefused = "534 Request denied for policy reasons: use AUTH TLS.\r\n";
  EXPECT_EQ(control->Command("USER user"), kRefused);
  EXPECT_EQ(control->Command("PASS secret"), kRefused);
  // Shows that the refused USER and PASS left the session logged out.
  EXPECT_EQ(control->Command("PWD"), "530 Not logged in.\r\n");

  std::unique_ptr<TlsClient> tls = Secure(*control);
  LogInProtected(*tls);
  EXPECT_EQ(tls->Command("PROT C"), "200 Protection level set to Clear.\r\n");
  // With a passive port ready, the refusals below come from the protection level and not from a
  // missing data connection.
  tls->Command("PASV");
  // Drops the log-in's entry, so a log that is still empty after the loop proves that no event
  // handler recorded anything.
  tree_.ClearLog();
  const char* kNoClearData = "521 Data connection cannot be opened with this PROT setting.\r\n";
  for (const char* line : {"RETR f", "STOR g", "LIST"}) {
    EXPECT_EQ(tls->Command(line), kNoClearData) << line;
  }
  EXPECT_TRUE(tree_.Log().empty()) << "an event ran for a refused transfer";
  EXPECT_EQ(tls->Command("PROT P"), "200 Protection level set to Private.\r\n");
  // The refusals must leave the session usable: once PROT P is back, the same file is served
  // through a new passive port.
  EXPECT_EQ(Download(*tls, "f", nullptr).first, "secret content");
}

// The session thread reads the control connection while the data channel's
// thread writes 226 or 426 on it; both go through the one TLS session (run
// under the thread sanitizer, this shows they never meet inside it).
TEST_F(TlsTest, TransferOutcomesAndCommandsShareTheControlSession) {
  tree_.Put("/small", std::string(20000, 's'));
  std::unique_ptr<FtpControl> control = Connect();
  std::unique_ptr<TlsClient> tls = Secure(*control);
  LogInProtected(*tls);
  // Repeated because the order in which the two threads write may differ from round to round.
  for (int round = 0; round < 20; ++round) {
    // A NOOP right behind the RETR: the session thread reads and answers it
    // while the transfer ends and its 226 goes out.
    std::unique_ptr<TQnTCPClient> data = DataConnection(*tls);
    // Both commands go out in one write, so the NOOP does not wait for the client to read the 150.
    tls->Write("RETR small\r\nNOOP\r\n");
    EXPECT_EQ(tls->ReadReply(), kOpening);
    data->OpenConnection();
    {
      TlsClient link(*data);
      EXPECT_EQ(link.ReadAll().size(), 20000u) << round;
    }
    data->CloseConnection();
    const std::string first = tls->ReadReply();
    const std::string second = tls->ReadReply();
    // Either thread may write first, so both orders pass. Each reply must still arrive whole, as
    // mixed bytes would match neither text.
    EXPECT_EQ(first + second == kClosing + std::string("200 NOOP Command successful.\r\n") ||
                  first + second == std::string("200 NOOP Command successful.\r\n") + kClosing,
              true)
        << first << second;

    // ABOR of an endless download: 426 from the channel, then 226.
    data = DataConnection(*tls);
    EXPECT_EQ(tls->Command("RETR endless"), kOpening);
    data->OpenConnection();
    TlsClient endless(*data);
    // The session must keep answering while the channel is busy with a download that has no end.
    EXPECT_EQ(tls->Command("NOOP"), "200 NOOP Command successful.\r\n");
    EXPECT_EQ(tls->Command("ABOR"), kAbnormal);
    // ABOR yields two replies. Leaving the second unread would put every later reply of the loop
    // one step behind.
    EXPECT_EQ(tls->ReadReply(), kClosing);
    data->CloseConnection();
  }
}

// A command held during a transfer on a TLS control connection waits, as in
// the clear, for the transfer's 226.
TEST_F(TlsTest, ACommandSentBeforeThe226IsAnsweredAfterItOverTls) {
  tree_.Put("/big", std::string(32 << 20, 'b'));
  std::unique_ptr<FtpControl> control = Connect();
  std::unique_ptr<TlsClient> tls = Secure(*control);
  LogInProtected(*tls);
  std::unique_ptr<TQnTCPClient> data = DataConnection(*tls);
  tls->Write("RETR big\r\nPWD\r\n");
  EXPECT_EQ(tls->ReadReply(), kOpening);
  data->OpenConnection();
  {
    TlsClient link(*data);
    EXPECT_EQ(link.ReadAll().size(), size_t{32} << 20);
  }
  data->CloseConnection();
  EXPECT_EQ(tls->ReadReply(), kClosing);
  EXPECT_EQ(tls->ReadReply(), "257 \"/\" is  is working directory.\r\n");
}

// Lines sent in the clear behind an AUTH TLS that waited for a transfer are
// never run as commands of the TLS session.
TEST_F(TlsTest, LinesHeldBehindAHeldAuthTlsAreDropped) {
  server_.OnDeleteFile = [this](TQnFTPServerThread&, const std::string& name) {
    tree_.Record("delete " + name);
  };
  std::unique_ptr<FtpControl> control = LoggedIn();
  const int port = PassivePort(control->Command("PASV"));
  ASSERT_EQ(control->Command("RETR endless"), kOpening);
  TQnTCPClient data;  // never read: the transfer stays running
  data.SetHost("127.0.0.1");
  data.SetPort(port);
  data.OpenConnection();
  control->Connection().WriteText("PWD\r\nAUTH TLS\r\nDELE keep\r\nABOR\r\n");
  EXPECT_EQ(control->ReadReply(), kAbnormal);
  EXPECT_EQ(control->ReadReply(), kClosing);
  EXPECT_EQ(control->ReadReply(), "257 \"/\" is  is working directory.\r\n");
  EXPECT_EQ(control->ReadReply(), kAuthOk);
  TlsClient tls(control->Connection());
  ASSERT_TRUE(tls.HandshakeDone());
  EXPECT_EQ(tls.Command("NOOP"), "200 NOOP Command successful.\r\n");
  EXPECT_FALSE(tree_.Logged("delete /keep"));
  data.CloseConnection();
}

// The regression: a client that starts its data connection's handshake as
// soon as it connects, and reads no reply until the server has answered it,
// sat out a time-out of its own before every protected transfer, since the
// server answered only after the transfer command.
TEST_F(TlsTest, AHandshakeBegunBeforeTheTransferCommandIsAnsweredAtTheNextCommand) {
  server_.SetTlsRequireReuse(true);
  tree_.Put("/f", "protected content");
  std::unique_ptr<FtpControl> control = Connect();
  std::unique_ptr<TlsClient> tls = Secure(*control);
  LogInProtected(*tls);
  // The second data session resumes with the ticket that came with the first 150.
  for (int transfer = 0; transfer < 2; ++transfer) {
    std::unique_ptr<TQnTCPClient> data = DataConnection(*tls);
    data->OpenConnection();
    SSL_SESSION* session = tls->Session();
    std::unique_ptr<TlsClient> link;
    std::atomic<bool> done{false};
    std::thread handshake([&] {
      link = std::make_unique<TlsClient>(*data, session);
      done = true;
    });
    // Commands that are no transfer command, as a client sends while it waits.
    EXPECT_TRUE(WaitUntil([&] {
      EXPECT_EQ(tls->Command("NOOP"), "200 NOOP Command successful.\r\n");
      return done.load();
    })) << transfer;
    handshake.join();
    ASSERT_TRUE(link->HandshakeDone()) << transfer;
    EXPECT_EQ(tls->Command("RETR f"), kOpening) << transfer;
    EXPECT_EQ(link->ReadAll(), "protected content") << transfer;
    EXPECT_EQ(tls->ReadReply(), kClosing) << transfer;
    link.reset();
    data->CloseConnection();
  }
}

TEST_F(TlsTest, AnEarlyDataConnectionThatFailsOrExpiresFailsItsTransferCommandOnly) {
  server_.SetPassiveWaitTime(500);
  tree_.Put("/f", "never sent");
  std::unique_ptr<FtpControl> control = Connect();
  std::unique_ptr<TlsClient> tls = Secure(*control);
  LogInProtected(*tls);
  struct Case {
    const char* what;
    std::string bytes;  // on the data connection before the transfer command
    bool expire;        // the passive wait runs out before it
    const char* replies;
  };
  const Case kCases[] = {
      {"garbage", "GET / HTTP/1.0\r\n\r\n", false,
       "150 File status okay; about to open data connection.\r\n"
       "425 Can't open data connection: TLS handshake failed.\r\n"},
      {"half a client hello, then the listener expires",
       std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), true,
       "425 Can't open data connection.\r\n"},
  };
  for (const Case& c : kCases) {
    std::unique_ptr<TQnTCPClient> data = DataConnection(*tls);
    data->OpenConnection();
    data->WriteText(c.bytes);
    // The server takes the connection at the next command, and closes it
    // when its listener expires.
    EXPECT_TRUE(WaitUntil([&] {
      EXPECT_EQ(tls->Command("NOOP"), "200 NOOP Command successful.\r\n");
      if (!c.expire) return true;
      try {
        data->ProbeClosed(false);
        return !data->IsConnected();
      } catch (const EQnException&) {
        return true;  // reset
      }
    })) << c.what;
    std::string replies = tls->Command("RETR f");
    if (replies.rfind("150 ", 0) == 0) replies += tls->ReadReply();
    EXPECT_EQ(replies, c.replies) << c.what;
    data->CloseConnection();
  }
  EXPECT_EQ(tls->Command("NOOP"), "200 NOOP Command successful.\r\n");
}

TEST_F(TlsTest, AborDuringADataHandshakeAnswersAsAnAbortedTransfer) {
  tree_.Put("/f", "never sent");
  std::unique_ptr<FtpControl> control = Connect();
  std::unique_ptr<TlsClient> tls = Secure(*control);
  LogInProtected(*tls);
  std::unique_ptr<TQnTCPClient> data = DataConnection(*tls);
  EXPECT_EQ(tls->Command("RETR f"), kOpening);
  data->OpenConnection();  // connected, but no client hello follows
  // The channel is waiting for a handshake that never starts, and the abort has to end that wait.
  // The replies are the same as for a transfer already under way.
  EXPECT_EQ(tls->Command("ABOR"), kAbnormal);
  EXPECT_EQ(tls->ReadReply(), kClosing);
  // Checked without waiting: the stream must be freed by the time the 226 has been read.
  EXPECT_TRUE(tree_.Logged("freed /f"));
  data->CloseConnection();
}

// The regression: a protected upload whose client sent nothing more held its
// file for good, as the channel waited for records without a limit.
TEST_F(TlsTest, DataTimeoutEndsAProtectedTransferSilentAnywhereAndReleasesItsFile) {
  // Short enough for a quick test, long enough for the client's handshake under
  // a sanitizer on a busy machine.
  server_.SetDataTimeout(1000);
  std::unique_ptr<FtpControl> control = Connect();
  std::unique_ptr<TlsClient> tls = Secure(*control);
  LogInProtected(*tls);
  enum Silence { kBeforeTheHandshake, kAfterTenBytes, kInsideARecord, kReadingNothing };
  struct Case {
    const char* what;
    const char* command;
    Silence silence;
    const char* reply;
    const char* freed;
    const char* file;  // the upload's, nullptr for a download
    const char* left;  // what the upload left in it
  };
  const Case kCases[] = {
      {"no client hello", "STOR a", kBeforeTheHandshake,
       "425 Can't open data connection: TLS handshake failed.\r\n", "freed /a", "/a", ""},
      {"an upload silent after ten bytes", "STOR b", kAfterTenBytes, kAbnormal, "freed /b", "/b",
       "0123456789"},
      {"an upload silent inside a record", "STOR c", kInsideARecord, kAbnormal, "freed /c", "/c",
       ""},
      {"a download nobody reads", "RETR endless", kReadingNothing, kAbnormal, "freed endless",
       nullptr, nullptr},
  };
  for (const Case& c : kCases) {
    std::unique_ptr<TQnTCPClient> data = DataConnection(*tls);
    EXPECT_EQ(tls->Command(c.command), kOpening) << c.what;
    data->OpenConnection();
    std::unique_ptr<TlsClient> link;
    if (c.silence != kBeforeTheHandshake) link = std::make_unique<TlsClient>(*data);
    if (c.silence == kAfterTenBytes) link->Write("0123456789");
    if (c.silence == kInsideARecord) {
      // The header of a record of 256 bytes, and ten of them.
      data->WriteText(std::string("\x17\x03\x03\x01\x00", 5) + "0123456789");
    }
    EXPECT_EQ(tls->ReadReply(), c.reply) << c.what;
    EXPECT_TRUE(WaitUntil([&] { return tree_.Logged(c.freed); })) << c.what;
    if (c.file != nullptr) {
      EXPECT_EQ(tree_.Get(c.file), c.left) << c.what;
    }
    link.reset();
    data->CloseConnection();
  }
  EXPECT_EQ(tls->Command("NOOP"), "200 NOOP Command successful.\r\n");
}

TEST_F(TlsTest, HostileHandshakesEndTheirSessionOnly) {
  // Short enough for a quick test, long enough for the served client's handshake
  // under a sanitizer on a busy machine.
  server_.SetTlsHandshakeWaitTime(1000);
  struct Case {
    const char* what;
    std::string bytes;  // sent after 234
  };
  // The length 11 is given because the bytes contain zeros; without it the string would end after
  // four bytes.
  const Case kCases[] = {
      {"garbage", "GET / HTTP/1.0\r\n\r\nPASS secret\r\n"},
      {"nothing (a stalled handshake)", ""},
      {"half a client hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)},
  };
  for (const Case& c : kCases) {
    std::unique_ptr<FtpControl> hostile = Connect();
    EXPECT_EQ(hostile->Command("AUTH TLS"), kAuthOk) << c.what;
    // Goes straight onto the raw connection, where the server expects a handshake. The stalled
    // case sends nothing and relies on the handshake time limit alone.
    if (!c.bytes.empty()) hostile->Connection().WriteText(c.bytes);
    // Meanwhile another client is served.
    std::unique_ptr<FtpControl> control = Connect();
    std::unique_ptr<TlsClient> tls = Secure(*control);
    EXPECT_EQ(tls->Command("NOOP"), "200 NOOP Command successful.\r\n") << c.what;
    // The read behind this waits up to 10000 ms, well beyond the 1000 ms the server allows for a
    // handshake.
    EXPECT_TRUE(hostile->ClosedByServer()) << c.what;
  }
  // Polled, since a session's thread may take a moment to end after its connection is closed.
  // Three rounds opened six sessions in all.
  EXPECT_TRUE(WaitUntil([this] { return server_.SessionThreads().HasFewerThan(3); }));
}

TEST_F(TlsTest, APeerGoneWithoutCloseNotifyOrAForgedRecordEndsItsTransferOrSession) {
  std::unique_ptr<FtpControl> control = Connect();
  std::unique_ptr<TlsClient> tls = Secure(*control);
  LogInProtected(*tls);
  // An upload cut off without close_notify: it fails, whatever arrived.
  std::unique_ptr<TQnTCPClient> data = DataConnection(*tls);
  EXPECT_EQ(tls->Command("STOR cut.bin"), kOpening);
  data->OpenConnection();
  {
    // The link goes out of scope without Shutdown, unlike in a complete upload.
    TlsClient link(*data);
    link.Write(std::string(100000, 'c'));
  }
  data->CloseConnection();
  EXPECT_EQ(tls->ReadReply(), kAbnormal);
  // Even a failed upload must free its stream. The session survives, as the NOOP below shows.
  EXPECT_TRUE(WaitUntil([this] { return tree_.Logged("freed /cut.bin"); }));
  EXPECT_EQ(tls->Command("NOOP"), "200 NOOP Command successful.\r\n");

  // A record that does not decrypt ends its session, and only that one.
  std::unique_ptr<FtpControl> forged_control = Connect();
  std::unique_ptr<TlsClient> forged = Secure(*forged_control);
  // Proves that the session works before the bad record arrives, so the close can be put down to
  // that record.
  EXPECT_EQ(forged->Command("NOOP"), "200 NOOP Command successful.\r\n");
  // Written past the TlsClient, directly on the connection below it. The length 5 keeps the zero
  // byte inside the string, which would otherwise stop after three bytes.
  forged_control->Connection().WriteText(std::string("\x17\x03\x03\x00\x20", 5) +
                                         std::string(32, 'x'));
  EXPECT_TRUE(forged_control->ClosedByServer());
  EXPECT_EQ(tls->Command("NOOP"), "200 NOOP Command successful.\r\n");

  // The control connection closed without close_notify: the session ends.
  control->Close();
  // Fewer than one means none at all: the forged session must be gone too, not just the one closed
  // here.
  EXPECT_TRUE(WaitUntil([this] { return server_.SessionThreads().HasFewerThan(1); }));
}

int OpenDescriptorCount() {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                        std::filesystem::directory_iterator()));
}

TEST_F(TlsTest, AKickedTlsSessionIsToldOverTlsAndClosesWithItsDescriptors) {
  tree_.Put("/big.bin", std::string(16 << 20, 'x'));  // more than the sockets hold
  Start();
  const int before = OpenDescriptorCount();
  for (const bool transferring : {false, true}) {
    std::unique_ptr<FtpControl> control = Connect();
    std::unique_ptr<TlsClient> tls = Secure(*control);
    LogInProtected(*tls);
    std::unique_ptr<TQnTCPClient> data;
    std::unique_ptr<TlsClient> link;
    if (transferring) {
      data = DataConnection(*tls);
      EXPECT_EQ(tls->Command("RETR big.bin"), kOpening);
      data->OpenConnection();
      link = std::make_unique<TlsClient>(*data);
      ASSERT_TRUE(link->HandshakeDone());
    }
    const std::vector<TQnSessionSnapshot> sessions = server_.Snapshot().sessions;
    ASSERT_EQ(sessions.size(), 1u);
    ASSERT_TRUE(server_.KickSession(sessions[0].id));
    if (transferring) {
      EXPECT_EQ(tls->ReadReply(), kAbnormal);
    }
    EXPECT_EQ(tls->ReadReply(), "421 Disconnected by the operator, closing control connection.\r\n")
        << "transferring: " << transferring;
    EXPECT_EQ(tls->ReadLine(), "");  // closed
    link.reset();
    tls.reset();
    control.reset();
    data.reset();
    for (int i = 0; i < 500 && (!server_.Snapshot().sessions.empty() ||
                                OpenDescriptorCount() != before); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(server_.Snapshot().sessions.empty()) << "transferring: " << transferring;
    EXPECT_EQ(OpenDescriptorCount(), before) << "transferring: " << transferring;
  }
}

}  // namespace
