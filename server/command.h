#ifndef QNT_SERVER_COMMAND_H_
#define QNT_SERVER_COMMAND_H_

#include <string>

#include "net/rfc_reply.h"
#include "platform/string_list.h"

class TQnCommandHandler;
class TQnPeerThread;

// One received command line on its way through the handler that matched it.
// It lives for the handling of that one line, on the session's thread;
// OnCommand must not hold on to it.
class TQnCommand {
 public:
  // ResultReply starts empty and AutoReply False; the handler fills them in.
  TQnCommand(TQnCommandHandler& handler, TQnPeerThread& session, std::string line,
             std::string argument_text);
  TQnCommand(const TQnCommand&) = delete;
  TQnCommand& operator=(const TQnCommand&) = delete;
  virtual ~TQnCommand() = default;

  // Calls the handler's OnCommand with this command when it is assigned.
  virtual void RunHandler();
  // Answers now: clears AutoReply, completes ResultReply's text from the
  // server's ReplyTexts when it has none, and sends it on the session's
  // connection (nothing when it has neither code nor text). Raises the
  // connection's errors.
  void SendNow();

  TQnCommandHandler& Handler() const { return handler_; }
  TQnPeerThread& Session() const { return session_; }
  // The parsed arguments, each with its 1-based start position in ArgumentText.
  TStringList& Arguments() { return arguments_; }
  // Whether ResultReply is still to be sent after OnCommand.
  bool AutoReply() const { return auto_reply_; }
  void SetAutoReply(bool auto_reply) { auto_reply_ = auto_reply; }
  // The whole received line.
  const std::string& Line() const { return line_; }
  // The text after the command word and its delimiter, as received.
  const std::string& ArgumentText() const { return argument_text_; }
  TQnRFCReply& ResultReply() { return result_reply_; }
  // Response lines of this command, sent dot-terminated after the reply.
  TStringList& ResponseLines() { return response_lines_; }

 private:
  TQnCommandHandler& handler_;
  TQnPeerThread& session_;
  std::string line_;
  std::string argument_text_;
  TStringList arguments_;
  bool auto_reply_ = false;
  TQnRFCReply result_reply_;
  TStringList response_lines_;
};

#endif  // QNT_SERVER_COMMAND_H_
