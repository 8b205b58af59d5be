// SYST, SITE, TYPE, STRU, MODE, FEAT and OPTS: replies built from fixed texts
// and settings; none touches a file or the data channel.

#include "ftp/ftp_reply_texts.h"
#include "ftp/ftp_server.h"
#include "platform/text.h"
#include "server/command.h"

namespace {

// The upper-case letter of a one-character argument, or 0 when the argument is
// not exactly one character; the command then answers 501, so that a client
// never waits for a reply that does not come.
char OptionLetter(const std::string& argument, TQnCommand& command) {
  if (argument.size() == 1) return UpperCase(argument)[0];
  command.ResultReply().SetCodeAndText(501, "Syntax error in parameters or arguments.");
  return 0;
}

// The two-part forms of TYPE that clients send: ASCII non-print is ASCII, and
// 8-bit bytes are the image type.
char TypeLetter(const std::string& argument, TQnCommand& command) {
  const std::string upper = UpperCase(argument);
  if (upper == "A N") return 'A';
  if (upper == "L 8") return 'I';
  return OptionLetter(argument, command);
}

}  // namespace

void TQnFTPServer::CommandTYPE(TQnFTPServerThread& session, TQnCommand& command) {
  const char letter = TypeLetter(command.ArgumentText(), command);
  if (letter == 0) return;
  if (letter == 'A') session.transfer_type_ = ttAscii;
  if (letter == 'I') session.transfer_type_ = ttImage;
  command.ResultReply().SetCodeAndText(200, StrFormat("Type set to %c.", letter));
}

void TQnFTPServer::CommandSTRU(TQnFTPServerThread& session, TQnCommand& command) {
  const char letter = OptionLetter(command.ArgumentText(), command);
  if (letter == 0) return;
  if (letter == 'F') session.file_structure_ = fsFile;
  if (letter == 'R') session.file_structure_ = fsRecord;
  if (letter == 'P') session.file_structure_ = fsPage;
  command.ResultReply().SetCodeAndText(200, StrFormat("Structure set to %c.", letter));
}

void TQnFTPServer::CommandMODE(TQnFTPServerThread& session, TQnCommand& command) {
  const char letter = OptionLetter(command.ArgumentText(), command);
  if (letter == 0) return;
  if (letter == 'B') session.transfer_mode_ = tmBlock;
  if (letter == 'C') session.transfer_mode_ = tmCompressed;
  if (letter == 'S') session.transfer_mode_ = tmStream;
  command.ResultReply().SetCodeAndText(200, StrFormat("Mode set to %c.", letter));
}

void TQnFTPServer::CommandSITE(TQnFTPServerThread&, TQnCommand& command) {
  if (UpperCase(command.ArgumentText()) == "HELP") {
    command.ResultReply().SetNumericCode(214);
    command.ResultReply().SetText(
        {"The following SITE commands are supported:", " HELP  DIRSTYLE"});
    return;
  }
  const char* structure = nullptr;
  switch (emulate_system_) {
    case ftpsDOS:
      structure = "MS-DOS";
      break;
    case ftpsUNIX:
      structure = "UNIX";
      break;
    case ftpsVAX:
      structure = "VAX/VMS";
      break;
    case ftpsOther:
      return;
  }
  command.ResultReply().SetCodeAndText(214, StrFormat("%s directory structure.", structure));
}

void TQnFTPServer::CommandSYST(TQnFTPServerThread&, TQnCommand& command) {
  command.ResultReply().SetCodeAndText(215, system_type_);
}

void TQnFTPServer::CommandFEAT(TQnFTPServerThread&, TQnCommand& command) {
  command.ResultReply().SetCodeAndText(502, "Syntax error, command unrecognized.");
}

void TQnFTPServer::CommandOPTS(TQnFTPServerThread&, TQnCommand& command) {
  command.ResultReply().SetCodeAndText(202, NotImplementedText("OPTS"));
}
