/*
 * Keeps the document's view list and each view's back pointer in step, and runs commands from a
 * table by id.
 */
#include "jobdef/document/DocumentBase.h"

#include <algorithm>

const CRuntimeClass CView::classCView = {"CView", 0xFFFF, nullptr, &CObject::classCObject};

CDocumentBase::~CDocumentBase() {
  for (CView* v : m_views) v->m_document = nullptr;
}

BOOL CDocumentBase::OnNewDocument() {
  DeleteContents();
  m_modified = FALSE;
  return TRUE;
}

void CDocumentBase::AddView(CView* view) {
  if (!view || std::find(m_views.begin(), m_views.end(), view) != m_views.end()) return;
  // Leaving the old document first keeps a view in one list at a time; otherwise the old
  // document's destructor would later clear the new link.
  if (view->m_document && view->m_document != this) view->m_document->RemoveView(view);
  m_views.push_back(view);
  view->m_document = this;
}

void CDocumentBase::RemoveView(CView* view) {
  auto it = std::find(m_views.begin(), m_views.end(), view);
  if (it == m_views.end()) return;
  m_views.erase(it);
  view->m_document = nullptr;
}

CView* CDocumentBase::FindView(const CRuntimeClass* cls) const {
  for (CView* v : m_views)
    if (v->IsKindOf(cls)) return v;
  return nullptr;
}

BOOL CDocumentBase::OnCmdMsg(UINT id) {
  auto it = m_commands.find(id);
  if (it == m_commands.end()) return FALSE;
  it->second();
  return TRUE;
}
