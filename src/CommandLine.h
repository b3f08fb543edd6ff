#pragma once

#include <string>
#include <vector>

namespace libmiravo {

// Splits a configured command line into program and arguments without a shell: words are
// separated by blanks; '...' keeps everything inside literally, "..." too except that \"
// and \\ stand for " and \; outside quotes \ takes the next character literally. Nothing
// else is special ($, ;, |, `, globs and redirections are plain characters). False, `argv`
// empty, for an unterminated quote or a trailing backslash.
bool splitCommandLine(const std::string& line, std::vector<std::string>* argv);

}  // namespace libmiravo
