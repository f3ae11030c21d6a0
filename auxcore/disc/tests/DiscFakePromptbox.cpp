// A stand-in for the prompt program that works the simulated writer drive
// the way a user would: it loads the next queued disc when asked for one,
// erases a disc when the erase dialog is asked for, tells whether the disc
// holds data, and answers the write-mode question. What it answers comes
// from "$KEEPLINE_ROOT/fixture/disc_script", lines "<question> <answer>"
// taken in order per question (question: next, full, busy, message,
// overwrite, warning, erase, prepare); every request is noted in "$KEEPLINE_ROOT/shared/asked"
// as "<type> <question>", and the cover program's settings file of each
// cover request in "shared/cover.<n>". Reads the block at its raw offsets.
// A drive of libburn's stdio pseudo kind is worked as its files: the disc
// in it is the file its address names (a link), the queued discs are the
// files listed in "<that file>.queue", one a line, the next first.
#include "platform/core/String.h"
#include "platform/ipc/SharedMapping.h"
#include "platform/optical/Drive.h"
#include "platform/optical/SimulatedDrive.h"
#include "platform/paths/PathMap.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kBlockSize = 2096;
std::string g_root;

uint32_t U32(const unsigned char* b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
void PutU32(unsigned char* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}
std::string Text(const unsigned char* b, size_t at) {
  std::string out;
  for (size_t i = at; i + 1 < kBlockSize && (i - at) < 1040; i += 2) {
    const unsigned c = b[i] | b[i + 1] << 8;
    if (c == 0) break;
    out.push_back(c < 128 ? static_cast<char>(c) : '?');
  }
  return out;
}

// The next scripted answer to a question, or empty when the script has none left.
std::string Scripted(const std::string& question) {
  std::ifstream in(g_root + "/fixture/disc_script");
  std::vector<std::string> answers;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string q, a;
    if (words >> q >> a && q == question) answers.push_back(a);
  }
  const std::string counter = g_root + "/shared/script." + question;
  size_t used = 0;
  std::ifstream(counter) >> used;
  if (used >= answers.size()) return std::string();
  std::ofstream(counter, std::ios::trunc) << used + 1;
  return answers[used];
}

platform::SimulatedDrive Drive() {
  auto table = platform::OpticalDriveTable();
  return platform::SimulatedDrive(table.empty() ? std::string() : table.front().folder);
}

// The file of a stdio pseudo drive, or empty for a simulated drive.
std::string PseudoDriveFile() {
  auto table = platform::OpticalDriveTable();
  if (table.empty() || table.front().burn.rfind("stdio:", 0) != 0) return std::string();
  return table.front().burn.substr(6);
}

std::vector<std::string> PseudoQueue(const std::string& file) {
  std::vector<std::string> queue;
  std::ifstream in(file + ".queue");
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) queue.push_back(line);
  return queue;
}

// The disc-status query of the drive library: 1 blank or full, 0 appendable.
int PseudoMediumCheck() {
  platform::CDReader_Init(128, nullptr);
  int rc = -1;
  if (platform::CDrive* d = platform::CDWriter_GetDrive(0)) {
    WORD status = 0;
    rc = d->GetDiscStatus(&status, nullptr) == 0 &&
                 (status & platform::kDiscStatusMask) == platform::kDiscStatusAppendable
             ? 0
             : 1;
  }
  platform::CDReader_Deinit();
  return rc;
}

bool QueueEmpty() {
  if (std::string file = PseudoDriveFile(); !file.empty()) return PseudoQueue(file).empty();
  platform::SimulatedDrive drive = Drive();
  platform::SimulatedDrive::Lock lock(drive);
  platform::DriveState state;
  return drive.ReadState(state) != 0 || state.queue.empty();
}

// Loads the next disc; an empty queue leaves the tray closed on the old one.
void InsertNext(std::optional<DWORD> writeFault = std::nullopt) {
  if (std::string file = PseudoDriveFile(); !file.empty()) {
    auto queue = PseudoQueue(file);
    if (queue.empty()) return;
    const std::string link = file + ".next";
    std::remove(link.c_str());
    if (::symlink(queue.front().c_str(), link.c_str()) != 0 || std::rename(link.c_str(), file.c_str()) != 0) return;
    std::ofstream out(file + ".queue", std::ios::trunc);
    for (size_t i = 1; i < queue.size(); ++i) out << queue[i] << "\n";
    return;
  }
  platform::SimulatedDrive drive = Drive();
  if (drive.InsertNextDisc() != 0) drive.SetTray(false);
  if (writeFault) {
    platform::DriveFaults faults;
    faults.writeBlock = writeFault;
    drive.SetFaults(faults);
  }
}

// 1 blank or full, 0 holding data with room, -1 without a writer.
int MediumCheck() {
  if (!PseudoDriveFile().empty()) return PseudoMediumCheck();
  platform::SimulatedDrive drive = Drive();
  platform::SimulatedDrive::Lock lock(drive);
  platform::DriveState state;
  if (drive.ReadState(state) != 0 || !state.writer) return -1;
  platform::DiscInfo disc;
  if (state.loaded.empty() || drive.ReadDisc(state.loaded, disc) != 0) return 1;
  if (disc.state == platform::DiscState::Appendable) return 0;
  return 1;
}

int Erase() {
  platform::CDReader_Init(128, nullptr);
  int rc = -1;
  for (int i = 0; i < platform::CDWriter_GetNumDevices(); ++i) {
    platform::CDrive* d = platform::CDWriter_GetDrive(i);
    if (d) rc = static_cast<int>(d->Blank(1, 0, 0, 0, nullptr));
  }
  platform::CDReader_Deinit();
  return rc;
}

int AnswerForDisc(const std::string& question, int okAnswer) {
  std::string a = Scripted(question);
  if (a.empty()) a = QueueEmpty() ? "cancel" : "insert";
  if (a == "cancel") return 2;
  if (a == "open") return okAnswer;
  if (a == "retry") {
    Drive().SetTray(false);
    return okAnswer;
  }
  if (a == "wait") {
    std::ofstream(g_root + "/shared/waiting") << "1";
    for (int i = 0; i < 2000; ++i) {
      std::ifstream go(g_root + "/shared/go");
      if (go) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    InsertNext();
    return okAnswer;
  }
  if (a == "insert-clear") {
    InsertNext();
    Drive().SetFaults(platform::DriveFaults{});
    return okAnswer;
  }
  if (a.rfind("fault-write=", 0) == 0) {
    InsertNext(static_cast<DWORD>(std::stoul(a.substr(12))));
    return okAnswer;
  }
  InsertNext();
  return okAnswer;
}

}  // namespace

int main() {
  const char* root = std::getenv("KEEPLINE_ROOT");
  if (!root) return 2;
  g_root = root;
  auto mapping = platform::SharedMapping::Open(u"Global\\VEVIDAD5UDIRODUDIDOVIZ", platform::ObjectAccess::kReadWrite,
                                               {}, kBlockSize);
  if (!mapping) return 3;
  auto view = mapping->MapView(platform::ObjectAccess::kReadWrite);
  if (!view) return 4;
  unsigned char copy[kBlockSize];
  std::memcpy(copy, view->Data(), kBlockSize);

  const uint32_t type = U32(copy, 0);
  const std::string message = Text(copy, 1056);
  std::string question;
  int answer = 0;
  bool answered = true;
  switch (type) {
    case 1:
      if (message.rfind("Please insert the next", 0) == 0) {
        question = "next";
        answer = AnswerForDisc(question, 1);
      } else if (message.rfind("The disc is full", 0) == 0) {
        question = "full";
        answer = AnswerForDisc(question, 4);
      } else if (message.rfind("Unable to detect", 0) == 0) {
        question = "busy";
        answer = AnswerForDisc(question, 4);
      } else {
        // Any other box: OK unless the script answers "message retry",
        // "message cancel" or a button id.
        question = "message:" + message.substr(0, 30);
        const std::string a = Scripted("message");
        answer = a.empty() ? 1 : a == "retry" ? 4 : a == "cancel" ? 2 : std::stoi(a);
      }
      break;
    case 4: {
      question = "overwrite";
      const std::string a = Scripted(question);
      answer = a.empty() ? 1 : std::stoi(a);
      break;
    }
    case 5: {
      question = "erase";
      const std::string a = Scripted(question);
      answer = a.empty() || a == "ok" ? Erase() : std::stoi(a);
      break;
    }
    case 6: {
      question = "warning";
      const std::string a = Scripted(question);
      answer = a.empty() ? 1 : std::stoi(a);
      break;
    }
    case 7: {
      // The cover program's settings file, kept per request for the test.
      question = "cover";
      answered = false;
      int n = 1;
      while (std::ifstream(g_root + "/shared/cover." + std::to_string(n))) ++n;
      // The request's text names the settings file in Windows form.
      const auto settings = platform::ToLinuxPath(platform::FromUtf8(Text(copy, 16)));
      std::ifstream in(settings ? *settings : std::string(), std::ios::binary);
      std::ofstream(g_root + "/shared/cover." + std::to_string(n), std::ios::binary) << in.rdbuf();
      break;
    }
    case 8: {
      question = "prepare";
      const std::string a = Scripted(question);
      answer = a.empty() ? 0 : std::stoi(a);
      break;
    }
    case 9:
      // The image engine's request for the next disc: OK (1) or Cancel (2).
      question = "next";
      answer = AnswerForDisc(question, 1);
      break;
    case 10:
      question = "medium";
      answer = MediumCheck();
      break;
    default:
      question = "other";
      break;
  }
  std::ofstream(g_root + "/shared/asked", std::ios::app) << type << " " << question << "\n";
  if (answered) {
    PutU32(copy, 12, static_cast<uint32_t>(answer));
    PutU32(copy, 4, 1);
  }
  std::memcpy(view->Data(), copy, kBlockSize);
  return 0;
}
