#ifndef QNT_APP_CONSOLE_WHO_H_
#define QNT_APP_CONSOLE_WHO_H_

#include <string>

// `qntftpd --who`: prints the sessions table of the server running in
// `working_dir`, asked of its metrics listener ([Metrics] of
// Config/Config.ini), on standard output; or says on standard error why it
// cannot (no configuration, the listener off and how to turn it on, no
// server answering). Returns the exit status: 0 when printed, 1 otherwise.
int PrintSessions(const std::string& working_dir);

// The table of a /sessions document, one line per session under a heading;
// raises std::exception for a document that is not one.
std::string SessionsTable(const std::string& json);

#endif  // QNT_APP_CONSOLE_WHO_H_
