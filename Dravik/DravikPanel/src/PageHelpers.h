#pragma once
// Small operations several pages and dialogs share: the algorithm check lists of the cipher, MAC and key exchange
// pages, the e-mail address check, the secure permissions of the data files the server reads, and the "Up" and
// "Down" buttons of ordered lists. The checks act when a page saves its controls: a failure shows its message,
// puts the focus on its control and ends the exchange, so the page stays.

#include "Core/VUnicodeString.h"
#include "Mfc/CListBox.h"

class CDataExchange;

// An algorithm's wire name, or its name for people, at an index; null past the end.
using AlgorithmNameAt = const char* (*)(int index);
using AlgorithmDisplayNameAt = const WCHAR* (*)(int index);

// Appends every algorithm while both functions give one: the display name as the text, the wire name (which
// lives as long as the process) as the item data, unchecked.
void FillAlgorithmList(CCheckListBox& list, AlgorithmNameAt name, AlgorithmDisplayNameAt display);
// The setting's algorithms ("a,b,c", most preferred first) move to the top in its order, checked; names the list
// does not hold are skipped. The others stay below, unchecked, in their order.
void ApplyAlgorithmSetting(CCheckListBox& list, const VUnicodeString& setting);
// Moves the first item whose wire name is exactly the name to the position (MoveCheckListItem); nothing when none.
void MoveAlgorithmItem(CCheckListBox& list, const char* name, int position);
// Moves an item, which comes out checked and selected at its new index.
void MoveCheckListItem(CCheckListBox& list, int from, int to);
// The checked wire names in list order joined by ",": empty when nothing is checked.
void ReadAlgorithmList(CCheckListBox& list, VUnicodeString& setting);

// Saving only: fails with the message when no item is checked. The caller has prepared the list's control.
void DDV_AtLeastOneChecked(CDataExchange* exchange, const WCHAR* message, CCheckListBox& list);
// Saving only: the field's addresses, split at ";" and ",", each in user@domain form (a "." after the "@" with two
// characters or more after it); with several not allowed, one address at most. An empty field passes.
void DDV_EmailAddress(CDataExchange* exchange, const WCHAR* fieldName, const VUnicodeString& text, int id,
                      bool severalAllowed);

// The file grants access to nobody but the local system, the Administrators, root and the SSH2 service's account;
// false when its security cannot be read.
bool HasSecureFilePermissions(const WCHAR* path);
// Saving only: a file that exists but is open to others is secured when the user agrees; a refusal fails the
// exchange at the control.
void DDV_SecureFilePermissions(CDataExchange* exchange, const WCHAR* path, int id);
// Gives the file the server's own permissions; a failure is shown and fails the exchange at the control.
void SetSecureFilePermissions(CDataExchange* exchange, const WCHAR* path, int id);

// The arrow images of an ordered list's two buttons, 16 by 16 pixels.
void SetUpDownButtonImages(CWnd& up, CWnd& down);
// "Up" is usable above the first item, "Down" above the last one, both only while moving is possible at all.
void EnableUpDownButtons(CWnd& up, CWnd& down, bool canMove, int selected, int count);
