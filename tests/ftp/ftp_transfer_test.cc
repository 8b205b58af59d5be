#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/io_handler_socket.h"
#include "net/socket_handle.h"
#include "platform/date_time.h"
#include "platform/exceptions.h"
#include "platform/text.h"
#include "platform/wake_signal.h"
#include "stack/stack_wrapper.h"
#include "tests/ftp/ftp_test_support.h"

namespace {

constexpr const char* kOpening = "150 File status okay; about to open data connection.\r\n";
constexpr const char* kClosing = "226 Closing data connection.\r\n";
constexpr const char* kAbnormal = "426 Data connection closed abnormally.\r\n";
constexpr const char* kNoChannel = "425 Can't open data connection.\r\n";

class TransferTest : public FtpServerTest {
 protected:
  // A downloaded file, in passive or active mode.
  std::string Download(FtpControl& control, const std::string& name, bool passive) {
    if (passive) return RetrieveFrom(control, Pasv(control), name);
    ActiveListener listener;
    EXPECT_EQ(control.Command("PORT " + listener.PortArgument()),
              "200 PORT Command successful.\r\n");
    EXPECT_EQ(control.Command("RETR " + name), kOpening);
    std::string bytes = listener.AcceptAndRead();
    EXPECT_EQ(control.ReadReply(), kClosing);
    return bytes;
  }
  void Upload(FtpControl& control, const std::string& command, const std::string& bytes,
              bool passive) {
    if (passive) {
      const int port = Pasv(control);
      EXPECT_EQ(control.Command(command), kOpening);
      SendDataTo(port, bytes);
    } else {
      ActiveListener listener;
      EXPECT_EQ(control.Command("PORT " + listener.PortArgument()),
                "200 PORT Command successful.\r\n");
      EXPECT_EQ(control.Command(command), kOpening);
      listener.AcceptAndSend(bytes);
    }
    EXPECT_EQ(control.ReadReply(), kClosing);
  }
  // The PORT command that names `port` of 127.0.0.1.
  static std::string PortCommand(int port) {
    return StrFormat("PORT 127,0,0,1,%d,%d", port / 256, port % 256);
  }
  // A local port on which nothing listens (it was free a moment ago).
  static int FreePort() {
    TQnSocketHandle probe;
    probe.OpenSocket();
    probe.SetIP("127.0.0.1");
    probe.SetPort(0);
    probe.BindLocal();
    const int port = probe.Port();
    probe.ReleaseSocket();
    return port;
  }
  // Whether nothing listens on `port` any more: it can be bound again.
  static bool Unused(int port) {
    TQnSocketHandle probe;
    probe.OpenSocket();
    probe.SetIP("127.0.0.1");
    probe.SetPort(port);
    const int32_t on = 1;
    probe.SetOption(kLevelSocket, kOptionReuseAddress, &on, sizeof(on));
    const bool bound = probe.AttemptBind();
    probe.ReleaseSocket();
    return bound;
  }
};

TEST_F(TransferTest, MovesEveryByteUnchangedInBothModesWhateverTypeSays) {
  const std::string bytes = AllByteValues();
  tree_.Put("/all.bin", bytes);
  std::unique_ptr<FtpControl> control = LoggedIn();
  for (const char* type : {"TYPE A", "TYPE I"}) {
    ASSERT_EQ(control->Command(type).substr(0, 3), "200");
    for (bool passive : {true, false}) {
      EXPECT_EQ(Download(*control, "all.bin", passive), bytes) << type << " passive=" << passive;
      Upload(*control, "STOR up.bin", bytes, passive);
      EXPECT_EQ(tree_.Get("/up.bin"), bytes) << type << " passive=" << passive;
    }
  }
}

TEST_F(TransferTest, ALargeFileArrivesWhole) {
  std::string bytes;
  for (int i = 0; i < 300000; ++i) bytes += static_cast<char>(i * 7 % 251);
  tree_.Put("/big", bytes);
  std::unique_ptr<FtpControl> control = LoggedIn();
  EXPECT_EQ(Download(*control, "big", true), bytes);
  Upload(*control, "STOR big2", bytes, false);
  EXPECT_EQ(tree_.Get("/big2"), bytes);
}

TEST_F(TransferTest, PasvAndPortReplies) {
  std::unique_ptr<FtpControl> control = LoggedIn();
  const Step kRefused[] = {
      {"PORT 10,0,0,5,4,1", "500 Illegal PORT command: the host is not the client's address.\r\n"},
      {"PORT 127,0,0,2,4,1", "500 Illegal PORT command: the host is not the client's address.\r\n"},
      {"PORT 127,0,0,1,4", "501 Syntax error in parameters or arguments.\r\n"},
      {"PORT 127,0,0,1,4,1,9", "501 Syntax error in parameters or arguments.\r\n"},
      {"PORT 127,0,0,1,256,1", "501 Syntax error in parameters or arguments.\r\n"},
      {"PORT 127,0,0,1,x,1", "501 Syntax error in parameters or arguments.\r\n"},
      {"PORT 127,0,0,1,0,0", "501 Syntax error in parameters or arguments.\r\n"},
      {"PORT", "501 Syntax error in parameters or arguments.\r\n"},
      // Well-known ports, and the server's own control port.
      {"PORT 127,0,0,1,0,21", "504 Command not implemented for that parameter.\r\n"},
      {"PORT 127,0,0,1,3,255", "504 Command not implemented for that parameter.\r\n"},
  };
  const std::string own_port = PortCommand(Port());
  EXPECT_EQ(control->Command(own_port), "504 Command not implemented for that parameter.\r\n");
  // A refused PORT changes nothing: the passive channel before it still works.
  tree_.Put("/f", "content");
  const int port = Pasv(*control);
  for (const Step& step : kRefused) EXPECT_EQ(control->Command(step.send), step.want) << step.send;
  EXPECT_EQ(RetrieveFrom(*control, port, "f"), "content");
}

TEST_F(TransferTest, PasvListensOnThePortOfAnEarlierPort) {
  std::unique_ptr<FtpControl> control = LoggedIn();
  const int free_port = FreePort();
  ASSERT_EQ(control->Command(PortCommand(free_port)), "200 PORT Command successful.\r\n");
  EXPECT_EQ(Pasv(*control), free_port);

  // That port taken here: PASV listens on a port the system chooses.
  ActiveListener taken;
  ASSERT_EQ(control->Command("PORT " + taken.PortArgument()), "200 PORT Command successful.\r\n");
  tree_.Put("/f", "served");
  const int port = Pasv(*control);
  EXPECT_NE(port, taken.Port());
  EXPECT_EQ(RetrieveFrom(*control, port, "f"), "served");
}

TEST_F(TransferTest, PasvTellsAClientOfALocalNetworkTheLocalAddress) {
  server_.SetPassiveAddress("203.0.113.7");
  server_.SetLocalNetworks(TQnNetworkList::Parse("192.168.0.0/16, 127.0.0.0/8"));
  std::vector<std::string> told;
  server_.OnPassiveAddress = [&told](TQnFTPServerThread&, const std::string& address) {
    told.push_back(address);
  };
  tree_.Put("/f", "near");
  std::unique_ptr<FtpControl> control = LoggedIn();
  const int port = Pasv(*control);  // checks the local address
  EXPECT_EQ(RetrieveFrom(*control, port, "f"), "near");
  EXPECT_TRUE(told.empty());
}

TEST_F(TransferTest, PasvTakesAPortOfTheRangeAndTellsTheConfiguredAddress) {
  const int port = FreePort();
  server_.SetPassivePortRange(port, port);
  server_.SetPassiveAddress("203.0.113.7");
  tree_.Put("/f", "ranged");
  std::unique_ptr<FtpControl> control = LoggedIn();
  // An earlier PORT does not lead the listener out of the range.
  ActiveListener client;
  ASSERT_EQ(control->Command("PORT " + client.PortArgument()), "200 PORT Command successful.\r\n");
  for (int round = 0; round < 2; ++round) {  // a renewed channel frees the port first
    const std::string reply = control->Command("PASV");
    EXPECT_EQ(reply, StrFormat("227 Entering Passive Mode (203,0,113,7,%d,%d).\r\n", port / 256,
                               port % 256));
  }
  EXPECT_EQ(RetrieveFrom(*control, port, "f"), "ranged");

  // The range exhausted: 425, no channel, and the session goes on.
  TQnSocketHandle holder;
  holder.OpenSocket();
  holder.SetIP("127.0.0.1");
  holder.SetPort(port);
  const int32_t on = 1;  // the transfer's connection on that port is still closing
  holder.SetOption(kLevelSocket, kOptionReuseAddress, &on, sizeof(on));
  holder.BindLocal();
  holder.StartListen(1);
  std::mutex warnings_mutex;
  std::vector<std::string> warnings;
  server_.OnWarning = [&](const std::string& text) {
    std::lock_guard<std::mutex> lock(warnings_mutex);
    warnings.push_back(text);
  };
  EXPECT_EQ(control->Command("PASV"), kNoChannel);
  EXPECT_EQ(control->Command("RETR f"), kNoChannel);
  EXPECT_EQ(control->Command("NOOP"), "200 NOOP Command successful.\r\n");
  // The operator is told, once.
  std::lock_guard<std::mutex> lock(warnings_mutex);
  EXPECT_EQ(warnings, std::vector<std::string>{StrFormat(
                          "Passive port for user at 127.0.0.1 refused: no port of [Passive] "
                          "PortMin-PortMax (%d-%d) free, or the address holds half of them",
                          port, port)});
}

TEST_F(TransferTest, TransferCommandsWithoutAChannelTouchNothing) {
  tree_.Put("/f", "old");
  server_.OnListDirectory = [this](TQnFTPServerThread&, const std::string& path, TQnFTPListItems&) {
    tree_.Record("list " + path);
  };
  std::unique_ptr<FtpControl> control = LoggedIn();
  tree_.ClearLog();
  for (const char* line : {"RETR f", "STOR f", "STOU", "APPE f", "LIST", "NLST"}) {
    EXPECT_EQ(control->Command(line), kNoChannel) << line;
  }
  EXPECT_TRUE(tree_.Log().empty()) << "no event may be called";
  EXPECT_EQ(tree_.Get("/f"), "old");
}

TEST_F(TransferTest, TwoTransfersAfterOnePortAndOnlyOneAfterOnePasv) {
  tree_.Put("/f", "twice");
  std::unique_ptr<FtpControl> control = LoggedIn();
  ActiveListener listener;
  ASSERT_EQ(control->Command("PORT " + listener.PortArgument()),
            "200 PORT Command successful.\r\n");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(control->Command("RETR f"), kOpening);
    EXPECT_EQ(listener.AcceptAndRead(), "twice");
    EXPECT_EQ(control->ReadReply(), kClosing);
  }

  const int port = Pasv(*control);
  EXPECT_EQ(RetrieveFrom(*control, port, "f"), "twice");
  tree_.ClearLog();
  // The passive channel's one connection is spent: refused before any event.
  EXPECT_EQ(control->Command("STOR f"), kNoChannel);
  EXPECT_EQ(control->Command("RETR f"), kNoChannel);
  EXPECT_TRUE(tree_.Log().empty());
  EXPECT_EQ(tree_.Get("/f"), "twice");
}

// Otherwise idle sessions that each sent PASV would keep every passive port.
TEST_F(TransferTest, APassiveListenerThatNoTransferTookIsClosedAfterThePassiveWait) {
  server_.SetPassiveWaitTime(300);
  tree_.Put("/f", "kept");
  std::unique_ptr<FtpControl> control = LoggedIn();
  const int port = Pasv(*control);
  // A transfer command that fails before its transfer keeps it no longer.
  EXPECT_EQ(control->Command("RETR missing").substr(0, 4), "550 ");
  EXPECT_TRUE(WaitUntil([port] { return Unused(port); }));
  tree_.ClearLog();
  for (const char* line : {"RETR f", "STOR f", "LIST"}) {
    EXPECT_EQ(control->Command(line), kNoChannel) << line;
  }
  EXPECT_TRUE(tree_.Log().empty()) << "no event may be called";
  EXPECT_EQ(tree_.Get("/f"), "kept");
  EXPECT_EQ(Download(*control, "f", true), "kept");
}

TEST_F(TransferTest, ATransferCommandKeepsItsListenerHoweverLongItsEventTakes) {
  server_.SetPassiveWaitTime(300);
  tree_.Put("/f", "late");
  const auto retrieve = server_.OnRetrieveFile;
  server_.OnRetrieveFile = [retrieve](TQnFTPServerThread& session, const std::string& name,
                                      std::unique_ptr<TStream>& stream) {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // past the passive wait
    retrieve(session, name, stream);
  };
  std::unique_ptr<FtpControl> control = LoggedIn();
  int port = Pasv(*control);
  EXPECT_EQ(RetrieveFrom(*control, port, "f"), "late");
  // Once a command that failed lets go of it, the passive wait is over.
  port = Pasv(*control);
  EXPECT_EQ(control->Command("RETR missing").substr(0, 4), "550 ");
  EXPECT_EQ(control->Command("RETR f"), kNoChannel);
  EXPECT_TRUE(WaitUntil([port] { return Unused(port); }));
}

TEST_F(TransferTest, RestartOffsets) {
  std::string bytes;
  for (int i = 0; i < 250; ++i) bytes += static_cast<char>(i);
  tree_.Put("/f", bytes);
  std::unique_ptr<FtpControl> control = LoggedIn();
  struct Case {
    const char* rest;
    std::string want;
  };
  const Case kCases[] = {
      {"REST 100", bytes.substr(100)},
      {"REST 0", bytes},
      {"REST 250", ""},    // at the end: nothing, and still 226
      {"REST 9999", ""},
      {"REST abc", bytes},
      {"REST 4294967296", ""},     // 64 bits: far past the end, not the start again
      {"REST 3000000000", ""},
      {"REST  7 ", bytes.substr(7)},  // blanks around the number
      {"REST 0x10", bytes},        // decimal only
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(control->Command(c.rest),
              "350 Requested file action pending further information.\r\n");
    EXPECT_EQ(Download(*control, "f", true), c.want) << c.rest;
  }
  // The offset is consumed by the RETR that got a stream, not by one that did not.
  ASSERT_EQ(control->Command("REST 200").substr(0, 3), "350");
  EXPECT_EQ(Pasv(*control) > 0, true);
  EXPECT_EQ(control->Command("RETR missing"), "550 /missing: No such file or directory.\r\n");
  EXPECT_EQ(Download(*control, "f", true), bytes.substr(200));
  EXPECT_EQ(Download(*control, "f", true), bytes);
}

// A client told 350 to a negative REST, or to one beyond 64 bits, would send
// the rest of a file to a plain STOR, which empties it. Refused, the REST
// leaves no offset at all, not even that of an earlier REST.
TEST_F(TransferTest, ANegativeOrTooLargeRestIsRefusedAndLeavesNoOffset) {
  tree_.Put("/f", "0123456789");
  std::unique_ptr<FtpControl> control = LoggedIn();
  const Step kCases[] = {
      {"REST -5", "501 Syntax error in parameters or arguments.\r\n"},
      {"REST  -5", "501 Syntax error in parameters or arguments.\r\n"},  // two blanks
      {"REST -99999999999999999999", "501 Syntax error in parameters or arguments.\r\n"},
      {"REST 99999999999999999999", "501 Syntax error in parameters or arguments.\r\n"},
      {"REST 9223372036854775808", "501 Syntax error in parameters or arguments.\r\n"},
      {"REST -0", "350 Requested file action pending further information.\r\n"},  // zero
  };
  for (const Step& c : kCases) {
    ASSERT_EQ(control->Command("REST 3").substr(0, 3), "350");
    EXPECT_EQ(control->Command(c.send), c.want);
    EXPECT_EQ(Download(*control, "f", true), "0123456789") << c.send;
  }
}

TEST_F(TransferTest, ReinKeepsThePreparedChannelAndForgetsRestAndAllo) {
  tree_.Put("/f", "0123456789");
  server_.OnStoreFile = [this](TQnFTPServerThread& session, const std::string& name, bool,
                               std::unique_ptr<TStream>& stream) {
    tree_.Record(StrFormat("reserved %d", session.ReservedSize()));
    stream = std::make_unique<TreeStream>(tree_, name, "", true);
  };
  std::unique_ptr<FtpControl> control = LoggedIn();
  const int port = Pasv(*control);
  ASSERT_EQ(control->Command("REST 4").substr(0, 3), "350");
  ASSERT_EQ(control->Command("ALLO 99").substr(0, 3), "200");
  EXPECT_EQ(control->Command("REIN"), "220 Service ready for new user.\r\n");
  EXPECT_EQ(control->Command("USER user"), "331 User name okay, need password.\r\n");
  EXPECT_EQ(control->Command("PASS secret"), "230 User logged in, proceed.\r\n");
  EXPECT_EQ(RetrieveFrom(*control, port, "f"), "0123456789");
  tree_.ClearLog();
  Upload(*control, "STOR g", "x", true);
  EXPECT_EQ(tree_.Log().front(), "reserved 0");
}

// REST before STOR continues an interrupted upload: the file keeps its first
// bytes. An offset past the end changes nothing; APPE ignores REST; every
// upload spends a pending REST.
TEST_F(TransferTest, RestBeforeStorResumesTheUploadAtTheOffset) {
  server_.OnGetFileSize = [this](TQnFTPServerThread&, const std::string& name, int64_t& size) {
    const std::optional<std::string> content = tree_.Get(name);
    size = content ? static_cast<int64_t>(content->size()) : -1;
  };
  std::unique_ptr<FtpControl> control = LoggedIn();
  struct Case {
    const char* rest;
    const char* command;
    const char* want;
  };
  const Case kCases[] = {
      {"REST 5", "STOR f", "01234abcde"},
      {"REST 10", "STOR f", "0123456789abcde"},  // at the end
      {"REST 0", "STOR f", "abcde"},
      {"REST 3", "APPE f", "0123456789abcde"},
  };
  for (const Case& c : kCases) {
    tree_.Put("/f", "0123456789");
    ASSERT_EQ(control->Command(c.rest).substr(0, 3), "350") << c.rest;
    Upload(*control, c.command, "abcde", true);
    EXPECT_EQ(tree_.Get("/f"), c.want) << c.rest << " " << c.command;
  }
  // Past the end (of a missing file too): refused, nothing opened or created.
  tree_.Put("/f", "0123456789");
  for (const char* rest : {"REST 11", "REST 3000000000"}) {
    ASSERT_EQ(control->Command(rest).substr(0, 3), "350");
    Pasv(*control);
    tree_.ClearLog();
    EXPECT_EQ(control->Command("STOR f"),
              "554 Requested action not taken: invalid REST parameter.\r\n");
    EXPECT_TRUE(tree_.Log().empty()) << rest;
    EXPECT_EQ(tree_.Get("/f"), "0123456789");
  }
  ASSERT_EQ(control->Command("REST 3").substr(0, 3), "350");
  EXPECT_EQ(control->Command("STOR new"),
            "554 Requested action not taken: invalid REST parameter.\r\n");
  EXPECT_FALSE(tree_.Get("/new"));
  // Each upload (the refused one as well) spent the REST: the next download
  // starts at byte 0.
  tree_.Put("/h", "0123456789");
  EXPECT_EQ(Download(*control, "h", true), "0123456789");
  for (const char* command : {"STOR f", "STOU", "APPE g"}) {
    ASSERT_EQ(control->Command("REST 3").substr(0, 3), "350");
    Upload(*control, command, "hello\n", true);
    EXPECT_EQ(Download(*control, "h", true), "0123456789") << command;
  }
  EXPECT_EQ(tree_.Get("/f"), "012hello\n");
}

// What a failed upload leaves is what arrived: no reservation in advance, and
// a resumed file is as it was.
TEST_F(TransferTest, AFailedUploadLeavesExactlyTheBytesReceived) {
  server_.SetPassiveWaitTime(200);
  std::unique_ptr<FtpControl> control = LoggedIn();
  ASSERT_EQ(control->Command("ALLO 1000").substr(0, 3), "200");
  Pasv(*control);  // nobody comes
  EXPECT_EQ(control->Command("STOR f"), kOpening);
  EXPECT_EQ(control->ReadReply(), kAbnormal);
  EXPECT_EQ(tree_.Get("/f"), "");

  tree_.Put("/g", "0123456789");
  ASSERT_EQ(control->Command("REST 4").substr(0, 3), "350");
  const int free_port = FreePort();
  ASSERT_EQ(control->Command(PortCommand(free_port)), "200 PORT Command successful.\r\n");
  EXPECT_EQ(control->Command("STOR g"), kOpening);
  EXPECT_EQ(control->ReadReply(), kAbnormal);
  EXPECT_EQ(tree_.Get("/g"), "0123456789");
}

TEST_F(TransferTest, AlloSetsTheReservationThatStoreApplies) {
  server_.OnStoreFile = [this](TQnFTPServerThread& session, const std::string& name, bool,
                               std::unique_ptr<TStream>& stream) {
    tree_.Record(StrFormat("reserved %d", session.ReservedSize()));
    stream = std::make_unique<TreeStream>(tree_, name, "", true);
  };
  std::unique_ptr<FtpControl> control = LoggedIn();
  struct Case {
    const char* allo;
    int want;
  };
  const Case kCases[] = {{"ALLO 1000", 1000}, {"ALLO R 512", 512}, {"ALLO R", 512},
                         {"ALLO Rx", 512},    {"ALLO", 0},         {"ALLO r 7", 7},
                         {"ALLO x", 0},       {"ALLO R y", 0}};
  for (const Case& c : kCases) {
    EXPECT_EQ(control->Command(c.allo), "200 ALLO Command successful.\r\n");
    tree_.ClearLog();
    Upload(*control, "STOR f", "0123456789", true);
    EXPECT_EQ(tree_.Log().front(), StrFormat("reserved %d", c.want)) << c.allo;
    EXPECT_EQ(tree_.Get("/f"), "0123456789") << "a reservation never pads the file: " << c.allo;
  }
}

TEST_F(TransferTest, AppendKeepsTheContentAndIgnoresTheReservation) {
  tree_.Put("/log", "first;");
  std::unique_ptr<FtpControl> control = LoggedIn();
  ASSERT_EQ(control->Command("ALLO 5").substr(0, 3), "200");
  Upload(*control, "APPE log", "second", true);
  EXPECT_EQ(tree_.Get("/log"), "first;second");
  Upload(*control, "APPE new", "created", false);
  EXPECT_EQ(tree_.Get("/new"), "created");
  EXPECT_TRUE(tree_.Logged("store /log append=1"));
}

TEST_F(TransferTest, StouNeverReplacesAFile) {
  for (int i = 0; i < 192; ++i) {
    if (i != 77) tree_.Put(StrFormat("/Tmp%d", i), "keep");
  }
  std::unique_ptr<FtpControl> control = LoggedIn();
  Upload(*control, "STOU ignored", "fresh", true);
  EXPECT_EQ(tree_.Get("/Tmp77"), "fresh");
  for (int i = 0; i < 192; ++i) {
    if (i != 77) {
      EXPECT_EQ(tree_.Get(StrFormat("/Tmp%d", i)), "keep") << i;
    }
  }
  EXPECT_FALSE(tree_.Get("/ignored"));
  // Every name taken: refused, and nothing replaced.
  Pasv(*control);
  EXPECT_EQ(control->Command("STOU"),
            "550 Requested action aborted: local error in processing.\r\n");
}

TEST_F(TransferTest, StouWithoutTheUniqueStoreEventIsNotImplemented) {
  server_.OnStoreUniqueFile = nullptr;
  std::unique_ptr<FtpControl> control = LoggedIn();
  Pasv(*control);
  EXPECT_EQ(control->Command("STOU"), "550 \"STOU\" Command not implemented.\r\n");
  EXPECT_TRUE(tree_.Log() == std::vector<std::string>{"login user"});
}

TEST_F(TransferTest, RetrieveAndStoreFailures) {
  tree_.Put("/f", "still served");
  std::unique_ptr<FtpControl> control = LoggedIn();
  const int port = Pasv(*control);
  // The handler answered itself: its reply only, and the channel is untouched.
  EXPECT_EQ(control->Command("RETR nothere"), "550 /nothere: No such file or directory.\r\n");
  EXPECT_EQ(control->Command("NOOP"), "200 NOOP Command successful.\r\n");
  EXPECT_EQ(RetrieveFrom(*control, port, "f"), "still served");

  server_.SetActive(false);
  server_.OnRetrieveFile = [](TQnFTPServerThread&, const std::string&, std::unique_ptr<TStream>&) {
  };
  server_.OnStoreFile = [](TQnFTPServerThread&, const std::string&, bool,
                           std::unique_ptr<TStream>&) {
    throw EFCreateError("Cannot create file \"x\". Denied");
  };
  control = LoggedIn();
  Pasv(*control);
  EXPECT_EQ(control->Command("RETR f"),
            "550 Requested action aborted: local error in processing.\r\n");
  EXPECT_EQ(control->Command("STOR f"), "550 Cannot create file \"x\". Denied\r\n");

  server_.SetActive(false);
  server_.OnRetrieveFile = nullptr;
  server_.OnStoreFile = nullptr;
  control = LoggedIn();
  for (const Step& step : {Step{"RETR f", "550 \"RETR\" Command not implemented.\r\n"},
                           Step{"STOR f", "550 \"STOR\" Command not implemented.\r\n"},
                           Step{"APPE f", "550 \"APPE\" Command not implemented.\r\n"}}) {
    EXPECT_EQ(control->Command(step.send), step.want) << step.send;
  }
}

TEST_F(TransferTest, AFailedOpeningAnswers426AndKeepsTheSession) {
  tree_.Put("/f", "data");
  server_.SetPassiveWaitTime(200);
  std::unique_ptr<FtpControl> control = LoggedIn();
  // Nobody listens on the PORT's port.
  const int free_port = FreePort();
  ASSERT_EQ(control->Command(PortCommand(free_port)), "200 PORT Command successful.\r\n");
  EXPECT_EQ(control->Command("RETR f"), kOpening);
  EXPECT_EQ(control->ReadReply(), kAbnormal);
  // No client comes to the passive port within the wait.
  Pasv(*control);
  EXPECT_EQ(control->Command("STOR g"), kOpening);
  EXPECT_EQ(control->ReadReply(), kAbnormal);
  EXPECT_TRUE(tree_.Logged("freed /g"));
  EXPECT_EQ(Download(*control, "f", true), "data");
}

TEST_F(TransferTest, AborInterruptsARunningDownload) {
  std::unique_ptr<FtpControl> control = LoggedIn();
  EXPECT_EQ(control->Command("ABOR"), "200 ABOR Command successful.\r\n");
  // Connected, never read: the transfer stays running.
  std::unique_ptr<TQnTCPClient> data = StartEndlessDownload(*control);

  // While it runs and nothing is held, the open commands and unknown words
  // answer at once.
  const Step kAnswered[] = {
      {"HELP", "214 HELP Command\r\n"},
      {"FEAT", "502 Syntax error, command unrecognized.\r\n"},
      {"ACCT x", "202 \"ACCT\" Command not implemented.\r\n"},
      {"SMNT x", "250 Requested file action okay, completed.\r\n"},
      {"BOGUS", "500 Syntax error, command unrecognized.\r\n"},
  };
  for (const Step& step : kAnswered) {
    EXPECT_EQ(control->Command(step.send), step.want) << step.send;
  }
  EXPECT_EQ(control->Command("ABOR"), kAbnormal);
  EXPECT_EQ(control->ReadReply(), kClosing);
  EXPECT_TRUE(tree_.Logged("freed endless"));
  EXPECT_EQ(control->Command("PWD"), "257 \"/\" is  is working directory.\r\n");
  EXPECT_EQ(control->Command("ABOR"), "200 ABOR Command successful.\r\n");
  data->CloseConnection();
}

// Each PASV or PORT makes the session's channel anew, whatever the channel went
// through before: the earlier listening port is closed, and an aborted
// transfer leaves nothing behind for the next one.
TEST_F(TransferTest, EachPasvOrPortStartsAFreshChannel) {
  tree_.Put("/f", "fresh");
  std::unique_ptr<FtpControl> control = LoggedIn();
  const int first = Pasv(*control);
  const int second = Pasv(*control);
  TQnTCPClient late;
  late.SetHost("127.0.0.1");
  late.SetPort(first);
  EXPECT_THROW(late.OpenConnection(), EQnSocketError) << "the first PASV's port still listens";

  ASSERT_EQ(control->Command("RETR endless"), kOpening);
  std::unique_ptr<TQnTCPClient> data = ConnectData(second);
  EXPECT_EQ(control->Command("ABOR"), kAbnormal);
  EXPECT_EQ(control->ReadReply(), kClosing);
  data->CloseConnection();

  for (bool passive : {true, false, true}) {
    EXPECT_EQ(Download(*control, "f", passive), "fresh") << "passive=" << passive;
  }
  EXPECT_EQ(control->Command("RETR f"), kNoChannel);
  EXPECT_EQ(control->Command("ABOR"), "200 ABOR Command successful.\r\n");
}

// A stranger at the passive port is sent away at once; the transfer waits on
// for the client, in both directions.
TEST_F(TransferTest, APassiveConnectionFromAnotherHostIsClosedAndTheClientStillConnects) {
  tree_.Put("/secret", "not for strangers");
  std::unique_ptr<FtpControl> control = LoggedIn();
  for (const char* command : {"RETR secret", "STOR up"}) {
    const int port = Pasv(*control);
    ASSERT_EQ(control->Command(command), kOpening);
    for (int i = 0; i < 2; ++i) {
      TQnTCPClient stranger;  // another loopback address than the client's 127.0.0.1
      stranger.SetBoundIP("127.0.0.2");
      stranger.SetHost("127.0.0.1");
      stranger.SetPort(port);
      stranger.SetReadTimeout(kWaitMs);
      stranger.OpenConnection();
      EXPECT_EQ(stranger.ReadUntilClosed(), "") << command;
    }
    if (command[0] == 'R') {
      EXPECT_EQ(ReadDataFrom(port), "not for strangers");
    } else {
      SendDataTo(port, "from the client");
    }
    EXPECT_EQ(control->ReadReply(), kClosing) << command;
  }
  EXPECT_EQ(tree_.Get("/up"), "from the client");
}

// ABOR as clients send it: after IAC IP and IAC DM, the IAC as urgent data
// (the way of BSD ftp and lftp), or the whole line as urgent data (Python's
// ftplib). Each is taken for ABOR, and the lines after it are read in step.
TEST_F(TransferTest, AborAfterTelnetCommandsAndUrgentDataIsAnswered) {
  std::unique_ptr<FtpControl> control = LoggedIn();
  struct Case {
    const char* normal;  // sent first
    const char* urgent;  // then as urgent data
    const char* rest;    // then normally
  };
  const Case kCases[] = {
      {"\xFF\xF4\xFF\xF2" "ABOR\r\n", "", ""},
      {"\xFF\xF4", "\xFF", "\xF2" "ABOR\r\n"},
      {"", "ABOR\r\n", ""},
  };
  for (const Case& c : kCases) {
    std::unique_ptr<TQnTCPClient> data = StartEndlessDownload(*control);
    TQnSocketHandle& socket = *control->Connection().SocketHandler()->SocketBinding();
    control->Connection().WriteText(c.normal);
    const std::string urgent = c.urgent;
    if (!urgent.empty()) {
      ASSERT_EQ(socket.SendBytes(urgent.data(), static_cast<int>(urgent.size()),
                                 kMessageOutOfBand),
                static_cast<int>(urgent.size()));
    }
    control->Connection().WriteText(c.rest);
    EXPECT_EQ(control->ReadReply(), kAbnormal);
    EXPECT_EQ(control->ReadReply(), kClosing);
    EXPECT_EQ(control->Command("NOOP"), "200 NOOP Command successful.\r\n");
    data->CloseConnection();
  }
  // A line of Telnet commands alone gets no reply, as an empty one.
  EXPECT_TRUE(control->NoReplyTo("\xFF\xF4\xFF\xF2"));
}

// ABOR during an upload is an abort as during a download: 426, then 226.
TEST_F(TransferTest, AborDuringAnUploadAnswers426Then226) {
  std::unique_ptr<FtpControl> control = LoggedIn();
  const int port = Pasv(*control);
  ASSERT_EQ(control->Command("STOR up"), kOpening);
  std::unique_ptr<TQnTCPClient> data = ConnectData(port);
  data->WriteText("part");
  EXPECT_EQ(control->Command("ABOR"), kAbnormal);
  EXPECT_EQ(control->ReadReply(), kClosing);
  EXPECT_TRUE(tree_.Logged("freed /up"));
  EXPECT_EQ(control->Command("NOOP"), "200 NOOP Command successful.\r\n");
  data->CloseConnection();
}

// A client whose firewall drops the SYN of the active connection: ABOR, and
// switching off, end the connect at once, even when they come before the
// channel's socket exists (RETR and ABOR in one packet).
TEST_F(TransferTest, AborAndSwitchOffEndAConnectThatGetsNoAnswer) {
  tree_.Put("/f", "never sent");
  // A listener whose queue is full drops further SYNs unanswered.
  TQnSocketHandle silent;
  silent.OpenSocket();
  silent.SetIP("127.0.0.1");
  silent.SetPort(0);
  silent.BindLocal();
  silent.StartListen(0);
  std::vector<std::unique_ptr<TQnTCPClient>> fillers;
  for (int i = 0; i < 3; ++i) {
    fillers.push_back(std::make_unique<TQnTCPClient>());
    fillers.back()->SetHost("127.0.0.1");
    fillers.back()->SetPort(silent.Port());
    try {
      fillers.back()->OpenConnection(200);
    } catch (const EQnException&) {
      // The queue is full: this SYN went unanswered too.
    }
  }
  const std::string port_command = PortCommand(silent.Port());
  std::unique_ptr<FtpControl> control = LoggedIn();
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(control->Command(port_command), "200 PORT Command successful.\r\n");
    control->Connection().WriteText("RETR f\r\nABOR\r\n");
    EXPECT_EQ(control->ReadReply(), kOpening) << i;
    EXPECT_EQ(control->ReadReply(), kAbnormal) << i;
    EXPECT_EQ(control->ReadReply(), kClosing) << i;
  }
  std::unique_ptr<FtpControl> leaving = LoggedIn();
  ASSERT_EQ(leaving->Command(port_command), "200 PORT Command successful.\r\n");
  leaving->Connection().WriteText("LIST\r\nQUIT\r\n");
  ASSERT_EQ(control->Command(port_command), "200 PORT Command successful.\r\n");
  EXPECT_EQ(control->Command("RETR f"), kOpening);
  server_.SetTerminateWaitTime(2000);
  server_.SetActive(false);  // raises when a session outlives the wait
  EXPECT_TRUE(control->ClosedByServer());
}

TEST_F(TransferTest, QuitDuringATransferClosesAndFreesTheStream) {
  std::unique_ptr<FtpControl> control = LoggedIn();
  std::unique_ptr<TQnTCPClient> data = StartEndlessDownload(*control);
  EXPECT_EQ(control->Command("QUIT"), "221 Goodbye.\r\n");
  EXPECT_TRUE(control->ClosedByServer());
  EXPECT_TRUE(WaitUntil([this] { return tree_.Logged("freed endless"); }));
  data->CloseConnection();
}

TEST_F(TransferTest, AborEndsAPassiveWait) {
  std::unique_ptr<FtpControl> control = LoggedIn();
  Pasv(*control);
  EXPECT_EQ(control->Command("RETR endless"), kOpening);
  EXPECT_EQ(control->Command("ABOR"), kAbnormal);
  EXPECT_EQ(control->ReadReply(), kClosing);
  EXPECT_TRUE(tree_.Logged("freed endless"));
}

// A client that sends commands before the 226 (pipelining clients do) gets
// every reply, in the order of its commands, after the 226.
TEST_F(TransferTest, CommandsDuringATransferAreAnsweredInOrderAfterIts226) {
  const std::string big(32 << 20, 'b');  // more than the sockets' buffers take in
  tree_.Put("/big", big);
  server_.OnGetFileSize = [this](TQnFTPServerThread&, const std::string& name, int64_t& size) {
    if (std::optional<std::string> content = tree_.Get(name)) size = content->size();
  };
  std::unique_ptr<FtpControl> control = LoggedIn();
  const int port = Pasv(*control);
  ASSERT_EQ(control->Command("RETR big"), kOpening);
  std::unique_ptr<TQnTCPClient> data = ConnectData(port);  // read only once the commands are sent
  // Nothing held yet: NOOP answers at once. Behind PWD it waits its turn.
  EXPECT_EQ(control->Command("NOOP"), "200 NOOP Command successful.\r\n");
  control->Connection().WriteText("PWD\r\nTYPE I\r\nSIZE big\r\nNOOP\r\n");
  EXPECT_EQ(data->ReadUntilClosed().size(), big.size());
  for (const char* want : {kClosing, "257 \"/\" is  is working directory.\r\n",
                           "200 Type set to I.\r\n", "213 33554432\r\n",
                           "200 NOOP Command successful.\r\n"}) {
    EXPECT_EQ(control->ReadReply(), want);
  }
}

// A held transfer command starts its transfer after the first one's 226, and
// the commands behind it wait for the second 226.
TEST_F(TransferTest, HeldTransferCommandsRunOneTransferAfterTheOther) {
  const std::string first(32 << 20, '1');
  tree_.Put("/first", first);
  tree_.Put("/second", "2");
  std::unique_ptr<FtpControl> control = LoggedIn();
  ActiveListener listener;
  ASSERT_EQ(control->Command("PORT " + listener.PortArgument()),
            "200 PORT Command successful.\r\n");
  control->Connection().WriteText("RETR first\r\nRETR second\r\nPWD\r\n");
  EXPECT_EQ(control->ReadReply(), kOpening);
  EXPECT_EQ(listener.AcceptAndRead().size(), first.size());
  EXPECT_EQ(control->ReadReply(), kClosing);
  EXPECT_EQ(control->ReadReply(), kOpening);
  EXPECT_EQ(listener.AcceptAndRead(), "2");
  EXPECT_EQ(control->ReadReply(), kClosing);
  EXPECT_EQ(control->ReadReply(), "257 \"/\" is  is working directory.\r\n");
}

// ABOR acts at once, ahead of the held commands (426 from the transfer, then
// 226), and they run after it, in order. IdleTimeout spares the session all
// the while: a session whose transfer runs is not idle.
TEST_F(TransferTest, AborAnswersAheadOfHeldCommandsWhichThenRun) {
  server_.SetIdleTimeout(1000);
  std::unique_ptr<FtpControl> control = LoggedIn();
  // Connected, never read: the transfer stays running.
  std::unique_ptr<TQnTCPClient> data = StartEndlessDownload(*control);
  // PASV among them: held, it leaves the running channel alone.
  control->Connection().WriteText("PWD\r\nTYPE I\r\nBOGUS\r\nPASV\r\nNOOP\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // beyond IdleTimeout
  EXPECT_EQ(control->Command("ABOR"), kAbnormal);
  EXPECT_TRUE(tree_.Logged("freed endless"));
  for (const char* want : {kClosing, "257 \"/\" is  is working directory.\r\n",
                           "200 Type set to I.\r\n", "500 Syntax error, command unrecognized.\r\n",
                           "227 Entering Passive Mode (127,0,0,1,",
                           "200 NOOP Command successful.\r\n"}) {
    const std::string reply = control->ReadReply();
    EXPECT_EQ(reply.substr(0, std::strlen(want)), want);
  }
  data->CloseConnection();
}

// While a command is held the session waits for the transfer's end or the
// next line; it does not spin.
TEST_F(TransferTest, ASessionWithHeldCommandsUsesNoProcessorWhileItsTransferRuns) {
  std::unique_ptr<FtpControl> control = LoggedIn();
  // Never read: the channel's thread waits in its send.
  std::unique_ptr<TQnTCPClient> data = StartEndlessDownload(*control);
  control->Send("PWD");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the session waits by now
  const std::clock_t before = std::clock();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double used_s = static_cast<double>(std::clock() - before) / CLOCKS_PER_SEC;
  // A spinning session takes a whole second; the waiting one a few milliseconds.
  EXPECT_LT(used_s, 0.3);
  EXPECT_EQ(control->Command("ABOR"), kAbnormal);
  EXPECT_EQ(control->ReadReply(), kClosing);
  EXPECT_EQ(control->ReadReply(), "257 \"/\" is  is working directory.\r\n");
  data->CloseConnection();
}

// A held command is one command to whoever watches the command events: they
// fire once, around its run after the outcome reply, not also when it arrived.
TEST_F(TransferTest, AHeldCommandFiresItsCommandEventsOnce) {
  std::mutex mutex;
  std::vector<std::string> events;  // guarded by mutex
  server_.OnBeforeCommandHandler = [&](TQnTCPServer*, const std::string& line, TQnPeerThread*) {
    const std::lock_guard<std::mutex> lock(mutex);
    events.push_back("before " + line);
  };
  server_.OnAfterCommandHandler = [&](TQnTCPServer*, TQnPeerThread*) {
    const std::lock_guard<std::mutex> lock(mutex);
    events.push_back("after");
  };
  std::unique_ptr<FtpControl> control = LoggedIn();
  std::unique_ptr<TQnTCPClient> data = StartEndlessDownload(*control);
  control->Connection().WriteText("PWD\r\nTYPE I\r\nABOR\r\n");
  for (const char* want : {kAbnormal, kClosing, "257 \"/\" is  is working directory.\r\n",
                           "200 Type set to I.\r\n"}) {
    EXPECT_EQ(control->ReadReply(), want);
  }
  data->CloseConnection();
  // The after-event of the last command comes after its reply.
  const std::vector<std::string> want = {
      "before USER user", "after", "before PASS secret", "after", "before PASV", "after",
      "before RETR endless", "after", "before ABOR", "after", "before PWD", "after",
      "before TYPE I", "after"};
  EXPECT_TRUE(WaitUntil([&] {
    const std::lock_guard<std::mutex> lock(mutex);
    return events.size() >= want.size();
  }));
  const std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(events, want);
}

// A stack that counts the waits on one socket: how often a session's thread
// looks at its control connection.
class ControlWaitCountingStack : public TQnStackWrapper {
 public:
  std::atomic<TQnSocket> watched{kInvalidSocket};
  std::atomic<int> waits{0};

  int SocketSelect(std::vector<TQnSocket>* read_list, std::vector<TQnSocket>* write_list,
                   std::vector<TQnSocket>* error_list, int timeout) override {
    if (read_list != nullptr &&
        std::find(read_list->begin(), read_list->end(), watched.load()) != read_list->end()) {
      ++waits;
    }
    return TQnStackWrapper::SocketSelect(read_list, write_list, error_list, timeout);
  }
  int SocketWaitReadable(TQnSocket socket, const TWakeSignal& wake, int timeout) override {
    if (socket == watched.load()) ++waits;
    return TQnStackWrapper::SocketWaitReadable(socket, wake, timeout);
  }
};

// Put under the server of the fixture: a base class ahead of it is made first.
class CountingStackScope {
 protected:
  ControlWaitCountingStack* counting_stack_ = nullptr;

 private:
  TQnScopedStackClass factory_{[this] {
    auto stack = std::make_unique<ControlWaitCountingStack>();
    counting_stack_ = stack.get();
    return std::unique_ptr<TQnStack>(std::move(stack));
  }};
};

class HeldWaitTest : public CountingStackScope, public TransferTest {
 protected:
  // The server's end of the one session's control connection.
  TQnSocket SessionSocket() {
    TQnThreadList::Locked locked = server_.SessionThreads().LockList();
    EXPECT_EQ(locked.Items().size(), 1u);
    auto* session = static_cast<TQnPeerThread*>(locked.Items().front());
    return session->PeerConnection()->SocketHandler()->SocketBinding()->SocketHandle();
  }
};

// A held command waits for the end of the transfer, or the next line, in one
// wait: an idle transfer wakes its session for nothing, however long it runs.
TEST_F(HeldWaitTest, AHeldCommandWaitsForTheTransferInOneWait) {
  std::unique_ptr<FtpControl> control = LoggedIn();
  ASSERT_NE(counting_stack_, nullptr);
  counting_stack_->watched = SessionSocket();
  std::unique_ptr<TQnTCPClient> data = StartEndlessDownload(*control);
  counting_stack_->waits = 0;
  control->Send("PWD");
  ASSERT_TRUE(WaitUntil([this] { return counting_stack_->waits.load() > 0; }));
  // Time for a wait in slices to look again many times.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(counting_stack_->waits.load(), 1);
  EXPECT_EQ(control->Command("ABOR"), kAbnormal);
  EXPECT_EQ(control->ReadReply(), kClosing);
  EXPECT_EQ(control->ReadReply(), "257 \"/\" is  is working directory.\r\n");
  data->CloseConnection();
}

// Held commands do not keep a session that ends: QUIT acts at once, and a
// client that leaves or a switch-off end it just as promptly.
TEST_F(TransferTest, QuitALeavingClientOrSwitchOffEndASessionWithHeldCommands) {
  enum class End { kQuit, kClientLeaves, kSwitchOff };
  for (End end : {End::kQuit, End::kClientLeaves, End::kSwitchOff}) {
    tree_.ClearLog();
    std::unique_ptr<FtpControl> control = LoggedIn();
    std::unique_ptr<TQnTCPClient> data = StartEndlessDownload(*control);
    control->Connection().WriteText("PWD\r\nTYPE I\r\n");
    switch (end) {
      case End::kQuit:
        EXPECT_EQ(control->Command("QUIT"), "221 Goodbye.\r\n");
        EXPECT_TRUE(control->ClosedByServer());
        break;
      case End::kClientLeaves:
        control->Close();
        break;
      case End::kSwitchOff:
        server_.SetTerminateWaitTime(2000);
        server_.SetActive(false);  // raises when the session outlives the wait
        EXPECT_TRUE(control->ClosedByServer());
        break;
    }
    EXPECT_TRUE(WaitUntil([this] { return tree_.Logged("freed endless"); }));
    EXPECT_TRUE(WaitUntil([this] { return server_.SessionThreads().HasFewerThan(1); }));
    data->CloseConnection();
  }
}

// What a session holds is bounded as a command line is: up to 16384 bytes
// of held lines run, one more byte ends the session.
TEST_F(TransferTest, HeldCommandsBeyondTheLineLimitEndTheSession) {
  // "PWD" and each "NOOP" count with one line end: 4 + 5 * 3276 = 16384.
  for (int noops : {3276, 3277}) {
    tree_.ClearLog();
    std::unique_ptr<FtpControl> control = LoggedIn();
    std::unique_ptr<TQnTCPClient> data = StartEndlessDownload(*control);
    std::string lines = "PWD\r\n";
    for (int i = 0; i < noops; ++i) lines += "NOOP\r\n";
    control->Connection().WriteText(lines + "ABOR\r\n");
    if (noops == 3276) {
      EXPECT_EQ(control->ReadReply(), kAbnormal);
      EXPECT_EQ(control->ReadReply(), kClosing);
      EXPECT_EQ(control->ReadReply(), "257 \"/\" is  is working directory.\r\n");
      int answered = 0;
      while (answered < noops && control->ReadReply() == "200 NOOP Command successful.\r\n") {
        ++answered;
      }
      EXPECT_EQ(answered, noops);
    } else {
      EXPECT_TRUE(control->ClosedByServer());
      EXPECT_TRUE(WaitUntil([this] { return tree_.Logged("freed endless"); }));
    }
    data->CloseConnection();
  }
}

TEST_F(TransferTest, ACommandRightAfter226IsNeverDropped) {
  tree_.Put("/f", "x");
  std::unique_ptr<FtpControl> control = LoggedIn();
  ActiveListener listener;
  ASSERT_EQ(control->Command("PORT " + listener.PortArgument()),
            "200 PORT Command successful.\r\n");
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(control->Command("RETR f"), kOpening);
    ASSERT_EQ(listener.AcceptAndRead(), "x");
    ASSERT_EQ(control->ReadReply(), kClosing);
    ASSERT_EQ(control->Command("PWD"), "257 \"/\" is  is working directory.\r\n") << i;
  }
}

TEST_F(TransferTest, ClosingTheControlConnectionEndsTransferAndSession) {
  std::unique_ptr<FtpControl> control = LoggedIn();
  std::unique_ptr<TQnTCPClient> data = StartEndlessDownload(*control);
  control->Close();
  EXPECT_TRUE(WaitUntil([this] { return tree_.Logged("freed endless"); }));
  EXPECT_TRUE(WaitUntil([this] { return server_.SessionThreads().HasFewerThan(1); }));
  data->CloseConnection();
}

TEST_F(TransferTest, ClosingTheControlConnectionEndsAPassiveWait) {
  tree_.Put("/f", "data");
  std::unique_ptr<FtpControl> control = LoggedIn();
  Pasv(*control);
  ASSERT_EQ(control->Command("RETR f"), kOpening);
  control->Close();
  EXPECT_TRUE(WaitUntil([this] { return tree_.Logged("freed /f"); }));
  EXPECT_TRUE(WaitUntil([this] { return server_.SessionThreads().HasFewerThan(1); }));
}

TEST_F(TransferTest, SwitchingOffEndsRunningTransfersAndWaits) {
  std::unique_ptr<FtpControl> first = LoggedIn();
  std::unique_ptr<FtpControl> second = LoggedIn();
  std::unique_ptr<TQnTCPClient> data = StartEndlessDownload(*first);
  Pasv(*second);  // this one waits for a client that never comes
  ASSERT_EQ(second->Command("STOR up"), kOpening);

  server_.SetActive(false);  // raises when a session outlives the wait
  EXPECT_FALSE(server_.Active());
  EXPECT_TRUE(tree_.Logged("freed endless"));
  EXPECT_TRUE(tree_.Logged("freed /up"));
  EXPECT_TRUE(first->ClosedByServer());
  EXPECT_TRUE(second->ClosedByServer());
  data->CloseConnection();
}

// Most clients connect to the passive port before they send the command. The
// connection is then taken at once, a payload that fits in the socket's send
// buffer goes out on the session's thread, and anything else on the channel's.
TEST_F(TransferTest, AClientConnectedBeforeTheCommandIsServedAlike) {
  // Larger than any send buffer the system gives a new socket (tcp_wmem's
  // maximum is 4 MiB by default).
  std::string large;
  for (int i = 0; i < (8 << 20); ++i) large += static_cast<char>(i * 7);
  tree_.Put("/small", std::string(4096, 's'));
  tree_.Put("/large", large);
  // A listing of a few lines, and one of many.
  server_.OnListDirectory = [](TQnFTPServerThread&, const std::string& path,
                               TQnFTPListItems& items) {
    const int count = path == "/many/" ? 5000 : 3;
    for (int i = 0; i < count; ++i) {
      TQnFTPListItem& entry = items.Add();
      entry.EntryName = "entry" + std::to_string(i);
      entry.EntryKind = ekFile;
      entry.EntrySize = i;
      entry.EntryTime = EncodeDateTime(2024, 3, 2, 14, 5, 0, 0);
    }
  };
  std::unique_ptr<FtpControl> control = LoggedIn();
  const char* kListing = "125 File status okay; about to open data connection.\r\n";
  struct Case {
    const char* command;
    const char* preliminary;
  };
  for (const Case& c : {Case{"RETR small", kOpening}, Case{"RETR large", kOpening},
                        Case{"NLST", kListing}, Case{"LIST many", kListing}}) {
    const char* command = c.command;
    int port = Pasv(*control);
    ASSERT_EQ(control->Command(command), c.preliminary);
    const std::string late = ReadDataFrom(port);
    ASSERT_EQ(control->ReadReply(), kClosing);

    port = Pasv(*control);
    std::unique_ptr<TQnTCPClient> data = ConnectData(port);
    EXPECT_EQ(control->Command(command), c.preliminary) << command;
    EXPECT_EQ(data->ReadUntilClosed(), late) << command;
    EXPECT_EQ(control->ReadReply(), kClosing) << command;
    // The channel is idle and spent, as after any passive transfer.
    EXPECT_EQ(control->Command("ABOR"), "200 ABOR Command successful.\r\n") << command;
    EXPECT_EQ(control->Command("RETR small"), kNoChannel) << command;
  }
  EXPECT_EQ(tree_.Get("/large"), large);

  std::unique_ptr<TQnTCPClient> upload = ConnectData(Pasv(*control));
  EXPECT_EQ(control->Command("STOR up"), kOpening);
  upload->WriteText("uploaded");
  upload->CloseConnection();
  EXPECT_EQ(control->ReadReply(), kClosing);
  EXPECT_EQ(tree_.Get("/up"), "uploaded");

  // Whoever connected first from elsewhere is sent away, and the client that
  // comes later is served.
  const int port = Pasv(*control);
  std::unique_ptr<TQnTCPClient> stranger = ConnectData(port, "127.0.0.2");
  EXPECT_EQ(control->Command("RETR small"), kOpening);
  EXPECT_EQ(stranger->ReadUntilClosed(), "");
  EXPECT_EQ(ReadDataFrom(port), std::string(4096, 's'));
  EXPECT_EQ(control->ReadReply(), kClosing);
  EXPECT_EQ(control->Command("NOOP"), "200 NOOP Command successful.\r\n");
}

}  // namespace
