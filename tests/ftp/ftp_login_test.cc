/*
 * Checks the login dialogue and what each login state allows, by sending commands on the control
 * connection and comparing the replies exactly. RunSteps plays a list of commands and wanted
 * replies over one session, so each step depends on the state left by those before it. Passwords
 * are checked by the fixture's account store, by the OnUserLogin handler or by the anonymous
 * rules, depending on the server's settings. Events recorded in tree_ show which handlers ran, and
 * settings are mostly changed with the server off, before a new connection.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/ftp/ftp_test_support.h"

namespace {

void RunSteps(FtpControl& control, const std::vector<Step>& steps, const std::string& name) {
  for (const Step& step : steps) {
    // A wrong reply does not stop the script, so later steps may fail as a consequence. The first
    // one reported is the one to look at.
    EXPECT_EQ(control.Command(step.send), step.want) << name << ": " << step.send;
  }
}

constexpr const char* kNamedOk = "331 User name okay, need password.\r\n";
constexpr const char* kAnonOk = "331 Anonymous login OK, send e-mail as password.\r\n";
constexpr const char* kLoggedIn = "230 User logged in, proceed.\r\n";
constexpr const char* kAnonLoggedIn = "230 Anonymous user logged in, proceed.\r\n";
constexpr const char* kNotLoggedIn = "530 Not logged in.\r\n";
constexpr const char* kUserFirst = "503 Login with USER first.\r\n";
constexpr const char* kRoot = "257 \"/\" is  is working directory.\r\n";

using LoginTest = FtpServerTest;

TEST_F(LoginTest, FollowsTheLoginStateTable) {
  // The two flags go to the server before the script's connection is made. The strict flag matters
  // only for anonymous logins.
  struct Script {
    const char* name;
    bool allow_anonymous;
    bool strict;
    std::vector<Step> steps;
  };
  // A refused password keeps an ordinary name, so "PASS secret" works after "PASS wrong" without a
  // new USER. A refused anonymous password drops the name, and the next PASS gets 503. An empty
  // USER leaves the earlier name in place. A new USER ends the login at once, before any password,
  // and so does a bad PASS after login. REIN also forgets the name. With the strict check off "x"
  // is accepted as an anonymous password, but an empty one is still refused.
  const std::vector<Script> scripts = {
      {"pass first", false, true, {{"PASS secret", kUserFirst}, {"PWD", kNotLoggedIn}}},
      {"named", false, true, {{"USER user", kNamedOk}, {"PASS secret", kLoggedIn}, {"PWD", kRoot}}},
      {"bad then good without USER",
       false,
       true,
       {{"USER user", kNamedOk},
        {"PASS wrong", kNotLoggedIn},
        {"PWD", kNotLoggedIn},
        {"PASS secret", kLoggedIn}}},
      {"password with blanks is one argument",
       false,
       true,
       {{"USER user", kNamedOk}, {"PASS secret ", kNotLoggedIn}}},
      {"anonymous refused: an ordinary name",
       false,
       true,
       {{"USER anonymous", kNamedOk}, {"PASS me@host", kNotLoggedIn}}},
      {"anonymous allowed", true, true, {{"USER FTP", kAnonOk}, {"PASS me.", kAnonLoggedIn}}},
      {"anonymous bad password",
       true,
       true,
       {{"USER guest", kAnonOk}, {"PASS x", kNotLoggedIn}, {"PASS me.", kUserFirst}}},
      {"anonymous lax", true, false, {{"USER Anonymous", kAnonOk}, {"PASS x", kAnonLoggedIn}}},
      {"anonymous empty password", true, false, {{"USER ftp", kAnonOk}, {"PASS", kNotLoggedIn}}},
      {"empty USER keeps the name",
       false,
       true,
       {{"USER user", kNamedOk},
        {"USER", "332 Need account for login.\r\n"},
        {"PASS secret", kLoggedIn}}},
      {"USER logs out",
       true,
       true,
       {{"USER user", kNamedOk},
        {"PASS secret", kLoggedIn},
        {"USER bob", kNamedOk},
        {"PWD", kNotLoggedIn},
        {"USER ftp", kAnonOk},
        {"PWD", kNotLoggedIn}}},
      {"second good PASS",
       false,
       true,
       {{"USER user", kNamedOk}, {"PASS secret", kLoggedIn}, {"PASS secret", kLoggedIn}}},
      {"bad PASS after login",
       false,
       true,
       {{"USER user", kNamedOk},
        {"PASS secret", kLoggedIn},
        {"PASS bad", kNotLoggedIn},
        {"PWD", kNotLoggedIn}}},
      {"REIN",
       false,
       true,
       {{"REIN", kNotLoggedIn},
        {"USER user", kNamedOk},
        {"PASS secret", kLoggedIn},
        {"REIN", "220 Service ready for new user.\r\n"},
        {"PWD", kNotLoggedIn},
        {"PASS secret", kUserFirst}}},
  };
  for (const Script& script : scripts) {
    // Settings are read per command; they change while the server is off.
    server_.SetActive(false);
    server_.SetAllowAnonymousLogin(script.allow_anonymous);
    server_.SetAnonymousPassStrictCheck(script.strict);
    // A new connection for each script starts with no name and no login, so nothing carries over
    // from the script before.
    std::unique_ptr<FtpControl> control = Connect();
    RunSteps(*control, script.steps, script.name);
  }
}

TEST_F(LoginTest, EveryGoodPassRunsTheAfterLoginHandler) {
  std::unique_ptr<FtpControl> control = LoggedIn();
  EXPECT_EQ(control->Command("PASS secret"), kLoggedIn);
  std::vector<std::string> logins;
  // Only the login lines are counted, so other recorded events cannot upset the result. LoggedIn
  // accounts for the first and the repeated PASS for the second.
  for (const std::string& line : tree_.Log()) {
    if (line == "login user") logins.push_back(line);
  }
  EXPECT_EQ(logins.size(), 2u);
}

TEST_F(LoginTest, UsesOnUserLoginOnlyWithoutAnAccountStore) {
  // The handler is set while the account store is still there. The first run then logs "login
  // user" and no "asked" line, which shows that the store alone decided.
  server_.OnUserLogin = [this](TQnFTPServerThread&, const std::string& user,
                               const std::string& password, bool& authenticated) {
    tree_.Record("asked " + user + "/" + password);
    authenticated = password == "open sesame";
  };
  std::unique_ptr<FtpControl> control = Connect();
  RunSteps(*control, {{"USER user", kNamedOk}, {"PASS secret", kLoggedIn}}, "store");
  EXPECT_TRUE(tree_.Log() == std::vector<std::string>{"login user"});

  server_.SetActive(false);
  server_.SetUserAccounts(nullptr);
  control = Connect();
  tree_.ClearLog();
  // The name bob survives the refused password, so the second PASS needs no new USER. "open
  // sesame" reaches the handler whole, blank included.
  RunSteps(*control,
           {{"USER bob", kNamedOk}, {"PASS secret", kNotLoggedIn}, {"PASS open sesame", kLoggedIn}},
           "event");
  EXPECT_EQ(tree_.Log(),
            (std::vector<std::string>{"asked bob/secret", "asked bob/open sesame", "login bob"}));

  server_.SetActive(false);
  // With neither a store nor a handler, the password that worked a moment ago is refused.
  server_.OnUserLogin = nullptr;
  control = Connect();
  RunSteps(*control, {{"USER bob", kNamedOk}, {"PASS open sesame", kNotLoggedIn}}, "neither");
}

TEST_F(LoginTest, FreeingTheUserManagerClearsUserAccounts) {
  auto manager = std::make_unique<TQnUserManager>();
  // The server gets a plain pointer and does not own the manager. Once the manager is destroyed
  // the pointer must be null, or the server would be left with a dangling one.
  server_.SetUserAccounts(manager.get());
  manager.reset();
  EXPECT_EQ(server_.UserAccounts(), nullptr);
}

TEST_F(LoginTest, GuardsCommandsBeforeLogin) {
  std::unique_ptr<FtpControl> control = Connect();
  // Well-formed arguments make no difference: "REST 5" and the full PORT address get the same 530
  // as a bare PWD.
  const char* const kGuarded[] = {"CWD /",  "CDUP",   "REIN",   "PORT 127,0,0,1,4,1",
                                  "PASV",   "TYPE I", "STRU F", "MODE S",
                                  "RETR f", "STOR f", "STOU",   "APPE f",
                                  "ALLO 5", "REST 5", "RNFR a", "RNTO b",
                                  "ABOR",   "DELE f", "RMD d",  "MKD d",
                                  "PWD",    "LIST",   "NLST",   "SITE HELP",
                                  "SYST",   "STAT",   "XMKD d", "XRMD d",
                                  "XPWD",   "XCUP",   "OPTS x", "SIZE f"};
  for (const char* line : kGuarded) EXPECT_EQ(control->Command(line), kNotLoggedIn) << line;

  // These commands are answered without a login. An unknown word gets 500 and not 530, so the word
  // is looked up before the login is checked, and a line of blanks counts as an unknown word.
  const Step kOpen[] = {
      {"ACCT x", "202 \"ACCT\" Command not implemented.\r\n"},
      {"SMNT x", "250 Requested file action okay, completed.\r\n"},
      {"HELP", "214 HELP Command\r\n"},
      {"NOOP", "200 NOOP Command successful.\r\n"},
      {"FEAT", "502 Syntax error, command unrecognized.\r\n"},
      {"CWDX", "500 Syntax error, command unrecognized.\r\n"},
      {"   ", "500 Syntax error, command unrecognized.\r\n"},
      {"BOGUS x", "500 Syntax error, command unrecognized.\r\n"},
  };
  for (const Step& step : kOpen) EXPECT_EQ(control->Command(step.send), step.want) << step.send;
  EXPECT_TRUE(tree_.Log().empty()) << "no event may run before log-in";
}

TEST_F(LoginTest, MatchesCommandWordsWithoutRegardToCase) {
  // The folder has to exist for CWD to succeed. The reply names the command in capitals although
  // it was sent in small letters.
  tree_.AddFolder("/x");
  std::unique_ptr<FtpControl> control = LoggedIn();
  EXPECT_EQ(control->Command("cwd /x"), "250 CWD Command successful.\r\n");
  EXPECT_EQ(control->Command("pWd"), "257 \"/x\" is  is working directory.\r\n");
}

TEST_F(LoginTest, QuitSaysGoodbyeAndCloses) {
  std::unique_ptr<FtpControl> control = Connect();
  EXPECT_EQ(control->Command("QUIT"), "221 Goodbye.\r\n");
  EXPECT_TRUE(control->ClosedByServer());
}

TEST_F(LoginTest, HelpTakesTheLinesSetBeforeTheFirstSwitchOn) {
  server_.SetHelpReply(TStringList{"Commands:", "USER PASS QUIT"});
  std::unique_ptr<FtpControl> control = Connect();
  // The server is already on, so this change does not reach the reply. Of the two lines set
  // earlier, the first goes out with "214-" and the last with "214 ", which ends the reply. The
  // argument "me" has no effect on it.
  server_.SetHelpReply(TStringList{"later change"});
  EXPECT_EQ(control->Command("HELP me"), "214-Commands:\r\n214 USER PASS QUIT\r\n");
}

TEST_F(LoginTest, EveryRefusedPassIsReportedWithTheNameAndNeverThePassword) {
  server_.SetAllowAnonymousLogin(true);
  // The handler is given the name but no password. LoginFailures counts for the whole session and
  // not by name, so the refusal for guest is number 2 after the one for user.
  server_.OnUserLoginFailed = [this](TQnFTPServerThread& session, const std::string& name) {
    tree_.Record("failed " + name + " after " + std::to_string(session.LoginFailures()));
  };
  std::unique_ptr<FtpControl> control = Connect();
  RunSteps(*control,
           {{"USER user", kNamedOk},
            {"PASS wrong-1", kNotLoggedIn},
            {"USER guest", kAnonOk},
            {"PASS x", kNotLoggedIn},
            {"PASS", kUserFirst},  // no login under way: no failure
            {"USER user", kNamedOk},
            {"PASS secret", kLoggedIn}},
           "report");
  // Without MaxLoginFailures neither a pause nor an end: the session goes on.
  EXPECT_EQ(tree_.Log(), (std::vector<std::string>{"failed user after 1", "failed guest after 2",
                                                   "login user"}));
}

}  // namespace
