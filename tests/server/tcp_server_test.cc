/*
 * Runs real servers on this machine and talks to them through real client connections. A test sets
 * up handlers, limits and bindings, switches the server on, asks for the port it got, and then
 * compares the lines a client reads with what the server's callbacks recorded. Callbacks run on
 * the server's threads, so they report through a locked event log or atomics, and whatever they
 * use must outlive the server. Many tests turn on switching off: what it closes, what it waits
 * for, and what state a failed attempt leaves.
 */
#include "server/tcp_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/exceptions.h"
#include "server/listener_thread.h"
#include "server/server_io_handler_socket.h"
#include "tests/server/event_log.h"
#include "tests/server/test_client.h"

namespace {

// Port 0 lets the system pick a free port, so tests don't collide; the number is known only once
// the server is active. Callers may keep the reference while they add further bindings, as the
// test of a port in use does.
TQnSocketHandle& AddLoopbackBinding(TQnTCPServer& server) {
  TQnSocketHandle& binding = server.Bindings().AddBinding();
  binding.SetIP("127.0.0.1");
  binding.SetPort(0);
  return binding;
}

// A server whose sessions answer every line with "200 <line>".
class EchoServerTest : public ::testing::Test {
 protected:
  // Only sets the server up. Each test adds its bindings and changes its limits first, and then
  // switches the server on itself.
  EchoServerTest() {
    server_.Greeting().SetCodeAndText(220, "Ready");
    TQnCommandHandler& echo = server_.CommandHandlers().Add();
    echo.SetCommand("ECHO");
    echo.OnCommand = [](TQnCommand& command) {
      command.ResultReply().SetCodeAndText(200, command.ArgumentText());
    };
    server_.OnConnect = [this](TQnPeerThread*) { log_.Add("Connect"); };
    server_.OnDisconnect = [this](TQnPeerThread*) { log_.Add("Disconnect"); };
    // Class name and message go into one event, so a test can compare both with a single string.
    server_.OnException = [this](TQnPeerThread*, const std::exception& e) {
      log_.Add("Exception " + ErrorClassName(e) + ": " + e.what());
    };
  }

  // Declared before the server and so destroyed after it: sessions may still log while the server
  // is being taken down.
  EventLog log_;
  TQnTCPServer server_;
};

TEST_F(EchoServerTest, GreetsWithAMultiLineReplyBeforeAnyCommandAndThenConnects) {
  TStringList lines{"Welcome", "to the", "server"};
  // Replaces the text but keeps code 220. Each line but the last gets "220-", and the last gets
  // "220 ", which tells the client that the reply is complete.
  server_.Greeting().SetText(lines);
  // Written by OnConnect itself, so the client sees where it ran.
  server_.OnConnect = [](TQnPeerThread* thread) { thread->PeerConnection()->WriteLine("after"); };
  AddLoopbackBinding(server_);
  server_.SetActive(true);

  TestClient client(ListeningPort(server_));
  EXPECT_EQ(client.ReadLines(4),
            (std::vector<std::string>{"220-Welcome", "220-to the", "220 server", "after"}));
}

TEST_F(EchoServerTest, WithoutBindingsListensOnTheDefaultPortOnEveryAddress) {
  server_.SetActive(true);
  // No binding was added here, so activation itself must have made this one.
  ASSERT_EQ(server_.Bindings().Count(), 1);
  EXPECT_EQ(server_.Bindings().BindingAt(0).IP(), "0.0.0.0");
  TestClient client(ListeningPort(server_));
  EXPECT_EQ(client.ReadLine(), "220 Ready");
}

TEST_F(EchoServerTest, TwoBindingsGiveTwoListenersThatBothGreet) {
  AddLoopbackBinding(server_);
  AddLoopbackBinding(server_);
  server_.SetActive(true);
  ASSERT_NE(server_.ListenerList(), nullptr);
  EXPECT_EQ(server_.ListenerList()->Count(), 2u);
  for (int i = 0; i < 2; ++i) {
    // The index picks the binding. Each has a port of its own, so both listeners are really
    // reached.
    TestClient client(ListeningPort(server_, i));
    EXPECT_EQ(client.ReadLine(), "220 Ready") << "binding " << i;
    client.WriteLine("ECHO hello");
    EXPECT_EQ(client.ReadLine(), "200 hello") << "binding " << i;
  }
}

TEST_F(EchoServerTest, BeyondMaxConnectionsAClientGetsTheReplyAndIsClosed) {
  struct Case {
    int code;
    const char* text;
    std::vector<std::string> second_client_sees;
  };
  const Case kCases[] = {
      {421, "Too many users", {"421 Too many users", TestClient::kClosed}},
      {0, "", {TestClient::kClosed}},  // an empty reply sends nothing
  };
  // Each case needs a fresh server, because the limit and its reply are set before activation. The
  // fixture's own server stays off.
  for (const Case& c : kCases) {
    TQnTCPServer server;
    server.Greeting().SetCodeAndText(220, "Ready");
    TQnCommandHandler& echo = server.CommandHandlers().Add();
    echo.SetCommand("ECHO");
    // Without an OnCommand, the handler answers with this fixed reply.
    echo.ReplyNormal().SetCodeAndText(200, "still here");
    server.SetMaxConnections(1);
    // In the second case the reply is left untouched, so the client sees the close and no line
    // before it.
    if (c.code != 0) server.MaxConnectionReply().SetCodeAndText(c.code, c.text);
    AddLoopbackBinding(server);
    server.SetActive(true);

    TestClient first(ListeningPort(server));
    // Once the greeting is read, the first session holds the only place. Without this step either
    // client could be the one refused.
    EXPECT_EQ(first.ReadLine(), "220 Ready");
    TestClient second(ListeningPort(server));
    std::vector<std::string> seen;
    // Reads exactly as many entries as are expected. A close counts as an entry, so the last read
    // shows that nothing follows the reply.
    for (size_t i = 0; i < c.second_client_sees.size(); ++i) {
      seen.push_back(second.NextLineOrClosed());
    }
    EXPECT_EQ(seen, c.second_client_sees) << c.code;
    // The refused client must not stay in the list, nor may it disturb the session that holds the
    // place.
    EXPECT_EQ(server.SessionThreads().Count(), 1u);
    first.WriteLine("ECHO");
    EXPECT_EQ(first.ReadLine(), "200 still here");
  }
}

TEST_F(EchoServerTest, BeyondMaxConnectionsPerIPOnlyThatAddressIsRefused) {
  server_.SetMaxConnectionsPerIP(1);
  server_.MaxConnectionReply().SetCodeAndText(421, "Too many from you");
  AddLoopbackBinding(server_);
  server_.SetActive(true);

  TestClient first(ListeningPort(server_));
  EXPECT_EQ(first.ReadLine(), "220 Ready");
  TestClient second(ListeningPort(server_));
  EXPECT_EQ(second.NextLineOrClosed(), "421 Too many from you");
  EXPECT_EQ(second.NextLineOrClosed(), TestClient::kClosed);
  // Another loopback address is another client.
  TQnTCPClient other;
  other.SetHost("127.0.0.1");
  other.SetPort(ListeningPort(server_));
  other.SetBoundIP("127.0.0.2");
  other.SetReadTimeout(5000);
  other.OpenConnection();
  EXPECT_EQ(other.ReadLine(), "220 Ready");
  // The first client and this one; the refused second doesn't count.
  EXPECT_EQ(server_.SessionThreads().Count(), 2u);
}

TEST_F(EchoServerTest, IdleTimeoutEndsASessionWhoseLineNeverCompletes) {
  server_.SetIdleTimeout(1000);
  server_.IdleTimeoutReply().SetCodeAndText(421, "Idle");
  AddLoopbackBinding(server_);
  server_.SetActive(true);

  // Whole lines in time keep the session.
  TestClient steady(ListeningPort(server_));
  EXPECT_EQ(steady.ReadLine(), "220 Ready");
  // Four rounds of 300 ms make 1200 ms, more than the limit of 1000. The session lasts only if
  // each whole line starts the wait afresh.
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    steady.WriteLine("ECHO " + std::to_string(i));
    EXPECT_EQ(steady.ReadLine(), "200 " + std::to_string(i));
  }
  // A line trickled a byte at a time does not: each byte is no command.
  TestClient trickle(ListeningPort(server_));
  EXPECT_EQ(trickle.ReadLine(), "220 Ready");
  // Fifteen bytes at 200 ms each would take 3 seconds, and no line end is ever sent. The limit of
  // one second should strike after about five bytes, so `sent` has to stay below 15.
  const std::string slow = "ECHO never ends";
  size_t sent = 0;
  try {
    for (; sent < slow.size(); ++sent) {
      trickle.Connection().WriteText(slow.substr(sent, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      // Stopped once the server has answered: bytes sent after its close
      // would reset the connection and lose the answer.
      if (trickle.Connection().IOHandler()->WaitForData(0)) break;
    }
  } catch (const std::exception&) {
    // The server closed first.
  }
  EXPECT_EQ(trickle.NextLineOrClosed(), "421 Idle");
  EXPECT_EQ(trickle.NextLineOrClosed(), TestClient::kClosed);
  EXPECT_LT(sent, slow.size());
}

TEST_F(EchoServerTest, AClientThatClosesEndsItsSession) {
  AddLoopbackBinding(server_);
  server_.SetActive(true);
  {
    TestClient client(ListeningPort(server_));
    EXPECT_EQ(client.ReadLine(), "220 Ready");
    // Waits for OnConnect before the client goes away at the end of this block, so that the list
    // of events is the same on every run.
    ASSERT_TRUE(log_.WaitFor("Connect"));
    EXPECT_EQ(server_.SessionThreads().Count(), 1u);
  }
  ASSERT_TRUE(log_.WaitFor("Disconnect"));
  // Disconnect is the last of the three, so once it is logged the list can be compared whole. The
  // client's close shows up as an exception before it.
  EXPECT_EQ(log_.Events(),
            (std::vector<std::string>{
                "Connect", "Exception EQnConnClosedGracefully: Connection Closed Gracefully.",
                "Disconnect"}));
  // The session may still be in the list when OnDisconnect runs, and its removal logs nothing, so
  // the count has to be polled.
  EXPECT_TRUE(Eventually([&] { return server_.SessionThreads().Count() == 0; }));
}

TEST_F(EchoServerTest, SwitchingOffClosesIdleClientsAndSwitchingOnAgainGreets) {
  AddLoopbackBinding(server_);
  server_.SetActive(true);
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<TestClient>(ListeningPort(server_)));
    EXPECT_EQ(clients.back()->ReadLine(), "220 Ready");
  }
  // The greeting goes out before OnConnect, so having read three greetings doesn't yet mean that
  // all three sessions have got past it.
  ASSERT_TRUE(log_.WaitFor("Connect", 3));

  // Returns only when the work is done, so the checks below look once and don't poll.
  server_.SetActive(false);
  EXPECT_FALSE(server_.Active());
  EXPECT_EQ(server_.SessionThreads().Count(), 0u);
  EXPECT_EQ(server_.ListenerList(), nullptr);
  EXPECT_FALSE(server_.OwnsThreadMgr());  // freed once no session was left
  for (auto& client : clients) EXPECT_EQ(client->NextLineOrClosed(), TestClient::kClosed);

  server_.SetActive(true);
  TestClient again(ListeningPort(server_));
  EXPECT_EQ(again.ReadLine(), "220 Ready");
  // Lower case on purpose: the handler was registered as "ECHO", and commands are matched without
  // regard to case.
  again.WriteLine("echo back");
  EXPECT_EQ(again.ReadLine(), "200 back");
}

TEST(TcpServerTest, SwitchingOffRaisesWhenASessionOutlastsTheWait) {
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  EventLog log;
  TQnTCPServer server;  // after what its sessions use, so it goes first
  server.SetCommandHandlersEnabled(false);
  // With the command handlers off, this callback does the session's work. It waits on a condition
  // and not on the connection, so closing the socket can't wake it, and the session outlasts the
  // 300 ms allowed below.
  server.OnExecute = [&](TQnPeerThread* thread) {
    log.Add("Busy");
    std::unique_lock<std::mutex> lock(mutex);
    released_cv.wait(lock, [&] { return released; });
    thread->PeerConnection()->CloseConnection();
  };
  server.SetTerminateWaitTime(300);
  AddLoopbackBinding(server);
  server.SetActive(true);
  TestClient client(ListeningPort(server));
  // Switching off before the session is inside the callback might find nothing to wait for, and
  // then no error would be raised.
  ASSERT_TRUE(log.WaitFor("Busy"));

  try {
    server.SetActive(false);
    ADD_FAILURE() << "no error raised";
  } catch (const EQnTerminateThreadTimeout& e) {
    EXPECT_STREQ(e.what(), "Terminate Thread Timeout");
  }
  // After a timeout the server still counts as active, because a session is left. That lets the
  // caller try again, while the stopped listeners take no new clients.
  EXPECT_TRUE(server.Active());
  EXPECT_EQ(server.ListenerList(), nullptr);  // the listeners are stopped all the same

  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
  }
  // The flag was set under the mutex, so the waiting session can't miss it. The second attempt
  // then has to finish although the listeners are already gone.
  released_cv.notify_all();
  server.SetActive(false);
  EXPECT_FALSE(server.Active());
}

// A wait below one polling interval used to fail every switch-off, even with no
// session, so the server could never be switched off.
TEST(TcpServerTest, AShortWaitSwitchesOffAServerWithoutSessions) {
  TQnTCPServer server;
  // Zero is the extreme case: there is no time to wait, but also no session to wait for.
  server.SetTerminateWaitTime(0);
  AddLoopbackBinding(server);
  server.SetActive(true);
  server.SetActive(false);
  EXPECT_FALSE(server.Active());
}

TEST(TcpServerTest, WithoutExecuteHandlerASessionEndsAtOnce) {
  EventLog log;
  TQnTCPServer server;
  // Neither command handlers nor an OnExecute: the session has nothing to run, so it reports an
  // error and closes without sending a line.
  server.SetCommandHandlersEnabled(false);
  server.OnException = [&](TQnPeerThread*, const std::exception& e) {
    log.Add(ErrorClassName(e) + ": " + e.what());
  };
  AddLoopbackBinding(server);
  server.SetActive(true);
  TestClient client(ListeningPort(server));
  EXPECT_EQ(client.NextLineOrClosed(), TestClient::kClosed);
  // The close and the event reach the test by different ways, so the event is waited for and not
  // expected to be there already.
  EXPECT_TRUE(log.WaitFor("EQnNoExecuteSpecified: No execute handler found."));
}

TEST(TcpServerTest, APortInUseFailsTheActivationAndLeavesNothingRunning) {
  // The holder gets a port from the system, which is then certain to be in use when the second
  // server asks for it.
  TQnTCPServer holder;
  AddLoopbackBinding(holder);
  holder.SetActive(true);

  TQnTCPServer server;
  // The free binding comes first, so its socket may already be bound when the second one fails.
  // Activation has to undo that too, as the HasSocket checks below show.
  TQnSocketHandle& free_binding = AddLoopbackBinding(server);
  TQnSocketHandle& taken = AddLoopbackBinding(server);
  const int port = ListeningPort(holder);
  taken.SetPort(port);
  // With two listeners, the error tells which one failed.
  try {
    server.SetActive(true);
    ADD_FAILURE() << "a port in use was taken";
  } catch (const EQnCouldNotBindSocket& error) {
    EXPECT_EQ(error.what(), "Could not bind socket. Address and port are already in use. "
                            "(address 127.0.0.1, port " + std::to_string(port) + ")");
  }
  EXPECT_FALSE(server.Active());
  EXPECT_EQ(server.ListenerList(), nullptr);
  EXPECT_FALSE(free_binding.HasSocket());
  EXPECT_FALSE(taken.HasSocket());

  // A clean state: with the port free again the same server comes up.
  holder.SetActive(false);
  // The failed attempt left the bindings in place, so `taken` still asks for the same port and now
  // gets it.
  server.SetActive(true);
  TestClient client(taken.Port());
  EXPECT_TRUE(server.Active());
}

// A burst of connects is accepted without pauses; a listener that waited
// between accepts would leave clients without a greeting.
TEST(TcpServerTest, EveryClientOfABurstIsGreeted) {
  TQnTCPServer server;
  server.Greeting().SetCodeAndText(220, "Ready");
  // Asks for more room than the 256 clients need, so that the requested queue length is not what
  // holds the burst back.
  server.SetListenQueue(1024);
  AddLoopbackBinding(server);
  server.SetActive(true);
  constexpr int kClients = 256;
  std::vector<std::unique_ptr<TestClient>> clients;
  // All clients connect before the first greeting is read, so the connections really pile up at
  // the one listener.
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<TestClient>(ListeningPort(server)));
  }
  int greeted = 0;
  for (auto& client : clients) greeted += client->ReadLine() == "220 Ready";
  EXPECT_EQ(greeted, kClients);
  server.SetActive(false);
}

// Fails its first accept as a full descriptor table would.
class FailingOnceIOHandler : public TQnServerIOHandlerSocket {
 public:
  std::unique_ptr<TQnIOHandler> AcceptPeer(TQnSocket listening_socket,
                                           TQnThread* waiting_thread) override {
    // The exchange gives back the former value, which is false just once, so exactly one accept
    // fails even if several threads call. The real accept is not reached that time, so the client
    // stays in the system's queue, where the listener can still pick it up to refuse it.
    if (!failed_.exchange(true)) throw EQnSocketError(10024, "Too many open files");
    return TQnServerIOHandlerSocket::AcceptPeer(listening_socket, waiting_thread);
  }

 private:
  std::atomic<bool> failed_{false};
};

TEST(TcpServerTest, AClientMetByAFullDescriptorTableIsRefusedAndTheListenerGoesOn) {
  EventLog log;
  // The server only borrows this handler, as the OwnsServerIOHandler check below confirms. It is
  // declared first so that it is still there while the server shuts down.
  FailingOnceIOHandler io_handler;
  TQnTCPServer server;
  server.Greeting().SetCodeAndText(220, "Ready");
  server.ResourceLimitReply().SetCodeAndText(421, "Full");
  server.SetIOHandler(&io_handler);
  server.OnListenException = [&](TQnListenerThread* listener, const std::exception& e) {
    // Checks that the callback is handed one of the server's own listeners; the prefix carries the
    // answer into the log.
    bool own = server.ListenerList()->Contains(listener);
    log.Add(std::string(own ? "listener: " : "stranger: ") + e.what());
  };
  AddLoopbackBinding(server);
  server.SetActive(true);
  // Accepted on the spare descriptor only to be told and closed, at once.
  TestClient refused(ListeningPort(server));
  EXPECT_EQ(refused.ReadLine(), "421 Full");
  EXPECT_EQ(refused.NextLineOrClosed(), TestClient::kClosed);
  TestClient served(ListeningPort(server));
  EXPECT_EQ(served.ReadLine(), "220 Ready");
  // No wait is needed: the single listener dealt with the failure before it took the client that
  // was just greeted. A single entry also shows that the second accept raised nothing.
  EXPECT_EQ(log.Events(), (std::vector<std::string>{"listener: Too many open files"}));
  EXPECT_FALSE(server.OwnsServerIOHandler());
  server.SetActive(false);
}

// Adds nothing to its base and counts nothing. Its type alone matters, as the KIND command tests
// for it.
class CountingSession : public TQnPeerThread {};

// Shows the two ways a descendant shapes a server: it names its session class in the constructor
// and fills the command table in an override that the server calls.
class RegisteringServer : public TQnTCPServer {
 public:
  RegisteringServer() { SetSessionThreadClass(SessionThreadClassOf<CountingSession>()); }
  int registrations = 0;

 protected:
  // Has to run once per server, not once per activation. A second run would add another KIND
  // entry, and the table would then hold two.
  void InitCommandHandlers() override {
    ++registrations;
    TQnCommandHandler& handler = CommandHandlers().Add();
    handler.SetCommand("KIND");
    handler.OnCommand = [](TQnCommand& command) {
      // The cast gives null for a session of any other class, so the reply tells the client which
      // class the server created.
      bool own = dynamic_cast<CountingSession*>(&command.Session()) != nullptr;
      command.ResultReply().SetCodeAndText(200, own ? "own session" : "plain session");
    };
  }
};

TEST(TcpServerTest, ADescendantRegistersItsTableOnceAndMakesItsOwnSessions) {
  RegisteringServer server;
  AddLoopbackBinding(server);
  // The second round shows that the table survives switching off and is not filled again.
  for (int round = 0; round < 2; ++round) {
    server.SetActive(true);
    TestClient client(ListeningPort(server));
    // No greeting was set, so the first line the client reads is already the answer to this
    // command.
    client.WriteLine("KIND");
    EXPECT_EQ(client.ReadLine(), "200 own session");
    server.SetActive(false);
  }
  EXPECT_EQ(server.registrations, 1);
  EXPECT_EQ(server.CommandHandlers().Count(), 1);
}

// Set when a thread that armed it ends, as its thread-local state is freed: the
// moment a library's per-thread state goes too.
std::atomic<bool> session_thread_gone{false};
struct ThreadEndMark {
  ~ThreadEndMark() { session_thread_gone = true; }
  static void Arm() {
    // Built when a thread first passes here, so only threads that call Arm get a mark, and its
    // destructor runs as that thread ends. It therefore has to be called on the session's own
    // thread.
    thread_local ThreadEndMark mark;
    (void)mark;
  }
};

// A session whose thread takes a while to end once it has left the server's
// list: a busy machine can hold any thread back there.
class SlowlyEndingSession : public TQnPeerThread {
 public:
  // The delay widens the gap between leaving the list and the end of the thread. A switch-off that
  // waited only for an empty list would return some 200 ms before the flag is set, and the test
  // would fail.
  ~SlowlyEndingSession() override { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }
};

TEST(TcpServerTest, SwitchingOffReturnsOnlyOnceEachSessionThreadHasEnded) {
  TQnTCPServer server;
  server.Greeting().SetCodeAndText(220, "Ready");
  server.SetSessionThreadClass(SessionThreadClassOf<SlowlyEndingSession>());
  TQnCommandHandler& arm = server.CommandHandlers().Add();
  arm.SetCommand("ARM");
  // Command handlers run on the session's thread, so the mark is tied to the thread whose end is
  // to be observed.
  arm.OnCommand = [](TQnCommand& command) {
    ThreadEndMark::Arm();
    command.ResultReply().SetCodeAndText(200, "armed");
  };
  AddLoopbackBinding(server);
  server.SetActive(true);
  TestClient client(ListeningPort(server));
  EXPECT_EQ(client.ReadLine(), "220 Ready");
  client.WriteLine("ARM");
  ASSERT_EQ(client.ReadLine(), "200 armed");
  // Cleared while the session is still being served, so its mark can't have fired yet. If the flag
  // is set afterwards, it was set during the switch-off.
  session_thread_gone = false;
  server.SetActive(false);
  // A process that exits now loses nothing the session's thread still held.
  EXPECT_TRUE(session_thread_gone);
}

}  // namespace
