#pragma once

namespace VeskUtil {

// Routes the message library's own log lines through veskLog, prefixed "protobuf: ".
// Process-wide; safe to call more than once.
void InstallProtobufLogHandler();

}  // namespace VeskUtil
