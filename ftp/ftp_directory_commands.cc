// CWD, CDUP/XCUP, PWD/XPWD, MKD/XMKD, RMD/XRMD, DELE, RNFR, RNTO and SIZE. The
// engine resolves the argument against CurrentDir and hands it to the
// application's event; the reply below is added only when the event's handler
// has not answered the client itself.

#include "ftp/ftp_reply_texts.h"
#include "ftp/ftp_server.h"
#include "platform/text.h"
#include "server/command.h"
#include "server/command_handler.h"
#include "stack/text_helpers.h"

namespace {

constexpr const char* kCompletedText = "Requested file action okay, completed.";
// The 550 reply of DELE and RNTO when the application has assigned no event for them.
constexpr const char* kNotTakenText = "Requested file action not taken.";

// Sets the command's reply unless the application's handler answered already.
void ReplyUnlessAnswered(TQnFTPServerThread& session, TQnCommand& command, int code,
                         const std::string& text) {
  // Call this only after the event has returned: a handler may have answered the client while it
  // ran, and a second reply would put the client one reply out of step with its commands.
  if (!session.CommandAnswered()) command.ResultReply().SetCodeAndText(code, text);
}

std::string WorkingDirectoryText(const std::string& directory) {
  return StrFormat("\"%s\" is  is working directory.", directory.c_str());
}

}  // namespace

void TQnFTPServer::CommandCWD(TQnFTPServerThread& session, TQnCommand& command) {
  if (!OnChangeDirectory) {
    command.ResultReply().SetCodeAndText(550, NotImplementedText("CWD"));
    return;
  }
  const char* delimiter = emulate_system_ == ftpsDOS ? "\\" : "/";
  std::string directory = ResolvePath(session.current_dir_, command.ArgumentText(), delimiter);
  // A climb above the top stops there: from "/", ".." is "/" again and "../x"
  // is "/x", never the empty or a relative path, against which every later
  // name would fail.
  const char top = delimiter[0];
  if (!session.current_dir_.empty() && session.current_dir_.front() == top &&
      (directory.empty() || directory.front() != top)) {
    directory.insert(directory.begin(), top);
  }
  OnChangeDirectory(session, directory);
  ReplyUnlessAnswered(session, command, 250, SuccessfulText("CWD"));
  session.current_dir_ = directory;
}

void TQnFTPServer::CommandCDUP(TQnFTPServerThread& session, TQnCommand& command) {
  std::string directory = emulate_system_ == ftpsDOS ? "..\\" : "../";
  if (!OnChangeDirectory) {
    command.ResultReply().SetCodeAndText(550, NotImplementedText("CWD"));
    return;
  }
  OnChangeDirectory(session, directory);
  session.current_dir_ = directory;
  ReplyUnlessAnswered(session, command, 212, WorkingDirectoryText(session.current_dir_));
}

void TQnFTPServer::CommandPWD(TQnFTPServerThread& session, TQnCommand& command) {
  command.ResultReply().SetCodeAndText(257, WorkingDirectoryText(session.current_dir_));
}

void TQnFTPServer::CommandMKD(TQnFTPServerThread& session, TQnCommand& command) {
  if (!OnMakeDirectory) {
    command.ResultReply().SetCodeAndText(550, NotImplementedText("MKD"));
    return;
  }
  std::string directory = ResolvePath(session.current_dir_, command.ArgumentText(), "/");
  OnMakeDirectory(session, directory);
  ReplyUnlessAnswered(session, command, 257, kCompletedText);
}

void TQnFTPServer::CommandRMD(TQnFTPServerThread& session, TQnCommand& command) {
  if (!OnRemoveDirectory) {
    command.ResultReply().SetCodeAndText(550, NotImplementedText("RMD"));
    return;
  }
  std::string directory = ResolvePath(session.current_dir_, command.ArgumentText(), "/");
  OnRemoveDirectory(session, directory);
  ReplyUnlessAnswered(session, command, 250, kCompletedText);
}

void TQnFTPServer::CommandDELE(TQnFTPServerThread& session, TQnCommand& command) {
  if (!OnDeleteFile) {
    command.ResultReply().SetCodeAndText(550, kNotTakenText);
    return;
  }
  OnDeleteFile(session, command.ArgumentText());
  ReplyUnlessAnswered(session, command, 250, kCompletedText);
}

void TQnFTPServer::CommandRNFR(TQnFTPServerThread& session, TQnCommand& command) {
  // The rename right is asked for here already, where the file is named (as
  // the rename handler names it: beneath the current folder); RNTO asks for
  // it on both names again.
  std::string name;
  if (session.context_.Resolve(session.current_dir_ + "/" + command.ArgumentText(), arRename,
                               name) == TQnAccess::kDenied) {
    command.ResultReply().SetCodeAndText(550, "Permission denied.");
    return;
  }
  if (OnRenameFile) session.rename_from_ = command.ArgumentText();
  command.ResultReply().SetCodeAndText(350, "Requested file action pending further information.");
}

void TQnFTPServer::CommandRNTO(TQnFTPServerThread& session, TQnCommand& command) {
  if (!OnRenameFile) {
    command.ResultReply().SetCodeAndText(550, kNotTakenText);
    return;
  }
  OnRenameFile(session, session.rename_from_, command.ArgumentText());
  // The code alone: the dispatcher completes the text from ReplyTexts.
  if (!session.CommandAnswered()) command.ResultReply().SetNumericCode(250);
}

void TQnFTPServer::CommandSIZE(TQnFTPServerThread& session, TQnCommand& command) {
  if (!OnGetFileSize) {
    command.ResultReply().SetCodeAndText(550, NotImplementedText("SIZE"));
    return;
  }
  const std::string path = ResolvePath(session.current_dir_, command.ArgumentText(), "/");
  int64_t size = -1;
  OnGetFileSize(session, path, size);
  if (size >= 0) {
    ReplyUnlessAnswered(session, command, 213, StrFormat("%lld", static_cast<long long>(size)));
  } else {
    ReplyUnlessAnswered(session, command, 550,
                        "Requested action aborted: local error in processing.");
  }
}
