/// \file
/// The IMAP keyword tables of the client. Each enumeration indexes the table below it.
#pragma once

#include <array>

namespace idimap {

/// The IMAP command words, indexing CommandWords.
enum TIdIMAP4Command {
  cmdCAPABILITY = 0,
  cmdNOOP,
  cmdLOGOUT,
  cmdAUTHENTICATE,
  cmdLOGIN,
  cmdSELECT,
  cmdEXAMINE,
  cmdCREATE,
  cmdDELETE,
  cmdRENAME,
  cmdSUBSCRIBE,
  cmdUNSUBSCRIBE,
  cmdLIST,
  cmdLSUB,
  cmdSTATUS,
  cmdAPPEND,
  cmdCHECK,
  cmdCLOSE,
  cmdEXPUNGE,
  cmdSEARCH,
  cmdFETCH,
  cmdSTORE,
  cmdCOPY,
  cmdUID,
  cmdX
};
/// The IMAP command words as sent, indexed by TIdIMAP4Command.
inline constexpr std::array<const char16_t*, 25> CommandWords = {
    u"CAPABILITY", u"NOOP",        u"LOGOUT", u"AUTHENTICATE", u"LOGIN",
    u"SELECT",     u"EXAMINE",     u"CREATE", u"DELETE",       u"RENAME",
    u"SUBSCRIBE",  u"UNSUBSCRIBE", u"LIST",   u"LSUB",         u"STATUS",
    u"APPEND",     u"CHECK",       u"CLOSE",  u"EXPUNGE",      u"SEARCH",
    u"FETCH",      u"STORE",       u"COPY",   u"UID",          u"X"};

/// The FETCH data items, indexing FetchDataItems.
enum TIdIMAP4FetchDataItem {
  fdAll = 0,
  fdBody,
  fdBodyExtended,  ///< "BODY[%s]<%s>": section and partial range filled in
  fdBodyPeek,
  fdBodyStructure,
  fdEnvelope,
  fdFast,
  fdFlags,
  fdFull,
  fdInternalDate,
  fdRFC822,
  fdRFC822Header,
  fdRFC822Size,
  fdRFC822Text,
  fdHeader,
  fdUID
};
/// The FETCH data items as sent, indexed by TIdIMAP4FetchDataItem.
inline constexpr std::array<const char16_t*, 16> FetchDataItems = {
    u"ALL",           u"BODY",         u"BODY[%s]<%s>", u"BODY.PEEK[]",
    u"BODYSTRUCTURE", u"ENVELOPE",     u"FAST",         u"FLAGS",
    u"FULL",          u"INTERNALDATE", u"RFC822",       u"RFC822.HEADER",
    u"RFC822.SIZE",   u"RFC822.TEXT",  u"HEADER",       u"UID"};

/// The SEARCH keys.
inline constexpr std::array<const char16_t*, 35> SearchKeys = {
    u"ALL",    u"ANSWERED",   u"BCC",       u"BEFORE",  u"BODY",      u"CC",        u"DELETED",
    u"DRAFT",  u"FLAGGED",    u"FROM",      u"HEADER",  u"KEYWORD",   u"LARGER",    u"NEW",
    u"NOT",    u"OLD",        u"ON",        u"OR",      u"RECENT",    u"SEEN",      u"SENTBEFORE",
    u"SENTON", u"SENTSINCE",  u"SINCE",     u"SMALLER", u"SUBJECT",   u"TEXT",      u"TO",
    u"UID",    u"UNANSWERED", u"UNDELETED", u"UNDRAFT", u"UNFLAGGED", u"UNKEYWORD", u"UNSEEN"};

/// The STORE data items.
inline constexpr std::array<const char16_t*, 6> StoreDataItems = {
    u"FLAGS", u"FLAGS.SILENT", u"+FLAGS", u"+FLAGS.SILENT", u"-FLAGS", u"-FLAGS.SILENT"};

/// The STATUS data items.
inline constexpr std::array<const char16_t*, 5> StatusDataItems = {
    u"MESSAGES", u"RECENT", u"UIDNEXT", u"UIDVALIDITY", u"UNSEEN"};

}  // namespace idimap
