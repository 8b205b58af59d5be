// Splits hostile accounts files into words the way the application does and
// compares NthWord with a plain reference split; then loads the accounts with the
// application's own reader into a user manager and checks that no account is lost
// and that every loaded account with a plain password can log in with it.
//
// Input: with a first byte "D", the next byte n and n more bytes are the
// delimiter set and the rest is one text to split; otherwise the bytes are an
// accounts file, split with the accounts delimiters.

#include <string>
#include <string_view>
#include <vector>

#include "app/accounts_file.h"
#include "app/path_helpers.h"
#include "ftp/password_hash.h"
#include "ftp/user_manager.h"
#include "platform/exceptions.h"
#include "fuzz/fuzz_check.h"
#include "platform/string_list.h"

namespace {

struct Word {
  size_t start;
  std::string text;
};

std::vector<Word> ReferenceWords(std::string_view text, std::string_view delimiters) {
  std::vector<Word> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && delimiters.find(text[i]) != std::string_view::npos) ++i;
    if (i == text.size()) break;
    const size_t start = i;
    while (i < text.size() && delimiters.find(text[i]) == std::string_view::npos) ++i;
    words.push_back({start, std::string(text.substr(start, i - start))});
  }
  return words;
}

void CheckWords(std::string_view text, std::string_view delimiters) {
  const std::vector<Word> words = ReferenceWords(text, delimiters);
  for (int index = 1; index <= static_cast<int>(words.size()) + 2; ++index) {
    const bool exists = index <= static_cast<int>(words.size());
    const std::string want = exists ? words[index - 1].text : std::string();
    const std::string got = NthWord(text, index, false, delimiters);
    QN_FUZZ_CHECK(got == want, "word %d is '%s', NthWord gave '%s'", index, want.c_str(),
                  got.c_str());
    const std::string want_to_end =
        exists ? std::string(text.substr(words[index - 1].start)) : std::string();
    const std::string got_to_end = NthWord(text, index, true, delimiters);
    QN_FUZZ_CHECK(got_to_end == want_to_end, "word %d to the end is '%s', NthWord gave '%s'",
                  index, want_to_end.c_str(), got_to_end.c_str());
  }
}

// The application's reader of the accounts file over its lines.
void CheckAccounts(std::string_view file) {
  TStringList lines;
  lines.SetText(file);
  int expected = 0;
  for (const auto& line : lines) {
    CheckWords(line.text, kAccountDelimiters);
    const std::vector<Word> words = ReferenceWords(line.text, kAccountDelimiters);
    if (!words.empty() && words[0].text[0] != '#' && words[0].text[0] != ';') ++expected;
  }
  TQnUserManager manager;
  try {
    ReadAccounts(lines, "Accounts.txt", manager.Accounts());
  } catch (const TPlatformError& e) {
    // A hash this system cannot check stops the start-up, as it should.
    QN_FUZZ_CHECK(std::string_view(e.what()).find("crypt(3) hash") != std::string_view::npos,
                  "unexpected error: %s", e.what());
    return;
  }
  QN_FUZZ_CHECK(manager.Accounts().Count() == expected, "accounts lost");
  for (int i = 0; i < manager.Accounts().Count(); ++i) {
    const TQnUserAccount& account = manager.Accounts().AccountAt(i);
    QN_FUZZ_CHECK(!account.UserName().empty(), "account %d without a name", i);
    // The first account of a name (letter case ignored) is the one log-in uses.
    if (manager.Accounts().FindAccount(account.UserName()) != &account) continue;
    // A hash is matched by the password it was made from, not by itself, and
    // checking one costs what its settings ask.
    if (IsPasswordHash(account.Password())) continue;
    QN_FUZZ_CHECK(manager.VerifyCredentials(account.UserName(), account.Password()),
                  "account '%s' cannot log in with its own password",
                  account.UserName().c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = FuzzText(data, size);
  if (input.size() >= 2 && input.front() == 'D') {
    const size_t count = static_cast<unsigned char>(input[1]) % 8;
    input.remove_prefix(2);
    const std::string_view delimiters = input.substr(0, count);
    input.remove_prefix(delimiters.size());
    CheckWords(input, delimiters);
    return 0;
  }
  CheckAccounts(input);
  return 0;
}
