/*
 * Checks how the FTP server answers its option commands and what its settings hold. The StatusTest
 * cases talk to a running server through the fixture's FtpControl and compare reply text, or catch
 * the session object inside a server event to see values that no reply carries. The
 * FtpServerSettingsTest cases need no connection: they build a TQnFTPServer, leave it switched
 * off, and use its setters, getters and error report directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/exceptions.h"
#include "tests/ftp/ftp_test_support.h"

namespace {

using StatusTest = FtpServerTest;

TEST_F(StatusTest, OptionCommandsAnswerEveryLetterAndEveryOtherArgument) {
  std::unique_ptr<FtpControl> control = LoggedIn();
  const Step kCases[] = {
      {"TYPE i", "200 Type set to I.\r\n"},
      {"TYPE E", "200 Type set to E.\r\n"},
      {"MODE s", "200 Mode set to S.\r\n"},
      {"MODE z", "200 Mode set to Z.\r\n"},
      {"STRU r", "200 Structure set to R.\r\n"},
      {"STRU F", "200 Structure set to F.\r\n"},
      {"OPTS UTF8 ON", "202 \"OPTS\" Command not implemented.\r\n"},
      {"SYST", "215 WIN32\r\n"},
      {"SITE help", "214-The following SITE commands are supported:\r\n214  HELP  DIRSTYLE\r\n"},
      {"SITE CHMOD 777 f", "214 UNIX directory structure.\r\n"},
      {"SITE", "214 UNIX directory structure.\r\n"},
      {"FEAT", "502 Syntax error, command unrecognized.\r\n"},
      // The two-part TYPE forms that clients send.
      {"TYPE A N", "200 Type set to A.\r\n"},
      {"TYPE l 8", "200 Type set to I.\r\n"},
  };
  for (const Step& step : kCases) EXPECT_EQ(control->Command(step.send), step.want) << step.send;
  // No argument, or one of more than one letter: a reply all the same, so that
  // the client never waits for one that does not come.
  for (const char* line : {"TYPE", "TYPE A T", "TYPE L 7", "TYPE II", "MODE", "MODE SS", "STRU",
                           "STRU  F"}) {
    // "STRU  F" has two blanks, and the second one makes the argument more than a single letter.
    EXPECT_EQ(control->Command(line), "501 Syntax error in parameters or arguments.\r\n") << line;
  }
}

TEST_F(StatusTest, SettingsFollowTheLetters) {
  TQnFTPServerThread* session = nullptr;
  // Replaces the fixture's handler before LoggedIn starts the server. It leaves the stream empty,
  // so a RETR here only hands out the session's address.
  server_.OnRetrieveFile = [&session](TQnFTPServerThread& s, const std::string&,
                                      std::unique_ptr<TStream>&) { session = &s; };
  std::unique_ptr<FtpControl> control = LoggedIn();
  struct Case {
    const char* type;
    const char* mode;
    const char* stru;
    TQnTransferType want_type;
    TQnTransferMode want_mode;
    TQnFileStructure want_structure;
  };
  const Case kCases[] = {
      {"TYPE I", "MODE C", "STRU P", ttImage, tmCompressed, fsPage},
      {"TYPE x", "MODE x", "STRU x", ttImage, tmCompressed, fsPage},  // unknown: unchanged
      {"TYPE a", "MODE b", "STRU r", ttAscii, tmBlock, fsRecord},
      {"TYPE A", "MODE S", "STRU F", ttAscii, tmStream, fsFile},
  };
  // All rows share one session, so the second row finds the values set by the first and shows that
  // unknown letters leave them alone.
  for (const Case& c : kCases) {
    control->Command(c.type);
    control->Command(c.mode);
    control->Command(c.stru);
    // A RETR lets the test look at the session between two of its commands.
    control->Command("PASV");
    control->Command("RETR f");
    // ASSERT, because the next lines dereference the pointer.
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->TransferType(), c.want_type) << c.type;
    EXPECT_EQ(session->TransferMode(), c.want_mode) << c.mode;
    EXPECT_EQ(session->FileStructure(), c.want_structure) << c.stru;
  }
}

TEST_F(StatusTest, SiteNamesTheEmulatedSystem) {
  struct Case {
    TQnFTPSystems system;
    const char* want;
  };
  const Case kCases[] = {{ftpsDOS, "214 MS-DOS directory structure.\r\n"},
                         {ftpsUNIX, "214 UNIX directory structure.\r\n"},
                         {ftpsVAX, "214 VAX/VMS directory structure.\r\n"}};
  for (const Case& c : kCases) {
    // The server is off while the system changes; LoggedIn switches it on again through Port. The
    // previous round's connection is already gone, as it belongs to the loop body.
    server_.SetActive(false);
    server_.SetEmulateSystem(c.system);
    std::unique_ptr<FtpControl> control = LoggedIn();
    EXPECT_EQ(control->Command("SITE DIRSTYLE"), c.want);
  }
  server_.SetActive(false);
  server_.SetEmulateSystem(ftpsOther);
  std::unique_ptr<FtpControl> control = LoggedIn();
  // ftpsOther has no SITE DIRSTYLE text, so the next reply on the wire must belong to the NOOP
  // that NoReplyTo sends.
  EXPECT_TRUE(control->NoReplyTo("SITE DIRSTYLE"));
}

TEST(FtpServerSettingsTest, StartsWithTheDefaults) {
  TQnFTPServer server;
  EXPECT_FALSE(server.AllowAnonymousLogin());
  EXPECT_EQ(server.AnonymousAccounts().Text(), "anonymous\r\nftp\r\nguest\r\n");
  EXPECT_TRUE(server.AnonymousPassStrictCheck());
  EXPECT_EQ(server.DefaultDataPort(), 20);
  EXPECT_EQ(server.DefaultPort(), 21);
  EXPECT_EQ(server.EmulateSystem(), ftpsDOS);
  EXPECT_EQ(server.HelpReply().Count(), 0);
  EXPECT_EQ(server.UserAccounts(), nullptr);
  EXPECT_EQ(server.SystemType(), "WIN32");
  EXPECT_EQ(server.Greeting().WireText(), "220 QNT FTP Server ready.\r\n");
  EXPECT_EQ(server.ReplyUnknownCommand().WireText(), "500 Syntax error, command unrecognized.\r\n");
  EXPECT_EQ(server.ReplyExceptionCode(), 0);
  EXPECT_EQ(server.ReplyTexts().Count(), 0);
  EXPECT_EQ(server.PassiveWaitTime(), 60000);

  TStringList names{"x"};
  server.SetAnonymousAccounts(&names);
  server.SetAnonymousAccounts(nullptr);  // changes nothing
  EXPECT_EQ(server.AnonymousAccounts().Text(), "x\r\n");
}

// The system type is replaced only when the whole text matches a built-in one, ignoring case.
// "unix TYPE: l8." becomes "Windows 9x/NT." under ftpsDOS, while "Unix Type:L8" lacks the blank
// and the full stop and stays. ftpsVAX gets the UNIX text, and ftpsOther rewrites nothing.
TEST(FtpServerSettingsTest, EmulateSystemRewritesOnlyItsOwnSystemTypes) {
  struct Case {
    const char* before;
    TQnFTPSystems system;
    const char* after;
  };
  const Case kCases[] = {
      {"WIN32", ftpsUNIX, "WIN32"},
      {"windows 9x/nt.", ftpsUNIX, "UNIX type: L8."},
      {"windows 9x/nt.", ftpsVAX, "UNIX type: L8."},
      {"unix TYPE: l8.", ftpsDOS, "Windows 9x/NT."},
      {"UNIX type: L8.", ftpsOther, "UNIX type: L8."},
      {"Unix Type:L8", ftpsDOS, "Unix Type:L8"},
  };
  for (const Case& c : kCases) {
    TQnFTPServer server;
    server.SetSystemType(c.before);
    // Must follow SetSystemType: the rewrite looks at the text that is set at this moment.
    server.SetEmulateSystem(c.system);
    EXPECT_EQ(server.SystemType(), c.after) << c.before;
    EXPECT_EQ(server.EmulateSystem(), c.system);
  }
}

TEST(FtpServerSettingsTest, DataChannelErrorsGoToTheHookAndNeverToABox) {
  TQnFTPServer server;
  std::string caption;
  std::string text;
  server.OnDataChannelError = [&](const std::string& c, const std::string& t) {
    caption = c;
    text = t;
  };
  TQnFTPServerThread thread;  // never launched; only named by the report
  // The report's text is the exception's class name, a colon and its message; the number 10054
  // does not appear in it.
  server.ShowDataChannelError(thread, EQnSocketError(10054, "Connection reset by peer."));
  EXPECT_EQ(caption, "Application Error");
  EXPECT_EQ(text, "EQnSocketError: Connection reset by peer.");
}

}  // namespace
