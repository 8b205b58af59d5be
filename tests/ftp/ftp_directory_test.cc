/*
 * Drives the directory, delete, rename and size commands of an FTP server over a control
 * connection and checks the replies and what the server's events receive. A test mostly assigns
 * its handlers to server_ first, then logs in and sends commands one at a time; handlers can note
 * their arguments in the log of tree_, which is compared afterwards. A handler may change an
 * argument through its reference, send its own reply or throw, and the tests pin down what the
 * client sees in each case.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/rfc_reply.h"
#include "platform/exceptions.h"
#include "platform/text.h"
#include "tests/ftp/ftp_test_support.h"

namespace {

using DirectoryTest = FtpServerTest;

// The argument each event receives, with CurrentDir "/pub".
TEST_F(DirectoryTest, ResolvesArgumentsAgainstTheCurrentDirectory) {
  // The tree must know /pub, or the CWD below would get a 550 as /pub/sub does in the table.
  tree_.AddFolder("/pub");
  // Writing to the reference shows that the 257 reply does not depend on what the handler leaves
  // there.
  server_.OnMakeDirectory = [this](TQnFTPServerThread&, std::string& directory) {
    tree_.Record("mkd " + directory);
    directory = "ignored";
  };
  server_.OnRemoveDirectory = [this](TQnFTPServerThread&, std::string& directory) {
    tree_.Record("rmd " + directory);
  };
  server_.OnDeleteFile = [this](TQnFTPServerThread&, const std::string& name) {
    tree_.Record("dele " + name);
  };
  // The logged size is the value before the handler sets one, -1; the 0 set here counts as a real
  // size and gives a 213.
  server_.OnGetFileSize = [this](TQnFTPServerThread&, const std::string& name, int64_t& size) {
    tree_.Record(StrFormat("size %s %lld", name.c_str(), static_cast<long long>(size)));
    size = 0;
  };
  std::unique_ptr<FtpControl> control = LoggedIn();
  ASSERT_EQ(control->Command("CWD pub"), "250 CWD Command successful.\r\n");

  struct Case {
    const char* send;
    const char* want;
    const char* event;
  };
  // Paths are resolved against /pub before the event, except for DELE, whose argument arrives as
  // typed. A double slash shrinks to one and a trailing one stays: a//b/ becomes /pub/a/b/. MKD
  // without an argument gets the current directory with a slash at its end.
  const Case kCases[] = {
      {"CWD sub", "550 Directory /pub/sub does not exist\r\n", "cwd /pub/sub"},
      {"CWD /x", "550 Directory /x does not exist\r\n", "cwd /x"},
      // A climb above the top stops at "/".
      {"CWD ../..", "550 Directory / does not exist\r\n", "cwd /"},
      {"CWD ../../x", "550 Directory /x does not exist\r\n", "cwd /x"},
      {"MKD new", "257 Requested file action okay, completed.\r\n", "mkd /pub/new"},
      {"XMKD /abs", "257 Requested file action okay, completed.\r\n", "mkd /abs"},
      {"MKD", "257 Requested file action okay, completed.\r\n", "mkd /pub/"},
      {"RMD old", "250 Requested file action okay, completed.\r\n", "rmd /pub/old"},
      {"XRMD a//b/", "250 Requested file action okay, completed.\r\n", "rmd /pub/a/b/"},
      {"DELE ../x", "250 Requested file action okay, completed.\r\n", "dele ../x"},
      {"DELE", "250 Requested file action okay, completed.\r\n", "dele "},
      {"SIZE f", "213 0\r\n", "size /pub/f -1"},
  };
  for (const Case& c : kCases) {
    // Each row expects exactly one event, so the entries of the row before, and of the log-in,
    // must be gone.
    tree_.ClearLog();
    EXPECT_EQ(control->Command(c.send), c.want) << c.send;
    EXPECT_EQ(tree_.Log(), std::vector<std::string>{c.event}) << c.send;
  }
  // A refused CWD leaves the directory as the handler restored it.
  EXPECT_EQ(control->Command("PWD"), "257 \"/pub\" is  is working directory.\r\n");
}

TEST_F(DirectoryTest, UsesTheBackslashForCwdUnderDos) {
  server_.SetEmulateSystem(ftpsDOS);
  server_.OnAfterUserLogin = [](TQnFTPServerThread& session) { session.SetCurrentDir("\\pub"); };
  std::unique_ptr<FtpControl> control = LoggedIn();
  EXPECT_EQ(control->Command("CWD sub"), "550 Directory \\pub\\sub does not exist\r\n");
  tree_.ClearLog();
  // CDUP does not work out the parent itself: the handler gets the two dots as they are, with the
  // separator of the emulated system.
  EXPECT_EQ(control->Command("CDUP"), "550 Directory ..\\ does not exist\r\n");
  EXPECT_EQ(tree_.Log(), std::vector<std::string>{"cwd ..\\"});
}

// The event gets ../ whatever follows the command, and the directory in the reply is the one the
// handler wrote back, which XPWD then reports too.
TEST_F(DirectoryTest, CdupHandsTheParentTextToTheHandler) {
  std::unique_ptr<FtpControl> control = LoggedIn();
  EXPECT_EQ(control->Command("CDUP x"), "212 \"/parent\" is  is working directory.\r\n");
  EXPECT_EQ(control->Command("XCUP"), "212 \"/parent\" is  is working directory.\r\n");
  EXPECT_EQ(tree_.Log(), (std::vector<std::string>{"login user", "cwd ../", "cwd ../"}));
  EXPECT_EQ(control->Command("XPWD"), "257 \"/parent\" is  is working directory.\r\n");
}

TEST_F(DirectoryTest, AnswersWithoutHandlers) {
  server_.OnChangeDirectory = nullptr;
  std::unique_ptr<FtpControl> control = LoggedIn();
  // CDUP and XCUP report CWD because that is the event they lack, and the X forms report the plain
  // name. RNFR needs no event, since it only keeps the name for RNTO.
  const Step kCases[] = {
      {"CWD x", "550 \"CWD\" Command not implemented.\r\n"},
      {"CDUP", "550 \"CWD\" Command not implemented.\r\n"},
      {"XCUP", "550 \"CWD\" Command not implemented.\r\n"},
      {"MKD x", "550 \"MKD\" Command not implemented.\r\n"},
      {"XMKD x", "550 \"MKD\" Command not implemented.\r\n"},
      {"RMD x", "550 \"RMD\" Command not implemented.\r\n"},
      {"XRMD x", "550 \"RMD\" Command not implemented.\r\n"},
      {"DELE x", "550 Requested file action not taken.\r\n"},
      {"RNFR x", "350 Requested file action pending further information.\r\n"},
      {"RNTO y", "550 Requested file action not taken.\r\n"},
      {"SIZE x", "550 \"SIZE\" Command not implemented.\r\n"},
  };
  for (const Step& step : kCases) EXPECT_EQ(control->Command(step.send), step.want) << step.send;
}

TEST_F(DirectoryTest, RenamesWithTheRawArguments) {
  // Both names reach the handler unresolved: ../a stays ../a, and "c d" stays one name with a
  // blank.
  server_.OnRenameFile = [this](TQnFTPServerThread&, const std::string& from,
                                const std::string& to) {
    tree_.Record("rename " + from + "|" + to);
  };
  std::unique_ptr<FtpControl> control = LoggedIn();
  tree_.ClearLog();
  // Without RNFR the first name is empty; a good rename is a bare 250.
  EXPECT_EQ(control->Command("RNTO b"), "250 \r\n");
  EXPECT_EQ(control->Command("RNFR ../a"),
            "350 Requested file action pending further information.\r\n");
  EXPECT_EQ(control->Command("RNTO c d"), "250 \r\n");
  EXPECT_EQ(control->Command("RNTO e"), "250 \r\n");  // RenameFrom is kept
  EXPECT_EQ(tree_.Log(),
            (std::vector<std::string>{"rename |b", "rename ../a|c d", "rename ../a|e"}));
}

TEST_F(DirectoryTest, ASizeBelowZeroIsALocalError) {
  // The size starts at -1 and this handler leaves it so, which turns the reply into the 550.
  server_.OnGetFileSize = [](TQnFTPServerThread&, const std::string&, int64_t&) {};
  std::unique_ptr<FtpControl> control = LoggedIn();
  EXPECT_EQ(control->Command("SIZE f"),
            "550 Requested action aborted: local error in processing.\r\n");
}

// The handler's own reply is the command's only reply.
TEST_F(DirectoryTest, AHandlerThatAnsweredGetsNoSecondReply) {
  // Sends a reply at once from inside the event; the server must then leave out its usual 250, 257
  // or 213.
  auto refuse = [](TQnFTPServerThread& session, const char* text) {
    TQnRFCReply reply;
    reply.SetCodeAndText(550, text);
    session.SendReplyNow(reply);
  };
  server_.OnMakeDirectory = [refuse](TQnFTPServerThread& s, std::string&) { refuse(s, "mkd no"); };
  server_.OnRemoveDirectory = [refuse](TQnFTPServerThread& s, std::string&) {
    refuse(s, "rmd no");
  };
  server_.OnDeleteFile = [refuse](TQnFTPServerThread& s, const std::string&) {
    refuse(s, "dele no");
  };
  server_.OnRenameFile = [refuse](TQnFTPServerThread& s, const std::string&, const std::string&) {
    refuse(s, "rnto no");
  };
  server_.OnGetFileSize = [refuse](TQnFTPServerThread& s, const std::string&, int64_t& size) {
    refuse(s, "size no");
    // A valid size would earn a 213 if the reply already sent did not rule it out.
    size = 5;
  };
  std::unique_ptr<FtpControl> control = LoggedIn();
  const Step kCases[] = {
      {"MKD d", "550 mkd no\r\n"},   {"RMD d", "550 rmd no\r\n"},
      {"DELE f", "550 dele no\r\n"}, {"RNTO f", "550 rnto no\r\n"},
      {"SIZE f", "550 size no\r\n"}, {"CWD nowhere", "550 Directory /nowhere does not exist\r\n"},
  };
  for (const Step& step : kCases) {
    EXPECT_EQ(control->Command(step.send), step.want) << step.send;
    // The next reply belongs to the next command: nothing else was sent.
    EXPECT_EQ(control->Command("NOOP"), "200 NOOP Command successful.\r\n") << step.send;
  }
}

TEST_F(DirectoryTest, AnErrorInCwdBecomesA550AndKeepsTheDirectory) {
  server_.OnChangeDirectory = [](TQnFTPServerThread&, std::string& directory) {
    // The change comes before the throw, so the PWD at the end shows that a failed event leaves
    // the old directory in force.
    directory = "/changed";
    throw EQnException("disk on fire");
  };
  std::unique_ptr<FtpControl> control = LoggedIn();
  EXPECT_EQ(control->Command("CWD x"), "550 disk on fire\r\n");
  EXPECT_EQ(control->Command("CDUP"), "550 disk on fire\r\n");
  EXPECT_EQ(control->Command("PWD"), "257 \"/\" is  is working directory.\r\n");
}

// Only CWD and CDUP turn an error of their event into a 550; XCUP shares
// CDUP's routine but not its error code.
TEST_F(DirectoryTest, AnErrorInAnotherEventEndsTheSession) {
  server_.OnChangeDirectory = [](TQnFTPServerThread&, std::string&) {
    throw EQnException("cannot");
  };
  server_.OnMakeDirectory = [](TQnFTPServerThread&, std::string&) { throw EQnException("cannot"); };
  server_.OnRemoveDirectory = [](TQnFTPServerThread&, std::string&) {
    throw EQnException("cannot");
  };
  server_.OnDeleteFile = [](TQnFTPServerThread&, const std::string&) {
    throw EQnException("cannot");
  };
  server_.OnRenameFile = [](TQnFTPServerThread&, const std::string&, const std::string&) {
    throw EQnException("cannot");
  };
  server_.OnGetFileSize = [](TQnFTPServerThread&, const std::string&, int64_t&) {
    throw EQnException("cannot");
  };
  // Each command needs a new log-in, since the one before has ended its session. RNTO reaches its
  // event without an RNFR, as the rename test shows.
  for (const char* line : {"XCUP", "MKD x", "XMKD x", "RMD x", "XRMD x", "DELE x", "RNTO x",
                           "SIZE x"}) {
    std::unique_ptr<FtpControl> control = LoggedIn();
    control->Send(line);
    EXPECT_TRUE(control->ClosedByServer()) << line;
  }
}

}  // namespace
