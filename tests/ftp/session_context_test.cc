// The session context as other threads see it: the server's snapshot and
// counters, and an account that a reload takes away or disables.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ftp/server_counters.h"
#include "ftp/user_settings.h"
#include "tests/ftp/ftp_test_support.h"

namespace {

using SessionContextTest = FtpServerTest;

TEST_F(SessionContextTest, TheSnapshotShowsSessionsAndTheCountersWhatHappened) {
  tree_.Put("/f", "12345");
  Start();
  // This connection never logs in, so the snapshot must list two sessions while the loop below
  // finds just one logged in.
  std::unique_ptr<FtpControl> idle = Connect();
  std::unique_ptr<FtpControl> control = Connect();
  EXPECT_EQ(control->Command("USER user"), "331 User name okay, need password.\r\n");
  // A refused password leaves the connection open, so the same session can try again. That gives
  // one failed and one successful login for the counters.
  EXPECT_EQ(control->Command("PASS wrong"), "530 Not logged in.\r\n");
  EXPECT_EQ(control->Command("PASS secret"), "230 User logged in, proceed.\r\n");
  const int port = PassivePort(control->Command("PASV"));
  EXPECT_EQ(control->Command("RETR f"), "150 File status okay; about to open data connection.\r\n");
  EXPECT_EQ(ReadDataFrom(port), "12345");
  // The closing reply is read before the snapshot is taken, because the checks below expect a
  // transfer that has ended and been counted.
  EXPECT_EQ(control->ReadReply(), "226 Closing data connection.\r\n");

  const TQnServerSnapshot snapshot = server_.Snapshot();
  ASSERT_EQ(snapshot.sessions.size(), 2u);
  int logged_in = 0;
  for (const TQnSessionSnapshot& session : snapshot.sessions) {
    EXPECT_EQ(session.client_address, "127.0.0.1");
    if (!session.logged_in) continue;
    ++logged_in;
    EXPECT_EQ(session.user, "user");
    EXPECT_EQ(session.shown, "user");
    EXPECT_EQ(session.bytes_sent, 5);
    EXPECT_FALSE(session.transferring);
  }
  EXPECT_EQ(logged_in, 1);
  EXPECT_EQ(snapshot.logins_succeeded, 1);
  EXPECT_EQ(snapshot.logins_failed, 1);
  // The second index is the outcome: the finished download is counted under 1 and nothing under 0.
  EXPECT_EQ(snapshot.transfers[tdSend][1], 1);
  EXPECT_EQ(snapshot.transfers[tdSend][0], 0);
  EXPECT_EQ(snapshot.bytes[tdSend], 5);
}

TEST_F(SessionContextTest, ADisabledAccountIsRefusedAsAWrongPasswordIs) {
  // The section is spelled in capitals while the login uses "user", so the match must ignore
  // letter case.
  server_.SetUserSettings(TQnUserSettings::Parse("[USER]\nDisabled=1\n", "Users.ini"));
  Start();
  std::unique_ptr<FtpControl> control = Connect();
  control->Command("USER user");
  EXPECT_EQ(control->Command("PASS secret"), "530 Not logged in.\r\n");
  // The refused session is still open and still answers, but only as one that is not logged in.
  EXPECT_EQ(control->Command("PWD"), "530 Not logged in.\r\n");
  EXPECT_EQ(server_.Snapshot().logins_failed, 1);
}

TEST_F(SessionContextTest, ARevokedIdleSessionEndsWith421AtOnce) {
  Start();
  std::unique_ptr<FtpControl> gone = LoggedIn();
  std::unique_ptr<FtpControl> other = Connect();
  // The predicate gets each session's snapshot. `other` has not given a user name, so it does not
  // match and must go on being served.
  server_.RevokeSessions([](const TQnSessionSnapshot& s) { return s.user == "user"; });
  // No command was sent before this read: the 421 has to arrive unasked.
  EXPECT_EQ(gone->ReadReply(),
            "421 Account no longer available, closing control connection.\r\n");
  EXPECT_TRUE(gone->ClosedByServer());
  EXPECT_EQ(other->Command("NOOP"), "200 NOOP Command successful.\r\n");
}

TEST_F(SessionContextTest, AnAccountDisabledByAReloadEndsAtItsNextCommand) {
  Start();
  std::unique_ptr<FtpControl> control = LoggedIn();
  EXPECT_EQ(control->Command("NOOP"), "200 NOOP Command successful.\r\n");
  // RevokeSessions is not called here. The new settings alone must turn the answer to the next
  // NOOP from 200 into 421.
  server_.SetUserSettings(TQnUserSettings::Parse("[user]\nDisabled=1\n", "Users.ini"));
  EXPECT_EQ(control->Command("NOOP"),
            "421 Account no longer available, closing control connection.\r\n");
}

}  // namespace
