#ifndef QNT_FTP_USER_SETTINGS_H_
#define QNT_FTP_USER_SETTINGS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ftp/access_rights.h"
#include "platform/exceptions.h"

// A Users.ini that cannot be used: "<file> line <n>: <key>: <reason>".
QN_DECLARE_ERROR(EQnUserSettingsError, EQnException);

// What one account may do and where, as Users.ini sets it. Immutable once
// read; sessions share it through a shared pointer, so any thread may read it.
struct TQnAccountSettings {
  // The folder the account sees as "/", an FTP path beneath the root ("/"
  // first, folded), "%u" standing for the account's name.
  std::string home = "/";
  bool create_home = false;   // CreateHome: a missing home is made at log-in
  bool disabled = false;      // Disabled: no log-in
  TQnAccessRules rules;       // Rights and Rights /folder
  // The limits of the account, KiB/s and counts; 0: none.
  int64_t download_rate = 0;
  int64_t upload_rate = 0;
  int64_t session_download_rate = 0;
  int64_t session_upload_rate = 0;
  int64_t quota_bytes = 0;
  int64_t quota_files = 0;

  // The home of the account `user` with "%u" replaced by that name, folded
  // again so that a name can never climb above the root.
  std::string HomeOf(std::string_view user) const;
};

// The settings of every account: one section per account (its name matched
// without regard to letter case, as log-ins are), "[*]" for what an account's
// own section does not set, "[anonymous]" for the anonymous names, whose
// defaults are Rights=read and Home=/ and which "[*]" does not touch, so that
// an anonymous user writes only where that section says so. Without a file,
// every account has Home=/ and all rights. Immutable once read; any thread.
class TQnUserSettings {
 public:
  // No file: the defaults for everyone.
  TQnUserSettings();

  // Reads the text of a Users.ini; `file_name` is the name errors show.
  // Raises EQnUserSettingsError naming the file, the line and the key of the
  // first mistake: an unknown key or right, a folder not starting with "/", a
  // flag other than 0 or 1, a number that is negative or no number, a key given
  // twice in one section, a line that is neither a section, a key nor a comment
  // ("#" or ";").
  static std::shared_ptr<const TQnUserSettings> Parse(std::string_view text,
                                                      const std::string& file_name);

  // The settings of the named account `user` (its section, else "[*]"). The
  // pointer shares this object's lifetime.
  std::shared_ptr<const TQnAccountSettings> ForAccount(std::string_view user) const;
  // The settings of anonymous log-ins.
  std::shared_ptr<const TQnAccountSettings> ForAnonymous() const { return anonymous_; }

 private:
  struct Named {
    std::string name;
    std::shared_ptr<const TQnAccountSettings> settings;
  };
  std::shared_ptr<const TQnAccountSettings> every_;  // [*] over the defaults
  std::shared_ptr<const TQnAccountSettings> anonymous_;
  std::vector<Named> accounts_;
};

#endif  // QNT_FTP_USER_SETTINGS_H_
