// The bandwidth limits that a file transfer keeps.

#include "ftp/ftp_server.h"

std::vector<std::shared_ptr<TQnRateLimit>> TQnFTPServer::RateLimitsFor(
    TQnFTPServerThread&, TQnTransferDirection direction) const {
  std::vector<std::shared_ptr<TQnRateLimit>> limits;
  const std::shared_ptr<TQnRateLimit>& server = direction == tdSend ? download_limit_
                                                                    : upload_limit_;
  // A transfer no limit holds keeps the kernel's file moves at full speed.
  if (server->Rate() > 0) limits.push_back(server);
  return limits;
}
