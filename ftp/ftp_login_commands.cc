// USER, PASS and REIN: the login state of a session.

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string>

#include "ftp/ftp_server.h"
#include "platform/text.h"
#include "server/command.h"
#include "server/thread_list.h"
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

namespace {

using Clock = TQnLoginFailureMemory::Clock;

std::chrono::milliseconds Until(Clock::time_point time) {
  return std::chrono::ceil<std::chrono::milliseconds>(time - Clock::now());
}

}  // namespace

void TQnFTPServer::CommandPASS(TQnFTPServerThread& session, TQnCommand& command) {
  if (!CheckTlsLogin(session, command)) return;
  const std::string& password = command.ArgumentText();
  // A client banned while this session was open guesses no further in it, and
  // one guessing in many sessions at once gets no more guesses than the ban
  // rules count.
  const bool attempt = session.login_kind_ != lkNone;
  if (attempt && !login_failure_memory_.BeginAttempt(session.PeerIP(), Clock::now())) {
    address_guard_.TellRefusal(
        session.PeerIP(), "attempts",
        StrFormat("Log-in of user \"%s\" from %s refused: banned, or as many attempts at once "
                  "as [Ban] Failures allows",
                  session.username_.c_str(), session.PeerIP().c_str()));
    command.ResultReply().SetCodeAndText(421,
                                         "Too many failed log-ins, closing control connection.");
    command.SendNow();
    session.PeerConnection()->CloseConnection();
    return;
  }
  struct EndAttempt {
    TQnLoginFailureMemory& memory;
    const std::string& address;
    bool attempt;
    ~EndAttempt() {
      if (attempt) memory.EndAttempt(address);
    }
  } end_attempt{login_failure_memory_, session.PeerIP(), attempt};
  // An address that failed too often lately waits for every answer, a good
  // password's too: a new session must not start the guessing afresh, and the
  // time of the answer must not tell a good password from a bad one.
  const Clock::time_point now = Clock::now();
  const Clock::time_point answer_time =
      max_login_failures_ > 0 && session.login_kind_ != lkNone
          ? login_failure_memory_.AnswerTime(session.PeerIP(), max_login_failures_, now)
          : now;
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
        RefuseLogin(session, command, answer_time);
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
        const bool known =
            user_accounts_ == nullptr || user_accounts_->HasAccount(session.username_);
        RefuseLogin(session, command, answer_time,
                    known ? TQnFailureKind::kWrongPassword : TQnFailureKind::kUnknownUser);
      }
      break;
  }
  if (!session.logged_in_) return;
  AdmitLogin(session, command, password, now, answer_time);
}

void TQnFTPServer::AdmitLogin(TQnFTPServerThread& session, TQnCommand& command,
                              const std::string& password, Clock::time_point now,
                              Clock::time_point answer_time) {
  const bool anonymous = session.login_kind_ == lkAnonymous;
  session.context_.SetUser(session.username_,
                           anonymous ? "anonymous (" + password + ")" : session.username_,
                           anonymous);
  // Told apart from a wrong password by nothing: the same reply after the
  // same check of the password and the same pause.
  const std::shared_ptr<const TQnAccountSettings> account = AccountSettings(session);
  if (account->disabled ||
      (!account->allow_from.Empty() && !account->allow_from.Contains(session.PeerIP()))) {
    session.logged_in_ = false;
    session.context_.LogOut();
    command.ResultReply().SetCodeAndText(530, "Not logged in.");
    RefuseLogin(session, command, answer_time);
    return;
  }
  if (answer_time > now) SessionPause(Until(answer_time));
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
  session.SetDeadline(Clock::time_point::max());
  if (login_failure_memory_.BansOn()) login_failure_memory_.RecordSuccess(session.PeerIP());
}

void TQnFTPServer::RefuseLogin(TQnFTPServerThread& session, TQnCommand& command,
                               Clock::time_point answer_time, TQnFailureKind kind) {
  counters_.logins_failed.fetch_add(1);
  if (session.login_failures_ < std::numeric_limits<int>::max()) ++session.login_failures_;
  if (OnUserLoginFailed) OnUserLoginFailed(session, session.username_);
  RecordFailure(session.PeerIP(), kind);
  if (max_login_failures_ <= 0) return;
  // A guess costs the guesser time, and more with every guess; the pause holds
  // only this session's thread, and switching off cuts it short.
  SessionPause(std::max(login_failure_memory_.DelayFor(session.login_failures_),
                        Until(answer_time)));
  if (session.login_failures_ < max_login_failures_) return;
  command.ResultReply().SetCodeAndText(421, "Too many failed log-ins, closing control connection.");
  command.SendNow();
  session.PeerConnection()->CloseConnection();
}

void TQnFTPServer::RecordFailure(const std::string& address, TQnFailureKind kind) {
  if (max_login_failures_ <= 0 && !login_failure_memory_.BansOn()) return;
  const std::optional<TQnBanNotice> ban =
      login_failure_memory_.RecordFailure(address, max_login_failures_, Clock::now(), kind);
  if (!ban || !OnWarning) return;
  OnWarning(StrFormat("Client %s banned for %lld s after %d failed log-ins (ban %d within a day)",
                      ban->client.c_str(), static_cast<long long>(ban->duration.count()),
                      ban->failures, ban->ban));
}

void TQnFTPServer::HandleConnectionLimit(const std::string& address) {
  if (login_failure_memory_.BansOn()) RecordFailure(address, TQnFailureKind::kConnectionLimit);
  // Which limit refused is not handed on; the session list says which holds.
  const int per_address = MaxConnectionsPerIP();
  bool address_full = false;
  if (per_address > 0) {
    TQnThreadList::Locked locked = SessionThreads().LockList();
    address_full =
        std::count_if(locked.Items().begin(), locked.Items().end(), [&address](TQnThread* t) {
          return static_cast<TQnPeerThread*>(t)->PeerIP() == address;
        }) >= per_address;
  }
  address_guard_.TellRefusal(
      address, "limit",
      address_full
          ? StrFormat("Connection from %s refused: MaxConnectionsPerIP (%d) reached",
                      address.c_str(), per_address)
          : StrFormat("Connection from %s refused: MaxConnections (%d) reached", address.c_str(),
                      MaxConnections()));
}

void TQnFTPServer::CommandREIN(TQnFTPServerThread& session, TQnCommand& command) {
  session.ResetSession();
  StartLoginDeadline(&session);
  command.ResultReply().SetCodeAndText(220, "Service ready for new user.");
}
