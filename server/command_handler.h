#ifndef QNT_SERVER_COMMAND_HANDLER_H_
#define QNT_SERVER_COMMAND_HANDLER_H_

#include <functional>
#include <string>
#include <string_view>

#include "net/rfc_reply.h"
#include "platform/owned_collection.h"
#include "platform/string_list.h"

class TQnCommand;
class TQnCommandHandlers;
class TQnPeerThread;
class TQnTCPServer;

// The work of a command: called with the command being handled.
using TQnCommandEvent = std::function<void(TQnCommand& ASender)>;

// One row of a server's command table: the command word, how its arguments are
// split, the reply it gives and what it does (OnCommand). Filled before the
// server is first switched on and only read afterwards, by every session thread
// at once; OnCommand runs on many session threads at once and guards whatever it
// shares.
class TQnCommandHandler {
 public:
  // A handler with the defaults below; takes the next ID of `collection`, which
  // must be the table that will own it. Use TQnCommandHandlers::Add.
  explicit TQnCommandHandler(TQnCommandHandlers* collection);
  TQnCommandHandler(const TQnCommandHandler&) = delete;
  TQnCommandHandler& operator=(const TQnCommandHandler&) = delete;
  virtual ~TQnCommandHandler() = default;

  // Whether this handler takes `line`; on a match the command is handled
  // completely (OnCommand, the reply, the response lines, Disconnect) and True
  // is returned. An error raised by OnCommand becomes a reply with its message
  // when the command has not answered yet and a reply code is set here
  // (ReplyExceptionCode) or at the server; otherwise it is passed on, as are
  // errors while sending. Called on the session's thread.
  virtual bool TryHandle(const std::string& line, TQnPeerThread& session);
  // Whether TryHandle would take `line`; runs nothing. Any thread.
  bool Takes(const std::string& line) const;

  // The character that must follow the command word when arguments follow
  // (blank); '\0' requires none.
  char CmdDelimiter() const { return cmd_delimiter_; }
  void SetCmdDelimiter(char delimiter) { cmd_delimiter_ = delimiter; }
  // The command word, matched without regard to letter case.
  const std::string& Command() const { return command_; }
  void SetCommand(std::string_view command) { command_ = command; }
  // Close the connection after the command has been handled (False).
  bool Disconnect() const { return disconnect_; }
  void SetDisconnect(bool disconnect) { disconnect_ = disconnect; }
  // A disabled handler is skipped (True).
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool enabled) { enabled_ = enabled; }
  // "TQnCommandHandler" and the ID unless set; the display name is the name.
  const std::string& Name() const { return name_; }
  void SetName(std::string_view name) { name_ = name; }
  const std::string& DisplayName() const { return name_; }
  void SetDisplayName(std::string_view name) { name_ = name; }
  // The separator of the arguments (blank).
  char ParamDelimiter() const { return param_delimiter_; }
  void SetParamDelimiter(char delimiter) { param_delimiter_ = delimiter; }
  // Whether the arguments are split into the command's Arguments (True).
  bool ParseParams() const { return parse_params_; }
  void SetParseParams(bool parse) { parse_params_ = parse; }
  // Reply code for an error raised by OnCommand; 0 or less: the server's.
  int ReplyExceptionCode() const { return reply_exception_code_; }
  void SetReplyExceptionCode(int code) { reply_exception_code_ = code; }
  // The reply sent when OnCommand leaves it unchanged (owned).
  TQnRFCReply& ReplyNormal() { return reply_normal_; }
  const TQnRFCReply& ReplyNormal() const { return reply_normal_; }
  void SetReplyNormal(const TQnRFCReply& reply) { reply_normal_ = reply; }
  // Lines sent after the reply when the command gives none of its own (owned).
  TStringList& Response() { return response_; }
  const TStringList& Response() const { return response_; }
  void SetResponse(const TStringList& lines) { response_.Assign(lines); }
  // Free for the owner's use (0).
  int Tag() const { return tag_; }
  void SetTag(int tag) { tag_ = tag; }

  // The collection ID, unique within the table, in the order of creation.
  int ID() const { return id_; }
  TQnCommandHandlers* Collection() const { return collection_; }

  TQnCommandEvent OnCommand;

 private:
  // Whether the line starts with the command word; sets the argument text.
  bool Matches(const std::string& line, std::string& argument_text) const;

  TQnCommandHandlers* collection_;
  int id_;
  char cmd_delimiter_ = ' ';
  std::string command_;
  bool disconnect_ = false;
  bool enabled_ = true;
  std::string name_;
  char param_delimiter_ = ' ';
  bool parse_params_ = true;
  int reply_exception_code_ = 0;
  TQnRFCReply reply_normal_;
  TStringList response_;
  int tag_ = 0;
};

// The command table of a TCP server, which owns it; the table order is the
// order of matching.
class TQnCommandHandlers : public TOwnedCollection<TQnCommandHandler> {
 public:
  explicit TQnCommandHandlers(TQnTCPServer* server) : server_(server) {}

  // Appends a new handler with the defaults and returns it.
  TQnCommandHandler& Add();
  TQnTCPServer* Server() const { return server_; }
  // The ID the next handler gets.
  int TakeNextID() { return next_id_++; }

 private:
  TQnTCPServer* server_;
  int next_id_ = 0;
};

#endif  // QNT_SERVER_COMMAND_HANDLER_H_
