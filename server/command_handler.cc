/*
 * Matches a received line against one row of the command table and carries the command through to
 * its answer. TryHandle gets the argument text from Matches, splits it, runs OnCommand through a
 * per-line TQnCommand, then sends the reply and any response lines. The row is only read here;
 * what changes lives in that command object.
 */
#include "server/command_handler.h"

#include <exception>
#include <memory>

#include "platform/text.h"
#include "server/command.h"
#include "server/peer_thread.h"
#include "server/tcp_server.h"
#include "stack/text_helpers.h"

TQnCommandHandler::TQnCommandHandler(TQnCommandHandlers* collection)
    : collection_(collection), id_(collection ? collection->TakeNextID() : 0) {
  name_ = StrFormat("TQnCommandHandler%d", id_);
}

TQnCommandHandler& TQnCommandHandlers::Add() {
  return Append(std::make_unique<TQnCommandHandler>(this));
}

bool TQnCommandHandler::Matches(const std::string& line, std::string& argument_text) const {
  if (SameText(line, command_)) {
    argument_text.clear();
    return true;
  }
  // The command word, followed by the delimiter when there is one.
  const size_t length = command_.size();
  // For command "RETR" with a blank delimiter, word is 5: "RETR a.txt" yields "a.txt", while
  // "RETRX" fails the delimiter test below. With '\0' word is 4, and "RETRX" yields "X".
  const size_t word = cmd_delimiter_ != '\0' ? length + 1 : length;
  if (line.size() < word || !SameText(std::string_view(line).substr(0, length), command_)) {
    return false;
  }
  if (word > length && !SameText(std::string_view(line).substr(length, 1),
                                 std::string_view(&cmd_delimiter_, 1))) {
    return false;
  }
  argument_text = line.substr(word);
  return true;
}

bool TQnCommandHandler::Takes(const std::string& line) const {
  std::string argument_text;
  return Matches(line, argument_text);
}

bool TQnCommandHandler::TryHandle(const std::string& line, TQnPeerThread& session) {
  std::string argument_text;
  if (!Matches(line, argument_text)) return false;

  TQnTCPServerConnection* connection = session.PeerConnection();
  auto command = std::make_unique<TQnCommand>(*this, session, line, argument_text);
  std::exception_ptr failure;
  try {
    if (parse_params_) {
      if (param_delimiter_ == ' ') {
        SplitFields(command->ArgumentText(), command->Arguments(), " ");
      } else {
        SplitFieldsTrimmed(command->ArgumentText(), command->Arguments(),
                           std::string(1, param_delimiter_));
      }
    }
    command->SetAutoReply(true);
    // The handler edits this command's own reply, so the row's default stays as it was for other
    // sessions.
    command->ResultReply() = reply_normal_;
    bool answered_error = false;
    try {
      command->RunHandler();
    } catch (const std::exception& error) {
      // With AutoReply off the command may have answered already, and a second reply would put the
      // client out of step.
      if (!command->AutoReply()) throw;
      int code = reply_exception_code_;
      if (code <= 0 && collection_ != nullptr && collection_->Server() != nullptr) {
        code = collection_->Server()->ReplyExceptionCode();
      }
      if (code <= 0) throw;
      command->ResultReply().SetCodeAndText(code, error.what());
      command->SendNow();
      answered_error = true;
    }
    if (!answered_error) {
      if (command->AutoReply()) command->SendNow();
      // The command's own lines replace the row's, they are not added to them. After an error
      // reply neither is sent.
      const TStringList& lines =
          command->ResponseLines().Count() > 0 ? command->ResponseLines() : response_;
      if (lines.Count() > 0) connection->WriteDotTerminated(lines);
    }
  } catch (...) {
    // Held back so that the command is destroyed and Disconnect is honoured on failure as on
    // success, before the error goes on.
    failure = std::current_exception();
  }
  command.reset();
  if (disconnect_ && connection != nullptr) connection->CloseConnection();
  if (failure) std::rethrow_exception(failure);
  return true;
}
