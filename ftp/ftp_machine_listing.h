#ifndef QNT_FTP_FTP_MACHINE_LISTING_H_
#define QNT_FTP_FTP_MACHINE_LISTING_H_

#include <string>
#include <string_view>

#include "ftp/ftp_list_item.h"

// Machine listings (MLST and MLSD): one line of facts per entry, made from the
// same listing entries as the LIST lines. Pure functions, any thread.

// The facts the server offers, as bits of a selection (OPTS MLST).
enum TQnMlstFact : unsigned {
  mfType = 1,       // file, dir, cdir, pdir
  mfSize = 2,       // bytes; files only
  mfModify = 4,     // last write, YYYYMMDDHHMMSS in UTC
  mfPerm = 8,       // what a client may do with the entry
  mfUnixMode = 16,  // the permission bits in octal
};
inline constexpr unsigned kAllMlstFacts = mfType | mfSize | mfModify | mfPerm | mfUnixMode;

// Every offered fact followed by ";", with "*" before the ";" of each one in
// `selected`: "type*;size*;modify*;perm*;unix.mode*;" for the FEAT line.
std::string MlstFactList(unsigned selected);
// The facts of `selected` followed by ";" each ("type;size;"), empty for none.
std::string MlstFactNames(unsigned selected);
// The facts named in the OPTS MLST argument `text` ("type;size;"), letter case
// ignored; a name the server does not offer is left out.
unsigned ParseMlstFacts(std::string_view text);

// The machine listing line of `entry`: each fact of `facts` as "name=value;",
// then a blank and `name`. `type` replaces the type that EntryKind gives
// ("cdir", "pdir") when it is not empty. The time is EntryFileTime, or else
// EntryTime taken as local time; perm and unix.mode follow the three rights
// texts.
std::string MachineListingLine(const TQnFTPListItem& entry, unsigned facts, std::string_view type,
                               std::string_view name);

#endif  // QNT_FTP_FTP_MACHINE_LISTING_H_
