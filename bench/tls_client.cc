// A small FTP client over explicit TLS for the TLS benchmark: it spends as
// little processor time per byte as it can (one reused buffer, large reads and
// writes, read-ahead), so that a transfer's rate shows the server's limit
// rather than the client's. Every data connection resumes the control
// connection's latest session, as servers that insist on it require.
//
//   tls_client PORT USER PASSWORD get REMOTE
//   tls_client PORT USER PASSWORD put LOCAL REMOTE
//   tls_client PORT USER PASSWORD many COUNT FORMAT   (FORMAT as printf, e.g. small/f%04d.bin)
//
// Host 127.0.0.1, passive mode, binary type. Prints one line:
//   bytes seconds user_cpu_seconds system_cpu_seconds
// and exits 0, or prints why it failed on standard error and exits 1.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr size_t kBufferSize = 4 << 20;
constexpr int kSocketBuffer = 4 << 20;
constexpr int kReplyLimit = 64 * 1024;

[[noreturn]] void Fail(const std::string& why) {
  char text[256] = "";
  if (const unsigned long code = ERR_get_error(); code != 0) {
    ERR_error_string_n(code, text, sizeof(text));
  }
  throw std::runtime_error(why + (text[0] != '\0' ? std::string(" (") + text + ")" : ""));
}

int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) Fail("socket");
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof(kSocketBuffer));
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof(kSocketBuffer));
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    Fail("connect to port " + std::to_string(port) + ": " + std::strerror(errno));
  }
  return fd;
}

// The control connection: clear until AUTH TLS, then TLS.
class Control {
 public:
  Control(SSL_CTX* context, int port) : context_(context), fd_(Connect(port)) {}
  ~Control() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    close(fd_);
  }

  // The reply's code after reading all its lines.
  int Reply(std::string* text = nullptr) {
    std::string line;
    int code = 0;
    for (;;) {
      line.clear();
      ReadLine(line);
      if (code == 0) {
        if (line.size() < 3) Fail("short reply: " + line);
        code = std::atoi(line.substr(0, 3).c_str());
        if (line.size() > 3 && line[3] == '-') continue;
        break;
      }
      if (line.size() > 3 && line.compare(0, 3, std::to_string(code)) == 0 && line[3] == ' ') break;
    }
    if (text != nullptr) *text = line;
    return code;
  }

  int Command(const std::string& command, std::string* text = nullptr) {
    Send(command + "\r\n");
    return Reply(text);
  }

  void Expect(const std::string& command, int first_digit, std::string* text = nullptr) {
    std::string reply;
    const int code = Command(command, &reply);
    if (code / 100 != first_digit) Fail(command.substr(0, 4) + " answered " + reply);
    if (text != nullptr) *text = reply;
  }

  void StartTLS() {
    Expect("AUTH TLS", 2);
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) Fail("control handshake");
  }

  // The latest session the server gave this connection (TLS 1.3 tickets
  // arrive after the handshake, with the replies).
  SSL_SESSION* Session() { return SSL_get1_session(ssl_); }

 private:
  void Send(const std::string& bytes) {
    if (ssl_ != nullptr) {
      size_t done = 0;
      if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &done) != 1) Fail("control write");
    } else if (send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
               static_cast<ssize_t>(bytes.size())) {
      Fail("control send");
    }
  }

  void ReadLine(std::string& line) {
    for (;;) {
      if (start_ == end_) {
        start_ = 0;
        const int got = ssl_ != nullptr ? SSL_read(ssl_, buffer_, sizeof(buffer_))
                                        : static_cast<int>(recv(fd_, buffer_, sizeof(buffer_), 0));
        if (got <= 0) Fail("control connection closed");
        end_ = static_cast<size_t>(got);
      }
      while (start_ < end_) {
        const char c = buffer_[start_++];
        if (c == '\n') {
          if (!line.empty() && line.back() == '\r') line.pop_back();
          return;
        }
        line.push_back(c);
        if (line.size() > kReplyLimit) Fail("reply line too long");
      }
    }
  }

  SSL_CTX* context_;
  int fd_;
  SSL* ssl_ = nullptr;
  char buffer_[4096];
  size_t start_ = 0;
  size_t end_ = 0;
};

int PassivePort(const std::string& reply) {
  const size_t open = reply.find('(');
  unsigned a[6] = {};
  if (open == std::string::npos ||
      std::sscanf(reply.c_str() + open + 1, "%u,%u,%u,%u,%u,%u", &a[0], &a[1], &a[2], &a[3],
                  &a[4], &a[5]) != 6) {
    Fail("cannot read " + reply);
  }
  return static_cast<int>(a[4] * 256 + a[5]);
}

// One protected data connection: PASV, the command, its preliminary reply,
// then the handshake that resumes the control session.
class Data {
 public:
  Data(SSL_CTX* context, Control& control, const std::string& command) {
    std::string reply;
    control.Expect("PASV", 2, &reply);
    fd_ = Connect(PassivePort(reply));
    control.Expect(command, 1);
    ssl_ = SSL_new(context);
    SSL_set_fd(ssl_, fd_);
    SSL_SESSION* session = control.Session();
    if (session != nullptr) {
      SSL_set_session(ssl_, session);
      SSL_SESSION_free(session);
    }
    if (SSL_connect(ssl_) != 1) Fail("data handshake");
  }
  ~Data() {
    SSL_free(ssl_);
    close(fd_);
  }

  // Every byte up to the server's close, into one reused buffer.
  int64_t ReadAll(char* buffer, size_t size) {
    int64_t total = 0;
    for (;;) {
      size_t got = 0;
      if (SSL_read_ex(ssl_, buffer, size, &got) == 1) {
        total += static_cast<int64_t>(got);
        continue;
      }
      const int error = SSL_get_error(ssl_, 0);
      // Some servers close without close_notify once the file is out.
      if (error == SSL_ERROR_ZERO_RETURN || error == SSL_ERROR_SYSCALL || error == SSL_ERROR_SSL) {
        ERR_clear_error();
        return total;
      }
      Fail("data read");
    }
  }

  void Write(const char* bytes, size_t count) {
    size_t done = 0;
    if (SSL_write_ex(ssl_, bytes, count, &done) != 1 || done != count) Fail("data write");
  }

  // close_notify, then the server's close.
  void Finish(char* buffer, size_t size) {
    SSL_shutdown(ssl_);
    shutdown(fd_, SHUT_WR);
    while (recv(fd_, buffer, size, 0) > 0) {
    }
  }

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
};

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

int Run(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s PORT USER PASSWORD get|put|many ...\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string mode = argv[4];

  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT);
  SSL_CTX_set_read_ahead(context, 1);
  SSL_CTX_set_default_read_buffer_len(context, 256 * 1024);

  Control control(context, port);
  if (control.Reply() != 220) Fail("no greeting");
  control.StartTLS();
  std::string reply;
  if (const int code = control.Command(std::string("USER ") + argv[2], &reply); code == 331) {
    control.Expect(std::string("PASS ") + argv[3], 2);
  } else if (code / 100 != 2) {
    Fail("USER answered " + reply);
  }
  control.Expect("PBSZ 0", 2);
  control.Expect("PROT P", 2);
  control.Expect("TYPE I", 2);

  // On a page boundary, as the page cache's pages are: a copy between addresses
  // a few bytes past a multiple of the page size apart (where a large block
  // from the allocator starts) runs several times slower.
  const std::unique_ptr<char, decltype(&std::free)> buffer(
      static_cast<char*>(std::aligned_alloc(4096, kBufferSize)), &std::free);
  int64_t bytes = 0;
  const auto began = std::chrono::steady_clock::now();
  if (mode == "get") {
    {
      Data data(context, control, std::string("RETR ") + argv[5]);
      bytes = data.ReadAll(buffer.get(), kBufferSize);
    }
    if (control.Reply(&reply) / 100 != 2) Fail("RETR ended with " + reply);
  } else if (mode == "put" && argc >= 7) {
    const int file = open(argv[5], O_RDONLY);
    if (file < 0) Fail(std::string("open ") + argv[5]);
    {
      Data data(context, control, std::string("STOR ") + argv[6]);
      for (;;) {
        const ssize_t got = read(file, buffer.get(), kBufferSize);
        if (got < 0) Fail("read");
        if (got == 0) break;
        data.Write(buffer.get(), static_cast<size_t>(got));
        bytes += got;
      }
      data.Finish(buffer.get(), kBufferSize);
    }
    close(file);
    if (control.Reply(&reply) / 100 != 2) Fail("STOR ended with " + reply);
  } else if (mode == "many" && argc >= 7) {
    const int count = std::atoi(argv[5]);
    std::vector<char> name(4096);
    for (int i = 0; i < count; ++i) {
      std::snprintf(name.data(), name.size(), argv[6], i);
      {
        Data data(context, control, std::string("RETR ") + name.data());
        bytes += data.ReadAll(buffer.get(), kBufferSize);
      }
      if (control.Reply(&reply) / 100 != 2) Fail(std::string(name.data()) + ": " + reply);
    }
  } else {
    Fail("unknown mode " + mode);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  control.Command("QUIT");
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%lld %.6f %.6f %.6f\n", static_cast<long long>(bytes), seconds,
              Seconds(usage.ru_utime), Seconds(usage.ru_stime));
  SSL_CTX_free(context);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tls_client: %s\n", e.what());
    return 1;
  }
}
