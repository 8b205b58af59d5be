// Checksums of files on request, registered with Extensions: HASH with OPTS
// HASH and RANG (draft-bryan-ftpext-hash), and the common XCRC, XMD5, XSHA1,
// XSHA256 and XSHA512. The file comes from the application's OnHashFile, as a
// download's comes from OnRetrieveFile, and is read once, a block at a time.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ftp/ftp_arguments.h"
#include "ftp/ftp_reply_texts.h"
#include "ftp/ftp_server.h"
#include "platform/digest.h"
#include "platform/text.h"
#include "server/command.h"
#include "server/command_handler.h"
#include "stack/text_helpers.h"

namespace {

constexpr const char* kSyntaxErrorText = "Syntax error in parameters or arguments.";
constexpr const char* kBeyondEndText = "The range lies beyond the end of the file.";

struct TChecksumCommand {
  const char* word;
  TDigestAlgorithm algorithm;
};
constexpr TChecksumCommand kChecksumCommands[] = {
    {"XCRC", TDigestAlgorithm::kCrc32},     {"XMD5", TDigestAlgorithm::kMd5},
    {"XSHA1", TDigestAlgorithm::kSha1},     {"XSHA256", TDigestAlgorithm::kSha256},
    {"XSHA512", TDigestAlgorithm::kSha512},
};

// The digest of `count` bytes of `stream` from `start`; none when the session
// is being ended meanwhile (switching off does not wait for a large file).
std::optional<std::string> SessionDigest(TQnFTPServerThread& session, TStream& stream,
                                         TDigestAlgorithm algorithm, int64_t start, int64_t count) {
  return StreamDigest(stream, algorithm, start, count, [&session] { return session.Terminated(); });
}

}  // namespace

void TQnFTPServer::AddHashCommands() {
  // An error of the file (held by an upload, say) is passing: 450.
  AddCommand("HASH", &TQnFTPServer::CommandHASH, 450);
  AddCommand("RANG", &TQnFTPServer::CommandRANG);
  for (const TChecksumCommand& checksum : kChecksumCommands) {
    AddCommand(checksum.word, &TQnFTPServer::CommandXChecksum, 450);
  }
}

std::string TQnFTPServer::HashFeatureLine(const TQnFTPServerThread& session) const {
  std::string line = " HASH ";
  for (const TDigestAlgorithm algorithm : kDigestAlgorithms) {
    if (line.back() != ' ') line += ';';
    line += DigestName(algorithm);
    if (algorithm == session.hash_algorithm_) line += '*';
  }
  return line;
}

void TQnFTPServer::OptionHash(TQnFTPServerThread& session, TQnCommand& command,
                              const std::string& name) {
  if (!name.empty()) {
    const std::optional<TDigestAlgorithm> algorithm = DigestNamed(name);
    if (!algorithm) {
      command.ResultReply().SetCodeAndText(501,
                                           "Unknown algorithm, current selection not changed.");
      return;
    }
    session.hash_algorithm_ = *algorithm;
  }
  command.ResultReply().SetCodeAndText(200, DigestName(session.hash_algorithm_));
}

std::unique_ptr<TStream> TQnFTPServer::OpenHashFile(TQnFTPServerThread& session,
                                                    TQnCommand& command, const std::string& path) {
  std::unique_ptr<TStream> stream;
  if (!OnHashFile) {
    command.ResultReply().SetCodeAndText(502,
                                         NotImplementedText(command.Handler().Command().c_str()));
    return stream;
  }
  OnHashFile(session, path, stream);
  if (!stream && !session.CommandAnswered()) {
    command.ResultReply().SetCodeAndText(550, path + ": No such file or directory.");
  }
  return stream;
}

void TQnFTPServer::CommandRANG(TQnFTPServerThread& session, TQnCommand& command) {
  if (!session.CheckLoggedIn(command)) return;
  int64_t first = 0;
  int64_t last = 0;
  if (!ParseRangeArgument(command.ArgumentText(), first, last)) {
    command.ResultReply().SetCodeAndText(501, kSyntaxErrorText);
    return;
  }
  if (last < 0) {
    session.hash_range_.reset();
    command.ResultReply().SetCodeAndText(350, "Restarting at 0. Ending at the end of the file.");
    return;
  }
  session.hash_range_.emplace(first, last);
  command.ResultReply().SetCodeAndText(
      350, StrFormat("Restarting at %lld. Ending at %lld.", static_cast<long long>(first),
                     static_cast<long long>(last)));
}

void TQnFTPServer::CommandHASH(TQnFTPServerThread& session, TQnCommand& command) {
  if (!session.CheckLoggedIn(command)) return;
  // A range serves the one HASH that follows it, whatever becomes of that.
  const std::optional<std::pair<int64_t, int64_t>> range = std::exchange(session.hash_range_, {});
  const std::string& name = command.ArgumentText();
  if (name.empty()) {
    command.ResultReply().SetCodeAndText(501, kSyntaxErrorText);
    return;
  }
  std::unique_ptr<TStream> stream =
      OpenHashFile(session, command, ResolvePath(session.current_dir_, name, "/"));
  if (!stream) return;
  const int64_t size = stream->Size();
  int64_t first = 0;
  int64_t last = size - 1;  // the range names its last byte
  if (range) {
    if (range->first >= size) {
      command.ResultReply().SetCodeAndText(501, kBeyondEndText);
      return;
    }
    first = range->first;
    last = std::min(range->second, size - 1);
  }
  const TDigestAlgorithm algorithm = session.hash_algorithm_;
  const std::optional<std::string> digest =
      SessionDigest(session, *stream, algorithm, first, last - first + 1);
  stream.reset();  // the file is let go before the reply
  if (!digest) return;
  // An empty file has no last byte; its range is written as that of one byte.
  command.ResultReply().SetCodeAndText(
      213,
      StrFormat("%s %lld-%lld %s %s", DigestName(algorithm), static_cast<long long>(first),
                static_cast<long long>(std::max<int64_t>(last, 0)), digest->c_str(), name.c_str()));
}

void TQnFTPServer::CommandXChecksum(TQnFTPServerThread& session, TQnCommand& command) {
  if (!session.CheckLoggedIn(command)) return;
  TDigestAlgorithm algorithm = TDigestAlgorithm::kCrc32;
  for (const TChecksumCommand& checksum : kChecksumCommands) {
    if (SameText(command.Handler().Command(), checksum.word)) algorithm = checksum.algorithm;
  }
  std::string name;
  int64_t start = 0;
  int64_t end = -1;
  if (!ParseChecksumArgument(command.ArgumentText(), name, start, end)) {
    command.ResultReply().SetCodeAndText(501, kSyntaxErrorText);
    return;
  }
  std::unique_ptr<TStream> stream =
      OpenHashFile(session, command, ResolvePath(session.current_dir_, name, "/"));
  if (!stream) return;
  const int64_t size = stream->Size();
  if (end < 0 || end > size) end = size;
  if (start > end) {
    command.ResultReply().SetCodeAndText(501, kBeyondEndText);
    return;
  }
  const std::optional<std::string> digest =
      SessionDigest(session, *stream, algorithm, start, end - start);
  stream.reset();
  if (digest) command.ResultReply().SetCodeAndText(250, *digest);
}
