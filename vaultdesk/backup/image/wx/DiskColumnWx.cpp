#include "vaultdesk/backup/image/wx/DiskColumnWx.h"
#include "skinform/wx/TreeKeysWx.h"

#include <dlfcn.h>

#include <algorithm>
#include <vector>

#include <wx/artprov.h>
#include <wx/renderer.h>
#include <wx/settings.h>

namespace vaultdesk::backup {
namespace {

CDiskLayoutItem* EntryOf(const wxDataViewItem& item) { return static_cast<CDiskLayoutItem*>(item.GetID()); }

wxString ColumnText(const CString& text) { return wxString(platform::ToUtf8(text.GetString()).c_str(), wxConvUTF8); }

wxCheckBoxState MarkOf(const CDiskLayoutCtrl& column, const CDiskLayoutItem& entry) {
  if (entry.kind == kItemKindDisk) {
    if (column.wholeDisk) return wxCHK_CHECKED;
    return entry.state == kStatePartly ? wxCHK_UNDETERMINED : wxCHK_UNCHECKED;
  }
  return entry.state == kStateChecked ? wxCHK_CHECKED : wxCHK_UNCHECKED;
}


}  // namespace

class CDiskColumnWx::Model : public wxDataViewModel {
 public:
  explicit Model(CDiskLayoutCtrl& column) : m_column(column) {}
  unsigned int GetColumnCount() const override { return 3; }
  wxString GetColumnType(unsigned int column) const override {
    return column == 0 ? "bool" : column == 1 ? "wxDataViewIconText" : "string";
  }
  // A disk row shows its summary too.
  bool HasContainerColumns(const wxDataViewItem&) const override { return true; }
  void GetValue(wxVariant& value, const wxDataViewItem& item, unsigned int column) const override {
    const CDiskLayoutItem* entry = EntryOf(item);
    if (!entry) return;
    // A disk shows its name, then its summary; a volume its name, then its sizes.
    const CString& name = entry->kind == kItemKindDisk ? entry->text1 : entry->text2;
    const CString& more = entry->kind == kItemKindDisk ? entry->text2 : entry->text1;
    if (column == 0) {
      value = MarkOf(m_column, *entry) == wxCHK_CHECKED;
    } else if (column == 1) {
      const wxArtID art = m_column.removable ? wxART_REMOVABLE : wxART_HARDDISK;
      value << wxDataViewIconText(ColumnText(name), wxArtProvider::GetIcon(art, wxART_MENU));
    } else {
      value = ColumnText(more);
    }
  }
  bool SetValue(const wxVariant&, const wxDataViewItem& item, unsigned int column) override {
    if (column == 0 && EntryOf(item)) m_column.ClickItem(EntryOf(item));
    return false;
  }
  bool GetAttr(const wxDataViewItem& item, unsigned int column, wxDataViewItemAttr& attr) const override {
    bool set = false;
    if (column == 0 && IsPartly(item)) {
      attr.SetItalic(true);  // read by the mark's renderer as partly checked
      set = true;
    }
    if (m_column.greyText) {
      attr.SetColour(wxSystemSettings::GetColour(wxSYS_COLOUR_GRAYTEXT));
      set = true;
    }
    return set;
  }
  bool IsPartly(const wxDataViewItem& item) const {
    const CDiskLayoutItem* entry = EntryOf(item);
    return entry && MarkOf(m_column, *entry) == wxCHK_UNDETERMINED;
  }
  wxDataViewItem GetParent(const wxDataViewItem& item) const override {
    const CDiskLayoutItem* entry = EntryOf(item);
    if (!entry || !entry->parent || entry->parent == &m_column.Root()) return wxDataViewItem(nullptr);
    return wxDataViewItem(entry->parent);
  }
  bool IsContainer(const wxDataViewItem& item) const override {
    const CDiskLayoutItem* entry = EntryOf(item);
    return !entry || entry->HasChildren();
  }
  unsigned int GetChildren(const wxDataViewItem& item, wxDataViewItemArray& children) const override {
    const CDiskLayoutItem* entry = item.IsOk() ? EntryOf(item) : &m_column.Root();
    for (const auto& child : entry->children) children.Add(wxDataViewItem(child.get()));
    return static_cast<unsigned int>(entry->children.size());
  }

 private:
  CDiskLayoutCtrl& m_column;
};

namespace {

// The mark alone, a native toggle in a column of its own (a screen reader
// reads it with the name beside it); a disk with some volumes chosen shows
// it partly checked. A toggle asks the column for the next state.
class MarkRenderer : public wxDataViewToggleRenderer {
 public:
  MarkRenderer() : wxDataViewToggleRenderer("bool", wxDATAVIEW_CELL_ACTIVATABLE) {}
  // The model marks a partly checked disk's attributes italic.
  void SetAttr(const wxDataViewItemAttr& attr) override {
    wxDataViewToggleRenderer::SetAttr(attr);
    SetPartly(attr.GetItalic());
  }

 private:
  void SetPartly(bool partly) {
#ifdef __WXGTK__
    // wx has no third state for a toggle: the toolkit's cell has one.
    using SetProperty = void (*)(void*, const char*, ...);
    static const auto set = reinterpret_cast<SetProperty>(::dlsym(RTLD_DEFAULT, "g_object_set"));
    if (set && GetGtkHandle()) set(GetGtkHandle(), "inconsistent", partly ? 1 : 0, nullptr);
#else
    (void)partly;
#endif
  }
};

}  // namespace

CDiskColumnWx::CDiskColumnWx(wxWindow* parent, CDiskLayoutCtrl& column, const wxPoint& at, const wxSize& size)
    : wxDataViewCtrl(parent, wxID_ANY, at, size, wxDV_SINGLE | wxDV_ROW_LINES),
      m_column(column),
      m_model(new Model(column)) {
  AssociateModel(m_model.get());
  skinform::UseLazyDeepExpand(this);
  const int boxWidth = std::max(wxRendererNative::Get().GetCheckBoxSize(this).x, GetTextExtent("Use").x) + FromDIP(14);
  // The disk column's own width: the skin's 180 pixels, or what its widest
  // name needs beside the expanders and the icon in the list's letters (at
  // 120 dots per inch "Removable Drives" needs more).
  int diskWidth = FromDIP(180);
  {
    const int level = FromDIP(24);
    const int icon = wxArtProvider::GetSizeHint(wxART_MENU).x;
    std::vector<std::pair<const CDiskLayoutItem*, int>> stack;
    for (const auto& disk : column.Root().children) stack.emplace_back(disk.get(), 1);
    while (!stack.empty()) {
      const auto [entry, depth] = stack.back();
      stack.pop_back();
      const CString& name = entry->kind == kItemKindDisk ? entry->text1 : entry->text2;
      diskWidth = std::max(diskWidth, GetTextExtent(ColumnText(name)).x + depth * level + icon + FromDIP(12));
      for (const auto& child : entry->children) stack.emplace_back(child.get(), depth + 1);
    }
  }
  AppendColumn(new wxDataViewColumn("Use", new MarkRenderer, 0, boxWidth, wxALIGN_LEFT));
  AppendColumn(new wxDataViewColumn("Disk", new wxDataViewIconTextRenderer, 1, diskWidth, wxALIGN_LEFT,
                                    wxDATAVIEW_COL_RESIZABLE));
  AppendColumn(new wxDataViewColumn("Size", new wxDataViewTextRenderer, 2, FromDIP(150), wxALIGN_LEFT,
                                    wxDATAVIEW_COL_RESIZABLE));
  // The volumes are indented under the disk's name, the marks stay in line.
  SetExpanderColumn(GetColumn(1));
  // The size column's text ("No removable drive") is not cut where the
  // disk's name can spare the room.
  m_fit = std::make_unique<skinform::CColumnFitter>(*this, std::vector<int>{boxWidth, diskWidth, FromDIP(150)});
  for (const auto& disk : column.Root().children)
    if (disk->expanded && disk->HasChildren()) Expand(ItemOf(disk.get()));
  // Space on a row acts as a click on its mark.
  Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& event) {
    if (event.GetKeyCode() != WXK_SPACE || !GetSelection().IsOk()) {
      event.Skip();
      return;
    }
    m_column.ClickItem(EntryOf(GetSelection()));
  });
}

CDiskColumnWx::~CDiskColumnWx() = default;

void CDiskColumnWx::RefreshMarks() {
  std::function<void(const CDiskLayoutItem&)> changed = [&](const CDiskLayoutItem& entry) {
    for (const auto& child : entry.children) {
      m_model->ItemChanged(ItemOf(child.get()));
      changed(*child);
    }
  };
  changed(m_column.Root());
}

wxRect CDiskColumnWx::ScreenRectOf(const CDiskLayoutItem* item) {
  const wxRect r = GetItemRect(ItemOf(item), GetColumn(0));
  if (r.IsEmpty()) return r;
  return wxRect(GetMainWindow()->ClientToScreen(r.GetPosition()), r.GetSize());
}

}  // namespace vaultdesk::backup
