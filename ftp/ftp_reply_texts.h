#ifndef QNT_FTP_FTP_REPLY_TEXTS_H_
#define QNT_FTP_FTP_REPLY_TEXTS_H_

#include <string>

// Reply texts that several command files of the FTP server format with the
// command word.

// ""WORD" Command not implemented."
std::string NotImplementedText(const char* word);
// "WORD Command successful."
std::string SuccessfulText(const char* word);

#endif  // QNT_FTP_FTP_REPLY_TEXTS_H_
