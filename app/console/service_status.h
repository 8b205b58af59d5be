#ifndef QNT_APP_CONSOLE_SERVICE_STATUS_H_
#define QNT_APP_CONSOLE_SERVICE_STATUS_H_

#include <string>

// What qntftpd tells the service manager (a unit of Type=notify): the one
// place that uses libsystemd. Outside a service each call does nothing.
// Any thread.
void TellServiceReady(const std::string& status);
void TellServiceStatus(const std::string& status);
void TellServiceStopping();

#endif  // QNT_APP_CONSOLE_SERVICE_STATUS_H_
