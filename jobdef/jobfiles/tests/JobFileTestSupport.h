// Test helpers of the job file library: a message-box fake that records
// what the user would have seen and answers from a script, with texts that
// show their id and every formatted argument.
#pragma once

#include "jobdef/jobfiles/JobFileUi.h"

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace jobfiles_test {

struct ShownMessage {
  UINT id = 0;        // 0 for a text shown by itself
  std::string text;   // UTF-8
  UINT style = 0;
};

class FakeJobFileUi : public IJobFileUi {
 public:
  int ShowMessage(const CString& text, UINT style) override {
    std::lock_guard<std::mutex> lock(m_lock);
    const std::string utf8 = platform::ToUtf8(text.str());
    // Formatted texts start with their id (see LoadText).
    UINT id = 0;
    if (utf8.rfind("#", 0) == 0) id = static_cast<UINT>(std::stoul(utf8.substr(1)));
    m_shown.push_back({id, utf8, style});
    return Answer(style);
  }
  int ShowMessageId(UINT id, UINT style) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_shown.push_back({id, "#" + std::to_string(id), style});
    return Answer(style);
  }
  CString LoadText(UINT id) override {
    CString text;
    text.Format(u"#%u %%s 0x%%08X %%s", id);
    if (id == 57714) text.Format(u"#%u %%s", id);
    return text;
  }

  // The answers to Yes/No questions, in order; Yes when none is left.
  void AnswerNext(int answer) { m_answers.push_back(answer); }
  std::vector<ShownMessage> Shown() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_shown;
  }
  std::vector<UINT> Ids() const {
    std::vector<UINT> ids;
    for (const ShownMessage& m : Shown()) ids.push_back(m.id);
    return ids;
  }

 private:
  int Answer(UINT style) {
    if ((style & 0xF) != kMessageYesNo) return kAnswerOk;
    if (m_answers.empty()) return kAnswerYes;
    const int answer = m_answers.front();
    m_answers.pop_front();
    return answer;
  }

  mutable std::mutex m_lock;
  std::vector<ShownMessage> m_shown;
  std::deque<int> m_answers;
};

}  // namespace jobfiles_test
