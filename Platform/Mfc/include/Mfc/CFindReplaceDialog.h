#pragma once
// The modeless find box: find-what text, whole word, match case, direction, Find Next and Cancel. Each request
// is sent to the owner window object as the registered message "commdlg_FindReplace" with the FINDREPLACE record
// in lParam: FR_FINDNEXT for Find Next, FR_DIALOGTERM when the box closes (its window goes right after).

#include "Mfc/CDialog.h"

#define FR_DOWN 0x00000001u
#define FR_WHOLEWORD 0x00000002u
#define FR_MATCHCASE 0x00000004u
#define FR_FINDNEXT 0x00000008u
#define FR_DIALOGTERM 0x00000040u
#define FR_ENABLEHOOK 0x00000100u

#define WM_INITDIALOG 0x0110u

using LPFRHOOKPROC = UINT_PTR (*)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

struct FINDREPLACE
{
    DWORD lStructSize;
    // The owner's widget, as a window handle.
    HWND hwndOwner;
    DWORD Flags;
    // The caller's buffer of wFindWhatLen characters (the dialog's own when none is given).
    LPWSTR lpstrFindWhat;
    WORD wFindWhatLen;
    LPARAM lCustData;
    // With FR_ENABLEHOOK: called with WM_INITDIALOG and the record once the box is made, before it shows.
    LPFRHOOKPROC lpfnHook;
};

class CFindReplaceDialog : public CDialog
{
public:
    CFindReplaceDialog();

    // Only the find box is made here (findDialogOnly must be TRUE); the owner gets the requests.
    virtual BOOL Create(BOOL findDialogOnly, LPCWSTR findWhat, LPCWSTR replaceWith = nullptr, DWORD flags = FR_DOWN,
                        CWnd* parent = nullptr);
    CStringW GetFindString() const;
    BOOL SearchDown() const { return (m_fr.Flags & FR_DOWN) != 0; }
    BOOL MatchCase() const { return (m_fr.Flags & FR_MATCHCASE) != 0; }
    BOOL MatchWholeWord() const { return (m_fr.Flags & FR_WHOLEWORD) != 0; }
    BOOL IsTerminating() const { return (m_fr.Flags & FR_DIALOGTERM) != 0; }

    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    void OnClose() override;

    FINDREPLACE m_fr {};

private:
    void Notify(DWORD request);

    WCHAR m_szFindWhat[128] {};
};
