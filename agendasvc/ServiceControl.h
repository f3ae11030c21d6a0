// The scheduler program's service-control routines and its command line:
// install, remove, start, stop, the log-level control, the console run and
// the usage text, all through the platform's service manager layer. The
// error texts keep the product's GB2312 sentences as one byte per UTF-16
// unit. Stateless apart from the caller's error record; any thread.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <vector>

inline constexpr char16_t kSchedulerServiceName[] = u"QvrAgendasvc";
inline constexpr char16_t kSchedulerDisplayName[] = u"Qvr Keepline 5 Scheduler Service";
inline constexpr char16_t kSchedulerDescription[] = u"Qvr Keepline 5 Manage Keepline backup jobs and  etc...";
inline constexpr DWORD kLogLevelControl = 129;

// Codes and texts of the failing step (the service's own Chinese words).
enum : DWORD {
  kErrorOpenManager = 6025,
  kErrorOpenService = 6026,
  kErrorDeleteService = 6027,
  kErrorStopService = 6028,
  kErrorReportStatus = 6029,
  kErrorCreateService = 6030,
  kErrorStartService = 6031,
};
inline constexpr char16_t kTextOpenManager[] = u"无法打开指定计算机上的服务控制器";
inline constexpr char16_t kTextOpenService[] = u"无法打开指定的服务";
inline constexpr char16_t kTextDeleteService[] = u"无法删除指定的服务";
inline constexpr char16_t kTextStopService[] = u"无法停止指定的服务";
inline constexpr char16_t kTextReportStatus[] = u"无法向服务控制器报告服务状态";
inline constexpr char16_t kTextCreateService[] = u"无法安装指定的服务";
inline constexpr char16_t kTextStartService[] = u"无法启动指定的服务";
inline constexpr char16_t kTextRegisterHandler[] = u"无法注册服务程序的控制函数";
inline constexpr char16_t kTextStartDispatcher[] = u"无法启动服务程序的主函数";

struct ServiceErrorInfo {
  DWORD code = 0;
  CString text;  // at most 200 characters
};

inline constexpr DWORD kFormatText = 2;
inline constexpr DWORD kFormatSystemMessage = 1;
// Flag 2 puts `text` (cut to 200) into the record, with ":" when flag 1 is
// set too; flag 1 stores the last error code and appends its system message.
void FormatServiceError(ServiceErrorInfo* record, DWORD flags, DWORD code, const CString& text);

// `machine` null or empty for this machine; every record may be null.
BOOL CreateServiceEntry(const char16_t* machine, const char16_t* name, const CString& programPath,
                        const char16_t* displayName, DWORD startType, const std::vector<CString>& dependencies,
                        ServiceErrorInfo* record);
BOOL SetServiceDescription(const char16_t* machine, const char16_t* name, const CString& description,
                           ServiceErrorInfo* record);
BOOL StartServiceAndWait(const char16_t* machine, const char16_t* name, DWORD waitMs, ServiceErrorInfo* record);
BOOL StopServiceAndWait(const char16_t* machine, const char16_t* name, DWORD waitMs, ServiceErrorInfo* record);
BOOL StopAndDeleteService(const char16_t* machine, const char16_t* name, DWORD waitMs, ServiceErrorInfo* record);
BOOL SendLogLevelControl(const char16_t* machine, const char16_t* name);

// Installs "QvrAgendasvc" for this program; "auto" gives automatic start.
// True when the entry was made.
bool InstallSchedulerService(const CString& startType);
void ShowUsage(const CString& programPath);

// The program's entry: the options of the command line, or the service
// when there are none. The exit code: 0, or 1 when an option failed.
int SchedulerMain(int argc, char** argv);
