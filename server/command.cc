/*
 * Carries one received line to its handler's OnCommand, which can fill in the reply for later or
 * have SendNow send it at once on the session's connection.
 */
#include "server/command.h"

#include <utility>

#include "server/command_handler.h"
#include "server/peer_thread.h"
#include "server/tcp_server.h"

TQnCommand::TQnCommand(TQnCommandHandler& handler, TQnPeerThread& session, std::string line,
                       std::string argument_text)
    : handler_(handler),
      session_(session),
      line_(std::move(line)),
      argument_text_(std::move(argument_text)) {}

void TQnCommand::RunHandler() {
  if (handler_.OnCommand) handler_.OnCommand(*this);
}

void TQnCommand::SendNow() {
  // Cleared before sending, so the reply is not left marked as pending even when SendReply raises.
  auto_reply_ = false;
  TQnCommandHandlers* table = handler_.Collection();
  if (table != nullptr && table->Server() != nullptr) {
    table->Server()->ReplyTexts().FillText(result_reply_);
  }
  session_.PeerConnection()->SendReply(result_reply_);
}
