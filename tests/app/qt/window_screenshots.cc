// Takes the README's pictures of the window: the sessions table with 20
// sessions and the throughput chart, while clients download and upload at a
// steady pace. Run by scripts/screenshots under Xvfb:
//   window_screenshots WORKING_DIR OUTPUT_DIR
#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <QTabWidget>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/qnt_ftp_server_main.h"
#include "app/qt/main_window.h"
#include "net/tcp_client.h"
#include "platform/text.h"
#include "tests/server/test_client.h"

namespace {

// Set once by main after the last picture; the client threads poll it without a lock, so it has to
// be atomic.
std::atomic<bool> stopping{false};

// One client: logs in, then (by `kind`) idles, downloads or uploads at about
// `rate` bytes a second until the program ends.
void Client(int port, int number, int kind, int rate) {
  // An exception leaving a thread's function would end the whole program; caught here, it ends
  // this client alone.
  try {
    TestClient control(port);
    control.ReadLine();
    control.WriteLine(StrFormat("USER user%d", number % 4));
    control.ReadLine();
    control.WriteLine("PASS secret");
    control.ReadLine();
    control.WriteLine("TYPE I");
    control.ReadLine();
    while (!stopping && kind != 0) {
      control.WriteLine("PASV");
      const std::string reply = control.ReadLine();
      int h1, h2, h3, h4, p1, p2;
      // Fewer than six numbers means the server gave no data port, and the client gives up.
      if (std::sscanf(reply.c_str(), "227 Entering Passive Mode (%d,%d,%d,%d,%d,%d)", &h1, &h2,
                      &h3, &h4, &p1, &p2) != 6) {
        return;
      }
      TQnTCPClient data;
      data.SetHost("127.0.0.1");
      // The port comes as two bytes, high one first: 195,80 is 195 * 256 + 80 = 50000.
      data.SetPort(p1 * 256 + p2);
      data.OpenConnection();
      control.WriteLine(kind == 1 ? "RETR big.bin" : StrFormat("STOR upload%d.bin", number));
      control.ReadLine();
      // A pass of the loop below moves one block and sleeps 100 ms, so a block is a tenth of the
      // rate: 300000 gives 30000 bytes.
      std::vector<char> block(rate / 10);
      for (int i = 0; i < 600 && !stopping; ++i) {
        if (kind == 1) {
          data.ReadBytes(block.data(), static_cast<int>(block.size()));
        } else {
          data.WriteBytes(block.data(), static_cast<int64_t>(block.size()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      // The closed data connection marks the end of an upload, so it has to come before the wait
      // for the final reply.
      data.CloseConnection();
      control.ReadLine();
    }
    while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } catch (const std::exception&) {
    // The picture shows what is left.
  }
}

// Runs the event loop instead of sleeping, so the window keeps handling timers and repaints.
void Wait(int milliseconds) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < milliseconds) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: window_screenshots WORKING_DIR OUTPUT_DIR\n");
    return 2;
  }
  QApplication application(argc, argv);
  const std::string work = argv[1];
  const std::string output = argv[2];
  TMainWindow window(work);
  if (!window.Start()) return 1;
  window.show();
  window.setGeometry(40, 40, 1180, 560);
  const int port = ListeningPort(window.Core().QnFTPServer());
  std::vector<std::thread> clients;
  for (int i = 0; i < 20; ++i) {
    const int kind = i < 6 ? 1 : i < 9 ? 2 : 0;  // 6 downloads, 3 uploads, 11 idle
    // The busy clients get 300000 (i = 0) to 2700000 (i = 8) bytes a second; the idle ones ignore
    // their rate.
    clients.emplace_back(Client, port, i, kind, (i + 1) * 300 * 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    QCoreApplication::processEvents();
  }
  Wait(45000);
  window.Tabs()->setCurrentIndex(0);
  // Gives the tab just chosen time to be drawn before it is grabbed.
  Wait(1200);
  window.grab().save(QString::fromStdString(output + "/window-sessions.png"));
  window.Tabs()->setCurrentIndex(1);
  Wait(1200);
  window.grab().save(QString::fromStdString(output + "/window-throughput.png"));
  stopping = true;
  // The clients loop until the flag is set, so joining before that would hang.
  for (std::thread& client : clients) client.join();
  return 0;
}
