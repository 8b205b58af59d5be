// The modern command set, registered only when Extensions is on: FEAT and OPTS
// (RFC 2389), MDTM and MLST/MLSD (RFC 3659), MFMT, HELP listing the table, and
// the checksum commands (ftp_hash_commands.cc).
// Files are reached only through the application's events, as for the other
// commands.

#include <exception>
#include <memory>
#include <utility>

#include "ftp/data_channel_thread.h"
#include "ftp/ftp_machine_listing.h"
#include "ftp/ftp_reply_texts.h"
#include "ftp/ftp_server.h"
#include "platform/date_time.h"
#include "platform/text.h"
#include "server/command.h"
#include "server/command_handler.h"
#include "stack/text_helpers.h"

namespace {

constexpr const char* kSyntaxErrorText = "Syntax error in parameters or arguments.";
// HELP words per line.
constexpr int kHelpWordsPerLine = 8;

// Sends `lines` as they stand as the command's reply: FEAT and MLST have lines
// that begin with a blank instead of the code.
void SendLinesAsReply(TQnFTPServerThread& session, TQnCommand& command, const TStringList& lines) {
  // One whole reply, as every reply is: nothing of another writer in between.
  TQnTCPServerConnection& connection = *session.PeerConnection();
  const auto lock = connection.LockWrites();
  connection.WriteLines(lines);
  command.SetAutoReply(false);
}

// The first word of `text` and, in `rest`, what follows its blank.
std::string FirstWord(const std::string& text, std::string& rest) {
  const size_t blank = text.find(' ');
  if (blank == std::string::npos) {
    rest.clear();
    return text;
  }
  rest = text.substr(blank + 1);
  return text.substr(0, blank);
}

// A resolved path in the form listings name it: no trailing "/" but for the
// root, and the root for the empty text that a climb above it leaves.
std::string ObjectPath(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) path = "/";
  return path;
}

}  // namespace

void TQnFTPServer::InitExtensionCommands() {
  AddCommand("MDTM", &TQnFTPServer::CommandMDTM, 550);
  AddCommand("MFMT", &TQnFTPServer::CommandMFMT, 550);
  AddCommand("MLST", &TQnFTPServer::CommandMLST, 550);
  AddCommand("MLSD", &TQnFTPServer::CommandMLSD);
  AddHashCommands();
}

std::vector<std::string> TQnFTPServer::FeatureLines(const TQnFTPServerThread& session) const {
  std::vector<std::string> lines;
  if (TlsConfigured()) lines.push_back(" AUTH TLS");
  lines.push_back(" EPRT");
  lines.push_back(" EPSV");
  if (OnHashFile) lines.push_back(HashFeatureLine(session));
  if (OnGetFileTime) lines.push_back(" MDTM");
  if (OnSetFileTime) lines.push_back(" MFMT");
  if (OnListDirectory || OnOpenDirectoryListing) {
    lines.push_back(" MLST " + MlstFactList(session.MlstFacts()));
  }
  lines.push_back(" REST STREAM");
  if (TlsConfigured()) {
    lines.push_back(" PBSZ");
    lines.push_back(" PROT");
  }
  if (OnGetFileSize) lines.push_back(" SIZE");
  lines.push_back(" TVFS");
  lines.push_back(" UTF8");
  if (OnHashFile) {
    for (const char* word : {" XCRC", " XMD5", " XSHA1", " XSHA256", " XSHA512"}) {
      lines.push_back(word);
    }
  }
  return lines;
}

void TQnFTPServer::CommandFeatureList(TQnFTPServerThread& session, TQnCommand& command) {
  TStringList lines;
  lines.Add("211-Features:");
  for (const std::string& line : FeatureLines(session)) lines.Add(line);
  lines.Add("211 End");
  SendLinesAsReply(session, command, lines);
}

// Answered before log-in too: clients set their options right after FEAT, and
// no option opens anything.
void TQnFTPServer::CommandOptions(TQnFTPServerThread& session, TQnCommand& command) {
  std::string rest;
  const std::string option = UpperCase(FirstWord(command.ArgumentText(), rest));
  if (option == "UTF8") {
    // Names pass byte for byte whichever is asked, so UTF-8 names always work.
    const std::string value = UpperCase(rest);
    if (value == "ON" || value == "OFF") {
      command.ResultReply().SetCodeAndText(200, "UTF8 set to " + LowerCase(value) + ".");
    } else {
      command.ResultReply().SetCodeAndText(501, kSyntaxErrorText);
    }
  } else if (option == "HASH") {
    OptionHash(session, command, rest);
  } else if (option == "MLST") {
    session.mlst_facts_ = ParseMlstFacts(rest);
    const std::string names = MlstFactNames(session.mlst_facts_);
    command.ResultReply().SetCodeAndText(200, names.empty() ? "MLST OPTS" : "MLST OPTS " + names);
  } else {
    command.ResultReply().SetCodeAndText(501, "Option not understood.");
  }
}

void TQnFTPServer::CommandHELP(TQnFTPServerThread&, TQnCommand& command) {
  TStringList lines;
  lines.Add("The following commands are recognized:");
  std::string row;
  int words = 0;
  for (const auto& handler : CommandHandlers()) {
    row += " " + handler->Command();
    if (++words % kHelpWordsPerLine == 0) {
      lines.Add(row);
      row.clear();
    }
  }
  if (!row.empty()) lines.Add(row);
  lines.Add("HELP Command");
  command.ResultReply().SetNumericCode(214);
  command.ResultReply().SetText(lines);
}

void TQnFTPServer::CommandMDTM(TQnFTPServerThread& session, TQnCommand& command) {
  if (!OnGetFileTime) {
    command.ResultReply().SetCodeAndText(550, NotImplementedText("MDTM"));
    return;
  }
  std::optional<std::time_t> time;
  OnGetFileTime(session, ResolvePath(session.current_dir_, command.ArgumentText(), "/"), time);
  if (session.CommandAnswered()) return;
  if (time) {
    command.ResultReply().SetCodeAndText(213, FormatFileTimeUTC(*time));
  } else {
    command.ResultReply().SetCodeAndText(550, "Could not get file modification time.");
  }
}

void TQnFTPServer::CommandMFMT(TQnFTPServerThread& session, TQnCommand& command) {
  std::string name;
  const std::string value = FirstWord(command.ArgumentText(), name);
  std::time_t time = 0;
  if (name.empty() || !ParseFileTimeUTC(value, time)) {
    command.ResultReply().SetCodeAndText(501, kSyntaxErrorText);
    return;
  }
  if (!OnSetFileTime) {
    command.ResultReply().SetCodeAndText(550, NotImplementedText("MFMT"));
    return;
  }
  bool done = false;
  OnSetFileTime(session, ResolvePath(session.current_dir_, name, "/"), time, done);
  if (session.CommandAnswered()) return;
  if (done) {
    command.ResultReply().SetCodeAndText(
        213, StrFormat("Modify=%s; %s", FormatFileTimeUTC(time).c_str(), name.c_str()));
  } else {
    command.ResultReply().SetCodeAndText(550, "Could not set file modification time.");
  }
}

void TQnFTPServer::CommandMLST(TQnFTPServerThread& session, TQnCommand& command) {
  const std::string path =
      ObjectPath(ResolvePath(session.current_dir_, command.ArgumentText(), "/"));
  // The entry comes from a listing of the folder that holds it (of the root
  // itself: its "." entry), so MLST sees exactly what LIST and MLSD see.
  const size_t slash = path.rfind('/');
  const bool root = path == "/";
  const std::string folder = root ? path : path.substr(0, slash + 1);
  const std::string name = root ? "." : path.substr(slash + 1);
  TQnFTPListItem entry;
  const bool found = FindEntry(session, folder, name, entry);
  if (session.CommandAnswered()) return;
  if (!found) {
    command.ResultReply().SetCodeAndText(550, path + ": No such file or directory.");
    return;
  }
  TStringList lines;
  lines.Add("250-Listing " + path);
  lines.Add(" " + MachineListingLine(entry, session.mlst_facts_, "", path));
  lines.Add("250 End");
  SendLinesAsReply(session, command, lines);
}

bool TQnFTPServer::FindEntry(TQnFTPServerThread& session, std::string folder,
                             const std::string& name, TQnFTPListItem& found) {
  // Read one entry at a time up to the one asked for: a file in a large
  // folder costs no copy of the folder.
  TQnFTPListItems listing;
  const std::unique_ptr<TQnFTPListSource> source = OpenListing(session, std::move(folder), listing);
  if (!source) return false;
  for (;;) {
    TQnFTPListItem entry;
    if (!source->Next(entry)) return false;
    if (entry.EntryName == name) {
      found = std::move(entry);
      return true;
    }
  }
}

void TQnFTPServer::CommandMLSD(TQnFTPServerThread& session, TQnCommand& command) {
  if (!CheckDataChannel(session, command)) return;
  const std::string path = ResolvePath(session.current_dir_, command.ArgumentText(), "/");
  // Made while it is sent, as LIST is: a stalled MLSD of a large folder holds
  // a block of lines, not the folder.
  std::unique_ptr<TQnLineSource> stream;
  std::exception_ptr error;
  try {
    stream = OpenListingStream(session, path, llMachine);
  } catch (...) {
    // As for LIST: the client still gets its (empty) listing, then the error
    // ends the session.
    error = std::current_exception();
  }
  if (!error && session.CommandAnswered()) return;
  session.DataChannel()->SetPayload(std::move(stream));
  StartChannelTransfer(session, command, tdSend, 150);
  if (error) std::rethrow_exception(error);
}
