/*
 * Drives the command dispatch over real loopback connections. The fixture fills a server with
 * handlers that each show one option, Start switches it on, and a test client sends lines and
 * compares the replies. The server's events are recorded in a shared log from session threads, so
 * the tests wait on the log, or for a later reply, before they count. Settings are changed before
 * Start is called. The log is declared ahead of the server, which is therefore destroyed first,
 * while its events can still write.
 */
#include "server/command_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/exceptions.h"
#include "platform/text.h"
#include "server/command.h"
#include "server/tcp_server.h"
#include "tests/server/event_log.h"
#include "tests/server/test_client.h"

namespace {

// "[argument text]" and every argument with its start position.
void EchoArguments(TQnCommand& command) {
  std::string text = "[" + command.ArgumentText() + "]";
  // The value is the argument's start in the argument text, counted from 1: "a b" gives a@1 and
  // b@3.
  for (const TStringList::Line& argument : command.Arguments()) {
    text += StrFormat(" %s@%d", argument.text.c_str(), argument.value);
  }
  command.ResultReply().SetCodeAndText(200, text);
}

class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() {
    server_.ReplyUnknownCommand().SetCodeAndText(500, "Unknown command");
    // This table supplies the text for a reply that has a code but no text of its own; the NOTEXT
    // handler below relies on it.
    server_.ReplyTexts().Add().SetCodeAndText(251, "From the table");
    server_.OnBeforeCommandHandler = [this](TQnTCPServer*, const std::string& line,
                                            TQnPeerThread*) { log_.Add("Before " + line); };
    server_.OnAfterCommandHandler = [this](TQnTCPServer*, TQnPeerThread*) { log_.Add("After"); };
    server_.OnException = [this](TQnPeerThread*, const std::exception& e) {
      log_.Add("Exception " + ErrorClassName(e) + ": " + e.what());
    };
    server_.OnDisconnect = [this](TQnPeerThread*) { log_.Add("Disconnect"); };

    Add("ECHO").OnCommand = EchoArguments;
    TQnCommandHandler& run_on = Add("X");
    // Without a delimiter the word only has to begin the line, so "xyz" runs this handler with
    // "yz" as its argument text. A handler added later whose word begins with X would be shadowed
    // while this one is enabled.
    run_on.SetCmdDelimiter('\0');
    run_on.OnCommand = [](TQnCommand& command) {
      command.ResultReply().SetCodeAndText(201, "[" + command.ArgumentText() + "]");
    };
    // Two handlers share one word, so the order of adding decides: the first answers and the
    // second is not reached.
    Add("DUP").ReplyNormal().SetCodeAndText(210, "first");
    Add("DUP").ReplyNormal().SetCodeAndText(211, "second");
    TQnCommandHandler& csv = Add("CSV");
    // The command word still ends at a blank; only the arguments are split at commas. In "  a , b
    // ," the texts come out trimmed, b is reported at 6, the place right after the comma, and the
    // final comma adds no empty argument.
    csv.SetParamDelimiter(',');
    csv.OnCommand = EchoArguments;
    TQnCommandHandler& raw = Add("RAW");
    // Without parsing the argument list stays empty, so "RAW a b" is answered with the bracketed
    // text and no positions.
    raw.SetParseParams(false);
    raw.OnCommand = EchoArguments;
    Add("LEN").OnCommand = [](TQnCommand& command) {
      command.ResultReply().SetCodeAndText(
          200, StrFormat("%d", static_cast<int>(command.ArgumentText().size())));
    };
    Add("NOTEXT").ReplyNormal().SetNumericCode(251);
    TQnCommandHandler& lines = Add("LINES");
    lines.ReplyNormal().SetCodeAndText(250, "Here");
    // The lines follow the reply and a lone dot ends them; the "." among them is sent as ".." so
    // that the client does not take it for the end.
    lines.SetResponse(TStringList{"a", ".", ".b"});
    TQnCommandHandler& own_lines = Add("OWNLINES");
    own_lines.ReplyNormal().SetCodeAndText(250, "Own");
    // These lines are only a default: once the event adds a line of its own, "own" is sent and
    // "default" is not.
    own_lines.SetResponse(TStringList{"default"});
    own_lines.OnCommand = [](TQnCommand& command) { command.ResponseLines().Add("own"); };
    TQnCommandHandler& fail550 = Add("FAIL550");
    // With a code of its own the handler turns an exception into a reply, here 550 with the
    // exception's message, and the session goes on.
    fail550.SetReplyExceptionCode(550);
    fail550.OnCommand = [](TQnCommand& command) {
      throw EFOpenError("Cannot open file \"" + command.ArgumentText() + "\".");
    };
    // Neither this handler nor the server has a reply code for exceptions, so the error ends the
    // session unless a test sets the server's code.
    Add("FAIL").OnCommand = [](TQnCommand&) {
      throw EConvertError("'x' is not a valid integer value");
    };
    TQnCommandHandler& early = Add("EARLY");
    early.SetReplyExceptionCode(550);
    early.OnCommand = [](TQnCommand& command) {
      command.ResultReply().SetCodeAndText(150, "Opening");
      // The reply has left once this returns, so the exception that follows can no longer become a
      // 550 and closes the session instead.
      command.SendNow();
      throw EFOpenError("too late for a reply");
    };
    TQnCommandHandler& bye = Add("BYE");
    bye.ReplyNormal().SetCodeAndText(221, "Goodbye.");
    // The connection is closed after the reply has been sent, so the client still reads its 221.
    bye.SetDisconnect(true);
    // The last handler is disabled: an unknown line must still get exactly one
    // reply.
    TQnCommandHandler& off = Add("OFF");
    off.ReplyNormal().SetCodeAndText(299, "disabled");
    off.SetEnabled(false);
  }

  TQnCommandHandler& Add(const char* word) {
    TQnCommandHandler& handler = server_.CommandHandlers().Add();
    handler.SetCommand(word);
    return handler;
  }

  int Start() {
    // No port is set here; the caller gets the one in use from ListeningPort, which is asked once
    // the server is active.
    TQnSocketHandle& binding = server_.Bindings().AddBinding();
    binding.SetIP("127.0.0.1");
    server_.SetActive(true);
    return ListeningPort(server_);
  }

  EventLog log_;
  TQnTCPServer server_;
};

TEST_F(DispatchTest, LinesReachTheFirstMatchingEnabledHandler) {
  struct Case {
    const char* line;
    std::vector<std::string> want;
  };
  // The lines share one connection and run in this order, so a reply too many or too few shows up
  // in the next case: had the empty line been answered, "xyz" would read that answer.
  const Case kCases[] = {
      {"ECHO", {"200 []"}},
      {"echo a b", {"200 [a b] a@1 b@3"}},    // lower case matches
      {"ECHO  a b", {"200 [ a b] a@2 b@4"}},  // the second blank stays in the text
      {"ECHOX", {"500 Unknown command"}},     // the word runs on
      {"   ", {"500 Unknown command"}},       // blanks only: not an empty line
      {"", {}},                               // ignored: no reply at all
      {"xyz", {"201 [yz]"}},                  // no delimiter required
      {"X", {"201 []"}},
      {"DUP", {"210 first"}},
      {"OFF", {"500 Unknown command"}},
      {"CSV   a , b ,", {"200 [  a , b ,] a@3 b@6"}},
      {"RAW a b", {"200 [a b]"}},
      {"NOTEXT", {"251 From the table"}},
      {"LINES", {"250 Here", "a", "..", ".b", "."}},
      {"OWNLINES", {"250 Own", "own", "."}},
      {"FAIL550 x.txt", {"550 Cannot open file \"x.txt\"."}},  // and the session goes on
  };
  TestClient client(Start());
  int non_empty = 0;
  for (const Case& c : kCases) {
    client.WriteLine(c.line);
    // Counts the lines that are dispatched; the one of three blanks is among them, the empty one
    // is not.
    non_empty += c.line[0] != '\0';
    for (const std::string& want : c.want) EXPECT_EQ(client.ReadLine(), want) << c.line;
  }
  client.WriteLine("ECHO end");
  EXPECT_EQ(client.ReadLine(), "200 [end] end@1");
  ++non_empty;
  // Having read the last reply does not mean that the log already holds its event.
  ASSERT_TRUE(log_.WaitFor("After", non_empty));  // fired after the reply went out
  EXPECT_EQ(log_.CountOf("After"), non_empty);
  EXPECT_EQ(log_.CountOf("Before "), 0);  // the empty line fired nothing
  // The entry is "Before " followed by the line, so three blanks make four in all.
  EXPECT_EQ(log_.CountOf("Before    "), 1);
}

TEST_F(DispatchTest, ErrorsThatCannotBecomeRepliesEndTheSession) {
  struct Case {
    const char* line;
    std::vector<std::string> want;  // what the client sees before the close
    const char* exception;
  };
  const Case kCases[] = {
      {"FAIL", {}, "Exception EConvertError: 'x' is not a valid integer value"},
      {"EARLY", {"150 Opening"}, "Exception EFOpenError: too late for a reply"},
      {"BYE", {"221 Goodbye."}, nullptr},
  };
  Start();
  for (const Case& c : kCases) {
    EventLog& log = log_;
    // Each case ends its session and so needs a connection of its own. The count is taken first,
    // so that the wait below is for this case's disconnect and not for an earlier one.
    int disconnects = log.CountOf("Disconnect");
    TestClient client(ListeningPort(server_));
    client.WriteLine(c.line);
    for (const std::string& want : c.want) EXPECT_EQ(client.ReadLine(), want) << c.line;
    EXPECT_EQ(client.NextLineOrClosed(), TestClient::kClosed) << c.line;
    ASSERT_TRUE(log.WaitFor("Disconnect", disconnects + 1)) << c.line;
    if (c.exception != nullptr) {
      // The exception is recorded ahead of the disconnect, so it can be counted without a further
      // wait.
      EXPECT_EQ(log.CountOf(c.exception), 1) << c.line;
    }
  }
  EXPECT_TRUE(log_.WaitFor("After", 3));  // also when the dispatch raised
  // QUIT-like closing is no error; every other event is one of the two above.
  int exceptions = 0;
  // Searching backwards from position 0 can match only at the start, which makes this a test for a
  // prefix.
  for (const std::string& e : log_.Events()) exceptions += e.rfind("Exception", 0) == 0;
  EXPECT_EQ(exceptions, 2);
}

TEST_F(DispatchTest, TheServersReplyCodeAppliesWhenTheHandlerHasNone) {
  // The server's code is the fallback for a handler without one: "FAIL" now gets a 451 reply and
  // the session stays open for the next line.
  server_.SetReplyExceptionCode(451);
  TestClient client(Start());
  client.WriteLine("FAIL");
  EXPECT_EQ(client.ReadLine(), "451 'x' is not a valid integer value");
  client.WriteLine("EARLY");  // answered already: still passed on
  EXPECT_EQ(client.ReadLine(), "150 Opening");
  EXPECT_EQ(client.NextLineOrClosed(), TestClient::kClosed);
}

TEST_F(DispatchTest, ANoCommandHandlerEventReplacesTheUnknownReply) {
  server_.OnNoCommandHandler = [this](TQnTCPServer*, const std::string& line, TQnPeerThread*) {
    log_.Add("NoCommand " + line);
  };
  TestClient client(Start());
  client.WriteLine("WHAT now");
  client.WriteLine("ECHO");
  // The event sends nothing, so the first reply the client sees belongs to the second line; by
  // then the first line has been handled and its event recorded.
  EXPECT_EQ(client.ReadLine(), "200 []");
  EXPECT_EQ(log_.CountOf("NoCommand WHAT now"), 1);
}

TEST_F(DispatchTest, WithEveryHandlerDisabledEveryLineIsUnknownAndTheEventsStillFire) {
  for (int i = 0; i < server_.CommandHandlers().Count(); ++i) {
    server_.CommandHandlers().At(i).SetEnabled(false);
  }
  TestClient client(Start());
  for (const char* line : {"ECHO a", "X", "BYE"}) {
    // Disabled handlers count as absent: X, which needs no delimiter, does not match, and BYE does
    // not close the connection.
    client.WriteLine(line);
    EXPECT_EQ(client.ReadLine(), "500 Unknown command") << line;
  }
  client.WriteLine("DUP");  // the connection is still open after "BYE"
  EXPECT_EQ(client.ReadLine(), "500 Unknown command");
  ASSERT_TRUE(log_.WaitFor("After", 4));
  for (const char* line : {"ECHO a", "X", "BYE", "DUP"}) {
    EXPECT_EQ(log_.CountOf(std::string("Before ") + line), 1) << line;
  }
}

TEST_F(DispatchTest, WithoutAnUnknownReplyAnUnknownLineEndsTheSession) {
  // With this reply emptied there is nothing to answer an unknown line with, so the dispatch
  // raises an exception instead.
  server_.ReplyUnknownCommand().ResetReply();
  TestClient client(Start());
  client.WriteLine("WHAT");
  EXPECT_EQ(client.NextLineOrClosed(), TestClient::kClosed);
  EXPECT_TRUE(log_.WaitFor("Exception EQnTCPServerError: No command handler found."));
}

TEST_F(DispatchTest, ALineLongerThan16384BytesIsNotDispatched) {
  TestClient client(Start());
  // 16384 bytes before the LF, the CR included: the longest line there is.
  client.WriteLine("LEN " + std::string(16379, 'a'));
  EXPECT_EQ(client.ReadLine(), "200 16379");
  // One letter more makes 4 + 16380 + 1 = 16385 bytes with the CR, one over the limit, and the
  // session ends without a reply.
  client.WriteLine("LEN " + std::string(16380, 'a'));
  EXPECT_EQ(client.NextLineOrClosed(), TestClient::kClosed);
  EXPECT_TRUE(log_.WaitFor("Exception EQnReadLnMaxLineLengthExceeded: Max line length exceeded."));
  EXPECT_TRUE(log_.WaitFor("Disconnect"));
  // The long line never reached the dispatch, so the one event belongs to the line before it.
  EXPECT_EQ(log_.CountOf("After"), 1);
}

TEST(CommandHandlerTest, NamesFollowTheCollectionIDs) {
  TQnTCPServer server;
  TQnCommandHandler& first = server.CommandHandlers().Add();
  TQnCommandHandler& second = server.CommandHandlers().Add();
  // The IDs count from 0 in the order of adding, and a display name takes the place of the
  // generated one.
  EXPECT_EQ(first.Name(), "TQnCommandHandler0");
  EXPECT_EQ(second.Name(), "TQnCommandHandler1");
  second.SetDisplayName("quit");
  EXPECT_EQ(second.Name(), "quit");
  // A new handler starts with these defaults; X, OFF and RAW in the fixture above each change one
  // of them.
  EXPECT_EQ(first.CmdDelimiter(), ' ');
  EXPECT_TRUE(first.Enabled());
  EXPECT_TRUE(first.ParseParams());
}

}  // namespace
