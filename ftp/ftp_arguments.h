#ifndef QNT_FTP_FTP_ARGUMENTS_H_
#define QNT_FTP_FTP_ARGUMENTS_H_

#include <cstdint>
#include <string>
#include <string_view>

// Parsers of FTP command lines and of the numeric arguments of FTP commands.
// Client text is hostile: they accept only what they describe and never
// overflow. Pure functions, any thread.

// `line` without the Telnet commands in front of its command word: IAC (255)
// followed by a command byte (240 to 254; with an option byte after WILL,
// WONT, DO and DONT), a lone IAC, and a DM (242) whose IAC travelled out of
// band. Clients send IAC IP and IAC DM before ABOR (RFC 959, 4.1.3). What
// follows the command word is left as it is.
std::string_view WithoutTelnetCommands(std::string_view line);

// Reads `text` as a decimal number: an optional "-" or "+" followed by one or
// more digits and nothing else (no blanks, no hexadecimal). True, with `value`
// set, when that number lies in [minimum, maximum]; false otherwise (`value`
// unchanged).
bool ParseDecimalArgument(std::string_view text, int64_t minimum, int64_t maximum, int64_t& value);

// Reads the argument of PORT, "h1,h2,h3,h4,p1,p2": the four address parts are
// joined with "." into `host` as they stand (the caller compares the host with
// the client's own address), p1 and p2 must be decimal numbers from 0 to 255 and
// `port` = p1 * 256 + p2 must not be 0. False, with `host` and `port`
// unchanged, for fewer than six parts, more than six, or a bad port part.
bool ParsePortArgument(std::string_view argument, std::string& host, int& port);

// Reads an RFC 2428 network protocol number (1 IPv4, 2 IPv6, ...): one to five
// digits and nothing else. False, with `protocol` unchanged, otherwise.
bool ParseNetworkProtocol(std::string_view text, int& protocol);

// Reads the argument of EPRT, "<d><protocol><d><address><d><port><d>" (RFC
// 2428): <d> is one character from "!" to "~", the first of the argument, that
// stands for itself alone; the protocol is read by ParseNetworkProtocol (the
// caller answers a protocol it does not serve), the address is taken as it
// stands (the caller checks it), and the port is a decimal number from 1 to
// 65535. False, with the outputs unchanged, for any other form.
bool ParseExtendedPortArgument(std::string_view argument, int& protocol, std::string& address,
                               int& port);

// The argument of LIST or NLST without its leading options: every leading word
// that begins with "-" goes, with the blanks after it ("-la /pub" gives "/pub",
// "-a" gives "").
std::string WithoutListOptions(std::string_view argument);

// Reads the argument of XCRC, XMD5, XSHA1, XSHA256 and XSHA512: a file name,
// then at most two offsets (decimal digits only), set off from the name and
// from each other by blanks or commas. One offset is the end, two are the
// start and the end: the bytes from the start up to, not including, the end.
// A name that holds a blank or a comma followed by digits is quoted ("a 1";
// a quote inside a quoted name is doubled). Without offsets `start` is 0 and
// `end` -1 (the end of the file). False, with the outputs unchanged, for an
// empty name, an unclosed quote, anything but offsets after a quoted name, or
// a start beyond the end.
bool ParseChecksumArgument(std::string_view argument, std::string& name, int64_t& start,
                           int64_t& end);

// Reads the argument of RANG, "<first> <last>": two offsets (decimal digits
// only) separated by one blank, `first` not beyond `last` except for "1 0",
// which means the whole file and gives first 0 and last -1. False, with the
// outputs unchanged, for any other form.
bool ParseRangeArgument(std::string_view argument, int64_t& first, int64_t& last);

#endif  // QNT_FTP_FTP_ARGUMENTS_H_
