/// \file
/// The reading steps of the message model, over any message source: a message's header, its body
/// lines, and its parts through the decoders. Loading a message from a stream and the clients'
/// body steps over a connection all run these.
#pragma once

#include <memory>

#include "IdMessage.h"
#include "IdMessageDecoder.h"
#include "IdMessageSource.h"

namespace idimap {

/// How the body lines outside the parts are kept: decoded with the message's CharSet (the lines
/// being eight-bit), or as read.
enum class TIdBodyLineText { Charset, AsRead };

/// Reads a whole message from source into msg (which is not cleared): the header up to the first
/// empty line, its fields derived; then, when that empty line came and headersOnly is off, the
/// body to the end of the source (kept as it came when msg.NoDecode is set).
void ReadMessageFrom(TIdMessage& msg, TIdMessageSource& source, bool headersOnly = false);

/// The decoding path of a body that runs to the end of source: a message that is not multipart
/// but carries a transfer coding, or is an attachment by itself, is read as one part; any other
/// body as ReadBodyLines does.
void ReadWholeBody(TIdMessage& msg, TIdMessageSource& source);

/// The body loop: reads lines from `lines` until it ends. A line that starts a part (the decoder
/// registry is asked) hands over to ReadParts, whose decoders read from `parts` until a part ends
/// outside any other; every other line is added to msg's Body, per `text`. An end-of-message
/// part, or a decoder meeting the end of `parts`, ends the loop. The current decoder is freed on
/// every path; a failure passes on with the lines and parts read so far kept.
void ReadBodyLines(TIdMessage& msg, TIdMessageSource& lines, TIdMessageSource& parts,
                   TIdBodyLineText text);

/// Reads parts for as long as there is a current decoder: each reads its part header from
/// source, then its part into msg (a text part, an attachment, or nothing), and hands on the
/// decoder of the part after it. An end-of-message part sets msgEnd. On failure the current
/// decoder stays with the caller.
void ReadParts(TIdMessage& msg, TIdMessageSource& source,
               std::unique_ptr<TIdMessageDecoder>& decoder, bool& msgEnd);

/// The text step of a body read, for the decoder that has just read its part header: reads the
/// part's body into a new TIdText of msg, decoded from its charset, with the decoder's content
/// headers, and gives the decoder of the part after it, or none. On failure the new part is
/// removed from msg again and the error goes on; the decoder stays with the caller.
std::unique_ptr<TIdMessageDecoder> ReadTextPart(TIdMessage& msg, TIdMessageDecoder& decoder,
                                                bool& msgEnd);
/// The attachment step, as ReadTextPart: the part's data goes into the attachment the message's
/// factory (CreateAttachment) gives, which also takes the decoder's FileName.
std::unique_ptr<TIdMessageDecoder> ReadAttachmentPart(TIdMessage& msg, TIdMessageDecoder& decoder,
                                                      bool& msgEnd);

}  // namespace idimap
