// The bytes of one report mail as the SMTP transfer asks for them: the
// header, a text part and each attachment base64-encoded in a part of its
// own, produced piece by piece so that no attachment is ever whole in
// memory. Owns the attachments' open descriptors. One thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct MailAttachment {
  std::string name;  // UTF-8, as the recipient sees it
  int fd = -1;       // open for reading; closed by CMailContent
};

struct MailHeader {
  std::string fromName;  // UTF-8 display name of the sender
  std::string fromAddress;
  std::vector<std::string> to;
  std::string subject;  // UTF-8
  std::string body;     // UTF-8
};

class CMailContent {
 public:
  CMailContent(const MailHeader& header, std::vector<MailAttachment> attachments);
  ~CMailContent();
  CMailContent(const CMailContent&) = delete;
  CMailContent& operator=(const CMailContent&) = delete;

  // Up to n bytes of the message into out; 0 at its end. False when an
  // attachment could not be read (the transfer must then be abandoned),
  // with the reason in Problem().
  bool Read(char* out, std::size_t n, std::size_t* produced);
  const std::string& Problem() const { return m_problem; }

  // Header texts, exposed for their tests.
  static std::string EncodedWord(const std::string& utf8);
  static std::string DispositionOf(const std::string& utf8Name);

 private:
  bool Refill();

  std::string m_boundary;
  std::vector<MailAttachment> m_attachments;
  std::size_t m_next = 0;     // attachment whose part comes next
  bool m_inData = false;      // reading the data of attachment m_next
  bool m_done = false;
  std::string m_pending;
  std::size_t m_offset = 0;
  std::string m_problem;
};
