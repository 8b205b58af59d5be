#include "tests/server/test_client.h"

#include "platform/exceptions.h"
#include "server/tcp_server.h"

TestClient::TestClient(int port, const std::string& bound_ip) {
  client_.SetHost("127.0.0.1");
  client_.SetBoundIP(bound_ip);
  client_.SetPort(port);
  client_.SetReadTimeout(5000);
  client_.OpenConnection();
}

std::string TestClient::ReadLine() { return client_.ReadLine(); }

std::vector<std::string> TestClient::ReadLines(int count) {
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) lines.push_back(ReadLine());
  return lines;
}

void TestClient::WriteLine(const std::string& line) { client_.WriteLine(line); }

std::string TestClient::NextLineOrClosed() {
  try {
    std::string line = client_.ReadLine();
    // An empty line with this flag: the peer closed after a partial line.
    return line.empty() && client_.LastLineTimedOut() ? kClosed : line;
  } catch (const EQnConnClosedGracefully&) {
    return kClosed;
  } catch (const EQnSocketError&) {
    return kClosed;  // the server's close may arrive as a reset
  }
}

int ListeningPort(TQnTCPServer& server, int index) {
  return server.Bindings().BindingAt(index).Port();
}
