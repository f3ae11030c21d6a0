// The plain document framework of the desktop application, without a GUI
// toolkit: CView, the base of every page view (its run-time class record is
// what the document's view finders compare), and CDocumentBase, the base
// document with its modified flag, its attached views and its command table
// by id. The toolkit's frame routes a menu or toolbar command to OnCmdMsg.
//
// Ownership: a document does not own its views; a view detaches itself
// (RemoveView) before it goes. One document belongs to the user-interface
// thread.
#pragma once

#include "platform/archive/Object.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <functional>
#include <map>
#include <vector>

class CDocumentBase;

class CView : public CObject {
 public:
  ~CView() override = default;
  const CRuntimeClass* GetRuntimeClass() const override { return &classCView; }
  static const CRuntimeClass classCView;
  static const CRuntimeClass& ClassRecord() { return classCView; }
  CDocumentBase* GetDocument() const { return m_document; }

 private:
  friend class CDocumentBase;
  CDocumentBase* m_document = nullptr;
};

// The record of a page-view class: not creatable, not serialisable.
#define KEEPLINE_VIEW_CLASS(Name, Base)                                               \
 public:                                                                               \
  const CRuntimeClass* GetRuntimeClass() const override { return &class##Name; }       \
  static inline const CRuntimeClass class##Name = {#Name, 0xFFFF, nullptr, &Base::class##Base}; \
  static const CRuntimeClass& ClassRecord() { return class##Name; }

class CDocumentBase {
 public:
  using CommandHandler = std::function<void()>;

  CDocumentBase() = default;
  virtual ~CDocumentBase();
  CDocumentBase(const CDocumentBase&) = delete;
  CDocumentBase& operator=(const CDocumentBase&) = delete;

  // A new document: the contents are deleted and the modified flag cleared.
  virtual BOOL OnNewDocument();
  virtual void DeleteContents() {}
  virtual BOOL OnSaveDocument(const CString& path) { return TRUE; }
  // Whether the document may close; the base never asks.
  virtual BOOL SaveModified() { return TRUE; }

  BOOL IsModified() const { return m_modified; }
  void SetModifiedFlag(BOOL modified = TRUE) { m_modified = modified; }

  void AddView(CView* view);
  void RemoveView(CView* view);
  const std::vector<CView*>& GetViews() const { return m_views; }
  // The first view whose class is `cls` or derives from it, or null.
  CView* FindView(const CRuntimeClass* cls) const;
  template <class V>
  V* FindViewOf() const {
    return static_cast<V*>(FindView(&V::ClassRecord()));
  }

  // Runs the handler of command `id`; FALSE when the table has none.
  BOOL OnCmdMsg(UINT id);
  bool HasCommand(UINT id) const { return m_commands.count(id) != 0; }

 protected:
  void AddCommand(UINT id, CommandHandler handler) { m_commands[id] = std::move(handler); }

 private:
  BOOL m_modified = FALSE;
  std::vector<CView*> m_views;
  std::map<UINT, CommandHandler> m_commands;
};
