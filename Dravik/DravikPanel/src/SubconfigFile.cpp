/*
 * Turns what was typed in a dialog's file edit into a checked full path when the dialog saves, and
 * opens the file dialog that can fill the same edit.
 */
#include "SubconfigFile.h"

#include "DravikPanelMessages.h"
#include "Validators.h"

#include "Core/VFileInfo.h"
#include "IO/VReportMessageParams.h"
#include "PanelKit/DataExchange.h"
#include "PanelKit/VFileDialog.h"
#include "Win32/File.h"

#include <vector>

void DDV_SubconfigFile(CDataExchange* exchange, VUnicodeString& path, int id)
{
    if (!exchange->m_bSaveAndValidate)
        return;
    if (!path.IsEmpty())
    {
        // The server reads the file whatever its own current folder is: only a full path names the same file.
        std::vector<WCHAR> full(MAX_PATH * 4);
        const DWORD length = GetFullPathNameW(path, static_cast<DWORD>(full.size()), full.data(), nullptr);
        // A length of 0 is a failed call, and one beyond the 1040 characters means the buffer was
        // too small; the path then stays as typed and goes on to the file check. A path that
        // differs only in case is not rewritten.
        if (length != 0 && length < full.size() && VUnicodeString(full.data()).CompareNoCase(path) != 0)
        {
            path = full.data();
            exchange->m_pDlgWnd->GetDlgItem(id)->SetWindowText(path);
        }
    }
    // An empty path skips the query and ends at the failure below.
    BY_HANDLE_FILE_INFORMATION information {};
    if (!path.IsEmpty() && VQueryFileInformation(path, information) == 0 &&
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return;
    VReportMessageParams message(MSG_PANEL_SUBCONFIG_NOT_A_FILE);
    DDV_FailWithMessage(exchange, &message, id);
}

void BrowseForSubconfigFile(CWnd* edit, CWnd* parent)
{
    OnBrowseHelper(edit, true, nullptr, nullptr, nullptr, u".xml", OFN_HIDEREADONLY | OFN_FILEMUSTEXIST,
                   u"XML Files (*.xml)|*.xml||", parent);
}
