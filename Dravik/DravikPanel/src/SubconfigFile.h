#pragma once
// What the location and the user/group subconfiguration dialogs share about the file an entry names: the rule
// that it is an existing file, kept as a full path, and the file dialog that picks one.

#include "Core/VUnicodeString.h"

class CDataExchange;
class CWnd;

// Saving only: a relative path becomes the full path of the file (the edit shows it too); an empty path, or one
// that names nothing or a folder, fails at the edit with 0xE1210013.
void DDV_SubconfigFile(CDataExchange* exchange, VUnicodeString& path, int id);
// An open-file dialog for an existing XML file, starting at the edit's text; OK puts the chosen path into the edit.
void BrowseForSubconfigFile(CWnd* edit, CWnd* parent);
