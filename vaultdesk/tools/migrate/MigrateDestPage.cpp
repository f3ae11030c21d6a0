/*
 * Keeps one selection object for the page's whole life and puts a new tree model over it whenever
 * the kind changes. The chosen paths are read from the selection's nodes on demand.
 */
#include "vaultdesk/tools/migrate/MigrateDestPage.h"

namespace vaultdesk::migrate {

CMigrateDestPage::CMigrateDestPage(std::function<std::vector<platform::CDrive*>()> opticalDrives, OpticalProbe probe)
    : m_opticalDrives(std::move(opticalDrives)),
      m_probe(probe),
      m_model(std::make_unique<CDestTreeModel>(CDestTreeModel::Kind::kNetwork, m_selection)) {}

void CMigrateDestPage::ChooseKind(int index) {
  m_kind = index == 1 ? 1 : 0;
  // The assignment destroys the previous model, so a reference taken earlier from Model() has to
  // be fetched again after this call.
  m_model = std::make_unique<CDestTreeModel>(
      m_kind == 1 ? CDestTreeModel::Kind::kOptical : CDestTreeModel::Kind::kNetwork, m_selection);
  m_selection.ClearChosen();
  if (m_kind == 1)
    m_model->Populate(m_opticalDrives ? m_opticalDrives() : std::vector<platform::CDrive*>{}, m_probe);
  else
    m_model->Populate();
  m_selection.RefreshList();
}

std::vector<CString> CMigrateDestPage::ChosenPaths() const {
  std::vector<CString> paths;
  for (const CLocationNode* node : m_selection.GetChosen()) {
    CString path = node->GetPath();
    path.Trim();
    paths.push_back(path);
  }
  return paths;
}

}  // namespace vaultdesk::migrate
