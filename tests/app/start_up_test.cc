/*
 * Starts the application core on a temporary working directory and checks what it reads from
 * Config, in which order, and how far it gets when a step fails. Tests write Accounts.txt,
 * Welcome.txt and Config.ini as needed, then call FormCreate, which lets the error escape, Open,
 * which returns false and hands the message to the view, or a single Load step. They then inspect
 * the FTP server and user manager inside the core. Table tests build a new core for each row,
 * while the view collects the errors of the whole test. Saving the log and the TLS settings are
 * covered too; the TLS test needs the openssl command.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "ftp/ftp_server.h"
#include "net/rfc_reply.h"
#include "net/socket_handle.h"
#include "platform/exceptions.h"
#include "platform/text.h"
#include "tests/app/temp_folder.h"
#include "tests/app/test_core.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// A working directory with a Config folder that each test fills as it needs.
class StartUpTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so core_ exists before the Config folder does. That works
  // because the files are read when FormCreate, Open or a Load step runs, not at construction.
  void SetUp() override { fs::create_directories(work_ / "Config"); }

  // Replaces an existing file, so a loop can write a new variant for each row.
  void WriteConfig(const std::string& name, const std::string& content) {
    WriteFile(work_ / ("Config/" + name), content);
  }
  // Supplies accounts and a welcome text that load, which leaves the ini as the one thing that can
  // stop the start-up. A test that needs other accounts must overwrite Accounts.txt after this
  // call.
  void WriteAll(const std::string& ini) {
    WriteConfig("Accounts.txt", "alice secret Alice\r\n");
    WriteConfig("Welcome.txt", "Hello.\r\n");
    WriteConfig("Config.ini", ini);
  }
  // Runs FormCreate and gives the message of the error it raised ("" for none).
  std::string FormCreateError() {
    try {
      core_.FormCreate();
    } catch (const std::exception& error) {
      return error.what();
    }
    return "";
  }
  TQnFTPServer& Server() { return core_.QnFTPServer(); }

  // Declaration order matters: core_ is built from log_, view_ and the folder's path, so it comes
  // last. Destruction runs in reverse, which removes the folder after the core is gone.
  TTempFolder work_;
  TMemoryLog log_;
  // Shared by every core a test creates, so errors pile up over the rows of a table; tests compare
  // the whole list or look at back().
  TRecordingView view_;
  TTestCore core_{log_, view_, work_.Path().string()};
};

// Pins the state before any file is read. The tests for failed start-ups compare against these
// same values to show which steps were not reached.
TEST_F(StartUpTest, TheWindowsSettingsBeforeStartUp) {
  TQnFTPServer& server = Server();
  EXPECT_EQ(server.DefaultPort(), 21);
  EXPECT_EQ(server.Greeting().WireText(), "220 QNT FTP Server ready.\r\n");
  // Code 0 without content stands for a reply that is not set, in contrast to the greeting above.
  EXPECT_EQ(server.MaxConnectionReply().NumericCode(), 0);
  EXPECT_FALSE(server.MaxConnectionReply().HasContent());
  EXPECT_EQ(server.ReplyExceptionCode(), 0);
  EXPECT_EQ(server.ReplyUnknownCommand().WireText(), "500 Syntax error, command unrecognized.\r\n");
  EXPECT_EQ(server.AnonymousAccounts().Text(), "anonymous\r\nftp\r\nguest\r\n");
  EXPECT_EQ(server.SystemType(), "WIN32");
  EXPECT_EQ(server.Bindings().Count(), 0);
  EXPECT_GE(server.ListenQueue(), 4096);
  EXPECT_FALSE(core_.qnUserMgr().CaseSensitiveUsernames());
  EXPECT_FALSE(core_.qnUserMgr().CaseSensitivePasswords());
  EXPECT_EQ(core_.qnUserMgr().Accounts().Count(), 0);
  // The server has no user manager yet; loading the accounts is what connects the two.
  EXPECT_EQ(server.UserAccounts(), nullptr);
  // Converting a handler to bool tells whether it is assigned, without calling it.
  for (bool assigned : {bool(server.OnAfterUserLogin), bool(server.OnChangeDirectory),
                        bool(server.OnListDirectory), bool(server.OnRenameFile),
                        bool(server.OnDeleteFile), bool(server.OnRetrieveFile),
                        bool(server.OnStoreFile), bool(server.OnStoreUniqueFile),
                        bool(server.OnMakeDirectory), bool(server.OnRemoveDirectory),
                        bool(server.OnGetFileSize), bool(server.OnDataChannelError)}) {
    EXPECT_TRUE(assigned);
  }
  // The one event here that must stay unassigned, so it is kept out of the list above.
  EXPECT_FALSE(server.OnUserLogin);
}

// None of the three files exists, yet the message names Accounts.txt, which proves that it is read
// first. Greeting and system type still have their initial values.
TEST_F(StartUpTest, AMissingAccountsFileStopsBeforeAnythingElse) {
  // The message has no closing full stop at this level; Open adds it when it shows the error.
  EXPECT_EQ(FormCreateError(), "Cannot open file \"" + (work_ / "Config/Accounts.txt") +
                                   "\". No such file or directory");
  EXPECT_EQ(Server().UserAccounts(), nullptr);
  EXPECT_EQ(Server().Greeting().WireText(), "220 QNT FTP Server ready.\r\n");
  EXPECT_EQ(Server().SystemType(), "WIN32");
  EXPECT_FALSE(Server().Active());
}

// The accounts step is complete when the welcome file fails: the manager is attached and holds one
// account. The system emulation is still DOS, so the switch to UNIX comes after the welcome file
// is read.
TEST_F(StartUpTest, AMissingWelcomeFileStopsAfterTheAccounts) {
  WriteConfig("Accounts.txt", "alice secret\n");
  EXPECT_EQ(FormCreateError(), "Cannot open file \"" + (work_ / "Config/Welcome.txt") +
                                   "\". No such file or directory");
  EXPECT_EQ(Server().UserAccounts(), &core_.qnUserMgr());
  EXPECT_EQ(core_.qnUserMgr().Accounts().Count(), 1);
  EXPECT_EQ(Server().Greeting().WireText(), "220 QNT FTP Server ready.\r\n");
  EXPECT_EQ(Server().EmulateSystem(), ftpsDOS);
  EXPECT_FALSE(Server().Active());
}

// With accounts and welcome text in place, the start-up gets as far as looking for Config.ini. By
// then the greeting is replaced, the emulation is UNIX and the old bindings are cleared.
TEST_F(StartUpTest, AMissingConfigFileStopsAfterTheBindingsWereRemoved) {
  WriteConfig("Accounts.txt", "alice secret\n");
  WriteConfig("Welcome.txt", "Line one.\r\nLine two.\r\nLine three.\r\n");
  core_.AddConfiguredBinding("127.0.0.1", 2100);  // an earlier binding goes
  EXPECT_EQ(FormCreateError(), "Can not Find Config File : " + (work_ / "Config/Config.ini"));
  // A multi-line reply marks each line but the last with a hyphen after the code and the last one
  // with a blank, which is how an FTP client finds the end.
  EXPECT_EQ(Server().Greeting().WireText(),
            "220-Line one.\r\n220-Line two.\r\n220 Line three.\r\n");
  EXPECT_EQ(Server().EmulateSystem(), ftpsUNIX);
  EXPECT_EQ(Server().SystemType(), "Unix Type:L8");
  EXPECT_EQ(Server().Bindings().Count(), 0);
  EXPECT_FALSE(Server().Active());
}

TEST_F(StartUpTest, AConfigWithoutIpStopsWithItsMessage) {
  // The three rows are a missing key, a key with an empty value, and the right key in the wrong
  // section. All are treated as no IP at all.
  for (const char* ini : {"[HOST]\r\nPort=2121\r\n", "[HOST]\r\nIP=\r\nPort=2121\r\n",
                          "[OTHER]\r\nIP=127.0.0.1\r\n"}) {
    WriteAll(ini);
    // Each row needs a core that has not been started, so the fixture's core_ is not used here.
    TTestCore core(log_, view_, work_.Path().string());
    EXPECT_FALSE(core.Open()) << ini;
    EXPECT_EQ(core.QnFTPServer().Bindings().Count(), 0);
    EXPECT_FALSE(core.QnFTPServer().Active());
  }
  // Shown unchanged: "!" sorts before ".".
  EXPECT_THAT(view_.errors, ElementsAre("Can not Find IP Parameter!", "Can not Find IP Parameter!",
                                        "Can not Find IP Parameter!"));
}

TEST_F(StartUpTest, AFailedActivationLeavesTheBindingAndTheServerOff) {
  WriteAll("[HOST]\r\nIP=192.0.2.1\r\nPort=2121\r\n");  // an address of no local interface
  // The binding is added before the server is activated, so it remains after the failure. The
  // error's wording is left open; that there is one is enough.
  const std::string error = FormCreateError();
  EXPECT_FALSE(error.empty());
  // ASSERT, since At(0) below relies on an entry being there.
  ASSERT_EQ(Server().Bindings().Count(), 1);
  EXPECT_EQ(Server().Bindings().At(0).IP(), "192.0.2.1");
  EXPECT_EQ(Server().Bindings().At(0).Port(), 2121);
  EXPECT_FALSE(Server().Active());
}

// Open completes a message that ends in a letter with a full stop: "directory" becomes
// "directory.". Messages ending in "!" or ")" are shown as they are, as other tests here check.
TEST_F(StartUpTest, OpenShowsTheMessageWithAFullStopRule) {
  EXPECT_FALSE(core_.Open());
  ASSERT_EQ(view_.errors.size(), 1u);
  EXPECT_EQ(view_.errors[0], "Cannot open file \"" + (work_ / "Config/Accounts.txt") +
                                 "\". No such file or directory.");
  WriteConfig("Accounts.txt", "a b\n");
  WriteConfig("Welcome.txt", "\n");
  // A second core repeats the start-up with the first two files present and fails at the third.
  // The view still holds the first error, hence back().
  TTestCore core(log_, view_, work_.Path().string());
  EXPECT_FALSE(core.Open());
  EXPECT_EQ(view_.errors.back(), "Can not Find Config File : " + (work_ / "Config/Config.ini") + ".");
}

TEST_F(StartUpTest, StartsListeningOnTheConfiguredBinding) {
  WriteAll("[HOST]\r\nIP=127.0.0.1\r\nPort=2121\r\n");
  // The steps run one by one because FormCreate would go on to activate the server on port 2121,
  // which may be taken on the test machine. Port=0 in the ini would not help, as it gives port 21.
  core_.LoadAccounts();
  core_.LoadGreeting();
  core_.LoadServerConfig();
  // Port 0 of the binding itself lets the system choose a free port.
  Server().Bindings().At(0).SetPort(0);
  Server().SetActive(true);
  EXPECT_TRUE(Server().Active());
  Server().SetActive(false);
  EXPECT_FALSE(Server().Active());
}

TEST_F(StartUpTest, ReadsEveryAccountLineThatHasAName) {
  // Six lines give four accounts: the empty one and the one made of delimiters are dropped. CR LF,
  // a lone CR and a lone LF each end a line, so "carol" starts a new one after the CR.
  WriteConfig("Accounts.txt",
              "alice secret Alice Liddell\r\n"  // a fourth word is dropped
              "   bob\tbuilder\r\n"             // leading blanks, TAB, no real name
              "\r\n"                             // blank lines add nothing
              " \t \r"                           // delimiters only; CR line end
              "carol\n"                          // no password
              "alice other Second\n");           // duplicates are kept
  // True means that at least one account was found.
  EXPECT_TRUE(core_.LoadAccounts());
  const TQnUserAccounts& accounts = core_.qnUserMgr().Accounts();
  ASSERT_EQ(accounts.Count(), 4);
  struct Want {
    const char* name;
    const char* password;
    const char* real_name;
  };
  const Want kWant[] = {{"alice", "secret", "Alice"},
                        {"bob", "builder", ""},
                        {"carol", "", ""},
                        {"alice", "other", "Second"}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(accounts.AccountAt(i).UserName(), kWant[i].name) << i;
    EXPECT_EQ(accounts.AccountAt(i).Password(), kWant[i].password) << i;
    EXPECT_EQ(accounts.AccountAt(i).RealName(), kWant[i].real_name) << i;
  }
  // The first of two equal names is the one that logs in.
  EXPECT_TRUE(core_.qnUserMgr().VerifyCredentials("ALICE", "SECRET"));
  EXPECT_FALSE(core_.qnUserMgr().VerifyCredentials("alice", "other"));
}

TEST_F(StartUpTest, AnAccountsFileWithoutNamesGivesNoAccount) {
  WriteConfig("Accounts.txt", "\r\n  \r\n\t\r\n");
  // A file that exists but names nobody is reported through the return value, not through an
  // exception as a missing file is.
  EXPECT_FALSE(core_.LoadAccounts());
  EXPECT_EQ(core_.qnUserMgr().Accounts().Count(), 0);
}

TEST_F(StartUpTest, CommentLinesAreNoAccounts) {
  // Blanks before the mark are skipped, so the indented ";" and "#" lines are comments too. Of
  // eight lines, two are accounts.
  WriteConfig("Accounts.txt",
              "# staff accounts below\r\n"
              "alice secret Alice\r\n"
              "  ; retired: bob builder\r\n"
              "\t#carol x\r\n"
              "#\r\n"
              ";\r\n"
              "\r\n"
              "dave#1 pass;word\r\n");  // only a first character makes a comment
  EXPECT_TRUE(core_.LoadAccounts());
  const TQnUserAccounts& accounts = core_.qnUserMgr().Accounts();
  ASSERT_EQ(accounts.Count(), 2);
  EXPECT_EQ(accounts.AccountAt(0).UserName(), "alice");
  EXPECT_EQ(accounts.AccountAt(1).UserName(), "dave#1");
  EXPECT_EQ(accounts.AccountAt(1).Password(), "pass;word");
  // Had the first line been read as an account, "#" would be its name and "staff" its password, so
  // this login would succeed. The next check does the same for the ";" line.
  EXPECT_FALSE(core_.qnUserMgr().VerifyCredentials("#", "staff"));
  EXPECT_FALSE(core_.qnUserMgr().VerifyCredentials(";", "retired:"));
}

TEST_F(StartUpTest, AHashOfAnyMethodIsCheckedByTheLibraryNeverAsText) {
  // `htpasswd -B` and `openssl passwd -1` of "Secret pass".
  WriteConfig("Accounts.txt",
              "erin $2y$05$rTq0mWn3kXh6Lc1pB8vZ9eZOAse5I7iqC84AfZ2N6T2EIfDxj2VVi Erin\r\n"
              "fred $1$Qn7xKp2w$kUIJPgSIq9k26gNsImLhl. Fred\r\n");
  EXPECT_TRUE(core_.LoadAccounts());
  TQnUserManager& manager = core_.qnUserMgr();
  for (const char* user : {"erin", "fred"}) {
    EXPECT_TRUE(manager.VerifyCredentials(user, "Secret pass")) << user;
    // A hashed password is case-sensitive even though the manager ignores case for plain ones.
    EXPECT_FALSE(manager.VerifyCredentials(user, "secret pass")) << user;
    const std::string hash = manager.Accounts().FindAccount(user)->Password();
    // The stored hash must not work as a password. The upper-case variant is tried as well because
    // a plain comparison here would ignore case.
    EXPECT_FALSE(manager.VerifyCredentials(user, hash)) << user;
    EXPECT_FALSE(manager.VerifyCredentials(user, UpperCase(hash))) << user;
  }
}

TEST_F(StartUpTest, AHashTheLibraryCannotCheckStopsTheStartUpNamingItsLine) {
  struct Case {
    const char* line;
    // The method prefix that the message must quote.
    const char* method;
  };
  // The rows mix methods that are not supported with hashes that are cut short. Both lead to the
  // same message.
  const Case kCases[] = {
      {"bob $argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$aGFzaA Bob", "$argon2id$"},
      {"bob $2q$05$rTq0mWn3kXh6Lc1pB8vZ9eZOAse5I7iqC84AfZ2N6T2EIfDxj2VVi", "$2q$"},
      {"bob $y$j9T$Ce4hROQBMP8HgnzUMEmHU0$f7OdY/p9c/WwDNEWOrF1yg", "$y$"},  // cut
      {"bob $1$", "$1$"},
  };
  for (const Case& c : kCases) {
    WriteAll("[HOST]\r\nIP=127.0.0.1\r\nPort=2121\r\n");
    WriteConfig("Accounts.txt", std::string("# comment\r\nalice secret\r\n") + c.line + "\r\n");
    TTestCore core(log_, view_, work_.Path().string());
    EXPECT_FALSE(core.Open()) << c.line;
    EXPECT_FALSE(core.QnFTPServer().Active()) << c.line;
    // Stops here on an empty list, because back() on an empty vector is undefined.
    ASSERT_FALSE(view_.errors.empty()) << c.line;
    EXPECT_EQ(view_.errors.back(),
              (work_ / "Config/Accounts.txt") +
                  " line 3: the password of \"bob\" is a crypt(3) hash this system cannot check "
                  "(method \"" + c.method + "\" unknown, or the hash is damaged)");
  }
}

TEST_F(StartUpTest, AnEmptyWelcomeFileLeavesTheBareCode) {
  // An empty file replaces the built-in greeting text with nothing but keeps the code 220. A
  // missing file, in contrast, is an error.
  WriteConfig("Welcome.txt", "");
  core_.LoadGreeting();
  EXPECT_EQ(Server().Greeting().NumericCode(), 220);
  EXPECT_EQ(Server().Greeting().Text().Count(), 0);
}

// The two keys are independent: Port sets the port of the binding, DataPort the server's default
// port, and each falls back to 21. The default data port stays 20 in every row, whatever DataPort
// says.
TEST_F(StartUpTest, ThePortComesFromPortAndTheDefaultPortFromDataPort) {
  struct Case {
    const char* ini;
    int listening_port;
    int default_port;
  };
  // A missing key, 0 and "abc" all give 21. 0x15 and $15 are hexadecimal for 21, the same number
  // as the fallback, so those rows hold under either reading. Section and key names match in any
  // case, and blanks around "=" and quotes around the value are removed.
  const Case kCases[] = {
      {"[HOST]\r\nIP=127.0.0.1\r\nPort=2100\r\n", 2100, 21},
      {"[HOST]\r\nIP=127.0.0.1\r\n", 21, 21},
      {"[HOST]\r\nIP=127.0.0.1\r\nPort=0\r\n", 21, 21},
      {"[HOST]\r\nIP=127.0.0.1\r\nPort=abc\r\n", 21, 21},
      {"[HOST]\r\nIP=127.0.0.1\r\nPort=0x15\r\n", 21, 21},
      {"[HOST]\r\nIP=127.0.0.1\r\nPort=$15\r\n", 21, 21},
      {"[host]\r\nip = \"127.0.0.1\"\r\nPORT = '2100'\r\n", 2100, 21},
      {"[HOST]\r\nIP=127.0.0.1\r\nPort=2100\r\n[Server]\r\nDataPort=2121\r\n", 2100, 2121},
      {"[HOST]\r\nIP=127.0.0.1\r\n[Server]\r\nDataPort=2121\r\n", 21, 2121},
  };
  for (const Case& c : kCases) {
    // LoadServerConfig is called alone, so neither accounts nor a welcome file is needed.
    WriteConfig("Config.ini", c.ini);
    TTestCore core(log_, view_, work_.Path().string());
    EXPECT_TRUE(core.LoadServerConfig()) << c.ini;
    TQnFTPServer& server = core.QnFTPServer();
    ASSERT_EQ(server.Bindings().Count(), 1) << c.ini;
    EXPECT_EQ(server.Bindings().At(0).IP(), "127.0.0.1") << c.ini;
    EXPECT_EQ(server.Bindings().At(0).Port(), c.listening_port) << c.ini;
    EXPECT_EQ(server.DefaultPort(), c.default_port) << c.ini;
    EXPECT_EQ(server.DefaultDataPort(), 20) << c.ini;
  }
}

// A port the system cannot have was bound modulo 65536 (99999 as 34463) while
// the start-up line told 99999.
TEST_F(StartUpTest, APortOutOfRangeStopsTheStartUpNamingTheKey) {
  struct Case {
    const char* port;
    const char* want;
  };
  // 65536 is the first number past the top of the range and -1 lies below it. 0 is not listed
  // because it means the fallback 21, not an error.
  const Case kCases[] = {
      {"99999", "[HOST] Port must be a port from 1 to 65535 (99999)"},
      {"65536", "[HOST] Port must be a port from 1 to 65535 (65536)"},
      {"-1", "[HOST] Port must be a port from 1 to 65535 (-1)"},
  };
  for (const Case& c : kCases) {
    WriteConfig("Config.ini", std::string("[HOST]\r\nIP=127.0.0.1\r\nPort=") + c.port + "\r\n");
    TTestCore core(log_, view_, work_.Path().string());
    try {
      core.LoadServerConfig();
      // Reached when no exception was thrown, which would otherwise let the row pass unnoticed.
      ADD_FAILURE() << "Port=" << c.port << " was taken";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.want);
    }
    // The range is checked before the binding is added, so a refused port leaves none behind.
    EXPECT_EQ(core.QnFTPServer().Bindings().Count(), 0) << c.port;
  }
}

TEST_F(StartUpTest, TheRootFolderIsBuiltInOrConfigured) {
  // No Root key, so the built-in folder applies.
  WriteConfig("Config.ini", "[HOST]\r\nIP=127.0.0.1\r\n");
  core_.LoadServerConfig();
  EXPECT_EQ(core_.ServerRoot(), "/tmp/");

  fs::create_directories(work_ / "served/inner");
  // A relative root starts at the working directory and is normalized: "served/./inner/.." becomes
  // "served/", with a slash at the end.
  WriteConfig("Config.ini", "[HOST]\r\nIP=127.0.0.1\r\n[Server]\r\nRoot=served/./inner/..\r\n");
  TTestCore relative(log_, view_, work_.Path().string());
  relative.LoadServerConfig();
  EXPECT_EQ(relative.ServerRoot(), work_ / "served/");

  // A different working directory shows that an absolute root is taken as it stands and is not
  // joined to the folder the core runs in.
  TTempFolder elsewhere;
  fs::create_directories(elsewhere / "Config");
  WriteFile(elsewhere / "Config/Config.ini",
            "[HOST]\r\nIP=127.0.0.1\r\n[Server]\r\nRoot=" + (work_ / "served") + "\r\n");
  TTestCore absolute(log_, view_, elsewhere.Path().string());
  absolute.LoadServerConfig();
  EXPECT_EQ(absolute.ServerRoot(), work_ / "served/");
}

TEST_F(StartUpTest, AMissingRootFolderStopsBeforeTheBinding) {
  // The relative name is resolved first, so the message gives the full path with its closing
  // slash. Accounts and welcome are valid here, and the IP is too, yet no binding is added.
  WriteAll("[HOST]\r\nIP=127.0.0.1\r\n[Server]\r\nRoot=nowhere\r\n");
  EXPECT_FALSE(core_.Open());
  EXPECT_THAT(view_.errors, ElementsAre("Cannot open folder \"" + (work_ / "nowhere/") +
                                        "\". No such file or directory."));
  EXPECT_EQ(Server().Bindings().Count(), 0);
  EXPECT_FALSE(Server().Active());
}

TEST_F(StartUpTest, AnIPv6AddressWithoutExtensionsStopsNamingTheKey) {
  // The loopback and the unspecified address are refused alike, before a binding is made.
  for (const char* ip : {"::1", "::"}) {
    WriteAll(std::string("[HOST]\r\nIP=") + ip + "\r\nPort=2121\r\n");
    TTestCore core(log_, view_, work_.Path().string());
    EXPECT_FALSE(core.Open()) << ip;
    EXPECT_EQ(core.QnFTPServer().Bindings().Count(), 0) << ip;
    EXPECT_FALSE(core.QnFTPServer().Active()) << ip;
  }
  EXPECT_THAT(view_.errors,
              ElementsAre("IPv6 address ::1 in [HOST] IP needs [Server] Extensions=1.",
                          "IPv6 address :: in [HOST] IP needs [Server] Extensions=1."));
}

TEST_F(StartUpTest, ExtensionsReachTheServerAndLetItListenOnIPv6) {
  WriteAll("[HOST]\r\nIP=::1\r\nPort=2121\r\n[Server]\r\nExtensions=1\r\n");
  // Separate steps again, so that the port can be set to 0 before activation.
  core_.LoadAccounts();
  core_.LoadGreeting();
  core_.LoadServerConfig();
  EXPECT_TRUE(Server().Extensions());
  ASSERT_EQ(Server().Bindings().Count(), 1);
  EXPECT_EQ(Server().Bindings().At(0).IP(), "::1");
  Server().Bindings().At(0).SetPort(0);
  // A socket error means that the machine has no usable IPv6 loopback, and the test is skipped. An
  // exception of another type still fails it. GTEST_SKIP returns from the test, so the checks
  // below run after a successful start.
  try {
    Server().SetActive(true);
  } catch (const EQnSocketError& error) {
    GTEST_SKIP() << "this machine cannot listen on ::1: " << error.what();
  }
  EXPECT_TRUE(Server().Active());
  EXPECT_EQ(Server().Bindings().At(0).IP(), "::1");
  Server().SetActive(false);
}

TEST_F(StartUpTest, TheServerSettingsReachTheServer) {
  WriteConfig("Config.ini",
              "[HOST]\r\nIP=127.0.0.1\r\n[Server]\r\nExtensions=1\r\n"
              "[Passive]\r\nPortMin=50000\r\nPortMax=50009\r\nAddress=203.0.113.7\r\n");
  core_.LoadServerConfig();
  EXPECT_TRUE(Server().Extensions());
  EXPECT_EQ(Server().PassivePortMin(), 50000);
  EXPECT_EQ(Server().PassivePortMax(), 50009);
  EXPECT_EQ(Server().PassiveAddress(), "203.0.113.7");
  // Without the key the private, link-local and loopback ranges are local.
  for (const char* local : {"10.1.2.3", "172.20.0.1", "192.168.5.5", "169.254.1.1", "127.0.0.2"}) {
    EXPECT_TRUE(Server().LocalNetworks().Contains(local)) << local;
  }
  EXPECT_FALSE(Server().LocalNetworks().Contains("203.0.113.9"));
}

TEST_F(StartUpTest, ABadPassiveSettingStopsBeforeTheBinding) {
  const char* kRange = "[Passive] PortMin and PortMax must name a range of ports from 1 to 65535";
  const char* kAddress =
      "[Passive] Address must be an IPv4 address in dotted form or a host name: ";
  // The wanted text is a std::string because the rows are put together from the shared prefixes
  // above.
  struct Case {
    const char* passive;
    std::string want;
  };
  const Case kCases[] = {
      {"PortMin=50010\r\nPortMax=50000", std::string(kRange) + " (50010 - 50000)"},
      {"PortMin=50000", std::string(kRange) + " (50000 - 0)"},
      {"PortMax=70000\r\nPortMin=1", std::string(kRange) + " (1 - 70000)"},
      {"Address=10.0.0.256", std::string(kAddress) + "10.0.0.256"},
      {"Address=10.0.0", std::string(kAddress) + "10.0.0"},
      {"Address=ftp..example.org", std::string(kAddress) + "ftp..example.org"},
      {"Address=ftp_1.example.org", std::string(kAddress) + "ftp_1.example.org"},
      {"LocalNetworks=10.0.0.0/8 10.1.0.0/8",
       "[Passive] LocalNetworks: '10.1.0.0/8' is not a network in CIDR form"},
      {"PortMin=50000\r\nPortMax=50009\r\nMapPorts=pcp",
       "[Passive] MapPorts must be upnp or natpmp: pcp"},
      // A router forwards only the ports named: the dynamic range would be 16384 requests.
      {"MapPorts=upnp", "[Passive] MapPorts needs the passive range PortMin and PortMax"},
  };
  for (const Case& c : kCases) {
    WriteAll(std::string("[HOST]\r\nIP=127.0.0.1\r\nPort=0\r\n[Passive]\r\n") + c.passive +
             "\r\n");
    TTestCore core(log_, view_, work_.Path().string());
    try {
      // FormCreate instead of Open, so the exception's text can be compared without the full stop
      // that Open may add.
      core.FormCreate();
      ADD_FAILURE() << c.passive << " was taken";
    } catch (const std::exception& error) {
      EXPECT_EQ(error.what(), c.want) << c.passive;
    }
    EXPECT_EQ(core.QnFTPServer().Bindings().Count(), 0) << c.passive;
    EXPECT_FALSE(core.QnFTPServer().Active());
  }
}

// --- the save button -----------------------------------------------------------------

using SaveButtonTest = StartUpTest;

TEST_F(SaveButtonTest, SavingWritesTheViewsTextWithCrLfLines) {
  view_.chosen_file = work_ / "activity";
  view_.log_text = "one\ntwo\nthree\n";
  // The old content has 24 bytes and the new one 17, so a file that was overwritten without being
  // cut would show leftovers. The chosen name has no extension, and none is added.
  WriteFile(view_.chosen_file, "older and longer content");
  core_.btnSaveLogClick();
  EXPECT_EQ(ReadFile(view_.chosen_file), "one\r\ntwo\r\nthree\r\n");
  EXPECT_THAT(view_.errors, IsEmpty());
}

TEST_F(SaveButtonTest, CancellingTheSaveWritesNothing) {
  view_.cancel = true;
  view_.chosen_file = work_ / "activity.log";
  core_.btnSaveLogClick();
  // Shows that the dialog was opened; without this check, a button that did nothing would pass
  // too.
  EXPECT_EQ(view_.dialogs, 1);
  EXPECT_FALSE(fs::exists(view_.chosen_file));
  EXPECT_THAT(view_.errors, IsEmpty());
}

TEST_F(SaveButtonTest, AFailedSaveIsShownInTheErrorBox) {
  // The parent folder does not exist, so the file cannot be created. The click must report this
  // through the view and not let an exception out.
  view_.chosen_file = work_ / "missing/activity.log";
  view_.log_text = "line\n";
  core_.btnSaveLogClick();
  EXPECT_THAT(view_.errors, ElementsAre("Cannot create file \"" + view_.chosen_file +
                                        "\". No such file or directory."));
}

}  // namespace

// A certificate with its key offers TLS; half a pair, a file that cannot be
// read, a key of another certificate or a requirement nobody could meet stop
// the start-up with a message that names the file or the key.
TEST_F(StartUpTest, TlsSettingsLoadOrStopWithAMessageNamingTheFileOrKey) {
  // Creates a matching pair, cert.pem and key.pem, and an unrelated key, other.pem. The -nodes
  // option leaves the key unencrypted, so no passphrase is needed. The && chain gives a non-zero
  // status when any step fails.
  const std::string make =
      "cd '" + (work_ / "Config") +
      "' && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
      " -keyout key.pem -out cert.pem >/dev/null 2>&1"
      " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out other.pem"
      " >/dev/null 2>&1";
  // The rows below depend on these files, so there is no point in going on without them.
  ASSERT_EQ(std::system(make.c_str()), 0) << "openssl could not make a certificate";
  const std::string config = work_ / "Config";
  struct Case {
    std::string tls;   // the [TLS] section's keys
    std::string want;  // the start-up error ("" for none)
  };
  // The first row mixes a relative and an absolute path to show that both are accepted. Require
  // and ImplicitPort depend on the pair, so each is refused without it.
  const Case kCases[] = {
      {"Certificate=Config/cert.pem\r\nPrivateKey=" + config + "/key.pem\r\n", ""},
      {"Certificate=Config/cert.pem\r\n", "[TLS] Certificate is set but PrivateKey is not"},
      {"PrivateKey=Config/key.pem\r\n", "[TLS] PrivateKey is set but Certificate is not"},
      {"Require=1\r\n", "[TLS] Require is set but Certificate and PrivateKey are not"},
      {"ImplicitPort=2990\r\n", "[TLS] ImplicitPort is set but Certificate and PrivateKey are not"},
      {"Certificate=Config/none.pem\r\nPrivateKey=Config/key.pem\r\n",
       "Cannot read the TLS certificate \"" + config + "/none.pem\": No such file or directory"},
      {"Certificate=Config/cert.pem\r\nPrivateKey=Config/none.pem\r\n",
       "Cannot read the TLS private key \"" + config + "/none.pem\": No such file or directory"},
      {"Certificate=Config/cert.pem\r\nPrivateKey=Config/other.pem\r\n",
       "The TLS private key \"" + config + "/other.pem\" does not match the certificate \"" +
           config + "/cert.pem\"."},
  };
  for (const Case& c : kCases) {
    WriteAll("[HOST]\r\nIP=127.0.0.1\r\nPort=2121\r\n[TLS]\r\n" + c.tls);
    TTestCore core{log_, view_, work_.Path().string()};
    // Stays empty when nothing is thrown, which is what the first row expects.
    std::string error;
    try {
      core.LoadServerConfig();
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.want) << c.tls;
    // TLS counts as configured after an error-free load. With other.pem both files can be read,
    // but the mismatch leaves it off.
    EXPECT_EQ(core.QnFTPServer().TlsConfigured(), c.want.empty()) << c.tls;
  }
  // An implicit TLS port that cannot be one, with a good certificate.
  const Case kImplicit[] = {
      {"ImplicitPort=2121\r\n", "[TLS] ImplicitPort 2121 is the control port [HOST] Port"},
      {"ImplicitPort=70000\r\n", "[TLS] ImplicitPort must be a port from 1 to 65535 (70000)"},
  };
  for (const Case& c : kImplicit) {
    // The pair is valid, so the port is what fails: 2121 collides with the control port set above,
    // and 70000 is out of range.
    WriteAll("[HOST]\r\nIP=127.0.0.1\r\nPort=2121\r\n[TLS]\r\nCertificate=Config/cert.pem\r\n"
             "PrivateKey=Config/key.pem\r\n" + c.tls);
    TTestCore core{log_, view_, work_.Path().string()};
    try {
      core.LoadServerConfig();
      ADD_FAILURE() << c.tls << " was taken";
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.want);
    }
  }
  // Not a certificate at all: the message names the file.
  WriteAll("[HOST]\r\nIP=127.0.0.1\r\n[TLS]\r\n"
           "Certificate=Config/key.pem\r\nPrivateKey=Config/key.pem\r\n");
  TTestCore core{log_, view_, work_.Path().string()};
  try {
    core.LoadServerConfig();
    ADD_FAILURE() << "a key file was taken for a certificate";
  } catch (const std::exception& e) {
    // The text after the colon is not pinned; the file name in front of it is what matters.
    EXPECT_THAT(e.what(), ::testing::StartsWith("Cannot read the TLS certificate \"" + config +
                                                "/key.pem\": "));
  }
}
