/*
 * Turns each exported call into one command text with its fields separated by semicolons and hands
 * it to SendSchedulerCommand, whose 0 or -1 goes back to the caller unchanged. Null pointers are
 * answered with -1 before anything is formatted or sent.
 */
#include "jobkick/Jobkick.h"

#include "jobkick/SchedulerClient.h"

namespace {

constexpr int kTextUnits = 1024;

// For job 7 and the verb send_jobid the text is "send_jobid;7".
std::int32_t SendIdCommand(const char16_t* verb, const std::int32_t* jobId) {
  if (!jobId) return -1;
  CString text;
  text.Format(u"%s;%d", verb, static_cast<int>(*jobId));
  return SendSchedulerCommand(text);
}

std::int32_t SendMove(const std::int32_t* jobId, const char16_t* source, const char16_t* target) {
  if (!jobId || !source || !target) return -1;
  // Texts longer than the block are refused whole, never cut or overrun.
  const CString from(source);
  const CString to(target);
  // Each folder may have up to 1023 units, but the finished command must also fit the block. Two
  // folders of 600 units pass here and are then refused by SendSchedulerCommand, again with -1.
  if (from.GetLength() >= kTextUnits || to.GetLength() >= kTextUnits) return -1;
  CString text;
  text.Format(u"%s;%d;%s;%s", u"move_jobfile", static_cast<int>(*jobId), from.GetString(), to.GetString());
  return SendSchedulerCommand(text);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) std::int32_t sendJobId(const std::int32_t* jobId) {
  return SendIdCommand(u"send_jobid", jobId);
}

__attribute__((visibility("default"))) std::int32_t restartJobId(const std::int32_t* jobId) {
  return SendIdCommand(u"restart_jobid", jobId);
}

__attribute__((visibility("default"))) std::int32_t cancelJobId(const std::int32_t* jobId) {
  return SendIdCommand(u"cancel_jobid", jobId);
}

__attribute__((visibility("default"))) std::int32_t deleteJobId(const std::int32_t* jobId) {
  return SendIdCommand(u"delete_jobid", jobId);
}

__attribute__((visibility("default"))) std::int32_t moveJobFileTo(const std::int32_t* jobId,
                                                                  const char16_t* sourceFolder,
                                                                  const char16_t* targetFolder) {
  return SendMove(jobId, sourceFolder, targetFolder);
}

// Both move exports take UTF-16 text and behave the same.
__attribute__((visibility("default"))) std::int32_t moveJobFileToW(const std::int32_t* jobId,
                                                                   const char16_t* sourceFolder,
                                                                   const char16_t* targetFolder) {
  return SendMove(jobId, sourceFolder, targetFolder);
}

__attribute__((visibility("default"))) std::int32_t changeState(const std::int32_t* jobId,
                                                                const std::int32_t* state) {
  if (!jobId || !state) return -1;
  CString text;
  // The state is sent as given, without a range check: job 7 and state 2 give
  // "changestate_jobid;7;2".
  text.Format(u"%s;%d;%d", u"changestate_jobid", static_cast<int>(*jobId), static_cast<int>(*state));
  return SendSchedulerCommand(text);
}

}  // extern "C"
