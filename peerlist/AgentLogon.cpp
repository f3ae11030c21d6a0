/*
 * Checks a user name and password with PAM in one transaction that starts, authenticates, checks
 * the account and ends within a single call. While it authenticates, PAM calls back into the
 * conversation function, which answers the prompts from a pair of pointers to the caller's two
 * strings. Those strings must therefore live until the call returns, and nothing is kept
 * afterwards. The outcome is either success or the PAM code with its text.
 */
#include "peerlist/AgentLogon.h"

#include "platform/paths/PathMap.h"

#include <security/pam_appl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace peerlist {

namespace {

constexpr char kPamService[] = "keepline-agent";

// Answers every prompt that hides its echo with the password and every
// other with the user name; messages are dropped.
int Converse(int count, const struct pam_message** messages, struct pam_response** responses, void* data) {
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  const auto* credentials = static_cast<const std::pair<const std::string*, const std::string*>*>(data);
  // Zeroed, so that a message that gets no answer goes back with a null resp.
  auto* answers = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (!answers) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const char* text = nullptr;
    switch (messages[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF: text = credentials->second->c_str(); break;
      case PAM_PROMPT_ECHO_ON: text = credentials->first->c_str(); break;
      default: break;
    }
    // PAM frees the responses itself, so each answer is a heap copy. When a copy fails, the ones
    // made before it are wiped and freed here, because an error return hands nothing over to PAM.
    if (text && !(answers[i].resp = ::strdup(text))) {
      for (int j = 0; j < i; ++j) {
        if (answers[j].resp) {
          ::explicit_bzero(answers[j].resp, std::strlen(answers[j].resp));
          std::free(answers[j].resp);
        }
      }
      std::free(answers);
      return PAM_BUF_ERR;
    }
  }
  *responses = answers;
  return PAM_SUCCESS;
}

// PAM's failure delay would sleep on the caller's thread (the reactor's);
// the service slows guesses per peer instead.
void NoFailDelay(int, unsigned, void*) {}

}  // namespace

LogonResult CheckLocalLogon(const std::string& user, const std::string& password) {
  LogonResult result;
  std::pair<const std::string*, const std::string*> credentials{&user, &password};
  const struct pam_conv conversation = {Converse, &credentials};
  pam_handle_t* pam = nullptr;
  const std::string confdir = platform::UnderMachineRoot("etc/pam.d");
  struct stat st {};
  // With the machine root at "/" this folder would be the system's own, so the plain pam_start
  // serves that case as well as a missing folder.
  const bool own = platform::MachineRoot() != "/" && ::stat(confdir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  int rc = own ? ::pam_start_confdir(kPamService, user.c_str(), &conversation, confdir.c_str(), &pam)
               : ::pam_start(kPamService, user.c_str(), &conversation, &pam);
  if (rc != PAM_SUCCESS) {
    result.error = rc;
    result.text = ::pam_strerror(pam, rc);
    if (pam) ::pam_end(pam, rc);
    return result;
  }
  ::pam_set_item(pam, PAM_FAIL_DELAY, reinterpret_cast<const void*>(&NoFailDelay));
  rc = ::pam_authenticate(pam, PAM_DISALLOW_NULL_AUTHTOK);
  // A right password is not enough: the account check can still refuse, for example for an expired
  // account, and its code then becomes the result.
  if (rc == PAM_SUCCESS) rc = ::pam_acct_mgmt(pam, PAM_DISALLOW_NULL_AUTHTOK);
  result.ok = rc == PAM_SUCCESS;
  if (!result.ok) {
    result.error = rc;
    result.text = ::pam_strerror(pam, rc);
  }
  ::pam_end(pam, rc);
  return result;
}

}  // namespace peerlist
