// The prompt program's one object for its run: it takes the engine's request
// from the shared prompt block, carries it out through the views (a message
// box, a file dialog, a question dialog, a drive window, the cover program)
// and writes the whole block back before the program ends. The block is
// served only when it is the expected one: of its size, owned by root or by
// this user, writable by nobody else. One request per process, main thread.
#pragma once

#include "common/PromptClient.h"
#include "promptbox/PromptViews.h"
#include "platform/ipc/SharedMapping.h"

#include <optional>
#include <string>

class CPromptServer {
 public:
  // `programFolder`: the Linux folder of the program, which holds "Covr".
  CPromptServer(IPromptViews& views, std::string programFolder);
  ~CPromptServer();
  CPromptServer(const CPromptServer&) = delete;
  CPromptServer& operator=(const CPromptServer&) = delete;

  // The exchange. False when no acceptable block was there (nothing changed).
  bool Serve();
  void CloseMapping();

  // Carries out the request of `block` in place (Serve does it on its copy).
  void Carry(PromptRequestBlock& block);

  // The drive requests by letter ('A' to 'Z'; any other is no drive: -1).
  int EraseDisc(BYTE letter);
  int FormatDisc(BYTE letter);
  int CheckMedium(BYTE letter);

 private:
  void LocateFile(PromptRequestBlock& block);
  void PrintCover(const PromptRequestBlock& block);

  IPromptViews& m_views;
  std::string m_programFolder;
  PromptRequestBlock m_copy{};
  std::optional<platform::SharedMapping> m_mapping;
};

// The file of an exchange's block may be served: a regular file owned by
// root or by the calling user, with no write right for group or others (its
// size is checked as it is opened).
bool PromptBlockAcceptable(const std::string& path);

// The drive letter of types 5, 8 and 10: the low byte of the first unit.
BYTE PromptDriveLetter(const PromptRequestBlock& block);
