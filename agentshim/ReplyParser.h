// The client side of the agent protocol, free of any socket: the records
// parsed from data lines (fields cut to their arrays), request lines built
// from arguments that cannot inject a second request, and Winsock codes
// from errno. Stateless functions.
#pragma once

#include "agentshim/Kpl.h"

#include <optional>
#include <string>
#include <string_view>

namespace agentshim {

// The longest reply line kept; the rest of a longer line is read and dropped.
inline constexpr std::size_t kMaxReplyLine = 8192;

// Each parser fills the record and answers whether the line is one. A file
// name or network path that does not fit its array or holds a control
// character, or a file name that is empty, "." or ".." or holds "/" or
// "\", makes the line none: the caller drops it instead of handing on a
// cut or crafted name. A drive line needs its letter; its texts only label
// it and are cut to their arrays.
bool ParseDriveLine(std::string_view line, KPL::Drive_Entry& entry);
bool ParseFileLine(std::string_view line, KPL::File_Entry& entry);
bool ParseNetworkLine(std::string_view line, KPL::Network_Entry& entry);
bool ParseJobLine(std::string_view line, KPL::Job_Entry& entry);
// The decimal number a status line starts with (0 when none).
int ParseStatus(std::string_view line);

// UTF-8 of an argument, or nullopt when it holds CR, LF, NUL or '"'.
std::optional<std::string> SafeArgument(const char16_t* text);

// An argument as the agent splits its requests: in double quotes, a '"'
// alone in single quotes, so that blanks and quotes stay in one word; nullopt
// when it holds CR, LF or NUL, which no request line can carry.
std::optional<std::string> QuotedArgument(const char16_t* text);

int WinsockFromErrno(int error);

}  // namespace agentshim
