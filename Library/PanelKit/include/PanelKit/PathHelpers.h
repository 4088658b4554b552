#pragma once
// Path and text helpers shared by the library's dialogs, pages and controls: shortening a path to fit a
// window, ampersands in labels, the path substitutions (environment references and date and time codes),
// reserved device names, splitting and joining texts, wiping a secret's edit box, and copying a key tree.

#include "Core/VArray.h"
#include "Core/VUnicodeString.h"
#include "Mfc/CWnd.h"
#include "PanelKit/VFileDialog.h"

class VProfileKey;
class VReportMessageParams;

// The path, shortened with "..." where it is wider than the width (or the window's client area) in the window's
// font: C:\one\two\three\file.txt becomes C:\one\...\three\file.txt, C:\one\...\file.txt, C:\...\file.txt,
// ...\file.txt and file.txt in turn.
VUnicodeString AbbreviatePathname(CWnd* window, const WCHAR* path);
VUnicodeString AbbreviatePathname(CWnd* window, int width, const WCHAR* path);

// "%.3f".
VUnicodeString DoubleToString(double value);
// Every "&" doubled, so a label shows it.
VUnicodeString EscapeAmpersand(const WCHAR* text);
// Each "&&" becomes "&"; a single "&" stays.
VUnicodeString RemoveEscapedAmpersands(const WCHAR* text);
// The text without its first "&".
VUnicodeString RemoveAmpersand(const WCHAR* text);
// Overwrites the edit box's text with as many "*" as it had characters (32 when empty).
void CleanSensitiveDataEdit(CWnd* edit);

// Completes file-system paths as they are typed into the edit box (or a combo box that can be typed into):
// folders only, or files and folders.
void AddAutoComplete(CWnd* edit, bool foldersOnly);
// The certificate file dialog ("Select Certificate File", PFX files) starting at the path; on IDOK the path is
// the chosen one. The first form opens an existing file.
INT_PTR BrowseForCertificateFile(const WCHAR* initialPath, CWnd* parent, VUnicodeString& path);
INT_PTR BrowseForCertificateFile(const WCHAR* initialPath, CWnd* parent, DWORD flags, VUnicodeString& path, bool open);

// Environment references expanded by the system, into at most 512 characters.
VUnicodeString VExpandEnvironmentStrings(const WCHAR* text);
// Expands environment references, then the codes %Y %y %M %D %h %m %s %t (the time now, in UTC), %S (the second
// text), %H (the first text, its ":" as "_") and %%. A bad code or a trailing "%" gives an empty result and the
// error (0xE1040065, 0xE1040066).
void ExpandPathPattern(VUnicodeString& result, const WCHAR* pattern, VReportMessageParams& error,
                       const WCHAR* first = nullptr, const WCHAR* second = nullptr);
void ExpandPathPattern(VUnicodeString& result, const WCHAR* pattern, const WCHAR* first = nullptr,
                       const WCHAR* second = nullptr);
// The expanded pattern equals the text, without regard to case.
bool PathMatchesPattern(const WCHAR* pattern, const WCHAR* text, const WCHAR* first, const WCHAR* second);
// The path or its nearest existing ancestor; empty when none exists.
VUnicodeString FindNearestExistingFolder(const WCHAR* path);
// CON, PRN, AUX, NUL, COM1-9, LPT1-9 and CLOCK$, without regard to case, alone or followed by "." and more.
bool IsReservedDeviceName(const WCHAR* name);
// The shell's folder browser, starting at the path; on a choice the path is replaced. False when cancelled.
bool BrowseForLocalFolder(CWnd* owner, const WCHAR* title, VUnicodeString& path);

// Splits at any of the separators outside quotes (a quote text's first character opens and closes its
// stretch, and is dropped); n separators give n + 1 tokens. False when a quote was left open.
bool SplitText(const VUnicodeString& text, VArray<VUnicodeString>& tokens, const VArray<VUnicodeString>& separators,
               const VArray<VUnicodeString>& quotes);
void SplitCommaList(const WCHAR* text, VArray<VUnicodeString>& tokens);
// The non-empty parts with the separator between them; a part is quoted (quote's first character before, its
// last after) when a quote is given and there are no special characters, or the part holds one of them.
VUnicodeString JoinText(const VArray<VUnicodeString>& parts, const WCHAR* separator, const WCHAR* quote,
                        const WCHAR* specialCharacters);

// Copies every value and subkey of the source under the destination; false at the first failure.
bool CopyProfileKeyTree(const VProfileKey& source, VProfileKey& destination);
