/*
 * Installs a handler that passes protobuf's log lines to veskLog with their level, source file and
 * line.
 */
#include "ProtoLogHandler.h"

#include <google/protobuf/stubs/logging.h>

#include <string>

#include "VeskLog.h"

namespace {

const char* levelName(google::protobuf::LogLevel level) {
    switch (level) {
        case google::protobuf::LOGLEVEL_INFO: return "INFO";
        case google::protobuf::LOGLEVEL_WARNING: return "WARNING";
        case google::protobuf::LOGLEVEL_ERROR: return "ERROR";
        case google::protobuf::LOGLEVEL_FATAL: return "FATAL";
    }
    // Reached only by a value outside the four levels; the switch has no default.
    return "?";
}

void handleProtobufLog(google::protobuf::LogLevel level, const char* filename, int line,
                       const std::string& message) {
    // Escaping keeps line breaks and control bytes in the message from splitting or garbling the
    // log line.
    veskLog("protobuf: %s %s:%d: %s", levelName(level), filename != nullptr ? filename : "?", line,
            VeskUtil::EscapeForLog(message).c_str());
}

}  // namespace

namespace VeskUtil {

void InstallProtobufLogHandler() {
    google::protobuf::SetLogHandler(&handleProtobufLog);
}

}  // namespace VeskUtil
