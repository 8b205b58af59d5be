// USER, PASS and REIN: the login state of a session.

#include <algorithm>
#include <chrono>
#include <limits>

#include "ftp/ftp_server.h"
#include "platform/text.h"
#include "server/command.h"
#include "stack/text_helpers.h"

void TQnFTPServer::CommandUSER(TQnFTPServerThread& session, TQnCommand& command) {
  if (!CheckTlsLogin(session, command)) return;
  const std::string& name = command.ArgumentText();
  session.logged_in_ = false;
  session.context_.LogOut();
  if (allow_anonymous_login_ && anonymous_accounts_.IndexOf(LowerCase(name)) >= 0) {
    session.login_kind_ = lkAnonymous;
    session.username_ = name;
    command.ResultReply().SetCodeAndText(331, "Anonymous login OK, send e-mail as password.");
    return;
  }
  session.login_kind_ = lkNamed;
  if (name.empty()) {
    command.ResultReply().SetCodeAndText(332, "Need account for login.");
    return;
  }
  session.username_ = name;
  command.ResultReply().SetCodeAndText(331, "User name okay, need password.");
}

void TQnFTPServer::CommandPASS(TQnFTPServerThread& session, TQnCommand& command) {
  if (!CheckTlsLogin(session, command)) return;
  const std::string& password = command.ArgumentText();
  switch (session.login_kind_) {
    case lkNone:
      command.ResultReply().SetCodeAndText(503, "Login with USER first.");
      return;
    case lkAnonymous:
      if (!password.empty() && (!anonymous_pass_strict_check_ || FirstOfAny("@.", password) > 0)) {
        session.logged_in_ = true;
        command.ResultReply().SetCodeAndText(230, "Anonymous user logged in, proceed.");
      } else {
        session.login_kind_ = lkNone;
        session.logged_in_ = false;
        command.ResultReply().SetCodeAndText(530, "Not logged in.");
        RefuseLogin(session, command);
      }
      break;
    case lkNamed:
      if (user_accounts_ != nullptr) {
        session.logged_in_ = user_accounts_->VerifyCredentials(session.username_, password);
      } else if (OnUserLogin) {
        bool authenticated = false;
        OnUserLogin(session, session.username_, password, authenticated);
        session.logged_in_ = authenticated;
      }
      if (session.logged_in_ && (user_accounts_ != nullptr || OnUserLogin)) {
        command.ResultReply().SetCodeAndText(230, "User logged in, proceed.");
      } else {
        command.ResultReply().SetCodeAndText(530, "Not logged in.");
        RefuseLogin(session, command);
      }
      break;
  }
  if (session.logged_in_) AdmitLogin(session, command, password);
}

void TQnFTPServer::AdmitLogin(TQnFTPServerThread& session, TQnCommand& command,
                              const std::string& password) {
  const bool anonymous = session.login_kind_ == lkAnonymous;
  session.context_.SetUser(session.username_,
                           anonymous ? "anonymous (" + password + ")" : session.username_,
                           anonymous);
  // Told apart from a wrong password by nothing: the same reply after the
  // same check of the password and the same pause.
  if (AccountSettings(session)->disabled) {
    session.logged_in_ = false;
    session.context_.LogOut();
    command.ResultReply().SetCodeAndText(530, "Not logged in.");
    RefuseLogin(session, command);
    return;
  }
  // The application opens the home there; when it cannot, it answers 530
  // itself and the log-in does not count.
  if (OnAfterUserLogin) OnAfterUserLogin(session);
  if (session.CommandAnswered()) {
    session.logged_in_ = false;
    session.login_kind_ = lkNone;
    session.context_.LogOut();
    counters_.logins_failed.fetch_add(1);
    return;
  }
  counters_.logins_succeeded.fetch_add(1);
}

void TQnFTPServer::RefuseLogin(TQnFTPServerThread& session, TQnCommand& command) {
  counters_.logins_failed.fetch_add(1);
  if (session.login_failures_ < std::numeric_limits<int>::max()) ++session.login_failures_;
  if (OnUserLoginFailed) OnUserLoginFailed(session, session.username_);
  if (max_login_failures_ <= 0) return;
  // A guess costs the guesser time, and more with every guess; the pause holds
  // only this session's thread, and switching off cuts it short.
  const int doublings = std::min(session.login_failures_ - 1, 16);
  const std::chrono::milliseconds delay = std::min<std::chrono::milliseconds>(
      kFirstLoginFailureDelay * (std::chrono::milliseconds::rep{1} << doublings),
      kLongestLoginFailureDelay);
  SessionPause(delay);
  if (session.login_failures_ < max_login_failures_) return;
  command.ResultReply().SetCodeAndText(421, "Too many failed log-ins, closing control connection.");
  command.SendNow();
  session.PeerConnection()->CloseConnection();
}

void TQnFTPServer::CommandREIN(TQnFTPServerThread& session, TQnCommand& command) {
  session.ResetSession();
  command.ResultReply().SetCodeAndText(220, "Service ready for new user.");
}
