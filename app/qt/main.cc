#include <QApplication>

#include "app/qt/main_window.h"
#include "platform/file_system.h"
#include "platform/thread_memory.h"

// The window program: no arguments; the configuration is read under the working
// directory; the process ends when the window closes.
int main(int argc, char* argv[]) {
  ShareThreadArenas();  // before any thread starts
  QApplication application(argc, argv);
  TMainWindow window(GetCurrentDir());
  window.Start();
  window.show();
  return application.exec();
}
