// The listing service object that a service host loads from libPeerlist.so
// through `_make_List_Service`: init parses the options, prepares the job
// spool, routes the framework's log into the event log (source "Peerlist")
// and listens on the configured address and port; the host then runs the
// reactor, which accepts and (outside THREAD mode) serves every connection.
// fini closes the acceptor and every connection and deletes the options.
#pragma once

#include "peerlist/ListControlHandler.h"

#include <ace/Acceptor.h>
#include <ace/SOCK_Acceptor.h>
#include <ace/Service_Object.h>
#include <ace/Strategies_T.h>

#include <memory>

namespace peerlist {

class LCH_Creation_Strategy_T : public ACE_Creation_Strategy<List_Control_Handler_T> {
 public:
  LCH_Creation_Strategy_T(ACE_Thread_Manager* threads, ACE_Reactor* reactor, bool threadMode)
      : ACE_Creation_Strategy<List_Control_Handler_T>(threads, reactor), m_registry(threadMode) {}
  int make_svc_handler(List_Control_Handler_T*& handler) override;

 private:
  HandlerRegistry m_registry;
};

class List_Service : public ACE_Service_Object {
 public:
  List_Service();
  ~List_Service() override;
  int init(int argc, ACE_TCHAR* argv[]) override;
  int fini() override;

 private:
  void DropStrategies();

  ACE_Thread_Strategy<List_Control_Handler_T>* m_concurrency = nullptr;
  LCH_Creation_Strategy_T* m_creation = nullptr;
  ACE_Strategy_Acceptor<List_Control_Handler_T, ACE_SOCK_Acceptor>* m_acceptor = nullptr;
  bool m_threadMode = false;
};

}  // namespace peerlist

// The service-configurator factory: a new service object, and through `gobbler`
// (when given) the function that deletes one.
extern "C" __attribute__((visibility("default"))) ACE_Service_Object* _make_List_Service(void (**gobbler)(void*));
