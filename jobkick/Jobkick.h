// The exports of libJobkick.so, the scheduler client library: each formats
// one command text and hands it to the scheduler over its command channel.
// Every argument is passed by address; each answers 0 when the scheduler
// answered, -1 when the command was not delivered. Any thread.
#pragma once

#include <cstdint>

extern "C" {
std::int32_t sendJobId(const std::int32_t* jobId);
std::int32_t restartJobId(const std::int32_t* jobId);
std::int32_t cancelJobId(const std::int32_t* jobId);
std::int32_t deleteJobId(const std::int32_t* jobId);
std::int32_t moveJobFileTo(const std::int32_t* jobId, const char16_t* sourceFolder, const char16_t* targetFolder);
std::int32_t moveJobFileToW(const std::int32_t* jobId, const char16_t* sourceFolder, const char16_t* targetFolder);
std::int32_t changeState(const std::int32_t* jobId, const std::int32_t* state);
}
