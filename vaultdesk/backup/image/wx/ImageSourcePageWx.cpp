#include "vaultdesk/backup/image/wx/ImageSourcePageWx.h"

#include "jobdef/document/Tarvik32Doc.h"
#include "vaultdesk/backup/image/wx/DiskColumnWx.h"
#include "skinform/wx/SkinControlsWx.h"
#include "vaultdesk/backup/wx/BackupPagesWx.h"
#include "vaultdesk/controls/panes/BannerStatics.h"

#include <wx/dcclient.h>
#include <wx/stattext.h>

#include <string>

namespace vaultdesk::backup {
namespace {

wxString WxText(const CString& text) { return wxString(platform::ToUtf8(text.GetString()).c_str(), wxConvUTF8); }

// Text extents in the column's two bold fonts, measured on the page.
class WxTextMeasurer : public ITextMeasurer {
 public:
  explicit WxTextMeasurer(wxWindow& window) : m_window(window) {
    m_fonts[0] = wxFont(wxFontInfo(13).Bold().Family(wxFONTFAMILY_SWISS).FaceName("Arial"));
    m_fonts[1] = wxFont(wxFontInfo(14).Bold().Family(wxFONTFAMILY_SWISS).FaceName("Arial"));
  }
  int TextWidth(const CString& text, int font) const override {
    wxClientDC dc(&m_window);
    dc.SetFont(m_fonts[font == 2 ? 1 : 0]);
    return dc.GetTextExtent(WxText(text)).GetWidth();
  }
  int TextHeight(int font) const override {
    wxClientDC dc(&m_window);
    dc.SetFont(m_fonts[font == 2 ? 1 : 0]);
    return dc.GetTextExtent("X").GetHeight();
  }

 private:
  wxWindow& m_window;
  wxFont m_fonts[2];
};

}  // namespace

CImageSourcePageWx::CImageSourcePageWx(wxWindow* parent, const BackupStepContext& context, DiskListingSource source)
    : wxScrolledWindow(parent, kImageSourceId, wxDefaultPosition, wxSize(640, 480), wxHSCROLL | wxVSCROLL | wxTAB_TRAVERSAL),
      m_page(std::make_unique<CWhatToBackupImgPage>(context, std::move(source))) {
  SetName(std::to_string(kImageSourceId));
  SetBackgroundColour(wxColour(0xFB, 0xFB, 0xFB));
  SetScrollRate(10, 10);
  m_measurer = std::make_unique<WxTextMeasurer>(*this);
  m_page->SetMeasurer(m_measurer.get());
  m_caption = new wxStaticText(this, 1, WxText(m_page->Caption()), wxPoint(15, 0), wxSize(900, 36), wxST_NO_AUTORESIZE | wxST_ELLIPSIZE_END);
  m_caption->SetName("1");
  m_caption->SetFont(GetFont().Bold().Scaled(1.4f));
  m_page->onRebuilt = [this] { Rebuild(); };
  m_page->onChanged = [this] { Changed(); };
  m_page->onDestroying = [this] { DestroyWindows(); };
  if (context.document) context.document->AddView(m_page.get());
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { m_page->OnRefreshCommand(); }, static_cast<int>(kCmdRefreshPage));
  m_page->SetClientHeight(GetClientSize().GetHeight());
  m_page->OnInitDialog();
  // A larger page: the columns share its width and reach its bottom.
  Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
    event.Skip();
    const wxSize client = GetClientSize();
    m_page->SetClientSize(client.x, client.y);
    PlaceColumns();
  });
}

CImageSourcePageWx::~CImageSourcePageWx() {
  // The lists go before the columns they show.
  m_page->onRebuilt = nullptr;
  m_page->onChanged = nullptr;
  m_page->onDestroying = nullptr;
  DestroyChildren();
}

void CImageSourcePageWx::DestroyWindows() {
  for (wxWindow* w : m_headers) w->Destroy();
  for (wxWindow* w : m_columns) w->Destroy();
  m_headers.clear();
  m_columns.clear();
}

void CImageSourcePageWx::Rebuild() {
  Scroll(0, 0);
  DestroyWindows();
  for (const auto& header : m_page->Headers()) {
    // A section title over its fading line; named by its text for the
    // test hook (screen readers read its label).
    const wxSize size(header.rect.Width(), header.rect.Height());
    auto* title = new CColorLineStatic(this, wxID_ANY, WxText(header.text), wxPoint(header.rect.left, header.rect.top),
                                       size, "title-line");
    title->SetTitle(WxText(header.text));
    // The line ends where the header does: a title font taller than the
    // header's rectangle would otherwise push it under the column below.
    const int overflow = title->Model().Line().bottom - size.y;
    if (overflow > 0)
      title->SetSize(title->GetPosition().x, title->GetPosition().y - overflow, title->GetSize().x,
                     size.y + overflow);
    m_headers.push_back(title);
  }
  for (const auto& column : m_page->Columns()) {
    auto* list = new CDiskColumnWx(this, *column, wxPoint(column->Left(), column->Top()),
                                   wxSize(m_page->ColumnWidth() - 10, ListHeight(*column)));
    const CDiskLayoutItem* disk = column->Root().children.empty() ? nullptr : column->Root().children[0].get();
    // The disk's name names its list for screen readers and the test hook.
    const wxString name = disk ? WxText(disk->text1) : wxString("Disk");
    list->SetName(name);
    skinform::SetDataViewAccessibleName(list, name);
    column->onInvalidate = [list] { list->RefreshMarks(); };
    m_columns.push_back(list);
  }
  Changed();
}

int CImageSourcePageWx::ListHeight(const CDiskLayoutCtrl& column) const {
  // Down to the page's bottom margin, at least the rows' own height.
  return std::max(column.Height(), GetClientSize().y - column.Top() - 10);
}

void CImageSourcePageWx::PlaceColumns() {
  const auto& headers = m_page->Headers();
  // Model places are in the page's unscrolled space.
  for (size_t i = 0; i < m_headers.size() && i < headers.size(); ++i)
    m_headers[i]->Move(CalcScrolledPosition(wxPoint(headers[i].rect.left, 0)).x, m_headers[i]->GetPosition().y);
  const auto& columns = m_page->Columns();
  for (size_t i = 0; i < m_columns.size() && i < columns.size(); ++i)
    m_columns[i]->SetSize(wxRect(CalcScrolledPosition(wxPoint(columns[i]->Left(), columns[i]->Top())),
                                 wxSize(m_page->ColumnWidth() - 10, ListHeight(*columns[i]))));
}

void CImageSourcePageWx::Changed() {
  for (CDiskColumnWx* list : m_columns) list->RefreshMarks();
  SetVirtualSize(m_page->ContentWidth() + 20, m_page->MapHeight());
}

void RegisterBackupImagePageWx() {
  RegisterBackupStepMaker(kImageSourceId, [](wxWindow* parent, const BackupStepContext& context) {
    auto* window = new CImageSourcePageWx(parent, context);
    return BackupStepWindow{window, &window->Page()};
  });
}

}  // namespace vaultdesk::backup
