#ifndef QNT_FTP_TRANSFER_RECORD_H_
#define QNT_FTP_TRANSFER_RECORD_H_

#include <cstdint>
#include <string>

#include "ftp/data_channel_thread.h"
#include "ftp/ftp_server_thread.h"

// One file transfer (RETR, STOR, STOU, APPE) that has ended, finished or
// failed, as the server's OnTransferEnd reports it. A plain value: it holds
// copies, so it stays valid whatever happens to the session meanwhile.
struct TQnTransferRecord {
  std::string file_name;  // the file in FTP form, as the retrieve or store event got it
  TQnTransferDirection direction = tdSend;  // tdSend: a download
  TQnTransferType type = ttAscii;           // the session's TYPE when the transfer began
  int64_t bytes = 0;      // the bytes that crossed the data connection
  double seconds = 0;     // from the preliminary reply to the end, the connection's opening included
  std::string client_ip;  // the client's end of the control connection
  std::string user_name;  // the name the session logged in with
  std::string home_dir;   // the session's HomeDir: where file_name is beneath
  TQnLoginKind login_kind = lkNone;
  bool completed = false;  // true: answered 226; false: 426
  // With UploadReceipt, an upload's SHA-256 (lower-case hexadecimal) of the
  // bytes it stored; empty otherwise.
  std::string sha256;
};

#endif  // QNT_FTP_TRANSFER_RECORD_H_
