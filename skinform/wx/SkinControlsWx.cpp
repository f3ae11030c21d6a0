/*
 * Builds the skinned controls (picture and painted buttons, group box, link, progress bar, static
 * text) on wx widgets, and makes them and the lists' cells readable to screen readers. The painted
 * button, group box, link and progress bar take their looks or state from model objects, and the
 * code here carries the results into wx calls and drawing. GTK, GObject and ATK functions are
 * looked up by name in the running process, and a helper that lacks one it needs changes nothing.
 * ExposeDrawnCells and ExposeDropDownFocus each work once per process: they fill a global table of
 * calls, then hook functions into the toolkit's accessibility classes. Those hooks run later,
 * called by the toolkit, and rely on the tables being complete.
 */
#include "skinform/wx/SkinControlsWx.h"

#include "skinform/wx/SkinResources.h"

#include <wx/dataview.h>
#include <wx/dcbuffer.h>
#include <wx/dcmemory.h>
#include <wx/settings.h>

#include <dlfcn.h>

#include <cstdint>
#include <mutex>

namespace skinform {

namespace {

COLORREF ToColorRef(const wxColour& c) { return Rgb(c.Red(), c.Green(), c.Blue()); }

// One opener shared by all links. It is read anew at each click, so a change through SetOpener
// also reaches links made earlier.
std::string& Opener() {
  static std::string opener = "xdg-open";
  return opener;
}

// wxImage wants writable pixels, hence the copy. The last argument tells it not to free them,
// since the vector still owns them, and wx.Copy() then gives the bitmap pixels that don't hang on
// this frame. An empty image gives an invalid bitmap.
wxBitmap ToBitmap(const RgbImage& image) {
  if (image.Empty()) return wxBitmap();
  RgbImage copy = image;
  wxImage wx(copy.width, copy.height, copy.rgb.data(), true);
  return wxBitmap(wx.Copy());
}

}  // namespace

// Needs a window whose native widget exists; without a handle it returns and the name is lost, so
// call it after creation. For a data view the name is set twice, on the outer widget here and on
// the inner one by SetDataViewAccessibleName.
void SetAccessibleName(wxWindow* window, const wxString& name) {
  using GetAccessible = void* (*)(void*);
  using SetName = void (*)(void*, const char*);
  static const auto getAccessible = reinterpret_cast<GetAccessible>(::dlsym(RTLD_DEFAULT, "gtk_widget_get_accessible"));
  static const auto setName = reinterpret_cast<SetName>(::dlsym(RTLD_DEFAULT, "atk_object_set_name"));
  if (!window || !getAccessible || !setName || !window->GetHandle()) return;
  // The UTF-8 buffer is a temporary that lives to the end of this statement, long enough for the
  // call; don't split its pointer off into a variable.
  if (void* accessible = getAccessible(window->GetHandle())) setName(accessible, name.utf8_str().data());
  // A list or tree is read by its inner view, not the pane that scrolls it.
  if (auto* view = dynamic_cast<wxDataViewCtrl*>(window)) SetDataViewAccessibleName(view, name);
}

void SetDataViewAccessibleName(wxDataViewCtrl* control, const wxString& name) {
  using GetAccessible = void* (*)(void*);
  using SetName = void (*)(void*, const char*);
  static const auto getAccessible = reinterpret_cast<GetAccessible>(::dlsym(RTLD_DEFAULT, "gtk_widget_get_accessible"));
  static const auto setName = reinterpret_cast<SetName>(::dlsym(RTLD_DEFAULT, "atk_object_set_name"));
  if (!control || !getAccessible || !setName) return;
#ifdef __WXGTK__
  // In GTK builds the inner tree view is a widget apart from the control's handle, so it has to be
  // asked for by itself. Other builds have only the handle to go by.
  void* view = control->GtkGetTreeView();
#else
  void* view = control->GetHandle();
#endif
  if (!view) return;
  if (void* accessible = getAccessible(view)) setName(accessible, name.utf8_str().data());
}

// Goes from the tree view to its accessible object, treats that as an ATK table and asks it for
// the header object of `column`. Each step may give null, and then no name is set.
void SetColumnHeaderAccessibleName(wxDataViewCtrl* control, unsigned column, const wxString& name) {
  using GetAccessible = void* (*)(void*);
  using GetHeader = void* (*)(void*, int);
  using SetName = void (*)(void*, const char*);
  static const auto getAccessible = reinterpret_cast<GetAccessible>(::dlsym(RTLD_DEFAULT, "gtk_widget_get_accessible"));
  static const auto getHeader = reinterpret_cast<GetHeader>(::dlsym(RTLD_DEFAULT, "atk_table_get_column_header"));
  static const auto setName = reinterpret_cast<SetName>(::dlsym(RTLD_DEFAULT, "atk_object_set_name"));
  if (!control || !getAccessible || !getHeader || !setName) return;
#ifdef __WXGTK__
  void* view = control->GtkGetTreeView();
#else
  void* view = control->GetHandle();
#endif
  void* table = view ? getAccessible(view) : nullptr;
  if (void* header = table ? getHeader(table, static_cast<int>(column)) : nullptr) setName(header, name.utf8_str().data());
}

namespace {

// The object-system and accessibility calls of the cell reader, found in
// the running process: the program is built without the toolkit's headers.
using GType = std::size_t;
// g_type_query writes straight into this, so the order and types of the fields must stay those of
// GLib's GTypeQuery. Callers start with a zeroed one and take a class size still at 0 as a failed
// query.
struct TypeQuery {
  GType type;
  const char* name;
  unsigned classSize;
  unsigned instanceSize;
};
// Filled by ExposeDrawnCells, which registers the cell class only when every pointer was found.
// That is why the hooks below call through it without testing for null.
struct CellCalls {
  GType (*typeFromName)(const char*) = nullptr;
  void (*typeQuery)(GType, TypeQuery*) = nullptr;
  // In order: parent type, name, class size, class set-up, instance size, instance set-up, flags.
  GType (*registerSimple)(GType, const char*, unsigned, void (*)(void*, void*), unsigned, void (*)(void*, void*),
                          int) = nullptr;
  void* (*classRef)(GType) = nullptr;
  void* (*classPeekParent)(void*) = nullptr;
  // Takes pairs of property name and address, and the list must end with a null pointer.
  void (*objectGet)(void*, const char*, ...) = nullptr;
  void (*objectUnref)(void*) = nullptr;
  void* (*getData)(void*, const char*) = nullptr;
  void (*setData)(void*, const char*, void*) = nullptr;
  void (*setName)(void*, const char*) = nullptr;
  const char* (*getName)(void*) = nullptr;
  int (*addState)(void*, int) = nullptr;
  void (*notifyState)(void*, std::uint64_t, int) = nullptr;
  void* (*widgetOf)(void*) = nullptr;
  void (*setAccessibleType)(void*, GType) = nullptr;
  GType (*rendererCellType)() = nullptr;
  GType (*accessibleType)() = nullptr;
};
CellCalls g_cells;
using UpdateCacheFn = void (*)(void*, int);
using RefStateSetFn = void* (*)(void*);
// The toolkit's own versions of the two replaced calls, kept so the hooks can run them first.
UpdateCacheFn g_parentUpdateCache = nullptr;
RefStateSetFn g_parentRefStateSet = nullptr;
// Byte offsets of the two replaced entries within the class structure. ExposeDrawnCells must work
// them out before the class is set up, because InitDrawnCellClass reads and writes at these
// places.
std::size_t g_updateCacheAt = 0, g_refStateSetAt = 0;
const char kBoxKey[] = "keepline-cell-box";
// The accessibility toolkit's states.
constexpr int kStateChecked = 4, kStateIndeterminate = 30, kStateCheckable = 39;
// Kept on the cell as a pointer-sized value under kBoxKey. kNoBox has to stay 0: g_object_get_data
// gives null for a key not yet set, which then reads as "no box".
enum Box : std::intptr_t { kNoBox = 0, kUnchecked = 1, kChecked = 2, kMixed = 3 };

// The target's type decides the cast, so the compiler can't check it against the real function: a
// wrong signature in the table shows only when called. A name not found leaves null.
template <typename T>
void Find(T& call, const char* name) {
  call = reinterpret_cast<T>(::dlsym(RTLD_DEFAULT, name));
}

// The data view whose tree view is `treeView`, under `window`.
wxDataViewCtrl* DataViewOf(wxWindow* window, void* treeView) {
  // Tests the window itself, then its children depth first. A data view that doesn't match is
  // still searched, as another may lie inside it.
  if (auto* view = dynamic_cast<wxDataViewCtrl*>(window)) {
#ifdef __WXGTK__
    if (view->GtkGetTreeView() == treeView) return view;
#endif
  }
  for (wxWindow* child : window->GetChildren())
    if (wxDataViewCtrl* found = DataViewOf(child, treeView)) return found;
  return nullptr;
}

// The renderer of ours behind the toolkit's cell renderer `cell` of the
// tree view `treeView`; looked up among the live windows each time, so a
// renderer gone with its list is never reached.
wxDataViewRenderer* RendererOf(void* treeView, void* cell) {
#ifdef __WXGTK__
  for (wxWindow* top : wxTopLevelWindows) {
    wxDataViewCtrl* view = DataViewOf(top, treeView);
    if (!view) continue;
    // Matches by the native renderer handle, going through the columns in order.
    for (unsigned i = 0; i < view->GetColumnCount(); ++i) {
      wxDataViewRenderer* renderer = view->GetColumn(i)->GetRenderer();
      if (renderer && renderer->GetGtkHandle() == cell) return renderer;
    }
    // The tree view belongs to this one data view, so when none of its columns has the cell there
    // is no point in trying the other top-level windows.
    return nullptr;
  }
#endif
  (void)treeView;
  (void)cell;
  return nullptr;
}

// What the renderer holds for the row the toolkit set it up for.
std::pair<wxString, Box> Reading(const wxDataViewRenderer& renderer) {
  // The order of the tests matters. A check-icon-text value comes first, so that its box isn't
  // lost; then a renderer that can put its cell into words; then the plain value types. A bool
  // cell holding true, for instance, ends as empty text with kChecked, and a type not listed as
  // empty text with no box.
  const auto* readable = dynamic_cast<const IReadableCell*>(&renderer);
  wxVariant value;
  const bool got = renderer.GetValue(value);
  if (got && value.GetType() == "wxDataViewCheckIconText") {
    wxDataViewCheckIconText checked;
    checked << value;
    const wxCheckBoxState state = checked.GetCheckedState();
    // A box in a column of its own reads as its renderer names it.
    wxString text = checked.GetText();
    // The cell's own text wins; the renderer's words fill in only when there is none.
    if (text.empty() && readable) text = readable->CellReading();
    return {text, state == wxCHK_CHECKED ? kChecked : state == wxCHK_UNDETERMINED ? kMixed : kUnchecked};
  }
  if (readable) return {readable->CellReading(), kNoBox};
  if (!got) return {wxString(), kNoBox};
  if (value.GetType() == "wxDataViewIconText") {
    wxDataViewIconText plain;
    plain << value;
    return {plain.GetText(), kNoBox};
  }
  if (value.GetType() == "bool") return {wxString(), value.GetBool() ? kChecked : kUnchecked};
  if (value.GetType() == "string") return {value.GetString(), kNoBox};
  return {wxString(), kNoBox};
}

// The toolkit asks a cell to read its row again when the row is shown or
// changed, the renderer set up for that row just before.
void UpdateDrawnCell(void* cell, int emit) {
  // The parent's update goes first, so the name set below is the one that stays.
  if (g_parentUpdateCache) g_parentUpdateCache(cell, emit);
  void* renderer = nullptr;
  // g_object_get hands over a reference of our own, which is given back below once the renderer
  // has been read.
  g_cells.objectGet(cell, "renderer", &renderer, nullptr);
  void* treeView = g_cells.widgetOf(cell);
  std::pair<wxString, Box> reading{wxString(), kNoBox};
  // A cell whose renderer isn't found among the live windows keeps the empty reading, so its name
  // becomes empty and its box kNoBox.
  if (renderer && treeView)
    if (const wxDataViewRenderer* ours = RendererOf(treeView, renderer)) reading = Reading(*ours);
  if (renderer) g_cells.objectUnref(renderer);
  const std::string text = reading.first.utf8_string();
  const char* before = g_cells.getName(cell);
  // Setting the name only when it differs spares screen readers a change report for the same text.
  // A cell with no name yet gets one even if the text is empty.
  if (!before || text != before) g_cells.setName(cell, text.c_str());
  // The old box must be fetched before the new one is stored, or there would be nothing to compare
  // with.
  const auto box = static_cast<Box>(reinterpret_cast<std::intptr_t>(g_cells.getData(cell, kBoxKey)));
  // Stored before the reports below, because a listener that asks for the states in answer gets
  // them from DrawnCellStates, which reads this value. It is stored even when `emit` is 0 and
  // nothing is reported.
  g_cells.setData(cell, kBoxKey, reinterpret_cast<void*>(static_cast<std::intptr_t>(reading.second)));
  if (emit && box != reading.second) {
    // Both states are reported whichever of them changed. From kUnchecked to kMixed, checked is
    // reported as 0 and indeterminate as 1; from kMixed to kChecked it is 1 and 0.
    g_cells.notifyState(cell, kStateChecked, reading.second == kChecked);
    g_cells.notifyState(cell, kStateIndeterminate, reading.second == kMixed);
  }
}

// Adds to the state set the parent made and passes the caller's reference on with it. An unticked
// box still counts as checkable, which tells it apart from a cell with no box.
void* DrawnCellStates(void* cell) {
  void* states = g_parentRefStateSet ? g_parentRefStateSet(cell) : nullptr;
  const auto box = static_cast<Box>(reinterpret_cast<std::intptr_t>(g_cells.getData(cell, kBoxKey)));
  if (states && box != kNoBox) {
    g_cells.addState(states, kStateCheckable);
    if (box == kChecked) g_cells.addState(states, kStateChecked);
    if (box == kMixed) g_cells.addState(states, kStateIndeterminate);
  }
  return states;
}

// The class of the drawn cells' accessible objects: the toolkit's cell of
// an unknown renderer, with the two calls above in place of its own.
void InitDrawnCellClass(void* klass, void*) {
  // GObject runs this once, when the class is first needed, after copying the parent's entries
  // into the new class. Only the two entries at the stored offsets are changed; all others stay
  // the parent's.
  char* self = static_cast<char*>(klass);
  char* parent = static_cast<char*>(g_cells.classPeekParent(klass));
  g_parentUpdateCache = *reinterpret_cast<UpdateCacheFn*>(parent + g_updateCacheAt);
  g_parentRefStateSet = *reinterpret_cast<RefStateSetFn*>(parent + g_refStateSetAt);
  *reinterpret_cast<UpdateCacheFn*>(self + g_updateCacheAt) = &UpdateDrawnCell;
  *reinterpret_cast<RefStateSetFn*>(self + g_refStateSetAt) = &DrawnCellStates;
}

// The drop-down list's own calls, and those its stand-ins make.
struct DropDownCalls {
  // These two come out of the list's class itself, the rest from lookups by name.
  // ExposeDropDownFocus touches the class only once all the looked-up ones are there, so the hooks
  // don't test them.
  RefStateSetFn parentStates = nullptr;
  void (*parentInitialize)(void*, void*) = nullptr;
  void* (*widgetOf)(void*) = nullptr;
  void* (*accessibleOf)(void*) = nullptr;
  void* (*toplevelOf)(void*) = nullptr;
  int (*isToplevel)(void*) = nullptr;
  void* (*focusOf)(void*) = nullptr;
  int (*hasFocus)(void*) = nullptr;
  int (*isAncestor)(void*, void*) = nullptr;
  int (*isA)(void*, GType) = nullptr;
  GType (*toggleType)() = nullptr;
  GType (*containerType)() = nullptr;
  void (*forall)(void*, void (*)(void*, void*), void*) = nullptr;
  void* (*ref)(void*) = nullptr;
  void (*unref)(void*) = nullptr;
  void (*setDataFull)(void*, const char*, void*, void (*)(void*)) = nullptr;
  int (*addState)(void*, int) = nullptr;
};
DropDownCalls g_dropDowns;
constexpr int kStateFocused = 11;

// The button inside a drop-down list (in a box of its own), which is what
// takes the keyboard.
void* ButtonIn(void* widget, int depth) {
  // `depth` is how many more levels of containers may be entered. With 2, the search covers the
  // widget's children, their children and one level below those.
  const DropDownCalls& c = g_dropDowns;
  struct Search {
    int depth;
    void* found;
  } search{depth, nullptr};
  // GTK wants a plain function pointer, so the lambda can't capture anything: the search travels
  // through `data`, and the calls are read from the global.
  c.forall(widget, [](void* child, void* data) {
    auto* s = static_cast<Search*>(data);
    // gtk_container_forall can't be stopped early, so the remaining children are passed over once
    // a button is found. The first one wins.
    if (s->found) return;
    // The toggle button is tested before the container, because a GTK button is a container too
    // and would otherwise be searched instead of taken.
    if (g_dropDowns.isA(child, g_dropDowns.toggleType())) s->found = child;
    else if (s->depth > 0 && g_dropDowns.isA(child, g_dropDowns.containerType()))
      s->found = ButtonIn(child, s->depth - 1);
  }, &search);
  return search.found;
}

// The list's states, and focused when its button has the keyboard.
void* DropDownStates(void* accessible) {
  // Goes from the accessible object to its list, on to the top of the widget tree and to the
  // widget in focus there. A null on the way leaves the parent's states as they were.
  const DropDownCalls& c = g_dropDowns;
  void* states = c.parentStates ? c.parentStates(accessible) : nullptr;
  void* list = states ? c.widgetOf(accessible) : nullptr;
  void* top = list ? c.toplevelOf(list) : nullptr;
  // gtk_widget_get_toplevel gives the topmost widget even when that is no window, as for a list
  // not yet placed in one; only a real top level may be asked for its focus.
  void* focus = top && c.isToplevel(top) ? c.focusOf(top) : nullptr;
  // A window remembers its focus widget while it is inactive, so hasFocus is needed as well to
  // tell that the keyboard is really there.
  if (focus && c.isA(focus, c.toggleType()) && c.isAncestor(focus, list) && c.hasFocus(focus))
    c.addState(states, kStateFocused);
  return states;
}

// The list's accessible object made: its button's focus is reported as the
// list's (the toolkit's own link of a focused part to the object that
// stands for it, which it makes only for a button straight in the list).
void DropDownInitialize(void* accessible, void* widget) {
  const DropDownCalls& c = g_dropDowns;
  if (c.parentInitialize) c.parentInitialize(accessible, widget);
  // ButtonIn walks children, which only a container has.
  if (!widget || !c.isA(widget, c.containerType())) return;
  // The button's object holds a counted reference to the list's object; `unref` drops it when the
  // entry is replaced or the button's object goes.
  if (void* button = ButtonIn(widget, 2))
    if (void* part = c.accessibleOf(button)) c.setDataFull(part, "gail-focus-object", c.ref(accessible), c.unref);
}

}  // namespace

// Changes the list class in place, so it holds for the whole process. Call it before drop-down
// lists get their accessible objects: one made earlier gains the new states, but
// DropDownInitialize won't run for it.
void ExposeDropDownFocus() {
  static bool done = false;
  if (done) return;
  // Set before the lookups, so an attempt that fails isn't repeated.
  done = true;
  DropDownCalls& c = g_dropDowns;
  GType (*listType)() = nullptr;
  GType (*typeFromName)(const char*) = nullptr;
  void (*typeQuery)(GType, TypeQuery*) = nullptr;
  void* (*classRef)(GType) = nullptr;
  Find(listType, "gtk_combo_box_accessible_get_type");
  Find(typeFromName, "g_type_from_name");
  Find(typeQuery, "g_type_query");
  Find(classRef, "g_type_class_ref");
  Find(c.widgetOf, "gtk_accessible_get_widget");
  Find(c.accessibleOf, "gtk_widget_get_accessible");
  Find(c.toplevelOf, "gtk_widget_get_toplevel");
  Find(c.isToplevel, "gtk_widget_is_toplevel");
  Find(c.focusOf, "gtk_window_get_focus");
  Find(c.hasFocus, "gtk_widget_has_focus");
  Find(c.isAncestor, "gtk_widget_is_ancestor");
  Find(c.isA, "g_type_check_instance_is_a");
  Find(c.toggleType, "gtk_toggle_button_get_type");
  Find(c.containerType, "gtk_container_get_type");
  Find(c.forall, "gtk_container_forall");
  Find(c.ref, "g_object_ref");
  Find(c.unref, "g_object_unref");
  Find(c.setDataFull, "g_object_set_data_full");
  Find(c.addState, "atk_state_set_add_state");
  if (!listType || !typeFromName || !typeQuery || !classRef || !c.widgetOf || !c.accessibleOf || !c.toplevelOf ||
      !c.isToplevel || !c.focusOf || !c.hasFocus || !c.isAncestor || !c.isA || !c.toggleType || !c.containerType ||
      !c.forall || !c.ref || !c.unref || !c.setDataFull || !c.addState)
    return;
  const GType object = typeFromName("GObject");
  TypeQuery objectClass{};
  if (object) typeQuery(object, &objectClass);
  // Creates the class if it doesn't exist yet. The reference is kept on purpose, as the changed
  // class must stay.
  char* klass = static_cast<char*>(classRef(listType()));
  if (!objectClass.classSize || !klass) return;
  // The accessible object class's calls after its base's: the state set
  // the eleventh, the set-up the eighteenth. The list's class keeps its
  // own, in which the stand-ins take their place.
  char* calls = klass + objectClass.classSize;
  // With 8-byte pointers the two entries lie 80 and 136 bytes past the base class. Both must be
  // filled, or neither is touched.
  auto* states = reinterpret_cast<RefStateSetFn*>(calls + 10 * sizeof(void*));
  auto* initialize = reinterpret_cast<void (**)(void*, void*)>(calls + 17 * sizeof(void*));
  if (!*states || !*initialize) return;
  c.parentStates = *states;
  c.parentInitialize = *initialize;
  *states = &DropDownStates;
  *initialize = &DropDownInitialize;
}

// Gives the renderer class a new accessible type. Cells whose accessible objects already exist
// keep the old one, so this belongs before the lists are shown.
void ExposeDrawnCells() {
  static bool done = false;
  if (done) return;
  done = true;
  CellCalls& c = g_cells;
  Find(c.typeFromName, "g_type_from_name");
  Find(c.typeQuery, "g_type_query");
  Find(c.registerSimple, "g_type_register_static_simple");
  Find(c.classRef, "g_type_class_ref");
  Find(c.classPeekParent, "g_type_class_peek_parent");
  Find(c.objectGet, "g_object_get");
  Find(c.objectUnref, "g_object_unref");
  Find(c.getData, "g_object_get_data");
  Find(c.setData, "g_object_set_data");
  Find(c.setName, "atk_object_set_name");
  Find(c.getName, "atk_object_get_name");
  Find(c.addState, "atk_state_set_add_state");
  Find(c.notifyState, "atk_object_notify_state_change");
  Find(c.widgetOf, "gtk_accessible_get_widget");
  Find(c.setAccessibleType, "gtk_cell_renderer_class_set_accessible_type");
  Find(c.rendererCellType, "gtk_renderer_cell_accessible_get_type");
  Find(c.accessibleType, "gtk_accessible_get_type");
  if (!c.typeFromName || !c.typeQuery || !c.registerSimple || !c.classRef || !c.classPeekParent || !c.objectGet ||
      !c.objectUnref || !c.getData || !c.setData || !c.setName || !c.getName || !c.addState || !c.notifyState ||
      !c.widgetOf || !c.setAccessibleType || !c.rendererCellType || !c.accessibleType)
    return;
  // The toolkit's class of our renderers exists once one was made.
  GType drawn = c.typeFromName("GtkWxCellRenderer");
  // The probe is made only so that the toolkit registers its renderer type; the type remains when
  // the probe goes at the end of the block.
  if (!drawn) {
    wxDataViewCheckIconTextRenderer probe;
    drawn = c.typeFromName("GtkWxCellRenderer");
  }
  const GType object = c.typeFromName("GObject");
  if (!drawn || !object) return;
  // Zeroed, so a query that fails leaves a class size of 0 and is caught below, before an offset
  // is worked out from it.
  TypeQuery objectClass{}, accessibleClass{}, cellClass{};
  c.typeQuery(object, &objectClass);
  c.typeQuery(c.accessibleType(), &accessibleClass);
  c.typeQuery(c.rendererCellType(), &cellClass);
  if (!objectClass.classSize || !accessibleClass.classSize || !cellClass.classSize) return;
  // The cell class's update call follows the accessible class's fields;
  // the state set call is the object class's eleventh after its base's.
  g_updateCacheAt = accessibleClass.classSize;
  g_refStateSetAt = objectClass.classSize + 10 * sizeof(void*);
  // The new type adds no fields, so it takes the class and instance sizes of its parent unchanged.
  const GType reader = c.registerSimple(c.rendererCellType(), "KeeplineDrawnCellAccessible", cellClass.classSize,
                                        &InitDrawnCellClass, cellClass.instanceSize, nullptr, 0);
  if (!reader) return;
  c.setAccessibleType(c.classRef(drawn), reader);
}

// The role's number goes to ATK as it stands, so the values of AccessibleRole must be ATK's own.
// Unlike the name, the role is set on the window's own widget only, not on a data view's inner
// one.
void SetAccessibleRole(wxWindow* window, AccessibleRole role) {
  using GetAccessible = void* (*)(void*);
  using SetRole = void (*)(void*, int);
  static const auto getAccessible = reinterpret_cast<GetAccessible>(::dlsym(RTLD_DEFAULT, "gtk_widget_get_accessible"));
  static const auto setRole = reinterpret_cast<SetRole>(::dlsym(RTLD_DEFAULT, "atk_object_set_role"));
  if (!window || !getAccessible || !setRole || !window->GetHandle()) return;
  if (void* accessible = getAccessible(window->GetHandle())) setRole(accessible, static_cast<int>(role));
}

void ReportFocusAgain(wxWindow* window) {
#ifdef __WXGTK__
  using GetFocus = void* (*)(void*);
  using HasFocus = int (*)(void*);
  using NewEvent = void* (*)(int);
  using SendFocus = int (*)(void*, void*);
  using FreeEvent = void (*)(void*);
  using Ref = void* (*)(void*);
  static const auto getFocus = reinterpret_cast<GetFocus>(::dlsym(RTLD_DEFAULT, "gtk_window_get_focus"));
  static const auto hasFocus = reinterpret_cast<HasFocus>(::dlsym(RTLD_DEFAULT, "gtk_widget_has_focus"));
  static const auto windowOf = reinterpret_cast<GetFocus>(::dlsym(RTLD_DEFAULT, "gtk_widget_get_window"));
  static const auto newEvent = reinterpret_cast<NewEvent>(::dlsym(RTLD_DEFAULT, "gdk_event_new"));
  static const auto sendFocus = reinterpret_cast<SendFocus>(::dlsym(RTLD_DEFAULT, "gtk_widget_send_focus_change"));
  static const auto freeEvent = reinterpret_cast<FreeEvent>(::dlsym(RTLD_DEFAULT, "gdk_event_free"));
  static const auto ref = reinterpret_cast<Ref>(::dlsym(RTLD_DEFAULT, "g_object_ref"));
  if (!window || !getFocus || !hasFocus || !windowOf || !newEvent || !sendFocus || !freeEvent || !ref) return;
  // `window` serves only to find the top-level window; the event goes to whichever widget has the
  // focus there.
  wxWindow* top = wxGetTopLevelParent(window);
  if (!top || !top->GetHandle()) return;
  void* focus = getFocus(top->GetHandle());
  void* drawn = focus ? windowOf(focus) : nullptr;
  // Without real keyboard focus, or before the widget has a native window, nothing is sent, so a
  // focus that isn't there is not announced.
  if (!focus || !hasFocus(focus) || !drawn) return;
  // The toolkit's focus event (GdkEventFocus: type, window, send_event,
  // in), sent to the control that has the focus already: its accessibility
  // hears of the focus as of a move, and nothing else changes.
  struct FocusEvent {
    // Laid over memory that GDK allocated, so the order and widths of the fields must match GDK's
    // structure exactly.
    int type;
    void* window;
    std::int8_t sendEvent;
    std::int16_t in;
  };
  constexpr int kFocusChange = 12;
  auto* event = static_cast<FocusEvent*>(newEvent(kFocusChange));
  if (!event) return;
  // gdk_event_free drops a reference to the event's window. Without one taken here, it would
  // release a reference that belongs to the widget.
  event->window = ref(drawn);
  event->sendEvent = 1;
  event->in = 1;
  sendFocus(focus, event);
  freeEvent(event);
#else
  (void)window;
#endif
}

// The pictures are loaded before Create, which needs the normal one. A picture that stays empty is
// left out, so the button has no special look for that state.
CBitmapButtonEx::CBitmapButtonEx(wxWindow* parent, wxWindowID id, const std::string& up, const std::string& down,
                                 const std::string& focus, const wxString& name, const wxPoint& at) {
  RgbImage upImage, downImage, focusImage;
  LoadSkinImage(up, upImage);
  LoadSkinImage(down, downImage);
  LoadSkinImage(focus, focusImage);
  Create(parent, id, ToBitmap(upImage), at, wxDefaultSize, wxBORDER_NONE);
  if (!downImage.Empty()) SetBitmapPressed(ToBitmap(downImage));
  if (!focusImage.Empty()) SetBitmapFocus(ToBitmap(focusImage));
  SetLabel(name);
  SetAccessibleName(this, name);
  // Pointing at the button gives it the focus; the test keeps further movement from setting it
  // again. Skip lets the toolkit handle the motion as well.
  Bind(wxEVT_MOTION, [this](wxMouseEvent& e) {
    if (!HasFocus()) SetFocus();
    e.Skip();
  });
}

// Paints the whole look of one state into a bitmap, from the back forward: background, gradient
// rows, rounded outline, inner border, text.
wxBitmap CTVButton::Face(const wxSize& size, const wxString& label, const CTVButtonModel::ItemState& state,
                         bool hovered, const wxFont& font) {
  // Each side is at least 1, since a bitmap with no width or height is invalid.
  wxBitmap bitmap(std::max(1, size.x), std::max(1, size.y), 24);
  wxMemoryDC dc(bitmap);
  dc.SetBackground(wxBrush(Wx(Rgb(241, 241, 241))));
  dc.Clear();
  const int edge = 2;
  const CRect rc{edge, edge, size.x - edge, size.y - edge};
  const bool pressed = CTVButtonModel::PressedLook(state);
  for (int y = rc.top; y < CTVButtonModel::FillRowEnd(rc) && y < rc.bottom; ++y) {
    dc.SetPen(wxPen(Wx(CTVButtonModel::RowColour(y, rc, hovered, pressed))));
    dc.DrawLine(rc.left, y, rc.right, y);
  }
  dc.SetBrush(*wxTRANSPARENT_BRUSH);
  dc.SetPen(wxPen(Wx(TVButtonPens::outer)));
  dc.DrawRoundedRectangle(0, 0, size.x, size.y, 5);
  // The border depends on the model's hover state, so a throwaway model is led through the mouse
  // calls to reach it.
  CTVButtonModel model;
  if (hovered) {
    model.OnMouseMove();
    model.OnMouseHover();
  }
  const InnerBorder border = model.Border(state);
  if (border != InnerBorder::None) {
    // Colours and widths are indexed by side: 0 left, 1 top, 2 right, 3 bottom. For a face of 100
    // by 30, rc runs from 2,2 to 98,28, which puts the left line at x 3, the top at y 3, the right
    // at x 96 and the bottom at y 27.
    const COLORREF* colours = border == InnerBorder::Orange ? TVButtonPens::orange : TVButtonPens::blue;
    auto line = [&](int side, int x1, int y1, int x2, int y2) {
      dc.SetPen(wxPen(Wx(colours[side]), TVButtonPens::widths[side]));
      dc.DrawLine(x1, y1, x2, y2);
    };
    // Inside the face, as the pens are inside-frame ones.
    line(0, rc.left + 1, rc.bottom - 3, rc.left + 1, rc.top + 2);
    line(2, rc.right - 2, rc.bottom - 3, rc.right - 2, rc.top + 2);
    line(1, rc.left + 2, rc.top + 1, rc.right - 2, rc.top + 1);
    line(3, rc.left + 2, rc.bottom - 1, rc.right - 2, rc.bottom - 1);
  }
  dc.SetFont(font);
  wxString text = label;
  // The mnemonic marks go before measuring, so the centring fits the text as drawn. A text 40 wide
  // on a face of 100 starts at x 30, plus the state's shift.
  text.Replace("&", "");
  const wxSize extent = dc.GetTextExtent(text);
  const CPoint shift = CTVButtonModel::TextShift(state);
  dc.SetTextForeground(state.disabled ? wxColour(160, 160, 160) : wxColour(0, 0, 0));
  dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
  dc.DrawText(text, (size.x - extent.x) / 2 + shift.x, (size.y - extent.y) / 2 + shift.y);
  // A bitmap must not be selected in a device context when it is used elsewhere, so it is let go
  // before it is returned.
  dc.SelectObject(wxNullBitmap);
  return bitmap;
}

CTVButton::CTVButton(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& at, const wxSize& size)
    : wxButton(parent, id, label, at, size, wxBU_NOTEXT | wxBU_EXACTFIT | wxBORDER_NONE), m_text(label) {
  // The face fills the button inside the toolkit's own padding.
  m_faceSize = wxSize(std::max(8, size.x - 8), std::max(8, size.y - 8));
  MakeFaces();
  SetSize(size);
  // The label exists only as pixels in the faces, so this name, without mnemonic marks and outer
  // blanks, is what screen readers and the tooltip get.
  const wxString name = wxControl::RemoveMnemonics(label).Strip(wxString::both);
  SetAccessibleName(this, name);
  SetToolTip(name);
}

// Paints a bitmap for each state ahead of time, and the toolkit then swaps them by itself. Label,
// font and size are fixed in the pixels, so a change to one of them shows only after this has run
// again.
void CTVButton::MakeFaces() {
  const wxFont font = GetFont().IsOk() ? GetFont() : wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT);
  const wxString label = m_text;
  using S = CTVButtonModel::ItemState;
  SetBitmap(Face(m_faceSize, label, S{}, false, font));
  SetBitmapFocus(Face(m_faceSize, label, S{true, false, false, false}, false, font));
  SetBitmapCurrent(Face(m_faceSize, label, S{}, true, font));
  SetBitmapPressed(Face(m_faceSize, label, S{true, true, false, false}, true, font));
  SetBitmapDisabled(Face(m_faceSize, label, S{false, false, false, true}, false, font));
}

// Answers what the base class answered, but repaints the faces even if that was false. While
// either side of the face size is -1 there is nothing to paint.
bool CTVButton::SetFont(const wxFont& font) {
  const bool changed = wxButton::SetFont(font);
  if (!m_faceSize.IsFullySpecified()) return changed;
  MakeFaces();
  return changed;
}

// The base gets an empty title because SetText passes the real one through the model first.
CTVGroupBox::CTVGroupBox(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& at, const wxSize& size)
    : wxStaticBox(parent, id, wxString(), at, size) {
  SetText(title);
  SetCatptionTextColor(m_model.titleText);
}

// What is shown is the model's version of the title, not `text` itself. Like the other setters, it
// returns the box so that calls can be chained.
CTVGroupBox& CTVGroupBox::SetText(const wxString& text) {
  m_model.SetText(CString(text.utf8_str().data()));
  SetLabel(wxString::FromUTF8(platform::ToUtf8(m_model.Title(CString()).str()).c_str()));
  Refresh();
  return *this;
}

CTVGroupBox& CTVGroupBox::SetCatptionTextColor(COLORREF colour) {
  m_model.titleText = colour;
  SetForegroundColour(Wx(colour));
  Refresh();
  return *this;
}

CTVGroupBox& CTVGroupBox::SetBackgroundColor(COLORREF colour) {
  m_model.titleBackground = m_model.clientBackground = colour;
  SetBackgroundColour(Wx(colour));
  Refresh();
  return *this;
}

CTVGroupBox& CTVGroupBox::SetFontBold(bool bold) {
  wxFont font = GetFont();
  font.SetWeight(bold ? wxFONTWEIGHT_BOLD : wxFONTWEIGHT_NORMAL);
  SetFont(font);
  Refresh();
  return *this;
}

// 1 centres the title, 2 puts it right, and other values leave it left. The old alignment bits are
// cleared first, or going from 2 to 1 would leave both set.
CTVGroupBox& CTVGroupBox::SetAlignment(DWORD align) {
  m_model.SetAlignment(align);
  SetWindowStyleFlag((GetWindowStyleFlag() & ~(wxALIGN_CENTRE_HORIZONTAL | wxALIGN_RIGHT)) |
                     (align == 1 ? wxALIGN_CENTRE_HORIZONTAL : align == 2 ? wxALIGN_RIGHT : 0));
  Refresh();
  return *this;
}

void CTVHyperLink::SetOpener(const std::string& opener) { Opener() = opener; }

CTVHyperLink::CTVHyperLink(wxWindow* parent, wxWindowID id, const wxString& label, const wxString& url,
                           const wxPoint& at, const wxSize& size)
    : wxHyperlinkCtrl(parent, id, label, url, at, size, wxHL_DEFAULT_STYLE & ~wxHL_CONTEXTMENU) {
  m_model.SetURL(CString(url.utf8_str().data()));
  ApplyColours();
  SetToolTip(url);
  // The click is ours: the toolkit's own opener would take any scheme.
  Bind(wxEVT_HYPERLINK, [this](wxHyperlinkEvent&) {
    // The model runs the click and is given OpenAddress to call; its visited state is then copied
    // to the control. The event is not skipped, because wxHyperlinkCtrl opens the address itself
    // when nobody handles it.
    const std::string opener = Opener();
    m_model.OnClick([&opener](const std::string& address) { return OpenAddress(address, opener); });
    wxHyperlinkCtrl::SetVisited(m_model.GetVisited());
    ApplyColours();
    Refresh();
  });
}

// The address is held in three places, the model (used by the click), the control and the tooltip,
// and they must change together.
void CTVHyperLink::SetURL(const wxString& url) {
  m_model.SetURL(CString(url.utf8_str().data()));
  wxHyperlinkCtrl::SetURL(url);
  SetToolTip(url);
}

void CTVHyperLink::SetVisited(bool visited) {
  m_model.SetVisited(visited);
  wxHyperlinkCtrl::SetVisited(visited);
  ApplyColours();
}

void CTVHyperLink::SetColours(COLORREF link, COLORREF visited, COLORREF hover) {
  m_model.SetColours(link, visited, hover, ToColorRef(wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHT)));
  ApplyColours();
}

// Copies the model's colours to the control, so it has to follow each change that can alter them.
void CTVHyperLink::ApplyColours() {
  SetNormalColour(Wx(m_model.link));
  SetVisitedColour(Wx(m_model.visited));
  SetHoverColour(Wx(m_model.hover));
}

CTVProgressCtrl::CTVProgressCtrl(wxWindow* parent, wxWindowID id, const wxPoint& at, const wxSize& size, bool vertical,
                                 long border)
    : wxWindow(parent, id, at, size, border | wxFULL_REPAINT_ON_RESIZE) {
  // wxAutoBufferedPaintDC in OnPaint requires this background style.
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  // Gives the model its size and direction before the redraw callback is attached, so this first
  // call can't reach back into a half-built control. The Announce at the end sets the first
  // reading.
  m_model.SetWindow(true, GetClientSize().x, GetClientSize().y, vertical);
  m_model.redraw = [this](bool now) {
    Refresh(false);
    // Update paints at once instead of waiting for the event loop, for when the model asks for
    // that.
    if (now) Update();
    Announce();
  };
  SetAccessibleRole(this, AccessibleRole::ProgressBar);
  Bind(wxEVT_PAINT, &CTVProgressCtrl::OnPaint, this);
  Bind(wxEVT_SIZE, [this](wxSizeEvent& e) {
    m_model.OnSize(GetClientSize().x, GetClientSize().y);
    e.Skip();
  });
  Announce();
}

void CTVProgressCtrl::SetRange32(int low, int high) {
  m_model.SetRange32(low, high);
  Refresh(false);
  Announce();
}

void CTVProgressCtrl::SetText(const wxString& text) { m_model.SetText(CString(text.utf8_str().data())); }

void CTVProgressCtrl::Announce() {
  // A bar with its text switched off (or a vertical one) still reads its
  // percentage to a screen reader: that is the bar's value.
  CTVProgressModel reading = m_model;
  // The copy also carries the callback, which calls Announce. It has to be cut off before the copy
  // is changed, or a redraw from the copy could lead back here.
  reading.redraw = nullptr;
  reading.SetShowText(true);
  // Measured as a horizontal bar at least 1 by 1, so a reading can be had before the bar has a
  // size.
  reading.SetWindow(true, std::max(1, GetClientSize().x), std::max(1, GetClientSize().y), false);
  const auto plan = reading.PaintPlan(0);
  const wxString caption = wxString::FromUTF8(platform::ToUtf8(plan.caption.str()).c_str());
  SetLabel(caption);
  SetAccessibleName(this, caption);
}

void CTVProgressCtrl::OnPaint(wxPaintEvent&) {
  wxAutoBufferedPaintDC dc(this);
  const wxSize size = GetClientSize();
  dc.SetBackground(wxBrush(Wx(Rgb(241, 241, 241))));
  dc.Clear();
  const auto plan = m_model.PaintPlan(ToColorRef(wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHT)));
  if (!plan.draw) return;
  // Width and height are held at 0 or more, as wxRect takes negative ones for something other than
  // an empty area.
  auto rect = [](const CRect& r) { return wxRect(r.left, r.top, std::max(0, r.Width()), std::max(0, r.Height())); };
  dc.SetPen(*wxTRANSPARENT_PEN);
  dc.SetBrush(wxBrush(Wx(plan.bar)));
  dc.DrawRectangle(rect(plan.filled));
  dc.SetBrush(wxBrush(Wx(plan.background)));
  dc.DrawRectangle(rect(plan.empty));
  if (!plan.text) return;
  const wxString caption = wxString::FromUTF8(platform::ToUtf8(plan.caption.str()).c_str());
  dc.SetFont(GetParent() ? GetParent()->GetFont() : GetFont());
  dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
  const int align = (plan.format & kDtRight) ? wxALIGN_RIGHT : (plan.format & kDtCenter) ? wxALIGN_CENTRE_HORIZONTAL
                                                                                         : wxALIGN_LEFT;
  // The caption is drawn twice at the same place, clipped once to the filled part and once to the
  // empty one, so a letter lying across the edge changes colour right at it.
  const wxRect whole(0, 0, size.x, size.y);
  {
    // The inner block ends this clip before the next is set; clips on one device context
    // intersect, and the second text would vanish.
    wxDCClipper clip(dc, rect(plan.filled));
    dc.SetTextForeground(Wx(plan.textOnFilled));
    dc.DrawLabel(caption, whole, align | wxALIGN_CENTRE_VERTICAL);
  }
  {
    wxDCClipper clip(dc, rect(plan.empty));
    dc.SetTextForeground(Wx(plan.textOnEmpty));
    dc.DrawLabel(caption, whole, align | wxALIGN_CENTRE_VERTICAL);
  }
}

CTVStatic::CTVStatic(wxWindow* parent, wxWindowID id, const wxString& text, const wxPoint& at, const wxSize& size)
    : wxStaticText(parent, id, text, at, size) {
  SetForegroundColour(*wxBLACK);
}

// A colour change alone need not repaint what is already on screen, hence the Refresh.
void CTVStatic::SetColorText(COLORREF colour) {
  SetForegroundColour(Wx(colour));
  Refresh();
}

void CTVStatic::SetBkColor(COLORREF colour) {
  SetBackgroundColour(Wx(colour));
  Refresh();
}

}  // namespace skinform
