/*
 * Fills, reorders and reads the algorithm check lists, checks page fields during a save and looks
 * after the buttons of ordered lists. An algorithm row carries its wire name as a pointer in the
 * item data; applying, moving and reading a setting all work through it, so a list must be filled
 * before a setting is applied. The field checks do nothing while a page loads. On a bad value they
 * show a message first and then call Fail, which ends the exchange.
 */
#include "PageHelpers.h"

#include "DravikPanelMessages.h"

#include "Core/VString.h"
#include "Core/VTokenize.h"
#include "IO/VReportMessageParams.h"
#include "Mfc/CDialog.h"
#include "PanelKit/VMessageBox.h"
#include "Server/ServiceFileSecurity.h"
#include "Win32/Errors.h"
#include "Win32/File.h"

#include <QAbstractButton>
#include <QStyle>

#include <cstring>

void FillAlgorithmList(CCheckListBox& list, AlgorithmNameAt name, AlgorithmDisplayNameAt display)
{
    for (int i = 0; name(i) != nullptr && display(i) != nullptr; ++i)
    {
        const int row = list.AddString(display(i));
        list.SetItemData(row, reinterpret_cast<DWORD_PTR>(name(i)));
    }
}

void ApplyAlgorithmSetting(CCheckListBox& list, const VUnicodeString& setting)
{
    VArray<VString> names;
    VSplitAnsiString(VString(setting), names, ',');
    // Rows above this index are settled, so the search starts here and a name repeated in the
    // setting is not placed twice. With rows a, b, c and the setting "c,a", c goes to row 0,
    // giving c, a, b; a is then found at row 1 and stays there.
    int placed = 0;
    for (size_t i = 0; i < names.GetCount(); ++i)
        for (int row = placed; row < list.GetCount(); ++row)
            if (std::strcmp(reinterpret_cast<const char*>(list.GetItemData(row)), names[i]) == 0)
            {
                MoveAlgorithmItem(list, names[i], placed++);
                break;
            }
}

void MoveAlgorithmItem(CCheckListBox& list, const char* name, int position)
{
    for (int row = 0; row < list.GetCount(); ++row)
        if (std::strcmp(reinterpret_cast<const char*>(list.GetItemData(row)), name) == 0)
        {
            MoveCheckListItem(list, row, position);
            return;
        }
}

void MoveCheckListItem(CCheckListBox& list, int from, int to)
{
    // Text and data are read before the deletion removes the row. The target index counts rows
    // after that deletion: moving row 0 of a, b, c to 2 gives b, c, a.
    const CStringW text = list.GetText(from);
    const DWORD_PTR data = list.GetItemData(from);
    list.DeleteString(static_cast<UINT>(from));
    list.InsertString(to, text);
    list.SetCheck(to, BST_CHECKED);
    list.SetItemData(to, data);
    list.SetCurSel(to);
}

void ReadAlgorithmList(CCheckListBox& list, VUnicodeString& setting)
{
    // The reverse of ApplyAlgorithmSetting: rows x checked, y unchecked and z checked give "x,z".
    VString joined;
    for (int row = 0; row < list.GetCount(); ++row)
        if (list.GetCheck(row) == BST_CHECKED)
        {
            if (!joined.IsEmpty())
                joined += ",";
            joined += reinterpret_cast<const char*>(list.GetItemData(row));
        }
    setting = VUnicodeString(joined);
}

void DDV_AtLeastOneChecked(CDataExchange* exchange, const WCHAR* message, CCheckListBox& list)
{
    if (!exchange->m_bSaveAndValidate)
        return;
    for (int row = 0; row < list.GetCount(); ++row)
        if (list.GetCheck(row) == BST_CHECKED)
            return;
    VMessageBox(exchange->m_pDlgWnd, message, MB_OK);
    exchange->Fail();
}

void DDV_EmailAddress(CDataExchange* exchange, const WCHAR* fieldName, const VUnicodeString& text, int id,
                      bool severalAllowed)
{
    if (!exchange->m_bSaveAndValidate || text.IsEmpty())
        return;
    VStringArray separators;
    separators.Add(VUnicodeString(u";"));
    separators.Add(VUnicodeString(u","));
    VStringArray addresses;
    VTokenizeString(text, addresses, separators, VStringArray(), false, false);
    const auto fail = [&](const VUnicodeString& message) {
        VMessageBox(exchange->m_pDlgWnd, message, MB_OK);
        exchange->PrepareEditCtrl(id);
        exchange->Fail();
    };
    if (!severalAllowed && addresses.GetCount() > 1)
    {
        VUnicodeString message;
        message.Format(u"Only one e-mail can be specified in the '%1' field.", fieldName);
        fail(message);
    }
    for (size_t i = 0; i < addresses.GetCount(); ++i)
    {
        const VUnicodeString& address = addresses[i];
        const int at = address.Find(u'@');
        const int dot = at < 0 ? -1 : address.Find(u'.', at);
        // Nothing checks the part before the "@": the domain needs a dot with two characters or more after it.
        if (dot < 0 || static_cast<int>(address.GetLength()) - dot - 1 < 2)
            fail(VUnicodeString(u"E-mail addresses must be in user@domain form."));
    }
}

bool HasSecureFilePermissions(const WCHAR* path)
{
    return IsServiceFileSecure(path);
}

void DDV_SecureFilePermissions(CDataExchange* exchange, const WCHAR* path, int id)
{
    // Null and empty paths must be ruled out before the file is looked up; a file that does not
    // exist has nothing to secure and passes.
    if (!exchange->m_bSaveAndValidate || path == nullptr || *path == 0 ||
        GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES || HasSecureFilePermissions(path))
        return;
    VReportMessageParams question(MSG_PANEL_SECURE_FILE_QUESTION);
    question.AddString(path);
    if (VMessageBox(exchange->m_pDlgWnd, &question, MB_YESNO) == IDYES)
    {
        // A failure to secure the file fails the exchange inside this call.
        SetSecureFilePermissions(exchange, path, id);
        return;
    }
    exchange->PrepareEditCtrl(id);
    exchange->Fail();
}

void SetSecureFilePermissions(CDataExchange* exchange, const WCHAR* path, int id)
{
    const DWORD error = SetServiceFileSecurity(path);
    if (error == ERROR_SUCCESS)
        return;
    // The text of the system error becomes the second string of the panel's own message.
    VReportMessageParams why(error);
    VReportMessageParams failed(MSG_PANEL_SECURE_FILE_FAILED);
    failed.AddString(path);
    failed.AddString(why.GetText());
    VMessageBox(exchange->m_pDlgWnd, &failed, MB_OK);
    exchange->PrepareEditCtrl(id);
    exchange->Fail();
}

void SetUpDownButtonImages(CWnd& up, CWnd& down)
{
    const std::pair<CWnd*, QStyle::StandardPixmap> buttons[] = {{&up, QStyle::SP_ArrowUp}, {&down, QStyle::SP_ArrowDown}};
    for (const auto& [window, pixmap] : buttons)
        if (auto* button = qobject_cast<QAbstractButton*>(window->GetWidget()))
        {
            button->setIcon(button->style()->standardIcon(pixmap));
            button->setIconSize(QSize(16, 16));
        }
}

void EnableUpDownButtons(CWnd& up, CWnd& down, bool canMove, int selected, int count)
{
    // With three items, row 0 allows only "Down" and row 2 only "Up"; no selection (-1) or a
    // single item allows neither.
    up.EnableWindow(canMove && selected > 0 ? TRUE : FALSE);
    down.EnableWindow(canMove && selected >= 0 && selected != count - 1 ? TRUE : FALSE);
}
