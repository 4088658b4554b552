/*
 * Moves values between dialog controls and variables, validates them, and helps with file and
 * folder browsing. The DDX functions run in both directions, chosen by m_bSaveAndValidate: they
 * fill the control when it is false and read it back when it is true. The VDDV functions act only
 * on reading; on a bad value the user gets a message, the control is prepared and the exchange
 * fails. The checks they rely on can also be called without an exchange, and an empty path passes
 * the file and certificate checks.
 */
#include "PanelKit/DataExchange.h"

#include "Core/VFile.h"
#include "Core/VFileInfo.h"
#include "Core/VPath.h"
#include "IO/VReportMessageParams.h"
#include "Mfc/WidgetText.h"
#include "PanelKitMessages.h"
#include "PanelKit/CertificateMaking.h"
#include "PanelKit/PanelKit.h"
#include "PanelKit/PathHelpers.h"
#include "PanelKit/VFileDialog.h"
#include "PanelKit/VMessageBox.h"
#include "Win32/Errors.h"
#include "Win32/File.h"
#include "Win32/Paths.h"

#include <QComboBox>
#include <QWidget>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>

namespace
{
// The number a disabled control's text begins with (blanks before it allowed), or 0 when there is none or it
// does not fit; for the unsigned forms a minus sign makes no number.
template <typename T>
T LeadingNumber(const CStringW& text)
{
    // Characters beyond ASCII become '?', which ends a number just as any other non-digit does.
    std::string narrow;
    for (WCHAR c : text.Text())
        narrow += c < 0x80 ? static_cast<char>(c) : '?';
    const char* begin = narrow.c_str();
    // The C parsers skip blanks themselves, but the test for a minus sign below has to see the
    // first real character.
    while (*begin == ' ' || *begin == '\t')
        ++begin;
    char* end = nullptr;
    // The parsers set errno on overflow but do not reset it, so an old ERANGE would spoil a good
    // number.
    errno = 0;
    if constexpr (std::numeric_limits<T>::is_signed)
    {
        const long long number = std::strtoll(begin, &end, 10);
        // end == begin means that there were no digits. "42 ms" gives 42, while "3000000000" is
        // beyond a 32-bit int and gives 0, not a wrapped value.
        if (end == begin || errno == ERANGE || number < std::numeric_limits<T>::min() ||
            number > std::numeric_limits<T>::max())
            return 0;
        return static_cast<T>(number);
    }
    else
    {
        // strtoull accepts a minus sign and negates the result as unsigned, so "-1" would come out
        // as the largest value instead of an error.
        if (*begin == '-')
            return 0;
        const unsigned long long number = std::strtoull(begin, &end, 10);
        if (end == begin || errno == ERANGE || number > std::numeric_limits<T>::max())
            return 0;
        return static_cast<T>(number);
    }
}

// Runs the normal exchange, except when reading a disabled control. The user cannot correct a
// disabled field, so its text is parsed leniently and bad content becomes 0 instead of stopping
// the dialog.
template <typename T, typename Exchange>
void EnabledText(CDataExchange* exchange, int id, T& value, Exchange exchangeEnabled)
{
    QWidget* control = exchange->PrepareEditCtrl(id);
    if (!exchange->m_bSaveAndValidate || control == nullptr || control->isEnabled())
    {
        exchangeEnabled();
        return;
    }
    value = LeadingNumber<T>(GetWidgetText(control));
}
}

// Goes through the int overload; value changes only when the control is being read.
void DDX_Check(CDataExchange* exchange, int id, bool& value)
{
    int state = value ? 1 : 0;
    DDX_Check(exchange, id, state);
    if (exchange->m_bSaveAndValidate)
        value = state != 0;
}

void DDX_Check(CDataExchange* exchange, int id, VTriState& value)
{
    int state = value;
    DDX_Check(exchange, id, state);
    value = static_cast<VTriState>(state);
}

// Uses a minimum of 1, so port 0 is refused; call the overload below with 0 where it is allowed.
void DDX_Port(CDataExchange* exchange, int id, unsigned short& port)
{
    DDX_Port(exchange, id, port, 1);
}

void DDX_Port(CDataExchange* exchange, int id, unsigned short& port, unsigned short minimum)
{
    // Read as UINT so that the range check sees the number as typed: 70000 squeezed into 16 bits
    // first would turn into 4464 and pass.
    UINT value = port;
    DDX_Text(exchange, id, value);
    DDV_MinMaxUInt(exchange, value, minimum, 65535);
    if (exchange->m_bSaveAndValidate)
        port = static_cast<unsigned short>(value);
}

void DDX_Text(CDataExchange* exchange, int id, VUnicodeString& text)
{
    QWidget* control = exchange->PrepareEditCtrl(id);
    if (exchange->m_bSaveAndValidate)
        text = GetWidgetText(control).GetString();
    else
        AfxSetWindowText(control, CStringW(static_cast<const WCHAR*>(text)));
}

// Lends the CStringW overload a copy and takes the result back, whichever way the exchange runs.
void DDX_CBStringExact(CDataExchange* exchange, int id, VUnicodeString& text)
{
    CStringW copy(static_cast<const WCHAR*>(text));
    DDX_CBStringExact(exchange, id, copy);
    text = copy.GetString();
}

// Shows an array as one line per entry and reads it back the same way. Blank lines are dropped on
// reading, so empty entries do not survive the round trip.
void DDX_Text(CDataExchange* exchange, int id, VStringArray& lines)
{
    QWidget* control = exchange->PrepareEditCtrl(id);
    if (!exchange->m_bSaveAndValidate)
    {
        CStringW text;
        for (size_t i = 0; i < lines.GetCount(); ++i)
        {
            // The break goes between entries, so the text does not end with one.
            if (i > 0)
                text += CStringW(u"\r\n");
            text += CStringW(static_cast<const WCHAR*>(lines[i]));
        }
        AfxSetWindowText(control, text);
        return;
    }
    // The array is emptied first, so that the lines read replace the old entries and are not added
    // to them.
    while (lines.GetCount() > 0)
        lines.RemoveAt(lines.GetCount() - 1);
    const CStringW whole = GetWidgetText(control);
    const std::u16string& text = whole.Text();
    size_t start = 0;
    while (start < text.size())
    {
        // Skips any run of CR and LF, whatever the mix. In "a\r\n\r\nb" the first line spans 0 to
        // 1; the search then goes on from 1, finds b at 5 and ends at 6, giving two entries.
        const size_t lineStart = text.find_first_not_of(u"\r\n", start);
        // Nothing but line breaks is left, as when the text ends with one.
        if (lineStart == std::u16string::npos)
            break;
        size_t lineEnd = text.find_first_of(u"\r\n", lineStart);
        // The last line may have no break after it; it then runs to the end of the text.
        if (lineEnd == std::u16string::npos)
            lineEnd = text.size();
        lines.Add(VUnicodeString(text.data() + lineStart, lineEnd - lineStart));
        start = lineEnd;
    }
}

void VDDX_EnabledText(CDataExchange* exchange, int id, int& value)
{
    EnabledText(exchange, id, value, [&] { DDX_Text(exchange, id, value); });
}

void VDDX_EnabledText(CDataExchange* exchange, int id, unsigned long& value)
{
    EnabledText(exchange, id, value, [&] { DDX_Text(exchange, id, value); });
}

// Borrows the unsigned long overload and stores the result only when reading.
void VDDX_EnabledText(CDataExchange* exchange, int id, unsigned int& value)
{
    unsigned long wide = value;
    VDDX_EnabledText(exchange, id, wide);
    if (exchange->m_bSaveAndValidate)
        value = static_cast<unsigned int>(wide);
}

// Refuses a host name that is a reserved device name. hostName is built into the message, so it
// must not be null when the test matches.
void VDDV_ValidateHostName(CDataExchange* exchange, UINT id, const WCHAR* hostName)
{
    if (!exchange->m_bSaveAndValidate || !IsReservedDeviceName(hostName))
        return;
    exchange->PrepareEditCtrl(static_cast<int>(id));
    std::u16string text(hostName);
    text += u" is a reserved device name on Windows and cannot be used as a hostname.";
    AfxMessageBox(text.c_str(), MB_OK);
    exchange->Fail();
}

// Checks a folder by trying it out, so validating has an effect on disk: IsValidConfigFolder
// creates the folder if need be.
void VDDV_ValidateConfigFolder(CDataExchange* exchange, CStringW& folder, UINT id)
{
    if (!exchange->m_bSaveAndValidate)
        return;
    VUnicodeString copy(folder.GetString());
    VReportMessageParams error;
    if (IsValidConfigFolder(copy, error))
        return;
    VMessageBox(&error, MB_ICONEXCLAMATION);
    exchange->PrepareEditCtrl(static_cast<int>(id));
    exchange->Fail();
}

// CheckFileExists has already told the user what is wrong, so only the control is prepared and the
// exchange failed here.
void VDDV_ValidatePath(CDataExchange* exchange, UINT id, const WCHAR* path)
{
    if (exchange->m_bSaveAndValidate && !CheckFileExists(path))
    {
        exchange->PrepareEditCtrl(static_cast<int>(id));
        exchange->Fail();
    }
}

void VDDV_ValidateCertificatePath(CDataExchange* exchange, UINT id, const WCHAR* path, const WCHAR* password)
{
    if (exchange->m_bSaveAndValidate && !CheckCertificatePath(path, password))
    {
        exchange->PrepareEditCtrl(static_cast<int>(id));
        exchange->Fail();
    }
}

// Opens the file dialog at the path that the field's pattern expands to. On OK the chosen path
// replaces the field's text, pattern included; otherwise the field is untouched. The dialog's
// result is returned.
INT_PTR OnBrowseHelper(CWnd* edit, bool open, const WCHAR* defaultFileName, const WCHAR* title, const WCHAR* okText,
                       const WCHAR* defaultExtension, DWORD flags, const WCHAR* filter, CWnd* parent)
{
    VUnicodeString initial;
    ExpandPathPattern(initial, edit->GetWindowText());
    VFileDialog dialog(open, defaultFileName, title, okText, defaultExtension, initial, flags, filter, parent);
    const INT_PTR result = dialog.DoModal();
    if (result == IDOK)
        edit->SetWindowText(dialog.GetPathName());
    return result;
}

// Lets the user pick a folder for a field that may hold a path pattern. Returns true only when the
// field was changed; false can mean an error, a cancelled dialog or an unchanged choice. Pass
// error without a message, because a message id already in it counts as a failure.
bool OnBrowseLocalFolderHelper(CWnd* parent, CWnd* edit, const WCHAR* title, VReportMessageParams& error,
                               const WCHAR* first, const WCHAR* second)
{
    const CStringW typed = edit->GetWindowText();
    VUnicodeString expanded;
    ExpandPathPattern(expanded, typed, error, first, second);
    // The typed folder may not exist yet, so browsing starts from the nearest one that does.
    VUnicodeString folder = FindNearestExistingFolder(expanded);
    if (error.GetMessageId() != 0)
        return false;
    // If the chosen folder is what the typed pattern already stands for, the field keeps the
    // pattern and is not overwritten with the fixed path.
    const bool chosen = BrowseForLocalFolder(parent, title, folder) && !PathMatchesPattern(typed, folder, first, second);
    if (chosen)
        edit->SetWindowText(folder);
    edit->SetFocus();
    return chosen;
}

// Appends the items and selects the first that begins with selection, ignoring case, or the first
// item when none does. Existing entries are not cleared, so filling the same box twice repeats
// them.
void VPopulateComboBox(CWnd* combo, const VStringArray& items, const VUnicodeString& selection)
{
    auto* box = qobject_cast<QComboBox*>(combo->GetWidget());
    if (box == nullptr)
        return;
    for (size_t i = 0; i < items.GetCount(); ++i)
        box->addItem(CStringW(static_cast<const WCHAR*>(items[i])).ToQString());
    const int match = box->findText(CStringW(static_cast<const WCHAR*>(selection)).ToQString(), Qt::MatchStartsWith);
    box->setCurrentIndex(match >= 0 ? match : 0);
}

// Creates the folder if needed and proves that it is writable by making a file in it. On success
// folder becomes a full path; on failure error tells a denied access from other causes.
bool IsValidConfigFolder(VUnicodeString& folder, VReportMessageParams& error)
{
    bool made = VCreateDirectoryTree(folder);
    if (made)
    {
        // A test file that goes with the handle: TEST1.tmp, TEST2.tmp... until a free name is found.
        VFile test;
        test.SetFlagsAndAttributes(FILE_FLAG_DELETE_ON_CLOSE);
        const VUnicodeString base = VJoinPath(folder, u"TEST");
        made = false;
        for (DWORD n = 1; n < 0xFFFFFFFFu; ++n)
        {
            VUnicodeString name;
            // The number is written in hexadecimal, so the tenth name ends in TESTA.tmp. The path
            // goes in as an argument and not as part of the format, so a percent sign in it is
            // harmless.
            name.Format(u"%1%2!X!.tmp", static_cast<const WCHAR*>(base), n);
            // CREATE_NEW fails on an existing file, so a user's file with the same name is not
            // overwritten.
            if (test.Open(name, GENERIC_READ | GENERIC_WRITE, CREATE_NEW))
            {
                made = true;
                break;
            }
            // Only a taken name is worth another try; any other error, such as denied access,
            // would recur with the next number.
            if (GetLastError() != ERROR_FILE_EXISTS)
                break;
        }
    }
    if (!made)
    {
        error = VReportMessageParams(GetLastError() == ERROR_ACCESS_DENIED ? MSG_CONFIG_FOLDER_ACCESS_DENIED
                                                                             : MSG_CONFIG_FOLDER_NOT_VALID,
                                     GetPanelKitDll());
        error.AddString(folder);
        return false;
    }
    WCHAR full[MAX_PATH];
    const DWORD length = GetFullPathNameW(folder, MAX_PATH, full, nullptr);
    // A result of 0 means failure, and one of MAX_PATH or more means that the buffer was too small
    // and was not filled. The folder then stays as given and still counts as valid.
    if (length > 0 && length < MAX_PATH)
        folder = full;
    return true;
}

// Returns true for a null or empty path, so optional fields may stay blank; otherwise it reports a
// missing file itself, and callers need no message of their own.
bool CheckFileExists(const WCHAR* path)
{
    if (path == nullptr || *path == 0 || VFileInfo(path).Exists())
        return true;
    std::u16string text(u"The file '");
    text += path;
    text += u"' was not found.";
    AfxMessageBox(text.c_str(), MB_OK);
    return false;
}

// Accepts a blank path, a path to a certificate file, or a name beginning with CAPI::, and shows
// the message itself when a check fails. Blanks in front are skipped; those at the end are kept.
bool CheckCertificatePath(const WCHAR* path, const WCHAR* password)
{
    const WCHAR* trimmed = path != nullptr ? path : u"";
    while (*trimmed == u' ' || *trimmed == u'\t' || *trimmed == u'\r' || *trimmed == u'\n')
        ++trimmed;
    if (*trimmed == 0)
        return true;
    const VUnicodeString text(trimmed);
    // The prefix counts in any case, so "capi::" matches too. Such a name is not a file, so the
    // file test is skipped and ValidateCertificateFile alone decides.
    const bool systemStore = text.GetLength() >= 6 && text.Left(6).CompareNoCase(u"CAPI::") == 0;
    if (!systemStore && !CheckFileExists(text))
        return false;
    VReportMessageParams error;
    if (ValidateCertificateFile(text, password, error))
        return true;
    AfxMessageBox(VUnicodeString(error.GetText()).Left(255), MB_OK);
    return false;
}
