#ifndef QNT_TESTS_SERVER_TEST_CLIENT_H_
#define QNT_TESTS_SERVER_TEST_CLIENT_H_

#include <string>
#include <vector>

#include "net/tcp_client.h"

class TQnTCPServer;

// A loopback client of a test server; every read waits at most 5 s.
class TestClient {
 public:
  // From `bound_ip` (another loopback address, say), when given.
  explicit TestClient(int port, const std::string& bound_ip = "");

  // One line without CR LF; raises EQnReadTimeout after 5 s.
  std::string ReadLine();
  std::vector<std::string> ReadLines(int count);
  void WriteLine(const std::string& line);
  // The next line, or kClosed when the server closed the connection instead (a
  // reset counts too).
  static constexpr const char* kClosed = "<closed>";
  std::string NextLineOrClosed();

  TQnTCPClient& Connection() { return client_; }

 private:
  TQnTCPClient client_;
};

// The port the server's first (or `index`th) binding listens on.
int ListeningPort(TQnTCPServer& server, int index = 0);

#endif  // QNT_TESTS_SERVER_TEST_CLIENT_H_
