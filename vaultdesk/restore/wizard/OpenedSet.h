// The contents tree of the file set the restore page opened, for the tools
// that work on it (the file search) without knowing the page's classes.
#pragma once

class CBakDirView;

namespace vaultdesk::restore {

class CRestoreWizard;

// The file source page's contents tree; null before that page was made.
// Whether it holds a set is the tree's to say.
CBakDirView* FileSetContents(CRestoreWizard& wizard);

}  // namespace vaultdesk::restore
