/*
 * Turns a service registration into a line-based text record and back, derives the paths of a
 * service's files from its name, and builds the text of a matching systemd unit.
 * WriteServiceRecord formats a ServiceConfig and hands it on to be stored; ReadServiceRecord loads
 * the text, parses it and checks that it belongs to the name asked for. Formatter and parser have
 * to change together, since the parser refuses keys and escapes it does not know. No state is kept
 * between calls.
 */
#include "platform/services/ServiceRecord.h"

#include "platform/core/Errors.h"
#include "platform/paths/PathMap.h"
#include "platform/services/ServiceFiles.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace platform {

namespace {

constexpr std::string_view kSection = "[Service]";

// Keeps a value on one line, because the parser splits the record at line feeds. The backslash is
// doubled since it introduces the escapes. Byte 0x1F becomes "\x1F": the high half gives digit 1,
// the low half 15 gives F. The loop variable is unsigned so that UTF-8 bytes from 0x80 up do not
// compare as negative and pass through unchanged.
std::string Escape(std::string_view value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reverses Escape and answers nullopt for a backslash at the end, an unknown escape or an
// incomplete "\x" pair. "\x1F" is read as 1 * 16 + 15 = 31.
std::optional<std::string> Unescape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    // Escape never leaves a raw control byte, so one found here means the text was not written by
    // it; a carriage return from an editor's line ending is refused too.
    if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= value.size()) return std::nullopt;
    switch (value[i]) {
      case '\\': out += '\\'; break;
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case 'x': {
        if (i + 2 >= value.size()) return std::nullopt;
        int hi = HexDigit(value[i + 1]);
        int lo = HexDigit(value[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

// The whole text must be decimal digits: from_chars takes no leading space or plus sign, the end
// check refuses trailing characters as in "16x", and a number too large for DWORD comes back as an
// error.
std::optional<DWORD> ParseNumber(std::string_view text) {
  DWORD value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Any start type other than automatic or disabled is written as "manual" and therefore reads back
// as SERVICE_DEMAND_START.
const char* StartTypeWord(DWORD startType) {
  switch (startType) {
    case SERVICE_AUTO_START: return "auto";
    case SERVICE_DISABLED: return "disabled";
    default: return "manual";
  }
}

// Quotes one systemd command-line word: the unit file's own quoting rules,
// plus "%" and "$", which systemd would otherwise expand.
std::string SystemdWord(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    // Only the backslash is added here; the character itself follows at the end of the loop, so
    // a"b becomes "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (c == '$') {
      out += "$$";
      continue;
    }
    out += c;
  }
  out += '"';
  return out;
}

// Drops control bytes so that a line break in a display name cannot begin a new directive in the
// unit file.
std::string OneLine(std::string_view text) {
  std::string out;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x20) out += c;
  return out;
}

}  // namespace

// The name becomes part of file names, hence no slashes or control characters. The length is also
// checked on the finished socket path in UTF-8 bytes, so whether a name fits depends on the
// runtime folder as well.
bool IsValidServiceName(std::u16string_view name) {
  if (name.empty() || name.size() > static_cast<size_t>(kMaxServiceNameLength)) return false;
  for (char16_t c : name)
    if (c == u'/' || c == u'\\' || c < 0x20 || c == 0x7F) return false;
  sockaddr_un address;
  // Strictly less, which leaves room for the terminating null in sun_path.
  return ServiceControlPath(name).size() < sizeof address.sun_path;
}

// Lower case makes names case-insensitive on a case-sensitive file system: "Backup" and "BACKUP"
// share one set of files.
std::string ServiceKey(std::u16string_view name) {
  CString lower{name};
  lower.MakeLower();
  return ToUtf8(lower.str());
}

std::string ServiceRecordFolder() { return ConfigFolder() + "/services"; }
std::string ServiceRuntimeFolder() { return RuntimeFolder() + "/services"; }
std::string ServiceRecordPath(std::u16string_view name) { return ServiceRecordFolder() + "/" + ServiceKey(name) + ".service"; }
std::string ServiceStatusPath(std::u16string_view name) { return ServiceRuntimeFolder() + "/" + ServiceKey(name) + ".status"; }
std::string ServiceControlPath(std::u16string_view name) { return ServiceRuntimeFolder() + "/" + ServiceKey(name) + ".ctl"; }
std::string ServiceLockPath(std::u16string_view name) { return ServiceRuntimeFolder() + "/" + ServiceKey(name) + ".lock"; }
std::string ServiceLogPath(std::u16string_view name) { return ServiceRuntimeFolder() + "/" + ServiceKey(name) + ".log"; }
std::string ServiceSystemdUnitPath(std::u16string_view name) {
  return UnderMachineRoot("etc/systemd/system") + "/" + ServiceKey(name) + ".service";
}

// Program comes from the first command element and each further one gets its own Argument line, so
// arguments with spaces need no quoting. An empty command yields an empty Program, which
// ParseServiceRecord refuses.
std::string FormatServiceRecord(const ServiceConfig& config) {
  std::string text{kSection};
  text += "\n";
  auto line = [&text](std::string_view key, std::string_view value) {
    text += key;
    text += '=';
    text += Escape(value);
    text += '\n';
  };
  line("Name", ToUtf8(config.name.str()));
  line("DisplayName", ToUtf8(config.displayName.str()));
  line("Description", ToUtf8(config.description.str()));
  line("Type", std::to_string(config.serviceType));
  line("Start", StartTypeWord(config.startType));
  line("ErrorControl", std::to_string(config.errorControl));
  line("Program", config.command.empty() ? std::string() : ToUtf8(config.command.front().str()));
  for (size_t i = 1; i < config.command.size(); ++i) line("Argument", ToUtf8(config.command[i].str()));
  for (const CString& dependency : config.dependencies) line("Dependency", ToUtf8(dependency.str()));
  return text;
}

// Answers nullopt for the whole record at the first line it cannot accept, rather than a partly
// filled config.
std::optional<ServiceConfig> ParseServiceRecord(std::string_view text) {
  // A record is a few hundred bytes; anything far larger is not one of ours.
  if (text.size() > 256 * 1024) return std::nullopt;
  ServiceConfig config;
  bool sawSection = false, sawName = false, sawProgram = false, sawType = false, sawStart = false;
  std::vector<CString> arguments;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) continue;
    if (!sawSection) {
      if (line != kSection) return std::nullopt;
      sawSection = true;
      continue;
    }
    // Splits at the first "=" only, so "Argument=--mode=fast" keeps "--mode=fast" as its value.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = line.substr(0, eq);
    std::optional<std::string> value = Unescape(line.substr(eq + 1));
    if (!value) return std::nullopt;
    CString wide{FromUtf8(*value)};
    if (key == "Name") {
      config.name = wide;
      sawName = true;
    } else if (key == "DisplayName") {
      config.displayName = wide;
    } else if (key == "Description") {
      config.description = wide;
    } else if (key == "Type" || key == "ErrorControl") {
      std::optional<DWORD> number = ParseNumber(*value);
      if (!number) return std::nullopt;
      (key == "Type" ? config.serviceType : config.errorControl) = *number;
      // Only Type is required; without an ErrorControl line the config keeps its initial value.
      sawType |= key == "Type";
    } else if (key == "Start") {
      if (*value == "auto") config.startType = SERVICE_AUTO_START;
      else if (*value == "manual") config.startType = SERVICE_DEMAND_START;
      else if (*value == "disabled") config.startType = SERVICE_DISABLED;
      else return std::nullopt;
      sawStart = true;
    } else if (key == "Program") {
      if (value->empty() || value->front() != '/') return std::nullopt;
      config.command.insert(config.command.begin(), wide);
      sawProgram = true;
    } else if (key == "Argument") {
      // Collected apart from the command and appended after the loop, so the program stays first
      // even if an Argument line precedes it.
      arguments.push_back(wide);
    } else if (key == "Dependency") {
      config.dependencies.push_back(wide);
    } else {
      return std::nullopt;
    }
  }
  if (!sawName || !sawProgram || !sawType || !sawStart || !IsValidServiceName(config.name.str())) return std::nullopt;
  config.command.insert(config.command.end(), arguments.begin(), arguments.end());
  return config;
}

std::optional<ServiceConfig> ReadServiceRecord(std::u16string_view name, DWORD* error) {
  DWORD ignored = 0;
  if (!error) error = &ignored;
  std::string text;
  DWORD read = svc::ReadSmallFile(ServiceRecordPath(name), 256 * 1024, &text);
  if (read == ERROR_FILE_NOT_FOUND || read == ERROR_PATH_NOT_FOUND) {
    *error = ERROR_SERVICE_DOES_NOT_EXIST;
    return std::nullopt;
  }
  if (read != ERROR_SUCCESS) {
    *error = read;
    return std::nullopt;
  }
  std::optional<ServiceConfig> config = ParseServiceRecord(text);
  // The stored name must match apart from case, so a record file copied or renamed to another
  // service's key is reported as damaged.
  if (!config || config->name.CompareNoCase(CString{name}) != 0) {
    *error = ERROR_INVALID_DATA;
    return std::nullopt;
  }
  *error = ERROR_SUCCESS;
  return config;
}

// Does not check the name itself, so callers need IsValidServiceName first. The folder is made
// before the file, and a failure there is returned without writing.
DWORD WriteServiceRecord(const ServiceConfig& config, bool exclusive) {
  if (DWORD error = svc::MakeFolders(ServiceRecordFolder(), 0755)) return error;
  return svc::ReplaceFile(ServiceRecordPath(config.name.str()), FormatServiceRecord(config), 0644, exclusive,
                     ERROR_SERVICE_EXISTS);
}

std::string FormatSystemdUnit(const ServiceConfig& config) {
  // The dispatcher tells systemd when the service runs (Type=notify); the
  // services listen on ports and the continuous one on the system bus.
  std::string unit = "[Unit]\nDescription=" + OneLine(ToUtf8(config.displayName.str())) +
                     "\nAfter=network.target dbus.service\n\n[Service]\nType=notify\nNotifyAccess=main\n";
  unit += "Environment=" + SystemdWord(std::string(svc::kServiceNameVariable) + "=" + ToUtf8(config.name.str())) + "\n";
  // A root other than "/" is passed on, since the program started by systemd would not otherwise
  // learn of it from this unit.
  if (MachineRoot() != "/") unit += "Environment=" + SystemdWord("KEEPLINE_ROOT=" + MachineRoot()) + "\n";
  unit += "ExecStart=";
  for (size_t i = 0; i < config.command.size(); ++i) {
    if (i) unit += ' ';
    // Each element is quoted on its own, so an argument with spaces reaches the program as one
    // argument.
    unit += SystemdWord(ToUtf8(config.command[i].str()));
  }
  // The dispatcher answers SIGTERM with the shutdown control; a service that
  // ends without reporting itself stopped is started again.
  unit += "\nKillMode=mixed\nRestart=on-failure\n";
  // Only what no job needs: backups read and restores write anywhere
  // (ProtectSystem, ProtectHome, PrivateTmp off), restore set-user-ID files
  // (RestrictSUIDSGID off), image jobs open raw disks (no device list), and
  // job scripts change user (NoNewPrivileges off).
  unit += "ProtectKernelModules=yes\nProtectControlGroups=yes\nRestrictRealtime=yes\nLockPersonality=yes\n";
  // Without an [Install] section "systemctl enable" has nothing to link, so manual and disabled
  // services are not set to start at boot.
  if (config.startType == SERVICE_AUTO_START) unit += "\n[Install]\nWantedBy=multi-user.target\n";
  return unit;
}

}  // namespace platform
