// Whether a file descriptor is the journal's stream: a service manager that
// connects standard output to the journal says so in JOURNAL_STREAM, as the
// device and inode numbers of that stream ("<dev>:<ino>", decimal). A process
// whose output was redirected since (to a file, a pipe) no longer matches.
#pragma once

#include <optional>
#include <string>

namespace cmd {

// True when `journalStream` (JOURNAL_STREAM's value, if set) names the file
// that `fd` refers to.
bool IsJournalStream(int fd, const std::optional<std::string>& journalStream);

}  // namespace cmd
