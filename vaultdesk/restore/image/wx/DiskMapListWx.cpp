/*
 * Shows a disk map's rows in a native list without copying them. The model reads names, ticks and
 * tree shape straight from the map, and each list item is simply the address of a row. A click on
 * a mark or the Space key goes to the map's ClickRow, which decides the new ticks. Nothing is
 * redrawn at that point: the owning window calls RefreshMarks once the map has reported the
 * change. The text measurer at the end gives the maps their text sizes.
 */
#include "vaultdesk/restore/image/wx/DiskMapListWx.h"
#include "skinform/wx/TreeKeysWx.h"

#include <wx/artprov.h>
#include <wx/dcclient.h>
#include <wx/renderer.h>
#include <wx/settings.h>

#include <algorithm>

namespace vaultdesk::restore {

namespace {

// The invalid item, which stands for the list's invisible top, gives null here, so callers test
// for it before reading a row.
CDiskLayoutItem* RowOf(const wxDataViewItem& item) { return static_cast<CDiskLayoutItem*>(item.GetID()); }

}  // namespace

wxString MapText(const CString& text) { return wxString(platform::ToUtf8(text.GetString()).c_str(), wxConvUTF8); }

// Holds a reference and no rows of its own, so the map must outlive it. Nothing here announces
// added or removed rows; a map whose rows change needs a new list.
class CDiskMapListWx::Model : public wxDataViewModel {
 public:
  explicit Model(CDiskMapBase& map) : m_map(map) {}
  unsigned int GetColumnCount() const override { return 3; }
  wxString GetColumnType(unsigned int column) const override {
    return column == 0 ? "bool" : column == 1 ? "wxDataViewIconText" : "string";
  }
  // Without this the control treats a row with children as a mere headline, and a root would lose
  // its mark and details.
  bool HasContainerColumns(const wxDataViewItem&) const override { return true; }
  void GetValue(wxVariant& value, const wxDataViewItem& item, unsigned int column) const override {
    const CDiskLayoutItem* row = RowOf(item);
    if (!row) return;
    // A root shows its name then its info; a child its name then its info too.
    const bool root = row->parent == nullptr;
    const CString& first = root ? row->text1 : row->text2;
    const CString& second = root ? row->text2 : row->text1;
    // A root without a name ("All Hard Discs") shows its info as its name.
    const CString& name = first.IsEmpty() ? second : first;
    // The same test as for the name keeps a text from showing twice: with text1 empty and text2
    // "All Hard Discs", a root gets that name and blank details.
    const CString more = first.IsEmpty() ? CString() : second;
    if (column == 0) {
      value = row->state == kTickOn;
    } else if (column == 1) {
      const wxArtID art = m_map.removable ? wxART_REMOVABLE : wxART_HARDDISK;
      value << wxDataViewIconText(MapText(name), wxArtProvider::GetIcon(art, wxART_MENU));
    } else {
      value = MapText(more);
    }
  }
  // The offered value is ignored because the map works out the ticks itself, possibly for other
  // rows too. Returning false tells the control that this cell was not changed here.
  bool SetValue(const wxVariant&, const wxDataViewItem& item, unsigned int column) override {
    if (column == 0 && RowOf(item)) m_map.ClickRow(RowOf(item));
    return false;
  }
  bool GetAttr(const wxDataViewItem&, unsigned int, wxDataViewItemAttr& attr) const override {
    if (!m_map.greyed) return false;
    attr.SetColour(wxSystemSettings::GetColour(wxSYS_COLOUR_GRAYTEXT));
    return true;
  }
  wxDataViewItem GetParent(const wxDataViewItem& item) const override {
    const CDiskLayoutItem* row = RowOf(item);
    return row && row->parent ? wxDataViewItem(row->parent) : wxDataViewItem(nullptr);
  }
  // The invisible top must count as a container, since the map's roots are its children.
  bool IsContainer(const wxDataViewItem& item) const override {
    const CDiskLayoutItem* row = RowOf(item);
    return !row || row->HasChildren();
  }
  unsigned int GetChildren(const wxDataViewItem& item, wxDataViewItemArray& children) const override {
    if (!item.IsOk()) {
      for (const auto& root : m_map.Roots()) children.Add(wxDataViewItem(root.get()));
      return static_cast<unsigned int>(m_map.Roots().size());
    }
    const CDiskLayoutItem* row = RowOf(item);
    for (const auto& child : row->children) children.Add(wxDataViewItem(child.get()));
    return static_cast<unsigned int>(row->children.size());
  }

 private:
  CDiskMapBase& m_map;
};

// The map is kept by reference and must outlive the list.
CDiskMapListWx::CDiskMapListWx(wxWindow* parent, CDiskMapBase& map, const wxPoint& at, const wxSize& size)
    : wxDataViewCtrl(parent, wxID_ANY, at, size, wxDV_SINGLE | wxDV_ROW_LINES), m_map(map), m_model(new Model(map)) {
  // The control takes its own reference to the model, next to the one m_model holds.
  AssociateModel(m_model.get());
  skinform::UseLazyDeepExpand(this);
  // Fits the wider of the mark and its heading: a 16 pixel box and a 22 pixel "Use" give 22 + 14 =
  // 36 at normal scale.
  const int boxWidth = std::max(wxRendererNative::Get().GetCheckBoxSize(this).x, GetTextExtent("Use").x) + FromDIP(14);
  AppendColumn(new wxDataViewColumn("Use", new wxDataViewToggleRenderer("bool", wxDATAVIEW_CELL_ACTIVATABLE), 0,
                                    boxWidth, wxALIGN_LEFT));
  // The name column takes the room the details leave (a whole set's rows are long).
  const int nameWidth = std::max(FromDIP(200), size.GetWidth() - boxWidth - FromDIP(260));
  // At normal scale with a 36 pixel mark column, a 780 wide list gives 780 - 36 - 260 = 484; a 400
  // wide one would give 104 and is raised to 200.
  AppendColumn(new wxDataViewColumn("Name", new wxDataViewIconTextRenderer, 1, nameWidth, wxALIGN_LEFT,
                                    wxDATAVIEW_COL_RESIZABLE));
  AppendColumn(new wxDataViewColumn("Details", new wxDataViewTextRenderer, 2, FromDIP(240), wxALIGN_LEFT,
                                    wxDATAVIEW_COL_RESIZABLE));
  // The expander would otherwise sit in the first column, beside the tick mark.
  SetExpanderColumn(GetColumn(1));
  // Fitted to the rows: the room the names do not need goes to the details
  // ("Used: 3.0 MB   Total: 6.8 MB") before the last column takes the rest.
  m_fit = std::make_unique<skinform::CColumnFitter>(*this, std::vector<int>{boxWidth, FromDIP(200), FromDIP(240)});
  // A new control starts collapsed, so the open state kept in the map's roots is applied again.
  for (const auto& root : map.Roots())
    if (root->expanded && root->HasChildren()) Expand(ItemOf(root.get()));
  // The hook sees the key before the control does. Space is not skipped, as the control could then
  // toggle the mark too and click the row twice.
  Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& event) {
    if (event.GetKeyCode() != WXK_SPACE || !GetSelection().IsOk()) {
      event.Skip();
      return;
    }
    m_map.ClickRow(RowOf(GetSelection()));
  });
}

CDiskMapListWx::~CDiskMapListWx() = default;

// One click can change a root and its children together, so both levels are announced. This
// rereads values only and does not pick up new rows.
void CDiskMapListWx::RefreshMarks() {
  for (const auto& root : m_map.Roots()) {
    m_model->ItemChanged(ItemOf(root.get()));
    for (const auto& child : root->children) m_model->ItemChanged(ItemOf(child.get()));
  }
}

CMapTextMeasurerWx::CMapTextMeasurerWx(wxWindow& window) : m_window(window) {
  m_fonts[0] = wxFont(wxFontInfo(wxSize(0, 13)).Bold().Family(wxFONTFAMILY_SWISS));
  m_fonts[1] = wxFont(wxFontInfo(wxSize(0, 14)).Bold().Family(wxFONTFAMILY_SWISS));
}

// Font 2 means the 14 pixel font; any other number falls back to the 13 pixel one.
int CMapTextMeasurerWx::TextWidth(const CString& text, int font) const {
  wxClientDC dc(&m_window);
  dc.SetFont(m_fonts[font == 2 ? 1 : 0]);
  return dc.GetTextExtent(MapText(text)).GetWidth();
}

int CMapTextMeasurerWx::TextHeight(int font) const {
  wxClientDC dc(&m_window);
  dc.SetFont(m_fonts[font == 2 ? 1 : 0]);
  return dc.GetTextExtent("X").GetHeight();
}

}  // namespace vaultdesk::restore
