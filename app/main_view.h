#ifndef QNT_APP_MAIN_VIEW_H_
#define QNT_APP_MAIN_VIEW_H_

#include <string>
#include <string_view>

// Where the activity log's lines go: the window's text box, standard output, or
// a list in memory.
class TLogSink {
 public:
  virtual ~TLogSink() = default;
  // Appends one whole line (without a line end). Called from session threads,
  // several at once; must not wait for the window thread.
  virtual void AppendLine(const std::string& line) = 0;
};

// The window side that the application core talks to. Window thread only.
class TMainView {
 public:
  virtual ~TMainView() = default;
  // Shows the save dialog; true with the chosen name as it stands, false when the
  // operator cancelled.
  virtual bool ExecuteSaveDialog(std::string& file_name) = 0;
  // The log's whole text as the operator sees it (line ends CR LF or LF).
  virtual std::string LogText() = 0;
  // Shows an error box (caption "QNTFTPServer", error icon) with `text`.
  virtual void ShowError(const std::string& text) = 0;
  // Tells the operator of an error that ended a server thread (a data channel
  // whose outcome could not be written). Called from that thread: must return
  // without waiting for the window thread.
  virtual void ShowThreadError(const std::string& caption, const std::string& text) = 0;
  // Tells the operator of an event worth a look that ends nothing, such as a
  // refused log-in: one line on standard error unless a view shows it
  // elsewhere. Called from session threads, many at once: must return without
  // waiting for the window thread.
  virtual void ShowWarning(const std::string& text);
};

// The program's title, the caption of its error boxes.
inline constexpr const char* kProgramTitle = "QNTFTPServer";

// An error message as the error box shows it: with a "." appended when its last
// character sorts after ".".
std::string ErrorBoxText(std::string_view message);

// What to insert at the end of a log that holds `text` so far to add `line`:
// the line and `line_break`, preceded by `line_break` when the text does not end
// with a line break (the operator typed after the last line).
std::string LogInsertion(std::string_view text, std::string_view line,
                         std::string_view line_break);

// Writes the log's text to `file_name`, replacing an existing file: every line
// followed by CR LF, nothing else; an empty log gives an empty file. Raises
// EFCreateError "Cannot create file "%s". %s" or EWriteError.
void SaveLogText(const std::string& file_name, std::string_view text);

#endif  // QNT_APP_MAIN_VIEW_H_
