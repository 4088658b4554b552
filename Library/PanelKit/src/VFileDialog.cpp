/*
 * Prepares a file name, folder and filter given in Windows form for a Qt file dialog, runs it and
 * keeps the chosen path. The constructors settle the initial name through
 * ValidateAndResetFilename, and DoModal then joins it with the initial folder and converts path
 * and filter. GetDirectory reads the path that the last DoModal stored.
 */
#include "PanelKit/VFileDialog.h"

#include "Mfc/MessageBox.h"
#include "Win32/Errors.h"
#include "Win32/Paths.h"
#include "Win32/Text.h"

namespace
{
std::u16string Text(const WCHAR* text)
{
    // A string cannot be built from a null pointer, so null becomes empty.
    return text != nullptr ? std::u16string(text) : std::u16string();
}

// "Name (*.a;*.b)|*.a;*.b|All Files (*.*)|*.*||" as Qt writes filters: "Name (*.a *.b);;All Files (*)".
std::u16string QtFilter(const std::u16string& filter)
{
    // Each round consumes two fields, a name and its patterns. "Text (*.a;*.b)|*.a;*.b||" gives
    // "Text (*.a *.b)"; the next round finds a bar at its start, an empty name, and stops.
    std::u16string result;
    size_t at = 0;
    while (at < filter.size())
    {
        const size_t bar = filter.find(u'|', at);
        if (bar == std::u16string::npos || bar == at)
            break;
        const std::u16string name = filter.substr(at, bar - at);
        const size_t end = filter.find(u'|', bar + 1);
        std::u16string patterns = filter.substr(bar + 1, end == std::u16string::npos ? std::u16string::npos : end - bar - 1);
        for (char16_t& c : patterns)
            if (c == u';')
                c = u' ';
        // Every file is "*" to Qt.
        if (patterns == u"*.*")
            patterns.erase(1);
        if (!result.empty())
            result += u";;";
        // The pattern list inside the name is cut off, since the patterns are appended in Qt's
        // form. A name without " (" is kept whole, because find then returns npos.
        result += name.substr(0, name.find(u" (")) + u" (" + patterns + u")";
        if (end == std::u16string::npos)
            break;
        at = end + 1;
    }
    return result;
}

bool IsLinuxPath(const std::u16string& path)
{
    return !path.empty() && path.front() == u'/';
}

// Qt's dialog knows only Linux paths: a Windows path (a drive, backslashes) is given as the Linux path the layer
// makes of it; a bare name stays a name.
std::u16string ForQt(const std::u16string& path)
{
    if (IsLinuxPath(path) || path.find_first_of(u"\\:") == std::u16string::npos)
        return path;
    std::string linux;
    // A path that cannot be converted is passed on as it was given.
    if (Platform::ToLinuxPath(path, linux) != ERROR_SUCCESS)
        return path;
    return Utf8ToUtf16(linux);
}
}

VFileDialog::VFileDialog(bool open, const WCHAR* defaultExtension, const WCHAR* fileName, DWORD flags,
                         const WCHAR* filter, CWnd* parent)
    : m_open(open), m_defaultExtension(Text(defaultExtension)), m_fileName(Text(fileName)),
      m_flags(flags | OFN_ENABLESIZING), m_filter(Text(filter)), m_parent(parent)
{
    ValidateAndResetFilename();
}

VFileDialog::VFileDialog(bool open, const WCHAR* defaultFileName, const WCHAR* title, const WCHAR* okText,
                         const WCHAR* defaultExtension, const WCHAR* fileName, DWORD flags, const WCHAR* filter,
                         CWnd* parent)
    : m_open(open), m_defaultExtension(Text(defaultExtension)), m_fileName(Text(fileName)),
      m_flags(flags | OFN_ENABLESIZING), m_filter(Text(filter)), m_parent(parent), m_title(Text(title)),
      m_okText(okText != nullptr ? okText : u""), m_defaultFileName(Text(defaultFileName))
{
    // Must follow the initialisation of m_defaultFileName, which it reads.
    ValidateAndResetFilename();
}

void VFileDialog::ValidateAndResetFilename()
{
    if (m_fileName.empty())
    {
        m_fileName = m_defaultFileName;
        return;
    }
    // A Linux path keeps its separators; a Windows one is written with backslashes.
    const char16_t separator = IsLinuxPath(m_fileName) ? u'/' : u'\\';
    if (separator == u'\\')
        for (char16_t& c : m_fileName)
            if (c == u'/')
                c = u'\\';
    // The name is not empty here, as back() requires. A last character that is neither separator
    // nor colon means a file is already named.
    const char16_t last = m_fileName.back();
    if (last != separator && last != u':')
        return;
    // Without a default, the trailing marks are cut: "C:\Docs\" becomes "C:\Docs", and "/" becomes
    // empty. With the default "a.txt", "C:\Docs\" becomes "C:\Docs\a.txt", while a name ending in
    // a colon is replaced by the default.
    if (m_defaultFileName.empty())
    {
        const size_t keep = m_fileName.find_last_not_of(separator == u'/' ? u"/" : u"\\:");
        m_fileName = keep == std::u16string::npos ? std::u16string() : m_fileName.substr(0, keep + 1);
    }
    else if (last == separator)
        m_fileName += m_defaultFileName;
    else
        m_fileName = m_defaultFileName;
}

INT_PTR VFileDialog::DoModal()
{
    // Works on a copy, so m_fileName stays as it was for another run.
    std::u16string initial = m_fileName;
    const std::u16string folder(static_cast<const WCHAR*>(m_initialFolder));
    // The folder is put before a bare name only; a name with a separator or drive already says
    // where it is.
    if (!folder.empty() && initial.find_first_of(u"\\/:") == std::u16string::npos)
        initial = folder + (IsLinuxPath(folder) ? u"/" : u"\\") + initial;
    // m_filterIndex goes in as the filter to start with and is also where the dialog can store the
    // one chosen.
    m_path = RunFileDialog(m_parent != nullptr ? m_parent->GetWidget() : nullptr,
                           {m_open, m_title, ForQt(initial), QtFilter(m_filter), std::u16string(m_okText),
                            m_defaultExtension, m_filterIndex},
                           &m_filterIndex);
    // An empty path stands for a cancelled dialog.
    return m_path.empty() ? IDCANCEL : IDOK;
}

VUnicodeString VFileDialog::GetDirectory() const
{
    // The separator itself is left out: "C:\a\b.txt" gives "C:\a", and "/b.txt" gives an empty
    // string.
    const size_t separator = m_path.find_last_of(u"\\/");
    if (separator == std::u16string::npos)
        return VUnicodeString();
    return VUnicodeString(m_path.data(), separator);
}
