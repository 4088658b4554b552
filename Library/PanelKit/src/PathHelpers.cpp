/*
 * Helpers for path and text fields: shortening, splitting, joining and expanding text, browsing
 * for files and folders, and copying profile keys. Most functions stand alone, take null text as
 * empty and keep no state between calls. AbbreviatePathname cuts a path into components and puts
 * it together again with JoinText. The pattern functions share one expansion, which runs
 * environment variables first and percent codes after.
 */
#include "PanelKit/PathHelpers.h"

#include "Core/VFileInfo.h"
#include "Core/VPath.h"
#include "Core/VProfileStore.h"
#include "Core/VStringArray.h"
#include "IO/VReportMessageParams.h"
#include "Mfc/MessageBox.h"
#include "Mfc/WidgetText.h"
#include "Win32/Registry.h"
#include "Win32/Time.h"

#include <QComboBox>
#include <QCompleter>
#include <QFileSystemModel>
#include <QFontMetrics>
#include <QLineEdit>
#include <QWidget>

#include <cstdio>
#include <memory>

namespace
{
// Ids ExpandPathPattern reports: the first for a pattern ending in a lone "%", the second for a
// code it does not know.
const DWORD kUnmatchedPercent = 0xE1040066;
const DWORD kInvalidVariable = 0xE1040065;

size_t Length(const WCHAR* text)
{
    return text != nullptr ? std::char_traits<WCHAR>::length(text) : 0;
}

// Pads with zeros to at least the given digits, so 7 with two digits gives "07"; a longer number
// is not cut.
VUnicodeString Number(int value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "%0*d", digits, value);
    return VUnicodeString(text);
}

bool IsSeparator(WCHAR c)
{
    return c == u'\\' || c == u'/';
}

// A path's components, each with the separator that ends it (see AbbreviatePathname).
void CutComponents(const VUnicodeString& path, VArray<VUnicodeString>& parts)
{
    const size_t length = path.GetLength();
    size_t start = 0;
    size_t at = 0;
    const bool unc = length >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]);
    // A leading separator (two for a UNC path, with the server name) belongs to the first component.
    if (unc)
        at = 2;
    else if (length >= 1 && IsSeparator(path[0]))
        at = 1;
    for (; at < length; ++at)
        if (IsSeparator(path[at]))
        {
            // The separator stays with the component it ends, so joining the parts with nothing
            // between them gives the path back.
            parts.Add(path.Mid(start, at + 1 - start));
            start = at + 1;
        }
    if (start < length)
        parts.Add(path.Mid(start));
    // For "\\?\C:\dir\file" the cut gives "\\?\" and "C:\" as the first two parts. They are
    // merged, so the drive stays with its prefix and counts as one root component.
    if (unc && parts.GetCount() >= 2)
    {
        const VUnicodeString& second = parts[1];
        if (second.GetLength() >= 2 && second[second.GetLength() - 2] == u':')
        {
            parts[0] += second;
            parts.RemoveAt(1);
        }
    }
}

// Keeps the last character of the component it replaces. Callers pass components that are not the
// last, so this is the separator, and "docs\" becomes "...\".
VUnicodeString Ellipsis(const VUnicodeString& endingOf)
{
    VUnicodeString text(u"...");
    if (endingOf.GetLength() > 0)
        text += endingOf[endingOf.GetLength() - 1];
    return text;
}
}

VUnicodeString AbbreviatePathname(CWnd* window, const WCHAR* path)
{
    QWidget* widget = window != nullptr ? window->GetWidget() : nullptr;
    // Without a widget the width is 0, so a path with any visible width is shortened as far as it
    // goes.
    return AbbreviatePathname(window, widget != nullptr ? widget->contentsRect().width() : 0, path);
}

// Shortens from the middle outward until the text fits. "C:\a\b\c\file" becomes in turn
// "C:\a\...\c\file", "C:\a\...\file", "C:\...\file", "...\file" and "file". The last component is
// never cut, so the result can still be wider than asked.
VUnicodeString AbbreviatePathname(CWnd* window, int width, const WCHAR* path)
{
    QWidget* widget = window != nullptr ? window->GetWidget() : nullptr;
    const QFontMetrics metrics = widget != nullptr ? widget->fontMetrics() : QFontMetrics(QFont());
    const auto fits = [&](const VUnicodeString& text) {
        return metrics.horizontalAdvance(CStringW(static_cast<const WCHAR*>(text)).ToQString()) <= width;
    };
    const VUnicodeString whole(path != nullptr ? path : u"");
    if (fits(whole))
        return whole;
    VArray<VUnicodeString> parts(0);
    CutComponents(whole, parts);
    const auto joined = [&] { return JoinText(parts, u"", u"", u""); };
    // With three components or fewer there is no middle to replace, and the steps below drop
    // leading components instead.
    if (parts.GetCount() > 3)
        parts[2] = Ellipsis(parts[2]);
    VUnicodeString text = joined();
    while (!fits(text) && parts.GetCount() >= 5)
    {
        // The ellipsis at index 2 swallows the component after it, one for each pass, until four
        // parts are left.
        parts[2] = Ellipsis(parts[3]);
        parts.RemoveAt(3);
        text = joined();
    }
    if (!fits(text) && parts.GetCount() == 4)
    {
        // Now the second component goes too, leaving root, ellipsis and last component.
        parts[1] = Ellipsis(parts[2]);
        parts.RemoveAt(2);
        text = joined();
    }
    if (!fits(text) && parts.GetCount() == 3)
    {
        // Drops the root. For a path that had just three components, this is the first thing
        // removed.
        parts.RemoveAt(0);
        text = joined();
    }
    if (!fits(text) && parts.GetCount() == 2)
        text = parts[1];
    return text;
}

// Fixed at three decimals, so 0.25 gives "0.250".
VUnicodeString DoubleToString(double value)
{
    char text[256];
    std::snprintf(text, sizeof text, "%.3f", value);
    return VUnicodeString(text);
}

// Doubles each ampersand, so that a control which reads a single one as a mnemonic mark shows it
// as text.
VUnicodeString EscapeAmpersand(const WCHAR* text)
{
    VUnicodeString result;
    for (size_t i = 0, n = Length(text); i < n; ++i)
    {
        result += text[i];
        if (text[i] == u'&')
            result += u'&';
    }
    return result;
}

VUnicodeString RemoveEscapedAmpersands(const WCHAR* text)
{
    VUnicodeString result;
    const size_t n = Length(text);
    for (size_t i = 0; i < n; ++i)
    {
        result += text[i];
        // Skips the second of a pair, so "a&&b" gives "a&b", while a single ampersand stays. Pairs
        // are taken from the left: "&&&" gives "&&".
        if (text[i] == u'&' && i + 1 < n && text[i + 1] == u'&')
            ++i;
    }
    return result;
}

// Removes the first ampersand only: "&File" gives "File" and "A&&B" gives "A&B".
VUnicodeString RemoveAmpersand(const WCHAR* text)
{
    VUnicodeString result(text != nullptr ? text : u"");
    const int at = result.Find(u'&');
    if (at >= 0)
        result.Delete(static_cast<size_t>(at));
    return result;
}

void CleanSensitiveDataEdit(CWnd* edit)
{
    const int length = edit->GetWindowText().GetLength();
    // Puts as many asterisks in the control as it had characters, or 32 when it was empty. The
    // edit must not be null.
    edit->SetWindowText(CStringW(std::u16string(length > 0 ? static_cast<size_t>(length) : 32, u'*')));
}

void AddAutoComplete(CWnd* edit, bool foldersOnly)
{
    QWidget* widget = edit != nullptr ? edit->GetWidget() : nullptr;
    auto* line = qobject_cast<QLineEdit*>(widget);
    // A combo box is completed through its inner line edit, which is null when the box is not
    // editable; nothing is attached then.
    if (auto* combo = qobject_cast<QComboBox*>(widget))
        line = combo->lineEdit();
    if (line == nullptr)
        return;
    // The line edit owns the completer and the completer owns the model, so both go away with the
    // control.
    auto* completer = new QCompleter(line);
    auto* model = new QFileSystemModel(completer);
    model->setFilter(foldersOnly ? QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Drives
                                 : QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Drives);
    completer->setModel(model);
    line->setCompleter(completer);
    // The model reads a folder only when asked to: the folder being typed is read as the text reaches it.
    QObject::connect(line, &QLineEdit::textChanged, model, [model](const QString& text) {
        const int separator = text.lastIndexOf(QLatin1Char('/'));
        if (separator >= 0)
            model->setRootPath(text.left(separator + 1));
    });
}

INT_PTR BrowseForCertificateFile(const WCHAR* initialPath, CWnd* parent, VUnicodeString& path)
{
    return BrowseForCertificateFile(initialPath, parent, OFN_FILEMUSTEXIST | OFN_SHOWHELP, path, true);
}

INT_PTR BrowseForCertificateFile(const WCHAR* initialPath, CWnd* parent, DWORD flags, VUnicodeString& path, bool open)
{
    VFileDialog dialog(open, nullptr, u"Select Certificate File", nullptr, u"pfx", initialPath, flags,
                       u"PFX Files (*.pfx;*.p12)|*.pfx;*.p12|All Files (*.*)|*.*||", parent);
    const INT_PTR result = dialog.DoModal();
    // The caller's path changes only when the dialog ends with OK.
    if (result == IDOK)
        path = dialog.GetPathName().GetString();
    return result;
}

VUnicodeString VExpandEnvironmentStrings(const WCHAR* text)
{
    WCHAR buffer[512];
    const DWORD needed = ExpandEnvironmentStringsW(text != nullptr ? text : u"", buffer, 512);
    // The count returned includes the terminator, so up to 511 characters fit. On failure, or when
    // the result is longer, the text comes back unexpanded.
    if (needed == 0 || needed > 512)
        return VUnicodeString(text != nullptr ? text : u"");
    return VUnicodeString(buffer);
}

// Fills result from the pattern: date and time codes, "%%" for a percent sign, "%H" for first and
// "%S" for second. Codes are case sensitive, so "%M" is the month and "%m" the minute. On a bad
// pattern result is emptied and error is set; on success error is left untouched, so callers
// should pass a fresh one.
void ExpandPathPattern(VUnicodeString& result, const WCHAR* pattern, VReportMessageParams& error, const WCHAR* first,
                       const WCHAR* second)
{
    // Environment variables go first, so a defined "%NAME%" is gone before its percent sign could
    // be read as a code.
    const VUnicodeString text = VExpandEnvironmentStrings(pattern);
    SYSTEMTIME now;
    // Read once, so all codes in a pattern show the same moment, in UTC rather than local time.
    GetSystemTime(&now);
    result.Empty();
    const size_t n = text.GetLength();
    for (size_t i = 0; i < n; ++i)
    {
        if (text[i] != u'%')
        {
            result += text[i];
            continue;
        }
        if (i + 1 == n)
        {
            error.Reset(kUnmatchedPercent);
            result.Empty();
            return;
        }
        // Steps onto the code character; the loop's own increment then moves past it.
        const WCHAR code = text[++i];
        switch (code)
        {
        case u'Y': result += Number(now.wYear, 4); break;
        case u'y': result += Number(now.wYear % 100, 2); break;
        case u'M': result += Number(now.wMonth, 2); break;
        case u'D': result += Number(now.wDay, 2); break;
        case u'h': result += Number(now.wHour, 2); break;
        case u'm': result += Number(now.wMinute, 2); break;
        case u's': result += Number(now.wSecond, 2); break;
        case u't': result += Number(now.wMilliseconds, 3); break;
        case u'%': result += u'%'; break;
        default:
            // These two codes count as known only when their text was given. With null they fall
            // through to the invalid code error.
            if (code == u'S' && second != nullptr)
            {
                result += second;
                break;
            }
            if (code == u'H' && first != nullptr)
            {
                VUnicodeString host(first);
                // A colon cannot stand in a Windows file name, so "host:22" becomes "host_22".
                for (size_t c = 0; c < host.GetLength(); ++c)
                    if (host[c] == u':')
                        host[c] = u'_';
                result += host;
                break;
            }
            // The insert names the code up to the next "%", or the code character alone.
            const int next = text.Find(u'%', i);
            VUnicodeString variable(u"%");
            // For an unset "%Foo%" the insert is "%Foo"; for "%Qab" with no later percent sign it
            // is "%Q".
            variable += next < 0 ? text.Mid(i, 1) : text.Mid(i, static_cast<size_t>(next) - i);
            error.Reset(kInvalidVariable);
            error.AddString(variable);
            result.Empty();
            return;
        }
    }
}

void ExpandPathPattern(VUnicodeString& result, const WCHAR* pattern, const WCHAR* first, const WCHAR* second)
{
    VReportMessageParams ignored;
    ExpandPathPattern(result, pattern, ignored, first, second);
}

// Compares without regard to case against the pattern as it expands now, so time codes match only
// text for the current moment. A pattern that fails to expand counts as empty text.
bool PathMatchesPattern(const WCHAR* pattern, const WCHAR* text, const WCHAR* first, const WCHAR* second)
{
    VUnicodeString expanded;
    ExpandPathPattern(expanded, pattern, first, second);
    return expanded.GetLength() == Length(text) && expanded.CompareNoCase(text != nullptr ? text : u"") == 0;
}

// Climbs from the path to its parents and returns the first one that exists, or empty text when
// none does.
VUnicodeString FindNearestExistingFolder(const WCHAR* path)
{
    VUnicodeString candidate(path != nullptr ? path : u"");
    while (!candidate.IsEmpty())
    {
        VUnicodeString tested = candidate;
        // "C:" alone means the current folder of that drive, so the root "C:\" is tested instead.
        // The candidate is returned without the added backslash.
        if (tested[tested.GetLength() - 1] == u':')
            tested += u'\\';
        if (VFileInfo(static_cast<const WCHAR*>(tested)).Exists())
            return candidate;
        VUnicodeString parent = VGetParentPath(candidate);
        // A parent that is not shorter would make the climb endless, so it stops there.
        if (parent.IsEmpty() || parent.GetLength() >= candidate.GetLength())
            break;
        candidate = parent;
    }
    return VUnicodeString();
}

// Expects a bare file name, as only its beginning is compared, without regard to case.
bool IsReservedDeviceName(const WCHAR* name)
{
    static const char16_t* const kDevices[] = {u"CON",  u"PRN",  u"AUX",  u"NUL",  u"COM1", u"COM2",  u"COM3", u"COM4",
                                              u"COM5", u"COM6", u"COM7", u"COM8", u"COM9", u"LPT1",  u"LPT2", u"LPT3",
                                              u"LPT4", u"LPT5", u"LPT6", u"LPT7", u"LPT8", u"LPT9", u"CLOCK$"};
    VUnicodeString upper(name != nullptr ? name : u"");
    upper.MakeUpper();
    for (const char16_t* device : kDevices)
    {
        const size_t length = Length(device);
        if (upper.GetLength() < length || upper.Left(length) != VUnicodeString(device))
            continue;
        // The device name must be the whole name or be followed by a dot: "con.txt" is reserved,
        // "console" and "COM10" are not.
        if (upper.GetLength() == length || upper[length] == u'.')
            return true;
    }
    return false;
}

// An empty answer from the browser means nothing was chosen, and path then keeps its value.
bool BrowseForLocalFolder(CWnd* owner, const WCHAR* title, VUnicodeString& path)
{
    const std::u16string chosen = RunFolderBrowser(owner != nullptr ? owner->GetWidget() : nullptr,
                                                   {title != nullptr ? title : u"", std::u16string(path)});
    if (chosen.empty())
        return false;
    path = chosen.c_str();
    return true;
}

// Cuts text at the separators, replacing what tokens held. Empty tokens are kept: "a,,b" gives
// "a", "" and "b", and "a," gives "a" and "". Empty text gives no token at all. Returns false when
// a quote is left open, with the tokens filled in even so.
bool SplitText(const VUnicodeString& text, VArray<VUnicodeString>& tokens, const VArray<VUnicodeString>& separators,
               const VArray<VUnicodeString>& quotes)
{
    while (tokens.GetCount() > 0)
        tokens.RemoveAt(tokens.GetCount() - 1);
    if (text.IsEmpty())
        return true;
    VUnicodeString token;
    WCHAR openQuote = 0;
    const size_t n = text.GetLength();
    for (size_t i = 0; i < n;)
    {
        const WCHAR c = text[i];
        // Inside quotes separators are plain text, and only the character that opened the quote
        // closes it. The quote characters themselves are not put in the token.
        if (openQuote != 0)
        {
            if (c == openQuote)
                openQuote = 0;
            else
                token += c;
            ++i;
            continue;
        }
        bool taken = false;
        // Only the first character of each quote entry counts. Quotes are tried before separators,
        // so a character that is both opens a quote.
        for (size_t q = 0; q < quotes.GetCount() && !taken; ++q)
            if (!quotes[q].IsEmpty() && c == quotes[q][0])
            {
                openQuote = c;
                taken = true;
            }
        if (taken)
        {
            ++i;
            continue;
        }
        // The first separator in the list that matches wins, so a longer one must stand before a
        // shorter one it begins with.
        for (size_t s = 0; s < separators.GetCount() && !taken; ++s)
        {
            const VUnicodeString& separator = separators[s];
            if (!separator.IsEmpty() && n - i >= separator.GetLength() &&
                text.Mid(i, separator.GetLength()) == separator)
            {
                tokens.Add(token);
                token.Empty();
                i += separator.GetLength();
                taken = true;
            }
        }
        if (!taken)
        {
            token += c;
            ++i;
        }
    }
    // The text after the last separator has nothing to end it, so it is added here, even when
    // empty.
    tokens.Add(token);
    return openQuote == 0;
}

// No quotes are given, so each comma separates, and blanks around the tokens are kept.
void SplitCommaList(const WCHAR* text, VArray<VUnicodeString>& tokens)
{
    VArray<VUnicodeString> separators(0);
    separators.Add(VUnicodeString(u","));
    const VArray<VUnicodeString> quotes(0);
    SplitText(VUnicodeString(text != nullptr ? text : u""), tokens, separators, quotes);
}

// Joins the parts that are not empty, so empty tokens from SplitText do not survive a round trip.
// With special characters given, only parts containing one of them are quoted; without, every
// joined part is.
VUnicodeString JoinText(const VArray<VUnicodeString>& parts, const WCHAR* separator, const WCHAR* quote,
                        const WCHAR* specialCharacters)
{
    const size_t quoteLength = Length(quote);
    const bool anySpecial = Length(specialCharacters) > 0;
    VUnicodeString result;
    bool firstPart = true;
    for (size_t i = 0; i < parts.GetCount(); ++i)
    {
        const VUnicodeString& part = parts[i];
        if (part.IsEmpty())
            continue;
        // Tracks whether a part has been written, not the index, so a skipped empty part at the
        // start leaves no leading separator.
        if (!firstPart)
            result += separator != nullptr ? separator : u"";
        firstPart = false;
        const bool quoted = quoteLength > 0 && (!anySpecial || part.FindOneOf(specialCharacters) >= 0);
        if (quoted)
            result += quote[0];
        result += part;
        // The last character of quote closes the part: "()" gives brackets, while a single
        // character serves on both sides.
        if (quoted)
            result += quote[quoteLength - 1];
    }
    return result;
}

// Copies the values of this key first and then each subkey by recursion. It stops at the first
// failure and leaves what was already copied. Values and subkeys that only the destination has are
// not removed.
bool CopyProfileKeyTree(const VProfileKey& source, VProfileKey& destination)
{
    // Only the getters are called through this reference.
    auto& from = const_cast<VProfileKey&>(source);
    {
        VProfileKeyIterator values(source, true);
        VUnicodeString name;
        int type = 0;
        while (values.GetNext(name, type))
        {
            bool copied = false;
            switch (type)
            {
            case ProfileValueDword:
            {
                DWORD value = 0;
                copied = from.GetDword(name, value) && destination.SetDword(name, value);
                break;
            }
            case ProfileValueString:
            {
                VUnicodeString value;
                copied = from.GetString(name, value) && destination.SetString(name, value);
                break;
            }
            case ProfileValueBinary:
            {
                size_t size = 0;
                // Asks for the size alone, with no buffer; the second call then fetches the data.
                if (!from.GetBinary(name, nullptr, size))
                    break;
                // At least one byte is allocated, so an empty value still has a buffer of its own
                // to read into.
                std::unique_ptr<BYTE[]> data(new BYTE[size > 0 ? size : 1]);
                copied = from.GetBinary(name, data.get(), size) && destination.SetBinary(name, data.get(), size);
                break;
            }
            case ProfileValueMultiString:
            {
                VStringArray value;
                copied = from.GetMultiString(name, value) && destination.SetMultiString(name, value);
                break;
            }
            default: break;
            }
            // A value of a type not handled above also ends here, so nothing is skipped silently.
            if (!copied)
                return false;
        }
    }
    VProfileKeyIterator subkeys(source, false);
    VUnicodeString name;
    while (subkeys.GetNextName(name))
    {
        const VProfileKey child(source, name);
        VProfileKey copy(destination, name);
        if (!CopyProfileKeyTree(child, copy))
            return false;
    }
    return true;
}
