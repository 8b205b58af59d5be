// LIST, NLST and STAT, and the listing they share.

#include <cctype>
#include <exception>
#include <memory>

#include "ftp/data_channel_thread.h"
#include "ftp/ftp_arguments.h"
#include "ftp/ftp_listing_stream.h"
#include "ftp/ftp_server.h"
#include "net/tcp_connection.h"
#include "platform/exceptions.h"
#include "server/command.h"
#include "server/command_handler.h"
#include "stack/text_helpers.h"

namespace {

bool LooksLikeReplyCode(const std::string& line) {
  return line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
         std::isdigit(static_cast<unsigned char>(line[1])) &&
         std::isdigit(static_cast<unsigned char>(line[2]));
}

// STAT writes its listing lines in blocks of about this size.
constexpr size_t kStatusBlockSize = 64 * 1024;

// A listing pattern that matches nothing, as MLST and RETR answer a missing
// name.
std::string NoSuchFileText(const std::string& path) {
  return path + ": No such file or directory.";
}

}  // namespace

char TQnFTPServer::SetListingStyle(TQnFTPListItems& items) {
  items.SetAlignedYear(extensions_);
  char separator = '/';
  switch (emulate_system_) {
    case ftpsOther:
      if (OnGetCustomListFormat) {
        items.SetListStyle(lsCustom);
        items.CustomLineHook = [this](TQnFTPListItem& entry, std::string& text) {
          RelayCustomListFormat(entry, text);
        };
      } else {
        items.SetListStyle(lsRaw);
      }
      break;
    case ftpsDOS:
      items.SetListStyle(lsDos);
      separator = '\\';
      break;
    case ftpsUNIX:
      items.SetListStyle(lsUnix);
      break;
    case ftpsVAX:
      items.SetListStyle(lsVax);
      break;
  }
  return separator;
}

bool TQnFTPServer::BuildListing(TQnFTPServerThread& session, std::string path, TStringList& lines,
                                bool details, const TQnListingFilter& filter) {
  TQnFTPListItems items;
  ListEntries(session, std::move(path), items);
  bool matched = false;
  for (const auto& entry : items) {
    if (!filter.Lets(entry->EntryName)) continue;
    matched = true;
    lines.Add(details ? items.ListLine(*entry) : filter.name_prefix + entry->EntryName);
  }
  return matched || filter.pattern.empty();
}

void TQnFTPServer::ListEntries(TQnFTPServerThread& session, std::string path,
                               TQnFTPListItems& items) {
  if (!OnListDirectory) throw EQnFTPServerNoOnListDirectory("No OnListDirectory event found!");
  const char separator = SetListingStyle(items);
  if (path.empty() || path.back() != separator) path += separator;
  OnListDirectory(session, path, items);
}

std::unique_ptr<TQnLineSource> TQnFTPServer::OpenListingStream(TQnFTPServerThread& session,
                                                               std::string path,
                                                               TQnListingLines lines,
                                                               const TQnListingFilter& filter) {
  auto format = std::make_unique<TQnFTPListItems>();
  const char separator = SetListingStyle(*format);
  if (path.empty() || path.back() != separator) path += separator;
  std::unique_ptr<TQnFTPListSource> source;
  OnOpenDirectoryListing(session, path, source);
  if (filter.without_dots || !filter.pattern.empty()) {
    auto filtered = std::make_unique<TQnFilteredListSource>(std::move(source), filter);
    if (!filter.pattern.empty() && !filtered->HasEntry()) return nullptr;
    source = std::move(filtered);
  }
  return std::make_unique<TQnFTPListingStream>(std::move(format), std::move(source), lines,
                                               session.MlstFacts());
}

void TQnFTPServer::RelayCustomListFormat(TQnFTPListItem& entry, std::string& text) {
  if (OnGetCustomListFormat) OnGetCustomListFormat(*this, entry, text);
}

void TQnFTPServer::CommandLIST(TQnFTPServerThread& session, TQnCommand& command) {
  SendListing(session, command, true);
}

void TQnFTPServer::CommandNLST(TQnFTPServerThread& session, TQnCommand& command) {
  SendListing(session, command, false);
}

void TQnFTPServer::SendListing(TQnFTPServerThread& session, TQnCommand& command, bool details) {
  if (!CheckDataChannel(session, command)) return;
  // The modern command set takes leading options ("-la") as options, not as a
  // folder name.
  const std::string argument =
      extensions_ ? WithoutListOptions(command.ArgumentText()) : command.ArgumentText();
  std::string path = ResolvePath(session.current_dir_, argument, "/");
  const std::string asked = path;
  const TQnListingFilter filter =
      extensions_ ? ListingFilter(path, argument, !details) : TQnListingFilter();
  std::exception_ptr error;
  bool matched = true;
  if (OnOpenDirectoryListing) {
    // Made while it is sent: a folder of any size holds no more than a block
    // of lines, however slowly the client reads.
    std::unique_ptr<TQnLineSource> stream;
    try {
      stream = OpenListingStream(session, path, details ? llLong : llNames, filter);
      matched = stream != nullptr;
    } catch (...) {
      error = std::current_exception();
    }
    // The application refused the folder (550): nothing is sent.
    if (!error && session.CommandAnswered()) return;
    if (matched) session.DataChannel()->SetPayload(std::move(stream));
  } else {
    auto lines = std::make_unique<TStringList>();
    try {
      matched = BuildListing(session, path, *lines, details, filter);
    } catch (...) {
      // The client still gets its (empty) listing; the error then ends the
      // session.
      error = std::current_exception();
    }
    if (!error && session.CommandAnswered()) return;
    if (matched) session.DataChannel()->SetPayload(std::move(lines));
  }
  if (!matched) {
    // An empty listing would tell a client such as "mget *" nothing at all.
    // The channel stays for the next command.
    command.ResultReply().SetCodeAndText(550, NoSuchFileText(asked));
    return;
  }
  StartChannelTransfer(session, command, tdSend, 125);
  if (error) std::rethrow_exception(error);
}

void TQnFTPServer::CommandSTAT(TQnFTPServerThread& session, TQnCommand& command) {
  std::string path = ResolvePath(session.current_dir_, command.ArgumentText(), "/");
  const std::string asked = path;
  const TQnListingFilter filter =
      extensions_ ? ListingFilter(path, command.ArgumentText(), false) : TQnListingFilter();
  // The application is asked before anything is written, so that no lock of
  // the connection is held while it works.
  std::unique_ptr<TQnLineSource> stream;
  TStringList lines;
  std::exception_ptr error;
  bool matched = true;
  try {
    if (OnOpenDirectoryListing) {
      stream = OpenListingStream(session, path, llLong, filter);
      matched = stream != nullptr;
    } else {
      matched = BuildListing(session, path, lines, true, filter);
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (!error && session.CommandAnswered()) return;
  if (!error && !matched) {
    command.ResultReply().SetCodeAndText(550, NoSuchFileText(asked));
    return;
  }
  // One multi-line reply, written whole under the connection's write lock: the
  // outcome reply of a transfer that ends meanwhile goes before or after it,
  // never among its lines, where the client would take it for a listing line
  // and then wait for it.
  TQnTCPConnection& connection = *session.PeerConnection();
  const auto lock = connection.LockWrites();
  std::string block = "211-File status okay; about to open data connection.\r\n";
  if (error) {
    connection.WriteText(block);
    std::rethrow_exception(error);
  }
  auto add = [&connection, &block](const std::string& line) {
    // A line that begins as a reply line would end the reply early.
    if (LooksLikeReplyCode(line)) block += ' ';
    block += line;
    block += "\r\n";
    if (block.size() >= kStatusBlockSize) {
      connection.WriteText(block);
      block.clear();
    }
  };
  if (stream) {
    // Made while it is written: a folder of any size holds one block.
    std::string line;
    while (stream->NextLine(line)) add(line);
  } else {
    for (int i = 0; i < lines.Count(); ++i) add(lines[i]);
  }
  block += "211 End of Status\r\n";
  connection.WriteText(block);
  command.SetAutoReply(false);
}
