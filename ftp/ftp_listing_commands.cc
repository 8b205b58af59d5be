// LIST, NLST and STAT, and the listing they share.

#include <cctype>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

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

// The entries OnListDirectory added to a listing, handed out one at a time as
// any source is. They stay in the listing, which formats their lines too (the
// handler may have set its clock) and must outlive the source.
class TQnListedEntries : public TQnFTPListSource {
 public:
  explicit TQnListedEntries(TQnFTPListItems& listing) : listing_(listing) {}

  bool Next(TQnFTPListItem& entry) override {
    if (next_ >= listing_.Count()) return false;
    entry = std::move(listing_.At(next_++));
    return true;
  }

 private:
  TQnFTPListItems& listing_;
  int next_ = 0;
};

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

std::unique_ptr<TQnFTPListSource> TQnFTPServer::OpenListing(TQnFTPServerThread& session,
                                                            std::string path,
                                                            TQnFTPListItems& listing) {
  if (!OnOpenDirectoryListing && !OnListDirectory) {
    throw EQnFTPServerNoOnListDirectory("No OnListDirectory event found!");
  }
  const char separator = SetListingStyle(listing);
  if (path.empty() || path.back() != separator) path += separator;
  std::unique_ptr<TQnFTPListSource> source;
  if (OnOpenDirectoryListing) {
    OnOpenDirectoryListing(session, path, source);
  } else {
    OnListDirectory(session, path, listing);
    source = std::make_unique<TQnListedEntries>(listing);
  }
  return source;
}

std::unique_ptr<TQnLineSource> TQnFTPServer::OpenListingStream(
    TQnFTPServerThread& session, std::string path, TQnListingLines lines,
    const TQnListingFilter& filter, const std::optional<TQnFileListing>& as_file) {
  auto listing = std::make_unique<TQnFTPListItems>();
  std::unique_ptr<TQnFTPListSource> source = OpenListing(session, std::move(path), *listing);
  if (filter.without_dots || !filter.pattern.empty() || as_file) {
    auto filtered = std::make_unique<TQnFilteredListSource>(std::move(source), filter);
    if (!filtered->HasEntry()) {
      if (!filter.pattern.empty()) return nullptr;
      // Not even "." (which only NLST leaves out): the path is no folder, but
      // it may name a file. What OnListDirectory added stays in the listing,
      // handed out already, and never matches.
      if (as_file && !filtered->SourceHadEntry() && !session.CommandAnswered()) {
        filtered = std::make_unique<TQnFilteredListSource>(
            OpenListing(session, as_file->folder, *listing), as_file->filter);
      }
    }
    source = std::move(filtered);
  }
  return std::make_unique<TQnFTPListingStream>(std::move(listing), std::move(source), lines,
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
  const std::optional<TQnFileListing> as_file =
      extensions_ ? FileListing(path, argument, !details) : std::nullopt;
  std::exception_ptr error;
  // Made while it is sent: a folder of any size holds no more than a block of
  // lines (beyond what the application's own listing holds), however slowly
  // the client reads.
  std::unique_ptr<TQnLineSource> stream;
  try {
    stream = OpenListingStream(session, path, details ? llLong : llNames, filter, as_file);
  } catch (...) {
    // The client still gets its (empty) listing; the error then ends the
    // session.
    error = std::current_exception();
  }
  // The application refused the folder (550): nothing is sent.
  if (!error && session.CommandAnswered()) return;
  if (!error && !stream) {
    // An empty listing would tell a client such as "mget *" nothing at all.
    // The channel stays for the next command.
    command.ResultReply().SetCodeAndText(550, NoSuchFileText(asked));
    return;
  }
  session.DataChannel()->SetPayload(std::move(stream));
  StartChannelTransfer(session, command, tdSend, 125);
  if (error) std::rethrow_exception(error);
}

void TQnFTPServer::CommandSTAT(TQnFTPServerThread& session, TQnCommand& command) {
  std::string path = ResolvePath(session.current_dir_, command.ArgumentText(), "/");
  const std::string asked = path;
  const TQnListingFilter filter =
      extensions_ ? ListingFilter(path, command.ArgumentText(), false) : TQnListingFilter();
  const std::optional<TQnFileListing> as_file =
      extensions_ ? FileListing(path, command.ArgumentText(), false) : std::nullopt;
  // The application is asked before anything is written, so that no lock of
  // the connection is held while it works.
  std::unique_ptr<TQnLineSource> stream;
  std::exception_ptr error;
  try {
    stream = OpenListingStream(session, path, llLong, filter, as_file);
  } catch (...) {
    error = std::current_exception();
  }
  if (!error && session.CommandAnswered()) return;
  if (!error && !stream) {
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
  // Made while it is written: a folder of any size holds one block.
  std::string line;
  while (stream->NextLine(line)) add(line);
  block += "211 End of Status\r\n";
  connection.WriteText(block);
  command.SetAutoReply(false);
}
