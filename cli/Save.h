// --save-attachments: the attachments of the messages asked for, written into a folder as they
// arrive.
#pragma once

#include "Options.h"

namespace inboxcount {

// Reads the secret, logs in, selects the mailbox and fetches each --message in turn without
// marking it seen, its attachments going into the folder (see TIdAttachmentFolderSink); prints
// the name of each file as soon as its message is complete, then logs out. Gives the exit
// status: 2 when the folder is not one, 5 when the mailbox or a message is refused or missing,
// else as a count.
int SaveAttachmentsOnce(const Options& options);

}  // namespace inboxcount
